// The classic hash: a fixed array of buckets, each a list of heads sorted
// by digest under its own lock. The bucket count is fixed in the manager
// and inherited by the worker.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qhsh.h"
#include "qlck.h"
#include "qwrk.h"

#include "hash/hash_list.h"
#include "mgt/mgt.h"

// 2^24 buckets of a few dozen bytes each: anything larger is a typo, and
// the worker could not allocate it.
#define HCL_MAX_BUCKETS		16777216U

static unsigned hcl_nhash = 16383;
static struct hcl_hd *hcl_head;
static struct QSC_lck *lck_hcl;

static void
hcl_usage_exit(void)
{
	fputs(usage_hint, stderr);
	exit(2);
}

static void
hcl_init(int ac, char * const *av)
{
	unsigned long long ull;
	const char *p;
	char *e;
	unsigned u;

	if (ac == 0)
		return;
	if (ac > 1) {
		fprintf(stderr, "Error: (-hclassic) too many arguments\n");
		hcl_usage_exit();
	}
	// Read as an unsigned decimal; a sign makes the count unreadable
	// (it would wrap to a huge count), which keeps the default.
	p = av[0];
	while (*p == ' ' || *p == '\t')
		p++;
	if (*p == '-' || !(*p == '+' || (*p >= '0' && *p <= '9')))
		return;
	errno = 0;
	ull = strtoull(p, &e, 10);
	if (e == p)
		return;
	if (errno == ERANGE || ull > HCL_MAX_BUCKETS) {
		fprintf(stderr, "Error: (-hclassic) too many buckets: %s\n",
		    av[0]);
		hcl_usage_exit();
	}
	u = (unsigned)ull;
	if (u == 0)
		return;
	if (u > 2 && !(u & (u - 1))) {
		fprintf(stderr, "NOTE:\n"
		    "\tA power of two number of hash buckets is "
		    "marginally less efficient\n"
		    "\twith systematic URLs.  Reducing by one"
		    " hash bucket.\n");
		u--;
	}
	hcl_nhash = u;
	fprintf(stderr, "Classic hash: %u buckets\n", hcl_nhash);
}

static void
hcl_start(void)
{
	unsigned u;

	lck_hcl = Lck_CreateClass(NULL, "hcl");
	hcl_head = static_cast<struct hcl_hd *>(
	    calloc(hcl_nhash, sizeof *hcl_head));
	QCHECK_NN(hcl_head);
	for (u = 0; u < hcl_nhash; u++)
		hsh_list_init(&hcl_head[u], lck_hcl, "lck_hcl");
}

static struct hcl_hd *
hcl_bucket(const void *digest)
{
	uint32_t u;

	// Host byte order, as the buckets have always been numbered.
	memcpy(&u, digest, sizeof u);
	return (&hcl_head[u % hcl_nhash]);
}

static struct objhead *
hcl_lookup(struct worker *wrk, const void *digest, struct objhead **noh)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(digest);
	return (hsh_list_lookup(hcl_bucket(digest), digest, noh));
}

static int
hcl_deref(struct worker *wrk, struct objhead *oh)
{
	return (hsh_list_deref(wrk, oh));
}

const struct hash_slinger hcl_slinger = {
	.magic =	SLINGER_MAGIC,
	.name =		"classic",
	.init =		hcl_init,
	.start =	hcl_start,
	.lookup =	hcl_lookup,
	.deref =	hcl_deref,
};
