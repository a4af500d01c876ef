// Fuzz target for header values read from peers: Content-Length, Range,
// Content-Range, q values, parameters and Connection, over arbitrary bytes in
// a record whose workspace may be too small for the Connection merge.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qws.h"

namespace {

const unsigned NHD = 40;

struct params	par;
struct QSC_main	cnt;
alignas(8) uint32_t	logmem[16 * 1024];
alignas(8) char		wsmem[8 * 1024];
alignas(8) char		blk[4096];
struct qsl_log	qsl;

// The names a line can carry; its first byte picks one.  The last index
// keeps the line as a whole header of its own making.
const hdr_t names[] = {
	H_Content_Length, H_Range, H_Content_Range, H_Accept_Encoding,
	H_Cache_Control, H_Connection, H_Keep_Alive, H_Upgrade, H_TE,
	H_Host,
};
const unsigned NNAMES = sizeof names / sizeof names[0];

const char * const range_errors[] = {
	"Missing '='", "Not Bytes", "Low number too big", "Missing hyphen",
	"High number too big", "Neither high nor low", "No low, high is zero",
	"high smaller than low", "Trailing stuff", "low range beyond object",
};

void
init_once(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	par.qsl_reclen = 255;
	par.qsl_buffer = sizeof logmem;
	par.http_max_hdr = NHD;
	cache_param = &par;
	QSC_C_main = &cnt;
	HTTP_Init();
}

bool
within(const char *p, const std::string &s)
{
	return (p >= s.c_str() && p <= s.c_str() + s.size());
}

// Which header text a pointer lies in, or -1.
int
owner(const char *p, const std::vector<std::string> &lines)
{
	for (size_t u = 0; u < lines.size(); u++)
		if (within(p, lines[u]))
			return ((int)u);
	return (-1);
}

// One Content-Length value as a reader of the text would take it: digits
// after blanks, then only linear white space, no overflow; -2 if not.
ssize_t
want_cl1(const char *v)
{
	while (*v == ' ' || *v == '\t')
		v++;
	if (*v < '0' || *v > '9')
		return (-2);
	uint64_t n = 0;
	for (; *v >= '0' && *v <= '9'; v++) {
		if (n > ((uint64_t)INT64_MAX - (uint64_t)(*v - '0')) / 10)
			return (-2);
		n = n * 10 + (uint64_t)(*v - '0');
	}
	for (; *v != '\0'; v++)
		if (*v != ' ' && *v != '\t' && *v != '\r' && *v != '\n')
			return (-2);
	return ((ssize_t)n);
}

// The framing length of the whole head: none (-1), every Content-Length
// field agreeing on one value, or unknown (-2).
ssize_t
want_cl(const struct http *hp)
{
	ssize_t cl = -1;

	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (!http_IsHdr(&hp->hd[u], H_Content_Length))
			continue;
		ssize_t v = want_cl1(hp->hd[u].b +
		    (unsigned char)H_Content_Length[0]);
		if (v < 0 || (cl >= 0 && v != cl))
			return (-2);
		cl = v;
	}
	return (cl);
}

// Whether a Range value holds more than one range: list elements that are
// not empty once linear white space is dropped.
bool
several_ranges(const char *v)
{
	const char *eq = strchr(v, '=');
	unsigned n = 0;
	bool any = false;

	for (const char *p = eq + 1; ; p++) {
		if (*p == ',' || *p == '\0') {
			n += any;
			any = false;
			if (*p == '\0')
				break;
		} else if (*p != ' ' && *p != '\t' && *p != '\r' &&
		    *p != '\n') {
			any = true;
		}
	}
	return (n > 1);
}

void
check_range(const struct http *hp)
{
	static const ssize_t lens[] = {-1, 0, 1, 2, 100, INT64_MAX};

	for (ssize_t len : lens) {
		ssize_t lo = 77, hi = 77;
		const char *err = http_GetRange(hp, &lo, &hi, len);
		const char *err2 = http_GetRange(hp, NULL, NULL, len);
		QCHECK((err == NULL) == (err2 == NULL));
		if (err != NULL) {
			QCHECK(!strcmp(err, err2));
			bool known = false;
			for (const char *e : range_errors)
				known |= !strcmp(e, err);
			QCHECK(known);
			continue;
		}
		QCHECK(lo >= -1 && hi >= -1);
		const char *v;
		if (!http_GetHdr(hp, H_Range, &v)) {
			QCHECK(lo == -1 && hi == -1);
		} else if (several_ranges(v)) {
			// A set of ranges is answered with the whole body.
			QCHECK(lo == -1 && hi == -1);
		} else if (len < 0) {
			QCHECK(lo != -1 || hi > 0);
			QCHECK(hi == -1 || lo <= hi);
		} else {
			// What is promised lies within the object.
			QCHECK(0 <= lo && lo <= hi && hi < len);
		}
	}
}

void
check_content_range(const struct http *hp)
{
	ssize_t lo = 77, hi = 77;
	ssize_t cl = http_GetContentRange(hp, &lo, &hi);

	QCHECK(cl == http_GetContentRange(hp, NULL, NULL));
	QCHECK(cl >= -2);
	if (cl > 0) {
		QCHECK((lo == -1 && hi == -1) ||
		    (0 <= lo && lo <= hi && hi < cl));
	} else if (cl == -1) {
		QCHECK(lo == -1 || (0 <= lo && lo <= hi));
	}
}

