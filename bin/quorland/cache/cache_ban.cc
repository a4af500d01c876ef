// The ban list: every ban, newest first, and for each cached object the
// newest ban it has been tested against. Lookups test an object against
// the newer bans; the CLI adds and lists bans.
//
// Lock order: an object head's lock before ban_mtx. Evaluation runs
// without ban_mtx: the hold on the object's ban keeps the bans between it
// and the newest from being freed meanwhile.
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qre.h"
#include "qreq.h"
#include "qsb.h"
#include "qsc.h"
#include "qsl.h"
#include "qstv.h"
#include "qwcli.h"
#include "qwrk.h"
#include "qxid.h"

#include "cache/cache_ban.h"
#include "cache/cache_expire.h"
#include "cache/cache_par.h"

// Stores bans as byte records and judges objects by them. Records come from commits and from
// BAN_Reload; ban_iter decodes them for both evaluation and listing. An object's core sits on the
// objcore list of one ban and holds one reference there; BAN_CheckObject tests it against newer
// bans and, if none matches, moves it up to the newest. BAN_Init takes the first hold, during
// which saved bans and objects may be attached; BAN_Compile publishes ban_start and drops that
// hold, and the last release starts the lurker thread. BAN_Shutdown stops it and exports the list
// a final time.
struct lock ban_mtx;
std::atomic<int> ban_shutdown;
struct banhead_s ban_head = QTAILQ_HEAD_INITIALIZER(ban_head);
// BAN_Compile stores it once the list is ready; BAN_NewObjCore requires it to be set.
struct ban *ban_start;
pthread_cond_t ban_lurker_cond;
pthread_t ban_thread;
// Record lengths booked since the last export, at full size; the fragmentation is the part that
// completion has cut off since. An export's size must equal the difference.
uint64_t bans_persisted_bytes;
uint64_t bans_persisted_fragmentation;
// If set, called between taking the hold on the object's ban and evaluating, without ban_mtx.
void (*ban_check_hook)(struct objcore *oc);

// While this is above zero the lurker thread has not been started, so pointers from BAN_FindBan
// stay valid. It begins at 1 and cannot rise again from 0.
static int ban_holds;

/*--------------------------------------------------------------------
 * The ban record's bytes.
 */

static double
be_double(const uint8_t *p)
{
	uint64_t u = 0;
	double d;
	int i;

	for (i = 0; i < 8; i++)
		u = (u << 8) | p[i];
	// Carries the bit pattern over without a numeric conversion.
	memcpy(&d, &u, sizeof d);
	return (d);
}

double
ban_time(const uint8_t *bs)
{
	QCHECK_NN(bs);
	return (be_double(bs + BANS_TIMESTAMP));
}

// Completion cuts this field to the bare head, so it gives the size to export; the length of the
// tests is kept in tests_len.
unsigned
ban_len(const uint8_t *bs)
{
	QCHECK_NN(bs);
	return (be_u32(bs + BANS_LENGTH));
}

int
ban_equal(const uint8_t *bs1, const uint8_t *bs2)
{
	// Compares from the length field on. What lies before it is left out, so records made at
	// different times can still be equal.
	unsigned u;

	u = ban_len(bs1);
	if (u != ban_len(bs2))
		return (0);
	if (bs1[BANS_FLAGS] & BANS_FLAG_NODEDUP)
		return (0);
	return (!memcmp(bs1 + BANS_LENGTH, bs2 + BANS_LENGTH,
	    u - BANS_LENGTH));
}

static const uint8_t *
ban_get_lump(const uint8_t **bs)
{
	const uint8_t *r;
	unsigned ln;

	// 0xff bytes are padding that brings the data to an 8-byte boundary. The length is big-endian,
	// so its own first byte would be 0xff just for a lump of about 4 GB.
	while (**bs == 0xff)
		*bs += 1;
	ln = be_u32(*bs);
	*bs += 8;
	r = *bs;
	// The caller gets a pointer into the record, and a compiled pattern is used right there, hence
	// the alignment.
	QCHECK(((uintptr_t)r & 7) == 0);
	*bs += ln;
	return (r);
}

