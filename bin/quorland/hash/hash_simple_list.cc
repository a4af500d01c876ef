// The simple hash: one list of heads sorted by digest under one lock.
#include <stddef.h>

#include "qas.h"
#include "qhsh.h"
#include "qlck.h"
#include "qwrk.h"

#include "hash/hash_list.h"

// Runs the shared sorted-list code on one static list, so lookups and dereferences of all digests
// contend for the same lock. hsl_start must come before the first lookup, which checks the magic
// that it sets.
static struct hcl_hd hsl_head;
static struct QSC_lck *lck_hsl;

static void
hsl_start(void)
{
	lck_hsl = Lck_CreateClass(NULL, "hsl");
	hsh_list_init(&hsl_head, lck_hsl, "lck_hsl");
}

static struct objhead *
hsl_lookup(struct worker *wrk, const void *digest, struct objhead **noh)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	return (hsh_list_lookup(&hsl_head, digest, noh));
}

static int
hsl_deref(struct worker *wrk, struct objhead *oh)
{
	return (hsh_list_deref(wrk, oh));
}

const struct hash_slinger hsl_slinger = {
	.magic =	SLINGER_MAGIC,
	.name =		"simple",
	.start =	hsl_start,
	.lookup =	hsl_lookup,
	.deref =	hsl_deref,
};
