/*
 * Code: bin/quorland/cache/cache_ban*.cc
 *
 * Bans as the worker's start-up and shut-down drive them. */
#ifndef QBAN_H
#define QBAN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up: creates the ban lock, registers "ban" and "ban.list", holds
 * bans back until BAN_Compile and commits an empty first ban; failures are
 * fatal. */
void BAN_Init(void);

/* CLI thread only: reports the newest ban to storage, exports the list and
 * releases the start-up hold; nothing once bans are shut down. */
void BAN_Compile(void);

/* Stops and joins the ban lurker and exports the list a last time. */
void BAN_Shutdown(void);

struct ban;
struct objcore;
struct req;
struct worker;

/* A ban under construction, owned by one thread. */
struct ban_proto;

/* A new builder, or null when memory is short. */
struct ban_proto *BAN_Build(void);
/* Accepts a builder, a field, an operator and an argument; null, or the
 * error text (owned by the builder). */
const char *BAN_AddTest(struct ban_proto *bp, const char *a1, const char *a2,
    const char *a3);
/* Adds the ban and frees the builder: null; else the error text and the
 * builder stays, to be abandoned. */
const char *BAN_Commit(struct ban_proto *bp);
/* Frees a builder. */
void BAN_Abandon(struct ban_proto *bp);

/* Accepts a core about to be freed; takes it off its ban. */
void BAN_DestroyObj(struct objcore *oc);

/* Accepts a core about to be published; attaches it to the newest ban. */
void BAN_NewObjCore(struct objcore *oc);

/* Accepts a core not yet on a ban and a ban; attaches it to that ban. */
void BAN_RefBan(struct objcore *oc, struct ban *ban);

/* Accepts a worker, a core (its head locked) and a request; tests the core
 * against the bans newer than its own. Returns 1 when it is banned. */
int BAN_CheckObject(struct worker *wrk, struct objcore *oc,
    struct req *req);

#ifdef __cplusplus
}
#endif

#endif /* QBAN_H */
