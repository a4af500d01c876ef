// The HTTP/1 emulation of the test driver, receiving half: the connection
// record, reading and splitting heads, the three body framings, the checks
// and the connection control. It parses only as far as the checks need, so
// tests can provoke and observe malformed traffic.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qfil.h"
#include "qnum.h"
#include "qtc_http.h"
#include "qtcp.h"
#include "qus.h"


// Length of the line end at p: 2 for CR LF, 1 for a lone LF, else 0.
static int
crlf_len(const char *p)
{
	// The text is NUL-terminated, so reading p[1] after a CR stays inside it. A CR without LF
	// gives 0, so the splitting loops keep it as ordinary text.
	if (p[0] == '\r' && p[1] == '\n')
		return (2);
	if (p[0] == '\n')
		return (1);
	return (0);
}

// Lengths are kept as decimal text because http_var hands them to expect as strings. A number that
// does not fit fails the check instead of being stored cut short.
static void
set_num(char *dst, size_t len, long v)
{
	int n = snprintf(dst, len, "%ld", v);

	QCHECK(n > 0 && (size_t)n < len);
}

/* Side and mode checks --------------------------------------------------*/

// server: 1 server only, 2 client only, 0 either side.
void
http_check_h1(struct http *hp, const char *cmd, int server)
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	if (hp->h2)
		qtc_fatal(hp->vl, "\"%s\" only possible before H/2 upgrade",
		    cmd);
	// A non-null sfd, the pointer to the listening socket, is what marks the server side.
	if (server == 1 && hp->sfd == nullptr)
		qtc_fatal(hp->vl, "\"%s\" only possible in server", cmd);
	if (server == 2 && hp->sfd != nullptr)
		qtc_fatal(hp->vl, "\"%s\" only possible in client", cmd);
}

static struct http *
http_of(void *priv)
{
	struct http *hp;

	QCAST_OBJ_NN(hp, static_cast<struct http *>(priv), HTTP_MAGIC);
	return (hp);
}

static void
no_args(char *const *av, const char *what, struct qtclog *vl)
{
	if (av[1] != nullptr)
		qtc_fatal(vl, "Unknown http %s spec: %s\n", what, av[1]);
}

/* Receiving bytes -------------------------------------------------------*/

// Reads exactly n bytes at rx_p: 1 when all arrived, 0 at end of file when
// eof is set, -1 on failure. Without fatal errors a time-out ends the wait
// too, so that a non-fatal receive cannot outlive the test's time limit.
static int
http_rxchar(struct http *hp, int n, int eof)
{
	struct pollfd pfd[1];
	double ms;
	ssize_t i;
	int r;

	while (n > 0) {
		pfd[0].fd = hp->sess->fd;
		pfd[0].events = POLLIN;
		pfd[0].revents = 0;
		// The timeout is in seconds and poll wants an int of milliseconds: 2.5 becomes 2500, and
		// anything too large is held at INT_MAX.
		ms = hp->timeout * 1000;
		r = poll(pfd, 1, ms >= INT_MAX ? INT_MAX : (int)ms);
		// An interrupted wait starts again with the full timeout.
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			qtc_log(hp->vl, hp->fatal,
			    "HTTP rx failed (fd:%d poll: %s)",
			    hp->sess->fd, strerror(errno));
			return (-1);
		}
		if (r == 0) {
			qtc_log(hp->vl, hp->fatal,
			    "HTTP rx timeout (fd:%d %.3fs)",
			    hp->sess->fd, hp->timeout);
			return (-1);
		}
		// Strictly less, because a NUL is written after the last byte read and needs room before
		// rx_e.
		QCHECK(hp->rx_p + n < hp->rx_e);
		i = read(hp->sess->fd, hp->rx_p, n);
		// An event without POLLIN, such as a hang-up, is just logged: the read above has already
		// turned it into an end of file, an error or data, which the tests below sort out.
		if (!(pfd[0].revents & POLLIN))
			qtc_log(hp->vl, 4,
			    "HTTP rx poll (fd:%d revents: %x n=%d, i=%zd)",
			    hp->sess->fd, pfd[0].revents, n, i);
		// Callers that set eof ask for one byte at a time, so 0 here cannot hide a part that did
		// arrive.
		if (i == 0 && eof)
			return (0);
		if (i == 0) {
			qtc_log(hp->vl, hp->fatal,
			    "HTTP rx EOF (fd:%d read: %s) %d",
			    hp->sess->fd, strerror(errno), n);
			return (-1);
		}
		if (i < 0) {
			qtc_log(hp->vl, hp->fatal,
			    "HTTP rx failed (fd:%d read: %s)",
			    hp->sess->fd, strerror(errno));
			return (-1);
		}
		// A read may bring less than asked for, so the position and the rest are moved on and the
		// loop waits again. The NUL keeps the buffer usable as a string after every step.
		hp->rx_p += i;
		*hp->rx_p = '\0';
		n -= (int)i;
	}
	return (1);
}

