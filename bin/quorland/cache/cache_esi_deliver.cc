// ESI delivery: the "esi" delivery processor walks an object's instruction
// stream over its stored bytes, runs every include as a sub-request on the
// same thread and hands the included bodies into the parent's chain. A
// gzip'd object goes out as one member built from stored compressed runs
// and included pieces, with a trailer combined from their CRCs: nothing is
// inflated or compressed again.
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qdp.h"
#include "qep.h"
#include "qgz_z.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qlck.h"
#include "qobj.h"
#include "qreq.h"
#include "qrt.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwrk.h"
#include "qxid.h"

#include "cache/cache_esi.h"
#include "cache/cache_filter.h"
#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

#define RES_ESI			0x10U

// Another level of includes needs about what the last one took; with no
// level measured yet, this much must be left.
#ifdef __SANITIZE_ADDRESS__
#define QED_STACK_FLOOR		(24 * 1024)
#else
#define QED_STACK_FLOOR		(12 * 1024)
#endif

// Includes a client request's tree may fetch per level max_esi_depth
// allows: a page of a hundred fragments, each with a few of its own, fits
// the default; a page that includes itself stops after a few hundred.
#define QED_INCLUDES_PER_LEVEL	128U

namespace {

const uint8_t gzip_hdr[] = {
	0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03
};

void qed_deliver(struct req *, struct boc *, int);
void qed_reembark(struct worker *, struct req *);
int qed_minimal_response(struct req *, uint16_t);

} // namespace

const struct transport QED_transport = {
	.magic =		TRANSPORT_MAGIC,
	.number =		0,
	.name =			"ESI_INCLUDE",
	.deliver =		qed_deliver,
	.reembark =		qed_reembark,
	.minimal_response =	qed_minimal_response,
	.list =			{},
};

namespace {

/*--------------------------------------------------------------------
 * How much stack the thread has left.
 */

thread_local uintptr_t qed_stack_lo;

// Bytes of the deepest include go up through one include processor per
// level, each below the last: the frame of the one in progress, and the
// largest distance seen between two of them.
thread_local uintptr_t qed_chain_sp;
thread_local size_t qed_chain_step;

size_t
qed_stack_left(void)
{
	pthread_attr_t attr;
	void *addr;
	size_t sz;
	char here;

	if (qed_stack_lo == 0) {
		if (pthread_getattr_np(pthread_self(), &attr) != 0)
			return (SIZE_MAX);
		if (pthread_attr_getstack(&attr, &addr, &sz) != 0)
			addr = NULL;
		(void)pthread_attr_destroy(&attr);
		if (addr == NULL)
			return (SIZE_MAX);
		qed_stack_lo = (uintptr_t)addr;
	}
	if ((uintptr_t)&here < qed_stack_lo)
		return (0);
	return ((uintptr_t)&here - qed_stack_lo);
}

/*--------------------------------------------------------------------
 * Includes.
 */

void
qed_reembark_(struct worker *wrk, struct req *req)
{
	struct ecx *ecx;

	(void)wrk;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(ecx, static_cast<struct ecx *>(req->transport_priv),
	    ECX_MAGIC);
	QCHECK_OBJ_NN(ecx->preq, REQ_MAGIC);
	QCHECK_OBJ_NN(ecx->preq->wrk, WORKER_MAGIC);
	Lck_Lock(&req->sp->mtx);
	ecx->woken = 1;
	if (pthread_cond_signal(&ecx->preq->wrk->cond) != 0)
		QWRONG("pthread_cond_signal(&ecx->preq->wrk->cond) failed");
	Lck_Unlock(&req->sp->mtx);
}

// Includes one client request may fetch over its whole tree.
static unsigned
qed_tree_max(void)
{
	return (QED_INCLUDES_PER_LEVEL * (unsigned)PAR(max_esi_depth));
}

void
qed_include(struct req *preq, const char *src, const char *host,
    struct ecx *ecx)
{
	struct worker *wrk;
	struct sess *sp;
	struct req *req;
	enum req_fsm_nxt s;
	qtim_real now;
	struct ecx *gecx;
	size_t need;

