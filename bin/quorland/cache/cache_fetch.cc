// Backend fetches: a task of their own fills the busy object a lookup made
// while its clients stream it, asking the program at each decision point,
// merging a 304 into a copy of the stale object and building a synthetic
// object when the backend fails.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qbf.h"
#include "qbo.h"
#include "qcl.h"
#include "qdi.h"
#include "qfp.h"
#include "qhsh.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qrb.h"
#include "qreq.h"
#include "qrg.h"
#include "qrt.h"
#include "qry.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsha256.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"
#include "qxid.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

// The leading octal byte 012 is 10, the number of characters in "X-Quorlan:" with its colon.
// Whoever renames the header must change the byte with it.
static const char H_X_Quorlan[] = "\012X-Quorlan:";

// A step does its part of the fetch and returns the next step to run; qbf_fetch_thread keeps
// calling until it is handed F_STP_DONE.
typedef const struct fetch_step *qbf_step_f(struct worker *, struct rerazad *);

struct fetch_step {
	const char	*name;
	qbf_step_f	*func;
};

// The one list of steps. A new step needs an entry here and a function named qbf_stp_ plus the
// second argument; the declarations follow from the list.
#define QBF_STEPS(X)							\
	X(MKBEREQ, mkbereq)						\
	X(STARTFETCH, startfetch)					\
	X(RETRY, retry)							\
	X(FETCH, fetch)							\
	X(CONDFETCH, condfetch)						\
	X(FETCHBODY, fetchbody)						\
	X(FETCHEND, fetchend)						\
	X(ERROR, error)							\
	X(FAIL, fail)							\
	X(DONE, done)

// For STARTFETCH, startfetch this declares qbf_stp_startfetch and defines F_STP_STARTFETCH. The
// array of one element lets a step return the bare name as a pointer, and the loop compares such
// pointers to find the end.
#define QBF_STEP_DECL(U, l)						\
	static qbf_step_f qbf_stp_##l;					\
	static const struct fetch_step F_STP_##U[1] = {{		\
		"Fetch Step " #l, qbf_stp_##l }};
QBF_STEPS(QBF_STEP_DECL)
#undef QBF_STEP_DECL

/*--------------------------------------------------------------------
 * Small helpers.
 */

static void
qbf_ts(struct worker *wrk, struct rerazad *bo, const char *event,
    qtim_real now)
{
	// The first stamp of a task also sets t_first and t_prev, so its event is logged against
	// itself. NaN and zero both count as not yet set.
	wrk->lastused = now;
	if (isnan(bo->t_first) || bo->t_first == 0.) {
		bo->t_first = now;
		bo->t_prev = now;
	}
	QSLb_ts(bo->qsl, event, bo->t_first, &bo->t_prev, now);
}

// The same bookkeeping as qbf_ts, but on the client request's clock and log.
static void
qbf_req_ts(struct worker *wrk, struct req *req, const char *event)
{
	qtim_real now = QTIM_real();

	wrk->lastused = now;
	if (isnan(req->t_first) || req->t_first == 0.) {
		req->t_first = now;
		req->t_prev = now;
	}
	QSLb_ts(req->qsl, event, req->t_first, &req->t_prev, now);
}

static unsigned
qbf_handling(const struct worker *wrk)
{
	return (wrk->qpi->handling);
}

// Records why the backend connection must close. Without a connection there is nothing to mark, so
// callers need not check first.
static void
qbf_doclose(const struct rerazad *bo, const struct stream_close *sc)
{
	if (bo->htc != NULL)
		bo->htc->doclose = sc;
}

// Closes the body pipeline and gives the backend connection back; the
// director's finish leaves a fresh call state, so the method's return that
// brought the fetch here is kept across it.
static void
qbf_cleanup(struct rerazad *bo)
{
	// The value has to be read before QDI_Finish. qbf_stp_error looks at it afterwards to tell an
	// error the program asked for from a failed fetch.
	unsigned handling;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->wrk, WORKER_MAGIC);
	handling = qbf_handling(bo->wrk);
	// A rollback in backend_fetch comes before the chain was ever set
	// up for this fetch: nothing to close then.
	if (bo->qfc->wrk != NULL)
		bo->acct.beresp_bodybytes += QFP_Close(bo->qfc);
	// The list belongs to the response just closed. A null list makes the next fetch step work out
	// a new one.
	bo->qfp_filter_list = NULL;
	if (bo->director_state != DIR_S_NULL)
		QDI_Finish(bo);
	bo->wrk->qpi->handling = handling;
}

// Checks between steps that the task still holds the busy state of its object. The count is read
// under the head lock, which other holders take as well.
static void
qbf_check_boc(struct objcore *oc)
{
	struct objhead *oh = oc->objhead;
	struct boc *boc = oc->boc;

	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	QCHECK(boc->refcount >= 1);
	Lck_Unlock(&oh->mtx);
}

// Tells whether requests are parked on the object's head. The answer is a snapshot: the lock is
// dropped before the caller acts on it.
static int
qbf_has_waiters(struct objcore *oc)
{
	struct objhead *oh = oc->objhead;
	int r;

	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	r = !QTAILQ_EMPTY(&oh->waitinglist);
	Lck_Unlock(&oh->mtx);
	return (r);
}

// Makes the object visible to lookups. The state moves to BOS_PREP_STREAM before the busy flag
// goes, so nobody meets an object that is no longer busy but still in a request state. The caller
// sets the state that follows, BOS_STREAM or BOS_FINISHED.
static void
qbf_publish(struct worker *wrk, struct objcore *oc)
{
	ObjSetState(wrk, oc, BOS_PREP_STREAM);
	HSH_Unbusy(wrk, oc);
}

/*--------------------------------------------------------------------
 * The stored object: Vary record, head, lifetime and store.
 */

