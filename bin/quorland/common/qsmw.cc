// Shared-memory segment writer: creates and maps cluster files in a process's
// segment directory and keeps the "_.index" file that other programs follow.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qqueue.h"
#include "qrnd.h"
#include "qsb.h"
#include "qsmw.h"

struct qsmw_cluster;

struct qsmwseg {
	unsigned			magic;
#define QSMWSEG_MAGIC			0x7e4ccaea
	QTAILQ_ENTRY(qsmwseg)		link;
	struct qsmw_cluster		*cluster;
	char				*category;
	size_t				off;
	size_t				len;
	char				*id;
	void				*ptr;
};

struct qsmw_cluster {
	unsigned			magic;
#define QSMW_CLUSTER_MAGIC		0x28b74c00
	QTAILQ_ENTRY(qsmw_cluster)	link;
	struct qsmwseg			*cseg;
	char				*fn;
	size_t				len;
	void				*ptr;
	size_t				next;
	int				refs;
	int				named;
};

struct qsmw {
	unsigned			magic;
#define QSMW_MAGIC			0xc2ca2cd9
	int				qdirfd;
	int				mode;
	char				*idx;
	QTAILQ_HEAD(, qsmw_cluster)	clusters;
	QTAILQ_HEAD(, qsmwseg)		segs;
	struct qsb			*qsb;
	pid_t				pid;
	time_t				birth;
	uint64_t			nsegs;
	uint64_t			nsubs;
	// The index on disk lacks lines: the next change rewrites it whole.
	int				lost;
};

static void qsmw_nop(void) {}

qsmw_lock_f *qsmw_lock = qsmw_nop;
qsmw_lock_f *qsmw_unlock = qsmw_nop;

static void
qsmw_stderr(const char *msg)
{
	fprintf(stderr, "%s\n", msg);
}

qsmw_complain_f *qsmw_complain = qsmw_stderr;

// Catches re-entry and unhooked concurrent use; only ever touched by the
// thread inside the writer, but threads misusing it would race on it.
static int qsmw_haslock;

// A persistent probe error (EACCES, EIO...) must not make us spin for ever.
#define QSMW_PROBE_TRIES	10

static void
qsmw_enter(void)
{
	qsmw_lock();
	QCHECK(!__atomic_load_n(&qsmw_haslock, __ATOMIC_RELAXED));
	__atomic_store_n(&qsmw_haslock, 1, __ATOMIC_RELAXED);
}

static void
qsmw_leave(void)
{
	QCHECK(__atomic_load_n(&qsmw_haslock, __ATOMIC_RELAXED));
	__atomic_store_n(&qsmw_haslock, 0, __ATOMIC_RELAXED);
	qsmw_unlock();
}

static void
qsmw_held(void)
{
	QCHECK(__atomic_load_n(&qsmw_haslock, __ATOMIC_RELAXED));
}

static char *
qsmw_strdup(const char *s)
{
	char *p = strdup(s);
	QCHECK_NN(p);
	return (p);
}

static size_t
qsmw_pagesize(void)
{
	long ps = sysconf(_SC_PAGESIZE);
	QCHECK(ps > 0);
	return ((size_t)ps);
}

static void __attribute__((__format__(__printf__, 1, 2)))
qsmw_warn(const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	va_start(ap, fmt);
	(void)vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	qsmw_complain(buf);
}

// Readers split index lines on white space and end them at a newline.
static void
qsmw_checkword(const char *s)
{
	QCHECK_NN(s);
	// Readers split index lines into words as the argument-vector
	// parser does: a blank, quote or backslash would move the fields.
	QCHECK(strpbrk(s, " \t\r\n\"\\") == NULL);
}

static void
qsmw_head_line(const struct qsmw *sc)
{
	QCHECK_Z(QSB_printf(sc->qsb, "# %jd %jd\n",
	    (intmax_t)sc->pid, (intmax_t)sc->birth));
}

static void
qsmw_seg_line(const struct qsmw *sc, const struct qsmwseg *seg, char act)
{
	QCHECK_Z(QSB_printf(sc->qsb, "%c %s %zu %zu %s %s\n", act,
	    seg->cluster->fn, seg->off, seg->len, seg->category, seg->id));
}

// 0 when the whole buffer went to fd, else -1 with errno.
static int
qsmw_write_buf(const struct qsmw *sc, int fd)
{
	ssize_t len, r;

	QCHECK_Z(QSB_finish(sc->qsb));
	len = QSB_len(sc->qsb);
	r = write(fd, QSB_data(sc->qsb), (size_t)len);
	if (r == len)
		return (0);
	if (r >= 0)
		errno = ENOSPC;
	return (-1);
}