/* Heads -----------------------------------------------------------------*/

// Reads a head up to its empty line (CR LF CR LF, LF LF, CR LF LF or
// LF CR LF); 1 when it is complete.
static int
http_rxhdr(struct http *hp)
{
	// s tracks the line ends: 0 inside text, 1 after a CR, 2 after one line end, 3 after a line
	// end and a CR, 4 at the empty line. CR LF CR LF runs 1, 2, 3, 4 and LF LF runs 2, 4; any
	// other byte goes back to 0.
	int i, s = 0;
	ssize_t l;

	hp->rx_p = hp->rx_b;
	*hp->rx_p = '\0';
	// Results of the previous message are dropped first, so a failed receive leaves "<undef>" as
	// the body length and not an old number.
	hp->body = nullptr;
	snprintf(hp->bodylen, sizeof hp->bodylen, "%s", "<undef>");
	for (;;) {
		// One byte at a time, since a larger read could take the start of the body or of the next
		// message along with the head.
		i = http_rxchar(hp, 1, 1);
		if (i < 1)
			break;
		switch (hp->rx_p[-1]) {
		case '\r':
			s = (s == 0) ? 1 : (s == 2) ? 3 : 0;
			break;
		case '\n':
			s = (s == 0 || s == 1) ? 2 : 4;
			break;
		default:
			s = 0;
			break;
		}
		if (s == 4)
			break;
	}
	l = hp->rx_p - hp->rx_b;
	qtc_dump(hp->vl, 4, "rxhdr", hp->rx_b, (int)l);
	qtc_log(hp->vl, 4, "rxhdrlen = %zd", l);
	*hp->rx_p = '\0';
	// The body follows the head in the same buffer, so the head's strings stay valid while the
	// body is received behind them.
	hp->body = hp->rx_p;
	if (s != 4) {
		qtc_log(hp->vl, hp->fatal, "HTTP header is incomplete");
		return (0);
	}
	return (1);
}

// Cuts the head in place: line ends and the blanks after the first two words become NULs, and hh
// gets pointers into rx_b. Entries 0 to 2 are the start line, the header lines follow from 3, and
// the zeroed rest ends the list. The pointers hold only until rx_b is filled again.
static void
http_splitheader(struct http *hp, int req)
{
	char **hh, *p;
	char pfx[24];
	int n, i;

	hh = req ? hp->req : hp->resp;
	memset(hh, 0, sizeof hp->req);
	if (hp->rx_p == hp->rx_b) {
		qtc_log(hp->vl, 4, "No headers");
		return;
	}
	p = hp->rx_b;
	while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
		p++;
	hh[0] = p;
	while (*p != '\0' && !isspace((unsigned char)*p))
		p++;
	// The first word must be followed by a second one on the same line, otherwise the test fails
	// here.
	QCHECK(*p != '\0' && crlf_len(p) == 0);
	*p++ = '\0';
	while (*p == ' ' || *p == '\t')
		p++;
	QCHECK(*p != '\0' && crlf_len(p) == 0);
	hh[1] = p;
	while (*p != '\0' && !isspace((unsigned char)*p))
		p++;
	// A start line of two words leaves hh[2] null. Otherwise the third entry takes the rest of the
	// line, blanks included, so the reason "Not Found" stays one string.
	if ((i = crlf_len(p)) > 0) {
		*p = '\0';
		p += i;
	} else if (*p != '\0') {
		*p++ = '\0';
		while (*p == ' ' || *p == '\t')
			p++;
		hh[2] = p;
		while (*p != '\0' && crlf_len(p) == 0)
			p++;
		i = crlf_len(p);
		*p = '\0';
		p += i;
	}
	for (n = 3; *p != '\0'; ) {
		if ((i = crlf_len(p)) > 0) {
			p += i;
			break;
		}
		// Stopping early keeps a null entry at the end, which the header searches rely on to stop.
		QCHECK(n < QTC_MAX_HDR - 1);
		hh[n++] = p;
		while (*p != '\0' && crlf_len(p) == 0)
			p++;
		i = crlf_len(p);
		*p = '\0';
		p += i;
	}
	// The split must end exactly where receiving ended. A NUL byte inside the head stops the loops
	// early and is caught here.
	QCHECK(p == hp->rx_p);
	for (n = 0; n < 3 || hh[n] != nullptr; n++) {
		snprintf(pfx, sizeof pfx, "http[%2d] ", n);
		qtc_dump(hp->vl, 4, pfx, hh[n], -1);
	}
}

char *
http_find_header(char *const *hh, const char *hdr)
{
	size_t l = strlen(hdr);
	char *r;

	for (int n = 3; hh[n] != nullptr; n++) {
		// The name must match without regard to case and be followed directly by a colon, so
		// "Content" does not find "Content-Length". A match of l characters also guarantees that
		// index l is still within the string.
		if (strncasecmp(hdr, hh[n], l) || hh[n][l] != ':')
			continue;
		for (r = hh[n] + l + 1; *r == ' ' || *r == '\t'; r++)
			continue;
		// The first match wins. The result points into the receive buffer, without leading blanks
		// but with trailing ones.
		return (r);
	}
	return (nullptr);
}

