/*
 * Code: bin/quorland/cache/cache_qrt_var_*.cc
 *
 * Generated from the language-variable table by qcc_vars_gen.py:
 * do not edit. The worker's accessors of the language variables,
 * QRT_r_ reading, QRT_l_ assigning, QRT_u_ unsetting. */
#ifndef QRT_VARS_H
#define QRT_VARS_H

#include "qrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How an assignment to a body treats body: strands or a blob, set
 * or appended. */
enum lbody_e {
	LBODY_SET_STRING = 0,
	LBODY_ADD_STRING = 1,
	LBODY_SET_BLOB = 2,
	LBODY_ADD_BLOB = 3
};

QCL_STRING QRT_r_client_identity(const struct qrt_ctx *ctx);
void QRT_l_client_identity(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_IP QRT_r_client_ip(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_server_hostname(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_server_identity(const struct qrt_ctx *ctx);
QCL_IP QRT_r_server_ip(const struct qrt_ctx *ctx);
QCL_IP QRT_r_remote_ip(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_local_endpoint(const struct qrt_ctx *ctx);
QCL_IP QRT_r_local_ip(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_local_socket(const struct qrt_ctx *ctx);
QCL_HTTP QRT_r_req(const struct qrt_ctx *ctx);
QCL_BACKEND QRT_r_req_backend_hint(const struct qrt_ctx *ctx);
void QRT_l_req_backend_hint(const struct qrt_ctx *ctx, QCL_BACKEND v);
QCL_BOOL QRT_r_req_can_gzip(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_req_esi(const struct qrt_ctx *ctx);
void QRT_l_req_esi(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_INT QRT_r_req_esi_level(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_req_grace(const struct qrt_ctx *ctx);
void QRT_l_req_grace(const struct qrt_ctx *ctx, QCL_DURATION v);
QCL_BLOB QRT_r_req_hash(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_req_hash_always_miss(const struct qrt_ctx *ctx);
void QRT_l_req_hash_always_miss(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_req_hash_ignore_busy(const struct qrt_ctx *ctx);
void QRT_l_req_hash_ignore_busy(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_req_hash_ignore_vary(const struct qrt_ctx *ctx);
void QRT_l_req_hash_ignore_vary(const struct qrt_ctx *ctx, QCL_BOOL v);
void QRT_u_req_http(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_req_is_hitmiss(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_req_is_hitpass(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_req_method(const struct qrt_ctx *ctx);
void QRT_l_req_method(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_STRING QRT_r_req_proto(const struct qrt_ctx *ctx);
void QRT_l_req_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_INT QRT_r_req_restarts(const struct qrt_ctx *ctx);
QCL_STEVEDORE QRT_r_req_storage(const struct qrt_ctx *ctx);
void QRT_l_req_storage(const struct qrt_ctx *ctx, QCL_STEVEDORE v);
QCL_TIME QRT_r_req_time(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_req_trace(const struct qrt_ctx *ctx);
void QRT_l_req_trace(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_STRING QRT_r_req_transport(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_req_ttl(const struct qrt_ctx *ctx);
void QRT_l_req_ttl(const struct qrt_ctx *ctx, QCL_DURATION v);
QCL_STRING QRT_r_req_url(const struct qrt_ctx *ctx);
void QRT_l_req_url(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_INT QRT_r_req_xid(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_req_top_method(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_req_top_proto(const struct qrt_ctx *ctx);
QCL_TIME QRT_r_req_top_time(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_req_top_url(const struct qrt_ctx *ctx);
QCL_HTTP QRT_r_bereq(const struct qrt_ctx *ctx);
QCL_BACKEND QRT_r_bereq_backend(const struct qrt_ctx *ctx);
void QRT_l_bereq_backend(const struct qrt_ctx *ctx, QCL_BACKEND v);
QCL_DURATION QRT_r_bereq_between_bytes_timeout(const struct qrt_ctx *ctx);
void QRT_l_bereq_between_bytes_timeout(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_bereq_between_bytes_timeout(const struct qrt_ctx *ctx);
void QRT_u_bereq_body(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_bereq_connect_timeout(const struct qrt_ctx *ctx);
void QRT_l_bereq_connect_timeout(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_bereq_connect_timeout(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_bereq_first_byte_timeout(const struct qrt_ctx *ctx);
void QRT_l_bereq_first_byte_timeout(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_bereq_first_byte_timeout(const struct qrt_ctx *ctx);
QCL_BLOB QRT_r_bereq_hash(const struct qrt_ctx *ctx);
void QRT_u_bereq_http(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_bereq_is_bgfetch(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_bereq_is_hitmiss(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_bereq_is_hitpass(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_bereq_method(const struct qrt_ctx *ctx);
void QRT_l_bereq_method(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_STRING QRT_r_bereq_proto(const struct qrt_ctx *ctx);
void QRT_l_bereq_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_INT QRT_r_bereq_retries(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_bereq_task_deadline(const struct qrt_ctx *ctx);
void QRT_l_bereq_task_deadline(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_bereq_task_deadline(const struct qrt_ctx *ctx);
QCL_TIME QRT_r_bereq_time(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_bereq_trace(const struct qrt_ctx *ctx);
void QRT_l_bereq_trace(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_bereq_uncacheable(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_bereq_url(const struct qrt_ctx *ctx);
void QRT_l_bereq_url(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_INT QRT_r_bereq_xid(const struct qrt_ctx *ctx);
QCL_HTTP QRT_r_beresp(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_beresp_age(const struct qrt_ctx *ctx);
QCL_BACKEND QRT_r_beresp_backend(const struct qrt_ctx *ctx);
QCL_IP QRT_r_beresp_backend_ip(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_beresp_backend_name(const struct qrt_ctx *ctx);
void QRT_l_beresp_body(const struct qrt_ctx *ctx, enum lbody_e type, QCL_BODY body);
QCL_BOOL QRT_r_beresp_do_esi(const struct qrt_ctx *ctx);
void QRT_l_beresp_do_esi(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_beresp_do_gunzip(const struct qrt_ctx *ctx);
void QRT_l_beresp_do_gunzip(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_beresp_do_gzip(const struct qrt_ctx *ctx);
void QRT_l_beresp_do_gzip(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_beresp_do_stream(const struct qrt_ctx *ctx);
void QRT_l_beresp_do_stream(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_DURATION QRT_r_beresp_grace(const struct qrt_ctx *ctx);
void QRT_l_beresp_grace(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_beresp_http(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_beresp_keep(const struct qrt_ctx *ctx);
void QRT_l_beresp_keep(const struct qrt_ctx *ctx, QCL_DURATION v);
QCL_STRING QRT_r_beresp_proto(const struct qrt_ctx *ctx);
void QRT_l_beresp_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_STRING QRT_r_beresp_reason(const struct qrt_ctx *ctx);
void QRT_l_beresp_reason(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_INT QRT_r_beresp_status(const struct qrt_ctx *ctx);
void QRT_l_beresp_status(const struct qrt_ctx *ctx, QCL_INT v);
QCL_STEVEDORE QRT_r_beresp_storage(const struct qrt_ctx *ctx);
void QRT_l_beresp_storage(const struct qrt_ctx *ctx, QCL_STEVEDORE v);
QCL_STRING QRT_r_beresp_storage_hint(const struct qrt_ctx *ctx);
void QRT_l_beresp_storage_hint(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_TIME QRT_r_beresp_time(const struct qrt_ctx *ctx);
QCL_BYTES QRT_r_beresp_transit_buffer(const struct qrt_ctx *ctx);
void QRT_l_beresp_transit_buffer(const struct qrt_ctx *ctx, QCL_BYTES v);
QCL_DURATION QRT_r_beresp_ttl(const struct qrt_ctx *ctx);
void QRT_l_beresp_ttl(const struct qrt_ctx *ctx, QCL_DURATION v);
QCL_BOOL QRT_r_beresp_uncacheable(const struct qrt_ctx *ctx);
void QRT_l_beresp_uncacheable(const struct qrt_ctx *ctx, QCL_BOOL v);
QCL_BOOL QRT_r_beresp_was_304(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_obj_age(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_obj_can_esi(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_obj_grace(const struct qrt_ctx *ctx);
QCL_INT QRT_r_obj_hits(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_obj_keep(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_obj_proto(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_obj_reason(const struct qrt_ctx *ctx);
QCL_INT QRT_r_obj_status(const struct qrt_ctx *ctx);
QCL_STEVEDORE QRT_r_obj_storage(const struct qrt_ctx *ctx);
QCL_TIME QRT_r_obj_time(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_obj_ttl(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_obj_uncacheable(const struct qrt_ctx *ctx);
QCL_HTTP QRT_r_resp(const struct qrt_ctx *ctx);
void QRT_l_resp_body(const struct qrt_ctx *ctx, enum lbody_e type, QCL_BODY body);
QCL_BOOL QRT_r_resp_do_esi(const struct qrt_ctx *ctx);
void QRT_l_resp_do_esi(const struct qrt_ctx *ctx, QCL_BOOL v);
void QRT_u_resp_http(const struct qrt_ctx *ctx);
QCL_BOOL QRT_r_resp_is_streaming(const struct qrt_ctx *ctx);
QCL_STRING QRT_r_resp_proto(const struct qrt_ctx *ctx);
void QRT_l_resp_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_STRING QRT_r_resp_reason(const struct qrt_ctx *ctx);
void QRT_l_resp_reason(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s);
QCL_INT QRT_r_resp_status(const struct qrt_ctx *ctx);
void QRT_l_resp_status(const struct qrt_ctx *ctx, QCL_INT v);
QCL_TIME QRT_r_resp_time(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_sess_idle_send_timeout(const struct qrt_ctx *ctx);
void QRT_l_sess_idle_send_timeout(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_sess_idle_send_timeout(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_sess_send_timeout(const struct qrt_ctx *ctx);
void QRT_l_sess_send_timeout(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_sess_send_timeout(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_sess_timeout_idle(const struct qrt_ctx *ctx);
void QRT_l_sess_timeout_idle(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_sess_timeout_idle(const struct qrt_ctx *ctx);
QCL_DURATION QRT_r_sess_timeout_linger(const struct qrt_ctx *ctx);
void QRT_l_sess_timeout_linger(const struct qrt_ctx *ctx, QCL_DURATION v);
void QRT_u_sess_timeout_linger(const struct qrt_ctx *ctx);
QCL_INT QRT_r_sess_xid(const struct qrt_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* QRT_VARS_H */
