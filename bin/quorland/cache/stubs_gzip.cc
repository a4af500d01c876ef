// Stand-in for the gzip processors; replaced by the gzip fetch and delivery processors.
// Only their names exist: a chain that names one fails at its init.
#include "cache/cache_filter.h"
#include "cache/stubs_filter.h"

const struct qfp QFP_testgunzip = { "testgunzip", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qfp QFP_gunzip = { "gunzip", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qfp QFP_gzip = { "gzip", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qdp QDP_gunzip = { "gunzip", stubs_qdp_init, stubs_qdp_bytes, NULL, NULL };
