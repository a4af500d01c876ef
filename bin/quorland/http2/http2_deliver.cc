// Responses over HTTP/2: the head as an HPACK block that needs no table on
// the client's side, the body as DATA frames pushed by the delivery chain,
// and bare status answers.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "qas.h"
#include "qcl.h"
#include "qdp.h"
#include "qh2.h"
#include "qhsh.h"
#include "qht.h"
#include "qhttp.h"
#include "qlck.h"
#include "qobj.h"
#include "qreq.h"
#include "qrt.h"
#include "qsc.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"
#include "http2/http2.h"

/*--------------------------------------------------------------------
 * The static names, each with its colon, and where each first byte starts.
 */

struct hpack_static {
	uint8_t			idx;
	const char		*name;
	const char		*val;
};

#define HP_ROWS		(QHT_STATIC_LEN + 2)

static struct hpack_static hp_static[HP_ROWS];
static char hp_names[QHT_STATIC_LEN + 1][32];
static const struct hpack_static *hp_idx[256];

void
Q2D_Init(void)
{
	unsigned u;

	hp_static[0] = {0, "", ""};
	for (u = 1; u <= QHT_STATIC_LEN; u++) {
		QCHECK(qht_static_table[u].namelen + 2 <= sizeof hp_names[u]);
		memcpy(hp_names[u], qht_static_table[u].name,
		    qht_static_table[u].namelen);
		hp_names[u][qht_static_table[u].namelen] = ':';
		hp_names[u][qht_static_table[u].namelen + 1] = '\0';
		hp_static[u] = {(uint8_t)u, hp_names[u],
		    qht_static_table[u].value};
	}
	hp_static[HP_ROWS - 1] = {0, "\xff:", ""};
	memset(hp_idx, 0, sizeof hp_idx);
	for (u = 1; u < HP_ROWS; u++) {
		uint8_t c = (uint8_t)hp_static[u].name[0];

		if (hp_idx[c] == NULL)
			hp_idx[c] = &hp_static[u];
	}
}

/*--------------------------------------------------------------------
 * The encoder.
 */

// An integer with an n-bit prefix whose upper bits are pfx.
static void
h2_enc_int(struct qsb *qsb, uint8_t pfx, unsigned n, uint64_t v)
{
	unsigned max = (1U << n) - 1;

	if (v < max) {
		QSB_putc(qsb, pfx | (uint8_t)v);
		return;
	}
	QSB_putc(qsb, pfx | (uint8_t)max);
	v -= max;
	while (v >= 0x80) {
		QSB_putc(qsb, (uint8_t)(0x80 | (v & 0x7f)));
		v >>= 7;
	}
	QSB_putc(qsb, (uint8_t)v);
}

void
h2_enc_status(struct qsb *qsb, unsigned status)
{
	char buf[4];

	QCHECK(status >= 100 && status <= 999);
	switch (status) {
	case 200: QSB_putc(qsb, 0x88); return;
	case 204: QSB_putc(qsb, 0x89); return;
	case 206: QSB_putc(qsb, 0x8a); return;
	case 304: QSB_putc(qsb, 0x8b); return;
	case 400: QSB_putc(qsb, 0x8c); return;
	case 404: QSB_putc(qsb, 0x8d); return;
	case 500: QSB_putc(qsb, 0x8e); return;
	default: break;
	}
	QSB_putc(qsb, 0x18);
	QSB_putc(qsb, 0x03);
	(void)snprintf(buf, sizeof buf, "%03u", status);
	QSB_bcat(qsb, buf, 3);
}

// The static row of a header's name (with its colon), or null.
static const struct hpack_static *
h2_enc_find(const char *hdr, size_t nl)
{
	const struct hpack_static *hps;
	int c;

	hps = hp_idx[(uint8_t)tolower((uint8_t)hdr[0])];
	if (hps == NULL)
		return (NULL);
	for (; hps->idx != 0; hps++) {
		c = strncasecmp(hps->name, hdr, nl);
		if (c == 0)
			return (hps);
		if (c > 0)
			return (NULL);
	}
	return (NULL);
}

// Connection-specific names the well-known headers do not flag for
// HTTP/2 (no origin's TE reaches a response, but a program may set one):
// an HTTP/2 client refuses a response that carries one.
static bool
h2_enc_conn_only(const char *hdr, size_t nl)
{
	static const char * const names[] = { "Proxy-Connection:", "TE:" };

	for (const char *n : names)
		if (strlen(n) == nl && !strncasecmp(n, hdr, nl))
			return (true);
	return (false);
}

