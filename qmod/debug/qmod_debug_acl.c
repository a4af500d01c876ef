/* The debug module's ACL functions: passing ACLs around, matching, and
 * sweeping an address range through an ACL, logged or timed. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "qas.h"
#include "qsa.h"
#include "qsha256.h"
#include "qtim.h"
#include "qws.h"

#include "qmod_debug.h"

/* Hands ACLs through, matches single addresses, and walks a range of addresses through an ACL.
   Both sweeps share struct acl_sweep: sweep_setup checks the range and clones the start address
   into a probe, the caller matches the probe, sweep_next rewrites it in place until the range
   ends, and sweep_fini frees it. xyzzy_sweep_acl logs the verdicts and returns a hash of the log
   lines; xyzzy_time_acl returns the mean time per match. The aclobj object only keeps a pointer to
   its ACL. */
QCL_ACL
xyzzy_null_acl(const struct qrt_ctx *ctx)
{
	QRT_CHECK_CTX(ctx);
	return (NULL);
}

QCL_ACL
xyzzy_acl(const struct qrt_ctx *ctx, QCL_ACL acl)
{
	QRT_CHECK_CTX(ctx);
	return (acl);
}

QCL_BOOL
xyzzy_match_acl(const struct qrt_ctx *ctx, QCL_ACL acl, QCL_IP ip)
{
	QRT_CHECK_CTX(ctx);
	QCHECK(acl != NULL && acl->magic == QRT_ACL_MAGIC);
	QCHECK(ip == NULL || QSA_Sane(ip));
	return (QRT_acl_match(ctx, acl, ip));
}

/*--------------------------------------------------------------------
 * Sweeps: IPv4 as one 32-bit number, IPv6 by its low 64 bits (the high
 * ones stay as the start has them).
 */

struct acl_sweep {
	int			family;
	/* Both point into the caller's addresses, so those must outlive the sweep. */
	const unsigned char	*ip0_p;
	const unsigned char	*ip1_p;
	struct suckaddr		*probe;
	/* Points into probe, so writing these bytes changes the address that is matched next. */
	unsigned char		*probe_p;
	uint64_t		step;
	uint64_t		reset;
	uint64_t		that;
	uint64_t		count;
};

