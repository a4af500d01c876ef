// Stand-in for range delivery; replaced by the range delivery processor.
// Only its name exists: a chain that names it fails at its init.
#include "cache/cache_filter.h"
#include "cache/stubs_filter.h"

const struct qdp QDP_range = { "range", stubs_qdp_init, stubs_qdp_bytes, NULL, NULL };