void
h2_enc_resp(struct qsb *qsb, const struct http *hp, struct qsl_log *qsl)
{
	const struct hpack_static *hps;
	const char *h, *c, *v, *e;
	size_t nl;
	unsigned u;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(hp->status % 1000 >= 100);
	h2_enc_status(qsb, hp->status % 1000);
	for (u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (QSB_error(qsb))
			break;
		h = hp->hd[u].b;
		if (h == NULL)
			continue;
		c = strchr(h, ':');
		QCHECK_NN(c);
		nl = (size_t)(c - h) + 1;
		if (http_IsFiltered(hp, u, HDRFLG_CONN_SPECIFIC) ||
		    h2_enc_conn_only(h, nl))
			continue;
		hps = h2_enc_find(h, nl);
		if (hps != NULL) {
			if (qsl != NULL)
				QSLb(qsl, SLT_Debug, "HP {%d, \"%s\", \"%s\"} <%s>",
				    hps->idx, hps->name, hps->val, h);
			if (hps->idx < 15)
				QSB_putc(qsb, hps->idx);
			else
				h2_enc_int(qsb, 0x10, 4, hps->idx);
		} else {
			QSB_putc(qsb, 0x10);
			h2_enc_int(qsb, 0x00, 7, nl - 1);
			for (v = h; v < c; v++)
				QSB_putc(qsb, tolower((uint8_t)*v));
		}
		v = c + 1;
		while (*v == ' ' || *v == '\t' || *v == '\r' || *v == '\n')
			v++;
		e = hp->hd[u].e != NULL ? hp->hd[u].e : v + strlen(v);
		h2_enc_int(qsb, 0x00, 7, (uint64_t)(e - v));
		QSB_bcat(qsb, v, e - v);
	}
}

/*--------------------------------------------------------------------
 * Delivery.
 */

static const uint8_t h2_500_resp[] = {
	0x8e,
	0x1f, 0x0d, 0x01, '0',
	0x1f, 0x27, 0x07, 'Q', 'u', 'o', 'r', 'l', 'a', 'n',
};

static int
h2_qdp_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	(void)oc;
	QCHECK_NN(ctx);
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	QCHECK_OBJ_NN(static_cast<struct h2_req *>(*priv), H2_REQ_MAGIC);
	return (0);
}

// The kept-back header block on its own, the turn held.
static void
h2_send_held(struct worker *wrk, struct h2_req *r2)
{
	struct h2_held *hd = r2->held;

	QCHECK_NN(hd);
	r2->held = NULL;
	H2_Send(wrk, r2, H2_F_HEADERS, hd->flags, hd->len, hd->blk,
	    hd->counter);
}

static int
h2_qdp_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(*priv), H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, qdc->wrk, WORKER_MAGIC);
	if (h2_ld(h2->error) != NULL || h2_ld(r2->error) != NULL)
		return (-1);
	if (len == 0 && (r2->held == NULL || act != QDP_END))
		return (0);
	H2_Send_Get(wrk, h2, r2);
	qdc->bytes_done = 0;
	// A small object goes out whole, its headers, body and end in one
	// write and one turn.
	if (r2->held != NULL && !H2_Send_Held(wrk, r2, ptr, (uint32_t)len,
	    act == QDP_END, &qdc->bytes_done))
		h2_send_held(wrk, r2);
	if (r2->held == NULL && !r2->sent_end && len > 0 &&
	    qdc->bytes_done == 0)
		H2_Send(wrk, r2, H2_F_DATA, H2FF_NONE, (uint32_t)len, ptr,
		    &qdc->bytes_done);
	H2_Send_Rel(h2, r2);
	return (0);
}

static int
h2_qdp_fini(struct qdp_ctx *qdc, void **priv)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(*priv), H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, qdc->wrk, WORKER_MAGIC);
	*priv = NULL;
	if (h2_ld(r2->error) != NULL || r2->sent_end)
		return (0);
	H2_Send_Get(wrk, h2, r2);
	if (r2->held != NULL)
		h2_send_held(wrk, r2);
	if (qdc->retval < 0) {
		Lck_Lock(&h2->sess->mtx);
		h2_st(r2->error, H2SE_INTERNAL_ERROR);
		Lck_Unlock(&h2->sess->mtx);
		H2_Send_RST(wrk, h2, r2, r2->stream, H2SE_INTERNAL_ERROR);
	} else {
		H2_Send(wrk, r2, H2_F_DATA, H2FF_DATA_END_STREAM, 0, NULL,
		    NULL);
	}
	H2_Send_Rel(h2, r2);
	return (0);
}

static const struct qdp h2_qdp[1] = {{
	.name =		"H2B",
	.init =		h2_qdp_init,
	.bytes =	h2_qdp_bytes,
	.fini =		h2_qdp_fini,
}};