static int
qbf_beresp2obj(struct rerazad *bo)
{
	// Sizes the Vary record and the packed head first, because both go into one allocation, then
	// picks a store and fills in the attributes. Returns 0, or -1 with the reason recorded in the
	// fetch pipeline; the caller then does the cleanup. A private object is found by no lookup and
	// gets no Vary record.
	struct worker *wrk = bo->wrk;
	struct objcore *oc = bo->fetch_objcore;
	const struct stevedore *stv;
	struct qsb *vary = NULL;
	unsigned hl, how, fields, vary_room = 0, room;
	int varyl = 0, ok;
	const char *b;
	uint8_t *bp;
	qtim_real t;
	float life;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (!(oc_flags(oc) & OC_F_PRIVATE)) {
		varyl = QRY_Create(bo, &vary);
		// The limit is the room the request's own lookup had, or the workspace_client parameter
		// when none was recorded.
		room = bo->vary_room != 0 ? bo->vary_room :
		    PAR(workspace_client);
		if (varyl > 0 && (unsigned)varyl > room) {
			// No lookup of a request like this one can hold the
			// record to match it, so none would ever find the
			// object: kept, it would be one more copy for each
			// such request.
			QSLb(bo->qsl, SLT_Error, "Vary record of %d bytes does "
			    "not fit the %u bytes a lookup has for it: "
			    "delivered, not kept", varyl, room);
			QSB_destroy(&vary);
			varyl = 0;
			bo->uncacheable = 1;
			oc->ttl = 0.;
			oc->grace = 0.;
			oc->keep = 0.;
		} else if (varyl > 0) {
			QCHECK_NN(vary);
			QCHECK(QSB_len(vary) == varyl);
			// Rounded up to a multiple of 8: a record of 13 bytes gives (13 + 7) & ~7 = 16, and
			// one of 16 stays 16.
			vary_room = ((unsigned)varyl + 7U) & ~7U;
		} else if (varyl < 0) {
			QSLb(bo->qsl, SLT_Error, "Illegal 'Vary' header from "
			    "backend, making this a pass.");
			bo->uncacheable = 1;
			varyl = 0;
		}
	}

	// Chosen after the Vary handling, which may have just turned the object uncacheable. The size
	// estimate, the field count and the encoding below must all use this same filter, or the head
	// would not match the space set aside for it.
	how = bo->uncacheable ? HDRFLG_OBJ_PASS : HDRFLG_OBJ_INSERT;
	hl = http_EstimateWS(bo->beresp, how);

	// A delivery unpacks the head into a message of the same slot count:
	// a head that would not fit there is never stored.
	fields = 3;
	for (unsigned u = HTTP_HDR_PROTO; u < bo->beresp->nhd; u++)
		if (!http_IsFiltered(bo->beresp, u, how))
			fields++;
	if (fields > bo->beresp->shd) {
		if (vary != NULL)
			QSB_destroy(&vary);
		(void)QFP_Error(bo->qfc, "Too many headers to store object "
		    "(%u vs. %u)", fields, (unsigned)bo->beresp->shd);
		return (-1);
	}

	if (bo->uncacheable)
		oc_flags_set(oc, OC_F_HFM);

	// The whole life decides, not the ttl alone. With shortlived at 10, a ttl of 2 and a grace of
	// 3 give 5 and go to transient storage; a life of exactly 10 goes to the chosen store.
	life = oc->ttl + oc->grace + oc->keep;
	if (bo->uncacheable) {
		stv = stv_transient;
		wrk->stats->beresp_uncacheable++;
	} else if (PAR(shortlived) > life) {
		stv = stv_transient;
		wrk->stats->beresp_shortlived++;
	} else
		stv = bo->storage;
	// The choice is used up. qbf_stp_error picks a new store when it finds null here, and
	// qbf_stp_startfetch insists on null.
	bo->storage = NULL;

	ok = stv != NULL && STV_NewObject(wrk, oc, stv, vary_room + hl);
	if (!ok && stv != NULL && stv != stv_transient) {
		// A full store still gets the object, for a short while.
		if (oc->ttl > PAR(shortlived))
			oc->ttl = (float)PAR(shortlived);
		// With shortlived at 10, a ttl of 120 and a grace of 30 end up as a ttl of 10 and no
		// grace. When the transient store was the first choice, it is not tried a second time.
		oc->grace = 0.;
		oc->keep = 0.;
		ok = STV_NewObject(wrk, oc, stv_transient, vary_room + hl);
	}
	if (!ok) {
		if (vary != NULL)
			QSB_destroy(&vary);
		(void)QFP_Error(bo->qfc, "Could not get storage");
		return (-1);
	}

	if (vary != NULL) {
		QCHECK_NN(ObjSetAttr(wrk, oc, OA_VARY, varyl, QSB_data(vary)));
		QSB_destroy(&vary);
	}
	ObjSetXID(wrk, oc, bo->qsl->wid);

	bo->beresp->logtag = SLT_ObjMethod;
	bp = static_cast<uint8_t *>(ObjSetAttr(wrk, oc, OA_HEADERS, hl, NULL));
	QCHECK_NN(bp);
	HTTP_Encode(bo->beresp, bp, hl, how);

	// Without a Last-Modified header the time of origin stands in, cut to whole seconds: 1000.7
	// becomes 1000.
	if (http_GetHdr(bo->beresp, H_Last_Modified, &b))
		t = QTIM_parse(b);
	else
		t = floor(oc->t_origin);
	QCHECK_Z(ObjSetDouble(wrk, oc, OA_LASTMODIFIED, t));
	return (0);
}

/*--------------------------------------------------------------------
 * Invalidation after a change at the origin.
 */

// The path of a Location or Content-Location naming a place on this host,
// or null: a path of its own ("/x", not "//x"), or an http(s) URI whose
// authority is the request's host. Something with white space in it is
// no request target.
static const char *
qbf_same_host_path(const char *v, const char *host)
{
	const char *a, *e;
	size_t l;

	if (v[strcspn(v, " \t\r\n")] != '\0')
		return (NULL);
	if (v[0] == '/')
		return (v[1] == '/' ? NULL : v);
	if (!strncasecmp(v, "http://", 7))
		a = v + 7;
	else if (!strncasecmp(v, "https://", 8))
		a = v + 8;
	else
		return (NULL);
	l = strcspn(a, "/?#");
	e = a + l;
	if (*e != '/' || l != strlen(host) || strncasecmp(a, host, l))
		return (NULL);
	return (e);
}

// The digest the built-in hash gives a request for path on host: the URL,
// then the host, each ending its group.
static void
qbf_key(uint8_t *digest, const char *path, const char *host)
{
	// For "/x" on "example.com" the hashed bytes are "/x", a zero byte, "example.com" and another
	// zero byte. The zero bytes keep the two groups apart, so moving a character from one to the
	// other gives a different digest. This has to stay in step with the built-in hash, or the
	// invalidation looks up the wrong object.
	QSHA256Context c;

	QSHA256_Init(&c);
	QSHA256_Update(&c, path, strlen(path));
	QSHA256_Update(&c, "", 1);
	QSHA256_Update(&c, host, strlen(host));
	QSHA256_Update(&c, "", 1);
	QSHA256_Final(digest, &c);
}

// A method that may change the target was answered with success or a
// redirect: what is kept of the target, and of the places on this host
// the answer names, is stale now. The objects are looked up and killed
// where they are, so a write costs the same however many came before,
// and leaves nothing behind for objects that do not exist.
static void
qbf_invalidate(struct worker *wrk, struct rerazad *bo)
{
	static const char * const safe[] = { "GET", "HEAD", "OPTIONS",
	    "TRACE" };
	const char *m, *host, *v, *p;
	unsigned status;
	uint8_t digest[QSHA256_LEN];

	// Called once the program has accepted the response. A cacheable fetch is sent as GET by
	// qbf_stp_mkbereq and returns at the method check unless the program changed the method, so in
	// practice this works for passed requests.
	m = http_GetMethod(bo->bereq);
	status = http_GetStatus(bo->beresp);
	if (m == NULL || status < 200 || status >= 400)
		return;
	for (const char *s : safe)
		if (!strcmp(m, s))
			return;
	(void)HSH_Invalidate(wrk, bo->digest);
	// The digests below are built from this host, so an absent, empty or blank-containing one ends
	// the work here. The request's own target has already been handled by its stored digest.
	if (!http_GetHdr(bo->bereq, H_Host, &host) || *host == '\0' ||
	    host[strcspn(host, " \t")] != '\0')
		return;
	if (http_GetHdr(bo->beresp, H_Location, &v) &&
	    (p = qbf_same_host_path(v, host)) != NULL) {
		qbf_key(digest, p, host);
		(void)HSH_Invalidate(wrk, digest);
	}
	if (http_GetHdr(bo->beresp, H_Content_Location, &v) &&
	    (p = qbf_same_host_path(v, host)) != NULL) {
		qbf_key(digest, p, host);
		(void)HSH_Invalidate(wrk, digest);
	}
}

