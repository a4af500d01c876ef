// PROXY protocol: listen sockets behind a load balancer learn the real
// client address from a version 1 line or a version 2 header before the
// HTTP/1 session starts; backends get the same header from us.
#include <math.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "qas.h"
#include "qhtc.h"
#include "qmgt.h"
#include "qpx.h"
#include "qreq.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qss.h"
#include "qtcp.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "proxy/proxy.h"

static_assert(sizeof(struct qpx_tlv) == 8, "qpx_tlv head");

static const char qpx1_sig[5] = { 'P', 'R', 'O', 'X', 'Y' };
static const char qpx2_sig[12] = {
	0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a
};

// The last offset at which a version 1 line may have its LF.
#define QPX1_MAX_LF	107

/*--------------------------------------------------------------------
 * CRC-32C, reflected polynomial 0x82F63B78.
 */

static constexpr std::array<uint32_t, 256>
crc_make_table(void)
{
	std::array<uint32_t, 256> t{};

	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (c >> 1) ^ 0x82F63B78U : c >> 1;
		t[i] = c;
	}
	return (t);
}

static constexpr std::array<uint32_t, 256> crctable = crc_make_table();

static uint32_t
crc_update(uint32_t crc, const unsigned char *p, size_t len)
{
	while (len-- > 0)
		crc = crctable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return (crc);
}

uint32_t
qpx_crc32c(const void *p, size_t len)
{
	return (~crc_update(~0U, static_cast<const unsigned char *>(p), len));
}

static inline unsigned
be16(const unsigned char *p)
{
	return ((unsigned)p[0] << 8 | p[1]);
}

static inline uint32_t
be32(const unsigned char *p)
{
	return ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	    (uint32_t)p[2] << 8 | p[3]);
}

/*--------------------------------------------------------------------
 * TLV lists.
 */

void
qpx_tlv_iter0(struct qpx_tlv_iter *tli, const void *p, unsigned len)
{
	QCHECK_NN(tli);
	QCHECK(len < 65536);
	QCHECK(p != NULL || len == 0);
	memset(tli, 0, sizeof *tli);
	tli->_p = static_cast<const unsigned char *>(p);
	tli->_l = (uint16_t)len;
}

int
qpx_tlv_itern(struct qpx_tlv_iter *tli)
{
	unsigned l;

	QCHECK_NN(tli);
	if (tli->_l == 0 || tli->e != NULL)
		return (0);
	if (tli->_l < 3) {
		tli->e = "Dribble bytes";
		return (0);
	}
	l = be16(tli->_p + 1);
	if (l + 3 > tli->_l) {
		tli->e = "Length Error";
		return (0);
	}
	tli->t = tli->_p[0];
	tli->l = (uint16_t)l;
	tli->p = tli->_p + 3;
	tli->_p += 3 + l;
	tli->_l = (uint16_t)(tli->_l - (3 + l));
	return (1);
}

/*--------------------------------------------------------------------
 * Completion: which of the two signatures the bytes can still be, and
 * whether the header they announce has arrived.
 */

enum htc_status_e
qpx_complete(struct http_conn *htc)
{
	const unsigned char *p;
	size_t l, i, lf;
	unsigned j = 3, hl;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	p = reinterpret_cast<const unsigned char *>(htc->rxbuf_b);
	l = (size_t)(htc->rxbuf_e - htc->rxbuf_b);

	for (i = 0; i < l && i < sizeof qpx2_sig; i++) {
		if (i < sizeof qpx1_sig && p[i] != (unsigned char)qpx1_sig[i])
			j &= ~1U;
		if (p[i] != (unsigned char)qpx2_sig[i])
			j &= ~2U;
		if (j == 0)
			return (HTC_S_JUNK);
		if (j == 1 && i == sizeof qpx1_sig - 1)
			break;
	}
	if (j == 1) {
		if (l <= sizeof qpx1_sig)
			return (HTC_S_MORE);
		for (lf = sizeof qpx1_sig; lf < l; lf++)
			if (p[lf] == '\n')
				break;
		if (lf == l)
			return (HTC_S_MORE);
		if (lf > QPX1_MAX_LF)
			return (HTC_S_OVERFLOW);
		return (HTC_S_COMPLETE);
	}
	if (j != 2 || l < 16)
		return (HTC_S_MORE);
	hl = be16(p + 14);
	if (hl > QPX_MAX_LEN)
		return (HTC_S_OVERFLOW);
	if (l < 16 + (size_t)hl)
		return (HTC_S_MORE);
	return (HTC_S_COMPLETE);
}