/*--------------------------------------------------------------------
 * Parked responses.
 *
 * A body without processors goes from the stored object straight to DATA
 * frames, as far as the client's windows let it: once they are shut, what
 * is left waits on the connection (the object and how far it got), and
 * the request's task ends as an HTTP/1 delivery ends once the socket has
 * taken the last write. The client's WINDOW_UPDATE makes it ready; one
 * task of the connection (its sender) then sends the ready ones in turn,
 * so a slowly read response holds no thread while it waits, only its
 * request and, for a busy object, its place in the transit buffer. A busy
 * object that has nothing stored beyond what went out waits for its fetch
 * on a task of its own, as an HTTP/1 delivery waits for it.
 */

// What one stream sends before the sender turns to the next ready one.
static constexpr uint64_t H2_PARK_QUANTUM = 65536;

static void h2_park_task(struct worker *wrk, void *priv);

// Its object given back: a private one that was not read to its end has
// its fetch abandoned, as a delivery chain's close does. The lock not
// held.
static void
h2_park_release(struct worker *wrk, struct h2_park *pk)
{
	if (pk->oc == NULL)
		return;
	HSH_Cancel(wrk, pk->oc, pk->boc);
	if (pk->boc != NULL) {
		HSH_DerefBoc(wrk, pk->oc);
		pk->boc = NULL;
	}
	(void)HSH_DerefObjCore(wrk, &pk->oc, -1);
}

// Whether giving the object back would wait for its fetch: one that is
// cancelled (see HSH_Cancel) and still being fetched, which may be waiting
// on its origin for up to between_bytes_timeout.
static int
h2_park_busy(const struct h2_park *pk)
{
	if (pk->oc == NULL || pk->boc == NULL)
		return (0);
	if (!(oc_flags(pk->oc) & (OC_F_PRIVATE | OC_F_HFM | OC_F_HFP)))
		return (0);
	return (boc_state(pk->boc) < BOS_FINISHED);
}

// A deleted stream's object given back where waiting for its fetch holds
// up no connection; the record, out of its session, goes with it.
static void
h2_park_reap(struct worker *wrk, void *priv)
{
	struct h2_req *r2;

	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(priv), H2_REQ_MAGIC);
	h2_park_release(wrk, &r2->park);
	QFINI_OBJ(r2);
	free(r2);
}

int
h2_park_drop(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(!r2->scheduled);
	QCHECK(r2->park.state != H2P_RUN);
	// The receive thread never waits on an origin: a reset, a closing
	// connection or send_timeout goes on at once, and the fetch is told
	// to stop by a task (without one it is waited for here).
	if (h2_park_busy(&r2->park)) {
		r2->park_task.func = h2_park_reap;
		r2->park_task.priv = r2;
		if (Pool_Task(h2->sess->pool, &r2->park_task,
		    TASK_QUEUE_STR) == 0)
			return (1);
	}
	h2_park_release(wrk, &r2->park);
	r2->park.state = H2P_NONE;
	return (0);
}

// Whether the sender is to be started: a ready stream without a thread
// and no sender running. Marks it running, which keeps the session until
// it ends. Lock held.
int
h2_park_want(struct h2_sess *h2)
{
	struct h2_req *r2;

	Lck_AssertHeld(&h2->sess->mtx);
	if (h2->park_running)
		return (0);
	QTAILQ_FOREACH(r2, &h2->parkq, park_list)
		if (r2->park.state == H2P_READY && !r2->scheduled)
			break;
	if (r2 == NULL)
		return (0);
	h2->park_running = 1;
	return (1);
}

static void
h2_park_run(struct worker *wrk, void *priv)
{
	struct h2_sess *h2;
	struct h2_req *r2;

	QCAST_OBJ_NN(h2, static_cast<struct h2_sess *>(priv), H2_SESS_MAGIC);
	Lck_Lock(&h2->sess->mtx);
	QCHECK(h2->park_running);
	while (1) {
		QTAILQ_FOREACH(r2, &h2->parkq, park_list)
			if (r2->park.state == H2P_READY && !r2->scheduled)
				break;
		if (r2 == NULL)
			break;
		QTAILQ_REMOVE(&h2->parkq, r2, park_list);
		r2->park.state = H2P_RUN;
		h2_take(h2, r2);
		Lck_Unlock(&h2->sess->mtx);
		h2_park_send(wrk, h2, r2, 0, 0);
		Lck_Lock(&h2->sess->mtx);
	}
	h2->park_running = 0;
	// a session that ends waits for its sender
	if (h2->cond != NULL)
		QCHECK_Z(pthread_cond_signal(h2->cond));
	Lck_Unlock(&h2->sess->mtx);
}