/*--------------------------------------------------------------------
 * A 304 that cannot refresh the stale object.
 */

// Whether a 304 may refresh the stale object: one that names a validator
// names the stored one, or it describes another response, whose body the
// cache does not have. A W/ the cache put on the stored one itself (a
// changed encoding) does not count.
static int
qbf_304_selects(struct worker *wrk, struct objcore *stale,
    const struct http *beresp)
{
	const char *n, *o;

	// A 304 without an ETag is accepted. With one, the stored object must have an ETag too, and
	// the two must be equal once a leading W/ is taken off either side: W/"a" matches "a", but not
	// "b".
	if (!http_GetHdr(beresp, H_ETag, &n))
		return (1);
	o = HTTP_GetHdrPack(wrk, stale, H_ETag);
	if (o == NULL)
		return (0);
	if (n[0] == 'W' && n[1] == '/')
		n += 2;
	if (o[0] == 'W' && o[1] == '/')
		o += 2;
	return (!strcmp(n, o));
}

// The 304 was read whole (it has no body): the request goes again without
// the conditions, as a new attempt, and whatever comes is what the fetch
// makes of it. Once: a 304 to it is one nobody asked for.
static const struct fetch_step *
qbf_uncond(struct rerazad *bo)
{
	// Cleanup comes first because the retry step requires the director to be finished. The retry
	// counter is left alone, so this extra attempt does not use up one of the program's retries;
	// the uncond flag is what limits it to one.
	qbf_cleanup(bo);
	bo->uncond = 1;
	// Nor may a rollback bring them back; bereq loses them once the
	// retry step has rebuilt it.
	http_Unset(bo->bereq0, H_If_None_Match);
	http_Unset(bo->bereq0, H_If_Modified_Since);
	return (F_STP_RETRY);
}

/*--------------------------------------------------------------------
 * Steps.
 */

static const struct fetch_step *
qbf_stp_mkbereq(struct worker *wrk, struct rerazad *bo)
{
	// Builds two requests: bereq0, the template a rollback returns to, and bereq, the working copy
	// the program edits and the backend receives. It also decides whether the client request is
	// still needed; while its body has yet to be read, bo->req stays set and the state stays
	// BOS_INVALID.
	struct objcore *stale = bo->stale_oc;
	struct req *req = bo->req;
	const char *q;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(boc_state(bo->fetch_objcore->boc) == BOS_INVALID);
	QCHECK(bo->storage == NULL);
	bo->fetch_objcore->boc->transit_buffer =
	    (uint64_t)PAR(transit_buffer);

	HTTP_Setup(bo->bereq0, bo->ws, bo->qsl, SLT_BereqMethod);
	http_FilterReq(bo->bereq0, req->http,
	    bo->uncacheable ? HDRFLG_BEREQ_PASS : HDRFLG_BEREQ_FETCH);

	if (!bo->uncacheable) {
		// A fetch that may be stored asks for the full response whatever method the client used,
		// so that the object has a body for later requests.
		http_ForceField(bo->bereq0, HTTP_HDR_METHOD, "GET");
		if (PAR(http_gzip_support))
			http_ForceHeader(bo->bereq0, H_Accept_Encoding, "gzip");
	} else
		QCHECK(stale == NULL);
	http_ForceField(bo->bereq0, HTTP_HDR_PROTO, "HTTP/1.1");

	// The fetch is made conditional only if the stale object has a usable validator and a body to
	// reuse. One still being fetched has no final length yet, so its busy state is accepted
	// instead; qbf_stp_condfetch waits for it to finish.
	if (stale != NULL && ObjCheckFlag(wrk, stale, OF_IMSCAND) &&
	    (oc_boc(stale) != NULL || ObjGetLen(wrk, stale) != 0)) {
		QCHECK(!(oc_flags(stale) & (OC_F_HFM | OC_F_PRIVATE)));
		q = RFC2616_Strong_LM(NULL, wrk, stale);
		if (q != NULL)
			http_PrintfHeader(bo->bereq0, "If-Modified-Since: %s",
			    q);
		q = HTTP_GetHdrPack(wrk, stale, H_ETag);
		if (q != NULL)
			http_PrintfHeader(bo->bereq0, "If-None-Match: %s", q);
	}

	http_CopyHome(bo->bereq0);
	HTTP_Setup(bo->bereq, bo->ws, bo->qsl, SLT_BereqMethod);
	// The snapshot lies after bereq0 and the header table of bereq, and before anything the
	// program allocates. Bereq_Rollback can therefore throw away the later allocations and keep
	// both messages.
	bo->ws_bo = WS_Snapshot(bo->ws);
	HTTP_Clone(bo->bereq, bo->bereq0);

	QCHECK_NN(req->req_body_status);
	// The client thread may wake and reuse its request as soon as the state says BOS_REQ_DONE, so
	// bo->req is cleared before the state is set. A cached body is kept alive by a reference of
	// its own, dropped at the end of the task.
	if (!req->req_body_status->avail) {
		bo->req = NULL;
		ObjSetState(wrk, bo->fetch_objcore, BOS_REQ_DONE);
	} else if (req->req_body_status == BS_CACHED) {
		QCHECK_OBJ_NN(req->body_oc, OBJCORE_MAGIC);
		HSH_Ref(req->body_oc);
		bo->bereq_body = req->body_oc;
		bo->req = NULL;
		ObjSetState(wrk, bo->fetch_objcore, BOS_REQ_DONE);
	}
	return (F_STP_STARTFETCH);
}

