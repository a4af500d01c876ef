// The ban builder: field, operator and argument triples become the bytes
// of a ban record, which a commit puts at the head of the ban list.
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qnum.h"
#include "qre.h"
#include "qsb.h"
#include "qsc.h"
#include "qtim.h"

#include "cache/cache_ban.h"
#include "cache/cache_par.h"

// A ban under construction. BAN_AddTest appends encoded tests to qsb and collects their BANS_FLAG_
// bits in flags; BAN_Commit copies both into a new ban. Once err is set, every later BAN_AddTest
// or BAN_Commit returns that same text and adds nothing.
struct ban_proto {
	uint32_t		magic;
#define BAN_PROTO_MAGIC		0xd8adc494
	unsigned		flags;
	struct qsb		*qsb;
	const char		*err;
};

namespace {

// Ties a field name to its record code. The flag bits also steer parsing: BANS_FLAG_HTTP makes
// name a prefix, with the header name following it.
struct pvar {
	const char	*name;
	unsigned	flag;
	uint8_t		tag;
};

// Searched in this order: a header field by prefix, the others exactly.
constexpr pvar pvars[] = {
	{ "req.url", BANS_FLAG_REQ, BANS_ARG_URL },
	{ "req.http.", BANS_FLAG_REQ | BANS_FLAG_HTTP, BANS_ARG_REQHTTP },
	{ "obj.status", BANS_FLAG_OBJ, BANS_ARG_OBJSTATUS },
	{ "obj.http.", BANS_FLAG_OBJ | BANS_FLAG_HTTP, BANS_ARG_OBJHTTP },
	{ "obj.ttl", BANS_FLAG_OBJ | BANS_FLAG_DURATION | BANS_FLAG_NODEDUP,
	    BANS_ARG_OBJTTL },
	{ "obj.age", BANS_FLAG_OBJ | BANS_FLAG_DURATION | BANS_FLAG_NODEDUP,
	    BANS_ARG_OBJAGE },
	{ "obj.grace", BANS_FLAG_OBJ | BANS_FLAG_DURATION, BANS_ARG_OBJGRACE },
	{ "obj.keep", BANS_FLAG_OBJ | BANS_FLAG_DURATION, BANS_ARG_OBJKEEP },
};

// Bit n: operator BANS_OPER_OFF_ + n is allowed.
constexpr uint8_t arg_opervalid[BANS_ARG_LIM - BANS_ARG_OFF_] = {
	0x0f, 0x0f, 0x0f, 0x0f, 0xf3, 0xf3, 0xf3, 0xf3
};

// The help texts live in static storage: a builder used while bans shut
// down still reads them after BAN_Build_Fini.
char arg_operhelp_buf[BANS_ARG_LIM - BANS_ARG_OFF_][64];
// Null until BAN_Build_Init has run, which must therefore come before the first rejected operator
// is reported.
const char *arg_operhelp[BANS_ARG_LIM - BANS_ARG_OFF_];

// The longest header name the length byte holds with its colon.
constexpr size_t ban_hdr_max = 126;

}  // namespace

// Ordered by field code, unlike pvars: obj.http. is 0x1a and so sits at index 2, ahead of
// obj.status.
const char * const arg_name[BANS_ARG_LIM - BANS_ARG_OFF_] = {
	"req.url", "req.http.", "obj.http.", "obj.status",
	"obj.ttl", "obj.age", "obj.grace", "obj.keep",
};

// The index serves twice: added to BANS_OPER_OFF_ it gives the stored code, and it is the bit
// number in arg_opervalid. "~" is index 2, code 0x12, bit 2.
const char * const ban_oper[BANS_OPER_LIM_ - BANS_OPER_OFF_] = {
	"==", "!=", "~", "!~", ">", ">=", "<", "<=",
};