int
http_count_header(char *const *hh, const char *hdr)
{
	size_t l = strlen(hdr);
	int r = 0;

	for (int n = 3; hh[n] != nullptr; n++)
		if (!strncasecmp(hdr, hh[n], l) && hh[n][l] == ':')
			r++;
	return (r);
}

// Reads and splits a head; 0 when it was incomplete (non-fatal mode).
static int
http_rxhead(struct http *hp, int req)
{
	if (!http_rxhdr(hp))
		return (0);
	http_splitheader(hp, req);
	// http_find_header would quietly take the first of several lengths, so duplicates end the test
	// here, whatever hp->fatal says.
	if (http_count_header(req ? hp->req : hp->resp, "Content-Length") > 1)
		qtc_fatal(hp->vl, "Multiple Content-Length headers.\n");
	return (1);
}

/* Bodies ----------------------------------------------------------------*/

// One chunk: its size, or -1. The size line and the line end after the
// data are not kept, so the chunks of one body lie together from body on.
static long
http_rxchunk(struct http *hp)
{
	char *old, *q;
	long i = 0;
	int d;

	old = hp->rx_p;
	do {
		if (http_rxchar(hp, 1, 0) <= 0)
			return (-1);
	} while (hp->rx_p[-1] != '\n');
	qtc_dump(hp->vl, 4, "len", old, -1);
	for (q = old; isxdigit((unsigned char)*q); q++) {
		d = isdigit((unsigned char)*q) ? *q - '0' :
		    (tolower((unsigned char)*q) - 'a' + 10);
		// Stops before i * 16 + d can overflow. q then still stands on a hex digit, which the
		// check after the loop rejects as a bad length.
		if (i > (LONG_MAX - d) / 16)
			break;
		// For "1a" this gives 1, then 1 * 16 + 10 = 26.
		i = i * 16 + d;
	}
	set_num(hp->chunklen, sizeof hp->chunklen, i);
	// At least one digit is needed, with white space right after the last. An extension attached
	// directly to the size, as in "5;x", is therefore refused.
	if (q == old || (*q != '\0' && !isspace((unsigned char)*q))) {
		qtc_log(hp->vl, hp->fatal, "Chunklen fail (%02x @ %td)",
		    (unsigned char)*q, q - old);
		return (-1);
	}
	// Goes back over the size line so that the data overwrites it and joins the previous chunk.
	hp->rx_p = old;
	if (i > 0) {
		// Tested while i is still a long, before the cast to int below, so a size beyond the
		// buffer fails here.
		if (i >= hp->rx_e - hp->rx_p)
			QCHECK(hp->rx_p + i < hp->rx_e);
		if (http_rxchar(hp, (int)i, 0) <= 0)
			return (-1);
		qtc_dump(hp->vl, 4, "chunk", old, (int)i);
	}
	// Exactly the line end: a lone LF must not take the next chunk's
	// first byte with it.
	if (http_rxchar(hp, 1, 0) <= 0)
		return (-1);
	if (hp->rx_p[-1] == '\r' && http_rxchar(hp, 1, 0) <= 0)
		return (-1);
	// One byte was read for a lone LF and two for CR LF; anything else fails. This also holds
	// after the zero chunk, so trailer fields there are an error.
	if (hp->rx_p[-1] != '\n' ||
	    (hp->rx_p - old - i == 2 && hp->rx_p[-2] != '\r')) {
		qtc_log(hp->vl, hp->fatal, "Chunklen without CRLF");
		return (-1);
	}
	// Drops the line end again; the next size line will be read at this place.
	hp->rx_p = old + i;
	*hp->rx_p = '\0';
	return (i);
}

