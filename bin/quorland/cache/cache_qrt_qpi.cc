// The call state each worker thread carries through a method: its handling,
// failures, trace records, the subroutine bitmap and its panic dump.
#include <stdarg.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qpan.h"
#include "qpi.h"
#include "qrt.h"
#include "qsb.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"
#include "cache/cache_qrt.h"

// Holds the outcome of a running method in a record hung on the worker, and helps compiled code
// report where it is. A method sets its return code or its failure once, the code that called it
// reads the result, and a plain OK is reset to 0 before the next return can be set. Subroutine
// calls are bracketed by a check, a begin and an end on the bitmap in ctx->called, in that order.
// On a panic the record is printed together with the source text it refers to, with doubtful
// pointers and indexes tested and not asserted.
const size_t qpi_wrk_len = sizeof(struct wrk_qpi);

void
QPI_wrk_init(struct worker *wrk, void *space, size_t len)
{
	struct wrk_qpi *qpi;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(space);
	// The memory stays the caller's and must last as long as wrk->qpi is used; qpi_wrk_len tells
	// how much is needed.
	QCHECK(len >= qpi_wrk_len);
	qpi = static_cast<struct wrk_qpi *>(space);
	QINIT_OBJ(qpi, WRK_QPI_MAGIC);
	wrk->qpi = qpi;
}

/*--------------------------------------------------------------------
 * Handling.
 */

void
QRT_handling(const struct qrt_ctx *ctx, unsigned code)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	// Failures go through QRT_fail, which logs them.
	QCHECK(code != QCL_RET_FAIL);
	// 0 stands for no return yet, so it is not a code that can be set.
	QCHECK(code > 0 && code < QCL_RET_MAX);
	// A second return without a reset in between would silently replace the first, so it is an
	// assertion.
	QCHECK(ctx->qpi->handling == 0);
	ctx->qpi->handling = code;
}

unsigned
QRT_handled(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	return (ctx->qpi->handling);
}

void
QRT_fail(const struct qrt_ctx *ctx, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// The message needs somewhere to go: the log buffer is preferred, and ctx->msg is used when
	// there is none.
	QCHECK(ctx->qsl != NULL || ctx->msg != NULL);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	// The first failure of a call is the one reported.
	if (ctx->qpi->handling == QCL_RET_FAIL)
		return;
	// A failure cannot overrule a return that was already set.
	QCHECK(ctx->qpi->handling == 0);
	QCHECK_NN(fmt);
	// The format must be a single line, as the newline for ctx->msg is added below.
	QCHECK(strchr(fmt, '\n') == NULL);
	va_start(ap, fmt);
	if (ctx->qsl != NULL) {
		QSLbv(ctx->qsl, SLT_QCL_Error, fmt, ap);
	} else {
		QCHECK_OBJ(ctx->msg, QSB_MAGIC);
		QSB_vprintf(ctx->msg, fmt, ap);
		QSB_putc(ctx->msg, '\n');
	}
	va_end(ap);
	ctx->qpi->handling = QCL_RET_FAIL;
}

void
QRT_trace(const struct qrt_ctx *ctx, QCL_BOOL on)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	ctx->qpi->trace = on;
}

void
QPI_qcl_fini(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	// A failure is left standing for the caller to find with QRT_handled; OK goes back to 0, and
	// any other code here is an assertion.
	if (ctx->qpi->handling == QCL_RET_FAIL)
		return;
	QCHECK(ctx->qpi->handling == QCL_RET_OK);
	ctx->qpi->handling = 0;
}

void
QPI_trace(const struct qrt_ctx *ctx, unsigned u)
{
	const struct QCL_conf *conf;
	const struct qpi_ref *ref;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	conf = ctx->qcl->conf;
	QCHECK_OBJ_NN(conf, QCL_CONF_MAGIC);
	QCHECK(u < conf->nref);
	ref = &conf->ref[u];
	QCHECK_OBJ(ref, QPI_REF_MAGIC);
	if (ctx->qsl != NULL)
		QSLb(ctx->qsl, SLT_QCL_trace, "%s %u %u.%u.%u",
		    ctx->qcl->loaded_name, u, ref->source, ref->line, ref->pos);
	else
		QSL(SLT_QCL_trace, qxid_t{0}, "%s %u %u.%u.%u",
		    ctx->qcl->loaded_name, u, ref->source, ref->line, ref->pos);
}

void
QPI_Fail(const char *func, const char *file, int line, const char *cond)
{
	QAS_Fail(func, file, line, cond, QAS_ASSERT);
}

/*--------------------------------------------------------------------
 * Subroutines active in this call. The call-in sizes the bitmap for every
 * subroutine of the program, so it never grows.
 */

