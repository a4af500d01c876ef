// The worker process: start-up of every subsystem in fixed order, the
// signal handlers, the CLI loop on the main thread and orderly shut-down.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(QUORLAN_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include "q1p.h"
#include "qas.h"
#include "qban.h"
#include "qbe.h"
#include "qbo.h"
#include "qbp.h"
#include "qca.h"
#include "qcl.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcp.h"
#include "qdi.h"
#include "qexp.h"
#include "qfp.h"
#include "qh2.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmod.h"
#include "qnum.h"
#include "qobj.h"
#include "qpan.h"
#include "qreq.h"
#include "qrnd.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qtim.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_main.h"
#include "cache/cache_pool.h"
#include "cache/cache_thr.h"

double shutdown_delay;

static pthread_mutex_t cache_qrnd_mtx;

static void
cache_qrnd_lock(void)
{
	QPTOK(pthread_mutex_lock(&cache_qrnd_mtx));
}

static void
cache_qrnd_unlock(void)
{
	QPTOK(pthread_mutex_unlock(&cache_qrnd_mtx));
}

/*--------------------------------------------------------------------
 * Signals.
 */

const char *
child_sigsegv_hint(const void *addr, const struct worker *wrk,
    size_t stacksize)
{
	uintptr_t a, end, lo, hi;

	if (wrk == NULL)
		return ("");
	a = (uintptr_t)addr;
	end = (uintptr_t)(wrk + 1);
	// Clamped, so a worker near either end of the address space cannot
	// wrap the window round.
	lo = end > 2 * stacksize ? end - 2 * stacksize : 0;
	hi = UINTPTR_MAX - end > stacksize ? end + stacksize : UINTPTR_MAX;
	if (a >= lo && a <= hi)
		return ("\nTHIS PROBABLY IS A STACK OVERFLOW - "
		    "check thread_pool_stack parameter");
	return ("");
}

static void
child_signal_handler(int s, siginfo_t *si, void *c)
{
	char buf[1024];
	struct sigaction sa;
	const struct req *req;
	const char *suffix = "";
	int n;

	(void)c;
	// A second fault, or the abort that ends the panic, must end us.
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = SIG_DFL;
	(void)sigaction(SIGSEGV, &sa, NULL);
	(void)sigaction(SIGBUS, &sa, NULL);
	(void)sigaction(SIGABRT, &sa, NULL);

	if (s == SIGBUS || s == SIGSEGV) {
		req = THR_GetRequest();
		if (req != NULL && req->wrk != NULL)
			suffix = child_sigsegv_hint(si->si_addr, req->wrk,
			    (size_t)cache_param->wthread_stacksize);
	}
	n = snprintf(buf, sizeof buf,
	    "Signal %d (%s) received at %p si_code %d%s",
	    s, strsignal(s), si->si_addr, si->si_code, suffix);
	QCHECK(n > 0 && (size_t)n < sizeof buf);
	QAS_Fail(__func__, __FILE__, __LINE__, buf, QAS_WRONG);
}

static void
cli_quit(int sig)
{

	if (!IS_CLI()) {
		QPTOK(pthread_kill(cli_thread, sig));
		return;
	}
	QWRONG("It's time for the big quit");
}

static void
child_sigstack(size_t altstksz)
{
	struct sigaction sa;
	size_t sz;
	long l;
	void *p;

	l = sysconf(_SC_SIGSTKSZ);
	sz = (l > 0 ? (size_t)l : (size_t)SIGSTKSZ) + 4096;
	if (sz < altstksz)
		sz = altstksz;
	p = mmap(NULL, sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
	    -1, 0);
	QCHECK(p != MAP_FAILED);
	QCHECK_NN(p);
	altstack.ss_sp = p;
	altstack.ss_size = sz;
	altstack.ss_flags = 0;
	if (sigaltstack(&altstack, NULL) != 0)
		QAS_Fail(__func__, __FILE__, __LINE__,
		    "(sigaltstack(&altstack, ((void *)0))) == 0", QAS_ASSERT);

	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = child_signal_handler;
	sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
	QCHECK(sigaction(SIGBUS, &sa, NULL) == 0);
	QCHECK(sigaction(SIGABRT, &sa, NULL) == 0);
	QCHECK(sigaction(SIGSEGV, &sa, NULL) == 0);
}

/*--------------------------------------------------------------------
 * Debug commands.
 */

static void
cli_debug_xid(struct cli *cli, const char * const *av, void *priv)
{

	(void)priv;
	Lck_Lock(&qxid_lock);
	if (av[2] != NULL) {
		qxid_base = strtoumax(av[2], NULL, 0);
		// 0 is "no transaction": the counter restarts at 1 instead.
		if (qxid_base == 0)
			qxid_base = 1;
		qxid_chunk = 1;
		if (av[3] != NULL)
			qxid_chunk = (uint32_t)strtoul(av[3], NULL, 0);
		if (qxid_chunk == 0)
			qxid_chunk = 1;
	}
	QCLI_Out(cli, "XID is %ju chunk %u", (uintmax_t)qxid_base,
	    (unsigned)qxid_chunk);
	Lck_Unlock(&qxid_lock);
}

static void
cli_debug_shutdown_delay(struct cli *cli, const char * const *av, void *priv)
{

	(void)cli;
	(void)priv;
	// NaN (not a duration) means no delay.
	shutdown_delay = QNUM_duration(av[2]);
}

