// Fuzz target for the chunked body reader: arbitrary bytes, the first part
// handed over as read behind the head and the rest waiting on a socket
// whose peer has closed, pulled through buffers of a size the input picks,
// against a plain decoder written from the framing rules; body, end or
// error text must agree, and a body that ends leaves what follows it.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "q1f.h"
#include "qas.h"
#include "qfp.h"
#include "qhtc.h"
#include "qmgt.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"

namespace {

const unsigned		LINE_MAX_LEN = 40;
const unsigned		MAX_TRAILERS = 4;

struct params	par;
alignas(8) uint32_t	logmem[4 * 1024];
struct qsl_log		qsl;
bool			ready = false;

void
init_once(void)
{
	if (ready)
		return;
	ready = true;
	par.qsl_reclen = 255;
	par.qsl_buffer = sizeof logmem;
	// Small limits, so that inputs reach them.
	par.http_req_hdr_len = LINE_MAX_LEN;
	par.http_max_hdr = MAX_TRAILERS;
	cache_param = &par;
}

int
hexval(char c)
{
	if (c >= '0' && c <= '9')
		return (c - '0');
	if (c >= 'a' && c <= 'f')
		return (c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return (c - 'A' + 10);
	return (-1);
}

// The rest of a line whose first `used` bytes are taken: anything up to its
// LF but a NUL, a CR not followed by LF, or more than LINE_MAX_LEN bytes;
// with crlf (chunk extensions), an LF without its CR too. *len gets the
// line's length without its end.
const char *
line_rest(const std::string &in, size_t &i, size_t used, size_t &len,
    bool crlf)
{
	size_t n = in.size();

	for (len = used; ; len++) {
		if (i == n)
			return ("chunked read err");
		char c = in[i++];
		if (c == '\n')
			return (crlf ? "chunked extension bare LF" : nullptr);
		if (c == '\r') {
			if (i == n)
				return ("chunked read err");
			return (in[i++] == '\n' ? nullptr :
			    "chunked line bare CR");
		}
		if (c == '\0')
			return ("chunked line NUL");
		if (len >= LINE_MAX_LEN)
			return ("chunked line too long");
	}
}

// The framing rules as a straight decoder over the whole input.  Returns
// the error text, or null for a good end.
const char *
reference(const std::string &in, std::string &body)
{
	size_t i = 0, n = in.size(), len;
	const char *err;

	while (1) {
		// The size starts its line: no blanks or blank lines before it.
		if (i == n)
			return ("chunked read err");
		if (hexval(in[i]) < 0)
			return ("chunked header non-hex");
		std::string digits(1, in[i++]);
		if (digits[0] == '0')
			while (i < n && in[i] == '0')
				i++;
		while (1) {
			if (i == n)
				return ("chunked read err");
			if (hexval(in[i]) < 0)
				break;
			if (digits.size() == 19)
				return ("chunked header too long");
			digits += in[i++];
		}
		while (i < n && (in[i] == ' ' || in[i] == '\t'))
			i++;
		if (i == n)
			return ("chunked read err");
		if (in[i] == ';') {
			// Extensions, read and dropped with the line.
			i++;
			err = line_rest(in, i, digits.size() + 1, len, true);
			if (err != nullptr)
				return (err);
		} else {
			// A CR only as the first half of the line end.
			if (in[i] == '\r' && ++i == n)
				return ("chunked read err");
			if (in[i++] != '\n')
				return ("chunked header no NL");
		}
		// Significant digits beyond 16, or a top bit, do not fit.
		size_t s = digits.find_first_not_of('0');
		uint64_t v = 0;
		if (s != std::string::npos) {
			if (digits.size() - s > 16)
				return ("bogusly large chunk size");
			for (size_t k = s; k < digits.size(); k++)
				v = v * 16 + (uint64_t)hexval(digits[k]);
			if (v > (uint64_t)INT64_MAX)
				return ("bogusly large chunk size");
		}
		if (v == 0) {
			// Trailer fields, dropped, up to an empty line.
			for (unsigned u = 0; u <= MAX_TRAILERS; u++) {
				err = line_rest(in, i, 0, len, false);
				if (err != nullptr)
					return (err);
				if (len == 0)
					return (nullptr);
			}
			return ("chunked trailer too many fields");
		}
		if (n - i < v) {
			body += in.substr(i);
			return ("chunked insufficient bytes");
		}
		body += in.substr(i, v);
		i += v;
		// The data's own line end.
		if (i < n && in[i] == '\r')
			i++;
		if (i == n)
			return ("chunked read err");
		if (in[i++] != '\n')
			return ("chunked data no NL");
	}
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct http_conn htc[1];
	struct worker wrk[1];
	struct qfp_ctx qc;
	struct qfp_entry qfe;
	char buf[256];

	init_once();
	if (size < 2)
		return (0);
	ssize_t bs = 1 + data[0] % sizeof buf;
	std::string in(reinterpret_cast<const char *>(data) + 2, size - 2);
	size_t split = std::min((size_t)data[1], in.size());
	std::string pipe = in.substr(0, split);
	std::string tail = in.substr(split);
	int sv[2];
	QCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	QCHECK(write(sv[1], tail.data(), tail.size()) == (ssize_t)tail.size());
	// Reads past the input see the peer's close.
	close(sv[1]);

	QSL_Setup(&qsl, logmem, sizeof logmem);
	qsl.wid.qxid = 9 | QXID_BACKENDMARKER;
	memset(wrk, 0, sizeof wrk);
	wrk->magic = WORKER_MAGIC;
	wrk->qsl = &qsl;
	memset(htc, 0, sizeof htc);
	htc->magic = HTTP_CONN_MAGIC;
	htc->rfd = &sv[0];
	htc->doclose = SC_NULL;
	if (!pipe.empty()) {
		htc->pipeline_b = &pipe[0];
		htc->pipeline_e = &pipe[0] + pipe.size();
	}
	memset(&qc, 0, sizeof qc);
	qc.magic = QFP_CTX_MAGIC;
	qc.wrk = wrk;
	memset(&qfe, 0, sizeof qfe);
	qfe.magic = QFP_ENTRY_MAGIC;
	qfe.qfp = q1f_chunked;
	qfe.priv1 = htc;
	qfe.priv2 = -1;

	std::string body;
	enum qfp_status st = QFP_OK;
	while (st == QFP_OK) {
		ssize_t l = bs;
		st = q1f_chunked->pull(&qc, &qfe, buf, &l);
		QCHECK(l >= 0 && l <= bs);
		body.append(buf, (size_t)l);
	}

	std::string rest, want;
	if (htc->pipeline_b != nullptr)
		rest.assign(htc->pipeline_b, htc->pipeline_e);
	ssize_t n;
	while ((n = read(sv[0], buf, sizeof buf)) > 0)
		rest.append(buf, (size_t)n);
	close(sv[0]);
	const char *err = reference(in, want);
	QCHECK(body == want);
	if (err == nullptr) {
		QCHECK(st == QFP_END);
		QCHECK(!qc.failed);
		// Not a byte past the body's end was taken, nor one short.
		QCHECK(rest.size() < in.size());
		size_t end = in.size() - rest.size();
		QCHECK(in.compare(end, std::string::npos, rest) == 0);
		QCHECK(reference(in.substr(0, end), want) == nullptr);
		QCHECK(reference(in.substr(0, end - 1), want) != nullptr);
	} else {
		QCHECK(st == QFP_ERROR);
		QCHECK(qc.failed);
		// The one FetchError record carries the reference's text.
		uint32_t *p = qsl.wlb;
		QCHECK(p < qsl.wlp);
		QCHECK(QSL_TAG(p) == SLT_FetchError);
		QCHECK(!strcmp(QSL_DATA(p), err));
	}
	return (0);
}
