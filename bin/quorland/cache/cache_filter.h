// Filters by name: the global and per-program registries, the processor
// records the worker registers at start, default filter lists and stacking
// a list onto a fetch or delivery chain.
#ifndef CACHE_FILTER_H
#define CACHE_FILTER_H

#include <stdint.h>

#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qcl;
struct qdp;
struct qfp;
struct qfp_ctx;
struct req;
struct rerazad;

// One registered name; either processor may be missing, not both.
struct qfilter {
	uint32_t		magic;
#define QFILTER_MAGIC		0xd40894e9
	const struct qfp	*qfp;
	const struct qdp	*qdp;
	const char		*name;
	int			nlen;
	QTAILQ_ENTRY(qfilter)	list;
};

// The built-in processors, registered by QCL_QRT_Init in this order.
extern const struct qfp QFP_testgunzip;
extern const struct qfp QFP_gunzip;
extern const struct qfp QFP_gzip;
extern const struct qfp QFP_esi;
extern const struct qfp QFP_esi_gzip;
extern const struct qdp QDP_esi;
extern const struct qdp QDP_gunzip;
extern const struct qdp QDP_range;
// Accepts a delivery chain; 1 with the range's first byte and the offset
// past its last when the chain is the range processor alone, else 0.
int QDP_RangeOnly(const struct qdp_ctx *qdc, ssize_t *lo, ssize_t *end);

// Accepts a fetch with its worker; the default fetch filter list on its
// workspace ("" when that overflows).
const char *QBF_Get_Filter_List(struct rerazad *bo);
// Accepts a request with its worker; the default delivery filter list on
// its workspace ("" when that overflows).
const char *resp_Get_Filter_List(struct req *req);

// Accepts a fetch-processor chain, the program whose filters count besides
// the global ones (or null) and a list; pushes each named fetch processor.
// 0, or -1 after a failed push or an unknown name (the chain's error).
int QCL_StackQFP(struct qfp_ctx *qc, const struct qcl *qcl, const char *fl);
// Accepts a request with its delivery chain, a program or null and a list;
// pushes each named delivery processor. 0, or -1 after a failed push or an
// unknown name (logged as Error).
int QCL_StackQDP(struct req *req, const struct qcl *qcl, const char *fl);

#ifdef __cplusplus
}
#endif

#endif /* CACHE_FILTER_H */