// Decodes one test and moves *bs past it. The order is arg1, its header name if it has one, the
// padded second argument, the operator, then a compiled pattern if the operator needs one. The
// pointers in bt refer into the record and last as long as it does.
void
ban_iter(const uint8_t **bs, struct ban_test *bt)
{
	memset(bt, 0, sizeof *bt);
	bt->arg2_double = NAN;
	bt->arg1 = *(*bs)++;
	QCHECK(bt->arg1 >= BANS_ARG_OFF_ && bt->arg1 < BANS_ARG_LIM);
	if (BANS_HAS_ARG1_SPEC(bt->arg1)) {
		// One length byte, the counted bytes and one more: a count of 5 moves on by 7.
		bt->arg1_spec = reinterpret_cast<const char *>(*bs);
		(*bs) += (*bs)[0] + 2;
	}
	// Duration tests end after the operator and carry no pattern, so the early return leaves
	// arg2_spec at NULL.
	if (BANS_HAS_ARG2_DOUBLE(bt->arg1)) {
		bt->arg2_double = be_double(ban_get_lump(bs));
		bt->oper = *(*bs)++;
		return;
	}
	bt->arg2 = reinterpret_cast<const char *>(ban_get_lump(bs));
	bt->oper = *(*bs)++;
	if (BANS_HAS_ARG2_SPEC(bt->oper))
		bt->arg2_spec = ban_get_lump(bs);
}

/*--------------------------------------------------------------------
 * Evaluation.
 */

static int
ban_cond_str(const struct ban_test *bt, const char *p, size_t len,
    struct qsl_log *qsl)
{
	// p is NULL when the field is absent. That satisfies != but not ==, and neither ~ nor !~.
	struct qre_limits lim;
	int rv;

	switch (bt->oper) {
	case BANS_OPER_EQ:
		return (p != NULL && strlen(bt->arg2) == len &&
		    !memcmp(p, bt->arg2, len));
	case BANS_OPER_NEQ:
		return (p == NULL || strlen(bt->arg2) != len ||
		    memcmp(p, bt->arg2, len) != 0);
	case BANS_OPER_MATCH:
	case BANS_OPER_NMATCH:
		if (p == NULL)
			return (0);
		// The program's limits bound what one test may cost.
		lim.match = PAR(qre_limits.match);
		lim.depth = PAR(qre_limits.depth);
		rv = QRE_match(static_cast<const qre_t *>(bt->arg2_spec), p,
		    len, 0, &lim);
		// A subject or pattern from outside may run into the
		// engine's limits: that test does not match, the worker
		// goes on.
		if (rv < QRE_ERROR_NOMATCH) {
			if (qsl != NULL)
				QSLb(qsl, SLT_Error, "ban: regex match error %d",
				    rv);
			return (0);
		}
		if (bt->oper == BANS_OPER_MATCH)
			return (rv >= 0);
		return (rv == QRE_ERROR_NOMATCH);
	default:
		QWRONG("ban string operator");
	}
	return (0);
}

static int
ban_cond_dur(const struct ban_test *bt, double l, double r)
{
	// A NaN on the left equals nothing: == fails and != holds. The ordering operators rule it out
	// by assertion.
	switch (bt->oper) {
	case BANS_OPER_EQ:
		return (!isnan(l) && l == r);
	case BANS_OPER_NEQ:
		return (isnan(l) || l != r);
	case BANS_OPER_MATCH:
	case BANS_OPER_NMATCH:
		return (0);
	default:
		break;
	}
	QCHECK(!isnan(l));
	switch (bt->oper) {
	case BANS_OPER_GT:
		return (l > r);
	case BANS_OPER_GTE:
		return (l >= r);
	case BANS_OPER_LT:
		return (l < r);
	case BANS_OPER_LTE:
		return (l <= r);
	default:
		QWRONG("ban duration operator");
	}
	return (0);
}

// Returns 1 if all tests hold; the first that fails ends it with 0. An empty range gives 1, so a
// ban without tests matches everything unless the caller skips it as completed. tests_len comes
// from the caller because a completion may cut the record's length field at the same time.
int
ban_evaluate(struct worker *wrk, const uint8_t *bsarg, unsigned tests_len,
    struct objcore *oc, const struct http *reqhttp, unsigned *tests,
    struct qsl_log *qsl)
{
	struct ban_test bt;
	const uint8_t *bs, *be;
	const char *p;
	size_t len;
	double darg1, darg2;

