/*
 * Code: none
 *
 * The client request, its records: the record of one client transaction
 * and the record it shares with its included sub-requests. */
#ifndef QREQ_T_H
#define QREQ_T_H

#include <stdint.h>

#include "qqueue.h"
#include "qrt-t.h"
#include "qsl-t.h"
#include "qtim-t.h"
#include "qwrk-t.h"
#include "qws-t.h"

#ifdef __cplusplus
extern "C" {
#endif

struct body_status;
struct director;
struct http;
struct http_conn;
struct objcore;
struct objhead;
struct qcf;
struct qcl;
struct qdp_ctx;
struct qfp_ctx;
struct req;
struct req_step;
struct sess;
struct stevedore;
struct stream_close;
struct transport;
struct worker;
struct QSC_main_wrk;

/* Shared by a request and its included sub-requests. */
struct reqtop {
	uint32_t		magic;
#define REQTOP_MAGIC		0x57fbda52
	struct req		*topreq;
	struct qcl		*qcl0;
	struct qrt_privs	privs[1];
	/* ESI includes fetched for this client request, the whole tree. */
	unsigned		esi_includes;
};

struct acct_req {
	uint64_t		req_hdrbytes;
	uint64_t		req_bodybytes;
	uint64_t		resp_hdrbytes;
	uint64_t		resp_bodybytes;
};

/* res_mode bit of a piped transaction. */
#define RES_PIPE		0x80U

/* Carved with its messages, log buffer, contexts and workspace out of one
 * block of the session pool's request memory pool. */
struct req {
	uint32_t			magic;
#define REQ_MAGIC			0xfb4abf6d

	const struct body_status	*req_body_status;
	const struct stream_close	*doclose;
	uint32_t			restarts;
	uint32_t			esi_level;
	uint32_t			res_mode;

	const struct req_step		*req_step;
	struct reqtop			*top;

	unsigned			disable_esi:1;
	unsigned			hash_ignore_busy:1;
	unsigned			hash_ignore_vary:1;
	unsigned			hash_always_miss:1;
	unsigned			is_hit:1;
	unsigned			waitinglist:1;
	unsigned			want100cont:1;
	unsigned			late100cont:1;
	unsigned			req_reset:1;
	unsigned			is_hitmiss:1;
	unsigned			is_hitpass:1;
	unsigned			trace:1;

	uint16_t			err_code;
/* err_code values by which HTTP/2 marks a request handed over from
 * HTTP/1 (prior knowledge and upgrade) */
#define H2_PU_MARKER			1
#define H2_OU_MARKER			2
	const char			*err_reason;

	struct sess			*sp;
	struct worker			*wrk;
	struct pool_task		task;

	const struct transport		*transport;
	void				*transport_priv;

	QTAILQ_ENTRY(req)		w_list;

	struct objcore			*body_oc;
	struct objhead			*hash_objhead;
	/* Handed over by the rush with a reference: the version a write made
	 * stale while the request waited for it (HSH_Unbusy). */
	struct objcore			*hash_handoff;

	uint8_t				*vary_b;
	uint8_t				*vary_e;
	/* Bytes the lookup's reservation had for the request's Vary record
	 * (QRY_Prep): an object's record longer than that never matches a
	 * request like this one. */
	unsigned			vary_room;

	uint8_t				digest[32];

	qtim_dur			d_ttl;
	qtim_dur			d_grace;

	const struct stevedore		*storage;
	const struct director		*director_hint;
	struct qcl			*qcl;

	uintptr_t			ws_req;

	qtim_real			t_first;
	qtim_real			t_prev;
	qtim_real			t_req;
	qtim_real			t_resp;

	struct http_conn		*htc;
	struct qfp_ctx			*qfc;
	const char			*client_identity;

	struct http			*http;
	struct http			*http0;
	struct http			*resp;
	intmax_t			resp_len;

	struct ws			ws[1];
	struct objcore			*objcore;
	struct objcore			*stale_oc;

	struct qdp_ctx			*qdc;
	const char			*qdp_filter_list;

	struct qsl_log			qsl[1];
	struct acct_req			acct;
	struct qrt_privs		privs[1];
	struct qcf			*qcf;
};

#ifdef __cplusplus
}
#endif

#endif /* QREQ_T_H */