// Starts the sender that h2_park_want marked running; the lock not held.
void
h2_park_start(struct h2_sess *h2)
{
	struct pool_task *pt;

	pt = &h2->req0->park_task;
	pt->func = h2_park_run;
	pt->priv = h2;
	if (Pool_Task(h2->sess->pool, pt, TASK_QUEUE_STR) == 0)
		return;
	// No thread now: the sweep looks again.
	Lck_Lock(&h2->sess->mtx);
	h2->park_running = 0;
	if (h2->cond != NULL)
		QCHECK_Z(pthread_cond_signal(h2->cond));
	Lck_Unlock(&h2->sess->mtx);
}

void
h2_park_kick(struct h2_sess *h2)
{
	int k;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	Lck_Lock(&h2->sess->mtx);
	k = h2_park_want(h2);
	Lck_Unlock(&h2->sess->mtx);
	if (k)
		h2_park_start(h2);
}

int
h2_park_winupd(struct h2_sess *h2, struct h2_req *r2)
{
	struct h2_req *p;
	int kick = 0;

	Lck_AssertHeld(&h2->sess->mtx);
	if (r2 != h2->req0) {
		if (r2->park.state != H2P_WAIT ||
		    !h2_win_open(h2, r2, r2->park.need))
			return (0);
		r2->park.state = H2P_READY;
		return (!r2->scheduled);
	}
	QTAILQ_FOREACH(p, &h2->parkq, park_list) {
		if (p->park.state == H2P_WAIT &&
		    h2_win_open(h2, p, p->park.need)) {
			p->park.state = H2P_READY;
			kick |= !p->scheduled;
		}
	}
	return (kick);
}

// A parked body of an object the cache does not keep has its fetch held
// back by its reader (transit_buffer): that fetch keeps a thread and an
// origin connection until the reader is near its end, as a slow HTTP/1
// reader's fetch does. The connection counts such fetches, and its further
// fetches wait on the gate while they fill the bound (h2_fetch_gate), so
// that a client reading a hundred of them slowly holds what a slow HTTP/1
// reader holds, not a hundred fetches. Counted until the fetch ends or the
// stream does. Lock held.
static void
h2_park_count(struct h2_sess *h2, struct h2_req *r2)
{
	const struct boc *boc = r2->park.boc;

	if (r2->park.fetching || boc == NULL || boc->transit_buffer == 0 ||
	    boc_state(boc) >= BOS_FINISHED)
		return;
	r2->park.fetching = 1;
	h2->park_fetching++;
}

int
h2_park_uncount(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	if (!r2->park.fetching)
		return (0);
	r2->park.fetching = 0;
	QCHECK(h2->park_fetching > 0);
	h2->park_fetching--;
	return ((h2->stream_waiting > 0 || h2->stream_gated > 0) &&
	    h2_ld(h2->error) == NULL);
}

// Its fetch no longer counts: the requests waiting for that place start.
// The caller holds the stream (RUN), which keeps the session; the lock not
// held.
static void
h2_park_unfetch(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	int kick;

	Lck_Lock(&h2->sess->mtx);
	kick = h2_park_uncount(h2, r2);
	Lck_Unlock(&h2->sess->mtx);
	if (kick)
		h2_sched_kick(wrk, h2);
}

// The thread sending a parked stream lets it go: parked to wait, ready for
// the sender, or done. The request's own task (own) keeps the stream
// until it ends; any other thread gives it back now, and a stream done is
// closed for the sweep to delete. Lock held; 1 when the caller is to start
// the sender once the lock is let go.
static int
h2_park_let_go(struct h2_sess *h2, struct h2_req *r2, enum h2_park_e st,
    int own)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(r2->park.state == H2P_RUN);
	r2->park.state = st;
	if (own)
		r2->park.own_left = st == H2P_WAIT || st == H2P_READY;
	if (st == H2P_WAIT || st == H2P_READY) {
		QTAILQ_INSERT_TAIL(&h2->parkq, r2, park_list);
		h2_park_count(h2, r2);
	}
	if (st == H2P_DONE)
		r2->park_t_end = QTIM_real();
	if (own)
		return (0);
	h2_give_back(h2, r2);
	if (st == H2P_DONE) {
		r2->state = H2_S_CLOSED;
		h2_st(h2->do_sweep, 1);
	}
	if (h2->cond != NULL)
		QCHECK_Z(pthread_cond_signal(h2->cond));
	return (st == H2P_READY ? h2_park_want(h2) : 0);
}

// What a parked body's bytes are counted in: its request's accounting, or
// once the request has been let go, the stream's. Only the thread sending
// it reads the pointer: the request is let go by its own task, before any
// other may send.
static struct acct_req *
h2_park_acct(struct h2_req *r2)
{
	if (r2->req == NULL)
		return (&r2->park_acct);
	QCHECK_OBJ(r2->req, REQ_MAGIC);
	return (&r2->req->acct);
}