/*--------------------------------------------------------------------
 * Addresses into the session.
 */

static void
qpx_no_ws(const struct sess *sp)
{
	QSL(SLT_Error, sp->qxid, "insufficient workspace");
}

// Stores a built address as the client or the server address; 0, or -1
// when the session workspace is short.
static int
qpx_store_addr(struct sess *sp, enum sess_attr a, const struct suckaddr *sa)
{
	struct suckaddr *d;
	unsigned sz;
	int i;

	QCHECK(QSA_Sane(sa));
	if (a == SA_CLIENT_ADDR)
		i = SES_Reserve_client_addr(sp, &d, &sz);
	else
		i = SES_Reserve_server_addr(sp, &d, &sz);
	if (!i)
		return (-1);
	QCHECK(sz == qsa_suckaddr_len);
	memcpy(d, sa, sz);
	return (0);
}

// Aligned room for one address object outside the session.
union qpx_sua {
	struct sockaddr_storage	ss;
	unsigned char		b[64];
};

/*--------------------------------------------------------------------
 * Version 1.
 */

// Only a plain numeric host and port: the resolver would otherwise take a
// port out of "host:port" or the local host for an empty field.
static struct suckaddr *
qpx1_resolve(union qpx_sua *u, const char *host, const char *port, int fam)
{
	size_t l;

	QCHECK(qsa_suckaddr_len <= sizeof u->b);
	if (*host == '\0' || *host == '[')
		return (NULL);
	if (fam == AF_INET && strchr(host, ':') != NULL)
		return (NULL);
	l = strlen(port);
	if (l == 0 || l > 5 || strspn(port, "0123456789") != l)
		return (NULL);
	return (QSS_ResolveOne(u->b, host, port, fam, SOCK_STREAM,
	    AI_NUMERICHOST | AI_NUMERICSERV));
}

int
qpx_proto1(struct sess *sp, struct http_conn *htc)
{
	char *b, *e, *cr, *lf, *p, *fld[5];
	char ha[64], pa[16], hb[64], pb[16];
	union qpx_sua usrc, udst;
	struct suckaddr *src, *dst;
	int fam, i;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	b = htc->rxbuf_b;
	e = htc->rxbuf_e;
	QCHECK(e - b > (ptrdiff_t)sizeof qpx1_sig);

	cr = static_cast<char *>(memchr(b, '\r', (size_t)(e - b)));
	lf = static_cast<char *>(memchr(b, '\n', (size_t)(e - b)));
	// The line ends in CR LF at its first LF; a NUL inside it would cut a
	// field short unseen.
	if (cr == NULL || cr + 1 != lf ||
	    memchr(b, '\0', (size_t)(cr - b)) != NULL)
		return (-1);
	*cr = '\0';
	if (b[5] != ' ' && b[5] != '\0')
		return (-1);

	// UNKNOWN: the sender cannot tell (a connection not TCP over IP,
	// its own health check). Whatever follows it is ignored and the
	// session keeps the addresses of its own connection.
	p = b + sizeof qpx1_sig;
	if (!strncmp(p, " UNKNOWN", 8) && (p[8] == ' ' || p[8] == '\0')) {
		QSL(SLT_Proxy, sp->qxid, "1 unknown unknown unknown unknown");
		HTC_RxPipeline(htc, lf + 1);
		return (0);
	}
	for (i = 0; i < 5; i++) {
		p = strchr(p, ' ');
		if (p == NULL) {
			QSL(SLT_ProxyGarbage, sp->qxid,
			    "PROXY1: Too few fields");
			return (-1);
		}
		*p++ = '\0';
		fld[i] = p;
	}
	if (strchr(fld[4], ' ') != NULL) {
		QSL(SLT_ProxyGarbage, sp->qxid, "PROXY1: Too many fields");
		return (-1);
	}
	if (!strcmp(fld[0], "TCP4")) {
		fam = AF_INET;
	} else if (!strcmp(fld[0], "TCP6")) {
		fam = AF_INET6;
	} else {
		QSL(SLT_ProxyGarbage, sp->qxid,
		    "PROXY1: Wrong TCP[46] field");
		return (-1);
	}

	src = qpx1_resolve(&usrc, fld[1], fld[3], fam);
	if (src == NULL) {
		QSL(SLT_ProxyGarbage, sp->qxid,
		    "PROXY1: Cannot resolve source address");
		return (-1);
	}
	dst = qpx1_resolve(&udst, fld[2], fld[4], fam);
	if (dst == NULL) {
		QSL(SLT_ProxyGarbage, sp->qxid,
		    "PROXY1: Cannot resolve destination address");
		return (-1);
	}

	// The texts come from the addresses, so what is logged and shown as
	// the client is what the session uses.
	QTCP_name(src, ha, sizeof ha, pa, sizeof pa);
	QTCP_name(dst, hb, sizeof hb, pb, sizeof pb);
	if (qpx_store_addr(sp, SA_CLIENT_ADDR, src) ||
	    !SES_Set_String_Attr(sp, SA_CLIENT_IP, ha) ||
	    !SES_Set_String_Attr(sp, SA_CLIENT_PORT, pa) ||
	    qpx_store_addr(sp, SA_SERVER_ADDR, dst)) {
		qpx_no_ws(sp);
		return (-1);
	}
	QSL(SLT_Proxy, sp->qxid, "1 %s %s %s %s", ha, pa, hb, pb);
	HTC_RxPipeline(htc, lf + 1);
	return (0);
}