	QCHECK_OBJ_NN(preq, REQ_MAGIC);
	QCHECK_OBJ_NN(preq->top, REQTOP_MAGIC);
	QCAST_OBJ_NN(sp, preq->sp, SESS_MAGIC);
	QCHECK_OBJ_NN(ecx, ECX_MAGIC);
	wrk = preq->wrk;
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);

	if (preq->esi_level >= PAR(max_esi_depth)) {
		QSLb(preq->qsl, SLT_QCL_Error,
		    "ESI depth limit reached (param max_esi_depth = %u)",
		    (unsigned)PAR(max_esi_depth));
		if (ecx->abrt)
			preq->top->topreq->qdc->retval = -1;
		return;
	}
	// Depth alone lets a page that includes itself n times cost n to the
	// power of max_esi_depth sub-requests: the whole tree of one client
	// request gets a budget that grows with the depth, not beyond.
	if (preq->top->esi_includes >= qed_tree_max()) {
		if (preq->top->esi_includes == qed_tree_max())
			QSLb(preq->qsl, SLT_QCL_Error,
			    "ESI include limit reached (%u includes, "
			    "param max_esi_depth = %u)", qed_tree_max(),
			    (unsigned)PAR(max_esi_depth));
		// Counted past the bound only to log it once.
		preq->top->esi_includes = qed_tree_max() + 1;
		if (ecx->abrt)
			preq->top->topreq->qdc->retval = -1;
		return;
	}
	// Every level recurses on this thread: a deep tree would run off
	// the end of its stack, which max_esi_depth does not bound. A level
	// costs what lies between the include that started this request
	// and this one; below the deepest, its bytes then pass through one
	// include processor per level on their way up.
	ecx->sp = (uintptr_t)__builtin_frame_address(0);
	need = QED_STACK_FLOOR;
	if (preq->esi_level > 0 && preq->transport == &QED_transport) {
		gecx = static_cast<struct ecx *>(preq->transport_priv);
		QCHECK_OBJ_NN(gecx, ECX_MAGIC);
		if (gecx->sp > ecx->sp && 2 * (gecx->sp - ecx->sp) > need)
			need = 2 * (gecx->sp - ecx->sp);
	}
	need += (size_t)(preq->esi_level + 1) * qed_chain_step;
	if (qed_stack_left() < need) {
		QSLb(preq->qsl, SLT_QCL_Error,
		    "ESI include refused: thread stack too small (level %u)",
		    preq->esi_level + 1);
		if (ecx->abrt)
			preq->top->topreq->qdc->retval = -1;
		return;
	}

	preq->top->esi_includes++;
	req = Req_New(sp);
	QCHECK_NN(req);
	THR_SetRequest(req);
	QCHECK_Z(req->qsl->wid.qxid);
	req->qsl->wid = QXID_Get(wrk, QXID_CLIENTMARKER);
	wrk->stats->esi_req++;
	req->esi_level = preq->esi_level + 1;

	QSLb(req->qsl, SLT_Begin, "req %ju esi %u",
	    (uintmax_t)QXID_Ident(preq->qsl->wid), req->esi_level);
	QSLb(preq->qsl, SLT_Link, "req %ju esi %u",
	    (uintmax_t)QXID_Ident(req->qsl->wid), req->esi_level);

	now = QTIM_real();
	wrk->lastused = now;
	if (isnan(req->t_first) || req->t_first == 0.)
		req->t_first = req->t_prev = now;
	QSLb_ts(req->qsl, "Start", req->t_first, &req->t_prev, now);

	memset(req->top, 0, sizeof *req->top);
	req->top = preq->top;

	HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
	HTTP_Dup(req->http, preq->http0);
	http_SetH(req->http, HTTP_HDR_URL, src);
	if (host != NULL && *host != '\0') {
		http_Unset(req->http, H_Host);
		http_SetHeader(req->http, host);
	}
	http_ForceField(req->http, HTTP_HDR_METHOD, "GET");
	http_ForceField(req->http, HTTP_HDR_PROTO, "HTTP/1.1");
	http_Unset(req->http, H_If_Modified_Since);
	http_Unset(req->http, H_If_None_Match);
	http_Unset(req->http, H_Range);
	if (ecx->isgzip)
		http_ForceHeader(req->http, H_Accept_Encoding, "gzip");
	else
		http_Unset(req->http, H_Accept_Encoding);
	http_Unset(req->http, H_Content_Length);
	http_Unset(req->http, H_Transfer_Encoding);
	req->req_body_status = BS_NONE;

	QCHECK(req->qcl == NULL);
	req->qcl = req->top->qcl0 != NULL ? req->top->qcl0 : preq->qcl;
	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCL_Ref(req->qcl);

	QCHECK(req->req_step == R_STP_TRANSPORT);
	req->t_req = preq->t_req;
	req->transport = &QED_transport;
	req->transport_priv = ecx;
	QCL_TaskEnter(req->privs);

	for (;;) {
		CNT_Embark(wrk, req);
		ecx->woken = 0;
		s = CNT_Request(req);
		if (s == REQ_FSM_DONE)
			break;
		if (DO_DEBUG(DBG_WAITINGLIST))
			QSL(SLT_Debug, req->qsl->wid, "waiting for ESI (%d)",
			    (int)s);
		QCHECK(s == REQ_FSM_DISEMBARK);
		Lck_Lock(&sp->mtx);
		while (!ecx->woken)
			(void)Lck_CondWait(&wrk->cond, &sp->mtx);
		Lck_Unlock(&sp->mtx);
		QCHECK(req->wrk == NULL);
	}

	QCL_Rel(&req->qcl);
	req->wrk = NULL;
	THR_SetRequest(preq);
	wrk->qsl = preq->qsl;
	Req_Cleanup(sp, wrk, req);
	Req_Release(req);
}

/*--------------------------------------------------------------------
 * The "esi" delivery processor.
 */

int
qed_qdp_esi_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	struct ecx *ecx, *pecx;
	struct req *req;

	(void)ctx;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	if (oc == NULL || !ObjHasAttr(qdc->wrk, oc, OA_ESIDATA))
		return (1);
	QCAST_OBJ_NN(req, qdc->req, REQ_MAGIC);
	ecx = static_cast<struct ecx *>(calloc(1, sizeof *ecx));
	QCHECK_NN(ecx);
	ecx->magic = ECX_MAGIC;
	ecx->preq = req;
	*priv = ecx;
	RFC2616_Weaken_Etag(req->resp);
	req->res_mode |= RES_ESI;
	if (req->resp_len != 0)
		req->resp_len = -1;
	if (req->esi_level > 0) {
		QCHECK(req->transport == &QED_transport);
		QCAST_OBJ_NN(pecx,
		    static_cast<struct ecx *>(req->transport_priv), ECX_MAGIC);
		if (pecx->isgzip)
			ecx->pecx = pecx;
	}
	return (0);
}

int
qed_qdp_esi_fini(struct qdp_ctx *qdc, void **priv)
{
	struct ecx *ecx;

	(void)qdc;
	QCHECK_NN(priv);
	QTAKE_OBJ_NN(ecx, reinterpret_cast<struct ecx **>(priv), ECX_MAGIC);
	QFINI_OBJ(ecx);
	free(ecx);
	return (0);
}

// Where a stream breaks its own rules, it was not written by this parser.
[[noreturn]] void
qed_corrupt(struct qsl_log *qsl, const struct ecx *ecx)
{
	QSLb(qsl, SLT_Error, "ESI corruption line %d 0x%02x [%s]\n", 411,
	    *ecx->p, (const char *)ecx->p);
	QWRONG("ESI-codes: Illegal code");
}