// The kept-back header block goes out, with the first piece when both fit;
// 1 when the piece went with it. The turn is taken here.
static int
h2_park_held(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    const void *ptr, uint32_t len, int end)
{
	int r;

	H2_Send_Get(wrk, h2, r2);
	r = H2_Send_Held(wrk, r2, ptr, len, end, &h2_park_acct(r2)->resp_bodybytes);
	if (!r)
		h2_send_held(wrk, r2);
	H2_Send_Rel(h2, r2);
	return (r);
}

// Sends what the windows let go of a parked body, from where it got to,
// by the request's own task (own; it waits for the fetch itself), the
// connection's sender, or a task waiting for the fetch (may_wait).
void
h2_park_send(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    int own, int may_wait)
{
	struct h2_park *pk = &r2->park;
	struct acct_req *acct;
	const void *ptr;
	size_t len;
	uint64_t sent = 0;
	uint32_t mfs, n;
	int64_t w;
	int rv, end, start, fetched = 0;
	h2_error h2e;
	// what the fetch had brought when last looked at: a range of a busy
	// object may begin beyond it, and the wait is for bytes past it
	uint64_t seen = pk->len >= 0 ? 0 : UINT64_MAX;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	acct = h2_park_acct(r2);
	QCHECK(pk->state == H2P_RUN);
	QCHECK_OBJ_NN(pk->oc, OBJCORE_MAGIC);
	while (!r2->sent_end && h2_errcheck(r2, h2) == NULL) {
		if (!own && sent >= H2_PARK_QUANTUM) {
			Lck_Lock(&h2->sess->mtx);
			start = h2_park_let_go(h2, r2, H2P_READY, own);
			Lck_Unlock(&h2->sess->mtx);
			if (start)
				h2_park_start(h2);
			return;
		}
		rv = ObjReadAt(wrk, pk->oc, pk->boc, pk->off, &pk->base, &ptr,
		    &len, pk->final);
		if (rv == 2) {
			// Waiting for the origin, not the client: on a task of
			// its own, as an HTTP/1 delivery waits, never on the
			// connection's sender.
			if (!may_wait) {
				r2->park_task.func = h2_park_task;
				r2->park_task.priv = r2;
				if (Pool_Task(h2->sess->pool, &r2->park_task,
				    TASK_QUEUE_STR) == 0)
					return;
				may_wait = 1;
			}
			seen = ObjWaitExtend(wrk, pk->oc,
			    std::min(pk->off, seen));
			continue;
		}
		// a fetch that ended short of the range fails it, as the
		// range processor does
		if (rv == 1 && pk->len >= 0 && pk->off < (uint64_t)pk->len)
			rv = -1;
		if (rv < 0) {
			Lck_Lock(&h2->sess->mtx);
			if (r2->error == NULL)
				h2_st(r2->error, H2SE_INTERNAL_ERROR);
			Lck_Unlock(&h2->sess->mtx);
			H2_Send_Get(wrk, h2, r2);
			if (r2->held != NULL)
				r2->held = NULL;
			if (!h2_ld(r2->rst_sent)) {
				H2_Send_RST(wrk, h2, r2, r2->stream,
				    H2SE_INTERNAL_ERROR);
				h2_st(r2->rst_sent, 1);
			}
			H2_Send_Rel(h2, r2);
			break;
		}
		if (rv == 1) {
			if (r2->held != NULL &&
			    h2_park_held(wrk, h2, r2, NULL, 0, 1))
				break;
			H2_Send_Get(wrk, h2, r2);
			H2_Send(wrk, r2, H2_F_DATA, H2FF_DATA_END_STREAM, 0, NULL,
			    NULL);
			r2->sent_end = 1;
			H2_Send_Rel(h2, r2);
			break;
		}
		QCHECK(len > 0);
		// a range ends before the object does
		if (pk->len >= 0 && len > (uint64_t)pk->len - pk->off)
			len = (size_t)((uint64_t)pk->len - pk->off);
		Lck_Lock(&h2->sess->mtx);
		mfs = h2->remote_settings.max_frame_size;
		Lck_Unlock(&h2->sess->mtx);
		n = len < mfs ? (uint32_t)len : mfs;
		if (r2->held != NULL) {
			end = pk->len >= 0 && pk->off + n == (uint64_t)pk->len;
			if (h2_park_held(wrk, h2, r2, ptr, n, end)) {
				h2_st(r2->t_took, QTIM_real());
				pk->off += n;
				sent += n;
				if (pk->boc != NULL)
					ObjDelivered(pk->oc, pk->off);
			}
			continue;
		}
		Lck_Lock(&h2->sess->mtx);
		w = h2_win_take(h2, r2, n);
		if (w == 0) {
			if (h2_errcheck(r2, h2) != NULL) {
				Lck_Unlock(&h2->sess->mtx);
				break;
			}
			pk->need = n;
			(void)h2_park_let_go(h2, r2, H2P_WAIT, own);
			Lck_Unlock(&h2->sess->mtx);
			return;
		}
		end = pk->len >= 0 && pk->off + (uint64_t)w == (uint64_t)pk->len;
		if (end && r2->counted) {
			QCHECK(h2->open_streams > 0);
			h2->open_streams--;
			r2->counted = 0;
		}
		Lck_Unlock(&h2->sess->mtx);
		H2_Send_Get(wrk, h2, r2);
		H2_Send_Frame(wrk, h2, H2_F_DATA,
		    end ? H2FF_DATA_END_STREAM : H2FF_NONE, (uint32_t)w,
		    r2->stream, ptr);
		H2_Send_Rel(h2, r2);
		h2_st(r2->t_took, QTIM_real());
		acct->resp_bodybytes += (uint64_t)w;
		pk->off += (uint64_t)w;
		sent += (uint64_t)w;
		if (end)
			r2->sent_end = 1;
		if (pk->boc != NULL) {
			ObjDelivered(pk->oc, pk->off);
			// its fetch has let go of its thread and origin
			if (!fetched && boc_state(pk->boc) >= BOS_FINISHED) {
				fetched = 1;
				h2_park_unfetch(wrk, h2, r2);
			}
		}
	}

	h2e = h2_errcheck(r2, h2);
	if (h2e != NULL && h2e->val == H2SE_CANCEL->val &&
	    !h2_ld(r2->rst_sent)) {
		H2_Send_Get(wrk, h2, r2);
		H2_Send_RST(wrk, h2, r2, r2->stream, h2e);
		h2_st(r2->rst_sent, 1);
		H2_Send_Rel(h2, r2);
	}
	// No thread that sends it waits for a cancelled fetch either: the
	// stream's deletion gives the object back.
	if (!h2_park_busy(pk))
		h2_park_release(wrk, pk);
	// while it holds the stream, which keeps the session
	h2_park_unfetch(wrk, h2, r2);
	Lck_Lock(&h2->sess->mtx);
	(void)h2_park_let_go(h2, r2, H2P_DONE, own);
	Lck_Unlock(&h2->sess->mtx);
}

