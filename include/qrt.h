/* The configuration runtime's records that compiled programs and modules
 * see: the runtime context, the per-thread call state, method bits, return
 * codes, the subroutine bitmap and the task-private trees. */
#ifndef QRT_H
#define QRT_H

#include <stddef.h>
#include <stdint.h>

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct http;
struct qcl;
struct qrt_priv;
struct qsb;
struct qsl_log;
struct req;
struct rerazad;
struct sess;
struct worker;
struct ws;

/*--------------------------------------------------------------------
 * Methods and return codes.
 */

#define QCL_MET_RECV			0x0002U
#define QCL_MET_PIPE			0x0004U
#define QCL_MET_PASS			0x0008U
#define QCL_MET_HASH			0x0010U
#define QCL_MET_PURGE			0x0020U
#define QCL_MET_MISS			0x0040U
#define QCL_MET_HIT			0x0080U
#define QCL_MET_DELIVER			0x0100U
#define QCL_MET_SYNTH			0x0200U
#define QCL_MET_BACKEND_FETCH		0x0400U
#define QCL_MET_BACKEND_RESPONSE	0x0800U
#define QCL_MET_BACKEND_ERROR		0x1000U
#define QCL_MET_INIT			0x2000U
#define QCL_MET_FINI			0x4000U

#define QCL_MET_TASK_C			0x03feU
#define QCL_MET_TASK_B			0x1c00U
#define QCL_MET_TASK_H			0x6000U

/* Not a method: set in the worker's cur_method once a method returned. */
#define QCL_MET_DONE			0x0001U

#define QCL_RET_ABANDON			1U
#define QCL_RET_DELIVER			2U
#define QCL_RET_ERROR			3U
#define QCL_RET_FAIL			4U
#define QCL_RET_FETCH			5U
#define QCL_RET_HASH			6U
#define QCL_RET_LOOKUP			7U
#define QCL_RET_OK			8U
#define QCL_RET_PASS			9U
#define QCL_RET_PIPE			10U
#define QCL_RET_PURGE			11U
#define QCL_RET_RESTART			12U
#define QCL_RET_RETRY			13U
#define QCL_RET_SYNTH			14U
#define QCL_RET_QCL			15U
#define QCL_RET_MAX			16U

/*--------------------------------------------------------------------
 * Subroutines and their per-call bitmap.
 */

enum qcl_func_call_e {
	QSUB_STATIC = 0,
	QSUB_DYNAMIC = 1,
	QSUB_CHECK = 2
};

enum qcl_func_fail_e {
	QSUB_E_OK = 0,
	QSUB_E_RECURSE = 1,
	QSUB_E_METHOD = 2
};

struct qrt_ctx;

typedef void qcl_func_f(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp);

/* Bit n lives in word n / 32; flag 0x2 marks words on the heap. */
struct qbitmap {
	uint32_t		flags;
#define QBITMAP_FL_MALLOC_BITS	0x2U
	uint32_t		*bits;
	uint32_t		nbits;
};

struct QCL_conf;

/* Emitted by the compiler for each dynamically callable subroutine. */
struct qcl_sub {
	uint32_t		magic;
#define QCL_SUB_MAGIC		0x12c1750b
	uint32_t		methods;
	const char		*name;
	const struct QCL_conf	*qcl_conf;
	qcl_func_f		*func;
	uint32_t		n;
	uint32_t		nref;
	uint32_t		called;
};

/* One row of a program's source-reference table. */
struct qpi_ref {
	uint32_t		magic;
#define QPI_REF_MAGIC		0xd955f567
	uint32_t		source;
	uint32_t		offset;
	uint32_t		line;
	uint32_t		pos;
	const char		*token;
};

/*--------------------------------------------------------------------
 * The call state of one worker thread.
 */

struct wrk_qpi {
	uint32_t		magic;
#define WRK_QPI_MAGIC		0xaa3d3df3
	uint32_t		handling;
	uint32_t		trace;
	uint32_t		ref;
};

/*--------------------------------------------------------------------
 * The runtime context every call from compiled code receives; it lives on
 * the caller's stack.
 */

struct qrt_ctx {
	uint32_t		magic;
#define QRT_CTX_MAGIC		0x6bb8f0db
	uint32_t		syntax;
	uint32_t		qclver;
	uint32_t		method;

	struct wrk_qpi		*qpi;
	struct qsb		*msg;
	struct qsl_log		*qsl;
	struct qcl		*qcl;
	struct ws		*ws;

	struct sess		*sp;

	struct req		*req;
	struct http		*http_req;
	struct http		*http_req_top;
	struct http		*http_resp;

	struct rerazad		*bo;
	struct http		*http_bereq;
	struct http		*http_beresp;

	qtim_real		now;

	void			*specific;
	struct qbitmap		*called;
};

/*--------------------------------------------------------------------
 * Task-private storage: a red-black tree of module slots keyed by module id.
 */

struct qrt_privs {
	struct qrt_priv		*rbh_root;
};

/*--------------------------------------------------------------------
 * Functions.
 */

/* Size in bytes of the call state a worker thread reserves for
 * QPI_wrk_init. */
extern const size_t qpi_wrk_len;

/* Accepts a worker and len (>= qpi_wrk_len) bytes at space; clears them,
 * sets the magic and makes them the worker's qpi. */
void QPI_wrk_init(struct worker *wrk, void *space, size_t len);

/* Accepts a panic buffer, a worker's call state and the program it runs
 * in (or null); prints the call state into the panic text. */
void QPI_Panic(struct qsb *qsb, const struct wrk_qpi *qpi,
    const struct qcl *qcl);

/* Accepts a panic buffer and a task-private tree; prints its slots into
 * the panic text. */
void pan_privs(struct qsb *qsb, const struct qrt_privs *privs);

#ifdef __cplusplus
}
#endif

#endif /* QRT_H */