ssize_t
qed_decode_len(struct qsl_log *qsl, const uint8_t **pp, const uint8_t *e)
{
	ssize_t l;
	const uint8_t *p = *pp;

	l = QEP_DecodeLen(pp, e);
	if (l < 0) {
		QSLb(qsl, SLT_Error, "ESI-corruption: Illegal Length %d %d\n",
		    *p, *p & 0x0f);
		QWRONG("ESI-codes: illegal length");
	}
	return (l);
}

int
qed_qdp_esi_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	const uint8_t *q, *r;
	struct ecx *ecx;
	const uint8_t *pp = static_cast<const uint8_t *>(ptr);
	ssize_t l, crcl;
	uint32_t icrc;
	int retval = 0;
	uint8_t *tailbuf;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	QCAST_OBJ_NN(ecx, static_cast<struct ecx *>(*priv), ECX_MAGIC);
	if (act == QDP_END)
		act = QDP_FLUSH;
	for (;;) {
		switch (ecx->state) {
		case 99:
			return (0);
		case 0:
			ecx->p = static_cast<const uint8_t *>(ObjGetAttr(
			    qdc->wrk, ecx->preq->objcore, OA_ESIDATA, &l));
			QCHECK_NN(ecx->p);
			QCHECK(l > 0);
			ecx->e = ecx->p + l;
			if (*ecx->p == QEP_GZIPED) {
				if (ecx->pecx == NULL)
					retval = QDP_bytes(qdc, QDP_NULL,
					    gzip_hdr, sizeof gzip_hdr);
				ecx->l_crc = 0;
				ecx->crc = (uint32_t)z_crc32(0, NULL, 0);
				ecx->isgzip = 1;
				ecx->p++;
			}
			ecx->state = 1;
			if (retval)
				return (retval);
			break;
		case 1:
			if (ecx->p >= ecx->e) {
				ecx->state = 2;
				break;
			}
			switch (*ecx->p) {
			case 'A': case 'B': case 'H':
				ecx->l = qed_decode_len(qdc->qsl, &ecx->p,
				    ecx->e);
				if (ecx->isgzip) {
					if (ecx->p >= ecx->e || (*ecx->p !=
					    'Q' && *ecx->p != 'R' &&
					    *ecx->p != 'X'))
						qed_corrupt(qdc->qsl, ecx);
					crcl = qed_decode_len(qdc->qsl,
					    &ecx->p, ecx->e);
					if (ecx->e - ecx->p < 4)
						qed_corrupt(qdc->qsl, ecx);
					icrc = (uint32_t)ecx->p[0] << 24 |
					    (uint32_t)ecx->p[1] << 16 |
					    (uint32_t)ecx->p[2] << 8 |
					    ecx->p[3];
					ecx->p += 4;
					ecx->crc = (uint32_t)z_crc32_combine(
					    ecx->crc, icrc, crcl);
					ecx->l_crc += crcl;
				}
				ecx->state = 3;
				break;
			case 'a': case 'b': case 'h':
				ecx->l = qed_decode_len(qdc->qsl, &ecx->p,
				    ecx->e);
				ecx->state = 4;
				break;
			case 'I': case 'i':
				ecx->abrt = *ecx->p == 'I' &&
				    FEATURE(FEATURE_ESI_INCLUDE_ONERROR);
				q = ecx->p + 1;
				r = static_cast<const uint8_t *>(memchr(q, 0,
				    (size_t)(ecx->e - q)));
				if (r == NULL)
					qed_corrupt(qdc->qsl, ecx);
				r++;
				ecx->p = static_cast<const uint8_t *>(memchr(r,
				    0, (size_t)(ecx->e - r)));
				if (ecx->p == NULL) {
					ecx->p = q - 1;
					qed_corrupt(qdc->qsl, ecx);
				}
				ecx->p++;
				if (QDP_bytes(qdc, QDP_FLUSH, NULL, 0)) {
					ecx->p = ecx->e;
					ecx->state = 2;
					break;
				}
				qed_include(ecx->preq, (const char *)r,
				    (const char *)q, ecx);
				break;
			default:
				qed_corrupt(qdc->qsl, ecx);
			}
			break;
		case 2:
			if (ecx->isgzip && ecx->pecx != NULL) {
				ecx->pecx->crc = (uint32_t)z_crc32_combine(
				    ecx->pecx->crc, ecx->crc, ecx->l_crc);
				ecx->pecx->l_crc += ecx->l_crc;
				retval = QDP_bytes(qdc, QDP_END, NULL, 0);
			} else if (ecx->isgzip) {
				tailbuf = ecx->tailbuf;
				memcpy(tailbuf, "\x01\x00\x00\xff\xff", 5);
				for (int i = 0; i < 4; i++) {
					tailbuf[5 + i] =
					    (uint8_t)(ecx->crc >> (8 * i));
					tailbuf[9 + i] = (uint8_t)
					    ((uint64_t)ecx->l_crc >> (8 * i));
				}
				retval = QDP_bytes(qdc, QDP_END, tailbuf,
				    sizeof ecx->tailbuf);
			} else {
				retval = QDP_bytes(qdc, QDP_END, NULL, 0);
			}
			ecx->state = 99;
			return (retval);
		case 3:
		case 4:
			if (ecx->l > len) {
				if (ecx->state == 3 && len > 0)
					retval = QDP_bytes(qdc, act, pp, len);
				ecx->l -= len;
				return (retval);
			}
			if (ecx->state == 3 && ecx->l > 0)
				retval = QDP_bytes(qdc, act, pp, ecx->l);
			pp += ecx->l;
			len -= ecx->l;
			ecx->l = 0;
			ecx->state = 1;
			if (retval)
				return (retval);
			break;
		default:
			QWRONG("FOO");
		}
	}
}

