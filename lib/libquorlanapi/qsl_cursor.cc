// Log cursors: the live "Log" ring of a running worker, a log file read
// through a descriptor, and a log file mapped into memory.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qsl_priv.h"
#include "qsm.h"
#include "qsm_guard.h"
#include "qsm_priv.h"

#define QSLC_QSM_MAGIC		0x4D3903A6U
#define QSLC_FILE_MAGIC		0x1D65FFEFU
#define QSLC_MMAP_MAGIC		0x7de15f61U

extern "C" {
const char qsl_file_id[4] = {'Q', 'S', 'L', '2'};
}

static const struct qslc_tbl *
qslc_tbl_of(const struct QSL_cursor *c)
{
	const struct qslc_tbl *tbl;

	QCHECK_NN(c);
	tbl = static_cast<const struct qslc_tbl *>(c->priv_tbl);
	QCHECK_NN(tbl);
	QCHECK(tbl->magic == QSLC_TBL_MAGIC);
	return (tbl);
}

extern "C" int
QSL_Next(const struct QSL_cursor *c)
{
	const struct qslc_tbl *tbl = qslc_tbl_of(c);

	QCHECK_NN(tbl->next);
	return (tbl->next(c));
}

extern "C" int
QSL_ResetCursor(const struct QSL_cursor *c)
{
	const struct qslc_tbl *tbl = qslc_tbl_of(c);

	if (tbl->reset == NULL)
		return (-1);
	return (tbl->reset(c));
}

extern "C" int
QSL_Check(const struct QSL_cursor *c, const struct QSLC_ptr *ptr)
{
	const struct qslc_tbl *tbl = qslc_tbl_of(c);

	if (tbl->check == NULL)
		return (-1);
	return (tbl->check(c, ptr));
}

extern "C" void
QSL_DeleteCursor(const struct QSL_cursor *c)
{
	const struct qslc_tbl *tbl = qslc_tbl_of(c);

	if (tbl->del != NULL)
		tbl->del(c);
}

/*--------------------------------------------------------------------
 * The live ring.  The writer moves on under us; everything read from the
 * ring is trusted only once the distance to the writer, read after it,
 * still says the position was not overwritten.  The ring's file is the
 * worker's user's to write: a word no writer of ours leaves there, or a
 * file shrunk under the mapping, ends the reading with an error that names
 * the file, never the reader.
 */

struct qslc_qsm {
	unsigned		magic;
	struct QSL_cursor	cursor;
	unsigned		options;
	struct qsm		*vd;
	struct qsm_fantom	vf;
	const struct QSL_head	*head;
	const uint32_t		*ring;
	const uint32_t		*end;
	int64_t			segsize;
	struct QSLC_ptr		next;
	struct QSL_data		*qsl;
	const struct qsm_guard	*guard;
	char			*path;
	// The record handed on: a copy whose header says what was checked.
	// The worker's user may rewrite the ring at any time; a length read
	// again from the ring could reach past its end.
	uint32_t		*copy;
	size_t			copylen;	// words
};

static struct qslc_qsm *
qslc_qsm_of(const struct QSL_cursor *c)
{
	struct qslc_qsm *q = static_cast<struct qslc_qsm *>(c->priv_data);

	QCHECK(q != NULL && q->magic == QSLC_QSM_MAGIC);
	return (q);
}

static uint32_t
qslc_segn(const struct qslc_qsm *q)
{
	return (__atomic_load_n(&q->head->segment_n, __ATOMIC_ACQUIRE));
}

static int64_t
qslc_offset(const struct qslc_qsm *q, unsigned i)
{
	return (__atomic_load_n(&q->head->offset[i % QSL_SEGMENTS],
	    __ATOMIC_ACQUIRE));
}

static enum qsl_check
qslc_qsm_check(const struct QSL_cursor *c, const struct QSLC_ptr *ptr)
{
	const struct qslc_qsm *q = qslc_qsm_of(c);
	uint32_t d;

	if (ptr->ptr == NULL)
		return (qsl_check_e_inval);
	d = qslc_segn(q) - ptr->priv;
	if (d > 5)
		return (qsl_check_e_inval);
	if (d >= 4)
		return (qsl_check_warn);
	// The copy is good until the next record only: a holder copies it.
	if (q->copy != NULL && ptr->ptr >= q->copy &&
	    ptr->ptr < q->copy + q->copylen)
		return (qsl_check_warn);
	return (qsl_check_valid);
}