/*--------------------------------------------------------------------
 * Version 2.
 */

// The CRC of the whole header with the checksum's own four bytes counted as
// zero; the received bytes are left as they came.
static uint32_t
qpx2_crc(const unsigned char *hdr, size_t len, const unsigned char *val)
{
	static const unsigned char zero[4] = { 0, 0, 0, 0 };
	uint32_t crc = ~0U;

	QCHECK(val >= hdr && val + 4 <= hdr + len);
	crc = crc_update(crc, hdr, (size_t)(val - hdr));
	crc = crc_update(crc, zero, sizeof zero);
	crc = crc_update(crc, val + 4, (size_t)(hdr + len - (val + 4)));
	return (~crc);
}

// Checks the framing of the TLV area and every CRC TLV in it: 0 when
// sound, 1 for a checksum that does not match, -1 for a framing error
// (*why says which).
static int
qpx2_check_tlvs(const unsigned char *hdr, size_t hlen,
    const unsigned char *tlv, unsigned tlen, const char **why)
{
	struct qpx_tlv_iter tli[1], sub[1];
	const unsigned char *v;

	*why = NULL;
	qpx_tlv_iter0(tli, tlv, tlen);
	while (qpx_tlv_itern(tli)) {
		v = static_cast<const unsigned char *>(tli->p);
		if (tli->t == QPX_TLV_CRC32C) {
			// The checksum is four bytes; any other length would
			// make the check read or zero bytes outside it.
			if (tli->l != 4) {
				tli->e = "Length Error";
				break;
			}
			if (qpx2_crc(hdr, hlen, v) != be32(v))
				return (1);
		} else if (tli->t == QPX_TLV_SSL) {
			if (tli->l <= 4) {
				tli->e = "Length Error";
				break;
			}
			qpx_tlv_iter0(sub, v + 5, tli->l - 5U);
			while (qpx_tlv_itern(sub))
				continue;
			if (sub->e != NULL) {
				tli->e = sub->e;
				break;
			}
		}
	}
	*why = tli->e;
	return (tli->e != NULL ? -1 : 0);
}

