/* std.querysort: the query parameters of a URL in one order, so that URLs
 * that differ only in the order of their parameters share a cache key.
 *
 * The order feeds cache keys and must never change: bytes compare as
 * signed chars, and of two parameters where one is a prefix of the other
 * the shorter comes first. Empty parameters (a run of "&", a trailing "&")
 * are dropped before sorting; ties are broken by position, which makes the
 * order total, so the sort cannot stray outside its table whatever the
 * client sent. A "#" is not special: it stays in its parameter. */
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qws.h"

#include "qmod_std_if.h"

/* One parameter: [b, e) of the caller's URL. */
struct qs_param {
	const char	*b;
	const char	*e;
};

static int
qs_cmp(const void *a, const void *b)
{
	const struct qs_param *pa = a, *pb = b;
	size_t la = (size_t)(pa->e - pa->b), lb = (size_t)(pb->e - pb->b);
	size_t u, n = la < lb ? la : lb;
	int d;

	for (u = 0; u < n; u++) {
		d = (int)(signed char)pa->b[u] - (int)(signed char)pb->b[u];
		if (d != 0)
			return (d);
	}
	if (la != lb)
		return (la < lb ? -1 : 1);
	if (pa->b != pb->b)
		return (pa->b < pb->b ? -1 : 1);
	return (0);
}

QCL_STRING
qmod_querysort(const struct qrt_ctx *ctx, QCL_STRING url)
{
	const char *cq, *cu;
	struct qs_param *tbl;
	unsigned room, cap, np, u, v;
	char *r, *p;

	QRT_CHECK_CTX(ctx);
	if (url == NULL)
		return (NULL);
	cq = strchr(url, '?');
	if (cq == NULL || strchr(cq + 1, '&') == NULL)
		return (url);
	r = WS_Copy(ctx->ws, url, -1);
	if (r == NULL)
		return (url);

	/* cap counts pointers: every parameter takes two. */
	room = WS_ReserveAll(ctx->ws);
	tbl = WS_Reservation(ctx->ws);
	cap = room / sizeof(const char *);
	if (cap < 4)
		goto overflow;
	np = 0;
	tbl[np].b = cq + 1;
	for (cu = cq + 1; *cu != '\0'; cu++) {
		if (*cu != '&')
			continue;
		if (2 * np + 1 + 3 > cap)
			goto overflow;
		tbl[np++].e = cu;
		while (cu[1] == '&')
			cu++;
		tbl[np].b = cu + 1;
	}
	tbl[np++].e = cu;

	for (u = v = 0; u < np; u++)
		if (tbl[u].b != tbl[u].e)
			tbl[v++] = tbl[u];
	np = v;
	qsort(tbl, np, sizeof *tbl, qs_cmp);

	p = r + (cq - url) + 1;
	for (u = 0; u < np; u++) {
		if (u > 0)
			*p++ = '&';
		memcpy(p, tbl[u].b, (size_t)(tbl[u].e - tbl[u].b));
		p += tbl[u].e - tbl[u].b;
	}
	*p = '\0';
	WS_Release(ctx->ws, 0);
	return (r);

overflow:
	WS_Release(ctx->ws, 0);
	WS_MarkOverflow(ctx->ws);
	return (url);
}
