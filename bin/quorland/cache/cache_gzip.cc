// Gzip streams of the worker and the gzip filters built on them: "gzip"
// compresses a plain backend body as it is stored, "gunzip" stores a gzip
// body inflated, "testgunzip" stores it unchanged while inflating it on
// the side to check it and learn its block offsets, and the delivery
// "gunzip" inflates a stored gzip object for a client that takes no gzip.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qdp.h"
#include "qfp.h"
#include "qgz.h"
#include "qgz_z.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qobj.h"
#include "qreq.h"
#include "qsc.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"

// One stream in either direction. The fetch filters use m_buf as input (gzip, gunzip) or as
// scratch output (testgunzip); delivery gathers output there, with m_len counting the bytes not
// yet passed on. bits is the sum of the block offsets last stored, and last_i the last zlib code,
// which QGZ_Destroy needs.
struct qgz {
	uint32_t		magic;
#define QGZ_MAGIC		0x162df0cb
	enum { QGZ_GZ = 0, QGZ_UN = 1 } dir;
	struct qsl_log		*qsl;
	const char		*id;
	int			last_i;
	enum qgz_flag		flag;
	char			*m_buf;
	ssize_t			m_sz;
	ssize_t			m_len;
	intmax_t		bits;
	z_stream		vz;
};

