// Stand-in for the ban builder; replaced by the ban specification builder.
// It records the calls and answers what a test set; no ban is ever made.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "qas.h"
#include "qban.h"

#include "cache/stubs_ban.h"

// Imitates a builder whose object is made, given tests, and then committed or abandoned, while
// each call is appended to a text log. Global settings choose which step fails. The log only grows
// here, so a test that compares it has to clear it first.
struct ban_proto {
	uint32_t	magic;
#define BAN_PROTO_MAGIC	0xd8adc494
	unsigned	ntest;
};

std::string STUB_ban_calls;
int STUB_ban_build_null;
const char *STUB_ban_test_err;
unsigned STUB_ban_test_err_at;
const char *STUB_ban_commit_err;

struct ban_proto *
BAN_Build(void)
{
	struct ban_proto *bp;

	STUB_ban_calls += "build\n";
	if (STUB_ban_build_null)
		return (NULL);
	bp = static_cast<struct ban_proto *>(calloc(1, sizeof *bp));
	QMISSING_NN(bp);
	bp->magic = BAN_PROTO_MAGIC;
	return (bp);
}

const char *
BAN_AddTest(struct ban_proto *bp, const char *a1, const char *a2,
    const char *a3)
{
	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	QCHECK_NN(a1);
	QCHECK_NN(a2);
	QCHECK_NN(a3);
	STUB_ban_calls += std::string("test ") + a1 + " " + a2 + " " + a3 +
	    "\n";
	// The count is raised first, so the first test is number 1 and a setting of 0 picks none.
	if (++bp->ntest == STUB_ban_test_err_at)
		return (STUB_ban_test_err);
	return (NULL);
}

const char *
BAN_Commit(struct ban_proto *bp)
{
	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	STUB_ban_calls += "commit\n";
	// A failed commit does not free bp; the caller still owns it and has to abandon it.
	if (STUB_ban_commit_err != NULL)
		return (STUB_ban_commit_err);
	QFINI_OBJ(bp);
	free(bp);
	return (NULL);
}

void
BAN_Abandon(struct ban_proto *bp)
{
	QCHECK_OBJ_NN(bp, BAN_PROTO_MAGIC);
	STUB_ban_calls += "abandon\n";
	QFINI_OBJ(bp);
	free(bp);
}
