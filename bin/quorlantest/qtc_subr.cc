// Helpers several actors share: the comparison behind every "expect",
// reaping a child against an exit expectation, logging a child's output,
// hexadecimal text turned into bytes, and cancelling an actor's thread.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qct.h"
#include "qnum.h"
#include "qre.h"
#include "qtc.h"

#if defined(QUORLAN_SANITIZE_ADDRESS)
#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <semaphore.h>
#include <sanitizer/asan_interface.h>
#endif

#if defined(QUORLAN_SANITIZE_ADDRESS)
// Cancellation unwinds the thread from inside its receive, past frames
// that never return, so their red zones stay marked on its stack. The
// first clean-up on the way out calls AddressSanitizer's no-return hook,
// whose own look-up of the signal stack writes into that stale region and
// is reported as an overflow, killing the run.
//
// So the thread is first stopped where the cancellation will act: a signal
// parks it in a handler when it waits in a call that cancellation
// interrupts (such a call runs with the asynchronous cancel type), and
// sends it on otherwise, to be asked again shortly. While it is parked
// none of its own code runs: its stack above the handler is cleared of
// marks then, and the cancellation unwinds it from the handler. Its red
// zones stay in force for as long as it runs its own code.
namespace {

std::mutex		qc_mtx;		// one cancellation at a time
std::once_flag		qc_once;
sem_t			qc_sem;		// a parked or sent-on thread posts
int			qc_sig;
// 1: parked, at qc_sp; 2: not in a cancellable wait, sent on.
std::atomic<int>	qc_reply;
std::atomic<uintptr_t>	qc_sp;
std::atomic<pthread_t>	qc_who;

// No red zones of its own: the unwinding leaves its frame behind too.
__attribute__((no_sanitize_address)) void
qc_park(int sig)
{
	int saved = errno, st, ty, x;

	(void)sig;
	qc_who.store(pthread_self());
	// The state and type as they are, read without letting a
	// cancellation act meanwhile.
	(void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &st);
	(void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &ty);
	(void)pthread_setcanceltype(ty, &x);
	if (st != PTHREAD_CANCEL_ENABLE || ty != PTHREAD_CANCEL_ASYNCHRONOUS) {
		(void)pthread_setcancelstate(st, &x);
		qc_reply.store(2);
		(void)sem_post(&qc_sem);
		errno = saved;
		return;
	}
	qc_sp.store(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
	qc_reply.store(1);
	(void)sem_post(&qc_sem);
	// Enabled and asynchronous again: the cancellation acts here, or at
	// once should it have come already.
	(void)pthread_setcancelstate(st, &x);
	for (;;)
		(void)pause();
}

void
qc_init(void)
{
	struct sigaction sa;

	QCHECK_Z(sem_init(&qc_sem, 0, 0));
	qc_sig = SIGRTMAX - 1;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = qc_park;
	sa.sa_flags = SA_RESTART;
	(void)sigemptyset(&sa.sa_mask);
	QCHECK_Z(sigaction(qc_sig, &sa, nullptr));
}

// Whether the thread has ended: the kernel clears the thread id its clock
// is named by, which then names the clock of thread 0.
bool
qc_ended(pthread_t tp)
{
	clockid_t c;

	return (pthread_getcpuclockid(tp, &c) != 0 ||
	    c == (clockid_t)(~0u << 3 | 6));
}

// The answer to one signal: 1 parked, 2 sent on, 0 none (the thread has
// ended, or it took longer than a generous wait).
int
qc_ask(pthread_t tp)
{
	struct timespec ts;
	int i;

	while (sem_trywait(&qc_sem) == 0)
		continue;
	qc_reply.store(0);
	if (qc_ended(tp) || pthread_kill(tp, qc_sig) != 0)
		return (0);
	// A thread that is ending takes no signal: watched for meanwhile.
	for (i = 0; i < 1000; i++) {
		QCHECK_Z(clock_gettime(CLOCK_REALTIME, &ts));
		ts.tv_nsec += 10 * 1000 * 1000;
		if (ts.tv_nsec >= 1000 * 1000 * 1000) {
			ts.tv_sec++;
			ts.tv_nsec -= 1000 * 1000 * 1000;
		}
		if (sem_timedwait(&qc_sem, &ts) == 0)
			break;
		if (qc_ended(tp))
			return (0);
	}
	if (i == 1000 || !pthread_equal(qc_who.load(), tp))
		return (0);
	return (qc_reply.load());
}

}  // namespace
#endif

void
qtc_cancel(pthread_t tp)
{
#if defined(QUORLAN_SANITIZE_ADDRESS)
	pthread_attr_t attr;
	void *addr;
	size_t size;
	uintptr_t lo, hi, sp;
	int i, r = 0;

	std::call_once(qc_once, qc_init);
	std::lock_guard<std::mutex> lk(qc_mtx);
	// A thread busy with its own work comes to a wait soon.
	for (i = 0; i < 10000; i++) {
		r = qc_ask(tp);
		if (r != 2)
			break;
		(void)usleep(1000);
	}
	// Parked: its frames above the handler are cleared. Never parked
	// (it has ended, or never waited): the whole stack, the only way
	// left to keep the unwinding from tripping over stale marks.
	if (pthread_getattr_np(tp, &attr) == 0) {
		if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
			lo = reinterpret_cast<uintptr_t>(addr);
			hi = lo + size;
			sp = qc_sp.load();
			if (r == 1 && sp > lo && sp < hi)
				lo = sp;
			__asan_unpoison_memory_region(
			    reinterpret_cast<void *>(lo), hi - lo);
		}
		(void)pthread_attr_destroy(&attr);
	}
#endif
	(void)pthread_cancel(tp);
}

