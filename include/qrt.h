/*
 * Code: bin/quorland/cache/cache_{backend,director,qcl_dir,qcl_ref,qrt_acl,qrt_action,qrt_callin,qrt_filter,qrt_hdr,qrt_priv,qrt_qpi,qrt_re,qrt_strands}.cc bin/quorland/storage/stevedore.cc
 *
 * The configuration runtime's interface for compiled programs and modules:
 * the QRT_ functions over the records of qrt-t.h. Generated programs embed
 * this text. */
#ifndef QRT_H
#define QRT_H

#include <stddef.h>
#include <stdint.h>

#include "qrt-t.h"
#include "qstrands.h"
#include "qtim-t.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A module's check of the context it is called with (QCHECK is qas.h's). */
#define QRT_CHECK_CTX(c) QCHECK((c) != NULL && (c)->magic == QRT_CTX_MAGIC)

/* The empty blob and the strands without parts, shared by all. */
extern const struct qrt_blob qrt_null_blob[1];
extern const struct strands qrt_null_strands[1];

/*--------------------------------------------------------------------
 * Functions for compiled code and modules. A function that fails the call
 * sets the handling to fail (QRT_fail); the caller then leaves at once.
 */

/* Accepts a context; checks it and everything it points to, ending in an
 * assertion on the first inconsistency. */
void QRT_CTX_Assert(const struct qrt_ctx *ctx);

/* Accepts a context and a subroutine; returns null when it may be called
 * dynamically here, else why not, on the context's workspace. */
const char *QRT_check_call(const struct qrt_ctx *ctx, const struct qcl_sub *sub);
/* Accepts a context without a handling and a subroutine; calls it
 * dynamically. */
void QRT_call(const struct qrt_ctx *ctx, const struct qcl_sub *sub);

/* Accepts a context and a return code (1..15, not fail); sets the handling,
 * which must not be set yet. */
void QRT_handling(const struct qrt_ctx *ctx, unsigned code);
/* Accepts a context; returns the handling so far (0: none). */
unsigned QRT_handled(const struct qrt_ctx *ctx);
/* Accepts a context and a format without newline; the first failure of a
 * call is logged as QCL_Error (or added to the message buffer) and makes
 * the handling fail; later ones are silent. */
void QRT_fail(const struct qrt_ctx *ctx, const char *fmt, ...)
    QRT__PRINTF(2, 3);
/* Accepts a context and a flag; turns tracing of source references on or
 * off. */
void QRT_trace(const struct qrt_ctx *ctx, QCL_BOOL on);

/* Accepts a workspace and a count; returns strands with room for count
 * parts on the workspace, or null. */
struct strands *QRT_AllocStrandsWS(struct ws *ws, int count);
/* Accepts a buffer of dl bytes (at least 1) and strands; writes the parts
 * and a NUL, returns the address past the NUL, or null when it does not
 * fit. */
char *QRT_Strands(char *d, size_t dl, const struct strands *s);
/* Accepts a workspace, a prefix or null and strands; returns the joined
 * text, reusing a text already on the workspace where it can; null on
 * overflow. */
const char *QRT_StrandsWS(struct ws *ws, const char *prefix,
    const struct strands *s);
/* As QRT_StrandsWS on the context's workspace; fails the call on overflow. */
QCL_STRING QRT_STRANDS_string(const struct qrt_ctx *ctx, QCL_STRANDS s);
/* Accepts a context, strands and up (non-zero: upper case); returns the
 * joined text in that case, the one part itself when nothing changes, or
 * null (failing the call on overflow). */
QCL_STRING QRT_UpperLowerStrands(const struct qrt_ctx *ctx, QCL_STRANDS s,
    int up);
/* Accepts two strands; compares their joined texts: 0 equal, -1 or 1 when
 * one ends first, else the difference of the first differing signed
 * chars. */
int QRT_CompareStrands(QCL_STRANDS a, QCL_STRANDS b);
/* Accepts strands; 1 when any part pointer is non-null. */
QCL_BOOL QRT_Strands2Bool(QCL_STRANDS s);
/* Accepts strands; the last four bytes of the SHA-256 of the joined text,
 * little-endian. */
uint32_t QRT_HashStrands32(QCL_STRANDS s);
/* Accepts two texts or null; 1 when either is null, else strcmp. */
int QRT_strcmp(const char *a, const char *b);
/* memmove. */
void QRT_memmove(void *dst, const void *src, unsigned len);

/* 1 when the value lies within +-999999999999999. */
QCL_BOOL QRT_INT_is_valid(QCL_INT v);
/* Decimal text on the workspace; an invalid value fails the call first.
 * Null on overflow. */
