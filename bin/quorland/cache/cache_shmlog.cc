// The shared log writer: records go into one ring in the "Log" segment that
// other processes follow without locks, and QSM_Init sets up the segments.

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "qas.h"
#include "qfmt.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qsmw.h"
#include "qstrands.h"

#include "cache/cache_par.h"

static pthread_mutex_t qsc_mtx;
static pthread_mutex_t qsmw_mtx;

// Writer state, guarded by the lock word.  Threads waiting for the lock
// read its line only, not the one the holder is writing.
static struct qsl_writer {
	alignas(64) std::atomic<uint32_t> lk;
	alignas(64) uint32_t	segment_n;
	struct QSL_head		*head;
	uint32_t		*ring;
	uint32_t		*ptr;		// holds the end marker
	uint32_t		*end;
	int64_t			segsize;
} qsl_w;
static_assert(sizeof(qsl_writer) == 128);

// Set once with the ring, read before each batch without the lock: away
// from the writer's lines, which the other threads keep writing.
alignas(64) static size_t qsl_batch_limit;

/*--------------------------------------------------------------------
 * Parameters may change under us; each use takes one relaxed load.
 */

static inline unsigned
par_reclen(void)
{
	unsigned u;

	QCHECK_NN(cache_param);
	u = PAR(qsl_reclen);

	// The layout holds at most 65535 payload bytes per record.
	if (u > QSL_MAXLEN)
		u = QSL_MAXLEN;
	QCHECK(u > 0);
	return (u);
}

static inline bool
par_syncqsl(void)
{
	QCHECK_NN(cache_param);
	return (DO_DEBUG(DBG_SYNCQSL) != 0);
}

static inline void
check_tag(unsigned tag)
{
	QCHECK(tag > 0 && tag < QSL_TAG_RESERVED);
}

// Asked before every record: inline here, the function for the others.
static inline int
qsl_masked(enum QSL_tag_e tag)
{
	check_tag(tag);
	QCHECK_NN(cache_param);
	return ((int)QMGT_qsl_masked(cache_param, (unsigned)tag));
}

int
QSL_tag_is_masked(enum QSL_tag_e tag)
{
	return (qsl_masked(tag));
}