/*--------------------------------------------------------------------
 * Include processors.
 */

struct ecx *
qed_parent(void *priv)
{
	struct ecx *ecx;

	QCAST_OBJ_NN(ecx, static_cast<struct ecx *>(priv), ECX_MAGIC);
	QCHECK_OBJ_NN(ecx->preq, REQ_MAGIC);
	QCHECK_OBJ_NN(ecx->preq->qdc, QDP_CTX_MAGIC);
	return (ecx);
}

int
qed_qdp_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct ecx *ecx;
	uintptr_t here, up;
	int r;

	(void)qdc;
	QCHECK_NN(priv);
	ecx = qed_parent(*priv);
	if (act == QDP_END)
		act = QDP_FLUSH;
	here = (uintptr_t)__builtin_frame_address(0);
	up = qed_chain_sp;
	if (up > here && up - here > qed_chain_step)
		qed_chain_step = up - here;
	qed_chain_sp = here;
	r = QDP_bytes(ecx->preq->qdc, act, ptr, len);
	qed_chain_sp = up;
	return (r);
}

int
qed_qdp_fini(struct qdp_ctx *qdc, void **priv)
{
	(void)qdc;
	QCHECK_NN(priv);
	*priv = NULL;
	return (0);
}

int
qed_pretend_gzip_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *pv, ssize_t l)
{
	const uint8_t *p = static_cast<const uint8_t *>(pv);
	struct ecx *ecx;
	struct qdp_ctx *pqdc;
	static const uint8_t full[5] = { 0x00, 0xff, 0xff, 0x00, 0x00 };
	const uint8_t *hdr0;
	uint8_t *hdr;
	ssize_t lx;

	(void)qdc;
	QCHECK_NN(priv);
	ecx = qed_parent(*priv);
	pqdc = ecx->preq->qdc;
	if (act == QDP_END)
		act = QDP_FLUSH;
	if (l == 0)
		return (QDP_bytes(pqdc, act, NULL, 0));
	QCHECK(ecx->isgzip);
	ecx->crc = (uint32_t)z_crc32(ecx->crc, p, (unsigned)l);
	ecx->l_crc += l;
	while (l > 0) {
		lx = l > 65535 ? 65535 : l;
		// Full blocks share one constant header; the last one of a
		// call has its own, valid until the flush that ends the call.
		if (lx == 65535) {
			hdr0 = full;
		} else {
			hdr = ecx->pgzhdr;
			hdr[0] = 0;
			hdr[1] = (uint8_t)lx;
			hdr[2] = (uint8_t)(lx >> 8);
			hdr[3] = (uint8_t)~hdr[1];
			hdr[4] = (uint8_t)~hdr[2];
			hdr0 = hdr;
		}
		if (QDP_bytes(pqdc, QDP_NULL, hdr0, 5))
			return (-1);
		if (QDP_bytes(pqdc, QDP_NULL, p, lx))
			return (-1);
		l -= lx;
		p += lx;
	}
	return (QDP_bytes(pqdc, QDP_FLUSH, NULL, 0));
}