QCL_STRING QRT_INT_string(const struct qrt_ctx *ctx, QCL_INT v);
/* 1 when not NaN and within +-999999999999.999. */
QCL_BOOL QRT_REAL_is_valid(QCL_REAL v);
/* "%.3f" text on the workspace; an invalid value fails the call first.
 * Null on overflow. */
QCL_STRING QRT_REAL_string(const struct qrt_ctx *ctx, QCL_REAL v);
/* HTTP date on the workspace, or null after failing the call. */
QCL_STRING QRT_TIME_string(const struct qrt_ctx *ctx, QCL_TIME t);
/* The director's name within its program, or null. */
QCL_STRING QRT_BACKEND_string(QCL_BACKEND d);
/* "true" or "false". */
QCL_STRING QRT_BOOL_string(QCL_BOOL b);
/* ":" base64 ":" on the workspace, or null for no blob or on overflow. */
QCL_STRING QRT_BLOB_string(const struct qrt_ctx *ctx, QCL_BLOB b);
/* Numeric address text on the workspace, or null (a null address fails the
 * call). */
QCL_STRING QRT_IP_string(const struct qrt_ctx *ctx, QCL_IP ip);

/* Accepts a context, a name for the failure message, bytes, their length
 * and a type tag; returns qrt_null_blob for no bytes, else a blob on the
 * workspace pointing at them; null after failing the call on overflow. */
QCL_BLOB QRT_blob(const struct qrt_ctx *ctx, const char *err, const void *p,
    size_t len, unsigned type);

/* Accepts a context of a program that is not cold, a director kind, its
 * private pointer and a printf name (no blank, TAB, CR, LF, '"' or '\\');
 * registers a director of the program, warm at once when the program is,
 * with one reference for the caller. Null when the program is cooling, and
 * after failing the call for an invalid name. */
QCL_BACKEND QRT_AddDirector(const struct qrt_ctx *ctx,
    const struct qdi_methods *m, void *priv, const char *fmt, ...)
    QRT__PRINTF(4, 5);
/* Accepts a director just added; marks it static (not counted). */
void QRT_StaticDirector(QCL_BACKEND d);
/* Accepts the address of a director pointer; clears it, releases the
 * director and drops its creation reference (a static one must be
 * unreferenced: it is retired at once). */
void QRT_DelDirector(QCL_BACKEND *dp);
/* Accepts a slot and a director or null; the slot holds a counted
 * reference to the new one and lets go of the old one. */
void QRT_Assign_Backend(QCL_BACKEND *dst, QCL_BACKEND src);
/* Accepts a director; marks it deleted for listings. */
void QRT_DisableDirector(QCL_BACKEND d);
/* Accepts a context of the init or fini method and a name; returns the
 * program's first director of that name, or null. */
QCL_BACKEND QRT_LookupDirector(const struct qrt_ctx *ctx, const char *name);
/* Accepts a context, a backend definition (valid, with a valid endpoint)
 * and a director to connect through, or null; returns the new backend's
 * director, or null after failing the call. */
QCL_BACKEND QRT_new_backend(const struct qrt_ctx *ctx,
    const struct qrt_backend *def, QCL_BACKEND via);
/* The same, with the backend's counters allocated in the given counter
 * cluster (null: a segment of their own). */
QCL_BACKEND QRT_new_backend_clustered(const struct qrt_ctx *ctx,
    struct qsmw_cluster *qc, const struct qrt_backend *def, QCL_BACKEND via);
/* Accepts a context and the address of a backend's director; marks it
 * deleted for listings and drops the caller's reference, clearing *dp. */
void QRT_delete_backend(const struct qrt_ctx *ctx, QCL_BACKEND *dp);
/* The shared-memory bytes one backend's counters take in a cluster. */
size_t QRT_backend_qsm_need(void);
/* Accepts a context and a director or null; follows the resolve methods
 * down to the first director without one (a leaf) and returns it, or
 * null. */
QCL_BACKEND QRT_DirectorResolve(const struct qrt_ctx *ctx, QCL_BACKEND d);
/* Accepts a context, a director or null and an optional place for the time
 * of its last health change; 1 when healthy. Null is sick (nothing stored);
 * an administrative override answers for itself, else the kind's healthy
 * method (which stores the time), else healthy. */
QCL_BOOL QRT_Healthy(const struct qrt_ctx *ctx, QCL_BACKEND d,
    qtim_real *changed);
/* Accepts a director or null and a time; raises the director's time of the
 * last health change to it, never lowers it. */
