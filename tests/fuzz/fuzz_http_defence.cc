// Fuzz target for the request-chain defence's receiving side: bodies that
// end in a good, a tampered or an arbitrary trailer, cut into arbitrary
// pieces, in both framings.  A body is forwarded whole exactly when its
// trailer is good, and before the check never more than all but its last
// byte.  Received record texts: the nesting scan never lets a tree deeper
// than three levels reach the parser.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "http1/http1_defence_priv.h"
#include "qas.h"
#include "qbo.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qrcd.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qws.h"

namespace {

std::string wire_out;
std::vector<std::pair<const char *, size_t>> queued;

size_t
f_write(struct worker *, const void *ptr, ssize_t len)
{
	queued.emplace_back(static_cast<const char *>(ptr), (size_t)len);
	return ((size_t)len);
}

const struct stream_close *
f_flush(struct worker *)
{
	for (auto &q : queued)
		wire_out.append(q.first, q.second);
	queued.clear();
	return (SC_NULL);
}

void
f_endchunk(struct worker *w)
{
	(void)f_flush(w);
}

const struct qrcd_wr f_wr = { f_write, f_flush, f_endchunk };

size_t
taken()
{
	size_t n = wire_out.size();
	for (auto &q : queued)
		n += q.second;
	return (n);
}

// The log sizes a hop's log buffer needs (a refused check is logged).
struct params hop_par;

struct hop {
	char wsmem[16384];
	alignas(8) char qslmem[16384];
	alignas(8) char blk[2048];
	struct rerazad bo;
	struct http_conn htc;
	struct req req;
	struct worker wrk;
	int chunked;

	hop(const char *url, const struct body_status *bs, int ch,
	    const std::vector<std::string> &hdrs) {
		memset(&bo, 0, sizeof bo);
		memset(&htc, 0, sizeof htc);
		memset(&req, 0, sizeof req);
		memset(&wrk, 0, sizeof wrk);
		bo.magic = RERAZAD_MAGIC;
		htc.magic = HTTP_CONN_MAGIC;
		htc.doclose = SC_NULL;
		req.magic = REQ_MAGIC;
		req.req_body_status = bs;
		wrk.magic = WORKER_MAGIC;
		WS_Init(bo.ws, "bo", wsmem, sizeof wsmem);
		if (cache_param == nullptr) {
			hop_par.qsl_buffer = sizeof qslmem;
			hop_par.qsl_reclen = 4096;
			cache_param = &hop_par;
		}
		QSL_Setup(bo.qsl, qslmem, sizeof qslmem);
		QCHECK(HTTP_estimate(16) <= sizeof blk);
		bo.bereq = HTTP_create(blk, 16, HTTP_estimate(16));
		HTTP_Setup(bo.bereq, bo.ws, NULL, SLT_BereqMethod);
		http_SetH(bo.bereq, HTTP_HDR_METHOD, "POST");
		http_SetH(bo.bereq, HTTP_HDR_URL, url);
		http_SetH(bo.bereq, HTTP_HDR_PROTO, "HTTP/1.1");
		http_PrintfHeader(bo.bereq, "Host: h");
		for (auto &h : hdrs)
			http_PrintfHeader(bo.bereq, "%s", h.c_str());
		bo.htc = &htc;
		bo.wrk = &wrk;
		bo.req = &req;
		chunked = ch;
		wire_out.clear();
		queued.clear();
	}
	~hop() { QRCD_Free(&bo); }

