// Fetch contexts: one item of the "rerazad" memory pool carved into the
// record, its three header sets, its log buffer, its fetch-processor chain
// and the "bo" workspace, so a fetch keeps its bookkeeping off the heap.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qbo.h"
#include "qcl.h"
#include "qfp.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qobj.h"
#include "qrcd.h"
#include "qreq.h"
#include "qrt.h"
#include "qsc.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"
#include "qxid.h"

#include "cache/cache_par.h"

static struct mempool *qbopool;

void
QBO_Init(void)
{
	QCHECK(qbopool == NULL);
	qbopool = MPL_New("rerazad", &cache_param->pool_qbo,
	    &cache_param->workspace_backend);
	QCHECK_NN(qbopool);
}

// Takes len bytes at *pp for one piece and moves *pp to the next 8-byte
// boundary, which must still lie inside the item: checked before the piece
// is written, so a too small item never has its neighbour overwritten.
static void *
qbo_carve(const struct rerazad *bo, uint8_t **pp, size_t len)
{
	uint8_t *piece = *pp;
	uint8_t *p;

	QCHECK(piece < bo->end);
	// A piece longer than the rest of the item leaves no next start.
	if ((size_t)(bo->end - piece) > len)
		p = piece + ((len + 7) & ~(size_t)7);
	else
		p = bo->end;
	QCHECK(p < bo->end);
	*pp = p;
	return (piece);
}

struct rerazad *
QBO_GetReraZad(struct worker *wrk, struct req *req)
{
	struct rerazad *bo;
	unsigned sz, hl, qsl_len;
	uint16_t nhttp;
	uint8_t *p;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(qbopool);

	bo = static_cast<struct rerazad *>(MPL_Get(qbopool, &sz));
	QCHECK_NN(bo);
	bo->magic = RERAZAD_MAGIC;
	bo->end = (uint8_t *)bo + sz;

	// The parameters may change meanwhile: carve with the values read
	// once. Each piece must leave the next one room, else the item is
	// too small for the header and log-buffer sizes.
	nhttp = HTTP_Slots(PAR(http_max_hdr));
	hl = HTTP_estimate(nhttp);
	qsl_len = PAR(qsl_buffer);

	p = (uint8_t *)bo + ((sizeof *bo + 7) & ~(size_t)7);
	QCHECK(p < bo->end);
	bo->bereq0 = HTTP_create(qbo_carve(bo, &p, hl), nhttp, hl);
	bo->bereq = HTTP_create(qbo_carve(bo, &p, hl), nhttp, hl);
	bo->beresp = HTTP_create(qbo_carve(bo, &p, hl), nhttp, hl);
	QSL_Setup(bo->qsl, qbo_carve(bo, &p, qsl_len), qsl_len);
	bo->qsl->wid = QXID_Get(wrk, QXID_BACKENDMARKER);
	bo->qfc = static_cast<struct qfp_ctx *>(qbo_carve(bo, &p,
	    sizeof *bo->qfc));
	QINIT_OBJ(bo->qfc, QFP_CTX_MAGIC);

	WS_Init(bo->ws, "bo", p, (unsigned)(bo->end - p));

	bo->do_stream = 1;

	if (req->client_identity != NULL) {
		// A program may have set the identity from request data: one
		// that does not fit costs this fetch its identity, not the
		// worker its life. WS_Copy marks the workspace overflowed, and
		// the release counts it.
		bo->client_identity = static_cast<const char *>(
		    WS_Copy(bo->ws, req->client_identity, -1));
	}

	QRT_Assign_Backend(&bo->director_req, req->director_hint);
	if (req->qcl != NULL) {
		QCL_Ref(req->qcl);
		bo->qcl = req->qcl;
	}

	bo->t_first = NAN;
	bo->t_prev = NAN;
	bo->connect_timeout = NAN;
	bo->first_byte_timeout = NAN;
	bo->between_bytes_timeout = NAN;
	memcpy(bo->digest, req->digest, sizeof bo->digest);
	return (bo);
}

void
QBO_ReleaseReraZad(struct worker *wrk, struct rerazad **pbo)
{
	struct rerazad *bo;
	const struct acct_bereq *a;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QTAKE_OBJ_NN(bo, pbo, RERAZAD_MAGIC);
	QCHECK_OBJ_ORNULL(bo->fetch_objcore, OBJCORE_MAGIC);
	QCHECK(bo->htc == NULL);
	QCHECK(bo->stale_oc == NULL);

	a = &bo->acct;
	QSLb(bo->qsl, SLT_BereqAcct, "%ju %ju %ju %ju %ju %ju",
	    (uintmax_t)a->bereq_hdrbytes, (uintmax_t)a->bereq_bodybytes,
	    (uintmax_t)(a->bereq_hdrbytes + a->bereq_bodybytes),
	    (uintmax_t)a->beresp_hdrbytes, (uintmax_t)a->beresp_bodybytes,
	    (uintmax_t)(a->beresp_hdrbytes + a->beresp_bodybytes));
	QSL_End(bo->qsl);

	if (WS_Overflowed(bo->ws) && wrk->stats != NULL)
		wrk->stats->ws_backend_overflow++;

	if (bo->fetch_objcore != NULL)
		(void)HSH_DerefObjCore(wrk, &bo->fetch_objcore, -1);

	QRT_Assign_Backend(&bo->director_req, NULL);
	QRT_Assign_Backend(&bo->director_resp, NULL);
	if (bo->qcl != NULL)
		QCL_Rel(&bo->qcl);
	QRCD_Free(bo);

#ifdef QUORLAN_WS_EMU
	// The emulator's heap blocks come back only through a rollback.
	if (WS_IsReserved(bo->ws))
		WS_Release(bo->ws, 0);
	WS_Rollback(bo->ws, 0);
#endif
	memset(&bo->retries, 0, sizeof *bo - offsetof(struct rerazad, retries));
	MPL_AssertSane(bo);
	MPL_Free(qbopool, bo);
}