// One attempt at the backend: asks the program, sends the request, reads the response head, sets
// the lifetimes, sorts out a 304 and asks the program again. The retry step leads back here, so
// whatever an attempt leaves behind must be reset there. Every way out after a response that does
// not go on to a fetch step closes the pipeline and the connection first.
static const struct fetch_step *
qbf_stp_startfetch(struct worker *wrk, struct rerazad *bo)
{
	struct objcore *oc = bo->fetch_objcore;
	struct objcore *stale = bo->stale_oc;
	unsigned h;
	qtim_real now;
	int i;

	QCHECK(bo->storage == NULL);
	bo->storage = bo->uncacheable ? stv_transient : STV_next();

	// The header carries the id of this attempt. On a second attempt bereq already has the old
	// one, which would otherwise be sent along with the new.
	if (bo->retries > 0 || bo->uncond)
		http_Unset(bo->bereq, H_X_Quorlan);
	http_PrintfHeader(bo->bereq, "X-Quorlan: %ju",
	    (uintmax_t)QXID_Ident(bo->qsl->wid));

	QCL_backend_fetch_method(bo->qcl, wrk, NULL, bo, NULL);
	h = qbf_handling(wrk);
	if (h == QCL_RET_ABANDON || h == QCL_RET_FAIL)
		return (F_STP_FAIL);
	QCHECK(h == QCL_RET_FETCH || h == QCL_RET_ERROR);

	HTTP_Setup(bo->beresp, bo->ws, bo->qsl, SLT_BerespMethod);
	QCHECK(boc_state(oc->boc) <= BOS_REQ_DONE);
	QCHECK(bo->htc == NULL);
	// Set up before the branch to the error step, which delivers its synthetic body through the
	// same pipeline and checks these fields.
	QFP_Setup(bo->qfc, wrk);
	bo->qfc->resp = bo->beresp;
	bo->qfc->oc = oc;
	bo->qfc->req = bo->bereq;

	if (h == QCL_RET_ERROR)
		return (F_STP_ERROR);

	qbf_ts(wrk, bo, "Fetch", QTIM_real());
	i = QDI_GetHdr(bo);
	if (bo->htc != NULL)
		QCHECK_OBJ_NN(bo->htc->doclose, STREAM_CLOSE_MAGIC);
	now = QTIM_real();
	bo->t_resp = now;
	qbf_ts(wrk, bo, "Beresp", now);

	// Nonzero means there is no response head, and the director has already let go, so no cleanup
	// is due.
	if (i) {
		QCHECK(bo->director_state == DIR_S_NULL);
		// The client's body failed on its way out: the client gets
		// its 400, and no error object takes the request's place.
		if (bo->req != NULL && bo->req->req_body_status == BS_ERROR)
			return (F_STP_FAIL);
		return (F_STP_ERROR);
	}

	if (bo->htc != NULL && bo->htc->body_status == BS_ERROR) {
		bo->htc->doclose = SC_RX_BODY;
		qbf_cleanup(bo);
		QSLb(bo->qsl, SLT_Error, "Body cannot be fetched");
		QCHECK(bo->director_state == DIR_S_NULL);
		return (F_STP_ERROR);
	}

	// The Date header is filled in and repeated Cache-Control and Vary headers are joined before
	// the lifetimes are worked out and the Vary record is made from them.
	if (!http_GetHdr(bo->beresp, H_Date, NULL))
		http_TimeHeader(bo->beresp, "Date: ", now);
	http_CollectHdr(bo->beresp, H_Cache_Control);
	http_CollectHdr(bo->beresp, H_Vary);
	RFC2616_Ttl(bo, now, &oc->t_origin, &oc->ttl, &oc->grace, &oc->keep);

	QCHECK(!bo->do_esi);
	QCHECK(!bo->was_304);

	if (http_IsStatus(bo->beresp, 304)) {
		// Only a 304 that answers our own condition is merged. If it names another ETag or the
		// merged head does not fit, the request is sent again without conditions. On a cacheable
		// fetch, a 304 nobody asked for is an error; on a pass it goes through to the client as it
		// is.
		if (stale != NULL && !bo->uncond &&
		    ObjCheckFlag(wrk, stale, OF_IMSCAND)) {
			QCHECK(!(oc_flags(stale) & (OC_F_HFM | OC_F_PRIVATE)));
			if (!qbf_304_selects(wrk, stale, bo->beresp)) {
				QSLb(bo->qsl, SLT_FetchError,
				    "304 merge: ETag differs");
				return (qbf_uncond(bo));
			}
			if (ObjCheckFlag(wrk, stale, OF_CHGCE))
				RFC2616_Weaken_Etag(bo->beresp);
			// The body delivered will be the stored one, so the encoding and length named by the
			// 304 must not describe it.
			http_Unset(bo->beresp, H_Content_Encoding);
			http_Unset(bo->beresp, H_Content_Length);
			if (HTTP_Merge(wrk, stale, bo->beresp)) {
				QSLb(bo->qsl, SLT_FetchError,
				    "304 merge: too many headers");
				return (qbf_uncond(bo));
			}
			// The merge has turned the 304 into a full 200 head; from here on only was_304 tells
			// that the body comes from the stale object.
			QCHECK(http_IsStatus(bo->beresp, 200));
			bo->was_304 = 1;
		} else if (!bo->uncacheable) {
			QSLb(bo->qsl, SLT_Error,
			    "304 response but not conditional fetch");
			qbf_doclose(bo, SC_RX_BAD);
			qbf_cleanup(bo);
			return (F_STP_ERROR);
		}
	}

	if (bo->htc != NULL && bo->htc->doclose == SC_NULL &&
	    http_GetHdrField(bo->bereq, H_Connection, "close", NULL))
		bo->htc->doclose = SC_REQ_CLOSE;

	QCL_backend_response_method(bo->qcl, wrk, NULL, bo, NULL);
	h = qbf_handling(wrk);

	// Looked at again after the program ran, since the program may have added Connection: close to
	// the response.
	if (bo->htc != NULL && bo->htc->doclose == SC_NULL &&
	    http_GetHdrField(bo->beresp, H_Connection, "close", NULL))
		bo->htc->doclose = SC_RESP_CLOSE;

	if (QRG_CheckBo(bo) < 0) {
		// The body is not read: close the chain the director pushed
		// as well as the connection.
		qbf_cleanup(bo);
		return (F_STP_ERROR);
	}

	if (h == QCL_RET_ERROR || h == QCL_RET_FAIL || h == QCL_RET_ABANDON) {
		qbf_doclose(bo, SC_RESP_CLOSE);
		qbf_cleanup(bo);
		return (h == QCL_RET_ERROR ? F_STP_ERROR : F_STP_FAIL);
	}

	if (h == QCL_RET_RETRY) {
		// A body that was announced but not read would be taken for the next response on this
		// connection, so the connection closes. Without a body it can be used again.
		if (bo->htc != NULL && bo->htc->body_status != BS_NONE)
			bo->htc->doclose = SC_RESP_CLOSE;
		qbf_cleanup(bo);
		// With max_retries at 4, the counter values 0 to 3 allow another attempt and 4 does not:
		// five attempts in all. The error step uses the same counter.
		if (bo->retries++ < PAR(max_retries))
			return (F_STP_RETRY);
		QSLb(bo->qsl, SLT_QCL_Error,
		    "Too many retries, delivering 503");
		QCHECK(bo->director_state == DIR_S_NULL);
		return (F_STP_ERROR);
	}

	qbf_ts(wrk, bo, "Process", QTIM_real());
	QCHECK(boc_state(oc->boc) <= BOS_REQ_DONE);
	// The request body has been sent by now, so the client request is released here if
	// qbf_stp_mkbereq could not do it.
	if (boc_state(oc->boc) == BOS_INVALID) {
		bo->req = NULL;
		ObjSetState(wrk, oc, BOS_REQ_DONE);
	}
	// An object with ESI work is published only when it is complete.
	if (bo->do_esi)
		bo->do_stream = 0;
	if (h == QCL_RET_PASS) {
		oc_flags_set(oc, OC_F_HFP);
		bo->uncacheable = 1;
		// A pass goes on like a delivery from here; the check below and the fetch step both expect
		// this value.
		wrk->qpi->handling = QCL_RET_DELIVER;
	}
	// The transit buffer limits how much of a body is held while a client reads it. That suits
	// only a streamed object nobody will reuse: one that is kept needs its whole body, and one
	// that is not streamed has no reader to drain the buffer.
	if (!bo->uncacheable || !bo->do_stream)
		oc->boc->transit_buffer = 0;
	if (bo->uncacheable)
		oc_flags_set(oc, OC_F_HFM);
	QCHECK(qbf_handling(wrk) == QCL_RET_DELIVER);
	qbf_invalidate(wrk, bo);
	return (bo->was_304 ? F_STP_CONDFETCH : F_STP_FETCH);
}

