// Fetch-processor chains: a backend response body or a client request body
// pulled through stacked processors, the transport's reader at the bottom,
// into the storage of the object being filled.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qfp.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qsl.h"
#include "qwcli.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"

// Written by the CLI thread, read by fetch threads without a lock: a
// stale value only changes how large the next fragments are.
static unsigned long qfp_fragsize;

// Readies an empty chain for one worker. The caller must set resp before QFP_Push or QFP_Open, and
// oc before QFP_GetStorage or QFP_Extend, because those check them.
void
QFP_Setup(struct qfp_ctx *qc, struct worker *wrk)
{
	QCHECK_NN(qc);
	QINIT_OBJ(qc, QFP_CTX_MAGIC);
	QTAILQ_INIT(&qc->qfp);
	qc->wrk = wrk;
}

// Keeps only the first failure: once failed is set, later calls neither log nor overwrite the
// text, so the message nearest the cause survives while the error climbs the chain. The fixed
// return value lets a processor end with "return (QFP_Error(...))".
enum qfp_status
QFP_Error(struct qfp_ctx *qc, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_NN(fmt);
	if (!qc->failed) {
		if (qc->wrk != NULL && qc->wrk->qsl != NULL) {
			va_start(ap, fmt);
			QSLbv(qc->wrk->qsl, SLT_FetchError, fmt, ap);
			va_end(ap);
		}
		// Formatting uses up a va_list, so it is started afresh for the copy in qc->error.
		va_start(ap, fmt);
		(void)vsnprintf(qc->error, sizeof qc->error, fmt, ap);
		va_end(ap);
		qc->failed = 1;
	}
	return (QFP_ERROR);
}

// Puts a processor on top of the chain, so the transport's reader has to be pushed first. The
// entry lives on the response's workspace and is not freed one by one; NULL means the workspace
// ran out, with the error already set.
struct qfp_entry *
QFP_Push(struct qfp_ctx *qc, const struct qfp *qfp)
{
	struct qfp_entry *qfe;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qc->resp, HTTP_MAGIC);
	QCHECK_NN(qfp);
	QCHECK_NN(qfp->name);
	QCHECK_NN(qfp->pull);

	qfe = static_cast<struct qfp_entry *>(WS_Alloc(qc->resp->ws,
	    sizeof *qfe));
	if (qfe == NULL) {
		(void)QFP_Error(qc, "Workspace overflow");
		return (NULL);
	}
	QINIT_OBJ(qfe, QFP_ENTRY_MAGIC);
	qfe->qfp = qfp;
	qfe->closed = QFP_OK;
	QTAILQ_INSERT_HEAD(&qc->qfp, qfe, list);
	qc->qfp_nxt = qfe;
	return (qfe);
}

// A failed init closes the whole chain, including entries whose init never ran, so every fini must
// cope with an untouched entry.
int
QFP_Open(const struct qrt_ctx *ctx, struct qfp_ctx *qc)
{
	struct qfp_entry *qfe;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qc->resp, HTTP_MAGIC);
	QCHECK_OBJ_NN(qc->wrk, WORKER_MAGIC);
	QCHECK_NN(qc->wrk->qsl);

	// The reader at the bottom opens first: the processors above may
	// look at what it found.
	QTAILQ_FOREACH_REVERSE(qfe, &qc->qfp, qfp_entry_s, list) {
		QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
		if (qfe->qfp->init == NULL)
			continue;
		if (DO_DEBUG(DBG_PROCESSORS))
			QSLb(qc->wrk->qsl, SLT_Debug, "QFP_Open(%s)",
			    qfe->qfp->name);
		// QFP_NULL means the processor has nothing to do: its entry stays in the chain and
		// QFP_Suck passes straight through it.
		qfe->closed = qfe->qfp->init(ctx, qc, qfe);
		if (qfe->closed != QFP_OK && qfe->closed != QFP_NULL) {
			(void)QFP_Error(qc, "Fetch filter %s failed to open",
			    qfe->qfp->name);
			(void)QFP_Close(qc);
			return (-1);
		}
	}
	return (0);
}