void
check_tokens(const struct http *hp, const std::vector<std::string> &lines,
    const char *tok)
{
	static const hdr_t hh[] = { H_Accept_Encoding, H_Cache_Control };

	for (hdr_t h : hh) {
		double q = http_GetHdrQ(hp, h, tok);
		QCHECK(!isnan(q) && q >= 0.);

		const char *b, *e;
		int found = http_GetHdrToken(hp, h, tok, &b, &e);
		if (found && b != NULL) {
			int o = owner(b, lines);
			QCHECK(o >= 0 && owner(e, lines) == o && b < e);
		} else {
			QCHECK(b == NULL && e == NULL);
		}
		if (!found)
			QCHECK(q == 0.);

		const char *p = "x";
		QCHECK(http_GetHdrField(hp, h, tok, &p) == found);
		QCHECK(http_GetHdrField(hp, h, tok, NULL) == found);
		QCHECK(p == NULL || owner(p, lines) >= 0);
	}
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return (0);
	init_once();

	// Byte 0: protocol, side and the workspace's size; byte 1 onwards:
	// lines split at NUL, each first byte picking a name.
	unsigned ctl = data[0];
	std::vector<std::string> lines;
	std::string tok;
	const char *d = reinterpret_cast<const char *>(data + 1);
	const char *end = reinterpret_cast<const char *>(data + size);
	while (d < end && lines.size() < NHD - HTTP_HDR_FIRST) {
		const char *z = static_cast<const char *>(
		    memchr(d, '\0', (size_t)(end - d)));
		if (z == NULL)
			z = end;
		if (z > d) {
			unsigned sel = (unsigned char)*d % (NNAMES + 2);
			std::string v(d + 1, z);
			if (sel < NNAMES) {
				lines.push_back(std::string(names[sel] + 1) +
				    " " + v);
			} else if (sel == NNAMES && v.find(':') != 0 &&
			    v.find(':') != std::string::npos) {
				lines.push_back(v);
			} else if (tok.empty()) {
				// A token to look for, as a caller might pass.
				tok = v.substr(0, v.find_first_of(", ;=\t"));
			}
		}
		d = z + 1;
	}
	if (tok.empty())
		tok = "gzip";

	struct ws ws;
	WS_Init(&ws, "req", wsmem, 64 + 64 * (ctl >> 4));
	QSL_Setup(&qsl, logmem, sizeof logmem);
	qsl.wid.qxid = 1001 | QXID_CLIENTMARKER;
	struct http *hp = HTTP_create(blk, NHD, HTTP_estimate(NHD));
	QCHECK(HTTP_estimate(NHD) <= sizeof blk);
	HTTP_Setup(hp, &ws, &qsl, SLT_ReqMethod);
	http_SetH(hp, HTTP_HDR_METHOD, "GET");
	http_SetH(hp, HTTP_HDR_URL, "/");
	http_SetH(hp, HTTP_HDR_PROTO, ctl & 1 ? "HTTP/1.0" : "HTTP/1.1");
	// The texts are shared, not copied: the workspace holds only merges.
	for (const auto &l : lines)
		http_SetHeader(hp, l.c_str());
	QCHECK(hp->nhd == HTTP_HDR_FIRST + lines.size());

	QCHECK(http_GetContentLength(hp) == want_cl(hp));
	check_range(hp);
	check_content_range(hp);
	check_tokens(hp, lines, tok.c_str());
	check_tokens(hp, lines, "gzip");

	// Connection last: it merges and marks.
	std::vector<txt> before(hp->hd, hp->hd + hp->nhd);
	unsigned nconn = http_CountHdr(hp, H_Connection);
	uint64_t lost = cnt.losthdr;
	const struct stream_close *sc_close =
	    ctl & 2 ? SC_RESP_CLOSE : SC_REQ_CLOSE;
	const struct stream_close *sc = http_DoConnection(hp, sc_close);
	QCHECK(sc == SC_NULL || sc == SC_REQ_HTTP10 || sc == sc_close ||
	    sc == SC_RX_BAD);
	if (nconn == 0)
		QCHECK(sc == (ctl & 1 ? SC_REQ_HTTP10 : SC_NULL));
	if (cnt.losthdr != lost) {
		// Out of workspace: nothing moved, nothing lost.
		QCHECK(cnt.losthdr == lost + 1);
		QCHECK(WS_Overflowed(&ws));
		QCHECK(hp->nhd == before.size());
		for (unsigned u = 0; u < hp->nhd; u++)
			QCHECK(hp->hd[u].b == before[u].b &&
			    hp->hd[u].e == before[u].e);
	} else {
		// Merged: every other header kept in order, one Connection.
		QCHECK(http_CountHdr(hp, H_Connection) == (nconn > 0));
		QCHECK(hp->nhd == before.size() - (nconn > 1 ? nconn - 1 : 0));
		unsigned w = HTTP_HDR_FIRST;
		for (unsigned u = HTTP_HDR_FIRST; u < before.size(); u++) {
			if (http_IsHdr(&before[u], H_Connection))
				continue;
			while (w < hp->nhd && http_IsHdr(&hp->hd[w],
			    H_Connection))
				w++;
			QCHECK(w < hp->nhd);
			QCHECK(hp->hd[w].b == before[u].b);
			w++;
		}
	}
	for (unsigned u = 0; u < hp->nhd; u++) {
		QCHECK((hp->hdf[u] & ~HDF_FILTERED) == 0);
		// Only headers can be named, never the first line.
		if (u < HTTP_HDR_FIRST)
			QCHECK(hp->hdf[u] == 0);
	}
	// The workspace emulator's blocks go back to the heap.
	WS_Rollback(&ws, 0);
	return (0);
}
