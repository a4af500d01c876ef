// Stand-in for LRU eviction until expiry, LRU nuking and file storage land:
// nothing is ever evicted, so a full store fails the allocation.
#include "qwrk.h"

#include "storage/storage.h"

int
LRU_NukeOne(struct worker *wrk, struct lru *lru)
{
	(void)wrk;
	(void)lru;
	return (0);
}