static enum qsl_status __attribute__((__format__(__printf__, 2, 3)))
qslc_qsm_bad(const struct qslc_qsm *q, const char *fmt, ...)
{
	char buf[160];
	va_list ap;

	va_start(ap, fmt);
	(void)vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	(void)qsl_broken(q->qsl, "Log segment %s: %s", q->path, buf);
	return (qsl_e_io);
}

static enum qsl_status
qslc_qsm_lost(struct qslc_qsm *q)
{
	if (QSM_StillValid(q->vd, &q->vf) == QSM_valid)
		return (qsl_e_overrun);
	return (qsl_e_abandon);
}

// Copies the record of l words at q->next, its header words as they were
// checked (w, and a batch's length b); qsl_more, or why it cannot be had.
static enum qsl_status
qslc_qsm_take(struct qslc_qsm *q, size_t l, uint32_t w, uint32_t b)
{
	uint32_t *nb;
	size_t n;

	if (q->copylen < l) {
		for (n = q->copylen > 0 ? q->copylen : 256; n < l; n *= 2)
			continue;
		nb = static_cast<uint32_t *>(realloc(q->copy, 4 * n));
		if (nb == NULL)
			return (qslc_qsm_bad(q, "no memory for a record of %zu "
			    "words", l));
		q->copy = nb;
		q->copylen = n;
	}
	// Stopped: the record stays for a later call.
	if (qsl_copy_words(q->copy, q->next.ptr, l))
		return (qsl_end);
	if (qsm_guard_shrunk(q->guard))
		return (qslc_qsm_bad(q, "the file shrank under the reader"));
	// Overwritten while copied: the copy may be torn.
	if (qslc_qsm_check(&q->cursor, &q->next) <= 0)
		return (qslc_qsm_lost(q));
	q->copy[0] = w;
	if ((w >> 24) == SLT__Batch)
		q->copy[1] = b;
	q->cursor.rec.ptr = q->copy;
	q->cursor.rec.priv = q->next.priv;
	return (qsl_more);
}

// A batch is one transaction's buffer written out whole: records of its
// first record's transaction, one after the other, each inside it.  One
// that holds anything else is no instance's, and is refused before it is
// copied or scanned: by its length alone the ring's writer could make each
// reader copy and scan up to 4 GiB of whatever it likes.  qsl_more when it
// may be taken; qsl_end when a stop was asked for meanwhile (the batch is
// left to a later call).
static enum qsl_status
qslc_qsm_batch(struct qslc_qsm *q, size_t l)
{
	const uint32_t *b = q->next.ptr + QSL_OVERHEAD;
	const uint32_t *e = q->next.ptr + l, *p;
	uint32_t w, id1 = 0, id2 = 0;
	const char *why = NULL;
	size_t n = 0, rl;
	unsigned tag;

	for (p = b; p < e; p += rl) {
		if ((++n & 0xffff) == 0 && (QSIG_term || QSIG_int))
			return (qsl_end);
		if ((size_t)(e - p) < QSL_OVERHEAD) {
			why = "a record past its end";
			break;
		}
		w = __atomic_load_n(p, __ATOMIC_RELAXED);
		tag = w >> 24;
		rl = QSL_WORDS(w & 0xffff);
		if (w == 0) {
			why = "a zero word";
			break;
		}
		if (tag == QSL_TAG_BOGUS || tag >= QSL_TAG_RESERVED) {
			why = "no record";
			break;
		}
		if (rl > (size_t)(e - p)) {
			why = "a record past its end";
			break;
		}
		if (p == b) {
			id1 = __atomic_load_n(&p[1], __ATOMIC_RELAXED);
			id2 = __atomic_load_n(&p[2], __ATOMIC_RELAXED);
		} else if (__atomic_load_n(&p[1], __ATOMIC_RELAXED) != id1 ||
		    __atomic_load_n(&p[2], __ATOMIC_RELAXED) != id2) {
			why = "a record of another transaction";
			break;
		}
	}
	if (why == NULL)
		return (qsl_more);
	// The writer going round the ring meanwhile is no fault.
	if (qslc_qsm_check(&q->cursor, &q->next) <= 0)
		return (qslc_qsm_lost(q));
	return (qslc_qsm_bad(q, "batch of %zu bytes at word %td holds %s at "
	    "its byte %zu", 4 * (l - QSL_OVERHEAD), q->next.ptr - q->ring,
	    why, (size_t)(4 * (p - b))));
}

