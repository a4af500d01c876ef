// The dispatcher: records into transactions, transactions into sets by
// their Begin and Link records, sets to a callback once complete.

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "qas.h"
#include "qsig.h"
#include "qsl_priv.h"
#include "qtim.h"

#define QSLQ_MAGIC		0x23A8BE97U
#define QSLQ_RAW_MAGIC		0x247EBD44U
#define QTX_MAGIC		0xACC21D09U
#define QSLC_QTX_MAGIC		0x74C6523FU
#define CHUNK_MAGIC		0x48DC0194U
#define SYNTH_MAGIC		0xC654479FU

#define QTX_F_BEGIN		0x1U
#define QTX_F_END		0x2U
#define QTX_F_COMPLETE		0x4U
#define QTX_F_READY		0x8U

#define QTX_SHMCHUNKS		3
#define QTX_CACHE		10
// Diagnostics one transaction gets: an instance's has none or a few, and
// each costs a record in memory, however many bad records a batch holds.
#define QTX_DIAGS		64
// Room for the record header plus the 64-byte text buffer of qtx_synth_rec; the two sizes must
// change together.
#define SYNTH_WORDS		(QSL_OVERHEAD + 64 / 4)

extern "C" {
static double qslq_mono(void) { return (QTIM_mono()); }
// t_start, the timeouts and the rate credits are all read through this pointer. The clock must not
// run backwards: the timeout loop relies on the incomplete list being in order of t_start.
QSLQ_clock_f *QSLQ_Clock = qslq_mono;
}

// Indexed by enum value, and matched against the type field of Begin and Link texts, so the order
// here must follow the enum.
static const char * const qsl_t_names[QSL_t__MAX] = {
	"unknown", "sess", "req", "bereq", "raw",
};

static const char * const qsl_r_names[QSL_r__MAX] = {
	"unknown", "HTTP/1", "rxreq", "esi", "restart", "pass", "fetch",
	"bgfetch", "pipe",
};

// A shm chunk points at words still in the log and holds no copy; a buf chunk owns its malloc'd
// words. qslq_age turns the first kind into the second.
enum chunk_t {
	chunk_t_shm = 1,
	chunk_t_buf = 2
};

struct qtx;

// A run of words of one transaction. The chunks in a qtx's list, taken in order, form one stream
// of t->len words, and cursor offsets count into that stream rather than into a chunk.
struct chunk {
	unsigned		magic;
	enum chunk_t		type;
	struct QSLC_ptr		start;		// shm
	QTAILQ_ENTRY(chunk)	shmref;		// shm: in the shmrefs
	uint32_t		*buf;		// buf
	size_t			space;		// buf, words
	size_t			len;		// words
	struct qtx		*qtx;
	QTAILQ_ENTRY(chunk)	list;		// in the qtx's chunks or free
};
QTAILQ_HEAD(chunkhead, chunk);

// A record made here rather than read from the log. The offset is the stream position before which
// the cursor yields it.
struct synth {
	unsigned		magic;
	size_t			offset;
	uint32_t		data[SYNTH_WORDS];
};

// One transaction and its place in a tree of transactions. It can exist before any of its own
// records arrive, when another transaction's Begin or Link names it.
struct qtx {
	unsigned		magic;
	uint64_t		key;
	QTAILQ_ENTRY(qtx)	list_child;
	QTAILQ_ENTRY(qtx)	list_qtx;
	int			in_list;	// 1 incomplete, 2 ready
	double			t_start;
	unsigned		flags;
	enum QSL_transaction_e	type;
	enum QSL_reason_e	reason;
	struct qtx		*parent;
	QTAILQ_HEAD(, qtx)	child;
	unsigned		n_child;
	// Children whose whole subtree is complete. The transaction can become ready once this equals
	// n_child.
	unsigned		n_childready;
	// Transactions below this one at any depth, so a set has n_descend + 1 members.
	unsigned		n_descend;
	std::vector<struct synth *> synth;
	unsigned		ndiag;
	// At most this many pieces are referenced in place; once the free ones are used up, new
	// records are copied.
	struct chunk		shmchunks[QTX_SHMCHUNKS];
	struct chunkhead	shmchunks_free;
	struct chunkhead	chunks;
	size_t			len;
	// The transaction's cursor.
	struct {
		unsigned		magic;
		struct QSL_cursor	cursor;
		size_t			synth;	// next synthetic to emit
		size_t			offset;
		unsigned		steps;
	} c;
	struct QSLQ		*q;
};
QTAILQ_HEAD(qtxhead, qtx);

struct QSLQ {
	unsigned		magic;
	struct QSL_data		*qsl;
	struct QSL_cursor	*c;
	struct qslq_query	*query;
	enum QSL_grouping_e	grouping;
	// Holds each transaction from qtx_new until qtx_retire, whether or not it is on a list.
	std::map<uint64_t, struct qtx *> tree;
	struct qtxhead		ready;
	struct qtxhead		incomplete;
	// Transactions in the tree, including complete ones that wait for a parent or a child;
	// compared with L_opt.
	unsigned		n_outstanding;
	// The shm chunks of all transactions, oldest first, so qslq_age can stop at the first one
	// still valid.
	struct chunkhead	shmrefs;
	std::vector<struct qtx *> cache;
	double			credits;
	double			last_use;
	// The set of a dispatch: reused, never on the caller's stack.
	std::vector<struct QSL_transaction> set;
	std::vector<struct QSL_transaction *> ptrs;
	// A set is being handed on (queried, given to the callback): its
	// cursors yield to a stop asked for by a signal.
	int			handing;
	struct {
		unsigned		magic;
		struct QSL_cursor	cursor;
		const uint32_t		*ptr;	// the record it yields
		int			given;
		struct QSL_transaction	trans;
		struct QSL_transaction	*ptrans[2];
		// What is left to hand out of a batch persists here between dispatches: len and offset are
		// in words from rec.
		const uint32_t		*rec;	// record or batch
		size_t			len;
		size_t			offset;
	} raw;
};