namespace {

const char *
qgz_msg(const struct qgz *vg)
{
	return (vg->vz.msg != NULL ? vg->vz.msg : "(null)");
}

struct qgz *
qgz_alloc(struct qsl_log *qsl, const char *id)
{
	struct qgz *vg;

	QCHECK_NN(id);
	vg = static_cast<struct qgz *>(calloc(1, sizeof *vg));
	QMISSING_NN(vg);
	vg->magic = QGZ_MAGIC;
	vg->qsl = qsl;
	vg->id = id;
	vg->flag = QGZ_NORMAL;
	return (vg);
}

struct qgz *
qgz_gunzip(struct qsl_log *qsl, const char *id)
{
	struct qgz *vg = qgz_alloc(qsl, id);

	vg->dir = qgz::QGZ_UN;
	// 31 is zlib's 15-bit window plus 16 for gzip framing.
	QCHECK(z_inflateInit2(&vg->vz, 31) == Z_OK);
	return (vg);
}

// Both directions report a step the same way.
enum qgzret_e
qgz_result(struct qgz *vg, int i, const char *what, const unsigned char *before,
    const void **pptr, ssize_t *plen)
{
	// The output is the stretch from before to the new next_out. For any other code the caller's
	// NULL and 0 stand, so QGZ_STUCK comes with no bytes.
	if (i == Z_OK || i == Z_STREAM_END) {
		*pptr = before;
		*plen = (const unsigned char *)vg->vz.next_out - before;
	}
	vg->last_i = i;
	if (i == Z_OK)
		return (QGZ_OK);
	if (i == Z_STREAM_END)
		return (QGZ_END);
	if (i == Z_BUF_ERROR)
		return (QGZ_STUCK);
	QSLb(vg->qsl, SLT_Gzip, "%s error: %d (%s)", what, i, qgz_msg(vg));
	return (QGZ_ERROR);
}

// Allocates the bounce buffer, once per stream. On -1 the stream still exists and must be
// destroyed by whoever holds it.
int
qgz_buffer(struct qgz *vg)
{
	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	QCHECK(vg->m_buf == NULL);
	vg->m_sz = (ssize_t)PAR(gzip_buffer);
	vg->m_buf = static_cast<char *>(malloc((size_t)vg->m_sz));
	return (vg->m_buf == NULL ? -1 : 0);
}

// These counters live in the shared segment only, not in the workers'
// sums: every thread adds to them there.
void
qgz_count(uint64_t *c)
{
	if (c != NULL)
		(void)__atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

// Stores v with its highest byte first: 1000 ends in 0x03 0xe8.
void
qgz_be64(uint8_t *p, uint64_t v)
{
	for (int i = 7; i >= 0; i--, v >>= 8)
		p[i] = (uint8_t)v;
}

} // namespace

/*--------------------------------------------------------------------
 * Streams.
 */

struct qgz *
QGZ_NewGzip(struct qsl_log *qsl, const char *id)
{
	struct qgz *vg = qgz_alloc(qsl, id);

	qgz_count(QSC_C_main != NULL ? &QSC_C_main->n_gzip : NULL);
	vg->dir = qgz::QGZ_GZ;
	QCHECK(z_deflateInit2(&vg->vz, (int)PAR(gzip_level), Z_DEFLATED, 31,
	    (int)PAR(gzip_memlevel), Z_DEFAULT_STRATEGY) == Z_OK);
	return (vg);
}

// Sets the next input without copying it, so the memory must stay put until it is used up. The old
// input must be used up first, or its rest would be lost.
void
QGZ_Ibuf(struct qgz *vg, const void *ptr, ssize_t len)
{
	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	QCHECK(vg->vz.avail_in == 0);
	QCHECK(len >= 0);
	vg->vz.next_in = static_cast<const unsigned char *>(ptr);
	vg->vz.avail_in = (unsigned)len;
}

int
QGZ_IbufEmpty(const struct qgz *vg)
{
	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	return (vg->vz.avail_in == 0);
}

void
QGZ_Obuf(struct qgz *vg, void *ptr, ssize_t len)
{
	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	QCHECK(len >= 0);
	vg->vz.next_out = static_cast<unsigned char *>(ptr);
	vg->vz.avail_out = (unsigned)len;
}

int
QGZ_ObufFull(const struct qgz *vg)
{
	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	return (vg->vz.avail_out == 0);
}

enum qgzret_e
QGZ_Gunzip(struct qgz *vg, const void **pptr, ssize_t *plen)
{
	const unsigned char *before;

	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	QCHECK_NN(pptr);
	QCHECK_NN(plen);
	QCHECK(vg->dir == qgz::QGZ_UN);
	*pptr = NULL;
	*plen = 0;
	// With room guaranteed, QGZ_STUCK can only mean that more input is needed, not that the output
	// was full.
	QCHECK(vg->vz.avail_out > 0);
	before = vg->vz.next_out;
	return (qgz_result(vg, z_inflate(&vg->vz, Z_NO_FLUSH), "Gunzip",
	    before, pptr, plen));
}

enum qgzret_e
QGZ_Gzip(struct qgz *vg, const void **pptr, ssize_t *plen,
    enum qgz_flag flag)
{
	// indexed by flag (clang refuses array designators in C++)
	static const int flushes[] = {
		Z_NO_FLUSH,	// QGZ_NORMAL
		Z_SYNC_FLUSH,	// QGZ_ALIGN
		Z_FULL_FLUSH,	// QGZ_RESET
		Z_FINISH,	// QGZ_FINISH
	};
	// The table is indexed by the flag, so renumbering the enum must stop the build rather than
	// pick a wrong flush.
	static_assert(QGZ_NORMAL == 0 && QGZ_ALIGN == 1 && QGZ_RESET == 2 &&
	    QGZ_FINISH == 3);
	const unsigned char *before;

	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	QCHECK_NN(pptr);
	QCHECK_NN(plen);
	QCHECK(vg->dir == qgz::QGZ_GZ);
	QCHECK((unsigned)flag < sizeof flushes / sizeof flushes[0]);
	*pptr = NULL;
	*plen = 0;
	QCHECK(vg->vz.avail_out > 0);
	before = vg->vz.next_out;
	return (qgz_result(vg, z_deflate(&vg->vz, flushes[flag]), "Gzip",
	    before, pptr, plen));
}

// Writes the object's 32-byte OA_GZIPBITS attribute: three block offsets of 8 bytes each, then the
// inflated length at 24. That length is known only at the end, so a plain update leaves the last 8
// bytes alone.
void
QGZ_UpdateObj(const struct qfp_ctx *vc, struct qgz *vg, enum qgz_ua_e mode)
{
	uint8_t *p;
	intmax_t ii;

	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(vg, QGZ_MAGIC);
	ii = (intmax_t)(vg->vz.start_bit + vg->vz.last_bit + vg->vz.stop_bit);
	// Skips the attribute write when no offset moved since the last one; the end modes write
	// regardless, for the length.
	if (mode == QUA_UPDATE && ii == vg->bits)
		return;
	vg->bits = ii;
	p = static_cast<uint8_t *>(ObjSetAttr(vc->wrk, vc->oc, OA_GZIPBITS,
	    32, NULL));
	QCHECK_NN(p);
	qgz_be64(p, vg->vz.start_bit);
	qgz_be64(p + 8, vg->vz.last_bit);
	qgz_be64(p + 16, vg->vz.stop_bit);
	// Both count plain bytes: the input when compressing, the output when inflating.
	if (mode == QUA_END_GZIP)
		qgz_be64(p + 24, vg->vz.total_in);
	else if (mode == QUA_END_GUNZIP)
		qgz_be64(p + 24, vg->vz.total_out);
}

// Logs the totals, frees the stream with its buffer and clears the caller's pointer. QGZ_END says
// the last step had reached the end of the stream, QGZ_OK that it was dropped before that.
enum qgzret_e
QGZ_Destroy(struct qgz **vgp)
{
	struct qgz *vg;
	enum qgzret_e r;
	int i;

	QTAKE_OBJ_NN(vg, vgp, QGZ_MAGIC);
	QSLb(vg->qsl, SLT_Gzip, "%s %jd %jd %jd %jd %jd", vg->id,
	    (intmax_t)vg->vz.total_in, (intmax_t)vg->vz.total_out,
	    (intmax_t)vg->vz.start_bit, (intmax_t)vg->vz.last_bit,
	    (intmax_t)vg->vz.stop_bit);
	if (vg->dir == qgz::QGZ_GZ)
		i = z_deflateEnd(&vg->vz);
	else
		i = z_inflateEnd(&vg->vz);
	free(vg->m_buf);
	vg->m_buf = NULL;
	if (i == Z_OK)
		r = vg->last_i == Z_STREAM_END ? QGZ_END : QGZ_OK;
	else if (i == Z_STREAM_END)
		r = QGZ_END;
	else if (i == Z_BUF_ERROR)
		r = QGZ_STUCK;
	else {
		QSLb(vg->qsl, SLT_Gzip, "G(un)zip error: %d (%s)", i,
		    qgz_msg(vg));
		r = QGZ_ERROR;
	}
	QFINI_OBJ(vg);
	free(vg);
	return (r);
}

/*--------------------------------------------------------------------
 * Fetch processors.
 */

namespace {

struct qgz *
qfp_qgz(const struct qfp_entry *qfe)
{
	struct qgz *vg;

	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCAST_OBJ_NN(vg, static_cast<struct qgz *>(qfe->priv1), QGZ_MAGIC);
	return (vg);
}

// Shared by the three fetch filters, told apart by the address of their table; any other table
// using it would be treated as testgunzip. QFP_NULL leaves the body to pass through unchanged.
enum qfp_status
qfp_gzip_init(const struct qrt_ctx *ctx, struct qfp_ctx *qc,
    struct qfp_entry *qfe)
{
	struct qgz *vg;
	const char *id;