// Brings the context back to where a first attempt starts, then goes to qbf_stp_startfetch. It
// runs only while the object is unpublished and the previous connection has been given back.
static const struct fetch_step *
qbf_stp_retry(struct worker *wrk, struct rerazad *bo)
{
	QCHECK(boc_state(bo->fetch_objcore->boc) <= BOS_REQ_DONE);

	if (bo->no_retry != NULL) {
		QSLb(bo->qsl, SLT_Error, "Retry not possible, %s",
		    bo->no_retry);
		return (F_STP_FAIL);
	}

	qbf_ts(wrk, bo, "Retry", QTIM_real());
	QCHECK(bo->director_state == DIR_S_NULL);

	// The sender's defence headers belong to the attempt that failed:
	// start again from bereq as it was before that first send.
	if (bo->bereq_orig != NULL) {
		HTTP_Dup(bo->bereq, bo->bereq_orig);
		bo->bereq_orig = NULL;
	}
	if (bo->uncond) {
		http_Unset(bo->bereq, H_If_None_Match);
		http_Unset(bo->bereq, H_If_Modified_Since);
	}

	// The start step insists on a null storage, do_esi off and was_304 off. The timeouts go back
	// to NaN, so values set for the failed attempt do not carry over.
	bo->storage = NULL;
	bo->do_esi = 0;
	bo->do_stream = 1;
	bo->was_304 = 0;
	bo->err_code = 0;
	bo->err_reason = NULL;
	bo->connect_timeout = NAN;
	bo->first_byte_timeout = NAN;
	bo->between_bytes_timeout = NAN;
	if (bo->htc != NULL)
		bo->htc->doclose = SC_NULL;

	// Each attempt logs under an id of its own, which the start step then sends in X-Quorlan.
	QSL_ChgId(bo->qsl, "bereq", "retry",
	    QXID_Get(wrk, QXID_BACKENDMARKER));
	QSLb_ts(bo->qsl, "Start", bo->t_first, &bo->t_prev, bo->t_prev);
	http_QSL_log(bo->bereq);
	return (F_STP_STARTFETCH);
}

// Opens the filter chain, allocates the object and, when streaming, publishes it before the first
// body byte. The order matters: up to the publication a failure can still be replaced by an error
// object, afterwards clients may already hold the head.
static const struct fetch_step *
qbf_stp_fetch(struct worker *wrk, struct rerazad *bo)
{
	static const enum obj_flags copied[] = {
	    OF_GZIPED, OF_CHGCE, OF_IMSCAND, OF_ESIPROC };
	struct objcore *oc = bo->fetch_objcore;
	struct qrt_ctx ctx;

	QCHECK(qbf_handling(wrk) == QCL_RET_DELIVER);

	if (bo->htc == NULL) {
		(void)QFP_Error(bo->qfc, "No backend connection (rollback?)");
		qbf_cleanup(bo);
		return (F_STP_ERROR);
	}

	// With no body there is nothing to compress, expand or stream, and an encoding header would
	// describe bytes that do not exist.
	if (bo->htc->body_status == BS_NONE || bo->htc->content_length == 0) {
		http_Unset(bo->beresp, H_Content_Encoding);
		bo->do_gzip = 0;
		bo->do_gunzip = 0;
		bo->do_stream = 0;
		bo->qfp_filter_list = "";
	} else if (bo->qfp_filter_list == NULL) {
		bo->qfp_filter_list = QBF_Get_Filter_List(bo);
		if (bo->qfp_filter_list == NULL) {
			qbf_doclose(bo, SC_OVERLOAD);
			qbf_cleanup(bo);
			return (F_STP_ERROR);
		}
	}

	if (QCL_StackQFP(bo->qfc, bo->qcl, bo->qfp_filter_list)) {
		qbf_doclose(bo, SC_OVERLOAD);
		qbf_cleanup(bo);
		return (F_STP_ERROR);
	}

	if (oc_flags(oc) & OC_F_PRIVATE)
		QCHECK(bo->uncacheable);

	oc->boc->fetched_so_far = 0;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	QCL_Bo2Ctx(&ctx, bo);
	if (QFP_Open(&ctx, bo->qfc)) {
		(void)QFP_Error(bo->qfc, "Fetch pipeline failed to open");
		qbf_doclose(bo, SC_RX_BODY);
		qbf_cleanup(bo);
		return (F_STP_ERROR);
	}

	if (qbf_beresp2obj(bo)) {
		qbf_doclose(bo, SC_RX_BODY);
		qbf_cleanup(bo);
		return (F_STP_ERROR);
	}

	// The filters report what they did to the body, and the flags are copied to the object only
	// now because it has just been allocated.
	for (enum obj_flags f : copied)
		if (bo->qfc->obj_flags & f)
			ObjSetFlag(wrk, oc, f, 1);

	// Marks the object as one that qbf_stp_mkbereq may later refresh with a conditional request: a
	// cacheable 200 with a strong Last-Modified or an ETag.
	if (!(oc_flags(oc) & OC_F_HFM) && http_IsStatus(bo->beresp, 200) &&
	    (RFC2616_Strong_LM(bo->beresp, NULL, NULL) != NULL ||
	    http_GetHdr(bo->beresp, H_ETag, NULL)))
		ObjSetFlag(wrk, oc, OF_IMSCAND, 1);

	qbf_check_boc(oc);
	QCHECK(boc_state(oc->boc) == BOS_REQ_DONE);
	if (bo->do_stream) {
		qbf_publish(wrk, oc);
		ObjSetState(wrk, oc, BOS_STREAM);
	}

	QSLb(bo->qsl, SLT_Fetch_Body, "%u %s %s",
	    (unsigned)bo->htc->body_status->nbr, bo->htc->body_status->name,
	    bo->do_stream ? "stream" : "-");

	if (bo->htc->body_status == BS_NONE) {
		QCHECK(!bo->qfc->failed);
		return (F_STP_FETCHEND);
	}
	QCHECK(bo->htc->body_status != BS_ERROR);
	return (F_STP_FETCHBODY);
}

