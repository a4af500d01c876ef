// Addresses for compiled code: comparing and dissecting them, matching
// them against compiled ACL tables, copying backend endpoints, PROXY
// headers, and counter clusters for modules.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qmgt.h"
#include "qpi.h"
#include "qpx.h"
#include "qrt.h"
#include "qsa.h"
#include "qsc.h"
#include "qsl.h"
#include "qsmw.h"

int
QRT_ipcmp(const struct qrt_ctx *ctx, QCL_IP a, QCL_IP b)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// A null on either side, even on both, fails the call and gives 1, so two nulls are not handed
	// to the comparison.
	if (a == NULL || b == NULL) {
		QRT_fail(ctx, "%s: Illegal IP", __func__);
		return (1);
	}
	return (QSA_Compare_IP(a, b));
}

int
QRT_QSA_GetPtr(const struct qrt_ctx *ctx, QCL_IP sua,
    const unsigned char **dst)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(dst);
	// QPI_acl_table relies on this -1: row families are unsigned bytes, so none of them can equal
	// it.
	if (sua == NULL) {
		QRT_fail(ctx, "%s: Illegal IP", __func__);
		*dst = NULL;
		return (-1);
	}
	return (QSA_GetPtr(sua, dst));
}

QCL_BOOL
QRT_acl_match(const struct qrt_ctx *ctx, QCL_ACL acl, QCL_IP ip)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (acl == NULL) {
		QRT_fail(ctx, "Cannot match a null %s", "ACL");
		return (0);
	}
	if (ip == NULL) {
		QRT_fail(ctx, "Cannot match a null %s", "IP address");
		return (0);
	}
	QCHECK_OBJ(acl, QRT_ACL_MAGIC);
	QCHECK(QSA_Sane(ip));
	QCHECK_NN(acl->match);
	// The matcher's nonzero results are folded to 1; a null ACL or address has already failed the
	// call and counts as no match.
	return (acl->match(ctx, ip) ? 1 : 0);
}

void
QPI_acl_log(const struct qrt_ctx *ctx, const char *msg)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(msg);
	// Without a task log the record goes straight to the shared log under transaction id zero.
	if (ctx->qsl != NULL)
		QSLb(ctx->qsl, SLT_QCL_acl, "%s", msg);
	else
		QSL(SLT_QCL_acl, qxid_t{0}, "%s", msg);
}

// Each row is compared with its own prefix: right because the compiler
// makes a family's rows disjoint (see struct qrt_acl).
QCL_BOOL
QPI_acl_table(const struct qrt_ctx *ctx, QCL_IP ip, unsigned n, unsigned m,
    const uint8_t *tbl, const char * const *texts, const char *final)
{
	const unsigned char *a = NULL;
	const uint8_t *r;
	unsigned base = 0, cnt = n, idx, w, alen;
	int fam, c;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(n > 0);
	QCHECK(m == 20);
	QCHECK_NN(tbl);
	QCHECK_NN(final);

	// A null address failed the call already: family -1 matches nothing.
	fam = QRT_QSA_GetPtr(ctx, ip, &a);
	alen = fam == 2 ? 4 : fam == 10 ? 16 : 0;
	// Binary search, so rows must be sorted by family and then by prefix bytes. A row holds its
	// verdict, the count of whole prefix bytes, the mask for a partial byte, the family, then up
	// to 16 address bytes, hence m of 20.
	while (cnt > 0) {
		idx = base + cnt / 2;
		r = tbl + (size_t)idx * m;
		c = fam - (int)r[3];
		if (c == 0) {
			w = r[1];
			// A row wider than its family's address is a broken
			// program; never read past the address.
			QCHECK(w + (r[2] != 0 ? 1U : 0U) <= alen);
			if (w > 0)
				c = memcmp(a, r + 4, w);
			if (c == 0 && r[2] != 0)
				c = (int)(a[w] & r[2]) - (int)r[4 + w];
		}
		if (c == 0) {
			if (texts != NULL)
				QPI_acl_log(ctx, texts[idx]);
			// The verdict comes from the row, so a matching row can also answer 0.
			return (r[0]);
		}
		if (c > 0) {
			base = idx + 1;
			// The middle row is dropped as well: with five rows from 0, idx is 2, and going up
			// leaves rows 3 and 4, going down rows 0 and 1.
			cnt = (cnt - 1) / 2;
		} else {
			cnt = cnt / 2;
		}
	}
	if (texts != NULL)
		QPI_acl_log(ctx, final);
	return (0);
}

