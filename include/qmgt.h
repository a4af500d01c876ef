/*
 * Code: bin/quorland/common/qmgt_globals.cc
 *
 * The manager's records that the worker, compiled programs and modules read:
 * the parameter block, the heritage handed across the fork, listen sockets. */
#ifndef QMGT_H_INCLUDED
#define QMGT_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qqueue.h"
#include "qre.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Bit names of the bit parameters, bit 0 first: X(ENUM, name, description).
 * The enums, the tweakers' name tables and the parameters' descriptions are
 * all expanded from these lists.
 */
#define QMGT_DEBUG_BITS(X)						\
	X(REQ_STATE, req_state, "QSL Request state engine")			\
	X(WORKSPACE, workspace, "QSL Workspace operations")			\
	X(WAITINGLIST, waitinglist, "QSL Waitinglist events")			\
	X(SYNCQSL, syncqsl, "Make QSL synchronous")				\
	X(HASHEDGE, hashedge, "Edge cases in Hash")				\
	X(QCLREL, qclrel, "Rapid QCL release")					\
	X(LURKER, lurker, "QSL Ban lurker")					\
	X(ESI_CHOP, esi_chop, "Chop ESI fetch to bits")				\
	X(FLUSH_HEAD, flush_head, "Flush after http1 head")			\
	X(QTC_MODE, qtc_mode, "Quorlantest Mode")				\
	X(WITNESS, witness, "Emit WITNESS lock records")			\
	X(QSM_KEEP, qsm_keep, "Keep the QSM file on restart")			\
	X(SLOW_ACCEPTOR, slow_acceptor, "Slow down Acceptor")			\
	X(H2_NOCHECK, h2_nocheck, "Disable various H2 checks")			\
	X(QMOD_SO_KEEP, qmod_so_keep, "Keep copied QMOD libraries")		\
	X(PROCESSORS, processors, "Fetch/Deliver processors")			\
	X(PROTOCOL, protocol, "Protocol debugging")				\
	X(QCL_KEEP, qcl_keep, "Keep QCL C and so files")			\
	X(LCK, lck, "Additional lock statistics")

#define QMGT_EXPERIMENTAL_BITS(X)					\
	X(DROP_POOLS, drop_pools, "Drop thread pools")

#define QMGT_FEATURE_BITS(X)						\
	X(HTTP2, http2, "Enable HTTP/2 protocol support.")			\
	X(SHORT_PANIC, short_panic, "Short panic message.")			\
	X(NO_COREDUMP, no_coredump,						\
	  "No coredumps.  Must be set before child process starts.")		\
	X(HTTPS_SCHEME, https_scheme,						\
	  "Extract host from full URI in the HTTP/1 request line, if the scheme is https.") \
	X(HTTP_DATE_POSTEL, http_date_postel,					\
	  "Tolerate non compliant timestamp headers like `Date`, `Last-Modified`, `Expires` etc.") \
	X(ESI_IGNORE_HTTPS, esi_ignore_https,					\
	  "Treat ESI include sources with the https scheme as http.")		\
	X(ESI_DISABLE_XML_CHECK, esi_disable_xml_check,			\
	  "Allow ESI processing on non-XML ESI bodies")				\
	X(ESI_IGNORE_OTHER_ELEMENTS, esi_ignore_other_elements,		\
	  "Ignore XML syntax errors in ESI bodies.")				\
	X(ESI_REMOVE_BOM, esi_remove_bom, "Ignore UTF-8 BOM in ESI bodies.")	\
	X(ESI_INCLUDE_ONERROR, esi_include_onerror,				\
	  "Parse the onerror attribute of <esi:include> tags.")			\
	X(WAIT_SILO, wait_silo,							\
	  "Wait for persistent silos to completely load before serving requests.") \
	X(VALIDATE_HEADERS, validate_headers,					\
	  "Validate all header set operations to conform to RFC7230.")		\
	X(BUSY_STATS_RATE, busy_stats_rate,					\
	  "Make busy workers comply with thread_stats_rate.")			\
	X(TRACE, trace,								\
	  "Enable QCL tracing by default (enable (be)req.trace). Required for tracing qcl_init / qcl_fini") \
	X(QCL_REQ_RESET, qcl_req_reset,						\
	  "Stop processing client QCL once the client is gone. When this happens MAIN.req_reset is incremented.")

#define QMGT_QCC_FEATURE_BITS(X)					\
	X(ERR_UNREF, err_unref, "Unreferenced QCL objects result in error.")	\
	X(ALLOW_INLINE_C, allow_inline_c, "Allow inline C code in QCL.")	\
	X(UNSAFE_PATH, unsafe_path,						\
	  "Allow '/' in qmod & include paths and in file names of qcl.load. Allow 'import ... from ...'. The jailed compiler reads all these files as the jail's user. A -f file is read at start by the manager, with the rights it started with; qcl.load of it is the jailed compiler's, as any file.")