/*--------------------------------------------------------------------
 * Names
 */

static enum QSL_transaction_e
qslq_type(const char *s)
{
	// Starts at 1, so the text "unknown" and a text that matches nothing give the same result.
	for (int i = 1; i < QSL_t__MAX; i++)
		if (!strcmp(s, qsl_t_names[i]))
			return ((enum QSL_transaction_e)i);
	return (QSL_t_unknown);
}

static enum QSL_reason_e
qslq_reason(const char *s)
{
	for (int i = 1; i < QSL_r__MAX; i++)
		if (!strcmp(s, qsl_r_names[i]))
			return ((enum QSL_reason_e)i);
	return (QSL_r_unknown);
}

// A Begin or Link text: the number of fields read.  The payload need
// not hold a NUL, so it is read from a bounded copy.
static int
qslq_parse(const uint32_t *p, enum QSL_transaction_e *type, uint64_t *id,
    enum QSL_reason_e *reason, uint64_t *sub)
{
	char buf[64], t[16], r[16];
	size_t l = QSL_LEN(p);
	uintmax_t a = 0, b = 0;
	int n;

	// A longer text is cut to 63 bytes, which leaves room for the NUL.
	if (l >= sizeof buf)
		l = sizeof buf - 1;
	memcpy(buf, QSL_DATA(p), l);
	buf[l] = '\0';
	t[0] = r[0] = '\0';
	// The widths match t and r, 15 characters and a NUL. "req 1001 rxreq" returns 3 and leaves b
	// at 0; "req 1001 esi 1" returns 4 with b at 1. Callers need at least 3. An empty text gives
	// EOF, which is turned into 0 below.
	n = sscanf(buf, "%15s %ju %15s %ju", t, &a, r, &b);
	if (n < 0)
		n = 0;
	*type = qslq_type(t);
	*id = (uint64_t)a & QSL_IDENTMASK;
	*reason = qslq_reason(r);
	*sub = (uint64_t)b;
	return (n);
}

/*--------------------------------------------------------------------
 * The transaction's cursor: its synthetic records at their offsets, and
 * its records from the chunks.
 */

static struct qtx *
qtx_of(const struct QSL_cursor *c)
{
	struct qtx *t = static_cast<struct qtx *>(c->priv_data);

	QCHECK(t != NULL && t->magic == QTX_MAGIC &&
	    t->c.magic == QSLC_QTX_MAGIC);
	return (t);
}

// Yields the next record, merging two sources by offset. The same cursor serves qtx_scan while
// records arrive and the readers of a finished set, so qslq_process_ready must reset it in
// between.
static enum qsl_status
qslc_qtx_next(const struct QSL_cursor *cc)
{
	struct qtx *t = qtx_of(cc);
	const struct chunk *ch;
	const uint32_t *p;
	size_t start, w;

	// Whoever reads a set of millions of records (a batch the ring's
	// writer made so) still stops when told to: -1 ends the tool's loop.
	// Never while the dispatcher scans: a forced end needs the whole.
	if (t->q->handing && (++t->c.steps & 0xfff) == 0 &&
	    (QSIG_term || QSIG_int))
		return (qsl_e_eof);
	while (1) {
		t->c.cursor.rec.ptr = NULL;
		// Tested before the end of the stream, since synthetics may sit at offset len, as those of
		// qtx_force do. Two at one offset come out one after the other because the offset does not
		// move.
		if (t->c.synth < t->synth.size() &&
		    t->synth[t->c.synth]->offset == t->c.offset) {
			t->c.cursor.rec.ptr = t->synth[t->c.synth++]->data;
			return (qsl_more);
		}
		if (t->c.offset >= t->len)
			return (qsl_end);
		start = 0;
		QTAILQ_FOREACH(ch, &t->chunks, list) {
			if (t->c.offset < start + ch->len)
				break;
			start += ch->len;
		}
		// Cannot be NULL: the offset is below t->len, which is the sum of the chunk lengths.
		QCHECK_NN(ch);
		p = (ch->type == chunk_t_shm ? ch->start.ptr : ch->buf) +
		    (t->c.offset - start);
		if (QSL_TAG(p) == SLT__Batch) {
			t->c.offset += QSL_OVERHEAD;	// its records follow
			continue;
		}
		w = QSL_WORDS(QSL_LEN(p));
		if (w > start + ch->len - t->c.offset) {
			// A record longer than what holds it: skip the rest.
			t->c.offset = start + ch->len;
			continue;
		}
		t->c.offset += w;
		t->c.cursor.rec.ptr = p;
		return (qsl_more);
	}
}

static enum qsl_status
qslc_qtx_reset(const struct QSL_cursor *cc)
{
	struct qtx *t = qtx_of(cc);

	t->c.offset = 0;
	t->c.synth = 0;
	t->c.cursor.rec.ptr = NULL;
	return (qsl_end);
}

// Has no delete method: the cursor is part of the qtx and goes away with it.
static const struct qslc_tbl qslc_qtx_tbl = {
	QSLC_TBL_MAGIC, NULL, qslc_qtx_next, qslc_qtx_reset, NULL,
};

/*--------------------------------------------------------------------
 * Transactions
 */

