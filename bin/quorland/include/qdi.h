/*
 * Code: bin/quorland/cache/cache_director.cc
 *
 * Directors as fetches, pipes, the worker's start-up and its panic reporter
 * see them: resolution to a leaf, the leaf's backend transaction, the
 * administrative health and the listing name. */
#ifndef QDI_H
#define QDI_H

#ifdef __cplusplus
extern "C" {
#endif

#include "qrt.h"

struct director;
struct qsb;
struct qrt_ctx;
struct req;
struct rerazad;
struct stream_close;

/* Administrative health: four constant records compared by address. */
struct qdi_ahealth {
	const char		*name;
	int			health;
};

extern const struct qdi_ahealth QDI_AH_DELETED[1];
extern const struct qdi_ahealth QDI_AH_AUTO[1];
extern const struct qdi_ahealth QDI_AH_SICK[1];
extern const struct qdi_ahealth QDI_AH_HEALTHY[1];

/* Accepts a context of a fetch; returns the leaf its requested director
 * resolves to, or null after logging FetchError into the fetch's log. */
const struct director *QDI_Resolve(const struct qrt_ctx *ctx);

/* Accepts a fetch; resolves its requested director, makes the leaf the
 * answering director and asks it for the response head. 0 on success, -1
 * when there is no leaf, else the leaf's non-zero result; on every failure
 * the director state is DIR_S_NULL. */
int QDI_GetHdr(struct rerazad *bo);

/* Accepts a fetch whose answering leaf holds a transaction open; the
 * address it talks to, or null when its kind cannot say. */
const struct suckaddr *QDI_GetIP(const struct rerazad *bo);

/* Accepts a fetch whose answering leaf holds a transaction open; ends it
 * and leaves the director state DIR_S_NULL. */
void QDI_Finish(struct rerazad *bo);

/* Accepts a request and its fetch; hands the connection to the leaf's
 * pipe and returns its close reason, or SC_TX_ERROR (logged as QCL_Error)
 * when there is no leaf or it cannot pipe. */
const struct stream_close *QDI_Http1Pipe(struct req *req, struct rerazad *bo);

/* Accepts a director; the name listings show for its health: the
 * override's, else "probe" when its kind judges health, else "healthy". */
const char *QDI_Ahealth(const struct director *d);

/* Start-up: registers "backend.list" and "backend.set_health". */
void QDI_Init(void);

/* Accepts a director or null, a panic buffer and a label; prints the
 * director under the label. */
void QDI_Panic(const struct director *d, struct qsb *qsb, const char *nm);

/* Accepts a director and an event; hands the event to the director's kind,
 * if it takes events. */
void QDI_Event(const struct director *d, enum qcl_event_e ev);

#ifdef __cplusplus
}
#endif

#endif /* QDI_H */