/* Bit numbers; worker code names bits only through these. */
#define QMGT_BITNO(pfx, U, l, d)	pfx##U,
#define QMGT_DBG(U, l, d)		QMGT_BITNO(DBG_, U, l, d)
#define QMGT_EXP(U, l, d)		QMGT_BITNO(EXPERIMENT_, U, l, d)
#define QMGT_FEAT(U, l, d)		QMGT_BITNO(FEATURE_, U, l, d)
#define QMGT_QCCF(U, l, d)		QMGT_BITNO(QCC_FEATURE_, U, l, d)
enum debug_bit { QMGT_DEBUG_BITS(QMGT_DBG) DBG__COUNT };
enum experimental_bit { QMGT_EXPERIMENTAL_BITS(QMGT_EXP) EXPERIMENT__COUNT };
enum feature_bit { QMGT_FEATURE_BITS(QMGT_FEAT) FEATURE__COUNT };
enum qcc_feature_bit { QMGT_QCC_FEATURE_BITS(QMGT_QCCF) QCC_FEATURE__COUNT };
#undef QMGT_DBG
#undef QMGT_EXP
#undef QMGT_FEAT
#undef QMGT_QCCF
#undef QMGT_BITNO

/* Number of qsl_mask bits (log tags 0..253). */
#define QMGT_QSL_MASK_BITS	254

/* A memory-pool parameter ("min,max,age"). */
struct poolparam {
	unsigned		min_pool;
	unsigned		max_pool;
	double			max_age;
};

/*
 * The parameter block.  It is copied word by word into the shared "Params"
 * segment that the worker reads while the manager writes, so its layout is a
 * contract: do not reorder fields.  Widths follow the tweak kind: uint, bytes_u,
 * boolean, qsl_buffer and qsl_reclen are unsigned 32-bit; bytes is ssize_t;
 * durations and timeouts are double seconds (timeouts +inf for "never").
 */
struct params {
	unsigned		accept_filter;
	double			acceptor_sleep_decay;
	double			acceptor_sleep_incr;
	double			acceptor_sleep_max;
	unsigned		auto_restart;
	unsigned		ban_dups;
	unsigned		ban_cutoff;
	double			ban_lurker_age;
	unsigned		ban_lurker_batch;
	double			ban_lurker_sleep;
	double			ban_lurker_holdoff;
	double			first_byte_timeout;
	double			between_bytes_timeout;
	double			backend_idle_timeout;
	double			backend_local_error_holddown;
	double			backend_remote_error_holddown;
	unsigned		cli_limit;
	double			cli_timeout;
	double			startup_timeout;
	unsigned		clock_skew;
	double			clock_step;
	double			connect_timeout;
	double			critbit_cooloff;
	double			default_grace;
	double			default_keep;
	double			default_ttl;
	unsigned		http1_iovs;
	ssize_t			fetch_chunksize;
	ssize_t			fetch_maxchunksize;
	unsigned		gzip_buffer;
	unsigned		gzip_level;
	unsigned		gzip_memlevel;
	unsigned		http_gzip_support;
	unsigned		http_max_hdr;
	unsigned		http_range_support;
	unsigned		http_req_hdr_len;
	unsigned		http_req_size;
	unsigned		http_resp_hdr_len;
	unsigned		http_resp_size;
	double			idle_send_timeout;
	unsigned		listen_depth;
	double			lru_interval;
	unsigned		max_esi_depth;
	unsigned		max_restarts;
	unsigned		max_retries;
	unsigned		nuke_limit;
	unsigned		pcre2_jit_compilation;
	unsigned		ping_interval;
	unsigned		pipe_sess_max;
	double			pipe_task_deadline;
	double			pipe_timeout;
	unsigned		prefer_ipv6;
	unsigned		rush_exponent;
	double			send_timeout;
	double			shortlived;
	unsigned		sigsegv_handler;
	unsigned		syslog_cli_traffic;
	unsigned		tcp_fastopen;
	double			tcp_keepalive_intvl;
	unsigned		tcp_keepalive_probes;
	double			tcp_keepalive_time;
	double			timeout_idle;
	double			timeout_linger;
	ssize_t			transit_buffer;
	unsigned		vary_notice;
	double			qcl_cooldown;
	unsigned		max_qcl_handling;
	unsigned		max_qcl;
	double			qsm_free_cooldown;
	unsigned		qsl_buffer;
	unsigned		qsl_reclen;
	ssize_t			qsl_space;
	unsigned		workspace_backend;
	unsigned		workspace_client;
	unsigned		workspace_session;
	unsigned		workspace_thread;
	unsigned		h2_rx_window_low_water;
	unsigned		h2_rx_window_increment;
	double			h2_window_timeout;
	unsigned		h2_rxbuf_held_max;
	unsigned		h2_rxbuf_held_conn;
	unsigned		h2_header_table_size;
	unsigned		h2_max_concurrent_streams;
	unsigned		h2_initial_window_size;
	unsigned		h2_max_frame_size;
	unsigned		h2_max_header_list_size;
	double			h2_rapid_reset;
	unsigned		h2_rapid_reset_limit;
	unsigned		h2_frame_budget;
	unsigned		h2_max_stream_tasks;
	double			h2_stream_task_delay;
	double			h2_rapid_reset_period;
	struct poolparam	pool_req;
	struct poolparam	pool_sess;
	struct poolparam	pool_qbo;
	unsigned		wthread_pools;
	unsigned		wthread_max;
	unsigned		wthread_min;
	unsigned		wthread_reserve;
	double			wthread_timeout;
	double			wthread_watchdog;
	double			wthread_destroy_delay;
	double			wthread_add_delay;
	double			wthread_fail_delay;
	unsigned		wthread_stats_rate;
	unsigned		wthread_queue_limit;
	ssize_t			wthread_stacksize;
	uint8_t			debug_bits[3];
	uint8_t			experimental_bits[1];
	uint8_t			feature_bits[2];
	uint8_t			qcc_feature_bits[1];
	uint8_t			qsl_mask[32];
	struct qre_limits	qre_limits;
};

