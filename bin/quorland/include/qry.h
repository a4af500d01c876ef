/*
 * Code: bin/quorland/cache/cache_vary.cc
 *
 * Vary: the record of the request headers an object's response varies on,
 * built for new objects, matched in place during lookups. */
#ifndef QRY_H
#define QRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;
struct rerazad;
struct req;

/* A record is entries of: value length (2 bytes, big-endian; 0xffff for an
 * absent header, then no value), N (name length with its colon), the name,
 * ':', NUL and the value; it ends with ff ff 00. */
#define QRY_ABSENT		0xffffU
#define QRY_MAXNAME		127
#define QRY_MAXVAL		0xfffeU
#define QRY_ENDMARK_LEN		3

enum qry_finish_flag {
	KEEP = 0,
	DISCARD = 1
};

/* Accepts a fetch with bereq and beresp and an empty buffer slot; returns 0
 * when beresp has no Vary, -1 when its Vary is malformed (logged as Error
 * on the fetch's log), else the record's length with the record in a new
 * buffer in the slot, which the caller destroys. */
int QRY_Create(struct rerazad *bo, struct qsb **psb);

/* Accepts a request; starts its record in a reservation of its workspace
 * (kept from the first lookup when it comes back from a waiting list). */
void QRY_Prep(struct req *req);

/* Accepts a request after QRY_Prep and a stored record; returns 1 when the
 * request's headers match it, else 0. Grows the request's record in
 * place. */
int QRY_Match(struct req *req, const uint8_t *vary);

/* Accepts a request and KEEP or DISCARD; ends its record and releases the
 * reservation, keeping a heap copy in vary_b with KEEP. */
void QRY_Finish(struct req *req, enum qry_finish_flag flg);

/* Accepts a request; frees the kept copy. */
void QRY_Clear(struct req *req);

/* Accepts a record; returns its length with the end marker. */
unsigned QRY_Validate(const uint8_t *vary);

/* Accepts two entries; 0 when equal, 1 when the names differ, 2 when only
 * the values do. */
int qry_cmp(const uint8_t *v1, const uint8_t *v2);

#ifdef __cplusplus
}
#endif

#endif /* QRY_H */