// Picks the framing in a fixed order: chunked, Content-Length, up to end of file if body is set,
// else no body. max, when above 0, limits what this one call adds. When receiving fails it returns
// without touching bodyl or bodylen.
static void
http_swallow_body(struct http *hp, char *const *hh, int body, long max)
{
	const char *te, *cl, *word;
	long before, got = 0, l, i;
	int r;

	// Body bytes that earlier commands already received, so a body can be taken in several calls.
	before = hp->rx_p - hp->body;
	te = http_find_header(hh, "Transfer-Encoding");
	cl = http_find_header(hh, "Content-Length");
	if (te != nullptr && !strcasecmp(te, "chunked")) {
		if (cl != nullptr) {
			qtc_log(hp->vl, hp->fatal, "Both C-E: Chunked and C-L");
			return;
		}
		word = "chunked";
		for (;;) {
			i = http_rxchunk(hp);
			if (i < 0)
				return;
			// The limit is looked at between chunks, so it can be passed: with max 10 and chunks
			// of 8, two chunks are taken and got is 16.
			got = hp->rx_p - hp->body - before;
			if (i == 0 || (max > 0 && got >= max))
				break;
		}
	} else if (cl != nullptr) {
		word = "c-l";
		l = strtol(cl, nullptr, 10);
		got = l - before;
		// With Content-Length 100, 30 bytes present and max 50, got starts as 70, but 50 + 30 <
		// 100 cuts it to 50. The next call finds 80 present and takes the last 20.
		if (max > 0 && max + before < l)
			got = max;
		if (got < 0)
			got = 0;
		if (got > 0) {
			if (got >= hp->rx_e - hp->rx_p)
				QCHECK(hp->rx_p + got < hp->rx_e);
			if (http_rxchar(hp, (int)got, 0) <= 0)
				return;
		}
	} else if (body) {
		word = "eof";
		for (;;) {
			r = http_rxchar(hp, 1, 1);
			if (r < 0)
				return;
			if (r == 0)
				break;
			got++;
			if (max > 0 && got >= max)
				break;
		}
	} else {
		word = "none";
		// Makes the recorded length 0 when no framing applies.
		before = 0;
	}
	qtc_dump(hp->vl, 4, word, hp->body + before, (int)got);
	hp->bodyl = before + got;
	set_num(hp->bodylen, sizeof hp->bodylen, hp->bodyl);
}

/* Receiving commands ----------------------------------------------------*/

static void
cmd_http_rxreq(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_check_h1(hp, av[0], 1);
	no_args(av, "rxreq", vl);
	if (!http_rxhead(hp, 1))
		return;
	// The 0 for body means a request without framing headers has no body; waiting for end of file
	// would hang on a client that expects an answer.
	http_swallow_body(hp, hp->req, 0, 0);
	qtc_log(vl, 4, "bodylen = %s", hp->bodylen);
}

static void
cmd_http_rxreqhdrs(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	no_args(av, "rxreq", vl);
	(void)http_rxhead(hp, 1);
}

static void
cmd_http_rxreqbody(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_check_h1(hp, av[0], 1);
	no_args(av, "rxreq", vl);
	// hp->body is null until a head has been received, so a head command has to come first.
	QCHECK_NN(hp->body);
	http_swallow_body(hp, hp->req, 0, 0);
	qtc_log(vl, 4, "bodylen = %s", hp->bodylen);
}

static void
cmd_http_rxresp(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	int has_obj = 1;

	http_check_h1(hp, av[0], 2);
	for (av++; *av != nullptr; av++) {
		if (strcmp(*av, "-no_obj"))
			qtc_fatal(vl, "Unknown http rxresp spec: %s\n", *av);
		has_obj = 0;
	}
	if (!http_rxhead(hp, 0) || !has_obj)
		return;
	// Without a complete status line, or with head_method set, no body is read and bodylen stays
	// "<undef>".
	if (hp->resp[0] == nullptr || hp->resp[1] == nullptr ||
	    hp->head_method)
		return;
	// Only a 200 without framing headers is read up to end of file. Other statuses, such as a bare
	// 304, count as having no body, so the command does not wait for a close.
	http_swallow_body(hp, hp->resp, !strcmp(hp->resp[1], "200"), 0);
	qtc_log(vl, 4, "bodylen = %s", hp->bodylen);
}

static void
cmd_http_rxresphdrs(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_check_h1(hp, av[0], 2);
	no_args(av, "rxresp", vl);
	(void)http_rxhead(hp, 0);
}

static void
cmd_http_rxrespbody(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	long max = 0;

	http_check_h1(hp, av[0], 2);
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-max") && av[1] != nullptr) {
			// A -max without a number does not get here and is reported as an unknown argument.
			max = strtol(av[1], nullptr, 10);
			av++;
			continue;
		}
		qtc_fatal(vl, "Unknown http rxrespbody spec: %s\n", *av);
	}
	QCHECK_NN(hp->body);
	// Unlike rxresp, this passes 1 for any status: asking for the body means reading to end of
	// file when the head names no framing.
	http_swallow_body(hp, hp->resp, 1, max);
	qtc_log(vl, 4, "bodylen = %s", hp->bodylen);
}

static void
cmd_http_rxchunk(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_check_h1(hp, av[0], 2);
	QCHECK(av[1] == nullptr);
	QCHECK_NN(hp->body);
	// Stops for a failure (-1) and for a chunk with data. Only the zero chunk completes the body,
	// and then the length of all chunks since the head is recorded.
	if (http_rxchunk(hp) != 0)
		return;
	hp->bodyl = hp->rx_p - hp->body;
	set_num(hp->bodylen, sizeof hp->bodylen, hp->bodyl);
	qtc_log(vl, 4, "bodylen = %s", hp->bodylen);
}