// The next record; copied for the caller unless only walking (reset).
static enum qsl_status
qslc_qsm_step(struct qslc_qsm *q, int take)
{
	const struct QSL_cursor *c = &q->cursor;
	enum qsl_status st;
	uint32_t w, b = 0;
	size_t l;
	unsigned s;
	int skip;

	while (1) {
		if (qsm_guard_shrunk(q->guard))
			return (qslc_qsm_bad(q, "the file shrank under the "
			    "reader"));
		// Just past a wrap the writer may not have published the
		// segment number it moved to: we are ahead of it, not lost.
		if ((int32_t)(qslc_segn(q) - q->next.priv) < 0) {
			if (QSM_StillValid(q->vd, &q->vf) != QSM_valid)
				return (qsl_e_abandon);
			return (qsl_end);
		}
		if (qslc_qsm_check(c, &q->next) <= 0)
			return (qslc_qsm_lost(q));
		w = __atomic_load_n(q->next.ptr, __ATOMIC_ACQUIRE);
		// A shrunk file reads as zeros from here on, the head too.
		if (qsm_guard_shrunk(q->guard))
			continue;
		// Read, then look again: a reader put to sleep in between
		// may have read what the writer has since overwritten.
		if (qslc_qsm_check(c, &q->next) <= 0)
			return (qslc_qsm_lost(q));
		if (w == QSL_ENDMARKER) {
			if (QSM_StillValid(q->vd, &q->vf) != QSM_valid)
				return (qsl_e_abandon);
			if (q->options & QSL_CURSOR_TAILSTOP)
				return (qsl_e_eof);
			return (qsl_end);
		}
		if (w == QSL_WRAPMARKER) {
			if (q->next.ptr == q->ring)
				return (qslc_qsm_bad(q, "wrap marker at the "
				    "start of the ring"));
			q->next.ptr = q->ring;
			// The writer moves to the next multiple of 8 even
			// from one: rounding up would leave us 8 behind.
			q->next.priv = (q->next.priv & ~7U) + 8;
			continue;
		}
		if (w == 0)
			return (qslc_qsm_bad(q, "zero word at word %td of the "
			    "ring", q->next.ptr - q->ring));
		if ((w >> 24) == SLT__Batch) {
			l = QSL_OVERHEAD;
			if (q->options & QSL_CURSOR_BATCH) {
				b = __atomic_load_n(&q->next.ptr[1],
				    __ATOMIC_RELAXED);
				l = QSL_OVERHEAD + ((size_t)b + 3) / 4;
			}
		} else {
			l = QSL_WORDS(w & 0xffff);
		}
		// The writer leaves room for the end marker after the last
		// record: none ends at the end of the ring.
		if (l >= (size_t)(q->end - q->next.ptr))
			return (qslc_qsm_bad(q, "record of %zu words at word "
			    "%td runs past the end of the ring", l,
			    q->next.ptr - q->ring));
		// A batch not asked for is skipped: its records follow.
		skip = (w >> 24) == SLT__Batch &&
		    !(q->options & QSL_CURSOR_BATCH);
		if (take && !skip && (w >> 24) == SLT__Batch) {
			st = qslc_qsm_batch(q, l);
			if (st != qsl_more)
				return (st);
		}
		if (take && !skip) {
			st = qslc_qsm_take(q, l, w, b);
			if (st != qsl_more)
				return (st);
		}
		q->next.ptr += l;
		s = (unsigned)((q->next.ptr - q->ring) / q->segsize);
		while (q->next.priv % 8 < s)
			q->next.priv++;
		if (skip)
			continue;
		return (qsl_more);
	}
}

static enum qsl_status
qslc_qsm_next(const struct QSL_cursor *c)
{
	struct qslc_qsm *q = qslc_qsm_of(c);

	q->cursor.rec.ptr = NULL;
	return (qslc_qsm_step(q, 1));
}

