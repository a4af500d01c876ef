// The configuration runtime's own tables: the fourteen methods with their
// bits, names, allowed returns and descriptor slots, and the return names.
#ifndef CACHE_QRT_H
#define CACHE_QRT_H

#include <stdint.h>

#include "qrbt.h"
#include "qrt.h"

// lower-case name, upper-case name, allowed returns (R(code): the bit of that
// return code)
#define R(r)	(1U << QCL_RET_##r)
#define QCL_METHOD_TABLE(X)						\
	X(recv, RECV,							\
	    R(FAIL) | R(HASH) | R(PASS) | R(PIPE) | R(PURGE) |		\
	    R(RESTART) | R(SYNTH) | R(QCL))				\
	X(pipe, PIPE,							\
	    R(FAIL) | R(PIPE) | R(SYNTH))				\
	X(pass, PASS,							\
	    R(FAIL) | R(FETCH) | R(RESTART) | R(SYNTH))			\
	X(hash, HASH,							\
	    R(FAIL) | R(LOOKUP))					\
	X(purge, PURGE,							\
	    R(FAIL) | R(RESTART) | R(SYNTH))				\
	X(miss, MISS,							\
	    R(FAIL) | R(FETCH) | R(PASS) | R(RESTART) | R(SYNTH))	\
	X(hit, HIT,							\
	    R(DELIVER) | R(FAIL) | R(PASS) | R(RESTART) | R(SYNTH))	\
	X(deliver, DELIVER,						\
	    R(DELIVER) | R(FAIL) | R(RESTART) | R(SYNTH))		\
	X(synth, SYNTH,							\
	    R(DELIVER) | R(FAIL) | R(RESTART))				\
	X(backend_fetch, BACKEND_FETCH,					\
	    R(ABANDON) | R(ERROR) | R(FAIL) | R(FETCH))			\
	X(backend_response, BACKEND_RESPONSE,				\
	    R(ABANDON) | R(DELIVER) | R(ERROR) | R(FAIL) | R(PASS) |	\
	    R(RETRY))							\
	X(backend_error, BACKEND_ERROR,					\
	    R(ABANDON) | R(DELIVER) | R(FAIL) | R(RETRY))		\
	X(init, INIT,							\
	    R(FAIL) | R(OK))						\
	X(fini, FINI,							\
	    R(OK))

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
