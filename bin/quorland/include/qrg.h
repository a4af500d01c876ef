/*
 * Code: bin/quorland/cache/cache_range.cc
 *
 * Byte ranges on the backend side: a backend's partial response checked
 * against the range its request asked for. */
#ifndef QRG_H
#define QRG_H

#ifdef __cplusplus
extern "C" {
#endif

struct rerazad;

/* Accepts a fetch with bereq and beresp; returns 0 when the response may
 * be used, -1 when the fetch must fail (the reason logged as Error on the
 * fetch's log). Always 0 while http_range_support is off. */
int QRG_CheckBo(struct rerazad *bo);

#ifdef __cplusplus
}
#endif

#endif /* QRG_H */