	(void)ctx;
	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCHECK_OBJ_NN(qc->wrk, WORKER_MAGIC);
	id = static_cast<const char *>(qfe->qfp->priv1);
	QCHECK_NN(id);

	// A partial body is not a whole gzip stream, nor a whole body to compress.
	if (http_GetStatus(qc->resp) == 206)
		return (QFP_NULL);

	if (qfe->qfp == &QFP_gzip) {
		// An encoded body is not compressed again, whatever its encoding.
		if (http_GetHdr(qc->resp, H_Content_Encoding, NULL))
			return (QFP_NULL);
		vg = QGZ_NewGzip(qc->wrk->qsl, id);
		qc->obj_flags |= OF_GZIPED | OF_CHGCE;
	} else {
		if (!http_HdrIs(qc->resp, H_Content_Encoding, "gzip"))
			return (QFP_NULL);
		if (qfe->qfp == &QFP_gunzip) {
			qgz_count(QSC_C_main != NULL ? &QSC_C_main->n_gunzip : NULL);
			vg = qgz_gunzip(qc->wrk->qsl, "U F -");
			qc->obj_flags &= ~(uint32_t)OF_GZIPED;
			qc->obj_flags |= OF_CHGCE;
		} else {
			qgz_count(QSC_C_main != NULL ?
			    &QSC_C_main->n_test_gunzip : NULL);
			vg = qgz_gunzip(qc->wrk->qsl, id);
			qc->obj_flags |= OF_GZIPED;
		}
	}
	// Stored before the buffer is allocated, so that when this fails the fini run by QFP_Close
	// finds the stream and frees it.
	qfe->priv1 = vg;
	if (qgz_buffer(vg) != 0)
		return (QFP_ERROR);
	// An empty input window makes the first pull fetch from below.
	QGZ_Ibuf(vg, vg->m_buf, 0);