static void
cli_debug_srandom(struct cli *cli, const char * const *av, void *priv)
{
	uint32_t seed = 1;

	(void)cli;
	(void)priv;
	if (av[2] != NULL)
		seed = (uint32_t)strtoul(av[2], NULL, 0);
	QRND_SeedTestable(seed);
}

static struct cli_proto debug_cmds[] = {
	{ CLICMD_DEBUG_XID, "d", cli_debug_xid, NULL, NULL, 0, {} },
	{ CLICMD_DEBUG_SHUTDOWN_DELAY, "d", cli_debug_shutdown_delay, NULL,
	    NULL, 0, {} },
	{ CLICMD_DEBUG_SRANDOM, "d", cli_debug_srandom, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

/*--------------------------------------------------------------------
 * The worker.
 */

#if defined(QUORLAN_SANITIZE_ADDRESS) || defined(QUORLAN_SANITIZE_UNDEFINED) || \
    defined(QUORLAN_SANITIZE_THREAD)
/*
 * Sanitizer builds only: with QUORLAN_SANITIZER_FAULT in its environment the
 * worker commits, on its way out, a fault of the kind its sanitizer
 * reports, so a test can show that such a report fails it. In the
 * AddressSanitizer build the value "leak" drops a heap block instead.
 */
static volatile int sanitizer_fault_word;

#if defined(QUORLAN_SANITIZE_ADDRESS)
static void *volatile sanitizer_fault_block;

// Out of line, so no register or live frame of the caller keeps the
// address the leak check would take for a reference.
static void __attribute__((noinline))
sanitizer_fault_leak(void)
{
	sanitizer_fault_block = malloc(48);
	QCHECK_NN(sanitizer_fault_block);
	sanitizer_fault_block = NULL;
}
#endif

#if defined(QUORLAN_SANITIZE_THREAD)
static void *
sanitizer_fault_racer(void *priv)
{
	(void)priv;
	sanitizer_fault_word = sanitizer_fault_word + 1;
	return (NULL);
}
#endif

static void
sanitizer_fault(void)
{
	const char *kind = getenv("QUORLAN_SANITIZER_FAULT");

	if (kind == NULL)
		return;
#if defined(QUORLAN_SANITIZE_ADDRESS)
	if (!strcmp(kind, "leak")) {
		sanitizer_fault_leak();
		return;
	}
	// A read one past a heap block.
	char *volatile p = static_cast<char *>(malloc(8));
	QCHECK_NN(p);
	sanitizer_fault_word = p[8];
	free(p);
#elif defined(QUORLAN_SANITIZE_UNDEFINED)
	// A signed overflow.
	volatile int big = INT_MAX;
	sanitizer_fault_word = big + 1;
#else
	// Two threads writing one word without a lock.
	pthread_t t;
	QPTOK(pthread_create(&t, NULL, sanitizer_fault_racer, NULL));
	sanitizer_fault_word = sanitizer_fault_word + 1;
	QPTOK(pthread_join(t, NULL));
#endif
}
#else
static void
sanitizer_fault(void)
{
}
#endif


void
child_main(int sigmagic, size_t altstksz)
{

	if (sigmagic)
		child_sigstack(altstksz);
	(void)signal(SIGINT, SIG_DFL);
	(void)signal(SIGTERM, SIG_DFL);
	(void)signal(SIGQUIT, cli_quit);

	// Nothing reads a parameter before this.
	cache_param = heritage.param;
	QCHECK_NN(cache_param);
	THR_InitKeys();

	THR_SetName("cache-main");
	QPTOK(pthread_mutex_init(&cache_qrnd_mtx, &mtxattr_errorcheck));
	QRND_Lock = cache_qrnd_lock;
	QRND_Unlock = cache_qrnd_unlock;

	QSM_Init();
	LCK_Init();
	Lck_New(&qxid_lock, lck_qxid);
	CLI_Init();
	PAN_Init();
	WS_PanInit();
	QDP_PanInit();
	QFP_Init();
	ObjInit();
	WRK_Init();
	QCL_Init();
	QCL_QRT_Init();
	HTTP_Init();
	QBO_Init();
	QCP_Init();
	QBP_Init();
	QDI_Init();
	QBE_InitCfg();
	Pool_AddPart(&SES_pool_part);
	Pool_AddPart(&QCA_pool_part);
	Pool_Init();
	Q1P_Init();
	Q2D_Init();
	EXP_Init();
	HSH_Init(heritage.hash);
	BAN_Init();
	QCA_Init();
	STV_open();
	QMOD_Init();
	BAN_Compile();
	QRND_SeedAll();
	CLI_AddFuncs(debug_cmds);

	CLI_Run();

	if (shutdown_delay > 0)
		QTIM_sleep(shutdown_delay);

	QCA_Shutdown();
	BAN_Shutdown();
	EXP_Shutdown();
	STV_close();

	sanitizer_fault();
	printf("Child dies\n");
	(void)fflush(stdout);
	(void)fflush(stderr);
#if defined(QUORLAN_SANITIZE_ADDRESS)
	// _exit skips the leak check a normal exit runs; a leak ends the
	// worker here with the sanitizer's report and exit status.
	__lsan_do_leak_check();
#endif
	_exit(0);
}