static struct qtx *
qtx_new(struct QSLQ *q, uint64_t key)
{
	// Enters an unused key into the tree and at the tail of the incomplete list, which keeps that
	// list in order of t_start. A reused qtx still has its old values, so each field must be set
	// here.
	struct qtx *t;

	QCHECK(q->tree.find(key) == q->tree.end());
	if (!q->cache.empty()) {
		t = q->cache.back();
		q->cache.pop_back();
	} else {
		t = new struct qtx;
	}
	t->magic = QTX_MAGIC;
	t->key = key;
	t->in_list = 0;
	t->t_start = QSLQ_Clock();
	t->flags = 0;
	t->type = QSL_t_unknown;
	t->reason = QSL_r_unknown;
	t->parent = NULL;
	QTAILQ_INIT(&t->child);
	t->n_child = t->n_childready = t->n_descend = 0;
	t->synth.clear();
	t->ndiag = 0;
	QTAILQ_INIT(&t->shmchunks_free);
	for (unsigned u = 0; u < QTX_SHMCHUNKS; u++) {
		memset(&t->shmchunks[u], 0, sizeof t->shmchunks[u]);
		t->shmchunks[u].magic = CHUNK_MAGIC;
		t->shmchunks[u].type = chunk_t_shm;
		t->shmchunks[u].qtx = t;
		QTAILQ_INSERT_TAIL(&t->shmchunks_free, &t->shmchunks[u], list);
	}
	QTAILQ_INIT(&t->chunks);
	t->len = 0;
	t->c.magic = QSLC_QTX_MAGIC;
	t->c.cursor.rec.ptr = NULL;
	t->c.cursor.priv_tbl = &qslc_qtx_tbl;
	t->c.cursor.priv_data = t;
	t->c.synth = 0;
	t->c.offset = 0;
	t->c.steps = 0;
	t->q = q;
	q->tree[key] = t;
	QTAILQ_INSERT_TAIL(&q->incomplete, t, list_qtx);
	t->in_list = 1;
	q->n_outstanding++;
	return (t);
}

static struct qtx *
qtx_find(struct QSLQ *q, uint64_t key)
{
	auto it = q->tree.find(key);

	return (it == q->tree.end() ? NULL : it->second);
}

// Safe to repeat: in_list tells which list holds t, and 0 means neither. Complete children are on
// neither list; they are reached through their parent.
static void
qtx_unlist(struct QSLQ *q, struct qtx *t)
{
	if (t->in_list == 1)
		QTAILQ_REMOVE(&q->incomplete, t, list_qtx);
	else if (t->in_list == 2)
		QTAILQ_REMOVE(&q->ready, t, list_qtx);
	t->in_list = 0;
}