// Pulls from the processor at qfp_nxt. On entry *len is the room at ptr, on return the bytes
// delivered. The result is remembered in closed, so after QFP_END or QFP_ERROR further calls
// repeat it with *len 0 and do not run pull again.
enum qfp_status
QFP_Suck(struct qfp_ctx *qc, void *ptr, ssize_t *len)
{
	struct qfp_entry *qfe;
	enum qfp_status r;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_NN(ptr);
	QCHECK_NN(len);
	qfe = qc->qfp_nxt;
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);

	// While this processor pulls, its own pulls reach the one below.
	qc->qfp_nxt = QTAILQ_NEXT(qfe, list);
	if (qfe->closed == QFP_NULL) {
		r = QFP_Suck(qc, ptr, len);
	} else if (qfe->closed == QFP_ERROR || qfe->closed == QFP_END) {
		*len = 0;
		r = qfe->closed;
	} else {
		r = qfe->qfp->pull(qc, qfe, ptr, len);
		// QFP_NULL is an answer for init only; from a pull it becomes an error like any unknown
		// value.
		if (r != QFP_ERROR && r != QFP_OK && r != QFP_END) {
			r = QFP_Error(qc, "Fetch filter %s returned %d",
			    qfe->qfp->name, (int)r);
			*len = 0;
		} else {
			QCHECK(*len >= 0);
			qfe->bytes_out += (uint64_t)*len;
		}
		qfe->calls++;
		qfe->closed = r;
	}
	// Each level puts itself back. With gzip over a reader, qfp_nxt goes gzip, reader, NULL while
	// the reader pulls, then reader and gzip again as the calls return.
	qc->qfp_nxt = qfe;
	QCHECK(r != QFP_NULL);
	return (r);
}

uint64_t
QFP_Close(struct qfp_ctx *qc)
{
	struct qfp_entry *qfe;
	uint64_t rv = 0;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qc->wrk, WORKER_MAGIC);

	while ((qfe = QTAILQ_FIRST(&qc->qfp)) != NULL) {
		QCHECK_OBJ(qfe, QFP_ENTRY_MAGIC);
		if (qfe->qfp->fini != NULL)
			qfe->qfp->fini(qc, qfe);
		// Overwritten each round from the top down, so the result is what the bottom processor
		// delivered: 1000 if the reader gave 1000 bytes and gzip above it 300. An empty chain
		// gives 0.
		rv = qfe->bytes_out;
		if (qc->wrk->qsl != NULL)
			QSLb(qc->wrk->qsl, SLT_QfpAcct, "%s %ju %ju",
			    qfe->qfp->name, (uintmax_t)qfe->calls,
			    (uintmax_t)qfe->bytes_out);
		QTAILQ_REMOVE(&qc->qfp, qfe, list);
	}
	qc->qfp_nxt = NULL;
	return (rv);
}

enum qfp_status
QFP_GetStorage(struct qfp_ctx *qc, ssize_t *sz, uint8_t **ptr)
{
	unsigned long frag;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qc->oc, OBJCORE_MAGIC);
	QCHECK_NN(sz);
	QCHECK_NN(ptr);
	QCHECK(*sz >= 0);

	frag = __atomic_load_n(&qfp_fragsize, __ATOMIC_RELAXED);
	// Zero keeps the size the caller asked for.
	if (frag > 0)
		*sz = (ssize_t)frag;
	if (!ObjGetSpace(qc->wrk, qc->oc, sz, ptr) || *sz <= 0) {
		*sz = 0;
		*ptr = NULL;
		return (QFP_Error(qc, "Could not get storage"));
	}
	QCHECK_NN(*ptr);
	return (QFP_OK);
}

// Commits sz bytes written into the space from QFP_GetStorage; QFP_END marks them as the object's
// last.
void
QFP_Extend(const struct qfp_ctx *qc, ssize_t sz, enum qfp_status st)
{
	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qc->oc, OBJCORE_MAGIC);
	QCHECK(sz >= 0);
	ObjExtend(qc->wrk, qc->oc, sz, st == QFP_END);
}

/*--------------------------------------------------------------------
 * Debug: bodies in small pieces.
 */

static void
qfp_cli_fragfetch(struct cli *cli, const char * const *av, void *priv)
{
	(void)cli;
	(void)priv;
	// Base 0 also takes hex and octal. Text that is no number yields 0, which turns the override
	// off.
	__atomic_store_n(&qfp_fragsize, strtoul(av[2], NULL, 0),
	    __ATOMIC_RELAXED);
}

static struct cli_proto qfp_cmds[] = {
	{ CLICMD_DEBUG_FRAGFETCH, "d", qfp_cli_fragfetch, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

void
QFP_Init(void)
{
	CLI_AddFuncs(qfp_cmds);
}