struct qrt_endpoint *
QRT_Endpoint_Clone(const struct qrt_endpoint *qep)
{
	struct qrt_endpoint *nep;
	struct qrt_blob *blob;
	size_t sz, plen = 0, ulen = 0;
	char *p;

	QCHECK_OBJ_NN(qep, QRT_ENDPOINT_MAGIC);
	// The clone is a single allocation with everything it points to packed behind the struct. The
	// sizes added here must follow the same conditions as the copies below.
	sz = sizeof *nep;
	if (qep->ipv4 != NULL)
		sz += qsa_suckaddr_len;
	if (qep->ipv6 != NULL)
		sz += qsa_suckaddr_len;
	// An empty preamble is not copied; the clone's pointer stays NULL from calloc.
	if (qep->preamble != NULL && qep->preamble->len > 0) {
		plen = qep->preamble->len;
		sz += sizeof *blob + plen;
	}
	if (qep->uds_path != NULL) {
		ulen = strlen(qep->uds_path) + 1;
		sz += ulen;
	}
	nep = static_cast<struct qrt_endpoint *>(calloc(1, sz));
	QCHECK_NN(nep);
	nep->magic = QRT_ENDPOINT_MAGIC;
	p = reinterpret_cast<char *>(nep + 1);
	if (qep->ipv4 != NULL) {
		memcpy(p, qep->ipv4, qsa_suckaddr_len);
		nep->ipv4 = reinterpret_cast<const struct suckaddr *>(p);
		p += qsa_suckaddr_len;
	}
	if (qep->ipv6 != NULL) {
		memcpy(p, qep->ipv6, qsa_suckaddr_len);
		nep->ipv6 = reinterpret_cast<const struct suckaddr *>(p);
		p += qsa_suckaddr_len;
	}
	if (plen > 0) {
		blob = reinterpret_cast<struct qrt_blob *>(p);
		p += sizeof *blob;
		memcpy(p, qep->preamble->blob, plen);
		blob->type = qep->preamble->type;
		blob->len = plen;
		blob->blob = p;
		nep->preamble = blob;
		p += plen;
	}
	if (ulen > 0) {
		memcpy(p, qep->uds_path, ulen);
		nep->uds_path = p;
		p += ulen;
	}
	// Fails if sizing and copying disagree, for example after a field was added to only one of
	// them.
	QCHECK(p == reinterpret_cast<char *>(nep) + sz);
	return (nep);
}

void
QRT_Format_Proxy(struct qsb *qsb, int version, QCL_IP sac, QCL_IP sas,
    const char *authority)
{
	QPX_Format_Proxy(qsb, version, sac, sas, authority);
}

struct qsmw_cluster *
QRT_QSM_Cluster_New(const struct qrt_ctx *ctx, size_t size)
{
	struct qsmw_cluster *qc;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(size > 0);
	QCHECK_NN(qsc_lock);
	QCHECK_NN(qsc_unlock);
	QCHECK_NN(heritage.proc_qsmw);
	// Creating a cluster needs the counter lock around it, and its hooks must be set by then.
	qsc_lock();
	qc = QSMW_NewCluster(heritage.proc_qsmw, size, "QSC_cluster");
	qsc_unlock();
	return (qc);
}

// The segment writer takes its own lock.
void
QRT_QSM_Cluster_Destroy(const struct qrt_ctx *ctx, struct qsmw_cluster **qcp)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(qcp);
	QCHECK_NN(heritage.proc_qsmw);
	QSMW_DestroyCluster(heritage.proc_qsmw, qcp);
	*qcp = NULL;
}