void QRT_SetChanged(QCL_BACKEND d, qtim_real t);

/* Accepts a context whose task holds its program and a description or
 * null; keeps the program warm until QRT_QCL_Allow_Cold. */
struct qclref *QRT_QCL_Prevent_Cold(const struct qrt_ctx *ctx,
    const char *desc);
/* Accepts the address of a hold from QRT_QCL_Prevent_Cold; drops it. */
void QRT_QCL_Allow_Cold(struct qclref **refp);
/* CLI thread, warm program: accepts a context and a non-empty
 * description; keeps the program from being unloaded until
 * QRT_QCL_Allow_Discard. */
struct qclref *QRT_QCL_Prevent_Discard(const struct qrt_ctx *ctx,
    const char *desc);
/* Accepts the address of a hold from QRT_QCL_Prevent_Discard; drops it. */
void QRT_QCL_Allow_Discard(struct qclref **refp);

/* Stores by identifier: 1 when a store of that name exists. */
int QRT_Stv(const char *nm);
/* The store of that identifier, or null. */
QCL_STEVEDORE QRT_stevedore(const char *nm);
/* "storage." and the store's identifier; null for no store. */
QCL_STRING QRT_STEVEDORE_string(QCL_STEVEDORE stv);
/* Bytes free and in use in a store; 0 for no store or when its back-end
 * does not say. */
QCL_BYTES QRT_stevedore_free_space(QCL_STEVEDORE stv);
QCL_BYTES QRT_stevedore_used_space(QCL_STEVEDORE stv);
/* A store's health: false for no store, true when its back-end does not
 * say. */
QCL_BOOL QRT_stevedore_happy(QCL_STEVEDORE stv);

/* Accepts a panic buffer and a task-private tree; prints its slots into
 * the panic text. */
void pan_privs(struct qsb *qsb, const struct qrt_privs *privs);

/*--------------------------------------------------------------------
 * Headers.
 */

/* The context's HTTP object for where; null for HDR_OBJ. */
QCL_HTTP QRT_selecthttp(const struct qrt_ctx *ctx, enum gethdr_e where);
/* The header's value, or null when it is absent. */
QCL_STRING QRT_GetHdr(const struct qrt_ctx *ctx, QCL_HEADER hs);
/* Removes every header of that name (not HDR_OBJ). */
void QRT_UnsetHdr(const struct qrt_ctx *ctx, QCL_HEADER hs);
/* Replaces every header of that name by one line: the prefix (or null)
 * and the joined parts (or null). A full workspace keeps the old headers
 * and logs LostHeader; with validate_headers a control character other
 * than TAB fails the call. */
void QRT_SetHdr(const struct qrt_ctx *ctx, QCL_HEADER hs, const char *pfx,
    QCL_STRANDS s);
/* 1 when no part holds a control character other than TAB. */
QCL_BOOL QRT_ValidHdr(const struct qrt_ctx *ctx, QCL_STRANDS s);

/*--------------------------------------------------------------------
 * Actions on the request or fetch.
 */

/* Status and reason (or null: the standard one) of a synthetic response
 * or fetch error; a code out of range fails the call. */
void QRT_synth(const struct qrt_ctx *ctx, QCL_INT code, QCL_STRING reason);
/* Appends the parts to the synthetic body; a null part as "(null)". */
void QRT_synth_strands(const struct qrt_ctx *ctx, QCL_STRANDS s);
void QRT_synth_page(const struct qrt_ctx *ctx, QCL_STRANDS s);
/* Appends the blob's bytes to the synthetic body. */
void QRT_synth_blob(const struct qrt_ctx *ctx, QCL_BLOB b);
/* In hash: feeds every part, then the end of the group, to the digest. */
void QRT_hashdata(const struct qrt_ctx *ctx, QCL_STRANDS s);
/* The context's time. */
QCL_TIME QRT_r_now(const struct qrt_ctx *ctx);
/* In backend_response: the object becomes a hit-for-pass marker for d. */
void QRT_hit_for_pass(const struct qrt_ctx *ctx, QCL_DURATION d);
/* Rolls req or bereq back to what was received. */
void QRT_Rollback(const struct qrt_ctx *ctx, QCL_HTTP hp);
/* Adds a ban; null, or the error text (also logged; the call goes on). */
QCL_STRING QRT_ban_string(const struct qrt_ctx *ctx, QCL_STRING text);
/* In recv: caches the request body up to maxsize; its size, or -1. */
QCL_BYTES QRT_CacheReqBody(const struct qrt_ctx *ctx, QCL_BYTES maxsize);
/* In hit and miss: purges the request's object head; how many objects. */
QCL_INT QRT_purge(const struct qrt_ctx *ctx, QCL_DURATION ttl,
    QCL_DURATION grace, QCL_DURATION keep);