// Moves the body from the filter chain into storage until the chain ends, fails or is cancelled. A
// cancelled pass is not a failure: the loop stops, the connection is marked to close, and the
// object is finished with what it has.
static const struct fetch_step *
qbf_stp_fetchbody(struct worker *wrk, struct rerazad *bo)
{
	struct objcore *oc = bo->fetch_objcore;
	struct boc *boc = oc->boc;
	enum qfp_status qfs = QFP_OK;
	ssize_t est, l;
	uint8_t *ptr;

	(void)wrk;
	QCHECK(!QTAILQ_EMPTY(&bo->qfc->qfp));
	QCHECK_OBJ_NN(bo->htc, HTTP_CONN_MAGIC);
	est = bo->htc->content_length;
	if (est < 0)
		est = 0;

	do {
		// Set by the deliverer when the only client of a pass left.
		if (oc_flags(oc) & OC_F_CANCEL) {
			QCHECK(oc_flags(oc) & OC_F_HFM);
			QSLb(bo->qsl, SLT_Debug,
			    "Fetch: Pass delivery abandoned");
			bo->htc->doclose = SC_RX_BODY;
			break;
		}
		QCHECK(!bo->qfc->failed);
		// The request for space is the expected rest of the body, capped by the transit buffer:
		// with 1000000 bytes to come and a buffer of 65536 it asks for 65536. An unknown length
		// leaves the estimate at 0 and the size to the store.
		l = est;
		if (boc->transit_buffer > 0 &&
		    (uint64_t)l > boc->transit_buffer)
			l = (ssize_t)boc->transit_buffer;
		QCHECK(l >= 0);
		if (QFP_GetStorage(bo->qfc, &l, &ptr) != QFP_OK) {
			bo->htc->doclose = SC_RX_BODY;
			break;
		}
		qfs = QFP_Suck(bo->qfc, ptr, &l);
		if (l >= 0 && qfs != QFP_ERROR) {
			QFP_Extend(bo->qfc, l, qfs);
			// An estimate of 100 falls to 60 after 40 bytes. A body longer than announced leaves
			// it at 0 and never makes it negative.
			est = l > est ? 0 : est - l;
		}
	} while (qfs == QFP_OK);

	if (bo->qfc->failed) {
		(void)QFP_Error(bo->qfc, "Fetch pipeline failed to process");
		qbf_doclose(bo, SC_RX_BODY);
		qbf_cleanup(bo);
		// A streamed object is already with clients, so it can only be marked failed. An
		// unstreamed one has been seen by nobody, and the error step may replace it.
		if (bo->do_stream) {
			bo->wrk->stats->fetch_failed++;
			return (F_STP_FAIL);
		}
		QCHECK(boc_state(boc) < BOS_STREAM);
		return (F_STP_ERROR);
	}
	return (F_STP_FETCHEND);
}

// Copies the stale body into the new object, piece by piece of the store.
struct qbf_objiter_priv {
	uint32_t		magic;
#define QBF_OBJITER_PRIV_MAGIC	0x3c272a17
	struct rerazad		*bo;
	// Bytes of the stale body for which no storage has been asked yet.
	ssize_t			l;
	uint8_t			*p;
	// Bytes left in the current piece of storage, which p points into.
	ssize_t			pl;
};

// Source pieces and storage pieces need not line up. Take a body of 100 bytes read as 60 and 40,
// into storage pieces of 64 and 36. The first call copies 60 and leaves 4; the second copies 4,
// gets the 36 and copies the rest. QFP_END goes only with the last copy, when the current storage
// holds all that is left of the final piece.
static int
qbf_objiterate(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	struct qbf_objiter_priv *op;
	const uint8_t *ps = static_cast<const uint8_t *>(ptr);
	ssize_t n;

	op = static_cast<struct qbf_objiter_priv *>(priv);
	QCHECK_OBJ_NN(op, QBF_OBJITER_PRIV_MAGIC);
	while (len > 0) {
		if (op->pl == 0) {
			QCHECK(op->l > 0);
			op->pl = op->l;
			if (QFP_GetStorage(op->bo->qfc, &op->pl, &op->p) !=
			    QFP_OK)
				return (1);
			op->l = op->pl >= op->l ? 0 : op->l - op->pl;
			QCHECK(op->pl > 0);
			QCHECK_NN(op->p);
		}
		n = len < op->pl ? len : op->pl;
		memcpy(op->p, ps, (size_t)n);
		QFP_Extend(op->bo->qfc, n,
		    (flags & OBJ_ITER_END) && op->pl >= len ? QFP_END : QFP_OK);
		op->p += n;
		ps += n;
		op->pl -= n;
		len -= n;
	}
	// By the end of the body, storage must have been obtained for its full length; anything left
	// over would mean the stale object was shorter than it claimed.
	if (flags & OBJ_ITER_END)
		QCHECK(op->l == 0);
	return (0);
}

// Builds the new object from the merged head and a copy of the stale body. The stale object may
// itself still be streaming, so its outcome is awaited first: its length and attributes are final
// only then. A failure here ends the fetch without a synthetic object.
static const struct fetch_step *
qbf_stp_condfetch(struct worker *wrk, struct rerazad *bo)
{
	struct objcore *oc = bo->fetch_objcore;
	struct objcore *stale = bo->stale_oc;
	struct qbf_objiter_priv op;
	enum boc_state_e st;
	struct boc *sboc;

	QCHECK_OBJ_NN(stale, OBJCORE_MAGIC);
	sboc = HSH_RefBoc(stale);
	if (sboc != NULL) {
		QSLb(bo->qsl, SLT_Notice,
		    "qsl: Conditional fetch wait for streaming object");
		ObjWaitState(stale, BOS_FINISHED);
		st = boc_state(sboc);
		HSH_DerefBoc(wrk, stale);
		if (st != BOS_FINISHED)
			QCHECK(st == BOS_FAILED &&
			    (oc_flags(stale) & OC_F_FAILED));
	}

	if (oc_flags(stale) & OC_F_FAILED) {
		(void)QFP_Error(bo->qfc, "Template object failed");
		qbf_cleanup(bo);
		wrk->stats->fetch_failed++;
		return (F_STP_FAIL);
	}

	if (qbf_beresp2obj(bo)) {
		qbf_cleanup(bo);
		wrk->stats->fetch_failed++;
		return (F_STP_FAIL);
	}

	// The attributes that describe the body are copied along with it, before publication, since a
	// delivery needs them to read the body properly.
	if (ObjHasAttr(wrk, stale, OA_ESIDATA))
		QCHECK_Z(ObjCopyAttr(wrk, oc, stale, OA_ESIDATA));
	QCHECK_Z(ObjCopyAttr(wrk, oc, stale, OA_FLAGS));
	// The copied flags may name the old object as a candidate for conditional fetches; an
	// uncacheable copy must not be one.
	if (oc_flags(oc) & OC_F_HFM)
		ObjSetFlag(wrk, oc, OF_IMSCAND, 0);
	QCHECK_Z(ObjCopyAttr(wrk, oc, stale, OA_GZIPBITS));

	if (bo->do_stream) {
		qbf_publish(wrk, oc);
		ObjSetState(wrk, oc, BOS_STREAM);
	}

	memset(&op, 0, sizeof op);
	op.magic = QBF_OBJITER_PRIV_MAGIC;
	op.bo = bo;
	op.l = (ssize_t)ObjGetLen(wrk, stale);
	if (ObjIterate(wrk, stale, &op, qbf_objiterate, 0))
		(void)QFP_Error(bo->qfc, "Template object failed");

	if (bo->qfc->failed) {
		qbf_cleanup(bo);
		wrk->stats->fetch_failed++;
		return (F_STP_FAIL);
	}
	return (F_STP_FETCHEND);
}

// Common end of both kinds of fetch. The length is recorded before the state says BOS_FINISHED, so
// whoever waits for that state finds it.
static const struct fetch_step *
qbf_stp_fetchend(struct worker *wrk, struct rerazad *bo)
{
	struct objcore *oc = bo->fetch_objcore;
	qxid_t none = { 0 };

	QCHECK(!bo->qfc->failed);
	// The connection goes back (or closes) before the object is done.
	qbf_cleanup(bo);

	QCHECK_Z(ObjSetU64(wrk, oc, OA_LEN, oc->boc->fetched_so_far));

	if (bo->do_stream)
		QCHECK(boc_state(oc->boc) == BOS_STREAM);
	else {
		QCHECK(boc_state(oc->boc) == BOS_REQ_DONE);
		qbf_publish(wrk, oc);
	}
	ObjSetState(wrk, oc, BOS_FINISHED);
	qbf_ts(wrk, bo, "BerespBody", QTIM_real());

	if (bo->stale_oc != NULL) {
		QSL(SLT_ExpKill, none, "QBF_Superseded x=%ju n=%ju",
		    (uintmax_t)QXID_Ident(ObjGetXID(wrk, bo->stale_oc)),
		    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)));
		// The stale object is replaced only after the new one is complete, so a fetch that fails
		// midway does not take it away.
		HSH_Replace(bo->stale_oc, oc);
	}
	return (F_STP_DONE);
}

