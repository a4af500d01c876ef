/*
 * Code: none
 *
 * The configuration runtime's types: the runtime context, the records both
 * compiled programs and the worker compile, the language's value types and
 * the interface's constants. Generated programs embed this text. */
#ifndef QRT_T_H
#define QRT_T_H

/* Fields, tables and values are aligned by hand (docs/style.md). */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

#include "qtim-t.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this interface; a module built against another major refuses
 * to load. */
#define QRT_MAJOR			19U
#define QRT_MINOR			0U

#if defined(__GNUC__) || defined(__clang__)
#  define QRT__PRINTF(f, a)	__attribute__((__format__(__printf__, f, a)))
#  define QRT__NORETURN		__attribute__((__noreturn__))
#else
#  define QRT__PRINTF(f, a)
#  define QRT__NORETURN
#endif

/* Layout checks for x86-64, the one platform the records are fixed for. */
#ifdef __cplusplus
#  define QRT__LAYOUT(name, cond)	static_assert(cond, #name)
#else
#  define QRT__LAYOUT(name, cond)	\
	typedef char qrt__layout_##name[(cond) ? 1 : -1]
#endif

struct director;
struct http;
struct lock;
struct qcl;
struct qcldir;
struct qclref;
struct qdp;
struct qfp;
struct qre;
struct qrt_priv;
struct qsb;
struct qsl_log;
struct qsmw_cluster;
struct req;
struct rerazad;
struct sess;
struct stevedore;
struct stream_close;
struct suckaddr;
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

/* Configuration events, sent to a program's event function and on to its
 * directors. */
enum qcl_event_e {
	QCL_EVENT_LOAD = 0,
	QCL_EVENT_WARM = 1,
	QCL_EVENT_COLD = 2,
	QCL_EVENT_DISCARD = 3
};

/*--------------------------------------------------------------------
 * The language's value types as C types.
 */

struct gethdr_s;
struct qcl_sub;
struct qrt_acl;
struct qrt_backend_probe;
struct qrt_blob;

typedef const struct qrt_acl *			QCL_ACL;
typedef const struct director *			QCL_BACKEND;
typedef const struct qrt_blob *			QCL_BLOB;
typedef const void *				QCL_BODY;
typedef unsigned				QCL_BOOL;
typedef int64_t					QCL_BYTES;
typedef qtim_dur				QCL_DURATION;
typedef const char *				QCL_ENUM;
typedef const struct gethdr_s *			QCL_HEADER;
typedef struct http *				QCL_HTTP;
typedef void					QCL_INSTANCE;
typedef int64_t					QCL_INT;
typedef const struct suckaddr *			QCL_IP;
typedef const struct qrt_backend_probe *	QCL_PROBE;
typedef double					QCL_REAL;
typedef const struct qre *			QCL_REGEX;
typedef const struct stevedore *		QCL_STEVEDORE;
typedef const struct strands *			QCL_STRANDS;
typedef const char *				QCL_STRING;
typedef const struct qcl_sub *			QCL_SUB;
typedef qtim_real				QCL_TIME;
typedef struct qcl *				QCL_QCL;
typedef void					QCL_VOID;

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

/* Every method and subroutine: failp is written only in QSUB_CHECK mode. */
typedef void qcl_func_f(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp);

/* A program's event function: returns non-zero when the event fails. */
typedef int qcl_event_f(const struct qrt_ctx *ctx, enum qcl_event_e ev);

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
 * the caller's stack and is read-only to the callee.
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
 * A compiled program's descriptor, exported as the data symbol "QCL_conf".
 */

struct qpi_ref;

/* One QMOD object instance: p points at the program variable that holds
 * the instance's address. */
struct qpi_ii {
	const void		*p;
	const char		*name;
};