void
BAN_Build_Init(void)
{
	unsigned i, j, n, k;
	struct qsb sb[1];

	for (i = 0; i < BANS_ARG_LIM - BANS_ARG_OFF_; i++) {
		QCHECK_NN(QSB_init(sb, arg_operhelp_buf[i],
		    sizeof arg_operhelp_buf[i]));
		// The count of allowed operators tells the loop where the last one falls: mask 0x0f gives
		// n = 4 and the text "==, !=, ~ or !~".
		n = (unsigned)__builtin_popcount(arg_opervalid[i]);
		for (k = 0, j = 0; j < 8; j++) {
			if (!(arg_opervalid[i] & (1U << j)))
				continue;
			if (k > 0)
				QSB_cat(sb, k == n - 1 ? " or " : ", ");
			QSB_cat(sb, ban_oper[j]);
			k++;
		}
		QCHECK_Z(QSB_finish(sb));
		arg_operhelp[i] = arg_operhelp_buf[i];
		QSB_fini(sb);
	}
}

void
BAN_Build_Fini(void)
{
}

/*--------------------------------------------------------------------
 * The builder.
 */

struct ban_proto *
BAN_Build(void)
{
	struct ban_proto *bp;

	bp = static_cast<struct ban_proto *>(calloc(1, sizeof *bp));
	if (bp == NULL)
		return (NULL);
	bp->magic = BAN_PROTO_MAGIC;
	bp->qsb = QSB_new_auto();
	if (bp->qsb == NULL) {
		free(bp);
		return (NULL);
	}
	return (bp);
}

// Ends the builder's life, error text included, since that may lie in qsb. BAN_Commit calls this
// itself on success; after a failure the builder still belongs to the caller.
void
BAN_Abandon(struct ban_proto *bp)
{
	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	QSB_destroy(&bp->qsb);
	// A store the compiler may not drop: a stale pointer must fail.
	__atomic_store_n(&bp->magic, 0U, __ATOMIC_RELAXED);
	free(bp);
}

