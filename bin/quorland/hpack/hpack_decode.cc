// The HPACK decoder: one table of states walked by a small loop, so that a
// header block may stop and resume at any input or output byte and no state
// lives anywhere but in the decoder record.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "qas.h"
#include "qhd.h"
#include "qht.h"

namespace {

// Decodes an HPACK header block in pieces: QHD_Decode runs the function of the current row of
// qhd_states, which consumes input, writes output or moves the state. A completed string returns
// control to the caller; other states loop on until input or output runs out. The first flag tells
// a function whether to set up its part of the union u or carry on with it. An integer state
// leaves its value in u, and it must be taken before u is reused.
struct qhd_state {
	const char		*name;
	enum qhd_func_e		func;
	int			arg1;
	int			arg2;
};

constexpr struct qhd_state qhd_states[QHD_S__MAX] = {
#define QHD__STATE_ROW(n, f, a1, a2)	{#n, f, a1, a2},
	QHD_STATES(QHD__STATE_ROW)
#undef QHD__STATE_ROW
};

// qhd_advance reaches the next state by adding one, so order matters; a state added or dropped
// ahead of these moves their numbers and stops the build.
static_assert(QHD_S__MAX == 97);
static_assert(QHD_S_HP621_START == 7 && QHD_S_HP621_NN_NEW == 21);
static_assert(QHD_S_HP622_START == 37 && QHD_S_HP622_NN_NAME == 50);
static_assert(QHD_S_HP623_START == 65 && QHD_S_HP63_START == 93);
static_assert(QHD_S_HP63_FINISH == 96);

// A Huffman lookup entry: mask is the table's index width on a table's
// first entry; jump 0 completes a code of len bits with chr, any other
// jump is the distance to the sub-table and len that table's width.
struct qhd_hufdec {
	uint8_t			mask;
	uint8_t			len;
	uint8_t			jump;
	char			chr;
};

#include "hpack_hufdec.h"

constexpr struct qhd_hufdec hufdec[] = { QHD_HUFDEC_ROWS };

constexpr int
hufdec_count(int what)
{
	int n = 0;

	for (const auto &e : hufdec) {
		if (what == 0 && e.mask != 0)
			n++;
		if (what == 1 && e.len == 0)
			n++;
	}
	return (n);
}

constexpr bool
hufdec_sound()
{
	int pos = 0;

	// every table is as long as its width says and the next starts
	// right behind it; every jump lands on a table's first entry
	while (pos < (int)std::size(hufdec)) {
		int w = hufdec[pos].mask;

		if (w < 1 || w > 8 || pos + (1 << w) > (int)std::size(hufdec))
			return (false);
		for (int i = 0; i < (1 << w); i++) {
			const auto &e = hufdec[pos + i];

			if (i > 0 && e.mask != 0)
				return (false);
			// A jump uses up the whole index, so its len must equal the width of the table it sits
			// in.
			if (e.jump != 0 && (pos + i + e.jump >=
			    (int)std::size(hufdec) ||
			    hufdec[pos + i + e.jump].mask == 0 || e.len != w))
				return (false);
			if (e.jump == 0 && e.len > w)
				return (false);
		}
		pos += 1 << w;
	}
	return (pos == (int)std::size(hufdec) && hufdec[0].mask == 8);
}

static_assert(std::size(hufdec) == 494 && QHD_HUFDEC_ENTRIES == 494);
static_assert(hufdec_count(0) == 58 && QHD_HUFDEC_TABLES == 58);
static_assert(hufdec_count(1) == 1, "only the end-of-string code has len 0");
static_assert(hufdec_sound());

struct qhd_ctx {
	struct qhd_decode	*d;
	struct qht_table	*tbl;
	const uint8_t		*in;
	const uint8_t		*in_e;
	char			*out;
	char			*out_e;
};

typedef int qhd_func_f(struct qhd_ctx *, const struct qhd_state *, int first);

/* Completes the current state: the next one is entered afresh. */
static void
qhd_advance(struct qhd_decode *d)
{
	d->state++;
	QCHECK(d->state < QHD_S__MAX);
	d->first = 1;
}

static void
qhd_goto(struct qhd_decode *d, int state)
{
	QCHECK(state >= 0 && state < QHD_S__MAX);
	d->state = (uint16_t)state;
	d->first = 1;
}

/* The integer the previous step left. */
static uint32_t
qhd_integer(const struct qhd_decode *d)
{
	QCHECK(d->u.magic == QHD_INT_MAGIC);
	QCHECK(d->u.integer.pfx == 0);
	return (d->u.integer.v);
}

static int
qhd_f_skip(struct qhd_ctx *ctx, const struct qhd_state *, int first)
{
	QCHECK(first);
	qhd_advance(ctx->d);
	return (QHD_OK);
}

static int
qhd_f_goto(struct qhd_ctx *ctx, const struct qhd_state *s, int first)
{
	QCHECK(first);
	qhd_goto(ctx->d, s->arg1);
	return (QHD_OK);
}

// Picks the next state from the top bits of a byte it does not consume: 0x82 goes to
// QHD_S_HP61_START, 0x3e to QHD_S_HP63_START. With no input the state stays put, which QHD_Decode
// takes as the end between fields.
static int
qhd_f_idle(struct qhd_ctx *ctx, const struct qhd_state *, int)
{
	uint8_t b;

	if (ctx->in == ctx->in_e)
		return (QHD_OK);
	b = *ctx->in;
	if (b & 0x80)
		qhd_goto(ctx->d, QHD_S_HP61_START);
	else if ((b & 0xc0) == 0x40)
		qhd_goto(ctx->d, QHD_S_HP621_START);
	else if ((b & 0xf0) == 0x00)
		qhd_goto(ctx->d, QHD_S_HP622_START);
	else if ((b & 0xf0) == 0x10)
		qhd_goto(ctx->d, QHD_S_HP623_START);
	else {
		QCHECK((b & 0xe0) == 0x20);
		qhd_goto(ctx->d, QHD_S_HP63_START);
	}
	return (QHD_OK);
}

// Reads an integer with a prefix of arg1 bits. A nonzero pfx means the prefix byte is still to
// come, and m is the shift for the next byte, so it can resume anywhere. With arg1 4, the bytes
// 0x0f 0x85 0x02 give 15, then 15 + 5 = 20, then 20 + (2 << 7) = 276.
static int
qhd_f_integer(struct qhd_ctx *ctx, const struct qhd_state *s, int first)
{
	struct qhd_int *i = &ctx->d->u.integer;
	uint32_t mask;
	uint8_t b;

	if (first) {
		QCHECK(s->arg1 >= 4 && s->arg1 <= 7);
		i->magic = QHD_INT_MAGIC;
		i->pfx = (uint8_t)s->arg1;
		i->m = 0;
		i->v = 0;
	}
	QCHECK(i->magic == QHD_INT_MAGIC);
	while (ctx->in < ctx->in_e) {
		b = *ctx->in++;
		if (i->pfx != 0) {
			mask = (1U << i->pfx) - 1;
			i->v = b & mask;
			i->pfx = 0;
			if (i->v < mask) {
				qhd_advance(ctx->d);
				return (QHD_OK);
			}
			continue;
		}
		// a fifth continuation byte may carry three bits, and no
		// sixth follows: the value fits 32 bits
		if (i->m > 28 || (i->m == 28 && (b & 0x78)))
			return (QHD_ERR_INT);
		i->v += (uint32_t)(b & 0x7f) << i->m;
		i->m += 7;
		if (!(b & 0x80)) {
			qhd_advance(ctx->d);
			return (QHD_OK);
		}
	}
	return (QHD_MORE);
}

static int
qhd_f_set_max(struct qhd_ctx *ctx, const struct qhd_state *, int first)
{
	QCHECK(first);
	if (ctx->tbl == NULL ||
	    QHT_SetMaxTableSize(ctx->tbl, qhd_integer(ctx->d)) != 0)
		return (QHD_ERR_UPD);
	qhd_advance(ctx->d);
	return (QHD_OK);
}

static int
qhd_f_set_idx(struct qhd_ctx *ctx, const struct qhd_state *, int first)
{
	QCHECK(first);
	// Kept outside u, where the next integer overwrites this one.
	ctx->d->index = qhd_integer(ctx->d);
	qhd_advance(ctx->d);
	return (QHD_OK);
}

static bool
qhd_is_name(int r)
{
	return (r == QHD_NAME || r == QHD_NAME_SEC);
}

// Copies a table name or value to the output, over several calls if need be; l counts the bytes
// still owed. With len 10 and room for 4, the first call leaves l at 6 and returns QHD_BUF; the
// next copies from offset 4.
static int
qhd_f_lookup(struct qhd_ctx *ctx, const struct qhd_state *s, int first)
{
	struct qhd_lookup *lk = &ctx->d->u.lookup;
	const char *p;
	size_t len, n;

	if (qhd_is_name(s->arg1))
		p = QHT_LookupName(ctx->tbl, ctx->d->index, &len);
	else
		p = QHT_LookupValue(ctx->tbl, ctx->d->index, &len);
	if (first) {
		if (p == NULL)
			return (QHD_ERR_IDX);
		lk->magic = QHD_LOOKUP_MAGIC;
		lk->l = (uint32_t)len;
	}
	QCHECK(lk->magic == QHD_LOOKUP_MAGIC);
	QCHECK(p != NULL);
	QCHECK(lk->l <= len);
	n = std::min<size_t>(lk->l, ctx->out_e - ctx->out);
	memcpy(ctx->out, p + (len - lk->l), n);
	ctx->out += n;
	lk->l -= (uint32_t)n;
	if (lk->l > 0)
		return (QHD_BUF);
	qhd_advance(ctx->d);
	return (s->arg1);
}

static int
qhd_f_new(struct qhd_ctx *ctx, const struct qhd_state *, int first)
{
	QCHECK(first);
	if (ctx->tbl != NULL)
		QHT_NewEntry(ctx->tbl);
	qhd_advance(ctx->d);
	return (QHD_OK);
}

static int
qhd_f_new_idx(struct qhd_ctx *ctx, const struct qhd_state *, int first)
{
	QCHECK(first);
	if (ctx->tbl != NULL &&
	    QHT_NewEntry_Indexed(ctx->tbl, ctx->d->index) != 0)
		return (QHD_ERR_IDX);
	qhd_advance(ctx->d);
	return (QHD_OK);
}

static int
qhd_f_branch_zidx(struct qhd_ctx *ctx, const struct qhd_state *s, int)
{
	if (ctx->d->index == 0)
		qhd_goto(ctx->d, s->arg1);
	else
		qhd_advance(ctx->d);
	return (QHD_OK);
}

static int
qhd_f_branch_bit0(struct qhd_ctx *ctx, const struct qhd_state *s, int)
{
	if (ctx->in == ctx->in_e)
		return (QHD_MORE);
	// Only peeks: the byte is left for the next state to read.
	if (*ctx->in & 0x80)
		qhd_goto(ctx->d, s->arg1);
	else
		qhd_advance(ctx->d);
	return (QHD_OK);
}

/* The table's newest entry gets the bytes a string state produced. */
static void
qhd_to_table(struct qhd_ctx *ctx, const struct qhd_state *s, const char *b,
    size_t l)
{
	// Bit 0 of arg2 asks for the string to be stored; such a state must return QHD_NAME or
	// QHD_VALUE, since the never-index codes fail the check below.
	if (ctx->tbl == NULL || !(s->arg2 & 1) || l == 0)
		return;
	if (s->arg1 == QHD_NAME)
		QHT_AppendName(ctx->tbl, b, (ssize_t)l);
	else {
		QCHECK(s->arg1 == QHD_VALUE);
		QHT_AppendValue(ctx->tbl, b, (ssize_t)l);
	}
}

static int
qhd_f_raw(struct qhd_ctx *ctx, const struct qhd_state *s, int first)
{
	struct qhd_raw *r = &ctx->d->u.raw;
	size_t n;

	if (first) {
		// Read before r is written, because r shares the union with the integer.
		uint32_t l = qhd_integer(ctx->d);

		r->magic = QHD_RAW_MAGIC;
		r->l = l;
	}
	QCHECK(r->magic == QHD_RAW_MAGIC);
	while (r->l > 0) {
		n = std::min<size_t>(r->l, ctx->in_e - ctx->in);
		if (n == 0)
			return (QHD_MORE);
		n = std::min<size_t>(n, ctx->out_e - ctx->out);
		if (n == 0)
			return (QHD_BUF);
		memcpy(ctx->out, ctx->in, n);
		qhd_to_table(ctx, s, ctx->out, n);
		ctx->in += n;
		ctx->out += n;
		r->l -= (uint32_t)n;
	}
	qhd_advance(ctx->d);
	return (s->arg1);
}

// Each round looks up w bits in the table at pos, which is 0 at the start of a symbol. A jump
// entry moves pos to a sub-table; a final entry writes chr and resets pos. The blen unread bits
// sit at the low end of bits, and all of this lives in d, so the loop can stop and resume.
static int
qhd_huffman(struct qhd_ctx *ctx, const struct qhd_state *s)
{
	struct qhd_huffman *h = &ctx->d->u.huffman;
	unsigned w, idx;

	for (;;) {
		w = hufdec[h->pos].mask;
		QCHECK(w >= 1 && w <= 8);
		// One byte is enough: blen is below w, so at most 7, and becomes 8 to 15, which bits can
		// hold.
		if (h->len > 0 && h->blen < w) {
			if (ctx->in == ctx->in_e)
				return (QHD_MORE);
			h->bits = (uint16_t)((h->bits << 8) | *ctx->in++);
			h->blen += 8;
			h->len--;
		}
		// the end, when only a padding of the end-of-string code's
		// leading ones is left
		if (h->len == 0 && h->pos == 0 && h->blen <= 7 &&
		    h->bits == (1U << h->blen) - 1) {
			qhd_advance(ctx->d);
			return (s->arg1);
		}
		// Tested after the end check, so a finished string needs no spare output byte.
		if (ctx->out == ctx->out_e)
			return (QHD_BUF);
		// At the end of the string fewer than w bits may be left; they are padded with zeros, so
		// 00011 with w 8 becomes 00011000, index 24.
		if (h->blen >= w)
			idx = h->bits >> (h->blen - w);
		else
			idx = (unsigned)h->bits << (w - h->blen);
		idx &= (1U << w) - 1;
		const struct qhd_hufdec &e = hufdec[h->pos + idx];
		// A match that relied on padding zeros has a len above blen and fails here, as does the
		// end-of-string code with its len of 0.
		if (e.len == 0 || e.len > h->blen)
			return (QHD_ERR_HUF);
		h->blen -= e.len;
		h->bits &= (uint16_t)((1U << h->blen) - 1);
		if (e.jump != 0) {
			h->pos = (uint16_t)(h->pos + idx + e.jump);
		} else {
			*ctx->out++ = e.chr;
			h->pos = 0;
		}
	}
}

static int
qhd_f_huffman(struct qhd_ctx *ctx, const struct qhd_state *s, int first)
{
	struct qhd_huffman *h = &ctx->d->u.huffman;
	char *o = ctx->out;
	int r;

	if (first) {
		uint32_t l = qhd_integer(ctx->d);

		h->magic = QHD_HUFFMAN_MAGIC;
		h->blen = 0;
		h->bits = 0;
		h->pos = 0;
		h->len = l;
	}
	QCHECK(h->magic == QHD_HUFFMAN_MAGIC);
	r = qhd_huffman(ctx, s);
	// Stores what this call wrote even if the string is unfinished, because the next call sees
	// only its own output.
	qhd_to_table(ctx, s, o, ctx->out - o);
	return (r);
}

// In the order of enum qhd_func_e.
constexpr qhd_func_f *qhd_funcs[] = {
	qhd_f_skip,		// QHD_F_SKIP
	qhd_f_goto,		// QHD_F_GOTO
	qhd_f_idle,		// QHD_F_IDLE
	qhd_f_integer,		// QHD_F_INTEGER
	qhd_f_set_max,		// QHD_F_SET_MAX
	qhd_f_set_idx,		// QHD_F_SET_IDX
	qhd_f_lookup,		// QHD_F_LOOKUP
	qhd_f_new,		// QHD_F_NEW
	qhd_f_new_idx,		// QHD_F_NEW_IDX
	qhd_f_branch_zidx,	// QHD_F_BRANCH_ZIDX
	qhd_f_branch_bit0,	// QHD_F_BRANCH_BIT0
	qhd_f_raw,		// QHD_F_RAW
	qhd_f_huffman,		// QHD_F_HUFFMAN
};
static_assert(std::size(qhd_funcs) == QHD_F_HUFFMAN + 1);

}  // namespace

