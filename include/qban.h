/* Bans as the worker's start-up and shut-down drive them. */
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

struct objcore;

/* Accepts a core about to be freed; takes it off its ban. */
void BAN_DestroyObj(struct objcore *oc);

#ifdef __cplusplus
}
#endif

#endif /* QBAN_H */
