// The HTTP/1 emulation of the test driver, sending half: requests and
// responses built from options with automatic headers, raw, hexadecimal,
// urgent and hand-made chunked sends, and synthetic bodies.
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "qfil.h"
#include "qrnd.h"
#include "qtc_http.h"

// Builds HTTP/1 messages in the connection's text buffer and writes them to the session's
// descriptor, one script command at a time. The request and response commands form the start line
// from their own options, hand the remaining words to a shared parser for headers and body, and
// send the result whole; the chunk commands fill the same buffer by hand. Because that buffer is
// shared, each of these builders clears it first. The raw commands bypass it and write their
// argument directly. A short write is logged at the connection's fatal level, which ends the
// thread when that level is 0.
static const char nl[] = "\r\n";

static struct http *
http_of(void *priv)
{
	struct http *hp;

	QCAST_OBJ_NN(hp, static_cast<struct http *>(priv), HTTP_MAGIC);
	return (hp);
}

// Writes all of len bytes; the bytes written.
static ssize_t
write_all(int fd, const void *p, size_t len, int flags)
{
	const char *b = static_cast<const char *>(p);
	size_t done = 0;
	ssize_t i;

	while (done < len) {
		// MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; otherwise SIGPIPE would
		// by default kill the process.
		i = send(fd, b + done, len - done, flags | MSG_NOSIGNAL);
		// A descriptor that is not a socket takes write() instead, which drops the flags; its
		// result goes through the same checks below.
		if (i < 0 && errno == ENOTSOCK)
			i = write(fd, b + done, len - done);
		if (i < 0 && errno == EINTR)
			continue;
		if (i <= 0)
			break;
		done += (size_t)i;
	}
	return ((ssize_t)done);
}

// Finishes the buffer before reading its data and length, so the caller must clear it again before
// building another message.
void
http_write(struct http *hp, const char *pfx)
{
	ssize_t l;

	QCHECK_Z(QSB_finish(hp->qsb));
	qtc_dump(hp->vl, 4, pfx, QSB_data(hp->qsb), (int)QSB_len(hp->qsb));
	l = write_all(hp->sess->fd, QSB_data(hp->qsb),
	    (size_t)QSB_len(hp->qsb), 0);
	if (l != QSB_len(hp->qsb))
		qtc_log(hp->vl, hp->fatal, "Write failed: %s", strerror(errno));
}

/* Synthetic bodies ------------------------------------------------------*/

char *
synth_body(const char *len, int rnd)
{
	long i, j;
	int k, l;
	char *b;

	QCHECK_NN(len);
	// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" asks for 8 bytes.
	// Zero, negative and unparsable lengths fail the check below.
	i = strtol(len, nullptr, 0);
	QCHECK(i > 0 && i < INT_MAX);
	b = static_cast<char *>(malloc((size_t)i + 1));
	QCHECK_NN(b);
	l = k = '!';
	for (j = 0; j < i; j++) {
		// Each full line is 63 characters and a newline, and each new line starts one character
		// later than the last. Without rnd, a length of 100 gives 63 characters from '!', a
		// newline, 35 characters from '"' and a final newline.
		if ((j % 64) == 63) {
			b[j] = '\n';
			if (++k == '~')
				k = '!';
			l = k;
		} else if (rnd) {
			// The 95 values from space to '~' are printable ASCII, so a random body holds no NUL
			// and strlen() still gives its length.
			b[j] = (char)((QRND_RandomTestable() % 95) + ' ');
		} else {
			b[j] = (char)l;
			if (++l == '~')
				l = '!';
		}
	}
	b[i - 1] = '\n';
	b[i] = '\0';
	return (b);
}

/* Requests and responses ------------------------------------------------*/

static int
hdr_is(const char *line, const char *name)
{
	// Names are passed with their colon, so "Host:" matches "host: a" but not "Hostname: a".
	return (!strncasecmp(line, name, strlen(name)));
}