	// The stored bytes now differ from what the backend described, so its encoding and length go
	// and the ETag is weakened. testgunzip keeps the bytes and therefore these headers.
	if (qfe->qfp == &QFP_gzip || qfe->qfp == &QFP_gunzip) {
		http_Unset(qc->resp, H_Content_Encoding);
		http_Unset(qc->resp, H_Content_Length);
		RFC2616_Weaken_Etag(qc->resp);
	}
	if (qfe->qfp == &QFP_gzip)
		http_SetHeader(qc->resp, "Content-Encoding: gzip");
	// A gzip object may be delivered inflated or not depending on the client, so caches downstream
	// must tell the two apart. A gunzipped object is stored plain.
	if (qfe->qfp != &QFP_gunzip)
		RFC2616_Vary_AE(qc->resp);
	return (QFP_OK);
}

// Input for a stream whose input window is used up: the next bytes from
// below, into the bounce buffer.
enum qfp_status
qfp_gzip_suck(struct qfp_ctx *qc, struct qgz *vg)
{
	enum qfp_status r;
	ssize_t l = vg->m_sz;

	// On an error the window stays empty. At the end l may still be above 0, so callers must use
	// those bytes as well as note QFP_END.
	r = QFP_Suck(qc, vg->m_buf, &l);
	if (r != QFP_ERROR)
		QGZ_Ibuf(vg, vg->m_buf, l);
	return (r);
}

// Compresses into p until a step gives output or the stream is finished. Once the source has
// ended, flag stays QGZ_FINISH, and later pulls go on draining the compressor with empty input.
enum qfp_status
qfp_gzip_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *p,
    ssize_t *lp)
{
	struct qgz *vg = qfp_qgz(qfe);
	// Stays an error if the very first suck fails, so leaving the loop then leads to the failure
	// below.
	enum qgzret_e vr = QGZ_ERROR;
	const void *dp;
	ssize_t dl;

	QCHECK_NN(lp);
	QGZ_Obuf(vg, p, *lp);
	*lp = 0;
	for (;;) {
		if (QGZ_IbufEmpty(vg)) {
			enum qfp_status r = qfp_gzip_suck(qc, vg);
			if (r == QFP_ERROR)
				break;
			if (r == QFP_END)
				vg->flag = QGZ_FINISH;
		}
		// The source gave nothing yet without ending; a step now would have no work, so ask again.
		if (QGZ_IbufEmpty(vg) && vg->flag != QGZ_FINISH)
			continue;
		vr = QGZ_Gzip(vg, &dp, &dl, vg->flag);
		if (vr == QGZ_ERROR)
			return (QFP_Error(qc, "Gzip failed"));
		if (dl > 0) {
			QGZ_UpdateObj(qc, vg, QUA_UPDATE);
			*lp = dl;
			QCHECK(dp == p);
			// More output may follow unless the stream ended in this very step, in which case the
			// last bytes go out together with QFP_END.
			if (vr != QGZ_END || !QGZ_IbufEmpty(vg))
				return (QFP_OK);
			break;
		}
		// No output although there was room: the compressor took in all input and is holding it.
		QCHECK(QGZ_IbufEmpty(vg));
		if (vg->flag == QGZ_FINISH)
			break;
	}

	// Also reached after a failed suck. If the processor below has recorded its error, QFP_Error
	// keeps that one and drops this text.
	if (vr != QGZ_END)
		return (QFP_Error(qc, "Gzip failed"));
	QGZ_UpdateObj(qc, vg, QUA_END_GZIP);
	return (QFP_END);
}

// Inflates into p and returns at the first step with output, so one input window may serve several
// pulls. When the stream ends with output, QFP_OK goes back first; the next pull finds no more
// input and reports QFP_END.
enum qfp_status
qfp_gunzip_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *p,
    ssize_t *lp)
{
	struct qgz *vg = qfp_qgz(qfe);
	enum qfp_status r = QFP_OK;
	enum qgzret_e vr = QGZ_OK;
	const void *dp;
	ssize_t dl;

	QCHECK_NN(lp);
	QGZ_Obuf(vg, p, *lp);
	*lp = 0;
	do {
		if (QGZ_IbufEmpty(vg)) {
			r = qfp_gzip_suck(qc, vg);
			if (r == QFP_ERROR)
				return (r);
			// continue jumps to the loop test, which holds as r is QFP_OK, and sucks again.
			if (QGZ_IbufEmpty(vg) && r != QFP_END)
				continue;
		}
		vr = QGZ_Gunzip(vg, &dp, &dl);
		// Input left behind the end of the stream fails the fetch, even if it arrives in a later
		// window.
		if (vr == QGZ_END && !QGZ_IbufEmpty(vg))
			return (QFP_Error(qc, "Junk after gzip data"));
		if (vr == QGZ_ERROR)
			return (QFP_Error(qc, "Invalid Gzip data: %s",
			    qgz_msg(vg)));
		if (dl > 0) {
			*lp = dl;
			// Output starts at p because the window was set to p in this call and the first step
			// with output returns.
			QCHECK(dp == p);
			return (QFP_OK);
		}
		QCHECK(QGZ_IbufEmpty(vg));
	} while (r == QFP_OK);

	// The source ended before the gzip stream did: the body was cut short.
	if (vr != QGZ_END)
		return (QFP_Error(qc, "Gunzip error at the very end"));
	return (QFP_END);
}

