// The ESI fetch processors: "esi" parses a body that is stored as it came;
// "esi_gzip" compresses the body itself, exactly in the runs the parser
// settles, so every delivered run is a separately decodable piece of the
// stored member.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qep.h"
#include "qfp.h"
#include "qgz.h"
#include "qhttp.h"
#include "qobj.h"
#include "qrnd.h"
#include "qsb.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"

namespace {

// Reads a response body from the fetch below, feeds it to the ESI parser and stores the parser's
// instructions as an object attribute when the body ends. One qef_priv per fetch, held in priv1,
// carries the state from init through the pulls to the end. The plain variant passes bytes through
// and lets the parser count them. The gzip variant reads into its own buffer, and the parser calls
// back with a length and flush flag for each run, which writes compressed output straight to
// storage. Both end in qfp_esi_end, which frees the state.
struct qef_priv {
	uint32_t		magic;
#define QEF_PRIV_MAGIC		0xf104b51f
	// An errno value; once non-zero, the callback stops compressing and only adds up lengths.
	int			error;
	// Compressed bytes produced so far. The parser subtracts successive values to get the stored
	// length of a run, so it must not decrease.
	ssize_t			tot;
	struct qgz		*qgz;
	struct qep_state	*qep;
	// Holds body bytes not yet compressed: ibuf_o is the first of them and ibuf_i is where the
	// next read lands, so ibuf <= ibuf_o <= ibuf_i.
	char			*ibuf;
	char			*ibuf_i;
	char			*ibuf_o;
	ssize_t			ibuf_sz;
};

// With the debug bit set, cuts reads to 1-4 bytes so that tags split across chunks. A random 6
// gives (6 & 3) + 1 = 3, but a request for 2 stays 2.
ssize_t
qfp_esi_chop(ssize_t l)
{
	ssize_t c;

	if (!DO_DEBUG(DBG_ESI_CHOP))
		return (l);
	c = (QRND_RandomTestable() & 3) + 1;
	return (c < l ? c : l);
}

// The parser passes only a length: the bytes are the next l at ibuf_o, so calls must come in body
// order. A zero l with a flag other than QGZ_NORMAL still runs the compressor to flush or finish.
ssize_t
qfp_qep_callback(struct qfp_ctx *vc, void *priv, ssize_t l,
    enum qgz_flag flag)
{
	struct qef_priv *qef;
	enum qgzret_e vr;
	const void *dp;
	ssize_t dl, sz;
	uint8_t *ptr;

	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCAST_OBJ_NN(qef, static_cast<struct qef_priv *>(priv),
	    QEF_PRIV_MAGIC);
	QCHECK(l >= 0);
	if (qef->error) {
		qef->tot += l;
		return (qef->tot);
	}
	if (l == 0 && flag == QGZ_NORMAL)
		return (qef->tot);

	QGZ_Ibuf(qef->qgz, qef->ibuf_o, l);
	// One run can outgrow a storage block, so fresh space is fetched until the input is used up
	// and the last block was not left full.
	do {
		sz = 0;
		if (QFP_GetStorage(vc, &sz, &ptr) != QFP_OK) {
			qef->error = ENOMEM;
			qef->tot += l;
			return (qef->tot);
		}
		QGZ_Obuf(qef->qgz, ptr, sz);
		vr = QGZ_Gzip(qef->qgz, &dp, &dl, flag);
		QGZ_UpdateObj(vc, qef->qgz, QUA_UPDATE);
		if (dl > 0) {
			qef->tot += dl;
			QFP_Extend(vc, dl, QFP_OK);
		}
		if (vr == QGZ_ERROR) {
			// Left unset, the pull after this would carry on as
			// if the member were sound.
			qef->error = EIO;
			break;
		}
	} while (!QGZ_IbufEmpty(qef->qgz) || QGZ_ObufFull(qef->qgz));
	qef->ibuf_o += l;
	return (qef->tot);
}

enum qfp_status
qfp_esi_end(struct qfp_ctx *vc, struct qef_priv *qef,
    enum qfp_status retval)
{
	struct qsb *qsb;
	void *p;

	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qef, QEF_PRIV_MAGIC);
	QCHECK(retval == QFP_ERROR || retval == QFP_END);