static enum qsl_status
qslc_qsm_reset(const struct QSL_cursor *c)
{
	struct qslc_qsm *q = qslc_qsm_of(c);
	enum qsl_status i;
	uint32_t n;
	int64_t o;

	q->cursor.rec.ptr = NULL;
	n = qslc_segn(q);
	if (q->options & QSL_CURSOR_TAIL) {
		o = qslc_offset(q, n);
		if (o < 0 || o >= 8 * q->segsize)
			return (qslc_qsm_bad(q, "offset %jd of segment %u lies "
			    "outside the ring", (intmax_t)o, n % 8));
		q->next.priv = n;
		q->next.ptr = q->ring + o;
		do {
			if (qslc_segn(q) - n > 1)
				return (qsl_e_overrun);
			i = qslc_qsm_step(q, 0);
		} while (i == qsl_more);
		if (i != qsl_end)
			return (i);
	} else {
		q->next.priv = n - 5;
		while ((o = qslc_offset(q, q->next.priv)) < 0) {
			// Segment 0 always has its offset.
			if (q->next.priv % 8 == 0)
				return (qslc_qsm_bad(q, "no offset for "
				    "segment 0"));
			q->next.priv++;
		}
		if (o >= 8 * q->segsize)
			return (qslc_qsm_bad(q, "offset %jd of segment %u lies "
			    "outside the ring", (intmax_t)o,
			    q->next.priv % 8));
		q->next.ptr = q->ring + o;
	}
	q->cursor.rec.ptr = NULL;
	return (qsl_end);
}

static void
qslc_qsm_delete(const struct QSL_cursor *c)
{
	struct qslc_qsm *q = qslc_qsm_of(c);

	(void)QSM_Unmap(q->vd, &q->vf);
	free(q->path);
	free(q->copy);
	q->magic = 0;
	free(q);
}

static const struct qslc_tbl qslc_qsm_tbl = {
	QSLC_TBL_MAGIC, qslc_qsm_delete, qslc_qsm_next, qslc_qsm_reset,
	qslc_qsm_check,
};

extern "C" struct QSL_cursor *
QSL_CursorQSM(struct QSL_data *qsl, struct qsm *vd, unsigned options)
{
	struct qsm_fantom vf;
	struct qslc_qsm *q;
	const struct QSL_head *h;
	size_t sz;
	char *p;
	int i;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (!QSM_Get(vd, &vf, "Log", NULL)) {
		// An index the reader refused tells more than a guess.
		if (QSM_Refused(vd) != NULL)
			(void)qsl_diag(qsl, "No QSL chunk found (%s)",
			    QSM_Refused(vd));
		else
			(void)qsl_diag(qsl,
			    "No QSL chunk found (child not started ?)");
		return (NULL);
	}
	if (QSM_Map(vd, &vf)) {
		if (qsm_seg_short(vd, &vf)) {
			p = qsm_seg_path(vd, &vf);
			(void)qsl_broken(qsl, "Log segment %s: the file is "
			    "shorter than the index lists", p);
			free(p);
			return (NULL);
		}
		(void)qsl_diag(qsl, "QSM_Map(): %s", QSM_Error(vd));
		return (NULL);
	}
	h = static_cast<const struct QSL_head *>(vf.b);
	sz = (size_t)(static_cast<char *>(vf.e) - static_cast<char *>(vf.b));
	if (sz < sizeof *h || memcmp(h->marker, QSL_HEAD_MARKER, 8) ||
	    h->segsize <= 0 || (uint64_t)h->segsize >
	    (sz - sizeof *h) / (8 * sizeof(uint32_t))) {
		(void)QSM_Unmap(vd, &vf);
		(void)qsl_diag(qsl, "Not a QSL chunk");
		return (NULL);
	}
	q = static_cast<struct qslc_qsm *>(calloc(1, sizeof *q));
	if (q == NULL) {
		(void)QSM_Unmap(vd, &vf);
		(void)qsl_diag(qsl, "Out of memory");
		return (NULL);
	}
	q->magic = QSLC_QSM_MAGIC;
	q->cursor.priv_tbl = &qslc_qsm_tbl;
	q->cursor.priv_data = q;
	q->options = options;
	q->vd = vd;
	q->vf = vf;
	q->head = h;
	q->segsize = h->segsize;
	q->ring = QSL_RING(h);
	q->end = q->ring + 8 * h->segsize;
	q->qsl = qsl;
	q->guard = qsm_seg_guard(vd, &q->vf);
	q->path = qsm_seg_path(vd, &q->vf);
	i = qslc_qsm_reset(&q->cursor);
	if (i != 0) {
		(void)QSM_Unmap(vd, &q->vf);
		free(q->path);
		free(q);
		// A bad ring has said what is wrong with it.
		if (i != qsl_e_io)
			(void)qsl_diag(qsl, "Cursor initialization failure "
			    "(%d)", i);
		return (NULL);
	}
	return (&q->cursor);
}

/*--------------------------------------------------------------------
 * Files through a descriptor: pipes, terminals, standard input.
 */

