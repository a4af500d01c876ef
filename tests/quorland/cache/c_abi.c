/* Proves the HTTP message interface from plain C99: a header set laid out
 * on a caller's buffer, headers added, looked up and merged. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qhttp.h"
#include "qws.h"

/* Exercises one header set from plain C and turns the outcome into an exit status. main lays the
   set out on static storage, then adds, looks up and merges headers, each stage relying on the
   state the one before it left. Failed checks are counted rather than fatal, so a single run can
   report several. */
static int failures;

static void
check(int cond, const char *what)
{
	if (!cond) {
		printf("FAIL: %s\n", what);
		failures++;
	}
}

int
main(void)
{
	static double blk[64];		/* 8-aligned */
	static double wsmem[128];
	struct ws ws;
	struct http *hp;
	const char *v = NULL;
	unsigned l = HTTP_estimate(10);

	check(l <= sizeof blk, "estimate fits the buffer");
	check(l % 8 == 0, "estimate is a multiple of 8");
	WS_Init(&ws, "c", wsmem, sizeof wsmem);
	hp = HTTP_create(blk, 10, l);
	check(hp == (struct http *)(void *)blk, "record at the block's start");
	check(hp->magic == HTTP_MAGIC && hp->shd == 10, "magic and capacity");
	check((char *)hp->hd == (char *)blk + sizeof *hp, "slots follow");
	check((char *)hp->hdf == (char *)(hp->hd + 10), "flag bytes follow");
	HTTP_Setup(hp, &ws, NULL, SLT_RespMethod);
	check(hp->nhd == HTTP_HDR_FIRST, "setup leaves the first line");
	/* The first byte is the length including the colon, 13 + 1 = 14, and the text starts at index
	   1. */
	check(H_Cache_Control[0] == 14 &&
	    !strcmp(H_Cache_Control + 1, "Cache-Control:"), "name form");

	http_SetHeader(hp, "Cache-Control: max-age=10");
	http_SetHeader(hp, "Server: c99");
	http_SetHeader(hp, "cache-control: public");
	check(http_GetHdr(hp, H_Cache_Control, &v) == 1, "found");
	check(v != NULL && !strcmp(v, "max-age=10"), "first value");
	check(http_CountHdr(hp, H_Cache_Control) == 2, "two of them");

	http_CollectHdrSep(hp, H_Cache_Control, "; ");
	/* Three headers went in and the two Cache-Control ones, matched regardless of case, became
	   one. */
	check(hp->nhd == HTTP_HDR_FIRST + 2, "merged into one");
	check(http_GetHdr(hp, H_Cache_Control, &v) == 1 &&
	    !strcmp(v, "max-age=10; public"), "merged value");
	check(http_GetHdr(hp, H_Server, &v) == 1 && !strcmp(v, "c99"),
	    "other header kept");
	/* v still points at "c99" here, so this also proves that a failed lookup clears it. */
	check(http_GetHdr(hp, H_Vary, &v) == 0 && v == NULL, "absent");
	check((const void *)BS_NONE != (const void *)BS_CACHED &&
	    !strcmp(BS_CACHED->name, "cached"),
	    "body status descriptors");
	if (failures)
		return (1);
	printf("OK\n");
	return (0);
}