	if (retval == QFP_ERROR) {
		// Must be non-zero before QEP_Finish, whose closing flushes go through the callback and
		// would otherwise still write to storage.
		if (qef->error == 0)
			qef->error = errno != 0 ? errno : EINVAL;
		qsb = QEP_Finish(qef->qep);
		if (qsb != NULL)
			QSB_destroy(&qsb);
	} else {
		// Runs while the compressor and ibuf still exist: it compresses bytes still waiting for a
		// mark, then sends QGZ_FINISH. It returns null when the body needs no instructions.
		qsb = QEP_Finish(qef->qep);
		if (qsb != NULL) {
			p = ObjSetAttr(vc->wrk, vc->oc, OA_ESIDATA,
			    QSB_len(qsb), QSB_data(qsb));
			if (p == NULL)
				retval = QFP_Error(vc,
				    "Could not allocate storage for esidata");
			QSB_destroy(&qsb);
		}
	}
	qef->qep = NULL;

	if (qef->qgz != NULL) {
		if (retval == QFP_END)
			QGZ_UpdateObj(vc, qef->qgz, QUA_END_GZIP);
		if (QGZ_Destroy(&qef->qgz) != QGZ_END)
			retval = QFP_Error(vc,
			    "ESI+Gzip Failed at the very end");
	}
	free(qef->ibuf);
	QFINI_OBJ(qef);
	free(qef);
	return (retval);
}

// Both processors refuse a partial response at init.
int
qfp_esi_206(struct qfp_ctx *vc, struct qfp_entry *qfe)
{
	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCHECK_OBJ_NN(vc->wrk, WORKER_MAGIC);
	if (http_GetStatus(vc->resp) != 206)
		return (0);
	QSLb(vc->wrk->qsl, SLT_QCL_Error,
	    "Attempted ESI on partial (206) response");
	return (1);
}

enum qfp_status
qfp_esi_gzip_init(const struct qrt_ctx *ctx, struct qfp_ctx *vc,
    struct qfp_entry *qfe)
{
	struct qef_priv *qef;

	(void)ctx;
	if (qfp_esi_206(vc, qfe))
		return (QFP_ERROR);
	qef = static_cast<struct qef_priv *>(calloc(1, sizeof *qef));
	if (qef == NULL)
		return (QFP_ERROR);
	qef->magic = QEF_PRIV_MAGIC;
	vc->obj_flags |= OF_GZIPED | OF_CHGCE | OF_ESIPROC;
	qef->qep = QEP_Init(vc, vc->req, qfp_qep_callback, qef);
	if (qef->qep == NULL) {
		QFINI_OBJ(qef);
		free(qef);
		return (QFP_ERROR);
	}
	qef->qgz = QGZ_NewGzip(vc->wrk->qsl, "G F E");
	qef->ibuf_sz = (ssize_t)PAR(gzip_buffer);
	qef->ibuf = static_cast<char *>(calloc(1, (size_t)qef->ibuf_sz));
	if (qef->ibuf == NULL)
		return (qfp_esi_end(vc, qef, QFP_ERROR));
	// Set only after the last failure exit, so priv1 never points at a state that a failed init
	// has freed.
	qfe->priv1 = qef;
	qef->ibuf_i = qef->ibuf_o = qef->ibuf;

	RFC2616_Weaken_Etag(vc->resp);
	// The length received describes the uncompressed body.
	http_Unset(vc->resp, H_Content_Length);
	http_Unset(vc->resp, H_Content_Encoding);
	http_SetHeader(vc->resp, "Content-Encoding: gzip");
	RFC2616_Vary_AE(vc->resp);
	return (QFP_OK);
}