static void
qtx_synth_rec(struct qtx *t, unsigned tag, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

// Places a record at the scan's current offset. The scan has already moved past the record it is
// looking at, so a diagnostic shows right after the record it concerns, and the scan itself meets
// the new record next.
static void
qtx_synth_rec(struct qtx *t, unsigned tag, const char *fmt, ...)
{
	struct synth *s;
	char buf[64];
	uint64_t id;
	size_t l;
	va_list ap;

	va_start(ap, fmt);
	(void)vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	// The length counts the NUL, at most 64 bytes, so the text fits in data.
	l = strlen(buf) + 1;
	s = static_cast<struct synth *>(calloc(1, sizeof *s));
	QCHECK_NN(s);
	s->magic = SYNTH_MAGIC;
	s->offset = t->c.offset;
	id = t->key;
	// The type known at this moment is marked in the two top bits: 62 for req, 63 for bereq. A
	// sess or unknown transaction gets neither.
	if (t->type == QSL_t_req)
		id |= 1ULL << 62;
	else if (t->type == QSL_t_bereq)
		id |= 1ULL << 63;
	s->data[0] = QSL_HEADER(tag, l);
	s->data[1] = (uint32_t)id;
	s->data[2] = (uint32_t)(id >> 32);
	memcpy(s->data + QSL_OVERHEAD, buf, l);
	// After those of the same offset; mostly at the end.
	auto it = std::upper_bound(t->synth.begin(), t->synth.end(), s,
	    [](const struct synth *a, const struct synth *b) {
		return (a->offset < b->offset);
	    });
	t->synth.insert(it, s);
}

static void
qtx_diag(struct qtx *t, const uint32_t *p, const char *msg)
{
	if (t->ndiag >= QTX_DIAGS)
		return;
	// The last slot goes to the closing message, so 63 ordinary diagnostics fit and the 64th call
	// writes the notice instead.
	if (++t->ndiag == QTX_DIAGS) {
		qtx_synth_rec(t, SLT_QSL, "%s", "too many errors in this "
		    "transaction: the rest not shown");
		return;
	}
	qtx_synth_rec(t, SLT_QSL, "%s (%" PRIu64 ":%s \"%.*s\")", msg,
	    QSL_IDENT(p), QSL_tags[QSL_TAG(p)] != NULL ?
	    QSL_tags[QSL_TAG(p)] : "", (int)QSL_LEN(p), QSL_DATA(p));
}

// Whether a is t or one of t's ancestors.
static int
qtx_is_ancestor(const struct qtx *a, const struct qtx *t)
{
	for (; t != NULL; t = t->parent)
		if (t == a)
			return (1);
	return (0);
}

// Hangs child under parent. Both callers pass a child that is not yet complete, so n_childready
// needs no change here.
static void
qtx_link(struct qtx *parent, struct qtx *child)
{
	struct qtx *a;

	QCHECK(child->parent == NULL);
	QCHECK(!qtx_is_ancestor(child, parent));
	child->parent = parent;
	QTAILQ_INSERT_TAIL(&parent->child, child, list_child);
	parent->n_child++;
	// The child may already have descendants of its own: one with two below it adds 3 to parent
	// and to each ancestor above.
	for (a = parent; a != NULL; a = a->parent)
		a->n_descend += child->n_descend + 1;
}

// Climbs from a transaction that has just completed. With two children under a complete parent,
// the first child to be ready raises n_childready to 1 and the climb stops; the second makes it 2,
// and the parent becomes ready in turn. Only a root goes on the ready list, on behalf of its whole
// set.
static void
qtx_try_ready(struct QSLQ *q, struct qtx *t)
{
	for (; t != NULL; t = t->parent) {
		if (!(t->flags & QTX_F_COMPLETE) || (t->flags & QTX_F_READY) ||
		    t->n_childready != t->n_child)
			return;
		t->flags |= QTX_F_READY;
		if (t->parent == NULL) {
			qtx_unlist(q, t);
			QTAILQ_INSERT_TAIL(&q->ready, t, list_qtx);
			t->in_list = 2;
			return;
		}
		t->parent->n_childready++;
	}
}

// Takes type, reason and parent from the transaction's own Begin. A Link in the parent may have
// done the same earlier, so this must cope with either order of arrival.
static void
qtx_scan_begin(struct QSLQ *q, struct qtx *t, const uint32_t *p)
{
	enum QSL_transaction_e type;
	enum QSL_reason_e reason;
	uint64_t pid, sub;
	struct qtx *pt;
	int n;

	if (t->flags & QTX_F_BEGIN) {
		qtx_diag(t, p, "duplicate begin");
		return;
	}
	t->flags |= QTX_F_BEGIN;
	n = qslq_parse(p, &type, &pid, &reason, &sub);
	if (n < 3) {
		qtx_diag(t, p, "parse error");
		return;
	}
	if (type == QSL_t_unknown) {
		qtx_diag(t, p, "unknown qxid type");
		return;
	}
	// A Link may have given another type; the mismatch is noted and the Begin's own type wins.
	if (t->type != QSL_t_unknown && t->type != type)
		qtx_diag(t, p, "type mismatch");
	t->type = type;
	t->reason = reason;
	if (pid == 0)
		return;
	if (pid == t->key) {
		qtx_diag(t, p, "link to self");
		return;
	}
	// No parent is wanted here: with qxid grouping each transaction is its own set, and with
	// request grouping a received request is the root even though its Begin may name a session.
	if (q->grouping == QSL_g_qxid || (q->grouping == QSL_g_request &&
	    type == QSL_t_req && reason == QSL_r_rxreq))
		return;
	if (t->parent != NULL) {
		if (t->parent->key != pid)
			qtx_diag(t, p, "link mismatch");
		return;
	}
	pt = qtx_find(q, pid);
	// The parent has not been seen yet: a placeholder is made, which gets its own records later or
	// is completed by qtx_force.
	if (pt == NULL)
		pt = qtx_new(q, pid);
	// A complete parent may already be counted as ready, so its child count must not grow any
	// more. The transaction then stays a root of its own.
	if (pt->flags & QTX_F_COMPLETE)
		qtx_diag(t, p, "link too late");
	else if (qtx_is_ancestor(t, pt))
		qtx_diag(t, p, "link loop");
	else
		qtx_link(pt, t);
}

// The parent's side of a link. It creates the child if the child's records have not arrived yet,
// or adopts one that is pending without a parent.
static void
qtx_scan_link(struct QSLQ *q, struct qtx *t, const uint32_t *p)
{
	enum QSL_transaction_e type;
	enum QSL_reason_e reason;
	uint64_t cid, sub;
	struct qtx *ch;
	int n;

	n = qslq_parse(p, &type, &cid, &reason, &sub);
	if (n < 3) {
		qtx_diag(t, p, "parse error");
		return;
	}
	if (type == QSL_t_unknown) {
		qtx_diag(t, p, "unknown qxid type");
		return;
	}
	if (q->grouping == QSL_g_qxid || (q->grouping == QSL_g_request &&
	    t->type == QSL_t_sess))
		return;
	if (cid == 0) {
		qtx_diag(t, p, "illegal link qxid");
		return;
	}
	if (cid == t->key) {
		qtx_diag(t, p, "link to self");
		return;
	}
	ch = qtx_find(q, cid);
	if (ch == NULL) {
		ch = qtx_new(q, cid);
		ch->type = type;
		ch->reason = reason;
		qtx_link(t, ch);
		return;
	}
	// The child's Begin has already made this link.
	if (ch->parent == t)
		return;
	if (ch->parent != NULL) {
		qtx_diag(t, p, "duplicate link");
		return;
	}
	if (ch->flags & QTX_F_COMPLETE) {
		qtx_diag(t, p, "link too late");
		return;
	}
	// A transaction cannot descend from itself: its counts would
	// walk the cycle for ever.
	if (qtx_is_ancestor(ch, t)) {
		qtx_diag(t, p, "link loop");
		return;
	}
	if (ch->type != QSL_t_unknown && ch->type != type)
		qtx_diag(t, p, "type mismatch");
	ch->type = type;
	ch->reason = reason;
	qtx_link(t, ch);
}

// Runs the cursor over what has not been scanned yet and acts on Begin, Link and End. It resumes
// where the last call stopped and ends at the first End, so a complete transaction is not scanned
// further.
static void
qtx_scan(struct QSLQ *q, struct qtx *t)
{
	const uint32_t *p;

	while (!(t->flags & QTX_F_COMPLETE) &&
	    qslc_qtx_next(&t->c.cursor) == qsl_more) {
		p = t->c.cursor.rec.ptr;
		// A batch is stored whole under its first record's identity, so a record of another
		// identity can turn up here; it is reported and not acted on.
		if (QSL_IDENT(p) != t->key) {
			qtx_diag(t, p, "qxid mismatch");
			continue;
		}
		switch (QSL_TAG(p)) {
		case SLT_Begin:
			qtx_scan_begin(q, t, p);
			break;
		case SLT_Link:
			qtx_scan_link(q, t, p);
			break;
		case SLT_End:
			t->flags |= QTX_F_END;
			if (t->type == QSL_t_unknown)
				qtx_diag(t, p,
				    "qtx of unknown type marked complete");
			t->flags |= QTX_F_COMPLETE;
			// Must come before qtx_try_ready, which may put t on the ready list; a child that
			// completes under a parent stays on no list.
			qtx_unlist(q, t);
			qtx_try_ready(q, t);
			break;
		default:
			break;
		}
	}
}

// Completes a transaction whose End has not come, by adding the records it lacks and scanning them
// like real ones. These bypass the limit of qtx_diag, so the End gets in however many diagnostics
// there were.
static void
qtx_force(struct QSLQ *q, struct qtx *t, const char *reason)
{
	qtx_scan(q, t);
	if (t->flags & QTX_F_COMPLETE)
		return;
	// For a request the text is "req 0 synth": three fields, enough for the parser, and a parent
	// of 0, so no link is made.
	if (!(t->flags & QTX_F_BEGIN))
		qtx_synth_rec(t, SLT_Begin, "%s %u synth",
		    qsl_t_names[t->type], 0U);
	qtx_synth_rec(t, SLT_QSL, "%s", reason);
	if (!(t->flags & QTX_F_END))
		qtx_synth_rec(t, SLT_End, "synth");
	qtx_scan(q, t);
	QCHECK(t->flags & QTX_F_COMPLETE);
}

static struct chunk *
chunk_newbuf(struct qtx *t, size_t need)
{
	struct chunk *ch;

	ch = static_cast<struct chunk *>(calloc(1, sizeof *ch));
	QCHECK_NN(ch);
	ch->magic = CHUNK_MAGIC;
	ch->type = chunk_t_buf;
	ch->qtx = t;
	ch->space = 64;
	// Sizes double from 64 words: a need of 100 gives 128.
	while (ch->space < need)
		ch->space *= 2;
	ch->buf = static_cast<uint32_t *>(malloc(4 * ch->space));
	QCHECK_NN(ch->buf);
	return (ch);
}

// Room for len more words.
static void
chunk_grow(struct chunk *ch, size_t len)
{
	size_t sp;
	uint32_t *nb;

	QCHECK(ch->type == chunk_t_buf);
	if (ch->len + len > ch->space) {
		for (sp = ch->space; sp < ch->len + len; sp *= 2)
			continue;
		nb = static_cast<uint32_t *>(realloc(ch->buf, 4 * sp));
		QCHECK_NN(nb);
		ch->buf = nb;
		ch->space = sp;
	}
}

// p must not point into ch's own buffer, which chunk_grow may move.
static void
chunk_append(struct chunk *ch, const uint32_t *p, size_t len)
{
	chunk_grow(ch, len);
	memcpy(ch->buf + ch->len, p, 4 * len);
	ch->len += len;
}

// Frees a whole set, children first. The transaction passed in must have no parent, as its
// ancestors' counts are not adjusted. Its records and cursors are invalid afterwards.
static void
qtx_retire(struct QSLQ *q, struct qtx *t)
{
	struct qtx *c;
	struct chunk *ch;

	while ((c = QTAILQ_FIRST(&t->child)) != NULL) {
		QTAILQ_REMOVE(&t->child, c, list_child);
		t->n_child--;
		if (c->flags & QTX_F_READY)
			t->n_childready--;
		// Done before the recursion, which brings the child's own n_descend down to zero.
		t->n_descend -= c->n_descend + 1;
		c->parent = NULL;
		qtx_retire(q, c);
	}
	qtx_unlist(q, t);
	q->tree.erase(t->key);
	for (struct synth *s : t->synth) {
		s->magic = 0;
		free(s);
	}
	t->synth.clear();
	while ((ch = QTAILQ_FIRST(&t->chunks)) != NULL) {
		QTAILQ_REMOVE(&t->chunks, ch, list);
		if (ch->type == chunk_t_shm) {
			// The chunk is part of t, so it is not freed, but it must leave shmrefs before t is
			// reused or deleted, or qslq_age would follow a stale entry.
			QTAILQ_REMOVE(&q->shmrefs, ch, shmref);
		} else {
			free(ch->buf);
			free(ch);
		}
	}
	q->n_outstanding--;
	t->magic = 0;
	if (q->cache.size() < QTX_CACHE)
		q->cache.push_back(t);
	else
		delete t;
}

/*--------------------------------------------------------------------
 * Dispatch
 */

static int
qslq_credit(struct QSLQ *q)
{
	double now;

	if (q->qsl->R_opt_l == 0)
		return (1);
	now = QSLQ_Clock();
	// R_opt_l sets are allowed per R_opt_p seconds. With 10 per 2 seconds, half a second adds 0.5
	// / 2 * 10 = 2.5 credits. Fractions carry over, and the cap keeps a quiet spell from building
	// up more than R_opt_l.
	q->credits += (now - q->last_use) / q->qsl->R_opt_p *
	    q->qsl->R_opt_l;
	if (q->credits > q->qsl->R_opt_l)
		q->credits = q->qsl->R_opt_l;
	q->last_use = now;
	if (q->credits < 1.0)
		return (0);
	q->credits -= 1.0;
	return (1);
}

// Hands each ready set to func and retires it, whether shown or not. With func NULL the sets are
// just dropped. A nonzero result from func ends the loop after its set is retired; later sets stay
// on the ready list for the next call.
static int
qslq_process_ready(struct QSLQ *q, QSLQ_dispatch_f *func, void *priv)
{
	struct qtx *t, *c;
	size_t n, u;
	int i;

	while ((t = QTAILQ_FIRST(&q->ready)) != NULL) {
		qtx_unlist(q, t);
		if (func == NULL ||
		    (q->grouping == QSL_g_session && t->type != QSL_t_sess) ||
		    (q->grouping == QSL_g_request && t->type != QSL_t_req)) {
			qtx_retire(q, t);
			continue;
		}
		n = t->n_descend + 1;
		// Sized before pointers into set are taken, since a resize can move the elements. The
		// extra entry of ptrs is the terminating NULL.
		q->set.resize(n);
		q->ptrs.resize(n + 1);
		std::vector<struct qtx *> order;
		order.reserve(n);
		order.push_back(t);
		// Breadth first: order grows while it is walked, so a parent comes before its children and
		// its level is known when theirs are worked out.
		for (u = 0; u < order.size(); u++)
			QTAILQ_FOREACH(c, &order[u]->child, list_child)
				order.push_back(c);
		QCHECK(order.size() == n);
		for (u = 0; u < n; u++) {
			struct QSL_transaction *tr = &q->set[u];
			struct qtx *x = order[u];
			if (u == 0) {
				tr->level = 1;
				tr->qxid_parent = 0;
			} else {
				size_t pi;
				for (pi = 0; order[pi] != x->parent; pi++)
					continue;
				// A restart stays on its parent's level: under a root at level 1, a fetch gets 2
				// and a restart 1.
				tr->level = q->set[pi].level +
				    (x->reason == QSL_r_restart ? 0 : 1);
				tr->qxid_parent = (int64_t)x->parent->key;
			}
			tr->qxid = (int64_t)x->key;
			tr->type = x->type;
			tr->reason = x->reason;
			tr->c = &x->c.cursor;
			(void)qslc_qtx_reset(&x->c.cursor);
			q->ptrs[u] = tr;
		}
		q->ptrs[n] = NULL;
		q->handing = 1;
		// The query runs first, so a set it rejects costs no credit.
		if ((q->query != NULL && !qslq_runquery(q->query,
		    q->ptrs.data())) || !qslq_credit(q)) {
			q->handing = 0;
			qtx_retire(q, t);
			continue;
		}
		i = func(q->qsl, q->ptrs.data(), priv);
		q->handing = 0;
		qtx_retire(q, t);
		if (i)
			return (i);
	}
	return (0);
}

// Whether a Begin for an unknown identity should open a transaction. Those refused here can still
// enter through a Link or as a named parent.
static int
qslq_candidate(const struct QSLQ *q, const uint32_t *p)
{
	enum QSL_transaction_e type;
	enum QSL_reason_e reason;
	uint64_t id, sub = 0;
	int n;

	if (q->grouping == QSL_g_session)
		return (1);
	// With both or neither of the two options set there is nothing to filter.
	if (q->grouping == QSL_g_qxid && q->qsl->c_opt != q->qsl->b_opt) {
		if (q->qsl->c_opt && !QSL_CLIENT(p))
			return (0);
		if (q->qsl->b_opt && !QSL_BACKEND(p))
			return (0);
	}
	n = qslq_parse(p, &type, &id, &reason, &sub);
	if (n < 3 || type == QSL_t_unknown)
		return (0);
	if (q->grouping == QSL_g_request)
		return (type != QSL_t_sess);
	// Reached with qxid grouping: a nonzero fourth field, as in "req 1001 esi 1", is accepted only
	// with E_opt.
	if (n < 4 || sub == 0)
		return (1);
	return (q->qsl->E_opt);
}

// Copies the oldest references the writer comes near; -3 when one
// was overtaken already.
static int
qslq_age(struct QSLQ *q)
{
	struct chunk *ch, *prev, *nb;
	int i;

	while ((ch = QTAILQ_FIRST(&q->shmrefs)) != NULL) {
		i = QSL_Check(q->c, &ch->start);
		if (i == qsl_check_valid)
			break;
		if (i != qsl_check_warn)
			return (qsl_e_overrun);
		// The copy must take the chunk's exact place and length, as cursor and synthetic offsets
		// count through it. A buffer just before it can simply be extended.
		prev = QTAILQ_PREV(ch, chunkhead, list);
		if (prev != NULL && prev->type == chunk_t_buf) {
			chunk_append(prev, ch->start.ptr, ch->len);
		} else {
			nb = chunk_newbuf(ch->qtx, ch->len);
			chunk_append(nb, ch->start.ptr, ch->len);
			QTAILQ_INSERT_BEFORE(ch, nb, list);
		}
		QTAILQ_REMOVE(&ch->qtx->chunks, ch, list);
		QTAILQ_REMOVE(&q->shmrefs, ch, shmref);
		ch->len = 0;
		ch->start.ptr = NULL;
		// Back among the free ones, so a later record can be referenced in place again.
		QTAILQ_INSERT_TAIL(&ch->qtx->shmchunks_free, ch, list);
	}
	return (0);
}

// Adds a record or batch to t and scans it. A reference is kept if the record is well clear of the
// writer and a shm chunk is free; otherwise the words are copied now.
static int
qslq_append(struct QSLQ *q, struct qtx *t, const struct QSLC_ptr *rec,
    size_t len)
{
	struct chunk *ch, *fresh = NULL;
	int i;

	i = QSL_Check(q->c, rec);
	if (i == qsl_check_e_inval)
		return (qsl_e_overrun);
	ch = QTAILQ_FIRST(&t->shmchunks_free);
	if (i == qsl_check_valid && ch != NULL) {
		QTAILQ_REMOVE(&t->shmchunks_free, ch, list);
		ch->start = *rec;
		ch->len = len;
		QTAILQ_INSERT_TAIL(&t->chunks, ch, list);
		QTAILQ_INSERT_TAIL(&q->shmrefs, ch, shmref);
	} else {
		// Only the last chunk may be extended, or the order of the records would change.
		ch = QTAILQ_LAST(&t->chunks, chunkhead);
		if (ch == NULL || ch->type != chunk_t_buf)
			ch = fresh = chunk_newbuf(t, len);
		chunk_grow(ch, len);
		// Stopped while it copied: the transaction is left without
		// the record, which a tool that stops never shows.
		if (qsl_copy_words(ch->buf + ch->len, rec->ptr, len)) {
			if (fresh != NULL) {
				free(fresh->buf);
				free(fresh);
			}
			return (qsl_e_eof);
		}
		// Lengths and the list are updated after the copy has succeeded, so a failed one leaves
		// the stream as it was.
		ch->len += len;
		if (fresh != NULL)
			QTAILQ_INSERT_TAIL(&t->chunks, ch, list);
	}
	t->len += len;
	// t->len must already include the new words, or the cursor would report the end before them.
	qtx_scan(q, t);
	return (0);
}

// Handles one record per call, without transactions. A batch is read from the log once and its
// records are given out over several calls. qsl_more is also returned when a record is filtered
// out, so the caller just calls again.
static int
qslq_dispatch_raw(struct QSLQ *q, QSLQ_dispatch_f *func, void *priv)
{
	const uint32_t *p;
	size_t w;
	int i;

	while (1) {
		if (q->raw.offset >= q->raw.len) {
			i = QSL_Next(q->c);
			if (i != qsl_more)
				return (i);
			q->raw.rec = q->c->rec.ptr;
			q->raw.len = qsl_recwords(q->raw.rec);
			q->raw.offset = 0;
		}
		p = q->raw.rec + q->raw.offset;
		if (QSL_TAG(p) == SLT__Batch) {
			q->raw.offset += QSL_OVERHEAD;
			continue;
		}
		w = QSL_WORDS(QSL_LEN(p));
		if (w > q->raw.len - q->raw.offset) {
			q->raw.offset = q->raw.len;	// cut short: dropped
			return (qsl_more);
		}
		q->raw.offset += w;
		break;
	}
	q->raw.ptr = p;
	q->raw.given = 0;
	q->raw.trans.qxid = (int64_t)QSL_IDENT(p);
	q->raw.cursor.rec.ptr = NULL;
	if (func == NULL)
		return (qsl_more);
	if (q->query != NULL && !qslq_runquery(q->query, q->raw.ptrans))
		return (qsl_more);
	if (!qslq_credit(q))
		return (qsl_more);
	// The query may have read the single record, so the cursor is rewound before the callback.
	q->raw.cursor.rec.ptr = NULL;
	q->raw.given = 0;
	i = func(q->qsl, q->raw.ptrans, priv);
	return (i ? i : qsl_more);
}

static struct QSLQ *
qslq_of_raw(const struct QSL_cursor *c)
{
	struct QSLQ *q = static_cast<struct QSLQ *>(c->priv_data);

	QCHECK(q != NULL && q->magic == QSLQ_MAGIC &&
	    q->raw.magic == QSLQ_RAW_MAGIC);
	return (q);
}

// Yields the current record once, then the end, until it is reset.
static enum qsl_status
qslc_raw_next(const struct QSL_cursor *c)
{
	struct QSLQ *q = qslq_of_raw(c);

	if (q->raw.given) {
		q->raw.cursor.rec.ptr = NULL;
		return (qsl_end);
	}
	q->raw.given = 1;
	q->raw.cursor.rec.ptr = q->raw.ptr;
	return (qsl_more);
}

static enum qsl_status
qslc_raw_reset(const struct QSL_cursor *c)
{
	struct QSLQ *q = qslq_of_raw(c);

	q->raw.given = 0;
	q->raw.cursor.rec.ptr = NULL;
	return (qsl_end);
}

static const struct qslc_tbl qslc_raw_tbl = {
	QSLC_TBL_MAGIC, NULL, qslc_raw_next, qslc_raw_reset, NULL,
};

// Takes one record or batch from the log and does the upkeep due after it. A cursor status other
// than qsl_more goes back unchanged, with no timeout handled, and a nonzero callback result is
// passed on.
extern "C" int
QSLQ_Dispatch(struct QSLQ *q, QSLQ_dispatch_f *func, void *priv)
{
	const uint32_t *p, *first;
	struct QSLC_ptr rec;
	struct qtx *t;
	size_t len;
	uint64_t id;
	double now;
	int i;

	QCHECK_OBJ_NN(q, QSLQ_MAGIC);
	if (q->c == NULL)
		return (qsl_e_abandon);
	if (q->grouping == QSL_g_raw)
		return (qslq_dispatch_raw(q, func, priv));

	i = QSL_Next(q->c);
	if (i != qsl_more)
		return (i);
	rec = q->c->rec;
	p = rec.ptr;
	first = p;
	len = qsl_recwords(p);
	if (QSL_TAG(p) == SLT__Batch) {
		first = len > QSL_OVERHEAD ? p + QSL_OVERHEAD : NULL;
		// A batch too short for its first record's header is dropped.
		if (first != NULL && len < 2 * QSL_OVERHEAD)
			first = NULL;
	}
	// An identity of 0 belongs to no transaction, so the record is not stored, but the upkeep
	// below still runs.
	id = first != NULL ? QSL_IDENT(first) : 0;
	if (id != 0) {
		t = qtx_find(q, id);
		// A Begin for a pending identity is one of its records, like
		// any other; the scan reports what is wrong with it.
		if (t == NULL && QSL_TAG(first) == SLT_Begin &&
		    qslq_candidate(q, first))
			t = qtx_new(q, id);
		if (t != NULL) {
			i = qslq_append(q, t, &rec, len);
			if (i)
				return (i);
		}
	}
	// Done even if nothing was stored, because the writer moves on and older references may now be
	// in its way.
	i = qslq_age(q);
	if (i)
		return (i);
	now = QSLQ_Clock();
	// The oldest is first, so the loop can stop at one that is not yet due. Forcing takes it off
	// the incomplete list, which lets the loop advance.
	while ((t = QTAILQ_FIRST(&q->incomplete)) != NULL &&
	    now - t->t_start >= q->qsl->T_opt)
		qtx_force(q, t, "timeout");
	while (q->n_outstanding > (unsigned)q->qsl->L_opt &&
	    (t = QTAILQ_FIRST(&q->incomplete)) != NULL) {
		qtx_force(q, t, "store overflow");
		// Forcing alone does not lower n_outstanding; retiring does. If the forced one waits for a
		// parent or child, the count stays and the next oldest is forced.
		i = qslq_process_ready(q, func, priv);
		if (i)
			return (i);
	}
	if (!QTAILQ_EMPTY(&q->ready)) {
		i = qslq_process_ready(q, func, priv);
		if (i)
			return (i);
	}
	return (qsl_more);
}

extern "C" int
QSLQ_Flush(struct QSLQ *q, QSLQ_dispatch_f *func, void *priv)
{
	struct qtx *t;

	QCHECK_OBJ_NN(q, QSLQ_MAGIC);
	// The head is read afresh each time, since a scan in qtx_force can add transactions to the
	// list.
	while ((t = QTAILQ_FIRST(&q->incomplete)) != NULL)
		qtx_force(q, t, "flush");
	return (qslq_process_ready(q, func, priv));
}

// On success the cursor is taken over and *cp is cleared. On failure NULL is returned and the
// caller still owns it. A NULL cp gives a queue without a cursor, which can be set later.
extern "C" struct QSLQ *
QSLQ_New(struct QSL_data *qsl, struct QSL_cursor **cp,
    enum QSL_grouping_e grouping, const char *querystring)
{
	struct qslq_query *query = NULL;
	struct QSLQ *q;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if ((int)grouping < 0 || grouping > QSL_g_session) {
		(void)qsl_diag(qsl, "Illegal query grouping");
		return (NULL);
	}
	if (querystring != NULL) {
		query = qslq_newquery(qsl, grouping, querystring);
		if (query == NULL)
			return (NULL);
	}
	q = new struct QSLQ;
	q->magic = QSLQ_MAGIC;
	q->qsl = qsl;
	q->c = NULL;
	if (cp != NULL) {
		q->c = *cp;
		*cp = NULL;
	}
	q->query = query;
	q->grouping = grouping;
	q->handing = 0;
	QTAILQ_INIT(&q->ready);
	QTAILQ_INIT(&q->incomplete);
	q->n_outstanding = 0;
	QTAILQ_INIT(&q->shmrefs);
	// One credit to start with, so the first set passes at once even under a rate limit.
	q->credits = 1.0;
	q->last_use = qsl->R_opt_l != 0 ? QSLQ_Clock() : 0;
	memset(&q->raw, 0, sizeof q->raw);
	q->raw.magic = QSLQ_RAW_MAGIC;
	q->raw.cursor.priv_tbl = &qslc_raw_tbl;
	q->raw.cursor.priv_data = q;
	q->raw.trans.level = 0;
	q->raw.trans.type = QSL_t_raw;
	q->raw.trans.c = &q->raw.cursor;
	q->raw.ptrans[0] = &q->raw.trans;
	q->raw.ptrans[1] = NULL;
	return (q);
}

// Replaces the cursor and takes over the new one; with cp NULL the queue is left without, and
// QSLQ_Dispatch returns qsl_e_abandon.
extern "C" void
QSLQ_SetCursor(struct QSLQ *q, struct QSL_cursor **cp)
{
	QCHECK_OBJ_NN(q, QSLQ_MAGIC);
	// Pending transactions may point into the old cursor's log, so they are dropped, unseen by any
	// callback, before it is deleted.
	if (q->c != NULL) {
		(void)QSLQ_Flush(q, NULL, NULL);
		QSL_DeleteCursor(q->c);
		q->c = NULL;
	}
	// Forgets the rest of a raw batch, which also lay in the old log.
	q->raw.len = q->raw.offset = 0;
	if (cp != NULL) {
		QCHECK_NN(*cp);
		q->c = *cp;
		*cp = NULL;
	}
}

extern "C" void
QSLQ_Delete(struct QSLQ **pq)
{
	struct QSLQ *q;

	QTAKE_OBJ_NN(q, pq, QSLQ_MAGIC);
	(void)QSLQ_Flush(q, NULL, NULL);
	if (q->c != NULL)
		QSL_DeleteCursor(q->c);
	// The flush comes before this: it retires all transactions, and up to QTX_CACHE of them land
	// in the cache that is emptied below.
	qslq_deletequery(&q->query);
	for (struct qtx *t : q->cache)
		delete t;
	q->magic = 0;
	delete q;
}