static int qsmw_rewrite(struct qsmw *sc);

// Readers follow the index line by line; a line that cannot be added
// (the index gone, not a file, a full disk) costs them the segment, so
// the index is written whole again instead, now or at the next change.
// 1 when the line was appended.
static int
qsmw_append(struct qsmw *sc, const struct qsmwseg *seg, char act)
{
	const char *why = NULL;
	struct stat st;
	int fd;

	qsmw_held();
	if (sc->lost) {
		(void)qsmw_rewrite(sc);
		return (0);
	}
	// Without waiting on a FIFO or following a link put in its place.
	fd = openat(sc->qdirfd, sc->idx, O_WRONLY | O_APPEND | O_NOFOLLOW |
	    O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		why = strerror(errno);
	} else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		why = "not a regular file";
	} else {
		QSB_clear(sc->qsb);
		qsmw_seg_line(sc, seg, act);
		if (qsmw_write_buf(sc, fd) != 0)
			why = strerror(errno);
	}
	if (fd >= 0)
		QCHECK_Z(close(fd));
	if (why == NULL)
		return (1);
	qsmw_warn("Segment index %s: cannot append a line (%s); writing it "
	    "whole", sc->idx, why);
	(void)qsmw_rewrite(sc);
	return (0);
}

// A name nobody in the directory uses yet: "_.<prefix>.<16 hex digits>".
// Looked at, not opened: a FIFO of that name would hold the open.
static void
qsmw_mkname(const struct qsmw *sc, const char *prefix)
{
	struct stat st;
	uint64_t rn;
	int errors = 0;

	for (;;) {
		QCHECK_Z(QRND_RandomCrypto(&rn, sizeof rn));
		QSB_clear(sc->qsb);
		QCHECK_Z(QSB_printf(sc->qsb, "_.%s.%016jx", prefix,
		    (uintmax_t)rn));
		QCHECK_Z(QSB_finish(sc->qsb));
		if (fstatat(sc->qdirfd, QSB_data(sc->qsb), &st,
		    AT_SYMLINK_NOFOLLOW) == 0)
			continue;
		if (errno == ENOENT)
			return;
		// The name's state is unknown: never take it.
		QCHECK(++errors < QSMW_PROBE_TRIES);
	}
}

// Writes the index whole under a fresh name and renames it over the old
// one; 0, or -1 after a complaint, with the index left to the next change.
static int
qsmw_rewrite(struct qsmw *sc)
{
	struct qsmwseg *seg;
	const char *what;
	char *tmp;
	int fd, e;

	qsmw_mkname(sc, sc->idx);
	tmp = qsmw_strdup(QSB_data(sc->qsb));
	fd = openat(sc->qdirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
	    O_CLOEXEC, sc->mode);
	if (fd < 0) {
		e = errno;
		what = "create";
	} else {
		QSB_clear(sc->qsb);
		qsmw_head_line(sc);
		QTAILQ_FOREACH(seg, &sc->segs, link)
			qsmw_seg_line(sc, seg, '+');
		what = "write";
		e = qsmw_write_buf(sc, fd) != 0 ? errno : 0;
		QCHECK_Z(close(fd));
		// rename gives readers a new file identity, which tells them
		// to reread.
		if (e == 0 && renameat(sc->qdirfd, tmp, sc->qdirfd, sc->idx)) {
			e = errno;
			what = "rename";
		}
		if (e != 0)
			(void)unlinkat(sc->qdirfd, tmp, 0);
	}
	free(tmp);
	sc->lost = e != 0;
	if (e != 0) {
		qsmw_warn("Segment index %s: cannot %s it anew (%s); trying "
		    "again at the next change", sc->idx, what, strerror(e));
		return (-1);
	}
	sc->nsubs = 0;
	return (0);
}

static void
qsmw_delseg(struct qsmw *sc, struct qsmwseg *seg)
{
	qsmw_held();
	QCHECK_OBJ_NN(seg, QSMWSEG_MAGIC);
	QCHECK(sc->nsegs > 0);
	QTAILQ_REMOVE(&sc->segs, seg, link);
	sc->nsegs--;
	if (sc->nsubs >= 10 && 2 * sc->nsubs >= sc->nsegs) {
		(void)qsmw_rewrite(sc);
	} else {
		if (qsmw_append(sc, seg, '-'))
			sc->nsubs++;
	}
	free(seg->category);
	free(seg->id);
	QFINI_OBJ(seg);
	free(seg);
}