	QCHECK_NN(bsarg);
	QCHECK_NN(tests);
	bs = bsarg + BANS_HEAD_LEN;
	be = bs + tests_len;
	while (bs < be) {
		(*tests)++;
		ban_iter(&bs, &bt);
		QCHECK(bs <= be);
		p = NULL;
		darg1 = darg2 = NAN;
		switch (bt.arg1) {
		case BANS_ARG_URL:
			// A request test needs a request: a caller without one must not pass bans that have
			// such tests.
			QCHECK_NN(reqhttp);
			p = reqhttp->hd[HTTP_HDR_URL].b;
			break;
		case BANS_ARG_REQHTTP:
			QCHECK_NN(reqhttp);
			(void)http_GetHdr(reqhttp, bt.arg1_spec, &p);
			break;
		case BANS_ARG_OBJHTTP:
			p = HTTP_GetHdrPack(wrk, oc, bt.arg1_spec);
			break;
		case BANS_ARG_OBJSTATUS:
			p = HTTP_GetHdrPack(wrk, oc, H__Status);
			break;
		case BANS_ARG_OBJTTL:
			// The time left at the ban's time, whenever the test
			// runs.
			darg1 = oc->t_origin + (double)exp_getf(oc->ttl);
			// Both sides are points in time. An origin of 1000 with a ttl of 120, a ban at 1060
			// and obj.ttl > 30 compare 1120 with 1090: true, as 60 s were left at the ban's time.
			darg2 = ban_time(bsarg) + bt.arg2_double;
			break;
		case BANS_ARG_OBJAGE:
			// Both sides are negated so that an older object gives the larger number and the
			// operator keeps its sense. An origin of 1000, a ban at 1060 and obj.age > 30 compare
			// -1000 with -1030: true, as the age was 60.
			darg1 = 0.0 - oc->t_origin;
			darg2 = 0.0 - (ban_time(bsarg) - bt.arg2_double);
			break;
		case BANS_ARG_OBJGRACE:
			darg1 = (double)exp_getf(oc->grace);
			darg2 = bt.arg2_double;
			break;
		case BANS_ARG_OBJKEEP:
			darg1 = (double)exp_getf(oc->keep);
			darg2 = bt.arg2_double;
			break;
		default:
			QWRONG("ban field");
		}
		if (BANS_HAS_ARG2_DOUBLE(bt.arg1)) {
			if (!ban_cond_dur(&bt, darg1, darg2))
				return (0);
			continue;
		}
		len = p != NULL ? strlen(p) : 0;
		if (!ban_cond_str(&bt, p, len, qsl))
			return (0);
	}
	return (1);
}

/*--------------------------------------------------------------------
 * The list.
 */

void
ban_mark_completed(struct ban *b)
{
	// Turns b into a bare head that lookups skip. The tests stay in memory, since an evaluation
	// without the lock may still be reading them.
	unsigned ln;

	QCHECK_OBJ_NN(b, BAN_MAGIC);
	Lck_AssertOwned(&ban_mtx);
	if (b->flags & BANS_FLAG_COMPLETED)
		return;
	// Read before the field is overwritten below, as the fragmentation needs the old length.
	ln = ban_len(b->spec);
	// The flag first: a reader that sees the short length has the
	// flag too.
	__atomic_store_n(&b->flags, b->flags | BANS_FLAG_COMPLETED,
	    __ATOMIC_RELEASE);
	b->spec[BANS_FLAGS] |= BANS_FLAG_COMPLETED;
	u32_be(b->spec + BANS_LENGTH, BANS_HEAD_LEN);
	QSC_C_main->bans_completed++;
	bans_persisted_fragmentation += ln - BANS_HEAD_LEN;
	QSC_C_main->bans_persisted_fragmentation =
	    bans_persisted_fragmentation;
}

static void
ban_export(void)
{
	struct ban *b;
	struct qsb *qsb;
	unsigned ln;

	Lck_AssertOwned(&ban_mtx);
	qsb = QSB_new_auto();
	QMISSING_NN(qsb);
	// Oldest first. A completed ban adds just its head, because ban_len reads the cut field.
	QTAILQ_FOREACH_REVERSE(b, &ban_head, banhead_s, list) {
		QCHECK_OBJ(b, BAN_MAGIC);
		(void)QSB_bcat(qsb, b->spec, ban_len(b->spec));
	}
	QMISSING_Z(QSB_finish(qsb));
	ln = (unsigned)QSB_len(qsb);
	// Catches records that were added or cut without being booked. With 160 bytes booked and 44 of
	// them cut off, the block must have 116.
	QCHECK((uint32_t)ln == (uint32_t)(bans_persisted_bytes -
	    bans_persisted_fragmentation));
	STV_BanExport(reinterpret_cast<const uint8_t *>(QSB_data(qsb)), ln);
	QSB_destroy(&qsb);
	// The exported block is the new base, with nothing cut off in it.
	bans_persisted_bytes = ln;
	bans_persisted_fragmentation = 0;
	QSC_C_main->bans_persisted_bytes = bans_persisted_bytes;
	QSC_C_main->bans_persisted_fragmentation = 0;
}

void
ban_info_new(const uint8_t *bs, unsigned len)
{
	Lck_AssertOwned(&ban_mtx);
	// A nonzero answer leads to a full export, so the list and the byte counts must already agree
	// when this is called.
	if (STV_BanInfoNew(bs, len))
		ban_export();
}

void
ban_info_drop(const uint8_t *bs, unsigned len)
{
	Lck_AssertOwned(&ban_mtx);
	if (STV_BanInfoDrop(bs, len))
		ban_export();
}