// Turns each backslash-zero into a NUL; the scan goes on two places
// after the backslash, so the byte after a produced NUL never starts
// another escape. Returns the new length.
static long
unescape_nul(char *b, long len)
{
	long i = 0;

	while (i < len) {
		if (b[i] == '\\' && i + 1 < len && b[i + 1] == '0') {
			b[i] = '\0';
			// The count includes the terminator at b[len]. For the four characters a\0b, len is 4
			// and i is 1, so two bytes move down, b and the terminator, and the new length is 3.
			memmove(b + i + 1, b + i + 2, (size_t)(len - i - 1));
			len--;
			i += 2;
		} else {
			i++;
		}
	}
	return (len);
}

// Appends header lines, automatic headers, the empty line and the body to
// the message; takes over body (heap or NULL). The first word not used.
static char *const *
http_tx_parse_args(char *const *av, struct qtclog *vl, struct http *hp,
    char *body, unsigned nohost, unsigned nodate, unsigned noserver,
    unsigned nouseragent)
{
	const char *nullbody = body;
	// Holds the address of the variable, not its present value, so it frees whichever body is
	// current when the function ends.
	qtc_free_holder bh{ &body };
	unsigned nolen = 0;
	long bodylen = body != nullptr ? (long)strlen(body) : 0;
	ssize_t sz;
	int i, n;

	// Header options must come before body options: this loop stops at the first other word, and a
	// header option after a body is left for the caller to reject.
	for (; *av != nullptr; av++) {
		if (!strcmp(*av, "-nolen")) {
			nolen = 1;
		} else if (!strcmp(*av, "-nohost")) {
			nohost = 1;
		} else if (!strcmp(*av, "-nodate")) {
			nodate = 1;
		} else if (!strcmp(*av, "-hdr")) {
			qtc_need_args(vl, av, 1);
			// A header given by hand suppresses the automatic one. Transfer-Encoding also
			// suppresses Content-Length, because HTTP/1.1 forbids sending both.
			if (hdr_is(av[1], "Content-Length:") ||
			    hdr_is(av[1], "Transfer-Encoding:"))
				nolen = 1;
			if (hdr_is(av[1], "Host:"))
				nohost = 1;
			if (hdr_is(av[1], "Date:"))
				nodate = 1;
			if (hdr_is(av[1], "Server:"))
				noserver = 1;
			if (hdr_is(av[1], "User-Agent:"))
				nouseragent = 1;
			QSB_printf(hp->qsb, "%s%s", av[1], nl);
			av++;
		} else if (!strcmp(*av, "-hdrlen")) {
			QCHECK(av[1] != nullptr && av[2] != nullptr);
			QSB_printf(hp->qsb, "%s: ", av[1]);
			n = atoi(av[2]);
			// Digits count down to 0, so the value ends in 0 and its length is easy to verify: 12
			// gives 109876543210.
			for (i = 0; i < n; i++)
				QSB_putc(hp->qsb, '0' + (n - 1 - i) % 10);
			QSB_cat(hp->qsb, nl);
			av += 2;
		} else {
			break;
		}
	}
	for (; *av != nullptr; av++) {
		if (!strcmp(*av, "-body")) {
			QCHECK(body == nullbody);
			qtc_need_args(vl, av, 1);
			free(body);
			body = strdup(av[1]);
			QCHECK_NN(body);
			// The length comes from the unescaping, since strlen() would stop at the first NUL it
			// produced.
			bodylen = unescape_nul(body, (long)strlen(body));
			av++;
		} else if (!strcmp(*av, "-bodyfrom")) {
			QCHECK(body == nullbody);
			qtc_need_args(vl, av, 1);
			free(body);
			body = QFIL_readfile(nullptr, av[1], &sz);
			QCHECK_NN(body);
			QCHECK(sz < INT_MAX);
			bodylen = (long)sz;
			av++;
		} else if (!strcmp(*av, "-bodylen")) {
			QCHECK(body == nullbody);
			qtc_need_args(vl, av, 1);
			free(body);
			body = synth_body(av[1], 0);
			bodylen = (long)strlen(body);
			av++;
		} else if (!strncmp(*av, "-gzip", 5)) {
			// A result of 0 leaves the word for the caller to reject; 2 is the result that adds
			// the Content-Encoding header.
			i = qtc_gzip_cmd(hp, av, &body, &bodylen);
			if (i == 0)
				break;
			av++;
			if (i == 2)
				QSB_printf(hp->qsb, "Content-Encoding: gzip%s",
				    nl);
		} else {
			break;
		}
	}
	if (!nohost) {
		QSB_cat(hp->qsb, "Host: ");
		macro_cat(vl, hp->qsb, "localhost", nullptr);
		QSB_cat(hp->qsb, nl);
	}
	if (!nodate) {
		QSB_cat(hp->qsb, "Date: ");
		macro_cat(vl, hp->qsb, "date", nullptr);
		QSB_cat(hp->qsb, nl);
	}
	if (!noserver)
		QSB_printf(hp->qsb, "Server: %s%s", hp->sess->name, nl);
	if (!nouseragent)
		QSB_printf(hp->qsb, "User-Agent: %s%s", hp->sess->name, nl);
	// An empty body still counts as one: txresp passes "" and so sends a length of 0, while txreq
	// passes NULL and sends no length unless an option supplies a body.
	if (body != nullptr && !nolen)
		QSB_printf(hp->qsb, "Content-Length: %ld%s", bodylen, nl);
	QSB_cat(hp->qsb, nl);
	if (body != nullptr)
		QSB_bcat(hp->qsb, body, bodylen);
	return (av);
}