static const char *ban_error(struct ban_proto *bp, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

// The first error wins; any other drops the tests built so far.
static const char *
ban_error(struct ban_proto *bp, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	QCHECK_NN(bp->qsb);
	if (bp->err != NULL)
		return (bp->err);
	// Recognized by the format's own text. The literal needs no buffer, so this error can be
	// reported even when qsb itself has failed.
	if (!strcmp(fmt, "No Memory")) {
		bp->err = "No Memory";
		return (bp->err);
	}
	// The message is built in the buffer that held the tests, so the returned pointer is good only
	// until BAN_Abandon.
	QSB_clear(bp->qsb);
	va_start(ap, fmt);
	(void)QSB_vprintf(bp->qsb, fmt, ap);
	va_end(ap);
	if (QSB_finish(bp->qsb) != 0)
		bp->err = "No Memory";
	else
		bp->err = QSB_data(bp->qsb);
	return (bp->err);
}

// Appends 0xff padding up to a multiple of 8, a big-endian length in an 8-byte header, then the
// data, which thus starts aligned too. The padding depends on the current length, so a reader must
// skip it by the same rule.
static void
ban_add_lump(struct ban_proto *bp, const void *p, uint32_t len)
{
	uint8_t buf[8];

	// The buffer holds the tests from the ban record's offset 16, a
	// multiple of 8, so its own alignment is the ban record's.
	while (QSB_len(bp->qsb) & 7)
		(void)QSB_putc(bp->qsb, 0xff);
	memset(buf, 0, sizeof buf);
	buf[0] = (uint8_t)(len >> 24);
	buf[1] = (uint8_t)(len >> 16);
	buf[2] = (uint8_t)(len >> 8);
	buf[3] = (uint8_t)len;
	(void)QSB_bcat(bp->qsb, buf, sizeof buf);
	(void)QSB_bcat(bp->qsb, p, len);
}

// Stores the double's bits most significant byte first, whatever the host's byte order.
static void
ban_be_double(uint8_t *dst, double d)
{
	uint64_t u;
	int i;

	memcpy(&u, &d, sizeof u);
	for (i = 7; i >= 0; i--) {
		dst[i] = (uint8_t)u;
		u >>= 8;
	}
}

// Encodes one test as field code, optional header name, argument lump, operator code, and for "~"
// and "!~" a second lump with the compiled expression. As a first test, req.url == "/a" becomes
// 0x18, seven 0xff, the length header for 3, "/a" with its NUL, then 0x10: 20 bytes. Returns null
// on success.
const char *
BAN_AddTest(struct ban_proto *bp, const char *a1, const char *a2,
    const char *a3)
{
	const pvar *pv = NULL;
	unsigned u, op;
	size_t l, nl;
	uint8_t dbuf[8];
	double darg;
	qre_t *re, *rex;
	struct qsb *esb;
	size_t sz;
	int err, off;

	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	QCHECK_NN(bp->qsb);
	QCHECK_NN(a1);
	QCHECK_NN(a2);
	QCHECK_NN(a3);

	if (bp->err != NULL)
		return (bp->err);

	for (const pvar &p : pvars) {
		l = strlen(p.name);
		if (p.flag & BANS_FLAG_HTTP ? !strncmp(a1, p.name, l) :
		    !strcmp(a1, p.name)) {
			pv = &p;
			break;
		}
	}
	if (pv == NULL)
		return (ban_error(bp, "Unknown or unsupported field \"%s\"",
		    a1));

	// Flags add up over the tests, so a single request field marks the whole ban as needing a
	// request.
	bp->flags |= pv->flag;
	(void)QSB_putc(bp->qsb, pv->tag);
	if (BANS_HAS_ARG1_SPEC(pv->tag)) {
		nl = strlen(a1 + strlen(pv->name));
		if (nl == 0)
			return (ban_error(bp, "Missing header name: \"%s\"",
			    pv->name));
		// The length byte counts the colon but not the NUL after it, so it reaches 127 at most.
		if (nl > ban_hdr_max)
			return (ban_error(bp, "Header name too long: \"%s\"",
			    a1));
		(void)QSB_putc(bp->qsb, (int)(nl + 1));
		(void)QSB_bcat(bp->qsb, a1 + strlen(pv->name), (ssize_t)nl);
		(void)QSB_bcat(bp->qsb, ":", 2);
	}

	u = pv->tag - BANS_ARG_OFF_;
	for (op = 0; op < BANS_OPER_LIM_ - BANS_OPER_OFF_; op++)
		if (!strcmp(a2, ban_oper[op]))
			break;
	// An unknown operator leaves op at 8, past the table, and is caught before the mask is
	// consulted. For obj.ttl, "~" is bit 2, which 0xf3 lacks, so it is refused.
	if (op == BANS_OPER_LIM_ - BANS_OPER_OFF_ ||
	    !(arg_opervalid[u] & (1U << op)))
		return (ban_error(bp, "expected conditional (%s) got \"%s\"",
		    arg_operhelp[u], a2));
	op += BANS_OPER_OFF_;

	if (BANS_HAS_ARG2_DOUBLE(pv->tag)) {
		darg = QNUM_duration(a3);
		if (isnan(darg))
			return (ban_error(bp, "expected duration "
			    "<n.nn>[ms|s|m|h|d|w|y] got \"%s\"", a3));
		// Infinities fail here as well; NaN needed its own test above because it compares false
		// with everything.
		if (fabs(darg) > BANS_DUR_MAX)
			return (ban_error(bp, "Duration out of range: \"%s\"",
			    a3));
		ban_be_double(dbuf, darg);
		ban_add_lump(bp, dbuf, sizeof dbuf);
		(void)QSB_putc(bp->qsb, (int)op);
	} else {
		ban_add_lump(bp, a3, (uint32_t)strlen(a3) + 1);
		(void)QSB_putc(bp->qsb, (int)op);
		if (BANS_HAS_ARG2_SPEC(op)) {
			// Interpreted, not JIT'd: the export copies the
			// compiled code, which JIT code would outlive.
			re = QRE_compile(a3, 0, &err, &off, 0);
			if (re == NULL) {
				esb = QSB_new_auto();
				if (esb == NULL)
					return (ban_error(bp, "No Memory"));
				(void)QRE_error(esb, err);
				(void)QSB_finish(esb);
				(void)ban_error(bp, "Regex compile error: %s",
				    QSB_data(esb));
				// The text can go now: ban_error has already formatted it into the builder's
				// buffer.
				QSB_destroy(&esb);
				return (bp->err);
			}
			rex = QRE_export(re, &sz);
			QRE_free(&re);
			if (rex == NULL)
				return (ban_error(bp, "No Memory"));
			ban_add_lump(bp, rex, (uint32_t)sz);
			QRE_free(&rex);
		}
	}
	// The appends above ignore their results; a failed one leaves its error in the buffer, so one
	// check here covers them all.
	if (QSB_error(bp->qsb))
		return (ban_error(bp, "No Memory"));
	return (NULL);
}

/*--------------------------------------------------------------------
 * Committing.
 */

const char *
BAN_Commit(struct ban_proto *bp)
{
	// On success the builder is freed and must not be used again; on error it stays with the
	// caller, who reads the message and then abandons it.
	struct ban *b, *bi;
	ssize_t ln;
	uint8_t *spec;
	int was_empty;

	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	QCHECK_NN(bp->qsb);

	if (ban_shutdown.load())
		return (ban_error(bp, "Shutting down"));
	if (bp->err != NULL)
		return (bp->err);

	if (QSB_finish(bp->qsb) != 0)
		return (ban_error(bp, "No Memory"));
	ln = QSB_len(bp->qsb);
	QCHECK(ln >= 0);

	b = static_cast<struct ban *>(calloc(1, sizeof *b));
	spec = static_cast<uint8_t *>(malloc((size_t)ln + BANS_HEAD_LEN));
	if (b == NULL || spec == NULL) {
		// Either allocation may be the one that failed; free accepts the null one.
		free(b);
		free(spec);
		return (ban_error(bp, "No Memory"));
	}
	b->magic = BAN_MAGIC;
	QTAILQ_INIT(&b->objcore);
	b->spec = spec;
	b->tests_len = (unsigned)ln;
	memset(spec, 0, BANS_HEAD_LEN);
	ban_be_double(spec + BANS_TIMESTAMP, QTIM_real());
	spec[BANS_FLAGS] = (uint8_t)(bp->flags & 0xff);
	memcpy(spec + BANS_HEAD_LEN, QSB_data(bp->qsb), (size_t)ln);
	// The stored length covers the head too, while tests_len does not: 20 bytes of tests give 36
	// here.
	u32_be(spec + BANS_LENGTH, (uint32_t)ln + BANS_HEAD_LEN);
	b->flags = bp->flags;

	Lck_Lock(&ban_mtx);
	// Shutdown may have begun since the unlocked check above. The ban is not yet on the list, so
	// it can be freed outright.
	if (ban_shutdown.load()) {
		Lck_Unlock(&ban_mtx);
		BAN_Free(b);
		return (ban_error(bp, "Shutting down"));
	}
	was_empty = QTAILQ_EMPTY(&ban_head);
	QTAILQ_INSERT_HEAD(&ban_head, b, list);
	// Published last, with release order, so that a reader who loads ban_start without the lock
	// finds the record filled in and the list link set.
	__atomic_store_n(&ban_start, b, __ATOMIC_RELEASE);
	QSC_C_main->bans++;
	QSC_C_main->bans_added++;
	bans_persisted_bytes += (uint64_t)ln + BANS_HEAD_LEN;
	QSC_C_main->bans_persisted_bytes = bans_persisted_bytes;
	if (b->flags & BANS_FLAG_OBJ)
		QSC_C_main->bans_obj++;
	if (b->flags & BANS_FLAG_REQ)
		QSC_C_main->bans_req++;

	if (!was_empty) {
		ban_info_new(b->spec, (unsigned)ln + BANS_HEAD_LEN);
		if (PAR(ban_dups)) {
			bi = b;
			// Starts behind the new ban, so it is the older duplicates that are completed and the
			// newest that stays active.
			while ((bi = QTAILQ_NEXT(bi, list)) != NULL) {
				if (!ban_completed(bi) &&
				    ban_equal(b->spec, bi->spec)) {
					ban_mark_completed(bi);
					QSC_C_main->bans_dups++;
				}
			}
		}
	}
	// The lurker has no request to test against, so only bans without request fields are worth
	// waking it for. The kick asserts that ban_mtx is held and so comes before the unlock.
	if (!(b->flags & BANS_FLAG_REQ))
		ban_kick_lurker();
	Lck_Unlock(&ban_mtx);

	BAN_Abandon(bp);
	return (NULL);
}