void
BAN_Free(struct ban *b)
{
	QCHECK_OBJ_NN(b, BAN_MAGIC);
	// References come from the cores on the ban and from temporary holds such as the one in
	// BAN_CheckObject; both kinds must be gone.
	QCHECK(ban_refs(b) == 0);
	QCHECK(QTAILQ_EMPTY(&b->objcore));
	free(b->spec);
	b->magic = 0;
	free(b);
}

// Moves the core and its reference together, so that a ban's count keeps covering its cores plus
// the temporary holds.
void
ban_move_core(struct objcore *oc, struct ban *to)
{
	struct ban *from;

	Lck_AssertOwned(&ban_mtx);
	QCHECK_OBJ_NN(to, BAN_MAGIC);
	from = oc->ban;
	QCHECK_OBJ_NN(from, BAN_MAGIC);
	QCHECK(ban_refs(from) > 0);
	QTAILQ_REMOVE(&from->objcore, oc, ban_list);
	QTAILQ_INSERT_TAIL(&to->objcore, oc, ban_list);
	ban_refs_add(from, -1);
	ban_refs_add(to, 1);
	// Goes through the helper because oc_ban is also read without the lock, as at the start of
	// BAN_CheckObject.
	oc_ban_store(oc, to);
}

/*--------------------------------------------------------------------
 * Objects.
 */

void
BAN_NewObjCore(struct objcore *oc)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(oc->objhead);
	QCHECK(oc_ban(oc) == NULL);
	Lck_Lock(&ban_mtx);
	// A new object need not be tested against bans that exist already, so it starts on the newest
	// published one.
	QCHECK_OBJ_NN(ban_start, BAN_MAGIC);
	QTAILQ_INSERT_TAIL(&ban_start->objcore, oc, ban_list);
	ban_refs_add(ban_start, 1);
	oc_ban_store(oc, ban_start);
	Lck_Unlock(&ban_mtx);
}

void
BAN_RefBan(struct objcore *oc, struct ban *b)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc_ban(oc) == NULL);
	QCHECK_OBJ_NN(b, BAN_MAGIC);
	Lck_Lock(&ban_mtx);
	// Without a hold the lurker could free b between BAN_FindBan and here.
	QCHECK(ban_holds > 0);
	QTAILQ_INSERT_TAIL(&b->objcore, oc, ban_list);
	ban_refs_add(b, 1);
	oc_ban_store(oc, b);
	Lck_Unlock(&ban_mtx);
}

void
BAN_DestroyObj(struct objcore *oc)
{
	struct ban *b;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (oc_ban(oc) == NULL)
		return;
	Lck_Lock(&ban_mtx);
	// Read again under the lock: the core may have moved to another ban since the check above.
	b = oc->ban;
	if (b != NULL) {
		QCHECK_OBJ(b, BAN_MAGIC);
		QCHECK(ban_refs(b) > 0);
		ban_refs_add(b, -1);
		QTAILQ_REMOVE(&b->objcore, oc, ban_list);
		oc_ban_store(oc, NULL);
	}
	Lck_Unlock(&ban_mtx);
}

// ban_mtx held: whether b lies below a (a is newer).
static int
ban_below(const struct ban *a, const struct ban *b)
{
	// Walks towards the older end, so the cost grows with the distance; a itself does not count as
	// below.
	const struct ban *x;

	for (x = QTAILQ_NEXT(a, list); x != NULL; x = QTAILQ_NEXT(x, list))
		if (x == b)
			return (1);
	return (0);
}

static void
ban_kick_if_tail_free(void)
{
	struct ban *b = QTAILQ_LAST(&ban_head, banhead_s);

	// An unreferenced tail is work for the lurker, which frees bans from the old end.
	if (b != NULL && ban_refs(b) == 0)
		ban_kick_lurker();
}