// The request's own options must come first; the first word not known here starts the shared
// header and body parsing.
void
cmd_http_txreq(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	const char *req = "GET", *url = "/", *proto = "HTTP/1.1";
	const char *up = nullptr;
	unsigned nouseragent = 0;

	http_check_h1(hp, av[0], 2);
	QSB_clear(hp->qsb);
	hp->head_method = 0;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-nouseragent")) {
			nouseragent = 1;
			continue;
		}
		if (strcmp(*av, "-url") && strcmp(*av, "-proto") &&
		    strcmp(*av, "-method") && strcmp(*av, "-req") &&
		    strcmp(*av, "-up"))
			break;
		qtc_need_args(vl, av, 1);
		if (!strcmp(*av, "-url"))
			url = av[1];
		else if (!strcmp(*av, "-proto"))
			proto = av[1];
		else if (!strcmp(*av, "-up"))
			up = av[1];
		else
			req = av[1];
		av++;
	}
	hp->head_method = !strcmp(req, "HEAD");
	QSB_printf(hp->qsb, "%s %s %s%s", req, url, proto, nl);
	if (up != nullptr)
		QSB_printf(hp->qsb, "Connection: Upgrade, HTTP2-Settings%s"
		    "Upgrade: h2c%sHTTP2-Settings: %s%s", nl, nl, up, nl);
	// Host is automatic for HTTP/1.1 alone; Date and Server are switched off because they belong
	// to responses.
	av = http_tx_parse_args(av, vl, hp, nullptr,
	    strcmp(proto, "HTTP/1.1") != 0, 1, 1, nouseragent);
	if (*av != nullptr)
		qtc_fatal(vl, "Unknown http txreq spec: %s\n", *av);
	http_write(hp, "txreq");
	// The upgrade continues on the same connection, so the request must have been written first.
	if (up != nullptr)
		http_upgrade_client(hp, up);
}

void
cmd_http_txresp(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	const char *proto = "HTTP/1.1", *status = "200", *reason = "OK";
	unsigned noserver = 0;
	char *body;

	http_check_h1(hp, av[0], 1);
	QSB_clear(hp->qsb);
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-noserver")) {
			noserver = 1;
			continue;
		}
		if (strcmp(*av, "-proto") && strcmp(*av, "-status") &&
		    strcmp(*av, "-reason"))
			break;
		qtc_need_args(vl, av, 1);
		if (!strcmp(*av, "-proto"))
			proto = av[1];
		else if (!strcmp(*av, "-status"))
			status = av[1];
		else
			reason = av[1];
		av++;
	}
	QSB_printf(hp->qsb, "%s %s %s%s", proto, status, reason, nl);
	// Must be heap memory, because the parser takes the body over and frees it.
	body = strdup("");
	QCHECK_NN(body);
	av = http_tx_parse_args(av, vl, hp, body, 1, 0, noserver, 1);
	if (*av != nullptr)
		qtc_fatal(vl, "Unknown http txresp spec: %s\n", *av);
	http_write(hp, "txresp");
}

