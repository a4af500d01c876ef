// Per-thread state of the worker: the keys under which each thread keeps its
// name, worker, request and fetch context, and the shared mutex attribute.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "qas.h"
#include "qthr.h"
#include "cache/cache_thr.h"

pthread_mutexattr_t mtxattr_errorcheck;

pthread_key_t req_key;
pthread_key_t bo_key;
pthread_key_t wrk_key;
pthread_key_t witness_key;
pthread_key_t name_key;
pthread_key_t panic_key;

stack_t altstack;

void
THR_InitKeys(void)
{
	QPTOK(pthread_mutexattr_init(&mtxattr_errorcheck));
	QPTOK(pthread_mutexattr_settype(&mtxattr_errorcheck,
	    PTHREAD_MUTEX_ERRORCHECK));

	QPTOK(pthread_key_create(&req_key, NULL));
	QPTOK(pthread_key_create(&bo_key, NULL));
	QPTOK(pthread_key_create(&wrk_key, NULL));
	QPTOK(pthread_key_create(&witness_key, free));
	QPTOK(pthread_key_create(&name_key, NULL));
	QPTOK(pthread_key_create(&panic_key, NULL));
}

void
THR_SetRequest(const struct req *req)
{
	QPTOK(pthread_setspecific(req_key, req));
}

struct req *
THR_GetRequest(void)
{
	return (static_cast<struct req *>(pthread_getspecific(req_key)));
}

void
THR_SetRerazad(const struct rerazad *bo)
{
	QPTOK(pthread_setspecific(bo_key, bo));
}

struct rerazad *
THR_GetRerazad(void)
{
	return (static_cast<struct rerazad *>(pthread_getspecific(bo_key)));
}

void
THR_SetWorker(const struct worker *wrk)
{
	QPTOK(pthread_setspecific(wrk_key, wrk));
}

struct worker *
THR_GetWorker(void)
{
	return (static_cast<struct worker *>(pthread_getspecific(wrk_key)));
}

static thread_local struct thr_stack thr_stack;

static void
thr_stack_record(void)
{
	pthread_attr_t attr;
	struct thr_stack st = {};

	if (pthread_getattr_np(pthread_self(), &attr) != 0)
		return;
	if (pthread_attr_getguardsize(&attr, &st.guard) == 0)
		st.guard_valid = 1;
	if (pthread_attr_getstack(&attr, &st.addr, &st.size) == 0)
		st.valid = 1;
	(void)pthread_attr_destroy(&attr);
	thr_stack = st;
}

void
THR_NoteStack(void)
{
	if (!thr_stack.valid && !thr_stack.guard_valid)
		thr_stack_record();
}

const struct thr_stack *
THR_GetStack(void)
{
	return (&thr_stack);
}

void
THR_SetName(const char *name)
{
	QPTOK(pthread_setspecific(name_key, name));
	// Every worker thread names itself first thing: a good moment to note
	// its stack for a later panic report.
	THR_NoteStack();
	// Only a diagnostic aid: the system refuses names of 16 bytes or more.
	if (name != NULL)
		(void)pthread_setname_np(pthread_self(), name);
}

const char *
THR_GetName(void)
{
	return (static_cast<const char *>(pthread_getspecific(name_key)));
}

/*--------------------------------------------------------------------
 * Two threads faulting at once must not run their handlers on the same
 * memory, so every thread but the one that made `altstack` gets its own
 * signal stack of the same size, dropped when the thread ends.
 */

static pthread_key_t altstack_key;
static pthread_once_t altstack_once = PTHREAD_ONCE_INIT;

static void
thr_altstack_free(void *priv)
{
	stack_t ss = {};

	// The stack must be out of use before its memory goes.
	ss.ss_flags = SS_DISABLE;
	(void)sigaltstack(&ss, NULL);
	(void)munmap(priv, altstack.ss_size);
}

static void
thr_altstack_key(void)
{
	QPTOK(pthread_key_create(&altstack_key, thr_altstack_free));
}

void
THR_Init(void)
{
	stack_t ss = {}, cur = {};
	void *p;

	if (altstack.ss_sp == NULL)
		return;
	QPTOK(pthread_once(&altstack_once, thr_altstack_key));
	QCHECK(sigaltstack(NULL, &cur) == 0);
	if (pthread_getspecific(altstack_key) != NULL ||
	    (!(cur.ss_flags & SS_DISABLE) && cur.ss_sp == altstack.ss_sp))
		return;
	p = mmap(NULL, altstack.ss_size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	QCHECK(p != MAP_FAILED && p != NULL);
	ss.ss_sp = p;
	ss.ss_size = altstack.ss_size;
	ss.ss_flags = 0;
	QCHECK(sigaltstack(&ss, NULL) == 0);
	QPTOK(pthread_setspecific(altstack_key, p));
}