qre_t *
qtc_re_compile(const char *pattern, char *err, size_t errlen, int *erroffset)
{
	struct qsb sb;
	qre_t *re;
	int error;

	re = QRE_compile(pattern, 0, &error, erroffset, 1);
	if (re == nullptr) {
		// Caller memory: the caller fails the thread next.
		(void)QSB_init(&sb, err, (ssize_t)errlen);
		(void)QRE_error(&sb, error);
		(void)QSB_finish(&sb);
	}
	return (re);
}

enum expect_kind { EX_RE, EX_STR, EX_UINT, EX_NUM };

static const struct expect_op {
	const char	*name;
	enum expect_kind kind;
	// For EX_RE: holds on a match (1) or on none (0); else the results
	// of the three-way comparison (<, =, >) that make it hold.
	unsigned char	lt, eq, gt;
} expect_ops[] = {
	{ "~",   EX_RE,   1, 0, 0 },
	{ "!~",  EX_RE,   0, 0, 0 },
	{ "==",  EX_STR,  0, 1, 0 },
	{ "!=",  EX_STR,  1, 0, 1 },
	{ "-lt", EX_UINT, 1, 0, 0 },
	{ "-le", EX_UINT, 1, 1, 0 },
	{ "-eq", EX_UINT, 0, 1, 0 },
	{ "-ne", EX_UINT, 1, 0, 1 },
	{ "-ge", EX_UINT, 0, 1, 1 },
	{ "-gt", EX_UINT, 0, 0, 1 },
	{ "<",   EX_NUM,  1, 0, 0 },
	{ "<=",  EX_NUM,  1, 1, 0 },
	{ ">",   EX_NUM,  0, 0, 1 },
	{ ">=",  EX_NUM,  0, 1, 1 },
};

void
qtc_expect(struct qtclog *vl, const char *olhs, const char *lhs,
    const char *cmp, const char *orhs, const char *rhs)
{
	const struct expect_op *op = nullptr;
	const char *l = lhs != nullptr ? lhs : "<undef>";
	const char *r = rhs != nullptr ? rhs : "<undef>";
	char etxt[256];
	int c = 0, good = 0, erroffset;
	unsigned long ul, ur;
	double fl, fr;
	qre_t *re;

	for (const auto &o : expect_ops)
		if (!strcmp(o.name, cmp))
			op = &o;
	if (op == nullptr && lhs != nullptr && rhs != nullptr)
		qtc_fatal(vl, "EXPECT %s (%s) %s %s (%s) test not implemented",
		    olhs, lhs, cmp, orhs, rhs);

	if (op == nullptr) {
		good = 0;
	} else if (op->kind == EX_RE) {
		re = qtc_re_compile(r, etxt, sizeof etxt, &erroffset);
		if (re == nullptr)
			qtc_fatal(vl, "REGEXP error: %s (@%d) (%s)",
			    etxt, erroffset, r);
		good = (QRE_match(re, l, strlen(l), 0, nullptr) >= 0) ==
		    (op->lt != 0);
		QRE_free(&re);
	} else {
		if (op->kind == EX_STR) {
			// strcmp gives any magnitude; the table wants -1, 0, 1.
			c = strcmp(l, r);
			c = c < 0 ? -1 : c > 0;
		} else if (op->kind == EX_UINT) {
			ul = strtoul(l, nullptr, 0);
			ur = strtoul(r, nullptr, 0);
			c = ul < ur ? -1 : ul > ur;
		} else {
			fl = lhs != nullptr ? QNUM(lhs) : NAN;
			fr = rhs != nullptr ? QNUM(rhs) : NAN;
			// Not a number on either side: no order holds.
			c = fl < fr ? -1 : fl > fr ? 1 : fl == fr ? 0 : 2;
		}
		good = c < 0 ? op->lt : c == 0 ? op->eq : c == 1 ? op->gt : 0;
		if (c > 1)
			good = 0;
	}
	if (!good)
		qtc_fatal(vl, "EXPECT %s (%s) %s \"%s\" failed", olhs, l, cmp, r);
	qtc_log(vl, 4, "EXPECT %s (%s) %s \"%s\" match", olhs, l, cmp, r);
}