uint64_t
qed_be64(const uint8_t *p)
{
	uint64_t u = 0;

	for (int i = 0; i < 8; i++)
		u = (u << 8) | p[i];
	return (u);
}

int
qed_gzgz_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	struct qed_foo *foo;
	const uint8_t *p;
	ssize_t l;

	(void)ctx;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	QCAST_OBJ_NN(foo, static_cast<struct qed_foo *>(*priv),
	    QED_FOO_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	memset(foo->tailbuf, 0xdd, sizeof foo->tailbuf);
	QCHECK(ObjCheckFlag(qdc->wrk, oc, OF_GZIPED));
	p = static_cast<const uint8_t *>(ObjGetAttr(qdc->wrk, oc,
	    OA_GZIPBITS, &l));
	QCHECK_NN(p);
	QCHECK(l == 32);
	foo->start = qed_be64(p);
	foo->last = qed_be64(p + 8);
	foo->stop = qed_be64(p + 16);
	foo->olen = ObjGetLen(qdc->wrk, oc);
	QCHECK(foo->start > 0 && foo->start < foo->olen * 8);
	QCHECK(foo->last > 0 && foo->last < foo->olen * 8);
	QCHECK(foo->stop > 0 && foo->stop < foo->olen * 8);
	QCHECK(foo->last >= foo->start);
	QCHECK(foo->last < foo->stop);
	QCHECK((foo->start & 7) == 0);
	return (0);
}

