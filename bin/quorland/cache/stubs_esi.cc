// Stand-in for the ESI processors; replaced by the ESI fetch processors and ESI delivery.
// Only their names exist: a chain that names one fails at its init.
#include "qdp.h"
#include "qfp.h"

#include "cache/cache_filter.h"

static enum qfp_status
stubs_qfp_init(const struct qrt_ctx *ctx, struct qfp_ctx *qc,
    struct qfp_entry *qfe)
{
	(void)ctx;
	(void)qc;
	(void)qfe;
	return (QFP_ERROR);
}

// Never called: the init before it fails.
static enum qfp_status
stubs_qfp_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *len)
{
	(void)qc;
	(void)qfe;
	(void)ptr;
	(void)len;
	return (QFP_ERROR);
}

static int
stubs_qdp_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	(void)ctx;
	(void)qdc;
	(void)priv;
	(void)oc;
	return (-1);
}

// Never called: the init before it fails.
static int
stubs_qdp_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	(void)qdc;
	(void)act;
	(void)priv;
	(void)ptr;
	(void)len;
	return (-1);
}

const struct qfp QFP_esi = { "esi", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qfp QFP_esi_gzip = { "esi_gzip", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qdp QDP_esi = { "esi", stubs_qdp_init, stubs_qdp_bytes, NULL, NULL };