// Pulls straight into p, the caller's storage, then inflates those same bytes into m_buf, where
// the result is overwritten step by step. Only the offsets, the length and the verdict are kept.
enum qfp_status
qfp_testgunzip_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *p,
    ssize_t *lp)
{
	struct qgz *vg = qfp_qgz(qfe);
	enum qfp_status r;
	enum qgzret_e vr = QGZ_OK;
	const void *dp;
	ssize_t dl;

	QCHECK_NN(lp);
	r = QFP_Suck(qc, p, lp);
	if (r == QFP_ERROR)
		return (r);
	// Nothing new to check. At the end even an empty pull goes on, because the stream must still
	// prove complete.
	if (r != QFP_END && *lp == 0) {
		QGZ_UpdateObj(qc, vg, QUA_UPDATE);
		return (r);
	}
	QGZ_Ibuf(vg, p, *lp);
	do {
		// The scratch buffer is reused for every step; a body that inflates to many times m_sz
		// just takes more steps.
		QGZ_Obuf(vg, vg->m_buf, vg->m_sz);
		vr = QGZ_Gunzip(vg, &dp, &dl);
		if (vr == QGZ_END && !QGZ_IbufEmpty(vg))
			return (QFP_Error(qc, "Junk after gzip data"));
		if (vr == QGZ_ERROR)
			return (QFP_Error(qc, "Invalid Gzip data: %s",
			    qgz_msg(vg)));
		// A step that neither took nor gave anything is stuck at the
		// end of what came: the next pull brings more.
		if (vr == QGZ_STUCK)
			break;
	} while (!QGZ_IbufEmpty(vg));
	QGZ_UpdateObj(qc, vg, QUA_UPDATE);
	if (r == QFP_END) {
		// The inflater may still owe the end after the last byte.
		while (vg->last_i != Z_STREAM_END && vr != QGZ_STUCK) {
			QGZ_Obuf(vg, vg->m_buf, vg->m_sz);
			vr = QGZ_Gunzip(vg, &dp, &dl);
			if (vr == QGZ_ERROR)
				return (QFP_Error(qc, "Invalid Gzip data: %s",
				    qgz_msg(vg)));
			if (dl == 0 && vr != QGZ_END)
				break;
		}
		// The bytes already went to storage, but this error fails the fetch if the stream is
		// incomplete.
		if (vr != QGZ_END)
			return (QFP_Error(qc, "tGunzip failed"));
		QGZ_UpdateObj(qc, vg, QUA_END_GUNZIP);
	}
	return (r);
}

