// PROXY headers from a balancer: the completion test on every input, then
// the dissector the first byte picks, on a session of its own; what either
// accepts must be what it claims (pipelined bytes inside the input, a
// version 2 header as long as it says, a stored TLV list that walks).
// Addresses taken from the input are also formatted and read back.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <initializer_list>

#include "qas.h"
#include "qhtc.h"
#include "qmgt.h"
#include "qpx.h"
#include "qreq.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"
#include "qtcp.h"
#include "qws.h"

#include "proxy/proxy.h"

static struct params fz_params;
alignas(8) static unsigned char fz_space[4096];

// A session as the acceptor leaves it, minus the socket and the lock the
// dissectors do not use.
static struct sess *
fz_sess(void)
{
	struct sess *sp = reinterpret_cast<struct sess *>(fz_space);
	size_t o = (sizeof *sp + 7) & ~(size_t)7;

	memset(sp, 0, sizeof *sp);
	sp->magic = SESS_MAGIC;
	for (auto &a : sp->sattr)
		a = SESS_ATTR_UNSET;
	WS_Init(sp->ws, "ses", fz_space + o, (unsigned)(sizeof fz_space - o));
	return (sp);
}

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	// Every log tag masked: the records need no shared segment.
	memset(fz_params.qsl_mask, 0xff, sizeof fz_params.qsl_mask);
	cache_param = &fz_params;
	QSA_Init();
	return (0);
}

static void
fz_lookup(struct sess *sp)
{
	static struct req req;
	const void *v;
	int l;

	req.magic = REQ_MAGIC;
	req.sp = sp;
	for (int t : { 0x01, 0x02, 0x03, 0x20, 0x21, 0x22, 0x23, 0xe0 }) {
		if (QPX_tlv(&req, t, &v, &l) == 0) {
			QCHECK_NN(v);
			QCHECK(l >= 0 && l < 65536);
			// Touch every byte, so a value past the list shows.
			volatile unsigned char x = 0;
			for (int i = 0; i < l; i++)
				x = (unsigned char)(x ^ static_cast<const
				    unsigned char *>(v)[i]);
			(void)x;
		} else {
			QCHECK(v == NULL && l == 0);
		}
	}
}

static void
fz_dissect(const uint8_t *data, size_t size)
{
	struct http_conn htc;
	enum htc_status_e hs;
	struct sess *sp;
	char *b;
	int rv;

	// An exact-size copy, so a look past the input is caught.
	b = static_cast<char *>(malloc(size > 0 ? size : 1));
	QCHECK_NN(b);
	memcpy(b, data, size);
	memset(&htc, 0, sizeof htc);
	htc.magic = HTTP_CONN_MAGIC;
	htc.rxbuf_b = b;
	htc.rxbuf_e = b + size;
	hs = qpx_complete(&htc);
	QCHECK(hs == HTC_S_MORE || hs == HTC_S_COMPLETE ||
	    hs == HTC_S_OVERFLOW || hs == HTC_S_JUNK);
	if (hs != HTC_S_COMPLETE) {
		free(b);
		return;
	}
	QCHECK(*b == 'P' || *b == '\r');
	if (*b == '\r') {
		unsigned l = (unsigned)data[14] << 8 | data[15];
		QCHECK(l <= QPX_MAX_LEN && size >= 16 + l);
	}

	sp = fz_sess();
	rv = *b == 'P' ? qpx_proto1(sp, &htc) : qpx_proto2(sp, &htc);
	QCHECK(rv == 0 || rv == -1);
	if (rv == 0) {
		if (htc.pipeline_b != NULL)
			QCHECK(htc.pipeline_b > b &&
			    htc.pipeline_e == b + size &&
			    htc.pipeline_b < htc.pipeline_e);
		fz_lookup(sp);
	}
	// Version 2 reads the header and leaves it as it came.
	if (*b == '\r')
		QCHECK(!memcmp(b, data, size));
	free(b);
}

static void
fz_same(const struct suckaddr *a, const struct suckaddr *b)
{
	char ha[64], pa[16], hb[64], pb[16];

	QTCP_name(a, ha, sizeof ha, pa, sizeof pa);
	QTCP_name(b, hb, sizeof hb, pb, sizeof pb);
	QCHECK(!strcmp(ha, hb));
	QCHECK(!strcmp(pa, pb));
}

// Two addresses from the input, formatted in both versions and read back.
static void
fz_roundtrip(const uint8_t *data, size_t size)
{
	alignas(8) unsigned char mc[64], ms[64];
	struct suckaddr *c, *s, *ca, *sa;
	struct http_conn htc;
	struct qsb *sb;
	struct sess *sp;
	int fam, v;
	unsigned al;

	if (size < 38)
		return;
	fam = data[0] & 1 ? AF_INET6 : AF_INET;
	al = fam == AF_INET ? 4 : 16;
	c = QSA_BuildFAP(mc, fam, data + 2, al, data + 34, 2);
	s = QSA_BuildFAP(ms, fam, data + 2 + al, al, data + 36, 2);
	QCHECK(c != NULL && s != NULL);
	v = data[1] & 1 ? 2 : 1;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	QPX_Format_Proxy(sb, v, c, s, data[1] & 2 ? "fuzz.example" : NULL);
	sp = fz_sess();
	memset(&htc, 0, sizeof htc);
	htc.magic = HTTP_CONN_MAGIC;
	htc.rxbuf_b = QSB_data(sb);
	htc.rxbuf_e = QSB_data(sb) + QSB_len(sb);
	QCHECK(qpx_complete(&htc) == HTC_S_COMPLETE);
	QCHECK((v == 1 ? qpx_proto1(sp, &htc) : qpx_proto2(sp, &htc)) == 0);
	QCHECK(SES_Get_client_addr(sp, &ca) == 0);
	QCHECK(SES_Get_server_addr(sp, &sa) == 0);
	// Mapped IPv4 addresses may come back as plain IPv4 ones under
	// version 1: their numeric texts must agree.
	fz_same(ca, c);
	fz_same(sa, s);
	QSB_destroy(&sb);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz_dissect(data, size);
	fz_roundtrip(data, size);
	return (0);
}
