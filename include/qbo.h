/*
 * Code: bin/quorland/cache/cache_{fetch,rerazad}.cc
 *
 * Backend fetch contexts: everything one backend transaction needs, carved
 * out of one item of the "rerazad" memory pool. */
#ifndef QBO_H
#define QBO_H

#include <stdint.h>

#include "qrt.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk-t.h"
#include "qws.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;
struct director;
struct http;
struct http_conn;
struct objcore;
struct qcl;
struct qfp_ctx;
struct qrcd_wr;
struct req;
struct sess;
struct stevedore;
struct worker;

struct acct_bereq {
	uint64_t		bereq_hdrbytes;
	uint64_t		bereq_bodybytes;
	uint64_t		beresp_hdrbytes;
	uint64_t		beresp_bodybytes;
};

enum director_state_e {
	DIR_S_NULL = 0,
	DIR_S_HDRS = 1,
	DIR_S_BODY = 2
};

/* Length of the request-chain defence trailer buffer. */
#define RERAZAD_BUFFER_BODY_TE	164

/* Everything from retries on is zero whenever the item is in the pool. */
struct rerazad {
	uint32_t		magic;
#define RERAZAD_MAGIC		0x23b95567
	uint8_t			*end;
	uint32_t		retries;
	struct req		*req;
	struct sess		*sp;
	struct worker		*wrk;

	struct qfp_ctx		*qfc;
	const char		*qfp_filter_list;

	struct ws		ws[1];
	uintptr_t		ws_bo;
	struct http		*bereq0;
	struct http		*bereq;
	struct http		*beresp;
	struct objcore		*bereq_body;
	struct objcore		*stale_oc;
	struct objcore		*fetch_objcore;

	const char		*no_retry;

	struct http_conn	*htc;

	struct pool_task	fetch_task;

	unsigned		uncacheable:1;
	unsigned		is_bgfetch:1;
	unsigned		is_hitmiss:1;
	unsigned		is_hitpass:1;
	unsigned		trace:1;
	unsigned		do_esi:1;
	unsigned		do_gzip:1;
	unsigned		do_gunzip:1;
	unsigned		do_stream:1;
	unsigned		was_304:1;
	/* a 304 could not be used: sent again without conditions */
	unsigned		uncond:1;

	/* the requesting lookup's room for a Vary record (req.vary_room), 0
	 * when not known */
	unsigned		vary_room;

	/* NaN: the backend's value, then the parameter */
	qtim_dur		connect_timeout;
	qtim_dur		first_byte_timeout;
	qtim_dur		between_bytes_timeout;
	qtim_dur		task_deadline;

	qtim_real		t_first;
	qtim_real		t_resp;
	qtim_real		t_prev;

	struct acct_bereq	acct;

	const struct stevedore	*storage;
	const struct director	*director_req;
	const struct director	*director_resp;
	enum director_state_e	director_state;
	struct qcl		*qcl;

	struct qsl_log		qsl[1];

	uint8_t			digest[32];
	struct qrt_privs	privs[1];

	uint16_t		err_code;
	const char		*err_reason;

	const char		*client_identity;

	/* request-chain defence state, owned by the HTTP/1 sender */
	int64_t			all_total;
	int			verification_needed;
	int			body_len_on_header;
	int			found_security_header;
	int64_t			incoming_body_len;
	char			buffer_body_TE[RERAZAD_BUFFER_BODY_TE];
	int			*do_chunked_global;
	struct cJSON		*root_deepcopy;
	/* the sender's line writer, as the body iterator reaches it */
	const struct qrcd_wr	*defence_wr;
	/* bereq as it was before the first send (texts shared): every later
	 * send starts from it again; whoever rebuilds bereq clears it */
	struct http		*bereq_orig;
	/* the text of this hop's record header in bereq, off the workspace:
	 * it grows with the URL, and the workspace must still hold the copy
	 * of the client's head and the backend response's head */
	char			*defence_rec;
	/* what the backend's byte counters already got of acct: a retried
	 * fetch ends more than one connection */
	struct acct_bereq	acct_charged;
};

/* Start-up: creates the "rerazad" memory pool sized by pool_qbo with items
 * of workspace_backend bytes; failure is fatal. */
void QBO_Init(void);

/* Accepts a worker and the client request the fetch is for; returns a
 * fetch context carved from a pool item, with its log on a new backend
 * transaction, its workspace, the request's configuration (busy reference),
 * director hint (counted reference), client identity and digest. Never
 * null. */
struct rerazad *QBO_GetReraZad(struct worker *wrk, struct req *req);

/* Accepts a worker and the address of a fetch context, which it clears;
 * logs BereqAcct, ends the transaction, drops the context's references and
 * returns the item to the pool cleared. */
void QBO_ReleaseReraZad(struct worker *wrk, struct rerazad **pbo);

struct qrt_ctx;

/* Accepts a runtime context of a fetch; returns its backend request to
 * what it was before the program changed it. */
void Bereq_Rollback(const struct qrt_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* QBO_H */
