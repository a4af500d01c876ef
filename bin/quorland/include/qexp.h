/*
 * Code: bin/quorland/cache/cache_expire.cc
 *
 * Object expiry as the worker's start-up and shut-down drive it. */
#ifndef QEXP_H
#define QEXP_H

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct objcore;
struct req;
struct worker;

/* Start-up: creates the expiry state and starts the "cache-exp" thread. */
void EXP_Init(void);

/* Stops the expiry thread and joins it; a failed join is fatal. */
void EXP_Shutdown(void);

/* Accepts a request (or null for no override) and a core; returns the time
 * at which the object stops being fresh: t_origin plus its ttl, capped by
 * the request's positive d_ttl. */
qtim_real EXP_Ttl(const struct req *req, const struct objcore *oc);

/* As EXP_Ttl, plus the grace, capped by the request's d_grace unless that
 * is negative; returns the time at which the grace ends. */
qtim_real EXP_Ttl_grace(const struct req *req, const struct objcore *oc);

/* Accepts a core; returns the time at which expiry removes it: t_origin
 * plus its ttl, grace and keep. */
qtim_real EXP_When(const struct objcore *oc);

/* Accepts a core about to be published, its head locked and its exp_flags
 * 0; gives expiry its reference. */
void EXP_RefNewObjcore(struct objcore *oc);

/* Accepts a worker and a published core, no head lock held; hands it to
 * expiry, or completes a removal asked for since publication. */
void EXP_Insert(struct worker *wrk, struct objcore *oc);

/* Accepts a core and its successor (or null); takes the core out of
 * expiry, which lets go of its reference. */
void EXP_Remove(struct objcore *oc, const struct objcore *new_oc);

/* Accepts a referenced core, the time and a new ttl (from now), grace and
 * keep, each NaN to leave it; changes them. */
void EXP_Rearm(struct objcore *oc, qtim_real now, qtim_dur ttl,
    qtim_dur grace, qtim_dur keep);

#ifdef __cplusplus
}
#endif

#endif /* QEXP_H */