// Returns 1 if a newer ban matches the object, else 0. Bans are tested from b0 down to, but not
// including, the object's own. With the list D, C, B, A and the object on A, that is D, C and B;
// if none matches, the core moves to D and the next lookup starts from there.
int
BAN_CheckObject(struct worker *wrk, struct objcore *oc, struct req *req)
{
	struct ban *b, *b0, *bx, *cur;
	unsigned tests = 0;
	int moved = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(oc->objhead, OBJHEAD_MAGIC);
	Lck_AssertHeld(&oc->objhead->mtx);
	QCHECK(oc_refcnt(oc) > 0);

	// A shortcut without the lock for an object already on the newest ban; otherwise both pointers
	// are read again under it.
	b0 = ban_start_load();
	if (oc_ban(oc) == b0)
		return (0);

	Lck_Lock(&ban_mtx);
	// Everything below uses this one newest ban: one committed later is
	// neither tested nor moved onto.
	b0 = ban_start_load();
	b = oc->ban;
	QCHECK_OBJ_NN(b, BAN_MAGIC);
	if (b == b0) {
		Lck_Unlock(&ban_mtx);
		return (0);
	}
	// Taken before the lock goes, or b could be freed and the walk below would miss its end.
	ban_refs_add(b, 1);
	Lck_Unlock(&ban_mtx);

	if (ban_check_hook != NULL)
		ban_check_hook(oc);

	for (bx = b0; bx != b; bx = QTAILQ_NEXT(bx, list)) {
		QCHECK_OBJ_NN(bx, BAN_MAGIC);
		if (ban_completed(bx))
			continue;
		if (ban_evaluate(wrk, bx->spec, bx->tests_len, oc, req->http,
		    &tests, req->qsl))
			break;
	}

	Lck_Lock(&ban_mtx);
	ban_refs_add(b, -1);
	QSC_C_main->bans_tested++;
	QSC_C_main->bans_tests_tested += tests;

	// The walk reached the object's own ban, so no newer one matched.
	if (bx == b) {
		// The lurker may have moved the core meanwhile, perhaps above
		// b0: objects only move up.
		cur = oc->ban;
		QCHECK_OBJ_NN(cur, BAN_MAGIC);
		// cur == b means that nobody moved the core, which spares the walk in ban_below.
		if (cur != b0 && (cur == b || ban_below(b0, cur))) {
			ban_move_core(oc, b0);
			moved = 1;
		}
		ban_kick_if_tail_free();
		Lck_Unlock(&ban_mtx);
		// The event goes out after the lock is released, and just for a move made here.
		if (moved)
			ObjSendEvent(wrk, oc, OBJ_EV_BAN);
		return (0);
	}

	// The core stays on its old ban; acting on the answer is up to the caller.
	QSC_C_main->bans_obj_killed++;
	ban_kick_if_tail_free();
	Lck_Unlock(&ban_mtx);
	QSLb(req->qsl, SLT_ExpBan, "%ju banned lookup",
	    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)));
	return (1);
}

/*--------------------------------------------------------------------
 * Holds and restoring.
 */

void
BAN_Hold(void)
{
	Lck_Lock(&ban_mtx);
	// A hold can join existing ones but cannot be taken once the count has reached 0, as the
	// lurker runs by then.
	QCHECK(ban_holds > 0);
	ban_holds++;
	Lck_Unlock(&ban_mtx);
}

void
BAN_Release(void)
{
	Lck_Lock(&ban_mtx);
	QCHECK(ban_holds > 0);
	// Since the count cannot leave 0 again, the thread is started once.
	if (--ban_holds == 0)
		WRK_BgThread(&ban_thread, "ban-lurker", ban_lurker, NULL);
	Lck_Unlock(&ban_mtx);
}

double
BAN_Time(const struct ban *b)
{
	if (b == NULL)
		return (0.0);
	QCHECK_OBJ_NN(b, BAN_MAGIC);
	return (ban_time(b->spec));
}

// Needs an exact match of the time and returns NULL without one. The list runs from newest to
// oldest, so the first older ban ends the search.
struct ban *
BAN_FindBan(double t0)
{
	struct ban *b;
	double t1;

	QCHECK(ban_holds > 0);
	QTAILQ_FOREACH(b, &ban_head, list) {
		t1 = ban_time(b->spec);
		if (t1 == t0)
			return (b);
		if (t1 < t0)
			break;
	}
	return (NULL);
}

// One saved ban record into the list, lock held.
static void
ban_reload(const uint8_t *ban, unsigned len)
{
	// With bans at times 30, 20 and 10, a record of time 15 passes 30 and 20, stops at 10 and goes
	// in before it. An equal ban at 30 or 20 makes the record a duplicate; an equal one at 10 is
	// completed in its favour.
	struct ban *b, *b2;
	int duplicate = 0;
	double t0, t1, t2 = 9e99;

	Lck_AssertOwned(&ban_mtx);
	t0 = ban_time(ban);
	QCHECK(len == ban_len(ban));

	QTAILQ_FOREACH(b, &ban_head, list) {
		t1 = ban_time(b->spec);
		QCHECK(t1 < t2);
		t2 = t1;
		// Already known by its time. It is dropped before the counters change, so the same list
		// can be loaded twice.
		if (t1 == t0)
			return;
		if (t1 < t0)
			break;
		// An equal newer ban covers this one: an object old enough to be tested against this
		// record is old enough for that ban too.
		if (ban_equal(b->spec, ban))
			duplicate = 1;
	}

	QSC_C_main->bans++;
	QSC_C_main->bans_added++;

	b2 = static_cast<struct ban *>(calloc(1, sizeof *b2));
	QMISSING_NN(b2);
	b2->magic = BAN_MAGIC;
	QTAILQ_INIT(&b2->objcore);
	b2->spec = static_cast<uint8_t *>(malloc(len));
	QMISSING_NN(b2->spec);
	memcpy(b2->spec, ban, len);
	// Comes to 0 for a record that was saved after its completion.
	b2->tests_len = len - BANS_HEAD_LEN;
	if (ban[BANS_FLAGS] & BANS_FLAG_REQ) {
		QSC_C_main->bans_req++;
		b2->flags |= BANS_FLAG_REQ;
	}
	// b is the first older ban, or NULL if there is none.
	if (b == NULL)
		QTAILQ_INSERT_TAIL(&ban_head, b2, list);
	else
		QTAILQ_INSERT_BEFORE(b, b2, list);
	// Counted before completing, which books the tests' bytes as
	// fragmentation: the export's sum must come out right.
	bans_persisted_bytes += len;
	QSC_C_main->bans_persisted_bytes = bans_persisted_bytes;
	if (duplicate)
		QSC_C_main->bans_dups++;
	if (duplicate || (ban[BANS_FLAGS] & BANS_FLAG_COMPLETED))
		ban_mark_completed(b2);

	for (; b != NULL; b = QTAILQ_NEXT(b, list)) {
		if (ban_completed(b))
			continue;
		// Compares with `ban` and not with the copy, whose length field may just have been cut.
		if (ban_equal(ban, b->spec)) {
			ban_mark_completed(b);
			QSC_C_main->bans_dups++;
		}
	}
}

