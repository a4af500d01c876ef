// Stand-in processors shared by the stubs files of the built-in filters; goes with the last of them.
// Only the names exist: a chain that names one fails at its init, so the
// other functions are never called.
#pragma once

#include "qdp.h"
#include "qfp.h"

static inline enum qfp_status
stubs_qfp_init(const struct qrt_ctx *ctx, struct qfp_ctx *qc,
    struct qfp_entry *qfe)
{
	(void)ctx;
	(void)qc;
	(void)qfe;
	return (QFP_ERROR);
}

// Never called: the init before it fails.
static inline enum qfp_status
stubs_qfp_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *len)
{
	(void)qc;
	(void)qfe;
	(void)ptr;
	(void)len;
	return (QFP_ERROR);
}

static inline int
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
static inline int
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