int
qpx_proto2(struct sess *sp, struct http_conn *htc)
{
	const unsigned char *p, *tlv;
	char ha[64], pa[16], hb[64], pb[16];
	union qpx_sua usrc, udst;
	struct suckaddr *src, *dst;
	struct qpx_tlv *qt;
	const char *why;
	unsigned l, alen, tlen, sz;
	uintptr_t *up;
	int fam;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	p = reinterpret_cast<const unsigned char *>(htc->rxbuf_b);
	QCHECK(htc->rxbuf_e - htc->rxbuf_b >= 16);
	l = be16(p + 14);
	QCHECK(l <= QPX_MAX_LEN);
	QCHECK(htc->rxbuf_e - htc->rxbuf_b >= (ptrdiff_t)(16 + l));

	if ((p[12] >> 4) != 2) {
		QSL(SLT_ProxyGarbage, sp->qxid, "PROXY2: bad version (%d)",
		    p[12] >> 4);
		return (-1);
	}
	switch (p[12] & 0x0f) {
	case 0:
		QSL(SLT_Proxy, sp->qxid, "2 local local local local");
		HTC_RxPipeline(htc, htc->rxbuf_b + 16 + l);
		return (0);
	case 1:
		break;
	default:
		QSL(SLT_ProxyGarbage, sp->qxid, "PROXY2: bad command (%d)",
		    p[12] & 0x0f);
		return (-1);
	}

	switch (p[13]) {
	case 0x11:
		fam = AF_INET;
		alen = 4;
		break;
	case 0x21:
		fam = AF_INET6;
		alen = 16;
		break;
	case 0x00:
		QSL(SLT_ProxyGarbage, sp->qxid,
		    "PROXY2: Ignoring UNSPEC|UNSPEC addresses");
		HTC_RxPipeline(htc, htc->rxbuf_b + 16 + l);
		return (0);
	default:
		QSL(SLT_ProxyGarbage, sp->qxid,
		    "PROXY2: Ignoring unsupported protocol (0x%02x)", p[13]);
		HTC_RxPipeline(htc, htc->rxbuf_b + 16 + l);
		return (0);
	}
	if (l < 2 * alen + 4) {
		QSL(SLT_ProxyGarbage, sp->qxid,
		    "PROXY2: Ignoring short %s addresses (%u)",
		    fam == AF_INET ? "IPv4" : "IPv6", l);
		HTC_RxPipeline(htc, htc->rxbuf_b + 16 + l);
		return (0);
	}

	QCHECK(qsa_suckaddr_len <= sizeof usrc.b);
	src = QSA_BuildFAP(usrc.b, fam, p + 16, alen, p + 16 + 2 * alen, 2);
	dst = QSA_BuildFAP(udst.b, fam, p + 16 + alen, alen,
	    p + 16 + 2 * alen + 2, 2);
	QCHECK_NN(src);
	QCHECK_NN(dst);
	QTCP_name(src, ha, sizeof ha, pa, sizeof pa);
	QTCP_name(dst, hb, sizeof hb, pb, sizeof pb);
	if (qpx_store_addr(sp, SA_CLIENT_ADDR, src) ||
	    qpx_store_addr(sp, SA_SERVER_ADDR, dst) ||
	    !SES_Set_String_Attr(sp, SA_CLIENT_IP, ha) ||
	    !SES_Set_String_Attr(sp, SA_CLIENT_PORT, pa)) {
		qpx_no_ws(sp);
		return (-1);
	}
	QSL(SLT_Proxy, sp->qxid, "2 %s %s %s %s", ha, pa, hb, pb);

	tlv = p + 16 + 2 * alen + 4;
	tlen = l - (2 * alen + 4);
	switch (qpx2_check_tlvs(p, 16 + l, tlv, tlen, &why)) {
	case 0:
		break;
	case 1:
		QSL(SLT_ProxyGarbage, sp->qxid, "PROXY2: CRC error");
		return (-1);
	default:
		QSL(SLT_ProxyGarbage, sp->qxid, "PROXY2: TLV %s", why);
		return (-1);
	}

	qt = static_cast<struct qpx_tlv *>(WS_Alloc(sp->ws,
	    (unsigned)sizeof *qt + tlen));
	if (qt == NULL || !SES_Reserve_proxy_tlv(sp, &up, &sz)) {
		qpx_no_ws(sp);
		return (-1);
	}
	QCHECK(sz == sizeof *up);
	qt->magic = QPX_TLV_MAGIC;
	qt->len = tlen;
	if (tlen > 0)
		memcpy(qt->tlv, tlv, tlen);
	*up = (uintptr_t)qt;
	HTC_RxPipeline(htc, htc->rxbuf_b + 16 + l);
	return (0);
}