static void
h2_park_task(struct worker *wrk, void *priv)
{
	struct h2_req *r2;
	struct h2_sess *h2;

	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(priv), H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	h2_park_send(wrk, h2, r2, 0, 1);
}

// Room for what the stream adds to its request's records: its last time
// stamp, ReqAcct and End.
static constexpr size_t H2_PARK_LOG_ROOM = 512;

// The records the request logged stay with the stream, in a buffer of
// their size, and go out with its last ones in one batch: a log reader
// sees the transaction whole, however long the client reads. The
// request's own "Resp" time stamp, which says when its task ended, is
// left out: the stream's says when its last byte went.
static void
h2_park_keep_log(struct h2_req *r2, struct req *req)
{
	struct qsl_log *qsl = req->qsl, *pl = &r2->park_log;
	const uint32_t *p, *skip = NULL;
	size_t used, n;
	uint32_t *b;

	for (p = qsl->wlb; p < qsl->wlp; p += QSL_WORDS(QSL_LEN(p)))
		if (QSL_TAG(p) == (unsigned)SLT_Timestamp && QSL_LEN(p) > 5 &&
		    !memcmp(QSL_DATA(p), "Resp:", 5))
			skip = p;
	used = (size_t)(qsl->wlp - qsl->wlb) * 4;
	b = static_cast<uint32_t *>(malloc(used + H2_PARK_LOG_ROOM));
	QCHECK_NN(b);
	QSL_Setup(pl, b, used + H2_PARK_LOG_ROOM);
	if (skip == NULL) {
		memcpy(b, qsl->wlb, used);
		pl->wlp = b + used / 4;
		pl->wlr = qsl->wlr;
	} else {
		n = (size_t)(skip - qsl->wlb);
		memcpy(b, qsl->wlb, n * 4);
		p = skip + QSL_WORDS(QSL_LEN(skip));
		memcpy(b + n, p, (size_t)(qsl->wlp - p) * 4);
		pl->wlp = b + n + (size_t)(qsl->wlp - p);
		pl->wlr = qsl->wlr - 1;
	}
	pl->wid = qsl->wid;
	r2->park_t_first = req->t_first;
	r2->park_t_prev = req->t_prev;
	// the records are the stream's now
	qsl->wlp = qsl->wlb;
	qsl->wlr = 0;
}

