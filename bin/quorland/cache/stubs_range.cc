// Stand-in for range delivery; replaced by the range delivery processor.
// Only its name exists: a chain that names it fails at its init.
#include "qdp.h"

#include "cache/cache_filter.h"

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

const struct qdp QDP_range = { "range", stubs_qdp_init, stubs_qdp_bytes, NULL, NULL };