int
qed_gzgz_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct qed_foo *foo;
	struct qdp_ctx *pqdc;
	const uint8_t *pp = static_cast<const uint8_t *>(ptr);
	ssize_t dl, l;
	uint64_t lx, upto;
	uint8_t b, *c;

	(void)qdc;
	(void)act;
	QCHECK_NN(priv);
	QCAST_OBJ_NN(foo, static_cast<struct qed_foo *>(*priv),
	    QED_FOO_MAGIC);
	pqdc = foo->ecx->preq->qdc;
	QCHECK(len >= 0);
	if (len == 0)
		return (0);
	// Walk the member's parts; each takes what it needs of the input.
	while (len > 0) {
		lx = (uint64_t)foo->ll;
		// Runs of whole bytes: the header is dropped, the deflate
		// data up to the last block's first byte and from there to
		// the end's byte passed on.
		upto = 0;
		if (lx < foo->start / 8)
			upto = foo->start / 8;
		else if (lx < foo->last / 8 ||
		    (lx > foo->last / 8 && lx < foo->stop / 8))
			upto = lx < foo->last / 8 ? foo->last / 8 :
			    foo->stop / 8;
		if (upto > 0) {
			dl = (ssize_t)(upto - lx);
			if (dl > len)
				dl = len;
			if (lx >= foo->start / 8 &&
			    QDP_bytes(pqdc, QDP_NULL, pp, dl))
				return (-1);
			foo->ll += dl;
			len -= dl;
			pp += dl;
		} else if (lx == foo->last / 8) {
			foo->dbits[0] = (uint8_t)(*pp &
			    ~(1U << (foo->last & 7)));
			if (lx == foo->stop / 8 && (foo->stop & 7) != 0) {
				// The final block's flag and the completion
				// share this one byte.
				b = foo->dbits[0];
				goto complete;
			}
			if (QDP_bytes(pqdc, QDP_NULL, foo->dbits, 1))
				return (-1);
			foo->ll++;
			len--;
			pp++;
		} else if (lx == foo->stop / 8 && (foo->stop & 7) != 0) {
			b = *pp;
 complete:
			// Bits above the stop position are padding that an
			// encoder may set; left in place they would become
			// part of the empty blocks appended here.
			b &= (uint8_t)((1U << (foo->stop & 7)) - 1);
			// Its own slots: the flag byte sent before may still be
			// waiting in the writer.
			c = foo->dbits + 1;
			switch ((int)(foo->stop & 7)) {
			case 1: case 3: case 5:
				c[0] = b;
				memcpy(c + 1, "\x00\x00\xff\xff", 4);
				foo->lpad = 5;
				break;
			case 2:
				c[0] = b | 0x08;
				memcpy(c + 1, "\x20\x80\x00", 3);
				foo->lpad = 4;
				break;
			case 4:
				c[0] = b | 0x20;
				memcpy(c + 1, "\x80\x00", 2);
				foo->lpad = 3;
				break;
			case 6:
				c[0] = b | 0x80;
				c[1] = 0x00;
				foo->lpad = 2;
				break;
			case 7:
				c[0] = b;
				memcpy(c + 1, "\x00\x00\x00\xff\xff", 5);
				foo->lpad = 6;
				break;
			default:
				QWRONG("stop bit");
			}
			if (QDP_bytes(pqdc, QDP_NULL, c, (ssize_t)foo->lpad))
				return (-1);
			foo->ll++;
			len--;
			pp++;
		} else {
			QCHECK((uint64_t)foo->ll < foo->olen);
			l = (ssize_t)(foo->ll - ((ssize_t)foo->olen - 8));
			QCHECK(l >= 0 && l < 8);
			dl = 8 - l;
			if (dl > len)
				dl = len;
			memcpy(foo->tailbuf + l, pp, (size_t)dl);
			foo->ll += dl;
			len -= dl;
			pp += dl;
		}
	}
	return (0);
}

uint32_t
qed_le32(const uint8_t *p)
{
	return ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24);
}

int
qed_gzgz_fini(struct qdp_ctx *qdc, void **priv)
{
	struct qed_foo *foo;
	uint32_t icrc, ilen;

	(void)qdc;
	QCHECK_NN(priv);
	QCAST_OBJ_NN(foo, static_cast<struct qed_foo *>(*priv),
	    QED_FOO_MAGIC);
	(void)QDP_bytes(foo->ecx->preq->qdc, QDP_FLUSH, NULL, 0);
	icrc = qed_le32(foo->tailbuf);
	ilen = qed_le32(foo->tailbuf + 4);
	foo->ecx->crc = (uint32_t)z_crc32_combine(foo->ecx->crc, icrc, ilen);
	foo->ecx->l_crc += ilen;
	*priv = NULL;
	return (0);
}

int
qed_pretend_gzip_fini(struct qdp_ctx *qdc, void **priv)
{
	return (qed_qdp_fini(qdc, priv));
}

} // namespace