static struct qsmwseg *
qsmw_addseg(struct qsmw *sc, struct qsmw_cluster *qc, const char *category,
    size_t off, size_t len, char *id)
{
	struct qsmwseg *seg;

	qsmw_held();
	qsmw_checkword(category);
	qsmw_checkword(id);
	seg = (struct qsmwseg *)calloc(1, sizeof *seg);
	QCHECK_NN(seg);
	seg->magic = QSMWSEG_MAGIC;
	seg->cluster = qc;
	seg->category = qsmw_strdup(category);
	seg->off = off;
	seg->len = len;
	seg->id = id;
	seg->ptr = (char *)qc->ptr + off;
	QTAILQ_INSERT_TAIL(&sc->segs, seg, link);
	(void)qsmw_append(sc, seg, '+');
	sc->nsegs++;
	return (seg);
}

static struct qsmw_cluster *
qsmw_newcluster(struct qsmw *sc, size_t size, const char *prefix, int named)
{
	struct qsmw_cluster *qc;
	size_t ps;
	void *p;
	int fd;

	qsmw_held();
	qsmw_checkword(prefix);
	ps = qsmw_pagesize();
	qc = (struct qsmw_cluster *)calloc(1, sizeof *qc);
	QCHECK_NN(qc);
	qc->magic = QSMW_CLUSTER_MAGIC;
	qc->named = named;

	qsmw_mkname(sc, prefix);
	qc->fn = qsmw_strdup(QSB_data(sc->qsb));
	QCHECK(size > 0 && size <= SIZE_MAX - ps);
	qc->len = (size + ps - 1) / ps * ps;

	fd = openat(sc->qdirfd, qc->fn, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
	    O_CLOEXEC, sc->mode);
	QCHECK(fd >= 0);
	QCHECK_Z(QFIL_allocate(fd, (off_t)qc->len, 1));
	p = mmap(NULL, qc->len, PROT_READ | PROT_WRITE,
	    MAP_SHARED, fd, 0);
	QCHECK_Z(close(fd));
	QCHECK(p != MAP_FAILED);
	qc->ptr = p;
	// Only a hint: counters and the log should not page out.
	(void)mlock(qc->ptr, qc->len);
	QTAILQ_INSERT_TAIL(&sc->clusters, qc, link);
	return (qc);
}

static void
qsmw_delcluster(struct qsmw *sc, struct qsmw_cluster *qc)
{
	qsmw_held();
	QCHECK_OBJ_NN(qc, QSMW_CLUSTER_MAGIC);
	QCHECK(qc->refs == 0);
	QCHECK_Z(munmap(qc->ptr, qc->len));
	if (qc->named)
		qsmw_delseg(sc, qc->cseg);
	QTAILQ_REMOVE(&sc->clusters, qc, link);
	if (unlinkat(sc->qdirfd, qc->fn, 0) != 0)
		QCHECK(errno == ENOENT);
	free(qc->fn);
	QFINI_OBJ(qc);
	free(qc);
}

struct qsmw *
QSMW_New(int dirfd, int mode, const char *idx)
{
	struct qsmw *sc;
	int fd;

	QCHECK(dirfd > 0);
	QCHECK(mode > 0);
	QCHECK_NN(idx);
	qsmw_checkword(idx);
	qsmw_enter();
	sc = (struct qsmw *)calloc(1, sizeof *sc);
	QCHECK_NN(sc);
	sc->magic = QSMW_MAGIC;
	sc->qdirfd = dirfd;
	sc->mode = mode;
	sc->idx = qsmw_strdup(idx);
	QTAILQ_INIT(&sc->clusters);
	QTAILQ_INIT(&sc->segs);
	sc->qsb = QSB_new_auto();
	QCHECK_NN(sc->qsb);
	sc->pid = getpid();
	sc->birth = time(NULL);

	if (unlinkat(dirfd, idx, 0) != 0)
		QCHECK(errno == ENOENT);
	fd = openat(dirfd, idx, O_WRONLY | O_APPEND | O_CREAT | O_EXCL |
	    O_NOFOLLOW | O_CLOEXEC, mode);
	QCHECK(fd >= 0);
	QSB_clear(sc->qsb);
	qsmw_head_line(sc);
	QMISSING(qsmw_write_buf(sc, fd) == 0);
	QCHECK_Z(close(fd));
	qsmw_leave();
	return (sc);
}