// Makes an object from the program's error response. It is reached from any point before
// publication, so it may find storage from an earlier attempt and frees that first. The program
// can also ask for another attempt or give up.
static const struct fetch_step *
qbf_stp_error(struct worker *wrk, struct rerazad *bo)
{
	struct objcore *oc = bo->fetch_objcore;
	struct objcore *stale = NULL;
	struct qsb *synth;
	ssize_t len, o, l;
	unsigned h;
	qtim_real now;
	uint8_t *ptr;

	QCHECK(oc_flags(oc) & OC_F_BUSY);
	QCHECK(bo->director_state == DIR_S_NULL);
	// An error the program itself asked for is not counted as a failed fetch.
	if (qbf_handling(wrk) != QCL_RET_ERROR)
		wrk->stats->fetch_failed++;
	now = QTIM_real();
	qbf_ts(wrk, bo, "Error", now);

	if (oc->stobj->stevedore != NULL) {
		oc->boc->fetched_so_far = 0;
		ObjFreeObj(wrk, oc);
	}
	if (bo->storage == NULL)
		bo->storage = STV_next();

	HTTP_Setup(bo->beresp, bo->ws, bo->qsl, SLT_BerespMethod);
	if (bo->err_code != 0)
		http_PutResponse(bo->beresp, "HTTP/1.1", bo->err_code,
		    bo->err_reason);
	else
		http_PutResponse(bo->beresp, "HTTP/1.1", 503,
		    "Backend fetch failed");
	http_TimeHeader(bo->beresp, "Date: ", now);
	http_SetHeader(bo->beresp, "Server: Quorlan");

	oc->t_origin = now;
	if (qbf_has_waiters(oc)) {
		// Parked requests get this answer instead of each trying the
		// failing backend again.
		oc->ttl = 1;
		oc->grace = 5;
		oc->keep = 5;
	} else {
		oc->ttl = 0;
		oc->grace = 0;
		oc->keep = 0;
		stale = bo->stale_oc;
	}

	synth = QSB_new_auto();
	QCHECK_NN(synth);
	QCL_backend_error_method(bo->qcl, wrk, NULL, bo, synth);
	QCHECK_Z(QSB_finish(synth));
	h = qbf_handling(wrk);

	if (h == QCL_RET_ABANDON || h == QCL_RET_FAIL) {
		QSB_destroy(&synth);
		return (F_STP_FAIL);
	}
	if (h == QCL_RET_RETRY) {
		QSB_destroy(&synth);
		if (bo->retries++ < PAR(max_retries))
			return (F_STP_RETRY);
		QSLb(bo->qsl, SLT_QCL_Error, "Too many retries, failing");
		return (F_STP_FAIL);
	}
	QCHECK(h == QCL_RET_DELIVER);

	// These fields were set in qbf_stp_startfetch and must still point to this attempt's messages,
	// as the storage calls below go through them.
	QCHECK(bo->qfc->wrk == wrk);
	QCHECK(bo->qfc->oc == oc);
	QCHECK(bo->qfc->resp == bo->beresp);
	QCHECK(bo->qfc->req == bo->bereq);

	if (qbf_beresp2obj(bo)) {
		QSB_destroy(&synth);
		return (F_STP_FAIL);
	}

	// The whole body is written before the object is published, so no reader could drain a transit
	// buffer meanwhile.
	oc->boc->transit_buffer = 0;
	len = QSB_len(synth);
	o = 0;
	// The store may hand out less than asked, which takes another round, or more, which is cut
	// back to the rest of the text.
	while (o < len) {
		l = len - o;
		if (QFP_GetStorage(bo->qfc, &l, &ptr) != QFP_OK)
			break;
		if (l > len - o)
			l = len - o;
		memcpy(ptr, QSB_data(synth) + o, (size_t)l);
		o += l;
		QFP_Extend(bo->qfc, l, o == len ? QFP_END : QFP_OK);
	}
	QCHECK_Z(ObjSetU64(wrk, oc, OA_LEN, (uint64_t)o));
	QSB_destroy(&synth);

	qbf_publish(wrk, oc);
	if (stale != NULL && oc->ttl > 0)
		HSH_Kill(stale);
	ObjSetState(wrk, oc, BOS_FINISHED);
	return (F_STP_DONE);
}

// Marks the object failed. The flag is set before the state changes, because a waiter that sees
// BOS_FAILED checks for OC_F_FAILED. An object that is no longer busy can be found by lookups and
// is killed as well. QBF_Fetch calls this directly when no thread is available.
static const struct fetch_step *
qbf_stp_fail(struct worker *wrk, struct rerazad *bo)
{
	struct objcore *oc = bo->fetch_objcore;

	QCHECK(boc_state(oc->boc) < BOS_FINISHED);
	HSH_Fail(oc);
	if (!(oc_flags(oc) & OC_F_BUSY))
		HSH_Kill(oc);
	ObjSetState(wrk, oc, BOS_FAILED);
	return (F_STP_DONE);
}

// Exists only so that the step list is complete. The loop stops on reaching F_STP_DONE and does
// not call it.
static const struct fetch_step *
qbf_stp_done(struct worker *wrk, struct rerazad *bo)
{
	(void)wrk;
	(void)bo;
	QWRONG("Just plain wrong");
}

/*--------------------------------------------------------------------
 * The task.
 */

static void
qbf_fetch_thread(struct worker *wrk, void *priv)
{
	const struct fetch_step *stp;
	struct rerazad *bo;
	struct objcore *oc;
	struct qrt_ctx ctx;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	bo = static_cast<struct rerazad *>(priv);
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->req, REQ_MAGIC);
	oc = bo->fetch_objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);

	THR_SetRerazad(bo);
	QCHECK(isnan(bo->t_first) && isnan(bo->t_prev));
	qbf_ts(wrk, bo, "Start", QTIM_real());

	bo->wrk = wrk;
	wrk->qsl = bo->qsl;
	QCL_TaskEnter(bo->privs);

	stp = F_STP_MKBEREQ;
	while (stp != F_STP_DONE) {
		QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
		qbf_check_boc(oc);
		// The state and the pointer move together: the client request may be used only while the
		// state is BOS_INVALID, and must have been let go in any later one.
		if (boc_state(oc->boc) == BOS_INVALID)
			QCHECK_OBJ_NN(bo->req, REQ_MAGIC);
		else
			QCHECK(bo->req == NULL);
		QCHECK_NN(stp->name);
		QCHECK_NN(stp->func);
		stp = stp->func(wrk, bo);
	}

	// The program's per-task data is released while the messages still exist, and the messages
	// before the context that holds them.
	QCHECK(bo->director_state == DIR_S_NULL);
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	QCL_Bo2Ctx(&ctx, bo);
	QCL_TaskLeave(&ctx, bo->privs);
	http_Teardown(bo->bereq);
	http_Teardown(bo->beresp);
	if (bo->bereq_body != NULL)
		(void)HSH_DerefObjCore(wrk, &bo->bereq_body, 0);

	if (boc_state(oc->boc) == BOS_FINISHED) {
		QCHECK(!(oc_flags(oc) & OC_F_FAILED));
		QSLb(bo->qsl, SLT_Length, "%ju",
		    (uintmax_t)ObjGetLen(wrk, oc));
	}

	if (bo->stale_oc != NULL)
		(void)HSH_DerefObjCore(wrk, &bo->stale_oc, 0);
	wrk->qsl = NULL;
	// Drops the task's hold on the busy state; QBF_Fetch drops its own separately, in either
	// order.
	HSH_DerefBoc(wrk, oc);
	SES_Rel(bo->sp);
	QBO_ReleaseReraZad(wrk, &bo);
	THR_SetRerazad(NULL);
}

