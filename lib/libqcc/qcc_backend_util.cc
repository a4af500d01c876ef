/* Host names of backends and probes turned into socket-address constants
 * of the generated program. */
#include <netinet/in.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "qas.h"
#include "qsa.h"
#include "qtcp.h"
#include "qcc_compile.h"

// Resolve_Sockaddr runs the resolver through this replaceable pointer and gets each address found
// in rs_callback, which keeps the first one of each family in a struct rss. qcc_suckaddr then
// writes each kept address into the generated program as a constant and returns the expression
// that names it. The texts of all reported addresses are collected too, so that an error can list
// them.
qcc_resolver_f *qcc_resolver = QSS_resolver;

// sa4 and sa6 are clones owned here until Resolve_Sockaddr frees them. n4 and n6 count repeated
// answers too, while ndiff counts answers that differ from the kept address of their family.
struct rss {
	unsigned		magic;
#define RSS_MAGIC		0x11e966ab
	struct suckaddr		*sa4;
	struct suckaddr		*sa6;
	struct qsb		*qsb;
	int			n4;
	int			n6;
	int			ndiff;
};

static int
rs_callback(void *priv, const struct suckaddr *qsa)
{
	struct rss *rss;
	int fam;
	char a[64], p[32];

	rss = static_cast<struct rss *>(priv);
	QCHECK_OBJ_NN(rss, RSS_MAGIC);
	QCHECK(QSA_Sane(qsa));
	fam = QSA_Get_Proto(qsa);
	QCHECK(fam != AF_UNIX);
	QTCP_name(qsa, a, sizeof a, p, sizeof p);
	QSB_printf(rss->qsb, "\t%s:%s\n", a, p);
	if (fam == AF_INET) {
		if (rss->sa4 == NULL)
			rss->sa4 = QSA_Clone(qsa);
		else if (QSA_Compare(rss->sa4, qsa))
			rss->ndiff++;
		rss->n4++;
	} else if (fam == AF_INET6) {
		if (rss->sa6 == NULL)
			rss->sa6 = QSA_Clone(qsa);
		else if (QSA_Compare(rss->sa6, qsa))
			rss->ndiff++;
		rss->n6++;
	}
	return (0);
}

/* One kept address as "static const unsigned long long suckaddr_<n>[]",
 * its bytes as words in the host's order; the expression naming it. */
static const char *
qcc_suckaddr(struct qcc *tl, const char *host, const struct suckaddr *qsa,
    const char **ip_ascii, const char **p_ascii)
{
	char a[64], p[32];
	const unsigned char *raw;
	unsigned long long w;
	unsigned n;
	char *e;

	// The address is emitted as whole 8-byte words, so a length that is no multiple of 8 would
	// lose its tail.
	QCHECK(qsa_suckaddr_len % sizeof w == 0);
	n = (unsigned)(qsa_suckaddr_len / sizeof w);
	QTCP_name(qsa, a, sizeof a, p, sizeof p);
	Fh(tl, 0, "\n/* \"%s\" -> %s */\n", host, a);
	if (ip_ascii != NULL)
		*ip_ascii = TlDup(tl, a);
	// Resolve_Sockaddr clears *p_ascii and handles IPv4 first, so the IPv4 port text stays when
	// both families are found.
	if (p_ascii != NULL && *p_ascii == NULL)
		*p_ascii = TlDup(tl, p);
	Fh(tl, 0, "static const unsigned long long");
	Fh(tl, 0, " suckaddr_%u[%d] = {\n", tl->unique, (int)n);
	raw = (const unsigned char *)qsa;
	for (unsigned i = 0; i < n; i++) {
		memcpy(&w, raw + i * sizeof w, sizeof w);
		Fh(tl, 0, "%s    0x%0*llxULL", i == 0 ? "" : ",\n",
		    (int)(sizeof w * 2), w);
	}
	Fh(tl, 0, "\n};\n");
	e = (char *)TlAlloc(tl, 40);
	// The fixed text takes 22 characters, which leaves 17 for the number before the NUL.
	QCHECK(snprintf(e, 40, "(const void*)suckaddr_%u", tl->unique) < 40);
	tl->unique++;
	return (e);
}

void
Resolve_Sockaddr(struct qcc *tl, const char *host, const char *port,
    const char **ipv4, const char **ipv4_ascii, const char **ipv6,
    const char **ipv6_ascii, const char **p_ascii, int maxips,
    const struct token *t_err, const char *errid)
{
	struct rss rss[1];
	const char *err = NULL;
	int tok_len;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(host);
	QCHECK_NN(ipv4);
	QCHECK_NN(ipv6);
	QCHECK_NN(t_err);
	QCHECK_NN(errid);
	*ipv4 = NULL;
	*ipv6 = NULL;
	if (p_ascii != NULL)
		*p_ascii = NULL;
	tok_len = (int)(t_err->e - t_err->b);

	memset(rss, 0, sizeof rss);
	rss->magic = RSS_MAGIC;
	rss->qsb = QSB_new_auto();
	QMISSING_NN(rss->qsb);

	(void)qcc_resolver(host, port, rs_callback, rss, &err);
	QCHECK(QSB_finish(rss->qsb) == 0);
	// The resolver's return value is ignored: err alone marks a failed lookup, which is why it
	// starts out null.
	if (err != NULL) {
		QSB_printf(tl->sb, "%s '%.*s' could not be resolved to an IP "
		    "address:\n\t%s\n(Sorry if that error message is "
		    "gibberish.)\n", errid, tok_len, t_err->b, err);
		qcc_ErrWhere(tl, t_err);
	} else {
		// The constants are written before the address count is judged, so the outputs can be set
		// even when an error is reported below.
		if (rss->sa4 != NULL)
			*ipv4 = qcc_suckaddr(tl, host, rss->sa4, ipv4_ascii,
			    p_ascii);
		if (rss->sa6 != NULL)
			*ipv6 = qcc_suckaddr(tl, host, rss->sa6, ipv6_ascii,
			    p_ascii);
		if (rss->n4 == 0 && rss->n6 == 0) {
			QSB_printf(tl->sb, "%s '%.*s': resolves to neither "
			    "IPv4 nor IPv6 addresses.\n", errid, tok_len,
			    t_err->b);
			qcc_ErrWhere(tl, t_err);
		} else if (rss->ndiff > 0 || rss->n4 + rss->n6 > maxips) {
			// With maxips 1, one IPv4 and one IPv6 address add up to 2 and end here; with maxips 2
			// they pass. Two different IPv4 addresses fail under either limit because ndiff is 1.
			QSB_printf(tl->sb, "%s %.*s: resolves to too many "
			    "addresses.\nOnly one IPv4 %s IPv6 are allowed.\n"
			    "Please specify which exact address you want to "
			    "use, we found all of these:\n%s", errid, tok_len,
			    t_err->b, maxips > 1 ? "and one" : "or",
			    QSB_data(rss->qsb));
			qcc_ErrWhere(tl, t_err);
		}
	}
	if (rss->sa4 != NULL)
		QSA_free(&rss->sa4);
	if (rss->sa6 != NULL)
		QSA_free(&rss->sa6);
	QSB_destroy(&rss->qsb);
}