void
QHD_Init(struct qhd_decode *d)
{
	QCHECK_NN(d);
	memset(d, 0, sizeof *d);
	d->magic = QHD_DECODE_MAGIC;
	d->state = QHD_S_IDLE;
	d->first = 1;
}

// inused and outused are offsets on entry as well as on return, so a caller can continue in the
// same buffers. Returns QHD_OK when input ends between fields, a string code when a name or value
// is complete, QHD_MORE or QHD_BUF when a state stops midway, and a negative code on error, which
// later calls repeat.
enum qhd_ret_e
QHD_Decode(struct qhd_decode *d, struct qht_table *tbl, const uint8_t *in,
    size_t inlen, size_t *inused, char *out, size_t outlen, size_t *outused)
{
	struct qhd_ctx ctx;
	const struct qhd_state *s;
	int first, r, st;

	QCHECK_OBJ_NN(d, QHD_DECODE_MAGIC);
	QCHECK_OBJ_ORNULL(tbl, QHT_TABLE_MAGIC);
	QCHECK_NN(in);
	QCHECK_NN(inused);
	QCHECK_NN(out);
	QCHECK_NN(outused);
	QCHECK(*inused <= inlen);
	QCHECK(*outused <= outlen);
	if (d->error)
		return ((enum qhd_ret_e)d->error);

	first = d->first;
	// Cleared before the state runs: one that stops midway leaves it 0 and resumes, one that moves
	// on sets it again.
	d->first = 0;
	ctx.d = d;
	ctx.tbl = tbl;
	ctx.in = in + *inused;
	ctx.in_e = in + inlen;
	ctx.out = out + *outused;
	ctx.out_e = out + outlen;

	for (;;) {
		QCHECK(d->state < QHD_S__MAX);
		s = &qhd_states[d->state];
		QCHECK(s->func >= 0 && s->func < (int)std::size(qhd_funcs));
		st = d->state;
		r = qhd_funcs[s->func](&ctx, s, first);
		if (r == QHD_OK && s->func == QHD_F_IDLE && d->state == st) {
			// Idle did not move, so the next call must enter it afresh.
			d->first = 1;
			break;
		}
		if (r == QHD_OK) {
			// the state moved on by itself
			QCHECK(d->state != st && d->first);
			first = 1;
			d->first = 0;
			continue;
		}
		if (r == QHD_AGAIN) {
			first = d->first;
			d->first = 0;
			continue;
		}
		break;
	}
	// a state that completed a string and moved on is entered afresh next
	// time; one that stopped inside a string resumes
	if (r < 0)
		d->error = (int8_t)r;
	*inused = ctx.in - in;
	*outused = ctx.out - out;
	return ((enum qhd_ret_e)r);
}

const char *
QHD_Error(int r)
{
	switch (r) {
#define QHD__ERR(n, t)	case n: return (#n " (" t ")");
	QHD__ERR(QHD_ERR_ARG, "Invalid HPACK instruction")
	QHD__ERR(QHD_ERR_INT, "Integer overflow")
	QHD__ERR(QHD_ERR_IDX, "Invalid table index")
	QHD__ERR(QHD_ERR_LEN, "Invalid length")
	QHD__ERR(QHD_ERR_HUF, "Invalid huffman code")
	QHD__ERR(QHD_ERR_UPD, "Spurious update")
	QHD__ERR(QHD_OK, "OK")
	QHD__ERR(QHD_MORE, "Feed me")
	QHD__ERR(QHD_NAME, "Name")
	QHD__ERR(QHD_VALUE, "Value")
	QHD__ERR(QHD_NAME_SEC, "Name never index")
	QHD__ERR(QHD_VALUE_SEC, "Value never index")
	QHD__ERR(QHD_BUF, "Stuffed")
	QHD__ERR(QHD_AGAIN, "Call again")
#undef QHD__ERR
	default:
		return ("QHD_UNKNOWN");
	}
}