// Starts a fetch and waits until the client can go on: for a background fetch until the request is
// no longer used, otherwise until the object streams or has failed. The caller must hold a
// reference to the busy object; a background fetch consumes it, the other modes leave it with the
// caller.
void
QBF_Fetch(struct worker *wrk, struct req *req, struct objcore *oc,
    struct objcore *oldoc, enum qbf_mode mode)
{
	struct rerazad *bo;
	struct boc *boc;
	enum task_prio prio;
	const char *how;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc_flags(oc) & OC_F_BUSY);
	QCHECK_OBJ_ORNULL(oldoc, OBJCORE_MAGIC);
	if (oldoc != NULL)
		QCHECK(oc_refcnt(oldoc) > 0);

	bo = QBO_GetReraZad(wrk, req);
	QCHECK_OBJ_NN(bo->qcl, QCL_MAGIC);
	// A hold for this function, so the busy state can still be read after the task has finished.
	// It is released at the end, on both paths.
	boc = HSH_RefBoc(oc);
	QCHECK_OBJ_NN(boc, BOC_MAGIC);

	switch (mode) {
	case QBF_NORMAL:
		how = "fetch";
		prio = TASK_QUEUE_BO;
		break;
	case QBF_PASS:
		how = "pass";
		prio = TASK_QUEUE_BO;
		bo->uncacheable = 1;
		break;
	case QBF_BACKGROUND:
		how = "bgfetch";
		prio = TASK_QUEUE_BG;
		bo->is_bgfetch = 1;
		break;
	default:
		QWRONG("Wrong fetch mode");
	}
	bo->is_hitmiss = req->is_hitmiss;
	bo->is_hitpass = req->is_hitpass;
	bo->trace = req->trace;

	QSLb(bo->qsl, SLT_Begin, "bereq %ju %s",
	    (uintmax_t)QXID_Ident(req->qsl->wid), how);
	QSLb(bo->qsl, SLT_QCL_use, "%s", QCL_Name(bo->qcl));
	QSLb(req->qsl, SLT_Link, "bereq %ju %s",
	    (uintmax_t)QXID_Ident(bo->qsl->wid), how);

	THR_SetRerazad(bo);
	bo->sp = req->sp;
	SES_Ref(bo->sp);
	// Lookups of other requests compare it under the head's lock.
	Lck_Lock(&oc->objhead->mtx);
	oc->boc->vary = req->vary_b;
	Lck_Unlock(&oc->objhead->mtx);
	// The record belongs to the busy state from here on, so the request must no longer refer to
	// it.
	req->vary_b = NULL;
	bo->vary_room = req->vary_room;

	// The task gets references of its own to the new and the stale object before it is queued, as
	// it may run, and even finish, before Pool_Task returns.
	HSH_Ref(oc);
	QCHECK(bo->fetch_objcore == NULL);
	bo->fetch_objcore = oc;
	QCHECK(bo->stale_oc == NULL);
	if (oldoc != NULL) {
		HSH_Ref(oldoc);
		bo->stale_oc = oldoc;
	}
	QCHECK(bo->req == NULL);
	bo->req = req;

	bo->fetch_task.func = qbf_fetch_thread;
	bo->fetch_task.priv = bo;
	if (Pool_Task(wrk->pool, &bo->fetch_task, prio)) {
		// Only background work is refused; the client goes on with
		// the stale object it has.
		wrk->stats->bgfetch_no_thread++;
		QSLb(bo->qsl, SLT_FetchError,
		    "No thread available for bgfetch");
		// qbf_stp_fail wakes whoever waits on the object. The lines after it undo what the task
		// would have released at its end: the stale reference, the busy state, the session and the
		// context.
		bo->wrk = req->wrk;
		(void)qbf_stp_fail(req->wrk, bo);
		if (bo->stale_oc != NULL)
			(void)HSH_DerefObjCore(wrk, &bo->stale_oc, 0);
		HSH_DerefBoc(wrk, oc);
		SES_Rel(bo->sp);
		THR_SetRerazad(NULL);
		bo->req = NULL;
		QBO_ReleaseReraZad(wrk, &bo);
	} else {
		// The task owns the context now.
		bo = NULL;
		THR_SetRerazad(NULL);
		if (mode == QBF_BACKGROUND) {
			// The task reads the client request until this state, so it must not be touched
			// before. Only then is what remains of the request body dropped.
			ObjWaitState(oc, BOS_REQ_DONE);
			(void)QRB_Ignore(req);
		} else {
			ObjWaitState(oc, BOS_STREAM);
			if (boc_state(boc) == BOS_FAILED)
				QCHECK(oc_flags(oc) & OC_F_FAILED);
			else
				QCHECK(!(oc_flags(oc) & OC_F_BUSY));
		}
	}

	qbf_req_ts(wrk, req, "Fetch");
	QCHECK(oc->boc == boc);
	HSH_DerefBoc(wrk, oc);
	// The client of a background fetch delivers the stale object and has no use for the new one.
	if (mode == QBF_BACKGROUND)
		(void)HSH_DerefObjCore(wrk, &oc, -1);
}

/*--------------------------------------------------------------------
 * Rollback of the backend request from a program.
 */

void
Bereq_Rollback(const struct qrt_ctx *ctx)
{
	// Puts the backend request back to its template in the middle of a program method. Any
	// response is closed first, and the program's per-task data is ended and begun afresh, because
	// both may use workspace that the rollback at the end takes back.
	struct rerazad *bo;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);

	// Unread body bytes would spoil the connection for the next request, so it is closed. With no
	// body, or one already taken, nothing is left on it.
	if (bo->htc != NULL && bo->htc->body_status != BS_NONE &&
	    bo->htc->body_status != BS_TAKEN)
		bo->htc->doclose = SC_RESP_CLOSE;
	qbf_cleanup(bo);
	QCL_TaskLeave(ctx, bo->privs);
	QCL_TaskEnter(bo->privs);
	HTTP_Clone(bo->bereq, bo->bereq0);
	// bereq is rebuilt: the sender's copy of it is gone with the
	// workspace it lives on.
	bo->bereq_orig = NULL;
	bo->qfp_filter_list = NULL;
	bo->err_reason = NULL;
	// The snapshot from qbf_stp_mkbereq has to exist; pointers to anything allocated on the
	// workspace after it are invalid once the rollback is done.
	QCHECK(bo->ws_bo != 0);
	WS_Rollback(bo->ws, bo->ws_bo);
}