// priv1 is NULL when init returned QFP_NULL or never ran, as after a failed open lower in the
// chain.
void
qfp_gzip_fini(struct qfp_ctx *qc, struct qfp_entry *qfe)
{
	struct qgz *vg;

	(void)qc;
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	if (qfe->priv1 == NULL)
		return;
	QTAKE_OBJ_NN(vg, reinterpret_cast<struct qgz **>(&qfe->priv1),
	    QGZ_MAGIC);
	(void)QGZ_Destroy(&vg);
}

/*--------------------------------------------------------------------
 * Delivery processor.
 */

int
qdp_gunzip_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	struct qgz *vg;
	struct boc *boc;
	enum boc_state_e bos;
	const uint8_t *p;
	ssize_t dl;
	uint64_t u;
	struct req *req;

	(void)ctx;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_OBJ_NN(qdc->wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, qdc->req, REQ_MAGIC);
	QCHECK_NN(priv);

	qgz_count(QSC_C_main != NULL ? &QSC_C_main->n_gunzip : NULL);
	vg = qgz_gunzip(qdc->qsl, "U D -");
	// The stream is not in *priv yet, so a failure has to free it here.
	if (qgz_buffer(vg) != 0) {
		(void)QGZ_Destroy(&vg);
		return (-1);
	}
	QGZ_Obuf(vg, vg->m_buf, vg->m_sz);
	*priv = vg;

	http_Unset(req->resp, H_Content_Encoding);
	// The inflated length is unknown unless the object's attribute gives it below.
	req->resp_len = -1;
	if (oc == NULL)
		return (0);

	boc = HSH_RefBoc(oc);
	if (boc != NULL) {
		// Before BOS_FINISHED the fetch may still be running and the final length not yet written,
		// so it stays unknown. The state is read while the reference is held.
		bos = boc_state(boc);
		HSH_DerefBoc(qdc->wrk, oc);
		if (bos < BOS_FINISHED)
			return (0);
	}
	p = static_cast<const uint8_t *>(ObjGetAttr(qdc->wrk, oc, OA_GZIPBITS,
	    &dl));
	if (p != NULL && dl == 32) {
		// Reads back the big-endian length at byte 24 that QGZ_UpdateObj stored: 0x03 then 0xe8 at
		// the end gives 3 * 256 + 232 = 1000. Zero is taken as not recorded.
		u = 0;
		for (int i = 24; i < 32; i++)
			u = (u << 8) | p[i];
		if (u != 0)
			req->resp_len = (intmax_t)u;
	}
	return (0);
}