void
BAN_Reload(const uint8_t *ptr, unsigned len)
{
	const uint8_t *pe;
	unsigned l;

	QCHECK(!ban_shutdown.load());
	Lck_Lock(&ban_mtx);
	pe = ptr + len;
	while (ptr < pe) {
		// Malformed input ends in an assertion. The lower bound on l also makes sure that the loop
		// advances.
		QCHECK(pe - ptr >= BANS_HEAD_LEN);
		l = ban_len(ptr);
		QCHECK(l >= BANS_HEAD_LEN);
		QCHECK(l <= (unsigned)(pe - ptr));
		ban_reload(ptr, l);
		ptr += l;
	}
	Lck_Unlock(&ban_mtx);
}

/*--------------------------------------------------------------------
 * Rendering and the CLI.
 */

static void
ban_render_str(struct qsb *qsb, const char *s, size_t len, int quote)
{
	if (quote)
		QSB_quote(qsb, s, (ssize_t)len, QSB_QUOTE_JSON);
	else
		(void)QSB_bcat(qsb, s, (ssize_t)len);
}

static void
ban_render_dur(struct qsb *qsb, double d)
{
	// Largest first, so a value is shown in the biggest unit that divides it: 129600 is no
	// multiple of 86400 and prints as 36h, while 90 stays 90s.
	static const struct {
		uintmax_t	len;
		const char	*fmt;
	} units[] = {
		{ 31536000, "%juy" }, { 604800, "%juw" }, { 86400, "%jud" },
		{ 3600, "%juh" }, { 60, "%jum" },
	};
	uintmax_t s, ms;

	// The builder refuses larger values; a list restored from elsewhere
	// may still hold one, which the units below cannot express.
	if (!(fabs(d) <= BANS_DUR_MAX)) {
		(void)QSB_printf(qsb, "%.3fs", d);
		return;
	}
	if (d < 0) {
		(void)QSB_putc(qsb, '-');
		d = -d;
	}
	s = (uintmax_t)floor(d);
	// Rounding down drops what is below a millisecond: 1.5 prints as 1.500s and 0.25 as 250ms.
	ms = (uintmax_t)floor(d * 1000.0) % 1000;
	if (s == 0 && ms == 0) {
		(void)QSB_cat(qsb, "0s");
		return;
	}
	if (s == 0) {
		(void)QSB_printf(qsb, "%jums", ms);
		return;
	}
	if (ms != 0) {
		(void)QSB_printf(qsb, "%ju.%03jus", s, ms);
		return;
	}
	for (const auto &u : units)
		if (s >= u.len && s % u.len == 0) {
			(void)QSB_printf(qsb, u.fmt, s / u.len);
			return;
		}
	(void)QSB_printf(qsb, "%jus", s);
}

void
ban_render(struct qsb *qsb, const uint8_t *bs, unsigned tests_len, int quote)
{
	struct ban_test bt;
	const uint8_t *be;

	bs += BANS_HEAD_LEN;
	// The end comes from tests_len, since the record's length field shrinks on completion.
	be = bs + tests_len;
	while (bs < be) {
		ban_iter(&bs, &bt);
		(void)QSB_cat(qsb, arg_name[bt.arg1 - BANS_ARG_OFF_]);
		// The count in the first byte includes a last character that is not printed.
		if (BANS_HAS_ARG1_SPEC(bt.arg1))
			ban_render_str(qsb, bt.arg1_spec + 1,
			    (size_t)bt.arg1_spec[0] - 1, quote);
		(void)QSB_printf(qsb, " %s ",
		    ban_oper[bt.oper - BANS_OPER_OFF_]);
		if (BANS_HAS_ARG2_DOUBLE(bt.arg1))
			ban_render_dur(qsb, bt.arg2_double);
		else
			ban_render_str(qsb, bt.arg2, strlen(bt.arg2), quote);
		if (bs < be)
			(void)QSB_cat(qsb, " && ");
	}
}