void
qtc_wait4(struct qtclog *vl, pid_t pid, int expect_status, int expect_signal,
    int allow_core)
{
	struct rusage ru;
	int status, r;

	do
		r = wait4(pid, &status, 0, &ru);
	while (r < 0 && errno == EINTR);
	if (r < 0)
		qtc_fatal(vl, "wait4 failed on pid %ld: %s", (long)pid,
		    strerror(errno));
	qtc_log(vl, 2, "WAIT4 pid=%ld status=0x%04x (user %.6f sys %.6f)",
	    (long)pid, status,
	    ru.ru_utime.tv_sec + 1e-6 * ru.ru_utime.tv_usec,
	    ru.ru_stime.tv_sec + 1e-6 * ru.ru_stime.tv_usec);

	if (expect_signal <= 0 && WIFEXITED(status) &&
	    WEXITSTATUS(status) == expect_status)
		return;
	// A core dump is accepted only when the caller allows it: a crash
	// that happens to carry the expected signal must not pass.
	if (expect_signal != 0 && WIFSIGNALED(status) &&
	    WTERMSIG(status) == abs(expect_signal) &&
	    (allow_core || !WCOREDUMP(status)))
		return;
	qtc_log(vl, 1, "Expected exit: 0x%x signal: %d core: %d",
	    expect_status, expect_signal, allow_core);
	qtc_fatal(vl, "Bad exit status: 0x%04x exit 0x%x signal %d core %d",
	    status, WEXITSTATUS(status),
	    WIFSIGNALED(status) ? WTERMSIG(status) : 0,
	    WCOREDUMP(status) ? 1 : 0);
}

void *
qtc_record(struct qtclog *vl, int fd, struct qsb *qsb)
{
	char buf[8192];
	ssize_t i;

	for (;;) {
		i = read(fd, buf, sizeof buf - 1);
		if (i < 0 && errno == EINTR)
			continue;
		if (i <= 0)
			break;
		buf[i] = '\0';
		if (qsb != nullptr)
			QSB_bcat(qsb, buf, i);
		qtc_dump(vl, 3, "debug", buf, (int)i);
	}
	if (i == 0)
		qtc_log(vl, 4, "STDOUT EOF");
	else
		qtc_log(vl, 4, "STDOUT read failed with %d - %s.", errno,
		    strerror(errno));
	return (nullptr);
}

struct qsb *
qtc_hex_to_bin(struct qtclog *vl, const char *text)
{
	struct qsb *qsb;
	unsigned b = 0;
	int d, n = 0;

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	for (; *text != '\0'; text++) {
		if (*text == ' ' || *text == '\t' || *text == '\n')
			continue;
		d = qct_hexval((unsigned char)*text);
		if (d < 0) {
			QSB_destroy(&qsb);
			qtc_fatal(vl, "Illegal hex string");
		}
		b = (b << 4) | (unsigned)d;
		if (++n == 2) {
			QSB_putc(qsb, (int)b);
			b = 0;
			n = 0;
		}
	}
	if (n == 1)
		QSB_putc(qsb, (int)(b << 4));
	QCHECK_Z(QSB_finish(qsb));
	return (qsb);
}