/* Raw sends -------------------------------------------------------------*/

void
cmd_http_send(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	size_t l;

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	// The text ends at its first NUL, so bytes that include NUL need sendhex.
	l = strlen(av[1]);
	qtc_dump(vl, 4, "send", av[1], (int)l);
	if (write_all(hp->sess->fd, av[1], l, 0) != (ssize_t)l)
		qtc_log(vl, hp->fatal, "Write error in http_send(): %s",
		    strerror(errno));
}

void
cmd_http_send_n(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	unsigned long n;
	size_t l;

	QCHECK(av[1] != nullptr && av[2] != nullptr && av[3] == nullptr);
	n = strtoul(av[1], nullptr, 0);
	l = strlen(av[2]);
	qtc_dump(vl, 4, "send_n", av[2], (int)l);
	// Each copy is a separate write rather than part of one joined buffer.
	for (; n > 0; n--)
		if (write_all(hp->sess->fd, av[2], l, 0) != (ssize_t)l)
			qtc_log(vl, hp->fatal, "Write error in http_send(): %s",
			    strerror(errno));
}

void
cmd_http_send_urgent(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	size_t l;

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	l = strlen(av[1]);
	qtc_dump(vl, 4, "send_urgent", av[1], (int)l);
	// TCP marks just the last byte of a MSG_OOB send as urgent; the bytes before it travel as
	// normal data.
	if (write_all(hp->sess->fd, av[1], l, MSG_OOB) != (ssize_t)l)
		qtc_log(vl, hp->fatal, "Write error in http_send_urgent(): %s",
		    strerror(errno));
}

void
cmd_http_sendhex(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	struct qsb *q;

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	q = qtc_hex_to_bin(vl, av[1]);
	qtc_qsb_holder qh{ q };
	qtc_hexdump(vl, 4, "sendhex", QSB_data(q), (int)QSB_len(q));
	if (write_all(hp->sess->fd, QSB_data(q), (size_t)QSB_len(q), 0) !=
	    QSB_len(q))
		qtc_log(vl, hp->fatal, "Write failed: %s", strerror(errno));
}

/* Hand-made chunked bodies ----------------------------------------------*/

void
cmd_http_chunked(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	(void)vl;
	QCHECK(av[1] != nullptr && av[2] == nullptr);
	QSB_clear(hp->qsb);
	// The size is in hexadecimal: "hello" becomes 5, CRLF, hello, CRLF. An empty argument gives 0,
	// CRLF, CRLF, which ends the body.
	QSB_printf(hp->qsb, "%jx%s%s%s", (uintmax_t)strlen(av[1]), nl, av[1],
	    nl);
	http_write(hp, "chunked");
}

void
cmd_http_chunkedlen(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	// A whole number of pattern periods, so the pieces join without a
	// break.
	static const std::array<char, 16384> pattern = [] {
		std::array<char, 16384> a;
		for (size_t u = 0; u < a.size(); u++)
			a[u] = (char)('0' + (u & 7));
		return (a);
	}();
	unsigned long n, l;

	(void)vl;
	QCHECK(av[1] != nullptr && av[2] == nullptr);
	n = strtoul(av[1], nullptr, 10);
	QSB_clear(hp->qsb);
	if (n > 0) {
		// The whole length goes out as one chunk even when the data is appended in pieces: 20000
		// gives the size 4e20, then pieces of 16384 and 3616 bytes.
		QSB_printf(hp->qsb, "%lx%s", n, nl);
		for (; n > 0; n -= l) {
			l = n > pattern.size() ? pattern.size() : n;
			QSB_bcat(hp->qsb, pattern.data(), (ssize_t)l);
		}
		QSB_cat(hp->qsb, nl);
	} else {
		// The zero-size chunk and the empty line after it end a chunked body.
		QSB_printf(hp->qsb, "0%s%s", nl, nl);
	}
	http_write(hp, "chunked");
}