static void
cmd_http_recv(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	char buf[32];
	unsigned long n;
	ssize_t i;

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	// Base 0 also accepts hex, so 0x28 asks for 40 bytes, which takes at least two reads of the
	// 32-byte buffer. The bytes are only dumped; the received head and body stay as they are.
	n = strtoul(av[1], nullptr, 0);
	while (n > 0) {
		i = read(hp->sess->fd, buf, n > sizeof buf ? sizeof buf : n);
		if (i <= 0) {
			qtc_log(vl, hp->fatal, "recv() got %d (%s)", (int)i,
			    strerror(errno));
			// Non-fatal: end instead of spinning on a dead socket.
			return;
		}
		qtc_dump(vl, 4, "recv", buf, (int)i);
		n -= (unsigned long)i;
	}
}

/* Checks ----------------------------------------------------------------*/

static const char *
http_var(struct http *hp, const char *spec)
{
	// Codes from 10 index hp->req and codes from 20 index hp->resp: resp.status is 21 and so
	// resp[1]. The lower codes are the single values of the switch below.
	static const struct {
		const char	*name;
		int		what;
	} vars[] = {
		{ "remote.ip", 1 }, { "remote.port", 2 }, { "remote.path", 3 },
		{ "req.method", 10 }, { "req.url", 11 }, { "req.proto", 12 },
		{ "resp.proto", 20 }, { "resp.status", 21 },
		{ "resp.reason", 22 }, { "resp.chunklen", 4 },
		{ "req.bodylen", 5 }, { "resp.bodylen", 5 },
		{ "req.body", 6 }, { "resp.body", 6 }, { "h2.state", 7 },
	};

	for (const auto &v : vars) {
		if (strcmp(spec, v.name))
			continue;
		switch (v.what) {
		case 1: return (hp->rem_ip);
		case 2: return (hp->rem_port);
		case 3: return (hp->rem_path);
		case 4: return (hp->chunklen);
		case 5: return (hp->bodylen);
		case 6: return (hp->body != nullptr ? hp->body : spec);
		case 7: return (hp->h2 ? "true" : "false");
		default:
			if (v.what >= 20)
				return (hp->resp[v.what - 20]);
			return (hp->req[v.what - 10]);
		}
	}
	// A header that is absent gives null, not the name itself.
	if (!strncmp(spec, "req.http.", 9))
		return (http_find_header(hp->req, spec + 9));
	if (!strncmp(spec, "resp.http.", 10))
		return (http_find_header(hp->resp, spec + 10));
	// Any other word stands for itself. That is how "expect resp.status == 200" works: the left
	// side is looked up, the right side stays "200".
	return (spec);
}

static void
cmd_http_expect(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	QCHECK(av[1] != nullptr && av[2] != nullptr && av[3] != nullptr);
	QCHECK(av[4] == nullptr);
	qtc_expect(vl, av[1], http_var(hp, av[1]), av[2], av[3],
	    http_var(hp, av[3]));
}

static void
cmd_http_expect_pattern(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	char t = '0';
	const char *p;

	QCHECK(av[1] == nullptr);
	QCHECK_NN(hp->body);
	for (p = hp->body; *p != '\0'; p++) {
		if (*p != t)
			qtc_fatal(vl, "EXPECT PATTERN FAIL @%zd should 0x%02x "
			    "is 0x%02x", (ssize_t)(p - hp->body), t,
			    (unsigned char)*p);
		// Clearing bit 3 makes the digits wrap: '7' is 0x37, the next value 0x38 becomes 0x30,
		// which is '0'. The body must thus repeat 01234567; it may end anywhere, and an empty one
		// passes.
		t = (char)((t + 1) & ~0x08);
	}
	qtc_log(vl, 4, "EXPECT PATTERN SUCCESS");
}