/*--------------------------------------------------------------------
 * The transport.
 */

void
qpx_new_session(struct worker *wrk, void *arg)
{
	enum htc_status_e hs;
	struct req *req;
	struct sess *sp;
	int i;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, static_cast<struct req *>(arg), REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);
	QCHECK_OBJ_NN(req->htc, HTTP_CONN_MAGIC);

	HTC_RxInit(req->htc, req->ws);
	// A version 2 header may announce QPX_MAX_LEN bytes after its fixed
	// sixteen, so the read limit has room for both.
	hs = HTC_RxStuff(req->htc, qpx_complete, NULL, NULL, NAN,
	    sp->t_idle + PAR(timeout_idle), NAN, QPX_MAX_HDR);
	if (hs != HTC_S_COMPLETE) {
		Req_Release(req);
		SES_DeleteHS(sp, hs, NAN);
		return;
	}
	if (*req->htc->rxbuf_b == 'P')
		i = qpx_proto1(sp, req->htc);
	else if (*req->htc->rxbuf_b == '\r')
		i = qpx_proto2(sp, req->htc);
	else
		QWRONG("qpx_complete let a stranger through");
	if (i) {
		Req_Release(req);
		SES_Delete(sp, SC_RX_JUNK, NAN);
		return;
	}
	SES_SetTransport(wrk, sp, req, &HTTP1_transport);
}

struct transport PROXY_transport = {
	.magic =		TRANSPORT_MAGIC,
	.number =		0,
	.proto_ident =		"PROXY",
	.name =			"PROXY",
	.new_session =		qpx_new_session,
	.list =			{},
};

/*--------------------------------------------------------------------
 * TLV lookup for compiled programs and modules.
 */

int
QPX_tlv(const struct req *req, int typ, const void **dst, int *len)
{
	struct qpx_tlv_iter tli[1], sub[1];
	const struct qpx_tlv *qt;
	uintptr_t *up;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(dst);
	QCHECK_NN(len);
	*dst = NULL;
	*len = 0;
	QCHECK_OBJ_NN(req->sp, SESS_MAGIC);
	if (SES_Get_proxy_tlv(req->sp, &up) != 0)
		return (-1);
	QCAST_OBJ_NN(qt, reinterpret_cast<const struct qpx_tlv *>(*up),
	    QPX_TLV_MAGIC);

	qpx_tlv_iter0(tli, qt->tlv, qt->len);
	while (qpx_tlv_itern(tli)) {
		if (tli->t == typ) {
			*dst = tli->p;
			*len = tli->l;
			return (0);
		}
		// Stored lists passed the check: an SSL TLV has its head.
		if (tli->t != QPX_TLV_SSL)
			continue;
		qpx_tlv_iter0(sub,
		    static_cast<const unsigned char *>(tli->p) + 5,
		    tli->l - 5U);
		while (qpx_tlv_itern(sub)) {
			if (sub->t == typ) {
				*dst = sub->p;
				*len = sub->l;
				return (0);
			}
		}
	}
	return (-1);
}

/*--------------------------------------------------------------------
 * Sending side.
 */

// An IPv6 listen socket sees IPv4 clients as mapped addresses, whose numeric
// text is the IPv4 one; a line naming TCP6 must not carry such a text, and
// two of them make a TCP4 line.
static void
qpx1_line(struct qsb *sb, const char *ca, const char *sa, const char *cp,
    const char *sp)
{
	bool c6 = strchr(ca, ':') != NULL;
	bool s6 = strchr(sa, ':') != NULL;

	QSB_cat(sb, "PROXY");
	QSB_cat(sb, c6 || s6 ? " TCP6 " : " TCP4 ");
	QSB_printf(sb, "%s%s %s%s %s %s\r\n", !c6 && s6 ? "::ffff:" : "", ca,
	    c6 && !s6 ? "::ffff:" : "", sa, cp, sp);
}