// A completed ban lists as an empty one, as its length field says.
static void
ban_render_ban(struct cli *cli, const struct ban *b, int quote)
{
	if (ban_completed(b))
		return;
	ban_render(cli->sb, b->spec, b->tests_len, quote);
}

static void
ccf_ban(struct cli *cli, const char * const *av, void *priv)
{
	struct ban_proto *bp;
	const char *err;
	int narg, i;

	(void)priv;
	// Counts from av[2]. A test takes three words and && joins two tests, so 3, 7 or 11 words are
	// right and none at all is refused.
	for (narg = 0; av[narg + 2] != NULL; narg++)
		continue;
	if ((narg % 4) != 3) {
		QCLI_Out(cli, "Wrong number of arguments");
		QCLI_SetResult(cli, CLIS_PARAM);
		return;
	}
	// The separators are checked before BAN_Build, so these exits have nothing to abandon. In
	// `obj.status == 404 && req.url ~ /x`, i = 3 looks at av[5], and the second test is av[6] to
	// av[8].
	for (i = 3; i < narg; i += 4) {
		if (strcmp(av[i + 2], "&&")) {
			QCLI_Out(cli, "Found \"%s\" expected &&", av[i + 2]);
			QCLI_SetResult(cli, CLIS_PARAM);
			return;
		}
	}
	bp = BAN_Build();
	if (bp == NULL) {
		QCLI_Out(cli, "Out of Memory");
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	// narg is at least 3 here, so the loop runs and err gets a value.
	for (i = 0; i < narg; i += 4) {
		err = BAN_AddTest(bp, av[i + 2], av[i + 3], av[i + 4]);
		if (err != NULL)
			break;
	}
	if (err == NULL)
		err = BAN_Commit(bp);
	// Reached with an error from a test or from the commit; after a successful commit bp is not
	// touched again.
	if (err != NULL) {
		QCLI_Out(cli, "%s", err);
		BAN_Abandon(bp);
		QCLI_SetResult(cli, CLIS_PARAM);
	}
}

// The cores of a ban, under the lock.
static void
ban_list_cores(struct cli *cli, const struct ban *b, int json)
{
	const struct objcore *oc;
	int first = 1;

	// Taken per ban and not for the whole listing, so that other users of the lock can get in
	// between.
	Lck_Lock(&ban_mtx);
	QTAILQ_FOREACH(oc, &b->objcore, ban_list) {
		if (json) {
			if (!first)
				QCLI_Out(cli, ",\n");
			QCLI_Out(cli, "\"%p\"", oc);
		} else {
			QCLI_Out(cli, "  oc = %p\n", oc);
		}
		first = 0;
	}
	Lck_Unlock(&ban_mtx);
}

static void
ccf_ban_list(struct cli *cli, const char * const *av, void *priv)
{
	struct ban *b, *bl, *first;
	int64_t o;
	int json, lurker;

	(void)priv;
	json = av[2] != NULL && !strcmp(av[2], "-j");
	lurker = DO_DEBUG(DBG_LURKER);

	// A hold on the oldest keeps the lurker from freeing the list's
	// tail while it is printed.
	Lck_Lock(&ban_mtx);
	bl = QTAILQ_LAST(&ban_head, banhead_s);
	QCHECK_OBJ_NN(bl, BAN_MAGIC);
	ban_refs_add(bl, 1);
	// Bans committed after this point are not listed.
	first = QTAILQ_FIRST(&ban_head);
	Lck_Unlock(&ban_mtx);

	if (json) {
		QCLI_JSON_begin(cli, 2, av);
		QCLI_Out(cli, ",\n");
	} else {
		QCLI_Out(cli, "Present bans:\n");
	}
	for (b = first; b != NULL; b = QTAILQ_NEXT(b, list)) {
		// Takes the listing's own hold out of the count shown for the oldest ban.
		o = bl == b ? 1 : 0;
		if (json) {
			if (b != first)
				QCLI_Out(cli, ",\n");
			QCLI_Out(cli, "{\n");
			QSB_indent(cli->sb, 2);
			QCLI_Out(cli, "\"time\": %.6f,\n", ban_time(b->spec));
			QCLI_Out(cli, "\"refs\": %ju,\n",
			    (uintmax_t)(ban_refs(b) - o));
			QCLI_Out(cli, "\"completed\": %s,\n",
			    ban_completed(b) ? "true" : "false");
			QCLI_Out(cli, "\"spec\": \"");
			ban_render_ban(cli, b, 1);
			QCLI_Out(cli, "\"");
			if (lurker) {
				QCLI_Out(cli, ",\n");
				QCLI_Out(cli, "\"req_tests\": %s,\n",
				    ban_flags(b) & BANS_FLAG_REQ ?
				    "true" : "false");
				QCLI_Out(cli, "\"obj_tests\": %s,\n",
				    ban_flags(b) & BANS_FLAG_OBJ ?
				    "true" : "false");
				QCLI_Out(cli, "\"pointer\": \"%p\",\n", b);
				if (QCLI_Overflow(cli))
					break;
				QCLI_Out(cli, "\"objcores\": [\n");
				QSB_indent(cli->sb, 2);
				ban_list_cores(cli, b, 1);
				QSB_indent(cli->sb, -2);
				QCLI_Out(cli, "\n]");
			}
			QSB_indent(cli->sb, -2);
			QCLI_Out(cli, "\n}");
		} else {
			QCLI_Out(cli, "%10.6f %5ju %s", ban_time(b->spec),
			    (uintmax_t)(ban_refs(b) - o),
			    ban_completed(b) ? "C" : "-");
			if (lurker)
				QCLI_Out(cli, "%s%s %p ",
				    ban_flags(b) & BANS_FLAG_REQ ? "R" : "-",
				    ban_flags(b) & BANS_FLAG_OBJ ? "O" : "-",
				    b);
			QCLI_Out(cli, "  ");
			ban_render_ban(cli, b, 0);
			QCLI_Out(cli, "\n");
			if (QCLI_Overflow(cli))
				break;
			if (lurker)
				ban_list_cores(cli, b, 0);
		}
		if (b == bl)
			break;
	}
	if (json)
		QCLI_JSON_end(cli);

	Lck_Lock(&ban_mtx);
	// The tail may have lost its other references during the listing, so the lurker is woken to
	// look at it again.
	ban_refs_add(bl, -1);
	ban_kick_lurker();
	Lck_Unlock(&ban_mtx);
}

static struct cli_proto ban_cmds[] = {
	{ CLICMD_BAN, "", ccf_ban, NULL, NULL, 0, {} },
	{ CLICMD_BAN_LIST, "", ccf_ban_list, ccf_ban_list, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

/*--------------------------------------------------------------------
 * Start-up and shutdown.
 */

void
BAN_Init(void)
{
	struct ban_proto *bp;

	BAN_Build_Init();
	Lck_New(&ban_mtx, lck_ban);
	CLI_AddFuncs(ban_cmds);

	// BAN_Compile gives this hold back.
	ban_holds = 1;
	QPTOK(pthread_cond_init(&ban_lurker_cond, NULL));

	// An empty ban to begin with, so that the list has an element for BAN_Compile to publish.
	bp = BAN_Build();
	QMISSING_NN(bp);
	QMISSING_Z(BAN_Commit(bp));
	Lck_Lock(&ban_mtx);
	// Without tests ban_evaluate would report a match, so this ban is completed and lookups pass
	// over it.
	ban_mark_completed(QTAILQ_FIRST(&ban_head));
	Lck_Unlock(&ban_mtx);
}

void
BAN_Compile(void)
{
	struct ban *b;

	QCHECK(IS_CLI());
	if (ban_shutdown.load())
		return;
	Lck_Lock(&ban_mtx);
	b = QTAILQ_FIRST(&ban_head);
	QCHECK_OBJ_NN(b, BAN_MAGIC);
	ban_info_new(b->spec, ban_len(b->spec));
	ban_export();
	// Stored before the hold is released, so ban_start is set when the lurker starts. The release
	// order lets a reader without the lock see the finished ban behind the pointer.
	__atomic_store_n(&ban_start, b, __ATOMIC_RELEASE);
	Lck_Unlock(&ban_mtx);
	// Called after the unlock, because BAN_Release takes ban_mtx itself.
	BAN_Release();
}

void
BAN_Shutdown(void)
{
	void *status;

	Lck_Lock(&ban_mtx);
	// Set and signalled under the lock, so that a thread testing the flag under it cannot miss the
	// wake-up.
	ban_shutdown.store(1);
	ban_kick_lurker();
	Lck_Unlock(&ban_mtx);

	// There is no thread to join if the last hold was not released. The join runs without ban_mtx,
	// which the lurker may need in order to finish.
	if (ban_thread != 0) {
		QPTOK(pthread_join(ban_thread, &status));
		QCHECK(status == NULL);
		ban_thread = 0;
	}

	Lck_Lock(&ban_mtx);
	// Written after the join, so that it includes the lurker's last changes.
	ban_export();
	Lck_Unlock(&ban_mtx);

	BAN_Build_Fini();
}
