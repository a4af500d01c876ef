// PROXY preambles a client writes before its first request: the version 1
// text line and the version 2 binary header (no TLV).
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "qsa.h"
#include "qtc_http.h"
#include "qtcp.h"

// Builds a PROXY preamble in a string buffer and writes it to a socket with a single send. The
// server address alone picks the family; in version 2 put_addr checks both addresses against it
// before copying their raw bytes.
static void
put_port(struct qsb *qsb, const struct suckaddr *sa)
{
	unsigned p = QSA_Port(sa);

	// High byte first: port 8080 (0x1f90) goes out as 0x1f, then 0x90.
	QSB_putc(qsb, (int)((p >> 8) & 0xff));
	QSB_putc(qsb, (int)(p & 0xff));
}

static void
put_addr(struct qsb *qsb, const struct suckaddr *sa, int proto)
{
	const unsigned char *p;

	QCHECK(QSA_GetPtr(sa, &p) == proto);
	QSB_bcat(qsb, p, proto == AF_INET ? 4 : 16);
}

int
qtc_send_proxy(int fd, int version, const struct suckaddr *sac,
    const struct suckaddr *sas)
{
	static const char sig[12] = {
		0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49,
		0x54, 0x0a
	};
	char hc[64], pc[16], hs[64], ps[16];
	struct qsb *qsb;
	ssize_t l;
	int proto, r;

	QCHECK(version == 1 || version == 2);
	QCHECK_NN(sac);
	QCHECK_NN(sas);
	proto = QSA_Get_Proto(sas);
	QCHECK(proto == AF_INET || proto == AF_INET6);
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	qtc_qsb_holder qh{ qsb };
	if (version == 1) {
		QSB_bcat(qsb, "PROXY", 5);
		QSB_cat(qsb, proto == AF_INET ? " TCP4 " : " TCP6 ");
		QTCP_name(sac, hc, sizeof hc, pc, sizeof pc);
		QTCP_name(sas, hs, sizeof hs, ps, sizeof ps);
		QSB_printf(qsb, "%s %s %s %s\r\n", hc, hs, pc, ps);
	} else {
		QSB_bcat(qsb, sig, sizeof sig);
		QSB_putc(qsb, 0x21);
		QSB_putc(qsb, proto == AF_INET ? 0x11 : 0x21);
		QSB_putc(qsb, 0);
		// Length of what follows: two addresses and two ports, 4+4+2+2 = 12 for IPv4 and 16+16+2+2
		// = 36 for IPv6.
		QSB_putc(qsb, proto == AF_INET ? 12 : 36);
		put_addr(qsb, sac, proto);
		put_addr(qsb, sas, proto);
		put_port(qsb, sac);
		put_port(qsb, sas);
	}
	QCHECK_Z(QSB_finish(qsb));
	do
		l = send(fd, QSB_data(qsb), (size_t)QSB_len(qsb),
		    MSG_NOSIGNAL);
	while (l < 0 && errno == EINTR);
	r = (l != QSB_len(qsb));
	// A short send leaves errno unset, so EIO gives the caller a cause to report.
	if (r && l >= 0)
		errno = EIO;
	return (r);
}