enum qcl_func_fail_e
QPI_Call_Check(const struct qrt_ctx *ctx, const struct QCL_conf *conf,
    unsigned methods, unsigned n)
{
	const struct qbitmap *b;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	// Subroutine numbers index the bitmap of one program, so conf has to be the one this context
	// runs.
	QCHECK(conf == ctx->qcl->conf);
	b = ctx->called;
	QCHECK_NN(b);
	// methods is a mask of the methods the subroutine may be used from; it must share a bit with
	// the current one.
	if ((methods & ctx->method) == 0)
		return (QSUB_E_METHOD);
	if (n >= b->nbits)
		return (QSUB_E_OK);
	// A set bit means the subroutine is still active, so this call would recurse. Number 37 is bit
	// 5 of word 1.
	if (b->bits[n / 32] & (1U << (n % 32)))
		return (QSUB_E_RECURSE);
	return (QSUB_E_OK);
}

// Comes after QPI_Call_Check returned QSUB_E_OK; a bit that is already set goes unnoticed here.
void
QPI_Call_Begin(const struct qrt_ctx *ctx, unsigned n)
{
	struct qbitmap *b;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	b = ctx->called;
	QCHECK_NN(b);
	QCHECK(n < b->nbits);
	b->bits[n / 32] |= 1U << (n % 32);
}

// Clearing the bit lets the same subroutine be called again later in the call; only nested use is
// refused.
void
QPI_Call_End(const struct qrt_ctx *ctx, unsigned n)
{
	struct qbitmap *b;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	b = ctx->called;
	QCHECK_NN(b);
	if (n < b->nbits)
		b->bits[n / 32] &= ~(1U << (n % 32));
}

/*--------------------------------------------------------------------
 * Panic dump.
 */

#define QPI_SNIPPET_MAX	40

static void
qpi_panic_ref(struct qsb *qsb, const struct wrk_qpi *qpi,
    const struct QCL_conf *conf)
{
	const struct qpi_ref *ref;
	const char *src, *nl;
	size_t len;

	QSB_printf(qsb, "ref = %u,\n", qpi->ref);
	ref = &conf->ref[qpi->ref];
	if (PAN__DumpStruct(qsb, 1, 0, ref, "QPI_REF_MAGIC", QPI_REF_MAGIC,
	    "qpi_ref"))
		return;

	// src stays null when the source index, the body or the offset is unusable, and the token is
	// printed in place of the text.
	src = NULL;
	if (ref->source >= conf->nsrc) {
		QSB_printf(qsb, "source = %u *invalid*,\n", ref->source);
	} else {
		QSB_printf(qsb, "source = %u (\"%s\"),\n", ref->source,
		    conf->srcname[ref->source]);
		src = conf->srcbody[ref->source];
		if (src != NULL && ref->offset >= strlen(src))
			src = NULL;
	}
	QSB_printf(qsb, "offset = %u,\n", ref->offset);
	QSB_printf(qsb, "line = %u,\n", ref->line);
	QSB_printf(qsb, "pos = %u,\n", ref->pos);
	if (src == NULL) {
		QSB_printf(qsb, "token = \"%s\"\n", ref->token);
	} else {
		src += ref->offset;
		nl = strchr(src, '\n');
		len = nl != NULL ? (size_t)(nl - src) : strlen(src);
		QSB_cat(qsb, "src = ");
		// A line with 52 characters left from the offset shows the first 40 and "[...]"; the six
		// bytes copied include the NUL that ends snip.
		if (len > QPI_SNIPPET_MAX) {
			char snip[QPI_SNIPPET_MAX + 6];

			memcpy(snip, src, QPI_SNIPPET_MAX);
			memcpy(snip + QPI_SNIPPET_MAX, "[...]", 6);
			QSB_quote(qsb, snip, -1, QSB_QUOTE_CSTR);
		} else {
			QSB_quote(qsb, src, (ssize_t)len, QSB_QUOTE_CSTR);
		}
		QSB_putc(qsb, '\n');
	}
	PAN_CloseStruct(qsb);
}

void
QPI_Panic(struct qsb *qsb, const struct wrk_qpi *qpi, const struct qcl *qcl)
{
	const struct QCL_conf *conf;
	const char *hname;

	QCHECK_NN(qsb);
	if (PAN__DumpStruct(qsb, 1, 1, qpi, "WRK_QPI_MAGIC", WRK_QPI_MAGIC,
	    "qpi"))
		return;
	hname = qpi->handling == 0 ? "none" : QCL_Return_Name(qpi->handling);
	QSB_printf(qsb, "handling (QCL::return) = 0x%x (%s),\n", qpi->handling,
	    hname != NULL ? hname : "*invalid*");

	// The program may be absent or damaged during a panic, so the reference is followed only after
	// the magic and the index have been tested.
	conf = qcl != NULL ? qcl->conf : NULL;
	if (conf == NULL || conf->magic != QCL_CONF_MAGIC)
		QSB_printf(qsb, "ref = %u, nref = ?,\n", qpi->ref);
	else if (qpi->ref >= conf->nref)
		QSB_printf(qsb, "ref = %u *invalid*, nref = %u\n", qpi->ref,
		    conf->nref);
	else
		qpi_panic_ref(qsb, qpi, conf);
	PAN_CloseStruct(qsb);
}
