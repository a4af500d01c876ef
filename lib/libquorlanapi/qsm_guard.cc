// Shrinking files under a mapping: the jail user can truncate the segments
// the worker writes while root's tools read them.  A load from a page past
// the file's new end raises SIGBUS; the handler puts zero pages in place of
// the whole mapping and marks it, so the load goes on with zeros and the
// reader reports the segment at its next check instead of dying.  Patching
// beats jumping out of the fault: the reads happen anywhere (inside stdio,
// in a callback holding C++ objects), and no state is left half-done.

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "qas.h"
#include "qsm_guard.h"

#define QSM_GUARD_SLOTS		64

// A slot is read by the handler without a lock: gen is odd while the owner
// rewrites the range, so a torn range is never taken for a match.
struct qsm_guard {
	unsigned		used;
	unsigned		gen;
	uintptr_t		b;
	size_t			len;
	int			shrunk;
};

// Blocks are only ever appended and never freed: the handler may walk
// them at any time, from any thread.
struct qsm_guard_block {
	struct qsm_guard_block	*next;
	struct qsm_guard	slot[QSM_GUARD_SLOTS];
};

static struct qsm_guard_block qsm_guard_first;
static struct sigaction qsm_guard_prev;
static int qsm_guard_state;		// 0 none, 1 installing, 2 installed

static void
qsm_guard_pass(int sig, siginfo_t *si, void *uc)
{
	struct sigaction dfl;

	if (qsm_guard_prev.sa_flags & SA_SIGINFO) {
		if (qsm_guard_prev.sa_sigaction != NULL) {
			qsm_guard_prev.sa_sigaction(sig, si, uc);
			return;
		}
	} else if (qsm_guard_prev.sa_handler != SIG_DFL &&
	    qsm_guard_prev.sa_handler != SIG_IGN) {
		qsm_guard_prev.sa_handler(sig);
		return;
	}
	// The default action: a fault comes back at once when we return; a
	// signal someone sent is raised again, pending until we return.
	dfl = {};
	dfl.sa_handler = SIG_DFL;
	(void)sigaction(SIGBUS, &dfl, NULL);
	if (si == NULL || si->si_code <= 0)
		(void)raise(SIGBUS);
}

static void
qsm_guard_sigbus(int sig, siginfo_t *si, void *uc)
{
	const struct qsm_guard_block *bl;
	struct qsm_guard *g;
	uintptr_t a, b;
	unsigned g1, g2;
	size_t len;
	int e = errno;

	if (si != NULL && si->si_code > 0) {
		a = reinterpret_cast<uintptr_t>(si->si_addr);
		for (bl = &qsm_guard_first; bl != NULL;
		    bl = __atomic_load_n(&bl->next, __ATOMIC_ACQUIRE)) {
			for (unsigned u = 0; u < QSM_GUARD_SLOTS; u++) {
				g = const_cast<struct qsm_guard *>(
				    &bl->slot[u]);
				g1 = __atomic_load_n(&g->gen, __ATOMIC_ACQUIRE);
				if (g1 & 1)
					continue;
				// Acquire loads keep the second look at
				// gen after them (no fences: TSan has none).
				b = __atomic_load_n(&g->b, __ATOMIC_ACQUIRE);
				len = __atomic_load_n(&g->len,
				    __ATOMIC_ACQUIRE);
				g2 = __atomic_load_n(&g->gen, __ATOMIC_RELAXED);
				if (g1 != g2 || len == 0 || a < b ||
				    a - b >= len)
					continue;
				// The range is the owner's mapping, which
				// only this thread unmaps: replacing it
				// touches nobody else's memory.
				if (mmap(reinterpret_cast<void *>(b), len,
				    PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS |
				    MAP_FIXED, -1, 0) == MAP_FAILED)
					break;
				__atomic_store_n(&g->shrunk, 1,
				    __ATOMIC_RELEASE);
				errno = e;
				return;
			}
		}
	}
	qsm_guard_pass(sig, si, uc);
	errno = e;
}

static void
qsm_guard_install(void)
{
	struct sigaction sa;
	int st = 0;

	if (__atomic_load_n(&qsm_guard_state, __ATOMIC_ACQUIRE) == 2)
		return;
	if (!__atomic_compare_exchange_n(&qsm_guard_state, &st, 1, 0,
	    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(&qsm_guard_state, __ATOMIC_ACQUIRE) != 2)
			continue;
		return;
	}
	sa = {};
	sa.sa_sigaction = qsm_guard_sigbus;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	(void)sigemptyset(&sa.sa_mask);
	QCHECK(sigaction(SIGBUS, &sa, &qsm_guard_prev) == 0);
	__atomic_store_n(&qsm_guard_state, 2, __ATOMIC_RELEASE);
}

static void
qsm_guard_set(struct qsm_guard *g, uintptr_t b, size_t len)
{
	unsigned gen = __atomic_load_n(&g->gen, __ATOMIC_RELAXED);

	// Release stores: a reader that sees the new range sees the odd gen.
	__atomic_store_n(&g->gen, gen + 1, __ATOMIC_RELAXED);
	__atomic_store_n(&g->b, b, __ATOMIC_RELEASE);
	__atomic_store_n(&g->len, len, __ATOMIC_RELEASE);
	__atomic_store_n(&g->shrunk, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&g->gen, gen + 2, __ATOMIC_RELEASE);
}

struct qsm_guard *
qsm_guard_add(void *b, size_t len)
{
	struct qsm_guard_block *bl, *nb, *nx;
	struct qsm_guard *g;
	unsigned z;

	QCHECK_NN(b);
	QCHECK(len > 0);
	qsm_guard_install();
	for (bl = &qsm_guard_first; ; bl = nx) {
		for (unsigned u = 0; u < QSM_GUARD_SLOTS; u++) {
			g = &bl->slot[u];
			z = 0;
			if (!__atomic_compare_exchange_n(&g->used, &z, 1, 0,
			    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
				continue;
			qsm_guard_set(g, reinterpret_cast<uintptr_t>(b), len);
			return (g);
		}
		nx = __atomic_load_n(&bl->next, __ATOMIC_ACQUIRE);
		if (nx != NULL)
			continue;
		nb = static_cast<struct qsm_guard_block *>(
		    calloc(1, sizeof *nb));
		QCHECK_NN(nb);
		if (__atomic_compare_exchange_n(&bl->next, &nx, nb, 0,
		    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			nx = nb;
		else
			free(nb);	// another thread appended one first
	}
}

void
qsm_guard_del(struct qsm_guard **pg)
{
	struct qsm_guard *g;

	QCHECK_NN(pg);
	g = *pg;
	*pg = NULL;
	if (g == NULL)
		return;
	QCHECK(__atomic_load_n(&g->used, __ATOMIC_RELAXED) == 1);
	qsm_guard_set(g, 0, 0);
	__atomic_store_n(&g->used, 0, __ATOMIC_RELEASE);
}

int
qsm_guard_shrunk(const struct qsm_guard *g)
{
	return (g != NULL && __atomic_load_n(&g->shrunk, __ATOMIC_ACQUIRE));
}