static inline void
store_rel(uint32_t *p, uint32_t v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

/*--------------------------------------------------------------------
 * Ring reservation.  The end marker goes in behind the slot before the
 * lock is dropped, so a reader that gets there waits until the slot's
 * header word is stored.
 */

static void
qsl_publish_segment_n(void)
{
	// Stored under the lock: two reservers storing it after unlocking
	// could leave an older value behind, and readers judge overwrites by
	// it.
	__atomic_store_n(&qsl_w.head->segment_n, qsl_w.segment_n,
	    __ATOMIC_RELEASE);
}

static void
qsl_set_offset(unsigned k, int64_t w)
{
	__atomic_store_n(&qsl_w.head->offset[k], w, __ATOMIC_RELEASE);
}

/*--------------------------------------------------------------------
 * The log lock.  It is held for a handful of stores, so a thread that finds
 * it taken spins for a while before it sleeps: sleeping and waking in the
 * kernel cost far more than the wait, and with many cores writing that is
 * where a mutex spends its time.  0 free, 1 taken, 2 taken and a thread may
 * sleep on it.
 */

static_assert(sizeof qsl_w.lk == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// About as long as a few holders take, then sleep.
static const int QSL_SPINS = 100;

static inline void
qsl_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("yield");
#endif
}

static void
qsl_futex(int op, uint32_t val)
{
	(void)syscall(SYS_futex, (uint32_t *)(void *)&qsl_w.lk, op, val,
	    NULL, NULL, 0);
}

// Set while this thread holds the lock.  Taking it again, as a failure
// reported from under it would when the report flushes the request's log,
// is a failed assertion rather than a hang.
static thread_local bool qsl_held;

/* Returns whether the lock was found taken. */
static bool
qsl_take(void)
{
	uint32_t c = 0;
	int i;

	if (qsl_w.lk.compare_exchange_strong(c, 1, std::memory_order_acquire,
	    std::memory_order_relaxed))
		return (false);
	for (i = 0; i < QSL_SPINS; i++) {
		qsl_relax();
		c = qsl_w.lk.load(std::memory_order_relaxed);
		if (c == 0 && qsl_w.lk.compare_exchange_weak(c, 1,
		    std::memory_order_acquire, std::memory_order_relaxed))
			return (true);
	}
	// Marked 2, the holder wakes a sleeper as it lets go; taken as 2,
	// it stays 2 while others may still sleep.
	if (c != 2)
		c = qsl_w.lk.exchange(2, std::memory_order_acquire);
	while (c != 0) {
		qsl_futex(FUTEX_WAIT_PRIVATE, 2);
		c = qsl_w.lk.exchange(2, std::memory_order_acquire);
	}
	return (true);
}

static bool
qsl_lock(void)
{
	bool busy;

	QCHECK(!qsl_held);
	busy = qsl_take();
	qsl_held = true;
	return (busy);
}

static void
qsl_unlock(void)
{
	uint32_t c;

	QCHECK(qsl_held);
	qsl_held = false;
	c = qsl_w.lk.exchange(0, std::memory_order_release);
	QCHECK(c != 0);
	if (c == 2)
		qsl_futex(FUTEX_WAKE_PRIVATE, 1);
}

static uint32_t *
qsl_get(size_t len, unsigned records, unsigned flushes)
{
	uint32_t *p;
	size_t words;
	int64_t w, k;

	QCHECK(len <= (size_t)QSL_MAXLEN || records != 1);
	words = QSL_WORDS(len);

	if (qsl_lock())
		QSC_C_main->shm_cont++;

	QCHECK_NN(qsl_w.head);
	QCHECK(qsl_w.ptr >= qsl_w.ring && qsl_w.ptr < qsl_w.end);
	QCHECK(((uintptr_t)qsl_w.ptr & 3) == 0);

	QSC_C_main->shm_writes++;
	QSC_C_main->shm_flushes += flushes;
	QSC_C_main->shm_records += records;
	QSC_C_main->shm_bytes += words * 4;

	// A slot must end strictly before the ring end, so there is always
	// a word for the end marker.
	if ((size_t)(qsl_w.end - qsl_w.ptr) <= words) {
		QCHECK(qsl_w.ptr >= qsl_w.ring && qsl_w.ptr < qsl_w.end);
		qsl_set_offset(0, 0);
		store_rel(qsl_w.ring, QSL_ENDMARKER);
		qsl_w.segment_n = (qsl_w.segment_n & ~7U) + 8;
		if (qsl_w.ptr != qsl_w.ring)
			store_rel(qsl_w.ptr, QSL_WRAPMARKER);
		qsl_w.ptr = qsl_w.ring;
		qsl_publish_segment_n();
		QSC_C_main->shm_cycles++;
		QCHECK((size_t)(qsl_w.end - qsl_w.ring) > words);
	}

	p = qsl_w.ptr;
	qsl_w.ptr += words;
	QCHECK(((uintptr_t)qsl_w.ptr & 3) == 0);
	store_rel(qsl_w.ptr, QSL_ENDMARKER);

	w = qsl_w.ptr - qsl_w.ring;
	k = w / qsl_w.segsize;
	if ((int64_t)(qsl_w.segment_n % QSL_SEGMENTS) < k) {
		do {
			qsl_w.segment_n++;
			qsl_set_offset(qsl_w.segment_n % QSL_SEGMENTS, w);
		} while ((int64_t)(qsl_w.segment_n % QSL_SEGMENTS) < k);
		// Readers poll this word; a store of the value it holds
		// would only take its cache line away from them.
		qsl_publish_segment_n();
	}

	qsl_unlock();
	return (p);
}

/* Fills words 1-2 and, last, the header word of a slot whose payload is
 * already in place. */
static void
qsl_commit(uint32_t *p, unsigned tag, size_t len, qxid_t id)
{
	p[1] = (uint32_t)id.qxid;
	p[2] = (uint32_t)(id.qxid >> 32);
	QCHECK(((uintptr_t)p & 3) == 0);
	check_tag(tag);
	QCHECK(len <= QSL_MAXLEN);
	store_rel(p, QSL_HEADER(tag, len));
}

static void
qsl_direct(unsigned tag, qxid_t id, const void *b, size_t len)
{
	uint32_t *p;

	p = qsl_get(len, 1, 0);
	memcpy(p + QSL_OVERHEAD, b, len);
	qsl_commit(p, tag, len, id);
}

/*--------------------------------------------------------------------
 * Staging for direct records.  `qsl_reclen` may be 64k while worker
 * stacks are 80k, so each thread keeps one heap buffer that grows with
 * the parameter and is reused for every record.
 */

struct qsl_stage {
	char	*buf = nullptr;
	size_t	len = 0;
	~qsl_stage() { free(buf); }
};

static thread_local qsl_stage qsl_stage_tl;

static char *
qsl_stagebuf(size_t need)
{
	qsl_stage &st = qsl_stage_tl;

	if (st.len < need) {
		free(st.buf);
		st.buf = (char *)malloc(need);
		QCHECK_NN(st.buf);
		st.len = need;
	}
	return (st.buf);
}

/* Concatenates the non-empty pieces into buf of size n with a NUL;
 * returns the bytes used, NUL included. */
static size_t
qsl_strands_cat(char *buf, size_t n, const struct strands *s)
{
	size_t room, pos = 0, l;
	int i;

	QCHECK(n > 0);
	if (s == NULL || s->n <= 0 || n == 1) {
		*buf = '\0';
		return (1);
	}
	room = n - 1;
	for (i = 0; i < s->n && pos < room; i++) {
		if (s->p[i] == NULL || *s->p[i] == '\0')
			continue;
		l = strlen(s->p[i]);
		if (l > room - pos)
			l = room - pos;
		memcpy(buf + pos, s->p[i], l);
		pos += l;
	}
	buf[pos] = '\0';
	return (pos + 1);
}

static size_t
qsl_strands_len(const struct strands *s)
{
	size_t l = 0;
	int i;

	if (s == NULL)
		return (0);
	for (i = 0; i < s->n; i++)
		if (s->p[i] != NULL)
			l += strlen(s->p[i]);
	return (l);
}

void
QSLv(enum QSL_tag_e tag, qxid_t id, const char *fmt, va_list ap)
{
	unsigned reclen;
	size_t len;
	char *buf;
	int n;

	QCHECK_NN(fmt);
	if (qsl_masked(tag))
		return;
	reclen = par_reclen();
	if (strchr(fmt, '%') == NULL) {
		// Plain text goes in as it is; cut, it loses its NUL.
		len = strlen(fmt) + 1;
		if (len > reclen)
			len = reclen;
		qsl_direct(tag, id, fmt, len);
		return;
	}
	buf = qsl_stagebuf(reclen);
	n = QFMT_vsnprintf(buf, reclen, fmt, ap);
	if (n < 0) {
		// A conversion the C library refuses: log the empty text.
		buf[0] = '\0';
		n = 0;
	}
	len = (size_t)n < reclen - 1 ? (size_t)n : reclen - 1;
	qsl_direct(tag, id, buf, len + 1);
}

void
QSL(enum QSL_tag_e tag, qxid_t id, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	QSLv(tag, id, fmt, ap);
	va_end(ap);
}

void
QSLs(enum QSL_tag_e tag, qxid_t id, const struct strands *s)
{
	unsigned reclen;
	size_t len;
	char *buf;

	if (qsl_masked(tag))
		return;
	reclen = par_reclen();
	buf = qsl_stagebuf(reclen);
	len = qsl_strands_cat(buf, reclen, s);
	qsl_direct(tag, id, buf, len);
}

void
WRK_Log(enum QSL_tag_e tag, const char *fmt, ...)
{
	qxid_t none = {0};
	va_list ap;

	va_start(ap, fmt);
	QSLv(tag, none, fmt, ap);
	va_end(ap);
}

/*--------------------------------------------------------------------
 * Transaction buffers.
 */

static inline void
qslb_check(const struct qsl_log *log)
{
	QCHECK_NN(log);
	QCHECK_NN(log->wlb);
	QCHECK_NN(log->wlp);
	QCHECK_NN(log->wle);
	QCHECK(log->wlb <= log->wlp && log->wlp <= log->wle);
}

void
QSL_Setup(struct qsl_log *log, void *ptr, size_t len)
{
	QCHECK_NN(log);
	if (ptr == NULL) {
		QCHECK_NN(cache_param);
		len = PAR(qsl_buffer);
		ptr = malloc(len);
		QCHECK_NN(ptr);
	}
	QCHECK(((uintptr_t)ptr & 3) == 0);
	// Anything smaller could not hold one record header after a flush.
	QCHECK(len >= 4 * QSL_OVERHEAD);
	memset(log, 0, sizeof *log);
	log->wlb = (uint32_t *)ptr;
	log->wlp = log->wlb;
	log->wle = log->wlb + len / 4;
	log->wlr = 0;
	log->wid.qxid = 0;
}

/* Payload bytes a record may take at wlp. */
static size_t
qslb_space(const struct qsl_log *log, unsigned reclen)
{
	size_t left = (size_t)(log->wle - log->wlp) * 4;

	if (left <= 4 * QSL_OVERHEAD)
		return (0);
	left -= 4 * QSL_OVERHEAD;
	return (left < reclen ? left : reclen);
}

static inline bool
qslb_fits(const struct qsl_log *log, size_t len)
{
	return (QSL_WORDS(len) <= (size_t)(log->wle - log->wlp));
}

static void
qslb_commit(struct qsl_log *log, unsigned tag, size_t len)
{
	uint32_t *p = log->wlp;

	QCHECK(((uintptr_t)p & 3) == 0);
	check_tag(tag);
	QCHECK(len <= QSL_MAXLEN);
	p[1] = (uint32_t)log->wid.qxid;
	p[2] = (uint32_t)(log->wid.qxid >> 32);
	p[0] = QSL_HEADER(tag, len);
	log->wlp += QSL_WORDS(len);
	QCHECK(log->wlp <= log->wle);
	log->wlr++;
}

/* Grants a payload of up to *plen bytes at wlp, flushing a full buffer
 * first; the grant may be smaller (even 0) when the record cannot fit an
 * empty buffer.  Returns the payload address. */
static char *
qslb_slot(struct qsl_log *log, size_t *plen, unsigned reclen)
{
	size_t m = *plen;

	if (m > reclen)
		m = reclen;
	if (!qslb_fits(log, m)) {
		QSL_Flush(log, 1);
		if (!qslb_fits(log, m))
			m = qslb_space(log, reclen);
	}
	*plen = m;
	return ((char *)(log->wlp + QSL_OVERHEAD));
}

static void
qslb_done(struct qsl_log *log)
{
	if (par_syncqsl())
		QSL_Flush(log, 0);
}

/* A text record of the l bytes at s plus a NUL. */
static void
qslb_text(struct qsl_log *log, unsigned tag, const char *s, size_t l)
{
	unsigned reclen = par_reclen();
	size_t m = l + 1;
	char *d;

	d = qslb_slot(log, &m, reclen);
	if (m > 0) {
		memcpy(d, s, m - 1);
		d[m - 1] = '\0';
	}
	qslb_commit(log, tag, m);
}

/* Whether formatted text of n characters (n < 0: refused by the C
 * library), given space bytes at wlp, is formatted again into a flushed
 * buffer: when there was no room at all, or when it was cut but would fit
 * a record whole. */
static inline bool
qslb_refit(size_t space, int n, unsigned reclen)
{
	return (space == 0 || (n >= 0 && (size_t)n + 1 > space &&
	    (size_t)n + 1 <= reclen));
}

void
QSLbv(struct qsl_log *log, enum QSL_tag_e tag, const char *fmt, va_list ap)
{
	unsigned reclen;
	size_t space, m;
	const char *u;
	va_list aq;
	char *d;
	int n;

	QCHECK_NN(fmt);
	qslb_check(log);
	if (qsl_masked(tag))
		return;

	u = NULL;
	if (strchr(fmt, '%') == NULL) {
		u = fmt;
	} else if (!strcmp(fmt, "%s")) {
		va_copy(aq, ap);
		u = va_arg(aq, const char *);
		va_end(aq);
		// A null string takes the formatting path, as printf shows it.
	}
	if (u != NULL) {
		qslb_text(log, tag, u, strlen(u));
		qslb_done(log);
		return;
	}

	reclen = par_reclen();
	d = (char *)(log->wlp + QSL_OVERHEAD);
	space = qslb_space(log, reclen);
	n = -1;
	if (space > 0) {
		va_copy(aq, ap);
		n = QFMT_vsnprintf(d, space, fmt, aq);
		va_end(aq);
	}
	if (qslb_refit(space, n, reclen)) {
		QSL_Flush(log, 1);
		d = (char *)(log->wlp + QSL_OVERHEAD);
		space = qslb_space(log, reclen);
		n = -1;
		if (space > 0) {
			va_copy(aq, ap);
			n = QFMT_vsnprintf(d, space, fmt, aq);
			va_end(aq);
		}
	}
	if (space == 0) {
		m = 0;
	} else if (n < 0) {
		// A conversion the C library refuses: log the empty text.
		d[0] = '\0';
		m = 1;
	} else {
		m = (size_t)n + 1 < space ? (size_t)n + 1 : space;
	}
	qslb_commit(log, tag, m);
	qslb_done(log);
}

void
QSLb(struct qsl_log *log, enum QSL_tag_e tag, const char *fmt, ...)
{
	va_list ap;

	qslb_check(log);
	va_start(ap, fmt);
	QSLbv(log, tag, fmt, ap);
	va_end(ap);
}

void
QSLbt(struct qsl_log *log, enum QSL_tag_e tag, const char *b, const char *e)
{
	QCHECK_NN(b);
	QCHECK_NN(e);
	QCHECK(b <= e);
	qslb_check(log);
	if (qsl_masked(tag))
		return;
	if (b == e)
		qslb_text(log, tag, b, strlen(b));
	else
		qslb_text(log, tag, b, (size_t)(e - b));
	qslb_done(log);
}

void
QSLbs(struct qsl_log *log, enum QSL_tag_e tag, const struct strands *s)
{
	unsigned reclen;
	size_t m;
	char *d;

	qslb_check(log);
	if (qsl_masked(tag))
		return;
	reclen = par_reclen();
	m = 1 + qsl_strands_len(s);
	d = qslb_slot(log, &m, reclen);
	if (m > 0)
		m = qsl_strands_cat(d, m, s);
	qslb_commit(log, tag, m);
	qslb_done(log);
}

void
QSLb_bin(struct qsl_log *log, enum QSL_tag_e tag, ssize_t len, const void *ptr)
{
	unsigned reclen;
	size_t m;
	char *d;

	QCHECK_NN(ptr);
	QCHECK(len >= 0);
	qslb_check(log);
	if (qsl_masked(tag))
		return;
	reclen = par_reclen();
	m = (size_t)len;
	d = qslb_slot(log, &m, reclen);
	memcpy(d, ptr, m);
	qslb_commit(log, tag, m);
	qslb_done(log);
}

/* Splits t into sign, whole seconds and microseconds, as ⌊|t|⌋ and
 * ⌊|t| × 10^6⌋ mod 10^6. */
static void
qsl_ts_split(double t, const char **sign, uintmax_t *s, uintmax_t *us)
{
	double a;

	*sign = "";
	if (t < 0) {
		*sign = "-";
		t = -t;
	}
	// Out of range or not a number: nothing sensible to print, and the
	// conversion would be undefined.
	if (!(t < 1.8e13)) {
		*s = 0;
		*us = 0;
		return;
	}
	a = floor(t);
	*s = (uintmax_t)a;
	*us = (uintmax_t)floor(t * 1e6) % 1000000U;
}

/* Decimal digits of v, ending at e; returns where they start. */
static char *
qsl_utoa(char *e, uintmax_t v)
{
	do {
		*--e = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	return (e);
}

/* Writes " [-]s.uuuuuu" at d and returns its end.  The whole seconds of
 * the clock change once a second while a thread writes many of these, so
 * the last of them is kept as text. */
static char *
qsl_ts_put(char *d, double t, bool clock)
{
	static thread_local struct {
		uintmax_t	s = UINTMAX_MAX;
		unsigned	len = 0;
		char		txt[24];
	} last;
	char tmp[24], *b;
	const char *sign;
	uintmax_t s, us;
	unsigned v;

	qsl_ts_split(t, &sign, &s, &us);
	QCHECK(us < 1000000U);
	*d++ = ' ';
	if (*sign != '\0')
		*d++ = '-';
	if (clock && s == last.s) {
		memcpy(d, last.txt, last.len);
		d += last.len;
	} else {
		b = qsl_utoa(tmp + sizeof tmp, s);
		memcpy(d, b, (size_t)(tmp + sizeof tmp - b));
		if (clock) {
			last.s = s;
			last.len = (unsigned)(tmp + sizeof tmp - b);
			memcpy(last.txt, b, last.len);
		}
		d += tmp + sizeof tmp - b;
	}
	// Six digits, two at a time.
	*d++ = '.';
	v = (unsigned)us;
	memcpy(d + 4, QFMT_digit_pairs + 2 * (v % 100), 2);
	v /= 100;
	memcpy(d + 2, QFMT_digit_pairs + 2 * (v % 100), 2);
	v /= 100;
	memcpy(d, QFMT_digit_pairs + 2 * (v % 100), 2);
	return (d + 6);
}

void
QSLb_ts(struct qsl_log *log, const char *event, double first, double *pprev,
    double now)
{
	// Three numbers of up to 14 digits, their signs, points and spaces.
	char txt[256 + 3 * 24], *e;
	size_t el, space, m;
	unsigned reclen;
	char *d;
	int n;

	QCHECK_NN(event);
	QCHECK_NN(pprev);
	QCHECK(!isnan(now) && now != 0);
	qslb_check(log);
	el = strlen(event);
	if (qsl_masked(SLT_Timestamp)) {
		*pprev = now;
		return;
	}
	if (el > 256 - 2) {
		// Longer than any event name in use: let printf do it.
		const char *s0, *s1, *s2;
		uintmax_t a0, b0, a1, b1, a2, b2;
		qsl_ts_split(now, &s0, &a0, &b0);
		qsl_ts_split(now - first, &s1, &a1, &b1);
		qsl_ts_split(now - *pprev, &s2, &a2, &b2);
		QSLb(log, SLT_Timestamp,
		    "%s: %s%ju.%06ju %s%ju.%06ju %s%ju.%06ju",
		    event, s0, a0, b0, s1, a1, b1, s2, a2, b2);
		*pprev = now;
		return;
	}

	// The text the formatted path would make, placed by its rules.
	memcpy(txt, event, el);
	e = txt + el;
	*e++ = ':';
	e = qsl_ts_put(e, now, true);
	e = qsl_ts_put(e, now - first, false);
	e = qsl_ts_put(e, now - *pprev, false);
	n = (int)(e - txt);

	reclen = par_reclen();
	space = qslb_space(log, reclen);
	if (qslb_refit(space, n, reclen)) {
		QSL_Flush(log, 1);
		space = qslb_space(log, reclen);
	}
	m = 0;
	if (space > 0) {
		m = (size_t)n + 1 < space ? (size_t)n + 1 : space;
		d = (char *)(log->wlp + QSL_OVERHEAD);
		memcpy(d, txt, m - 1);
		d[m - 1] = '\0';
	}
	qslb_commit(log, SLT_Timestamp, m);
	qslb_done(log);
	*pprev = now;
}

/* Largest batch payload one ring slot takes. */
static size_t
qsl_batch_max(void)
{
	QCHECK(qsl_batch_limit > 0);
	return (qsl_batch_limit);
}

static void
qsl_batch(const uint32_t *b, size_t l, unsigned records, unsigned overflow)
{
	uint32_t *p;

	p = qsl_get(l, records, overflow);
	memcpy(p + QSL_OVERHEAD, b, l);
	store_rel(p + 1, (uint32_t)l);
	store_rel(p, QSL_BATCH_ID);
}

void
QSL_Flush(struct qsl_log *log, int overflow)
{
	const uint32_t *b, *q, *e;
	size_t l, max, words;
	unsigned r;

	qslb_check(log);
	l = (size_t)(log->wlp - log->wlb) * 4;
	if (l == 0)
		return;
	QCHECK(l >= 8);
	max = qsl_batch_max();
	if (l <= max) {
		qsl_batch(log->wlb, l, log->wlr, overflow ? 1 : 0);
	} else {
		// Bigger than the ring: one batch per run of whole records
		// that fits, so readers never meet half a record.
		b = q = log->wlb;
		e = log->wlp;
		r = 0;
		while (q < e) {
			words = QSL_WORDS(QSL_LEN(q));
			QCHECK(words <= (size_t)(e - q));
			QCHECK(words * 4 <= max);
			if ((size_t)(q - b + words) * 4 > max) {
				qsl_batch(b, (size_t)(q - b) * 4, r,
				    overflow ? 1 : 0);
				overflow = 0;
				b = q;
				r = 0;
			}
			q += words;
			r++;
		}
		qsl_batch(b, (size_t)(q - b) * 4, r, overflow ? 1 : 0);
	}
	log->wlr = 0;
	log->wlp = log->wlb;
}

void
QSL_End(struct qsl_log *log)
{
	qslb_check(log);
	QCHECK(log->wid.qxid != 0);
	if (!qsl_masked(SLT_End))
		qslb_text(log, SLT_End, "", 0);
	QSL_Flush(log, 0);
	log->wid.qxid = 0;
}

void
QSL_ChgId(struct qsl_log *log, const char *type, const char *why, qxid_t nid)
{
	qxid_t oid;

	qslb_check(log);
	oid = log->wid;
	QSLb(log, SLT_Link, "%s %ju %s", type,
	    (uintmax_t)QXID_Ident(nid), why);
	QSL_End(log);
	log->wid = nid;
	QSLb(log, SLT_Begin, "%s %ju %s", type,
	    (uintmax_t)QXID_Ident(oid), why);
}

/*--------------------------------------------------------------------
 * Start-up.
 */

static void qsc_lock_mtx(void) { QPTOK(pthread_mutex_lock(&qsc_mtx)); }
static void qsc_unlock_mtx(void) { QPTOK(pthread_mutex_unlock(&qsc_mtx)); }
static void qsmw_lock_mtx(void) { QPTOK(pthread_mutex_lock(&qsmw_mtx)); }
static void qsmw_unlock_mtx(void) { QPTOK(pthread_mutex_unlock(&qsmw_mtx)); }

void
QSM_Init(void)
{
	pthread_mutexattr_t attr;
	ssize_t space;
	void *seg;
	int k;

	QPTOK(pthread_mutexattr_init(&attr));
	QPTOK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK));
	QPTOK(pthread_mutex_init(&qsc_mtx, &attr));
	QPTOK(pthread_mutex_init(&qsmw_mtx, &attr));
	QPTOK(pthread_mutexattr_destroy(&attr));

	qsc_lock = qsc_lock_mtx;
	qsc_unlock = qsc_unlock_mtx;
	qsmw_lock = qsmw_lock_mtx;
	qsmw_unlock = qsmw_unlock_mtx;

	heritage.proc_qsmw = QSMW_New(heritage.qsm_fd, 0640, QSMW_INDEX_NAME);
	QCHECK_NN(heritage.proc_qsmw);

	QSC_C_main = QSC_main_New(NULL, NULL, "");
	QCHECK_NN(QSC_C_main);

	QCHECK_NN(cache_param);
	space = PAR(qsl_space);
	QCHECK(space >= (ssize_t)(QSL_HEAD_SIZE + 32 * 16));
	seg = QSMW_Allocf(heritage.proc_qsmw, NULL, "Log", (size_t)space,
	    "Log");
	QCHECK_NN(seg);

	qsl_w.head = (struct QSL_head *)seg;
	qsl_w.ring = QSL_RING(qsl_w.head);
	qsl_w.segsize = (space - QSL_HEAD_SIZE) / (4 * QSL_SEGMENTS);
	qsl_w.end = qsl_w.ring + QSL_SEGMENTS * qsl_w.segsize;
	QCHECK((size_t)(qsl_w.end - qsl_w.ring) > QSL_OVERHEAD + 1);
	qsl_batch_limit =
	    ((size_t)(qsl_w.end - qsl_w.ring) - QSL_OVERHEAD - 1) * 4;
	qsl_w.segment_n = 0xfffffff8U;
	qsl_w.ptr = qsl_w.ring;
	store_rel(qsl_w.ptr, QSL_ENDMARKER);

	memset(qsl_w.head, 0, QSL_HEAD_SIZE);
	qsl_w.head->segsize = qsl_w.segsize;
	qsl_w.head->segment_n = qsl_w.segment_n;
	for (k = 1; k < QSL_SEGMENTS; k++)
		qsl_w.head->offset[k] = -1;
	// Readers accept the segment once they see the marker.
	uint64_t mark;
	static_assert(sizeof mark == sizeof qsl_w.head->marker);
	memcpy(&mark, QSL_HEAD_MARKER, sizeof mark);
	__atomic_store_n((uint64_t *)(void *)qsl_w.head->marker, mark,
	    __ATOMIC_RELEASE);
}