struct QCL_conf {
	uint32_t		magic;
#define QCL_CONF_MAGIC		0x7406c509
	uint32_t		syntax;
	QCL_BACKEND		*default_director;
	QCL_PROBE		default_probe;
	uint32_t		nref;
	const struct qpi_ref	*ref;
	uint32_t		nsrc;
	uint32_t		nsub;
	const char		**srcname;
	const char		**srcbody;
	int32_t			nqmod;
	const struct qpi_ii	*instance_info;
	qcl_event_f		*event_qcl;
	qcl_func_f		*recv_func;
	qcl_func_f		*pipe_func;
	qcl_func_f		*pass_func;
	qcl_func_f		*hash_func;
	qcl_func_f		*purge_func;
	qcl_func_f		*miss_func;
	qcl_func_f		*hit_func;
	qcl_func_f		*deliver_func;
	qcl_func_f		*synth_func;
	qcl_func_f		*backend_fetch_func;
	qcl_func_f		*backend_response_func;
	qcl_func_f		*backend_error_func;
	qcl_func_f		*init_func;
	qcl_func_f		*fini_func;
};

/*--------------------------------------------------------------------
 * Values of the language.
 */

/* BLOB: the bytes are not owned by the record. */
struct qrt_blob {
	uint32_t		type;
#define QRT_NULL_BLOB_TYPE	0xfade4fa0
	size_t			len;
	const void		*blob;
};

/* Which HTTP object a header reference means. */
enum gethdr_e {
	HDR_REQ = 0,
	HDR_REQ_TOP = 1,
	HDR_RESP = 2,
	HDR_OBJ = 3,
	HDR_BEREQ = 4,
	HDR_BERESP = 5
};

/* what: one length byte (name and colon), the name, its colon and a NUL. */
struct gethdr_s {
	enum gethdr_e		where;
	const char		*what;
};

/*
 * A compiled ACL: match returns non-zero when the address is in it, usually
 * through QPI_acl_table over rows of 20 bytes:
 *   0	the result when the row matches
 *   1	w: leading address bytes that must be equal (0..16)
 *   2	m: mask of the address byte after those w, 0 for none
 *   3	family: 2 (IPv4) or 10 (IPv6)
 *   4+	the w bytes, then at 4 + w the masked value when m is set; the rest 0
 * The search compares each row with its own prefix, so the compiler owes
 * the runtime a table on which that is right:
 * - a family's rows are pairwise disjoint: a prefix that covers more
 *   specific entries is split around them, each piece keeping its entry's
 *   result and log text, and the most specific entry decides;
 * - rows are sorted by family byte, then by bytes 4..19 as unsigned bytes;
 * - w = length / 8, m = the top length % 8 bits or 0;
 * - w + (m != 0) is at most 4 for family 2 and 16 for family 10.
 */
typedef int qrt_acl_match_f(const struct qrt_ctx *ctx,
    const struct suckaddr *sua);

struct qrt_acl {
	uint32_t		magic;
#define QRT_ACL_MAGIC		0x78329d96
	qrt_acl_match_f		*match;
	const char		*name;
};

/*--------------------------------------------------------------------
 * Backends as compiled code and modules define them.
 */

/* Constant, owned by the program; 0 (for initial ~0U) selects a default. */
struct qrt_backend_probe {
	uint32_t		magic;
#define QRT_BACKEND_PROBE_MAGIC	0x84998490
	const char		*url;
	const char		*request;
	qtim_dur		timeout;
	qtim_dur		interval;
	uint32_t		exp_status;
	uint32_t		window;
	uint32_t		threshold;
	uint32_t		initial;
	uint32_t		exp_close;
};

/* Either a path and no addresses, or at least one address and no path. */
struct qrt_endpoint {
	uint32_t		magic;
#define QRT_ENDPOINT_MAGIC	0xcc419347
	const struct suckaddr	*ipv4;
	const struct suckaddr	*ipv6;
	const char		*uds_path;
	const struct qrt_blob	*preamble;
};

/* Timeouts negative or NaN take the parameter's value. */
struct qrt_backend {
	uint32_t			magic;
#define QRT_BACKEND_MAGIC		0x4799ce6c
	const struct qrt_endpoint	*endpoint;
	const char			*qcl_name;
	const char			*hosthdr;
	const char			*authority;
	qtim_dur			connect_timeout;
	qtim_dur			first_byte_timeout;
	qtim_dur			between_bytes_timeout;
	uint32_t			max_connections;
	uint32_t			proxy_header;
	const struct qrt_backend_probe	*probe;
};