static void
cmd_http_expect_close(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	struct pollfd pfd[1];
	double ms;
	char c;
	int i;

	QCHECK(av[1] == nullptr);
	qtc_log(vl, 4, "Expecting close (fd = %d)", hp->sess->fd);
	// H/2 handling has to end before this loop reads from the descriptor itself.
	if (hp->h2)
		stop_h2(hp);
	for (;;) {
		pfd[0].fd = hp->sess->fd;
		pfd[0].events = POLLIN;
		pfd[0].revents = 0;
		ms = hp->timeout * 1000;
		i = poll(pfd, 1, ms >= INT_MAX ? INT_MAX : (int)ms);
		if (i < 0 && errno == EINTR)
			continue;
		// In non-fatal mode a time-out is logged here and again by the next test, which then
		// leaves.
		if (i == 0)
			qtc_log(vl, hp->fatal, "Expected close: timeout");
		if (i != 1 || !(pfd[0].revents & (POLLIN | POLLERR | POLLHUP))) {
			qtc_log(vl, hp->fatal,
			    "Expected close: poll = %d, revents = 0x%x",
			    i, pfd[0].revents);
			return;
		}
		i = (int)read(hp->sess->fd, &c, 1);
		// Stray white space before the close is tolerated; each such byte starts a new wait with
		// the full timeout.
		if (i == 1 && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
			continue;
		if (i <= 0 && QTCP_Check(i))
			break;
		qtc_log(vl, hp->fatal, "Expecting close: read = %d, c = 0x%02x",
		    i, (unsigned char)c);
		// In non-fatal mode an unexpected byte is logged and the wait goes on, while a read error
		// ends the command.
		if (i < 0)
			return;
	}
	qtc_log(vl, 4, "fd=%d EOF, as expected", hp->sess->fd);
}

/* Connection control ----------------------------------------------------*/

// accept and close: a server's own connection ends first.
static void
http_close_conn(struct http *hp, char *const *av)
{
	http_check_h1(hp, av[0], 1);
	QCHECK(av[1] == nullptr);
	QCHECK(*hp->sfd >= 0);
	// The descriptor is negative after a failed accept, and then there is nothing to close.
	if (hp->sess->fd >= 0)
		QTCP_close(&hp->sess->fd);
}

static void
cmd_http_accept(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_close_conn(hp, av);
	qtc_log(vl, 4, "Accepting");
	hp->sess->fd = accept(*hp->sfd, nullptr, nullptr);
	if (hp->sess->fd < 0) {
		qtc_log(vl, hp->fatal, "Accepted failed: %s", strerror(errno));
		return;
	}
	qtc_log(vl, 3, "Accepted socket fd is %d", hp->sess->fd);
	// The peer is a new one: expect remote.* must not see the old one.
	if (hp->rem_path == nullptr)
		QTCP_hisname(hp->sess->fd, hp->rem_ip, 64, hp->rem_port, 16);
}

static void
cmd_http_close(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_close_conn(hp, av);
	qtc_log(vl, 4, "Closed");
}

static void
cmd_http_timeout(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	double d;

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	d = QNUM(av[1]);
	if (std::isnan(d))
		qtc_fatal(vl, "timeout is not a number (%s)", av[1]);
	// Seconds, applied to each poll in http_rxchar and expect_close and not to a command as a
	// whole.
	hp->timeout = d;
}

static void
cmd_http_fatal(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	(void)vl;
	QCHECK(av[1] == nullptr);
	// Shared by "fatal" and "non_fatal", told apart by the command word. The value is used as the
	// log level of receive errors: 0 ends the test, -1 lets the command return. The zeroed record
	// starts out fatal.
	hp->fatal = strcmp(av[0], "fatal") ? -1 : 0;
}

static void
cmd_http_write_body(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	QCHECK_NN(hp->body);
	// Written by length and not up to a NUL, so binary bodies come out whole.
	if (QFIL_writefile(nullptr, av[1], hp->body, (size_t)hp->bodyl) < 0)
		qtc_fatal(vl, "failed to write body: %s (%d)", strerror(errno),
		    errno);
}

/* HTTP/2 hand-over ------------------------------------------------------*/

static const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The length without the string's terminating NUL: 14 + 4 + 2 + 4 bytes.
#define PREFACE_LEN	24

// The first rxsettings takes the peer's settings and the second its acknowledgement of ours, which
// the expect confirms. The stream block is left open: the sfx given to run_settings_exchange must
// close it and say how the stream is run.
static const char settings_exchange[] =
    "stream 0 {\n"
    "    txsettings\n"
    "    rxsettings\n"
    "    txsettings -ack\n"
    "    rxsettings\n"
    "    expect settings.ack == true";

// Runs pfx, the settings exchange on stream 0, and sfx as a script.
static void
run_settings_exchange(struct http *hp, const char *pfx, const char *sfx)
{
	struct qsb *s = QSB_new_auto();

	QCHECK_NN(s);
	// Holds the buffer while the script runs, since a failing command leaves parse_string by
	// unwinding.
	qtc_qsb_holder sh{ s };
	QSB_printf(s, "%s%s%s", pfx, settings_exchange, sfx);
	QCHECK_Z(QSB_finish(s));
	parse_string(hp->vl, hp, QSB_data(s));
}

static void
cmd_http_txpri(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	ssize_t l;

	http_check_h1(hp, av[0], 2);
	QCHECK(av[1] == nullptr);
	qtc_dump(vl, 4, "txpri", preface, PREFACE_LEN);
	// Two writes, so the peer sees the preface arrive in pieces.
	l = write(hp->sess->fd, preface, 18);
	// The first piece ends after the first empty line, leaving "SM" and its line ends for the
	// second. l becomes the full length only if both writes were complete.
	if (l == 18) {
		(void)usleep(10000);
		l = write(hp->sess->fd, preface + 18, PREFACE_LEN - 18);
		if (l == PREFACE_LEN - 18)
			l = PREFACE_LEN;
	}
	if (l != PREFACE_LEN)
		qtc_log(vl, hp->fatal, "Write failed: (%zd vs %zd) %s", l,
		    (ssize_t)PREFACE_LEN, strerror(errno));
	start_h2(hp);
	QCHECK(hp->h2);
}

static void
cmd_http_rxpri(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	http_check_h1(hp, av[0], 1);
	QCHECK(av[1] == nullptr);
	hp->rx_p = hp->rx_b;
	// Exactly the preface is read, so the frames behind it stay in the socket for the H/2 code
	// started below.
	if (http_rxchar(hp, PREFACE_LEN, 0) <= 0 ||
	    memcmp(hp->rx_b, preface, PREFACE_LEN))
		qtc_fatal(vl, "Received invalid preface\n");
	start_h2(hp);
	QCHECK(hp->h2);
}

static void
cmd_http_upgrade(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	const char *h;

	http_check_h1(hp, av[0], 1);
	QCHECK(av[1] == nullptr);
	h = http_find_header(hp->req, "Upgrade");
	// Works on the last request received. The header values must match as a whole and in case, so
	// another order of the Connection words fails.
	if (h == nullptr || strcmp(h, "h2c"))
		qtc_fatal(vl, "Req misses \"Upgrade: h2c\" header");
	h = http_find_header(hp->req, "Connection");
	if (h == nullptr || strcmp(h, "Upgrade, HTTP2-Settings"))
		qtc_fatal(vl, "Req misses \"Connection: Upgrade, "
		    "HTTP2-Settings\" header");
	h = http_find_header(hp->req, "HTTP2-Settings");
	if (h == nullptr)
		qtc_fatal(vl, "Req misses \"HTTP2-Settings\" header");
	parse_string(vl, hp, "txresp -status 101 -hdr \"Connection: Upgrade\" "
	    "-hdr \"Upgrade: h2c\"\n");
	// h points into the receive buffer, and the "rxpri" below fills that buffer from its start.
	// The settings must be decoded before that.
	b64_settings(hp, h);
	run_settings_exchange(hp, "rxpri\n", "\n} -start\n");
}

// The client side of "txreq -up" after its request went out.
void
http_upgrade_client(struct http *hp, const char *settings)
{
	// The 101 answer is checked before the preface goes out. The preface is already sent here, so
	// the settings exchange below gets an empty prefix.
	parse_string(hp->vl, hp, "rxresp\nexpect resp.status == 101\n"
	    "expect resp.http.connection == Upgrade\n"
	    "expect resp.http.upgrade == h2c\ntxpri\n");
	b64_settings(hp, settings);
	run_settings_exchange(hp, "", "} -start\n");
}

static void
cmd_http_stream(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);

	if (!hp->h2) {
		qtc_log(vl, 4, "Not in H/2 mode, do what's needed");
		// A stream command on an H/1 connection starts H/2 by itself: a server waits for the
		// preface, a client sends it, and both then exchange settings before the stream runs.
		parse_string(vl, hp, hp->sfd != nullptr ? "rxpri" : "txpri");
		run_settings_exchange(hp, "", "} -run\n");
	}
	cmd_stream(av, hp, vl);
}