// Reports zero bytes through lp, because the output has already gone to storage by way of the
// callback.
enum qfp_status
qfp_esi_gzip_pull(struct qfp_ctx *vc, struct qfp_entry *qfe, void *p,
    ssize_t *lp)
{
	struct qef_priv *qef;
	enum qfp_status vp;
	ssize_t d, l;

	(void)p;
	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCAST_OBJ_NN(qef, static_cast<struct qef_priv *>(qfe->priv1),
	    QEF_PRIV_MAGIC);
	QCHECK_NN(lp);
	*lp = 0;
	l = qef->ibuf_sz - (qef->ibuf_i - qef->ibuf);
	l = qfp_esi_chop(l);
	// The held-back bytes never fill the buffer: at most a cut word.
	QCHECK(l > 0);
	d = l;
	vp = QFP_Suck(vc, qef->ibuf_i, &d);
	if (vp == QFP_ERROR)
		return (vp);
	if (d > 0) {
		QEP_Parse(qef->qep, qef->ibuf_i, d);
		qef->ibuf_i += d;
		QCHECK(qef->ibuf <= qef->ibuf_o && qef->ibuf_o <= qef->ibuf_i);
		if (qef->error) {
			errno = qef->error;
			return (QFP_ERROR);
		}
		// Bytes the parser could not mark yet move to the front. If a chunk ends in "<!--e", those
		// 5 bytes stay and the next read lands at offset 5.
		d = qef->ibuf_i - qef->ibuf_o;
		if (d > 0 && qef->ibuf_o > qef->ibuf)
			memmove(qef->ibuf, qef->ibuf_o, (size_t)d);
		qef->ibuf_o = qef->ibuf;
		qef->ibuf_i = qef->ibuf + d;
	}
	if (vp == QFP_END) {
		vp = qfp_esi_end(vc, qef, QFP_END);
		qfe->priv1 = NULL;
	}
	return (vp);
}

enum qfp_status
qfp_esi_init(const struct qrt_ctx *ctx, struct qfp_ctx *vc,
    struct qfp_entry *qfe)
{
	struct qef_priv *qef;
	struct qep_state *qep;

	(void)ctx;
	if (qfp_esi_206(vc, qfe))
		return (QFP_ERROR);
	// Without a callback the parser counts raw bytes, so run lengths match the body as stored.
	qep = QEP_Init(vc, vc->req, NULL, NULL);
	if (qep == NULL)
		return (QFP_ERROR);
	qef = static_cast<struct qef_priv *>(calloc(1, sizeof *qef));
	if (qef == NULL) {
		struct qsb *qsb = QEP_Finish(qep);
		if (qsb != NULL)
			QSB_destroy(&qsb);
		return (QFP_ERROR);
	}
	qef->magic = QEF_PRIV_MAGIC;
	qef->qep = qep;
	vc->obj_flags |= OF_ESIPROC;
	qfe->priv1 = qef;
	return (QFP_OK);
}

enum qfp_status
qfp_esi_pull(struct qfp_ctx *vc, struct qfp_entry *qfe, void *p,
    ssize_t *lp)
{
	enum qfp_status vp;
	struct qef_priv *qef;

	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCAST_OBJ_NN(qef, static_cast<struct qef_priv *>(qfe->priv1),
	    QEF_PRIV_MAGIC);
	QCHECK_NN(lp);
	*lp = qfp_esi_chop(*lp);
	vp = QFP_Suck(vc, p, lp);
	if (vp == QFP_ERROR)
		return (vp);
	if (*lp > 0)
		QEP_Parse(qef->qep, static_cast<const char *>(p), *lp);
	// The last bytes can arrive together with QFP_END, hence parsing comes first. Clearing priv1
	// keeps qfp_esi_fini from ending the state twice.
	if (vp == QFP_END) {
		vp = qfp_esi_end(vc, qef, vp);
		qfe->priv1 = NULL;
	}
	return (vp);
}

// Cleans up after a fetch that stopped before its end; a pull that returns an error early leaves
// priv1 set for this.
void
qfp_esi_fini(struct qfp_ctx *vc, struct qfp_entry *qfe)
{
	struct qef_priv *qef;

	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	if (qfe->priv1 == NULL)
		return;
	QCAST_OBJ_NN(qef, static_cast<struct qef_priv *>(qfe->priv1),
	    QEF_PRIV_MAGIC);
	if (vc->oc != NULL && vc->oc->stobj->stevedore == NULL)
		errno = ENOMEM;
	(void)qfp_esi_end(vc, qef, QFP_ERROR);
	qfe->priv1 = NULL;
}

} // namespace

const struct qfp QFP_esi = {
	.name =		"esi",
	.init =		qfp_esi_init,
	.pull =		qfp_esi_pull,
	.fini =		qfp_esi_fini,
};
// Shares the plain variant's fini, since qfp_esi_end copes with a state that has no compressor or
// buffer.
const struct qfp QFP_esi_gzip = {
	.name =		"esi_gzip",
	.init =		qfp_esi_gzip_init,
	.pull =		qfp_esi_gzip_pull,
	.fini =		qfp_esi_fini,
};