// Hands what the bounce buffer holds downstream and empties it.
int
qdp_gunzip_pass(struct qdp_ctx *qdc, struct qgz *vg, enum qdp_action act)
{
	if (QDP_bytes(qdc, act, vg->m_buf, vg->m_len) != 0)
		return (qdc->retval);
	// Emptied only after the bytes were accepted; the output window restarts at the front of the
	// buffer.
	vg->m_len = 0;
	QGZ_Obuf(vg, vg->m_buf, vg->m_sz);
	return (0);
}

// Inflates one piece of the stored object into m_buf. The buffer goes downstream when it is full,
// or when the stream ends or gets stuck; otherwise its bytes wait there for the next call, which
// appends behind them.
int
qdp_gunzip_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct qgz *vg;
	enum qgzret_e vr;
	const void *dp;
	ssize_t dl;
	int full, extra;

	(void)act;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	QCAST_OBJ_NN(vg, static_cast<struct qgz *>(*priv), QGZ_MAGIC);
	if (len == 0)
		return (0);
	QCHECK_NN(ptr);
	QGZ_Ibuf(vg, ptr, len);
	// A step that fills the buffer may leave inflated bytes in the
	// layer even with the input used up: step again until one leaves
	// room, so nothing stays behind when the input ends here.
	do {
		// True for a step taken with no input left, only to drain the inflater after a full
		// buffer.
		extra = QGZ_IbufEmpty(vg);
		vr = QGZ_Gunzip(vg, &dp, &dl);
		vg->m_len += dl;
		if (vr == QGZ_END && !QGZ_IbufEmpty(vg)) {
			QSLb(vg->qsl, SLT_Gzip, "G(un)zip error: %d (%s)", 1,
			    "junk after QGZ_END");
			return (-1);
		}
		if (vr == QGZ_ERROR)
			return (-1);
		full = QGZ_ObufFull(vg);
		// The drain found nothing and the buffer was just emptied, so there is nothing to flush.
		// If 64 KB come out through a 32 KB buffer, two steps fill and pass it and a third can end
		// here.
		if (vr == QGZ_STUCK && extra && vg->m_len == 0)
			break;
		if (vr == QGZ_END || vr == QGZ_STUCK || full) {
			if (qdp_gunzip_pass(qdc, vg,
			    vr == QGZ_END ? QDP_END : QDP_FLUSH) != 0)
				return (qdc->retval);
		}
	} while (!QGZ_IbufEmpty(vg) || (full && vr == QGZ_OK));
	return (0);
}

int
qdp_gunzip_fini(struct qdp_ctx *qdc, void **priv)
{
	struct qgz *vg;

	(void)qdc;
	QCHECK_NN(priv);
	QTAKE_OBJ_NN(vg, reinterpret_cast<struct qgz **>(priv), QGZ_MAGIC);
	// Init hands over a stream only once its buffer exists, so a missing one is a broken
	// invariant.
	QCHECK_NN(vg->m_buf);
	(void)QGZ_Destroy(&vg);
	return (0);
}

} // namespace

// priv1 here is the id for the log, read by init through qfe->qfp; the entry's own priv1 holds the
// stream. Init requires the id to be set.
const struct qfp QFP_gzip = {
	.name =		"gzip",
	.init =		qfp_gzip_init,
	.pull =		qfp_gzip_pull,
	.fini =		qfp_gzip_fini,
	.priv1 =	"G F -",
};
const struct qfp QFP_gunzip = {
	.name =		"gunzip",
	.init =		qfp_gzip_init,
	.pull =		qfp_gunzip_pull,
	.fini =		qfp_gzip_fini,
	.priv1 =	"U F -",
};
const struct qfp QFP_testgunzip = {
	.name =		"testgunzip",
	.init =		qfp_gzip_init,
	.pull =		qfp_testgunzip_pull,
	.fini =		qfp_gzip_fini,
	.priv1 =	"u F -",
};
const struct qdp QDP_gunzip = {
	.name =		"gunzip",
	.init =		qdp_gunzip_init,
	.bytes =	qdp_gunzip_bytes,
	.fini =		qdp_gunzip_fini,
};
