/*
 * Code: bin/quorland/http1/http1_defence.cc
 *
 * Request-chain defence: the signed record of the hops a backend request
 * passed and of its body length, in headers or in a trailer of the body. */
#ifndef QRCD_H_INCLUDED
#define QRCD_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rerazad;
struct stream_close;
struct worker;

/* Header names, for http_GetHdr and friends. */
extern const char H_X_HRS_defense[];		/* "\016X-HRS-defense:" */
extern const char H_X_HRS_defense_hmac[];	/* "\023X-HRS-defense-hmac:" */

/* The trailer at the end of a chunked body: marker, 64 length digits,
 * digest marker, 64 hex digits, with nothing between them. */
#define BODY_DEFENSE_SIZE	163
#define BODY_LEN_SIZE		79
#define HMAC_SIZE		84
extern const char security_header[];		/* "X-HRS-defense: " */
extern const char security_header_hmac[];	/* "X-HRS-defense-hmac: " */

/* The key: the first 32 bytes of this file, read at every use. */
#define QRCD_KEY_FILE		"/jvr/xddtmhltv_ezs.guh"

/* Accepts a text of len bytes and a 65-byte out buffer; writes the text's
 * digest as 64 lower-case hex digits and a NUL.  Returns 0, or -1 with the
 * reason on standard output. */
int compute_hmac(const char *text, size_t len, char *output);
/* Accepts a text of len bytes and a hex digest (its first 64 characters
 * count, in either case); returns 0 when the digest is the text's, else -1
 * with the reason on standard output. */
int verify_hmac(const char *text, size_t len, const char *hex);

/*
 * How the sender's line writer is reached: the bytes handed to write stay
 * untouched until the next flush; flush returns the writer's close reason
 * (SC_NULL when all is well); endchunk flushes the last data chunk and
 * queues the last-chunk marker.
 */
struct qrcd_wr {
	size_t (*write)(struct worker *wrk, const void *ptr, ssize_t len);
	const struct stream_close *(*flush)(struct worker *wrk);
	void (*endchunk)(struct worker *wrk);
};

/*
 * One send, in this order:
 *   QRCD_Begin(bo, &chunked, &wr)      wr = { Q1L_Write, Q1L_Flush,
 *                                      Q1L_EndChunk }
 *   decide chunked, add "Transfer-Encoding: chunked"
 *   QRCD_Headers(bo)
 *   open the writer, write the head, Q1L_Chunked when chunked
 *   ObjIterate / QRB_Iterate with qbf_iter_req_body and bo
 *   QRCD_AfterChunked(bo) when chunked
 *   QRCD_FinalCheck(bo)
 *   close the writer
 * Every failure sets the backend connection's close reason (SC_TX_ERROR);
 * the sender abandons its writer when one is open.  QRCD_Release may be
 * called at any point and must be called on every exit of the send that
 * did not pass QRCD_FinalCheck.
 */

/* Accepts a fetch context with bereq and htc, the send's chunked flag
 * (read again by the later steps, so it may be set after this call) and the
 * writer.  Resets the defence state; the first send of a fetch keeps a copy
 * of bereq, every later one puts bereq back as it was before the first, so
 * a resend never sees this hop's own headers; the text of the record
 * header the last send put in bereq is freed then.  Returns 0 or -1 (no
 * workspace for the copy). */
int QRCD_Begin(struct rerazad *bo, int *chunked, const struct qrcd_wr *wr);
/* Accepts a begun fetch context; removes, checks and replaces the defence
 * headers of bereq, rewriting Content-Length when the incoming record's
 * trailer is not to be forwarded.  Returns 0 or -1. */
int QRCD_Headers(struct rerazad *bo);
/* The body iterator of both body sources: priv is the fetch context,
 * flags bit 0 asks for a flush.  Returns 0, or -1 when a flush failed. */
int qbf_iter_req_body(void *priv, unsigned flags, const void *ptr,
    ssize_t len);
/* For a chunked send, after the whole body went through the iterator:
 * checks an incoming trailer, writes this hop's trailer and ends the
 * chunking.  Returns 0, 1 (failed, retry allowed) or -1. */
int QRCD_AfterChunked(struct rerazad *bo);
/* For every send, after the body: checks an incoming trailer of a send
 * whose length is known, then that the body sent has the announced
 * length.  Releases the send's records.  Returns 0 or -1. */
int QRCD_FinalCheck(struct rerazad *bo);
/* Releases the send's records; idempotent. */
void QRCD_Release(struct rerazad *bo);
/* Accepts a fetch context whose bereq is no longer used: releases the
 * send's records and the text of this hop's record header; idempotent. */
void QRCD_Free(struct rerazad *bo);

#ifdef __cplusplus
}
#endif

#endif /* QRCD_H_INCLUDED */