/*--------------------------------------------------------------------
 * Addresses, ACLs, regular expressions, endpoints, PROXY headers and
 * counter clusters.
 */

/* 0 when both are the same IP address (ports aside). */
int QRT_ipcmp(const struct qrt_ctx *ctx, QCL_IP a, QCL_IP b);
/* The family (2, 10, or -1) and the raw address bytes in *dst. */
int QRT_QSA_GetPtr(const struct qrt_ctx *ctx, QCL_IP sua,
    const unsigned char **dst);
/* The ACL's match on the address; a null ACL or address fails the call. */
QCL_BOOL QRT_acl_match(const struct qrt_ctx *ctx, QCL_ACL acl, QCL_IP ip);
/* A deep copy in one allocation, freed with one free(). */
struct qrt_endpoint *QRT_Endpoint_Clone(const struct qrt_endpoint *qep);
/* Appends a PROXY header of version 1 or 2. */
void QRT_Format_Proxy(struct qsb *qsb, int version, QCL_IP sac, QCL_IP sas,
    const char *authority);
/* A new counter cluster of size bytes in the worker's segment. */
struct qsmw_cluster *QRT_QSM_Cluster_New(const struct qrt_ctx *ctx,
    size_t size);
/* Removes a cluster and clears the pointer. */
void QRT_QSM_Cluster_Destroy(const struct qrt_ctx *ctx,
    struct qsmw_cluster **qcp);
/* 1 when the whole text (null: empty) matches; a matching error fails the
 * call. */
QCL_BOOL QRT_re_match(const struct qrt_ctx *ctx, QCL_STRING s, QCL_REGEX re);
/* The text with its first (all: every) match replaced; the input itself
 * when nothing was replaced. */
QCL_STRING QRT_regsub(const struct qrt_ctx *ctx, int all, QCL_STRING str,
    QCL_REGEX re, QCL_STRING sub);

/*--------------------------------------------------------------------
 * Filters: modules add theirs for their program on LOAD and remove them
 * on DISCARD.
 */

/* Registers a fetch and/or delivery processor (globally without a
 * context); null, or why not (failing the call with a context). */
QCL_STRING QRT_AddFilter(const struct qrt_ctx *ctx, const struct qfp *qfp,
    const struct qdp *qdp);
void QRT_AddQFP(const struct qrt_ctx *ctx, const struct qfp *qfp);
void QRT_AddQDP(const struct qrt_ctx *ctx, const struct qdp *qdp);
/* Removes the program's entry with exactly these processors. */
void QRT_RemoveFilter(const struct qrt_ctx *ctx, const struct qfp *qfp,
    const struct qdp *qdp);
void QRT_RemoveQFP(const struct qrt_ctx *ctx, const struct qfp *qfp);
void QRT_RemoveQDP(const struct qrt_ctx *ctx, const struct qdp *qdp);
/* beresp.filters and resp.filters: the set value or the default list. */
QCL_STRING QRT_r_beresp_filters(const struct qrt_ctx *ctx);
void QRT_l_beresp_filters(const struct qrt_ctx *ctx, const char *pfx,
    QCL_STRANDS s);
QCL_STRING QRT_r_resp_filters(const struct qrt_ctx *ctx);
void QRT_l_resp_filters(const struct qrt_ctx *ctx, const char *pfx,
    QCL_STRANDS s);

/*--------------------------------------------------------------------
 * Module slots for the running task (request, fetch or CLI operation) and
 * for the top-level request with its ESI sub-requests, keyed by any
 * non-zero value unique to the module. A slot's methods->fini runs when its
 * task ends, in key order.
 */

/* The task's slot, created empty on first use. */
struct qmod_priv *QRT_priv_task(const struct qrt_ctx *ctx, const void *id);
/* The task's slot, or null. */
struct qmod_priv *QRT_priv_task_get(const struct qrt_ctx *ctx,
    const void *id);
/* The top request's slot (created / or null); outside a client request
 * null after failing the call. */
struct qmod_priv *QRT_priv_top(const struct qrt_ctx *ctx, const void *id);
struct qmod_priv *QRT_priv_top_get(const struct qrt_ctx *ctx, const void *id);
/* Runs the slot's fini when it has one and a priv. */
void QRT_priv_fini(const struct qrt_ctx *ctx, const struct qmod_priv *p);

#ifdef __cplusplus
}
#endif

#endif /* QRT_H */