struct qslc_file {
	unsigned		magic;
	int			fd;
	int			close_fd;
	size_t			buflen;		// words
	uint32_t		*buf;
	struct QSL_cursor	cursor;
};

static struct qslc_file *
qslc_file_of(const struct QSL_cursor *c)
{
	struct qslc_file *f = static_cast<struct qslc_file *>(c->priv_data);

	QCHECK(f != NULL && f->magic == QSLC_FILE_MAGIC);
	return (f);
}

// Reads n bytes: 1 with all of them, 0 at end of input, -1 on error.
static int
qslc_readn(int fd, void *p, size_t n)
{
	char *b = static_cast<char *>(p);
	ssize_t i;

	while (n > 0) {
		i = read(fd, b, n);
		// A stop asked for ends the input there (a pipe that
		// stays quiet would hold the tool for ever).
		if (i < 0 && errno == EINTR && (QSIG_term || QSIG_int))
			return (0);
		if (i < 0 && errno == EINTR)
			continue;
		if (i < 0)
			return (-1);
		if (i == 0)
			return (0);
		b += i;
		n -= (size_t)i;
	}
	return (1);
}

static enum qsl_status
qslc_file_next(const struct QSL_cursor *c)
{
	struct qslc_file *f = qslc_file_of(c);
	size_t l;
	int i;

	while (1) {
		f->cursor.rec.ptr = NULL;
		i = qslc_readn(f->fd, f->buf, 4 * QSL_OVERHEAD);
		if (i <= 0)
			return (i == 0 ? qsl_e_eof : qsl_e_io);
		l = QSL_WORDS(QSL_LEN(f->buf));
		if (f->buflen < l) {
			uint32_t *nb = static_cast<uint32_t *>(
			    realloc(f->buf, 2 * l * sizeof *nb));
			QCHECK_NN(nb);
			f->buf = nb;
			f->buflen = 2 * l;
		}
		if (l > QSL_OVERHEAD) {
			i = qslc_readn(f->fd, f->buf + QSL_OVERHEAD,
			    4 * (l - QSL_OVERHEAD));
			if (i <= 0)
				return (i == 0 ? qsl_e_eof : qsl_e_io);
		}
		if (QSL_TAG(f->buf) == SLT__Batch)
			continue;	// its records follow
		f->cursor.rec.ptr = f->buf;
		return (qsl_more);
	}
}

static enum qsl_status
qslc_file_reset(const struct QSL_cursor *c)
{
	(void)qslc_file_of(c);
	return (qsl_e_eof);
}

static void
qslc_file_delete(const struct QSL_cursor *c)
{
	struct qslc_file *f = qslc_file_of(c);

	if (f->close_fd)
		(void)close(f->fd);
	free(f->buf);
	f->magic = 0;
	free(f);
}

static const struct qslc_tbl qslc_file_tbl = {
	QSLC_TBL_MAGIC, qslc_file_delete, qslc_file_next, qslc_file_reset,
	NULL,
};

/*--------------------------------------------------------------------
 * Regular files, mapped whole.
 */

struct qslc_mmap {
	unsigned		magic;
	int			fd;
	int			close_fd;
	char			*b;
	char			*e;
	struct QSL_cursor	cursor;
	const char		*next;
	// Whoever may write the file may shrink it under the mapping.
	struct qsm_guard	*guard;
	struct QSL_data		*qsl;
	char			*name;
};

static struct qslc_mmap *
qslc_mmap_of(const struct QSL_cursor *c)
{
	struct qslc_mmap *m = static_cast<struct qslc_mmap *>(c->priv_data);

	QCHECK(m != NULL && m->magic == QSLC_MMAP_MAGIC);
	return (m);
}

static enum qsl_status
qslc_mmap_next(const struct QSL_cursor *c)
{
	struct qslc_mmap *m = qslc_mmap_of(c);
	const uint32_t *p;
	size_t l;

	while (1) {
		m->cursor.rec.ptr = NULL;
		if (qsm_guard_shrunk(m->guard)) {
			(void)qsl_broken(m->qsl, "Log file %s: the file shrank "
			    "under the reader", m->name);
			return (qsl_e_io);
		}
		if (m->next == m->e)
			return (qsl_e_eof);
		if ((size_t)(m->e - m->next) < 4 * QSL_OVERHEAD)
			return (qsl_e_io);
		p = reinterpret_cast<const uint32_t *>(m->next);
		l = 4 * QSL_WORDS(QSL_LEN(p));
		if ((size_t)(m->e - m->next) < l)
			return (qsl_e_io);
		m->next += l;
		// Like the read-based cursor: a batch header is no record,
		// its records follow and come one by one.
		if (QSL_TAG(p) == SLT__Batch)
			continue;
		m->cursor.rec.ptr = p;
		return (qsl_more);
	}
}