	std::string hdr(hdr_t h) {
		const char *p;
		return (http_GetHdr(bo.bereq, h, &p) ? p : "");
	}
};

// The first hop of a chain: its chunked output for the body.
std::string
first_hop(const std::string &body, std::string *record)
{
	hop a("/first", BS_CHUNKED, 1, {});
	QCHECK(QRCD_Begin(&a.bo, &a.chunked, &f_wr) == 0);
	QCHECK(QRCD_Headers(&a.bo) == 0);
	QCHECK(qbf_iter_req_body(&a.bo, 1, body.data(), (ssize_t)body.size())
	    == 0);
	QCHECK(QRCD_AfterChunked(&a.bo) == 0);
	*record = a.hdr(H_X_HRS_defense);
	return (wire_out);
}

unsigned
depth(const cJSON *j)
{
	unsigned d = 0;
	if (!cJSON_IsArray(j) && !cJSON_IsObject(j))
		return (0);
	for (const cJSON *c = j->child; c != NULL; c = c->next) {
		unsigned e = depth(c);
		if (e > d)
			d = e;
	}
	return (d + 1);
}

void
check_scan(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	if (!qrcd_depth_ok(text.c_str()))
		return;
	cJSON *j = cJSON_Parse(text.c_str());
	if (j != NULL) {
		QCHECK(depth(j) <= QRCD_MAX_DEPTH);
		cJSON_Delete(j);
	}
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	static char path[] = "/tmp/fuzz-defence-key.XXXXXX";
	int fd = mkstemp(path);
	QCHECK(fd >= 0);
	QCHECK(write(fd, "0123456789abcdef0123456789abcdef", 32) == 32);
	(void)close(fd);
	qrcd_key_path = path;
	(void)atexit([] { (void)unlink(qrcd_key_path); });
	// Every refused trailer says why on standard output.
	QCHECK(freopen("/dev/null", "w", stdout) != NULL);
	return (0);
}

/*
 * Byte 0: bit 0 chunked, bits 1-2 the trailer (good, tampered, the input's
 * own bytes); byte 1: tampered offset; byte 2: xor; byte 3: piece length
 * step; the rest is the body.
 */
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	check_scan(data, size);
	if (size < 4)
		return (0);
	int chunked = data[0] & 1;
	unsigned mode = (data[0] >> 1) % 3;
	size_t off = data[1] % BODY_DEFENSE_SIZE;
	uint8_t x = data[2];
	size_t step = data[3] + 1u;
	std::string body(reinterpret_cast<const char *>(data + 4), size - 4);

	std::string record;
	std::string in;
	bool good;
	if (mode == 2) {
		(void)first_hop("", &record);
		in = body;
		good = false;
	} else {
		in = first_hop(body, &record);
		QCHECK(in.size() == body.size() + BODY_DEFENSE_SIZE);
		char &c = in[body.size() + off];
		char was = c;
		c ^= (char)(mode == 1 ? x : 0);
		// The digest's hex digits count in either case.
		good = c == was || (off >= BODY_DEFENSE_SIZE - 64 &&
		    isxdigit((unsigned char)c) && isalpha((unsigned char)c) &&
		    tolower((unsigned char)c) == tolower((unsigned char)was));
	}

	std::vector<std::string> hdrs = { std::string("X-HRS-defense: ") +
	    record };
	if (!chunked) {
		if (in.size() < BODY_DEFENSE_SIZE)
			return (0);
		hdrs.push_back("Content-Length: " + std::to_string(in.size()));
	}
	hop h("/second", chunked ? BS_CHUNKED : BS_LENGTH, chunked, hdrs);
	QCHECK(QRCD_Begin(&h.bo, &h.chunked, &f_wr) == 0);
	QCHECK(QRCD_Headers(&h.bo) == 0);
	for (size_t at = 0; at < in.size(); at += step) {
		std::string piece = in.substr(at, step);
		QCHECK(qbf_iter_req_body(&h.bo, 1, piece.data(),
		    (ssize_t)piece.size()) == 0);
		memset(&piece[0], '#', piece.size());
	}
	size_t n = in.size();
	QCHECK(taken() == (n > 164 ? n - 164 : 0));
	int r = chunked ? QRCD_AfterChunked(&h.bo) : 0;
	if (r == 0)
		r = QRCD_FinalCheck(&h.bo);
	(void)f_flush(&h.wrk);
	if (good) {
		QCHECK(r == 0);
		QCHECK(wire_out.compare(0, body.size(), body) == 0);
		QCHECK(wire_out.size() ==
		    body.size() + (chunked ? BODY_DEFENSE_SIZE : 0));
	} else {
		QCHECK(r != 0);
		QCHECK(h.htc.doclose == SC_TX_ERROR);
		QCHECK(wire_out.size() == (n > 164 ? n - 164 : 0));
	}
	QCHECK(h.bo.root_deepcopy == NULL);
	return (0);
}