/*--------------------------------------------------------------------
 * Directors: the handle everything holds, and the methods each kind of
 * director implements. Any slot but magic and type may be null.
 */

struct director {
	uint32_t		magic;
#define DIRECTOR_MAGIC		0x3336351d
	void			*priv;
	const char		*qcl_name;
	struct qcldir		*qdir;
	struct lock		*mtx;
};

typedef const struct stream_close *qdi_http1pipe_f(const struct qrt_ctx *ctx,
    QCL_BACKEND d);
typedef QCL_BOOL qdi_healthy_f(const struct qrt_ctx *ctx, QCL_BACKEND d,
    qtim_real *changed);
typedef QCL_BACKEND qdi_resolve_f(const struct qrt_ctx *ctx, QCL_BACKEND d);
typedef int qdi_gethdrs_f(const struct qrt_ctx *ctx, QCL_BACKEND d);
typedef QCL_IP qdi_getip_f(const struct qrt_ctx *ctx, QCL_BACKEND d);
typedef void qdi_finish_f(const struct qrt_ctx *ctx, QCL_BACKEND d);
typedef void qdi_event_f(QCL_BACKEND d, enum qcl_event_e ev);
typedef void qdi_release_f(QCL_BACKEND d);
typedef void qdi_destroy_f(QCL_BACKEND d);
typedef void qdi_panic_f(QCL_BACKEND d, struct qsb *qsb);
typedef void qdi_list_f(const struct qrt_ctx *ctx, QCL_BACKEND d,
    struct qsb *qsb, int pflag, int jflag);

struct qdi_methods {
	uint32_t		magic;
#define QDI_METHODS_MAGIC	0x4ec0c4bb
	const char		*type;
	qdi_http1pipe_f		*http1pipe;
	qdi_healthy_f		*healthy;
	qdi_resolve_f		*resolve;
	qdi_gethdrs_f		*gethdrs;
	qdi_getip_f		*getip;
	qdi_finish_f		*finish;
	qdi_event_f		*event;
	qdi_release_f		*release;
	qdi_destroy_f		*destroy;
	qdi_panic_f		*panic;
	qdi_list_f		*list;
};

/*--------------------------------------------------------------------
 * Modules: their per-task slots and the descriptor each one exports as
 * "Qmod_<name>_Data".
 */

typedef void qmod_priv_fini_f(const struct qrt_ctx *ctx, void *priv);

struct qmod_priv_methods {
	uint32_t		magic;
#define QMOD_PRIV_METHODS_MAGIC	0xcea5ff99
	const char		*type;
	qmod_priv_fini_f	*fini;
};

struct qmod_priv {
	void				*priv;
	long				len;
	const struct qmod_priv_methods	*methods;
};

struct qmod_data {
	uint32_t		qrt_major;
	uint32_t		qrt_minor;
	const char		*file_id;
	const char		*name;
	const char		*func_name;
	const void		*func;
	int			func_len;
	const char		*proto;
	const char		*json;
	const char		*abi;
};

/* Task-private storage: a red-black tree of module slots keyed by module id. */
struct qrt_privs {
	struct qrt_priv		*rbh_root;
};

#if defined(__x86_64__)
QRT__LAYOUT(ctx_size, sizeof(struct qrt_ctx) == 144);
QRT__LAYOUT(ctx_now, offsetof(struct qrt_ctx, now) == 120);
QRT__LAYOUT(ctx_called, offsetof(struct qrt_ctx, called) == 136);
QRT__LAYOUT(conf_size, sizeof(struct QCL_conf) == 200);
QRT__LAYOUT(conf_event, offsetof(struct QCL_conf, event_qcl) == 80);
QRT__LAYOUT(conf_recv, offsetof(struct QCL_conf, recv_func) == 88);
QRT__LAYOUT(wrk_qpi_size, sizeof(struct wrk_qpi) == 16);
QRT__LAYOUT(qcl_sub_size, sizeof(struct qcl_sub) == 48);
QRT__LAYOUT(qbitmap_size, sizeof(struct qbitmap) == 24);
QRT__LAYOUT(qmod_data_size, sizeof(struct qmod_data) == 72);
#endif

#ifdef __cplusplus
}
#endif

/* clang-format on */

#endif /* QRT_T_H */