static void
cmd_http_settings(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp = http_of(priv);
	char *p;
	long n;

	if (!hp->h2)
		qtc_fatal(vl, "Only possible in H/2 mode");
	// hp->h2 alone is not enough, as expect_close may have stopped the H/2 side before.
	if (!h2_running(hp))
		qtc_fatal(vl, "HTTP/2 connection ended by expect_close");
	// Each setting is a word and its argument.
	for (av++; *av != nullptr; av += 2) {
		if (strcmp(*av, "-dectbl"))
			qtc_fatal(vl, "Unknown settings spec: %s\n", *av);
		qtc_need_args(vl, av, 1);
		n = strtol(av[1], &p, 0);
		// Refuses an empty argument, trailing characters, and values outside 0 to UINT32_MAX, so
		// the cast below loses nothing.
		if (*p != '\0' || p == av[1] || n < 0 || n > UINT32_MAX)
			qtc_fatal(vl, "-dectbl takes an integer as argument "
			    "(found %s)", av[1]);
		// The receive thread decodes with this table under hp->mtx.
		qtc_lock l(&hp->mtx);
		// Changes the local decoding table only; no settings frame is sent from here.
		QCHECK(HPK_ResizeTbl(hp->decctx, (uint32_t)n) != hpk_err);
	}
}

/* The command table -----------------------------------------------------*/