const struct qdp qed_qed = {
	.name =		"QED",
	.bytes =	qed_qdp_bytes,
	.fini =		qed_qdp_fini,
};
const struct qdp qed_gzgz = {
	.name =		"QZZ",
	.init =		qed_gzgz_init,
	.bytes =	qed_gzgz_bytes,
	.fini =		qed_gzgz_fini,
};
const struct qdp qed_pretend_gz = {
	.name =		"PGZ",
	.bytes =	qed_pretend_gzip_bytes,
	.fini =		qed_pretend_gzip_fini,
};

namespace {

/*--------------------------------------------------------------------
 * The transport of sub-requests.
 */

void
qed_close(struct req *req, struct boc *boc)
{
	req->acct.resp_bodybytes += QDP_Close(req->qdc, req->objcore, boc);
}

void
qed_abort_top(struct req *req, const struct ecx *ecx)
{
	if (!ecx->abrt)
		return;
	req->top->topreq->qdc->retval = -1;
	req->top->topreq->doclose = req->doclose;
}

void
qed_deliver(struct req *req, struct boc *boc, int sendbody)
{
	struct ecx *ecx;
	struct qed_foo foo[1];
	struct qrt_ctx ctx[1];
	const struct qdp *qdp;
	const char *ce;
	int i, isgzip, objgz;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->objcore, OBJCORE_MAGIC);
	QCAST_OBJ_NN(ecx, static_cast<struct ecx *>(req->transport_priv),
	    ECX_MAGIC);

	if (FEATURE(FEATURE_ESI_INCLUDE_ONERROR)) {
		i = http_GetStatus(req->resp) % 1000;
		if (i != 200 && i != 204) {
			qed_close(req, boc);
			qed_abort_top(req, ecx);
			return;
		}
	}
	if (!sendbody) {
		qed_close(req, boc);
		return;
	}
	if (boc == NULL && ObjGetLen(req->wrk, req->objcore) == 0) {
		qed_close(req, NULL);
		return;
	}

	isgzip = http_GetHdr(req->resp, H_Content_Encoding, &ce) &&
	    !strcasecmp(ce, "gzip");
	objgz = ObjCheckFlag(req->wrk, req->objcore, OF_GZIPED);
	if (!ecx->isgzip)
		qdp = &qed_qed;
	else if (!isgzip || !objgz)
		qdp = &qed_pretend_gz;
	else if (req->res_mode & RES_ESI)
		qdp = &qed_qed;
	else
		qdp = &qed_gzgz;

	void *priv = ecx;
	if (qdp == &qed_gzgz) {
		if (boc != NULL)
			ObjWaitState(req->objcore, BOS_FINISHED);
		if (oc_flags(req->objcore) & OC_F_FAILED) {
			qed_close(req, boc);
			return;
		}
		memset(foo, 0, sizeof foo);
		foo->magic = QED_FOO_MAGIC;
		foo->ecx = ecx;
		foo->objcore = req->objcore;
		priv = foo;
	}

	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Req2Ctx(ctx, req);
	if (QDP_Push(ctx, req->qdc, req->ws, qdp, priv)) {
		QSLb(req->qsl, SLT_Error, "Failure to push ESI processors");
		req->doclose = SC_OVERLOAD;
	} else if (QDP_DeliverObj(req->qdc, req->objcore) == 0) {
		qed_close(req, boc);
		return;
	}
	if (req->doclose == SC_NULL)
		req->doclose = SC_REM_CLOSE;
	qed_close(req, boc);
	qed_abort_top(req, ecx);
}

void
qed_reembark(struct worker *wrk, struct req *req)
{
	qed_reembark_(wrk, req);
}

int
qed_minimal_response(struct req *req, uint16_t status)
{
	(void)req;
	(void)status;
	QWRONG("esi:includes should not try minimal responses");
}

} // namespace

const struct qdp QDP_esi = {
	.name =		"esi",
	.init =		qed_qdp_esi_init,
	.bytes =	qed_qdp_esi_bytes,
	.fini =		qed_qdp_esi_fini,
};
