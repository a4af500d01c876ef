// Stand-in for the ESI processors; replaced by the ESI fetch processors and ESI delivery.
// Only their names exist: a chain that names one fails at its init.
#include "cache/cache_filter.h"
#include "cache/stubs_filter.h"

const struct qfp QFP_esi = { "esi", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qfp QFP_esi_gzip = { "esi_gzip", stubs_qfp_init, stubs_qfp_pull, NULL, NULL };
const struct qdp QDP_esi = { "esi", stubs_qdp_init, stubs_qdp_bytes, NULL, NULL };