const struct cmds http_cmds[] = {
	{ "accept",		cmd_http_accept },
	{ "close",		cmd_http_close },
	{ "recv",		cmd_http_recv },
	{ "send",		cmd_http_send },
	{ "send_n",		cmd_http_send_n },
	{ "send_urgent",	cmd_http_send_urgent },
	{ "sendhex",		cmd_http_sendhex },
	{ "timeout",		cmd_http_timeout },
	{ "fatal",		cmd_http_fatal },
	{ "non_fatal",		cmd_http_fatal },
	{ "gunzip",		cmd_http_gunzip },
	{ "write_body",		cmd_http_write_body },
	{ "chunked",		cmd_http_chunked },
	{ "chunkedlen",		cmd_http_chunkedlen },
	{ "rxchunk",		cmd_http_rxchunk },
	{ "stream",		cmd_http_stream },
	{ "settings",		cmd_http_settings },
	{ "rxresp",		cmd_http_rxresp },
	{ "rxrespbody",		cmd_http_rxrespbody },
	{ "rxresphdrs",		cmd_http_rxresphdrs },
	{ "txpri",		cmd_http_txpri },
	{ "txreq",		cmd_http_txreq },
	{ "rxpri",		cmd_http_rxpri },
	{ "rxreq",		cmd_http_rxreq },
	{ "rxreqbody",		cmd_http_rxreqbody },
	{ "rxreqhdrs",		cmd_http_rxreqhdrs },
	{ "txresp",		cmd_http_txresp },
	{ "upgrade",		cmd_http_upgrade },
	{ "expect",		cmd_http_expect },
	{ "expect_close",	cmd_http_expect_close },
	{ "expect_pattern",	cmd_http_expect_pattern },
	{ nullptr,		nullptr }
};

/* One connection --------------------------------------------------------*/

static void
http_free(struct http *hp)
{
	// H/2 must stop first, because its receive thread still uses the record freed below.
	if (hp->h2)
		stop_h2(hp);
	if (hp->qsb != nullptr)
		QSB_destroy(&hp->qsb);
	// The record was zeroed when allocated, so a half-built one holds null pointers here, which
	// free accepts. The socket is left open, as http_process returns it to its caller.
	free(hp->rx_b);
	free(hp->rem_ip);
	free(hp->rem_port);
	free(hp->rem_path);
	hp->magic = 0;
	free(hp);
}

// Releases the record however the session thread leaves the script: a
// failing command ends the thread by unwinding through here.
struct http_holder {
	struct http	*hp;
	~http_holder() {
		if (hp != nullptr)
			http_free(hp);
	}
};

int
http_process(struct qtclog *vl, struct qtc_sess *vsp, const char *spec,
    int sock, int *sfd, const char *addr, int rcvbuf)
{
	struct http *hp;
	socklen_t l;
	int oldbuf, newbuf;

	QCHECK_OBJ_NN(vsp, QTC_SESS_MAGIC);
	hp = static_cast<struct http *>(calloc(1, sizeof *hp));
	QCHECK_NN(hp);
	// Set up before the checks that follow, so that a failure among them also frees the record.
	http_holder hh{ hp };
	hp->magic = HTTP_MAGIC;
	hp->sess = vsp;
	hp->sess->fd = sock;
	hp->timeout = qtc_maxdur * 0.5;
	if (rcvbuf) {
		hp->rcvbuf = rcvbuf;
		l = sizeof oldbuf;
		QCHECK_Z(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &oldbuf, &l));
		QCHECK_Z(setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf,
		    sizeof rcvbuf));
		l = sizeof newbuf;
		// Read back because the system may grant another size than the one asked for; the log
		// shows both.
		QCHECK_Z(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &newbuf, &l));
		qtc_log(vl, 3, "-rcvbuf fd=%d old=%d new=%d actual=%d",
		    sock, oldbuf, rcvbuf, newbuf);
	}
	hp->nrxbuf = QTC_RXBUF;
	hp->rx_b = static_cast<char *>(malloc(hp->nrxbuf));
	QCHECK_NN(hp->rx_b);
	hp->rx_e = hp->rx_b + hp->nrxbuf;
	hp->rx_p = hp->rx_b;
	*hp->rx_p = '\0';
	hp->qsb = QSB_new_auto();
	QCHECK_NN(hp->qsb);
	// Kept as a pointer and null for a client; the side checks rest on this.
	hp->sfd = sfd;
	hp->rem_ip = static_cast<char *>(malloc(64));
	QCHECK_NN(hp->rem_ip);
	hp->rem_port = static_cast<char *>(malloc(16));
	QCHECK_NN(hp->rem_port);
	hp->vl = vl;
	qtc_log_set_cmd(vl, http_cmds);
	hp->gziplevel = 0;
	hp->gzipresidual = -1;
	// Such a peer has no IP address or port, so fixed values stand in. The non-null rem_path also
	// tells accept not to look the peer's name up.
	if (QUS_is(addr)) {
		snprintf(hp->rem_ip, 64, "%s", "0.0.0.0");
		snprintf(hp->rem_port, 16, "%s", "0");
		hp->rem_path = strdup(addr);
		QCHECK_NN(hp->rem_path);
	} else {
		QTCP_hisname(sock, hp->rem_ip, 64, hp->rem_port, 16);
	}
	parse_string(vl, hp, spec);
	// Taken from the session and not from sock, because accept in the script may have replaced the
	// connection. The value is read before hh frees the record.
	return (hp->sess->fd);
}