// A parked body may go out as slowly as its client reads: the request,
// whose task has ended, is let go with its workspace, header sets and log
// buffer, and the stream keeps only what the rest of the body needs, as an
// HTTP/1 connection waiting on its client keeps no more than its session.
// Its log transaction stays open: ReqAcct and End go out with the stream,
// counting every byte sent.
void
h2_park_detach(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    struct req *req)
{
	struct h2_rxbuf *rxb;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	// A body sent whole (most) costs its task no look under the lock.
	if (!r2->park.own_left)
		return;
	Lck_Lock(&h2->sess->mtx);
	// The request's own task holds the stream (scheduled): no sender,
	// sweep or reset deletes it or sends from it meanwhile.
	QCHECK(r2->scheduled);
	if (!h2_parked(r2)) {
		Lck_Unlock(&h2->sess->mtx);
		return;
	}
	QCHECK(r2->req == req);
	QCHECK_Z(r2->held);
	r2->req = NULL;
	// a body read whole: its ring may be on the workspace going now
	rxb = r2->rxbuf;
	r2->rxbuf = NULL;
	Lck_Unlock(&h2->sess->mtx);
	if (rxb != NULL)
		h2_rxbuf_free(wrk, rxb);

	// a panic from here on must not show a request being let go
	THR_SetRequest(NULL);
	h2_park_keep_log(r2, req);
	r2->park_wid = req->qsl->wid;
	r2->park_acct = req->acct;
	memset(&req->acct, 0, sizeof req->acct);
	req->qsl->wid.qxid = 0;
	// the connection's idle time is its receive thread's
	Req_CleanupStream(h2->sess, wrk, req);
	if (FEATURE(FEATURE_BUSY_STATS_RATE))
		WRK_AddStat(wrk);
	Req_Release(req);
}

void
h2_park_end(struct worker *wrk, struct h2_req *r2)
{
	const struct acct_req *a = &r2->park_acct;
	struct QSC_main_wrk *ds = wrk->stats;
	struct qsl_log *pl = &r2->park_log;
	qtim_real t_end;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(r2->req == NULL);
	if (pl->wlb == NULL)
		return;
	if (r2->park_wid.qxid != 0) {
		t_end = r2->park_t_end != 0 ? r2->park_t_end : QTIM_real();
		QSLb_ts(pl, "Resp", r2->park_t_first, &r2->park_t_prev, t_end);
		Req_AcctLog(pl, a);
		QSL_End(pl);
		r2->park_wid.qxid = 0;
		if (ds != NULL)
			Req_AcctCharge(ds, a);
	}
	free(pl->wlb);
	*pl = {};
	r2->park_acct = {};
}

// A body that no processor changes, or a range of a stored object (sent
// by offset, so that a client pausing a media download keeps its stream
// as a plain download does), of a request the client has sent whole, is
// parked rather than pushed through the chain: 1 when it was (sent whole,
// parked, or given up), 0 for the chain.
static int
h2_park_begin(struct req *req, struct h2_req *r2, struct boc *boc)
{
	struct h2_sess *h2 = r2->h2sess;
	struct h2_park *pk = &r2->park;
	struct objcore *oc = req->objcore;
	ssize_t lo = 0, end = -1;
	int ok;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (!QTAILQ_EMPTY(&req->qdc->qdp) &&
	    ((oc_flags(oc) & (OC_F_FAILED | OC_F_PRIVATE | OC_F_HFM |
	    OC_F_HFP)) || !QDP_RangeOnly(req->qdc, &lo, &end)))
		return (0);
	Lck_Lock(&h2->sess->mtx);
	ok = r2->state == H2_S_CLOS_REM && pk->state == H2P_NONE;
	if (ok)
		pk->state = H2P_RUN;
	Lck_Unlock(&h2->sess->mtx);
	if (!ok)
		return (0);
	HSH_Ref(oc);
	pk->oc = oc;
	pk->boc = boc != NULL ? HSH_RefBoc(oc) : NULL;
	pk->off = (uint64_t)lo;
	pk->base = 0;
	pk->final = (oc_flags(oc) & (OC_F_PRIVATE | OC_F_HFM | OC_F_HFP)) != 0;
	pk->len = pk->boc == NULL && !(oc_flags(oc) & OC_F_FAILED) ?
	    (int64_t)ObjGetLen(req->wrk, oc) : -1;
	if (end >= 0)
		pk->len = end;
	pk->need = 0;
	h2_st(r2->t_took, QTIM_real());
	h2_park_send(req->wrk, h2, r2, 1, 1);
	return (1);
}