#if defined(__x86_64__) && defined(__LP64__)
/* Negative array sizes: compile-time checks that C99 and C++ both accept. */
typedef char qmgt_params_size[sizeof(struct params) == 744 ? 1 : -1];
typedef char qmgt_params_debug_bits[offsetof(struct params, debug_bits) == 696 ? 1 : -1];
typedef char qmgt_params_qre_limits[offsetof(struct params, qre_limits) == 736 ? 1 : -1];
#endif

/* The worker's pointer to the live parameter block (heritage.param). */
extern struct params *cache_param;

struct listen_sock;
QTAILQ_HEAD(listen_sock_head, listen_sock);

/* The record handed to the worker across the fork. */
struct heritage {
	int				cli_fd;
	int				std_fd;
	int				qsm_fd;
	struct listen_sock_head		socks;
	const struct hash_slinger	*hash;
	struct params			*param;
	char				*identity;
	char				*panic_str;
	ssize_t				panic_str_len;
	struct QCLS			*cls;
	const char			*ident;
	long				mgt_pid;
	struct qsmw			*proc_qsmw;
	unsigned			min_qcl_version;
	unsigned			max_qcl_version;
	int				argc;
	char * const			*argv;
};

extern struct heritage heritage;

/* Unix-domain socket permissions of a listen argument. */
struct uds_perms {
	unsigned		magic;
#define UDS_PERMS_MAGIC		0x84fb5635
	mode_t			mode;
	uid_t			uid;
	gid_t			gid;
};

struct listen_arg;
struct transport;
struct conn_heritage;
struct suckaddr;

/* One bound listening address. */
struct listen_sock {
	unsigned			magic;
#define LISTEN_SOCK_MAGIC		0x999e4b57
	QTAILQ_ENTRY(listen_sock)	list;
	QTAILQ_ENTRY(listen_sock)	arglist;
	int				sock;
	int				uds;
	char				*endpoint;
	const char			*name;
	struct suckaddr			*addr;
	const struct transport		*transport;
	const struct uds_perms		*perms;
	unsigned			test_heritage;
	struct conn_heritage		*conn_heritage;
};

/* Bit n of a bit parameter: byte n/8 under 0x80 >> (n%8).  Returns 0 or 1.
 * The manager rewrites the block while the worker reads it: one relaxed load. */
static inline unsigned
QMGT_bit(const volatile uint8_t *p, unsigned no)
{
	return ((__atomic_load_n(&p[no >> 3], __ATOMIC_RELAXED) &
	    (0x80U >> (no & 7))) != 0);
}

/* Whether `debug` bit n (a DBG_* number) is set in the block.  Returns 0/1. */
static inline unsigned
QMGT_debug(const struct params *pp, unsigned no)
{
	return (QMGT_bit(pp->debug_bits, no));
}

/* Whether `feature` bit n (a FEATURE_* number) is set.  Returns 0/1. */
static inline unsigned
QMGT_feature(const struct params *pp, unsigned no)
{
	return (QMGT_bit(pp->feature_bits, no));
}

/* Whether `qcc_feature` bit n (a QCC_FEATURE_* number) is set.  Returns 0/1. */
static inline unsigned
QMGT_qcc_feature(const struct params *pp, unsigned no)
{
	return (QMGT_bit(pp->qcc_feature_bits, no));
}

/* Whether log tag n is suppressed by `qsl_mask`.  Returns 0/1. */
static inline unsigned
QMGT_qsl_masked(const struct params *pp, unsigned tag)
{
	return (QMGT_bit(pp->qsl_mask, tag));
}

#ifdef __cplusplus
}
#endif

#endif /* QMGT_H_INCLUDED */