static uint64_t
sweep_get(const struct acl_sweep *asw, const unsigned char *p)
{
	uint64_t v = 0;
	int i, n;

	n = asw->family == AF_INET ? 4 : 8;
	if (asw->family == AF_INET6)
		p += 8;
	for (i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return (v);
}

static void
sweep_put(struct acl_sweep *asw, uint64_t v)
{
	unsigned char *p = asw->probe_p;
	int i, n;

	n = asw->family == AF_INET ? 4 : 8;
	if (asw->family == AF_INET6)
		p += 8;
	for (i = n - 1; i >= 0; i--, v >>= 8)
		p[i] = (unsigned char)v;
	/* Read back rather than set to v, so the field holds just what fits the family's width. */
	asw->that = sweep_get(asw, asw->probe_p);
}

static int
sweep_len(const struct acl_sweep *asw)
{
	return (asw->family == AF_INET ? 4 : 16);
}

/* 0 with the probe at the start, or -1 after failing the call. */
static int
sweep_setup(const struct qrt_ctx *ctx, struct acl_sweep *asw, QCL_IP ip0,
    QCL_IP ip1, QCL_INT step)
{
	const unsigned char *p;
	int fam1;

	/* A zero step would repeat the same probe forever. */
	QCHECK(step > 0);
	memset(asw, 0, sizeof *asw);
	asw->family = QRT_QSA_GetPtr(ctx, ip0, &asw->ip0_p);
	fam1 = QRT_QSA_GetPtr(ctx, ip1, &asw->ip1_p);
	if (asw->family != fam1) {
		QRT_fail(ctx, "IPs have different families (0x%x vs 0x%x)",
		    (unsigned)asw->family, (unsigned)fam1);
		return (-1);
	}
	if (asw->family != AF_INET && asw->family != AF_INET6) {
		QRT_fail(ctx, "Sweep: no IPv4 or IPv6 address");
		return (-1);
	}
	/* Network order makes memcmp agree with numeric order. IPv6 compares all 16 bytes, though only
	   the low eight are stepped. */
	if (memcmp(asw->ip1_p, asw->ip0_p, (size_t)sweep_len(asw)) < 0) {
		QRT_fail(ctx, asw->family == AF_INET ?
		    "Sweep: ipv4.end < ipv4.start" :
		    "Sweep: ipv6.end < ipv6.start");
		return (-1);
	}
	asw->step = (uint64_t)step;
	asw->reset = sweep_get(asw, asw->ip0_p);
	/* The sweep writes to its probe, so it needs its own copy and ip0 stays as it was. The copy
	   already holds the start, so no sweep_put is needed here. */
	asw->probe = QSA_Clone(ip0);
	QCHECK(asw->probe != NULL);
	QCHECK(QSA_GetPtr(asw->probe, &p) == asw->family);
	asw->probe_p = (unsigned char *)(uintptr_t)p;
	asw->that = asw->reset;
	return (0);
}

/* Needed before another pass, since a finished sweep leaves the probe at its last address or
   beyond the end. */
static void
sweep_restart(struct acl_sweep *asw)
{
	sweep_put(asw, asw->reset);
}

/* The next probe: 1 with it written, 0 when the sweep is over. The sweep
 * ends before a step that would wrap the number or pass the end, so a
 * range up to the last address ends too. */
static int
sweep_next(struct acl_sweep *asw)
{
	uint64_t max;

	max = asw->family == AF_INET ? UINT32_MAX : UINT64_MAX;
	if (asw->that > max - asw->step)
		return (0);
	sweep_put(asw, asw->that + asw->step);
	if (memcmp(asw->probe_p, asw->ip1_p, (size_t)sweep_len(asw)) > 0)
		return (0);
	return (1);
}

static void
sweep_fini(struct acl_sweep *asw)
{
	free(asw->probe);
	asw->probe = NULL;
}

#define SWEEP_LINE	64

/* The hash takes the same text as the log, so the digest covers the printed addresses as well as
   the verdicts. */
static void
sweep_flush(const struct qrt_ctx *ctx, QSHA256Context *sha, char *line)
{
	mylog(ctx->qsl, SLT_Debug, "%s", line);
	QSHA256_Update(sha, line, strlen(line));
}

QCL_BLOB
xyzzy_sweep_acl(const struct qrt_ctx *ctx, QCL_ACL acl, QCL_IP ip0,
    QCL_IP ip1, QCL_INT step)
{
	struct acl_sweep asw[1];
	char line[sizeof "Sweep: " + 64 + SWEEP_LINE];
	char abuf[INET6_ADDRSTRLEN];
	unsigned char digest[QSHA256_LEN];
	QSHA256Context sha[1];
	size_t l = 0;
	void *p;

	QRT_CHECK_CTX(ctx);
	QCHECK(acl != NULL && acl->magic == QRT_ACL_MAGIC);
	if (sweep_setup(ctx, asw, ip0, ip1, step) != 0)
		return (NULL);
	QSHA256_Init(sha);
	do {
		/* A new line starts every 64 probes with the address of its first one: 130 probes make
		   lines of 64, 64 and 2. */
		if (asw->count % SWEEP_LINE == 0) {
			QCHECK(inet_ntop(asw->family, asw->probe_p, abuf,
			    sizeof abuf) != NULL);
			l = (size_t)snprintf(line, sizeof line,
			    "Sweep: %-15s", abuf);
			QCHECK(l < sizeof line - SWEEP_LINE);
		}
		line[l++] = QRT_acl_match(ctx, acl, asw->probe) ? 'X' : '-';
		line[l] = '\0';
		asw->count++;
		if (asw->count % SWEEP_LINE == 0)
			sweep_flush(ctx, sha, line);
	} while (sweep_next(asw));
	if (asw->count % SWEEP_LINE != 0)
		sweep_flush(ctx, sha, line);
	QSHA256_Final(digest, sha);
	sweep_fini(asw);
	/* The digest is on the stack, so the blob needs a copy on the workspace. */
	p = WS_Copy(ctx->ws, digest, (int)sizeof digest);
	if (p == NULL)
		return (NULL);
	return (QRT_blob(ctx, "debug.sweep_acl", p, sizeof digest, 0));
}

QCL_DURATION
xyzzy_time_acl(const struct qrt_ctx *ctx, QCL_ACL acl, QCL_IP ip0,
    QCL_IP ip1, QCL_INT step, QCL_INT turnus)
{
	struct acl_sweep asw[1];
	qtim_mono t0, t1;
	qtim_dur d;
	QCL_INT i;

	QRT_CHECK_CTX(ctx);
	QCHECK(acl != NULL && acl->magic == QRT_ACL_MAGIC);
	QCHECK(turnus > 0);
	if (sweep_setup(ctx, asw, ip0, ip1, step) != 0)
		return (-1);
	/* One untimed pass runs first, so one-off costs of the first matches stay out of the figure. */
	do {
		(void)QRT_acl_match(ctx, acl, asw->probe);
	} while (sweep_next(asw));
	asw->count = 0;
	t0 = QTIM_mono();
	for (i = 0; i < turnus; i++) {
		sweep_restart(asw);
		do {
			(void)QRT_acl_match(ctx, acl, asw->probe);
			asw->count++;
		} while (sweep_next(asw));
	}
	t1 = QTIM_mono();
	d = t1 - t0;
	mylog(ctx->qsl, SLT_Debug, "Timed ACL: %.9f -> %.9f = %.9f %.9f/round,"
	    " %.9f/IP %ju IPs", t0, t1, d, d / (double)turnus,
	    d / (double)asw->count, (uintmax_t)asw->count);
	sweep_fini(asw);
	/* A range of 256 addresses with step 1 and turnus 10 divides by 2560. The divisor is at least
	   1, as turnus is positive and each round probes the start. */
	return (d / (double)asw->count);
}

/*--------------------------------------------------------------------
 * aclobj: an ACL kept by an object.
 */

struct xyzzy_debug_aclobj {
	unsigned		magic;
#define QMOD_DEBUG_ACLOBJ_MAGIC	0xac10ac10
	char			*qcl_name;
	QCL_ACL			acl;
};

void
xyzzy_aclobj__init(const struct qrt_ctx *ctx, struct xyzzy_debug_aclobj **op,
    const char *qcl_name, QCL_ACL acl)
{
	struct xyzzy_debug_aclobj *o;

	QRT_CHECK_CTX(ctx);
	QCHECK(op != NULL && *op == NULL);
	QCHECK(qcl_name != NULL);
	QCHECK(acl != NULL && acl->magic == QRT_ACL_MAGIC);
	o = calloc(1, sizeof *o);
	QCHECK(o != NULL);
	o->magic = QMOD_DEBUG_ACLOBJ_MAGIC;
	o->qcl_name = strdup(qcl_name);
	QCHECK(o->qcl_name != NULL);
	/* Borrowed: fini frees the name and the object but not the ACL. */
	o->acl = acl;
	*op = o;
}

void
xyzzy_aclobj__fini(struct xyzzy_debug_aclobj **op)
{
	struct xyzzy_debug_aclobj *o;

	QCHECK(op != NULL);
	o = *op;
	*op = NULL;
	if (o == NULL)
		return;
	QCHECK(o->magic == QMOD_DEBUG_ACLOBJ_MAGIC);
	free(o->qcl_name);
	o->magic = 0;
	free(o);
}

QCL_ACL
xyzzy_aclobj_get(const struct qrt_ctx *ctx, struct xyzzy_debug_aclobj *o)
{
	QRT_CHECK_CTX(ctx);
	QCHECK(o != NULL && o->magic == QMOD_DEBUG_ACLOBJ_MAGIC);
	return (o->acl);
}