void
h2_deliver(struct req *req, struct boc *boc, int sendbody)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;
	struct qrt_ctx ctx[1];
	struct qsb qsb[1];
	struct h2_held held;
	uint8_t hbuf[2048];
	uintptr_t ss;
	const void *blk;
	char *p;
	size_t sz;
	uint8_t flags;
	int err = 0, parked = 0;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(wrk, req->wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCHECK_OBJ_NN(req->resp, HTTP_MAGIC);

	QSLb(req->qsl, SLT_RespProtocol, "HTTP/2.0");
	(void)http_DoConnection(req->resp, SC_RESP_CLOSE);

	ss = WS_Snapshot(req->ws);
	WS_QSB_new(qsb, req->ws);
	h2_enc_resp(qsb, req->resp, req->qsl);
	p = WS_QSB_finish(qsb, req->ws, &sz);

	if (p == NULL) {
		QSLb(req->qsl, SLT_Error, "workspace_client overflow");
		QSLb(req->qsl, SLT_RespStatus, "500");
		QSLb(req->qsl, SLT_RespReason, "Internal Server Error");
		wrk->stats->client_resp_500++;
		blk = h2_500_resp;
		sz = sizeof h2_500_resp;
		flags = H2FF_HEADERS_END_HEADERS | H2FF_HEADERS_END_STREAM;
		sendbody = 0;
		err = 1;
	} else {
		blk = p;
		flags = H2FF_HEADERS_END_HEADERS;
		if (!sendbody)
			flags |= H2FF_HEADERS_END_STREAM;
	}

	QCHECK(wrk->q1l == NULL);
	// The receiving thread's sweep reads it under the session lock.
	Lck_Lock(&h2->sess->mtx);
	r2->t_send = req->t_prev;
	Lck_Unlock(&h2->sess->mtx);
	// A fetch counted from its start whose reader will not hold it back
	// (the cache keeps its object, or it came whole) gives its place up.
	// Only the stream's holder sets the flag.
	if (r2->park.fetching && (boc == NULL || boc->transit_buffer == 0 ||
	    boc_state(boc) >= BOS_FINISHED))
		h2_park_unfetch(wrk, h2, r2);
	QCHECK_Z(r2->held);
	r2->sent_end = 0;
	if (sendbody && !err && sz <= sizeof hbuf) {
		// Kept back for the body's first DATA: one write instead of
		// two, or three for an object that ends there.
		memcpy(hbuf, blk, sz);
		held = {hbuf, (uint32_t)sz, flags, &req->acct.resp_hdrbytes};
		r2->held = &held;
	} else {
		H2_Send_Get(wrk, h2, r2);
		H2_Send(wrk, r2, H2_F_HEADERS, flags, (uint32_t)sz, blk,
		    &req->acct.resp_hdrbytes);
		H2_Send_Rel(h2, r2);
	}
	WS_Reset(req->ws, ss);

	if (sendbody && !err) {
		parked = h2_park_begin(req, r2, boc);
		if (!parked) {
			Lck_Lock(&h2->sess->mtx);
			h2_cw_deliver(h2, r2, boc != NULL ? 2 : 1);
			Lck_Unlock(&h2->sess->mtx);
		}
		QINIT_OBJ(ctx, QRT_CTX_MAGIC);
		QCL_Req2Ctx(ctx, req);
		if (!parked && !QDP_Push(ctx, req->qdc, req->ws, h2_qdp, r2))
			(void)QDP_DeliverObj(req->qdc, req->objcore);
	}
	if (r2->held != NULL) {
		H2_Send_Get(wrk, h2, r2);
		h2_send_held(wrk, r2);
		H2_Send_Rel(h2, r2);
	}
	QCHECK(wrk->q1l == NULL);
	// A parked body keeps its own hold on the object: the chain, empty,
	// must not cancel its fetch.
	if (parked)
		(void)QDP_Close(req->qdc, NULL, NULL);
	else
		req->acct.resp_bodybytes += QDP_Close(req->qdc, req->objcore,
		    boc);
}

int
h2_minimal_response(struct req *req, uint16_t status)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;
	struct qsb *qsb;
	const char *reason;
	uint8_t flags;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, req->wrk, WORKER_MAGIC);
	QCHECK(status >= 100 && status <= 999);

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	h2_enc_status(qsb, status);
	QCHECK_Z(QSB_finish(qsb));

	reason = http_Status2Reason(status, NULL);
	QSLb(req->qsl, SLT_RespProtocol, "HTTP/2.0");
	QSLb(req->qsl, SLT_RespStatus, "%03d", status);
	QSLb(req->qsl, SLT_RespReason, "%s", reason);
	if (status >= 400)
		req->err_code = status;
	flags = H2FF_HEADERS_END_HEADERS;
	if (status >= 200)
		flags |= H2FF_HEADERS_END_STREAM;
	H2_Send_Get(wrk, h2, r2);
	H2_Send(wrk, r2, H2_F_HEADERS, flags, (uint32_t)QSB_len(qsb),
	    QSB_data(qsb), &req->acct.resp_hdrbytes);
	H2_Send_Rel(h2, r2);
	QSB_destroy(&qsb);
	return (0);
}