static enum qsl_status
qslc_mmap_reset(const struct QSL_cursor *c)
{
	(void)qslc_mmap_of(c);
	return (qsl_e_eof);
}

static enum qsl_check
qslc_mmap_check(const struct QSL_cursor *c, const struct QSLC_ptr *ptr)
{
	struct qslc_mmap *m = qslc_mmap_of(c);
	const char *p = reinterpret_cast<const char *>(ptr->ptr);

	if (p >= m->b && p < m->e)
		return (qsl_check_valid);
	return (qsl_check_e_inval);
}

static void
qslc_mmap_delete(const struct QSL_cursor *c)
{
	struct qslc_mmap *m = qslc_mmap_of(c);

	qsm_guard_del(&m->guard);
	QCHECK(munmap(m->b, (size_t)(m->e - m->b)) == 0);
	free(m->name);
	if (m->close_fd)
		(void)close(m->fd);
	m->magic = 0;
	free(m);
}

static const struct qslc_tbl qslc_mmap_tbl = {
	QSLC_TBL_MAGIC, qslc_mmap_delete, qslc_mmap_next, qslc_mmap_reset,
	qslc_mmap_check,
};

extern "C" struct QSL_cursor *
QSL_CursorFile(struct QSL_data *qsl, const char *name, unsigned options)
{
	struct qslc_file *f;
	struct qslc_mmap *m;
	struct stat st;
	char id[4];
	void *p;
	int fd, close_fd, i;

	(void)options;
	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	QCHECK_NN(name);
	if (!strcmp(name, "-")) {
		fd = STDIN_FILENO;
		close_fd = 0;
	} else {
		fd = open(name, O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			(void)qsl_diag(qsl, "Cannot open %s: %s", name,
			    strerror(errno));
			return (NULL);
		}
		close_fd = 1;
	}
	i = qslc_readn(fd, id, sizeof id);
	if (i <= 0) {
		(void)qsl_diag(qsl, "QSL file read error: %s",
		    i < 0 ? strerror(errno) : "EOF");
		if (close_fd)
			(void)close(fd);
		return (NULL);
	}
	if (memcmp(id, qsl_file_id, sizeof id)) {
		(void)qsl_diag(qsl, "Not a QSL file: %s", name);
		if (close_fd)
			(void)close(fd);
		return (NULL);
	}
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE,
		    fd, 0);
		if (p != MAP_FAILED) {
			m = static_cast<struct qslc_mmap *>(
			    calloc(1, sizeof *m));
			if (m == NULL) {
				(void)munmap(p, (size_t)st.st_size);
				if (close_fd)
					(void)close(fd);
				(void)qsl_diag(qsl, "Out of memory");
				return (NULL);
			}
			m->magic = QSLC_MMAP_MAGIC;
			m->fd = fd;
			m->close_fd = close_fd;
			m->b = static_cast<char *>(p);
			m->e = m->b + st.st_size;
			m->next = m->b + sizeof id;
			m->qsl = qsl;
			m->name = strdup(name);
			QCHECK_NN(m->name);
			m->guard = qsm_guard_add(p, (size_t)st.st_size);
			m->cursor.priv_tbl = &qslc_mmap_tbl;
			m->cursor.priv_data = m;
			return (&m->cursor);
		}
		(void)qsl_diag(qsl, "Cannot mmap: %s", strerror(errno));
	}
	f = static_cast<struct qslc_file *>(calloc(1, sizeof *f));
	if (f != NULL) {
		f->buflen = 2048;
		f->buf = static_cast<uint32_t *>(malloc(4 * f->buflen));
		if (f->buf == NULL) {
			free(f);
			f = NULL;
		}
	}
	if (f == NULL) {
		if (close_fd)
			(void)close(fd);
		(void)qsl_diag(qsl, "Out of memory");
		return (NULL);
	}
	f->magic = QSLC_FILE_MAGIC;
	f->fd = fd;
	f->close_fd = close_fd;
	f->cursor.priv_tbl = &qslc_file_tbl;
	f->cursor.priv_data = f;
	return (&f->cursor);
}
