// The configuration runtime's own tables: the fourteen methods with their
// bits, names, allowed returns and descriptor slots, and the return names.
#ifndef CACHE_QRT_H
#define CACHE_QRT_H

#include <stdint.h>

#include "qrbt.h"
#include "qrt.h"

// lower-case name, upper-case name, allowed returns (bit n: return code n)
#define QCL_METHOD_TABLE(X)						\
	X(recv,			RECV,			0xde50U)	\
	X(pipe,			PIPE,			0x4410U)	\
	X(pass,			PASS,			0x5030U)	\
	X(hash,			HASH,			0x0090U)	\
	X(purge,		PURGE,			0x5010U)	\
	X(miss,			MISS,			0x5230U)	\
	X(hit,			HIT,			0x5214U)	\
	X(deliver,		DELIVER,		0x5014U)	\
	X(synth,		SYNTH,			0x1014U)	\
	X(backend_fetch,	BACKEND_FETCH,		0x003aU)	\
	X(backend_response,	BACKEND_RESPONSE,	0x221eU)	\
	X(backend_error,	BACKEND_ERROR,		0x2016U)	\
	X(init,			INIT,			0x0110U)	\
	X(fini,			FINI,			0x0100U)

typedef void qcl_callin_f(struct qcl *, struct worker *, struct req *,
    struct rerazad *, void *);

struct qcl_method {
	unsigned		bit;
	const char		*name;
	unsigned		allowed;
	qcl_func_f *QCL_conf::*	slot;
	qcl_callin_f		*callin;
};

#define QCL_METHOD_COUNT	14
extern const struct qcl_method qcl_methods[QCL_METHOD_COUNT];

// Return codes 1..15 by their lower-case names, in code order.
#define QCL_RETURN_TABLE(X)						\
	X(ABANDON, abandon) X(DELIVER, deliver) X(ERROR, error)		\
	X(FAIL, fail) X(FETCH, fetch) X(HASH, hash) X(LOOKUP, lookup)	\
	X(OK, ok) X(PASS, pass) X(PIPE, pipe) X(PURGE, purge)		\
	X(RESTART, restart) X(RETRY, retry) X(SYNTH, synth) X(QCL, qcl)

// One module's slot in a task's tree; on the task's workspace when it had
// room, else on the heap.
enum qrt_priv_storage_e {
	QRT_PRIV_ST_WS = 1,
	QRT_PRIV_ST_HEAP = 2
};

struct qrt_priv {
	uint32_t			magic;
#define QRT_PRIV_MAGIC			0x24157a52
	enum qrt_priv_storage_e		storage;
	QRBT_ENTRY(qrt_priv)		entry;
	struct qmod_priv		priv;
	uintptr_t			qmod_id;
};

#endif /* CACHE_QRT_H */