void
QSMW_Destroy(struct qsmw **pqsmw)
{
	struct qsmw *sc;
	struct qsmw_cluster *qc, *qc2;
	struct qsmwseg *seg;

	qsmw_enter();
	QTAKE_OBJ_NN(sc, pqsmw, QSMW_MAGIC);
	while ((seg = QTAILQ_FIRST(&sc->segs)) != NULL)
		qsmw_delseg(sc, seg);
	// Mappings and files stay for whoever still writes to them; only our
	// bookkeeping of them goes.
	QTAILQ_FOREACH_SAFE(qc, &sc->clusters, link, qc2) {
		QTAILQ_REMOVE(&sc->clusters, qc, link);
		free(qc->fn);
		QFINI_OBJ(qc);
		free(qc);
	}
	if (unlinkat(sc->qdirfd, sc->idx, 0) != 0)
		QCHECK(errno == ENOENT);
	QCHECK_Z(close(sc->qdirfd));
	QSB_destroy(&sc->qsb);
	free(sc->idx);
	QFINI_OBJ(sc);
	free(sc);
	qsmw_leave();
}

void *
QSMW_Allocv(struct qsmw *sc, struct qsmw_cluster *qc, const char *category,
    size_t payload, const char *fmt, va_list va)
{
	struct qsmwseg *seg;
	size_t len, off;
	char *id;
	void *p;

	qsmw_enter();
	QCHECK_OBJ_NN(sc, QSMW_MAGIC);
	QCHECK_OBJ_ORNULL(qc, QSMW_CLUSTER_MAGIC);
	QCHECK_NN(category);
	QCHECK_NN(fmt);
	QCHECK(payload > 0 && payload <= SIZE_MAX - 8);
	len = (payload + 7) & ~(size_t)7;

	QCHECK(vasprintf(&id, fmt, va) >= 0);
	QCHECK_NN(id);

	if (qc == NULL)
		qc = qsmw_newcluster(sc, len, category, 0);
	QCHECK(qc->next <= qc->len && len <= qc->len - qc->next);
	off = qc->next;
	qc->next += len;
	qc->refs++;
	seg = qsmw_addseg(sc, qc, category, off, len, id);
	p = seg->ptr;
	qsmw_leave();
	return (p);
}

void *
QSMW_Allocf(struct qsmw *sc, struct qsmw_cluster *qc, const char *category,
    size_t payload, const char *fmt, ...)
{
	va_list ap;
	void *p;

	va_start(ap, fmt);
	p = QSMW_Allocv(sc, qc, category, payload, fmt, ap);
	va_end(ap);
	return (p);
}

void
QSMW_Free(struct qsmw *sc, void **pptr)
{
	struct qsmwseg *seg;
	struct qsmw_cluster *qc;

	qsmw_enter();
	QCHECK_OBJ_NN(sc, QSMW_MAGIC);
	QCHECK_NN(pptr);
	QCHECK_NN(*pptr);
	QTAILQ_FOREACH(seg, &sc->segs, link)
		if (seg->ptr == *pptr && seg->category[0] != '\0')
			break;
	QCHECK_NN(seg);
	*pptr = NULL;
	qc = seg->cluster;
	QCHECK_OBJ_NN(qc, QSMW_CLUSTER_MAGIC);
	QCHECK(qc->refs > 0);
	qsmw_delseg(sc, seg);
	if (--qc->refs == 0)
		qsmw_delcluster(sc, qc);
	qsmw_leave();
}

struct qsmw_cluster *
QSMW_NewCluster(struct qsmw *sc, size_t size, const char *prefix)
{
	struct qsmw_cluster *qc;

	qsmw_enter();
	QCHECK_OBJ_NN(sc, QSMW_MAGIC);
	QCHECK_NN(prefix);
	QCHECK(size <= SIZE_MAX - 2 * QSMW_CLUSTER_HEAD - qsmw_pagesize());
	qc = qsmw_newcluster(sc, size + QSMW_CLUSTER_HEAD, prefix, 1);
	qc->next = QSMW_CLUSTER_HEAD;
	qc->cseg = qsmw_addseg(sc, qc, "", 0, qc->len, qsmw_strdup(""));
	qc->refs = 1;
	qsmw_leave();
	return (qc);
}

void
QSMW_DestroyCluster(struct qsmw *sc, struct qsmw_cluster **pqc)
{
	struct qsmw_cluster *qc;

	qsmw_enter();
	QCHECK_OBJ_NN(sc, QSMW_MAGIC);
	QTAKE_OBJ_NN(qc, pqc, QSMW_CLUSTER_MAGIC);
	QCHECK(qc->named);
	QCHECK(qc->refs > 0);
	if (--qc->refs == 0)
		qsmw_delcluster(sc, qc);
	qsmw_leave();
}
