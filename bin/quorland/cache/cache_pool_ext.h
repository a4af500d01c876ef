// What the pool herders call in the session and acceptor modules, declared
// here so the pools build before and apart from those modules' headers.
#pragma once

#include "qwrk.h"

extern "C" {
// Make and dismantle a pool's request and session memory pools and waiter.
void SES_NewPool(struct pool *pp, unsigned pool_no);
void SES_DestroyPool(struct pool *pp);
// Enter and remove a pool in the session module's live-session count.
void SES_PoolAdd(const struct pool *pp);
void SES_PoolDel(const struct pool *pp);
// Queue a pool's accept tasks, and unlink them when the pool dies.
void QCA_NewPool(struct pool *pp);
void QCA_DestroyPool(struct pool *pp);
}

// Set by the session module: non-zero while the pool has a live session or
// request item or a connection parked in its waiter. A dying pool is not
// reaped while it answers so. Null: only threads and queued work count.
extern int (*pool_busy)(const struct pool *pp);