void
QPX_Format_Proxy(struct qsb *sb, int version, const struct suckaddr *sac,
    const struct suckaddr *sas, const char *authority)
{
	char ha[64], pa[16], hb[64], pb[16];
	const unsigned char *ac, *as;
	unsigned char b[2];
	unsigned alen, l;
	size_t al = 0;
	int fam;

	QCHECK_NN(sb);
	QCHECK(version == 1 || version == 2);
	QCHECK(QSA_Sane(sac));
	QCHECK(QSA_Sane(sas));
	fam = QSA_Get_Proto(sas);
	QCHECK(fam == QSA_Get_Proto(sac));
	QCHECK(fam == AF_INET || fam == AF_INET6);

	if (version == 1) {
		QTCP_name(sac, ha, sizeof ha, pa, sizeof pa);
		QTCP_name(sas, hb, sizeof hb, pb, sizeof pb);
		qpx1_line(sb, ha, hb, pa, pb);
	} else {
		alen = fam == AF_INET ? 4 : 16;
		l = 2 * alen + 4;
		if (authority != NULL && *authority != '\0') {
			al = strlen(authority);
			QCHECK(al + 3 <= 65535);
			// The whole block must also fit the length field.
			QCHECK(l + 3 + al <= 65535);
			l += 3 + (unsigned)al;
		}
		QSB_bcat(sb, qpx2_sig, sizeof qpx2_sig);
		QSB_putc(sb, 0x21);
		QSB_putc(sb, fam == AF_INET ? 0x11 : 0x21);
		b[0] = (unsigned char)(l >> 8);
		b[1] = (unsigned char)l;
		QSB_bcat(sb, b, 2);
		QCHECK(QSA_GetPtr(sac, &ac) == fam);
		QCHECK(QSA_GetPtr(sas, &as) == fam);
		QSB_bcat(sb, ac, alen);
		QSB_bcat(sb, as, alen);
		b[0] = (unsigned char)(QSA_Port(sac) >> 8);
		b[1] = (unsigned char)QSA_Port(sac);
		QSB_bcat(sb, b, 2);
		b[0] = (unsigned char)(QSA_Port(sas) >> 8);
		b[1] = (unsigned char)QSA_Port(sas);
		QSB_bcat(sb, b, 2);
		if (al > 0) {
			QSB_putc(sb, QPX_TLV_AUTHORITY);
			b[0] = (unsigned char)(al >> 8);
			b[1] = (unsigned char)al;
			QSB_bcat(sb, b, 2);
			QSB_bcat(sb, authority, (ssize_t)al);
		}
	}
	QCHECK(QSB_finish(sb) == 0);
}

int
QPX_Send_Proxy(int fd, int version, const struct sess *sp)
{
	char buf[191], hb[64], pb[16];
	struct suckaddr *sac, *sas;
	const char *ci, *cp;
	struct qsb sb[1], *dsb;
	ssize_t r;
	int fam;

	QCHECK(version == 1 || version == 2);
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK(QSB_init(sb, buf, sizeof buf) != NULL);
	QCHECK(SES_Get_server_addr(sp, &sas) == 0);
	QCHECK_NN(sas);
	fam = QSA_Get_Proto(sas);

	if (version == 1) {
		QCHECK(fam == AF_INET || fam == AF_INET6);
		ci = SES_Get_String_Attr(sp, SA_CLIENT_IP);
		cp = SES_Get_String_Attr(sp, SA_CLIENT_PORT);
		QCHECK_NN(ci);
		QCHECK_NN(cp);
		QTCP_name(sas, hb, sizeof hb, pb, sizeof pb);
		qpx1_line(sb, ci, hb, cp, pb);
		QCHECK(QSB_finish(sb) == 0);
	} else {
		QCHECK(SES_Get_client_addr(sp, &sac) == 0);
		QCHECK_NN(sac);
		QPX_Format_Proxy(sb, 2, sac, sas, NULL);
	}

	r = write(fd, QSB_data(sb), (size_t)QSB_len(sb));
	QCHECK(QTCP_Check(r));

	if (DO_DEBUG(DBG_PROTOCOL)) {
		dsb = QSB_new_auto();
		QCHECK_NN(dsb);
		QSB_quote(dsb, QSB_data(sb), QSB_len(sb),
		    version == 2 ? QSB_QUOTE_HEX : 0);
		QCHECK(QSB_finish(dsb) == 0);
		QSL(SLT_Debug, qxid_t{0}, "PROXY_HDR %s", QSB_data(dsb));
		QSB_destroy(&dsb);
	}
	return ((int)r);
}
