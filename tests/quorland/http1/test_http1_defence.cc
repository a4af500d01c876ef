// Request-chain defence: records, digests and trailers checked against
// exact texts and against digests that Python's hmac computes from the key
// file; the body iterator fed at every split and through a writer that only
// copies bytes when it flushes, as the line writer does.
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http1/http1_defence_priv.h"
#include "q1l.h"
#include "qbo.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qrcd.h"
#include "qreq.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qws.h"

namespace {

// The script path is fixed when the test is built, so the tests find it from whatever directory
// they run in.
const std::string REF = std::string(QUORLAN_SOURCE_DIR) +
    "/tests/quorland/http1/defence_ref.py";

// Runs the Python reference with stdin from a file and returns its output.
std::string
ref(const std::string &args, const std::string &input)
{
	// The input travels through a temporary file, not the command line, so texts with NUL bytes or
	// 5000 characters reach Python unchanged. mkstemp replaces the X's in place, which is why the
	// name sits in a writable array.
	char tmpl[] = "/tmp/qrcd-in.XXXXXX";
	int fd = mkstemp(tmpl);
	EXPECT_GE(fd, 0);
	EXPECT_EQ((ssize_t)input.size(),
	    write(fd, input.data(), input.size()));
	close(fd);
	std::string cmd = "python3 " + REF + " " + args + " < " + tmpl;
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(nullptr, p);
	std::string out;
	char buf[512];
	size_t n;
	// Reading runs to end of file before pclose, so the script can finish writing and its exit
	// status can then be checked. The input file is unlinked only after that, since the child
	// still needs to open and read it.
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	EXPECT_EQ(0, pclose(p)) << cmd;
	unlink(tmpl);
	return (out);
}

// Returns the digest text exactly as the script prints it. Callers compare it for equality with 64
// hex characters, so the script must not add a newline.
std::string
py_hmac(const std::string &text)
{
	return (ref(std::string("hmac ") + qrcd_key_path, text));
}

// Builds the trailer a hop is expected to append: the record goes in on standard input and the
// body length as a decimal argument. The result is 163 bytes: a 15-byte marker, 64 digits, a
// 20-byte marker and 64 hex characters.
std::string
py_trailer(const std::string &record, long len)
{
	return (ref(std::string("trailer ") + qrcd_key_path + " " +
	    std::to_string(len), record));
}

/*--------------------------------------------------------------------
 * A writer that keeps the addresses it is given and copies the bytes only
 * when it flushes: bytes changed before their flush show up as wrong.
 */
struct recorder {
	// Pointer and length pairs only; the bytes still belong to the caller and must stay valid and
	// unchanged until a flush or failure empties the list.
	std::vector<std::pair<const char *, size_t>> queued;
	std::string wire;
	unsigned flushes = 0;
	bool ended = false;
	bool fail = false;

	// Reads through the stored addresses at the moment of the call, so a buffer that was
	// overwritten after being queued shows its new contents here.
	std::string pending() const {
		std::string s;
		for (auto &q : queued)
			s.append(q.first, q.second);
		return (s);
	}
};

// The writer callbacks receive just a worker, which has no link to a recorder, so each hop method
// sets this before calling in. Being thread-local, it must be set on the thread that makes the
// call; the small-stack test relies on headers() doing so.
thread_local recorder *rec_now;

size_t
rec_write(struct worker *, const void *ptr, ssize_t len)
{
	// Zero-length writes count as an error here, so empty pieces must be dropped before they reach
	// the writer.
	EXPECT_GT(len, 0);
	EXPECT_FALSE(rec_now->ended);
	rec_now->queued.emplace_back(static_cast<const char *>(ptr),
	    static_cast<size_t>(len));
	return (static_cast<size_t>(len));
}

const struct stream_close *
rec_flush(struct worker *)
{
	rec_now->flushes++;
	// A failing flush discards what was queued and reports a closed peer, so wire keeps only the
	// bytes sent by earlier successful flushes.
	if (rec_now->fail) {
		rec_now->queued.clear();
		return (SC_REM_CLOSE);
	}
	rec_now->wire += rec_now->pending();
	rec_now->queued.clear();
	return (SC_NULL);
}

void
rec_endchunk(struct worker *w)
{
	(void)rec_flush(w);
	// From here on rec_write reports a test failure for further writes, because nothing may follow
	// the end of a chunked body.
	rec_now->ended = true;
}

const struct qrcd_wr rec_wr = { rec_write, rec_flush, rec_endchunk };

const std::string hdr_rec = "X-HRS-defense: ";
const std::string hdr_mac = "X-HRS-defense-hmac: ";

/*--------------------------------------------------------------------
 * One hop: a fetch context with its backend request on a workspace.
 */
// The log sizes a hop's log buffer needs when no test set them.
struct params hop_par;

// The request, connection and worker are members, and bo holds pointers to them, so a hop must
// stay where it was constructed: a copy would still point into the original. The usual order is
// headers(), body(), then after_chunked() when the body is sent chunked, then final_check().
struct hop {
	std::vector<char> wsmem = std::vector<char>(32 * 1024);
	std::vector<char> qslmem = std::vector<char>(16 * 1024);
	std::vector<char> blk;
	struct rerazad bo;
	struct http_conn htc;
	struct req req;
	struct worker wrk;
	recorder rec;
	int chunked = 0;

	// body: nullptr for no client request attached.
	hop(const char *url, const char *host, const struct body_status *body,
	    std::vector<std::string> hdrs, int chunk = 0) {
		// The structures start as zero bytes and get only their magic numbers and the fields these
		// tests need; anything else the code under test reads from them is zero or null.
		memset(&bo, 0, sizeof bo);
		memset(&htc, 0, sizeof htc);
		memset(&req, 0, sizeof req);
		memset(&wrk, 0, sizeof wrk);
		bo.magic = RERAZAD_MAGIC;
		wrk.magic = WORKER_MAGIC;
		htc.magic = HTTP_CONN_MAGIC;
		htc.doclose = SC_NULL;
		req.magic = REQ_MAGIC;
		req.req_body_status = body;
		WS_Init(bo.ws, "bo", wsmem.data(), (unsigned)wsmem.size());
		// A fixture that installed its own parameters keeps them. Otherwise the pointer goes to
		// hop_par, which has static storage, so it stays valid after this hop is gone.
		if (cache_param == nullptr) {
			hop_par.qsl_buffer = (unsigned)qslmem.size();
			hop_par.qsl_reclen = 4096;
			cache_param = &hop_par;
		}
		QSL_Setup(bo.qsl, qslmem.data(), qslmem.size());
		// Thirty-two header slots, a small number on purpose useful to the test that fills them
		// up; the block must be sized for the same count that is passed to HTTP_create.
		blk.resize(HTTP_estimate(32));
		bo.bereq = HTTP_create(blk.data(), 32, (unsigned)blk.size());
		HTTP_Setup(bo.bereq, bo.ws, NULL, SLT_BereqMethod);
		http_SetH(bo.bereq, HTTP_HDR_METHOD, "POST");
		http_SetH(bo.bereq, HTTP_HDR_URL, url);
		http_SetH(bo.bereq, HTTP_HDR_PROTO, "HTTP/1.1");
		if (host != nullptr)
			http_PrintfHeader(bo.bereq, "Host: %s", host);
		for (auto &h : hdrs)
			http_PrintfHeader(bo.bereq, "%s", h.c_str());
		bo.htc = &htc;
		bo.wrk = &wrk;
		// A null body argument leaves bo.req null, which differs from BS_NONE: there a client
		// request is attached but has no body.
		bo.req = body != nullptr ? &req : nullptr;
		chunked = chunk;
	}
	// Releases what the calls left attached to bo, also when a test stops early at a failed
	// assertion.
	~hop() { QRCD_Free(&bo); }

	int begin() {
		rec_now = &rec;
		return (QRCD_Begin(&bo, &chunked, &rec_wr));
	}
	// Runs the begin step again on each call, so calling this twice on one hop imitates a resend
	// of the same request.
	int headers() {
		int r = begin();
		return (r != 0 ? r : QRCD_Headers(&bo));
	}
	// Feeds the pieces with the flush flag, then scribbles over them, as
	// a source whose buffer is reused after each call.
	int body(const std::string &b, std::vector<size_t> cuts) {
		rec_now = &rec;
		// Cuts are ascending offsets into b, and the end is added as the last one. For 300 bytes,
		// { 100 } gives the pieces 0-100 and 100-300. A cut at 0 or at the size yields an empty
		// piece, which is fed like the others.
		cuts.push_back(b.size());
		size_t at = 0;
		for (size_t c : cuts) {
			std::string piece = b.substr(at, c - at);
			int r = qbf_iter_req_body(&bo, 1, piece.data(),
			    (ssize_t)piece.size());
			if (r != 0)
				return (r);
			// Any byte the code wants to keep past the call must have been copied or flushed by
			// now. If it only kept the address, '#' characters would turn up in the recorded
			// output.
			std::fill(piece.begin(), piece.end(), '#');
			at = c;
		}
		return (0);
	}
	int after_chunked() {
		rec_now = &rec;
		return (QRCD_AfterChunked(&bo));
	}
	int final_check() {
		// On failure nothing is flushed here, so bytes still queued remain visible through taken()
		// but do not count as sent.
		rec_now = &rec;
		int r = QRCD_FinalCheck(&bo);
		// The writer's close flushes whatever is left.
		if (r == 0)
			(void)rec_flush(&wrk);
		return (r);
	}
	// Everything the writer has taken, sent or not.
	std::string taken() const { return (rec.wire + rec.pending()); }

	std::string get(hdr_t h) const {
		const char *p;
		// The placeholder keeps a missing header apart from one that is present with an empty
		// value.
		return (http_GetHdr(bo.bereq, h, &p) ? std::string(p) :
		    std::string("<none>"));
	}
	unsigned count(hdr_t h) const { return (http_CountHdr(bo.bereq, h)); }
	std::vector<std::string> lines() const {
		std::vector<std::string> v;
		// Starts after the slots of the request line, so only real header fields are compared.
		// Each string is copied out, so the list stays valid when the headers are rebuilt.
		for (unsigned u = HTTP_HDR_FIRST; u < bo.bereq->nhd; u++)
			v.emplace_back(bo.bereq->hd[u].b, bo.bereq->hd[u].e);
		return (v);
	}
};

// The headers that carry the record on to the next hop.
std::vector<std::string>
carried(const hop &h)
{
	// Host, the URL and filler headers are left behind, as each hop sets its own. A chunked hop
	// has no Content-Length, so its list holds just the record line.
	std::vector<std::string> v;
	for (auto &l : h.lines())
		if (l.rfind("X-HRS-defense", 0) == 0 ||
		    l.rfind("Content-Length:", 0) == 0)
			v.push_back(l);
	return (v);
}

std::string
body_of(size_t n, unsigned seed)
{
	// 131 is odd, so 256 consecutive positions take on all 256 byte values, NUL included; code
	// that treats the body as a C string would be caught. The seed shifts the pattern so that
	// bodies in different tests differ.
	std::string b(n, '\0');
	for (size_t i = 0; i < n; i++)
		b[i] = (char)((i * 131 + seed) % 256);
	// The markers inside the body are only body bytes.
	if (n > 200)
		memcpy(&b[40], "X-HRS-defense: X-HRS-defense-hmac: ", 35);
	return (b);
}

/*--------------------------------------------------------------------
 * Digests
 */

TEST(DefenceDigest, ComputeAndVerifyMatchPython)
{
	// Sixty-four hex characters and the terminating NUL.
	char hex[65];
	const std::vector<std::string> texts = {
		"", "{\"hostnames\":[],\"urls\":[]}",
		std::string("a\0b\0c", 5), std::string(5000, 'x'),
	};
	for (auto &t : texts) {
		ASSERT_EQ(0, compute_hmac(t.data(), t.size(), hex));
		std::string want = py_hmac(t);
		EXPECT_EQ(want, hex);
		EXPECT_EQ(0, verify_hmac(t.data(), t.size(), want.c_str()));
	}
	std::string t = "body";
	std::string good = py_hmac(t);
	std::string upper = good;
	for (auto &c : upper)
		c = (char)toupper((unsigned char)c);
	std::string bad = good;
	// Swaps the last digit for one that is certain to differ, so the text is still valid hex and
	// the failure must come from the comparison.
	bad[63] = bad[63] == '0' ? '1' : '0';
	// Upper-case digits are accepted, and characters after the 64th are ignored. Sixty-three or 62
	// characters, a leading non-hex letter and an empty text fail in conversion, which prints a
	// different message from a digest that does not match.
	struct { std::string hex; int r; std::string out; } rows[] = {
		{ upper, 0, "" },
		{ good + "trailing junk", 0, "" },
		{ bad, -1, "HMAC verification failed\n" },
		{ good.substr(0, 63), -1, "Error converting hex to binary\n" },
		{ good.substr(0, 62), -1, "Error converting hex to binary\n" },
		{ std::string("g").append(good, 1), -1,
		  "Error converting hex to binary\n" },
		{ "", -1, "Error converting hex to binary\n" },
	};
	for (auto &r : rows) {
		testing::internal::CaptureStdout();
		EXPECT_EQ(r.r, verify_hmac(t.data(), t.size(), r.hex.c_str()))
		    << r.hex;
		EXPECT_EQ(r.out, testing::internal::GetCapturedStdout());
	}
}

TEST(DefenceDigest, MissingOrShortKeyFile)
{
	char hex[65];
	char dir[] = "/tmp/qrcd-key.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string missing = std::string(dir) + "/none";
	std::string shortk = std::string(dir) + "/short";
	// One byte less than the 32 the key needs, the closest length that must still be refused.
	std::ofstream(shortk) << std::string(31, 'k');
	const char *saved = qrcd_key_path;

	struct { std::string path; std::string out; } rows[] = {
		// Each names the file, and why.
		{ missing, "Error opening file for reading: " + missing +
		  ": No such file or directory\n" },
		{ shortk, "Error reading key from file: " + shortk +
		  ": fewer than its 32 bytes could be read\n" },
	};
	for (auto &r : rows) {
		// The global path borrows the string inside the row, so it has to be put back before rows
		// goes out of scope. The checks in this loop are EXPECTs, which lets the test reach the
		// restoring line even after a failure.
		qrcd_key_path = r.path.c_str();
		testing::internal::CaptureStdout();
		EXPECT_EQ(-1, compute_hmac("x", 1, hex));
		EXPECT_EQ(-1, verify_hmac("x", 1, std::string(64, '0').c_str()));
		// Expected twice because compute_hmac and verify_hmac each try to read the key file and
		// each print the message.
		EXPECT_EQ(r.out + r.out, testing::internal::GetCapturedStdout());

		// Every request fails, before anything is written.
		hop h("/", "h", nullptr, {});
		testing::internal::CaptureStdout();
		EXPECT_EQ(-1, h.headers());
		EXPECT_EQ(r.out, testing::internal::GetCapturedStdout());
		// Nothing went out on the connection: it stays usable.
		EXPECT_EQ(SC_NULL, h.htc.doclose);
		EXPECT_TRUE(h.taken().empty());
	}
	qrcd_key_path = saved;
	unlink(shortk.c_str());
	rmdir(dir);
}

/*--------------------------------------------------------------------
 * Headers
 */

TEST(DefenceHeaders, FreshRecordsAreGoldenAndSigned)
{
	struct {
		const char *url; const char *host;
		const struct body_status *body; std::vector<std::string> hdrs;
		const char *record;
	} rows[] = {
		{ "/a?b=1", "origin.example", nullptr, {},
		  "{\"hostnames\":[\"origin.example\"],\"urls\":[\"/a?b=1\"],"
		  "\"body_len\":\"0\"}" },
		// No Host: the hostnames stay empty.
		{ "/x", nullptr, nullptr, {},
		  "{\"hostnames\":[],\"urls\":[\"/x\"],\"body_len\":\"0\"}" },
		{ "/up", "h", BS_LENGTH, { "Content-Length: 1000" },
		  "{\"hostnames\":[\"h\"],\"urls\":[\"/up\"],"
		  "\"body_len\":\"1000\"}" },
		// A client request without body says 0, so the next hop
		// can check it.
		{ "/get", "h", BS_NONE, {},
		  "{\"hostnames\":[\"h\"],\"urls\":[\"/get\"],"
		  "\"body_len\":\"0\"}" },
		// JSON escapes made by cJSON, checked by Python's digest.
		{ "/q\"\\", "h\tx", nullptr, {},
		  "{\"hostnames\":[\"h\\tx\"],\"urls\":[\"/q\\\"\\\\\"],"
		  "\"body_len\":\"0\"}" },
	};
	// Each record is compared as exact text, so key order and the body length written as a string
	// are part of the format. The final check passes here although no body is fed, even for the
	// row that announces 1000 bytes; length mismatches are covered by the second-hop test.
	for (auto &r : rows) {
		hop h(r.url, r.host, r.body, r.hdrs);
		ASSERT_EQ(0, h.headers()) << r.record;
		EXPECT_EQ(r.record, h.get(H_X_HRS_defense));
		EXPECT_EQ(py_hmac(r.record), h.get(H_X_HRS_defense_hmac));
		EXPECT_EQ(1u, h.count(H_X_HRS_defense));
		EXPECT_EQ(1u, h.count(H_X_HRS_defense_hmac));
		EXPECT_EQ(SC_NULL, h.htc.doclose);
		EXPECT_EQ(0, h.final_check());
	}
}

TEST(DefenceHeaders, HeadersThatDoNotFitFailTheSend)
{
	// 32 slots: the first line, Host and the fillers leave room for
	// both defence headers, one of them, or none.
	for (int fill : { 24, 25, 26 }) {
		std::vector<std::string> hdrs;
		for (int i = 0; i < fill; i++)
			hdrs.push_back("X-Fill-" + std::to_string(i) + ": v");
		hop h("/", "h", nullptr, hdrs);
		// Only the case with both slots free may succeed. A hop that sent the record without its
		// digest would leave the next one waiting for a trailer that does not come.
		EXPECT_EQ(fill == 24 ? 0 : -1, h.headers()) << fill;
		EXPECT_EQ(SC_NULL, h.htc.doclose);
	}
	// The lowered Content-Length takes the old one's place.
	std::string rec = "{\"hostnames\":[],\"urls\":[]}";
	std::vector<std::string> hdrs = { hdr_rec + rec, "Content-Length: 200" };
	for (int i = 0; i < 22; i++)
		hdrs.push_back("X-Fill-" + std::to_string(i) + ": v");
	hop h("/", "h", BS_LENGTH, hdrs);
	EXPECT_EQ(0, h.headers());
	// 200 announced bytes less the 163 of the trailer leave 37 for the body.
	EXPECT_EQ("37", h.get(H_Content_Length));
	EXPECT_EQ(1u, h.count(H_Content_Length));
}

TEST(DefenceHeaders, SecondHopVerifiesExtendsAndChecksLength)
{
	std::string b = body_of(1000, 3);
	hop a("/first", "a.example", BS_LENGTH, { "Content-Length: 1000" });
	ASSERT_EQ(0, a.headers());
	ASSERT_EQ(0, a.body(b, { 300 }));
	ASSERT_EQ(0, a.final_check());
	EXPECT_EQ(b, a.rec.wire);

	// The same signed record with an exact body, one byte too few and one too many. Feeding
	// succeeds in all three cases; the count is compared with the signed 1000 at the final check,
	// which then marks the connection with a transmit error.
	for (size_t sent : { 1000, 999, 1001 }) {
		hop h("/second", "b.example", BS_LENGTH, carried(a));
		ASSERT_EQ(0, h.headers());
		std::string want = "{\"hostnames\":[\"a.example\","
		    "\"b.example\"],\"urls\":[\"/first\",\"/second\"],"
		    "\"body_len\":\"1000\"}";
		EXPECT_EQ(want, h.get(H_X_HRS_defense));
		EXPECT_EQ(py_hmac(want), h.get(H_X_HRS_defense_hmac));
		EXPECT_EQ(1000, h.bo.incoming_body_len);
		std::string sb = sent <= 1000 ? b.substr(0, sent) : b + "x";
		ASSERT_EQ(0, h.body(sb, {}));
		EXPECT_EQ(sent == 1000 ? 0 : -1, h.final_check()) << sent;
		EXPECT_EQ(sent == 1000 ? SC_NULL : SC_TX_ERROR, h.htc.doclose);
	}
}

TEST(DefenceHeaders, BadIncomingRecordsFailBeforeAnythingIsWritten)
{
	// Signs an arbitrary text with the real key, so the rows using it get past the digest check
	// and show that shape and length rules apply to signed records too.
	auto signed_hdrs = [](const std::string &rec) {
		return (std::vector<std::string>{ hdr_rec + rec,
		    hdr_mac + py_hmac(rec) });
	};
	std::string ok = "{\"hostnames\":[\"a\"],\"urls\":[\"/\"],"
	    "\"body_len\":\"0\"}";
	std::string mac = py_hmac(ok);
	std::string tampered = mac;
	tampered[10] = tampered[10] == 'a' ? 'b' : 'a';
	std::string upper = mac;
	for (auto &c : upper)
		c = (char)toupper((unsigned char)c);
	// An empty body_len is accepted, while a number instead of a string, a differently cased key,
	// a missing list or a non-object is refused silently. Twenty nines overflow the conversion. In
	// the last two signed rows, [[{}]] inside the object reaches depth four and is refused, and
	// [[1]] reaches three and passes.
	struct { std::vector<std::string> hdrs; int r; const char *out; } rows[] = {
		{ { hdr_rec + ok, hdr_mac + mac }, 0, "" },
		{ { hdr_rec + ok, hdr_mac + upper }, 0, "" },
		{ { hdr_rec + ok, hdr_mac + tampered }, -1,
		  "HMAC verification failed\n" },
		{ { hdr_rec + ok + " ", hdr_mac + mac }, -1,
		  "HMAC verification failed\n" },
		{ { hdr_rec + ok, hdr_mac + "zz" }, -1,
		  "Error converting hex to binary\n" },
		// Signed, but not a record this system accepts.
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"body_len\":\"1x\"}"),
		  -1, "Conversion error\n" },
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"body_len\":"
		  "\"99999999999999999999\"}"), -1, "Conversion error\n" },
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"body_len\":\"\"}"),
		  0, "" },
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"body_len\":0}"),
		  -1, "" },
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"Body_Len\":\"0\"}"),
		  -1, "" },
		{ signed_hdrs("{\"hostnames\":\"a\",\"urls\":[],\"body_len\":\"0\"}"),
		  -1, "" },
		{ signed_hdrs("{\"hostnames\":[],\"body_len\":\"0\"}"), -1, "" },
		{ signed_hdrs("[[],[]]"), -1, "" },
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"body_len\":\"0\","
		  "\"x\":[[{}]]}"), -1, "" },
		{ signed_hdrs("{\"hostnames\":[],\"urls\":[],\"body_len\":\"0\","
		  "\"x\":[[1]]}"), 0, "" },
		// Without digest: the same shape rules, then a trailer is due.
		{ { hdr_rec + "{\"hostnames\":[],\"urls\":{}}",
		    "Content-Length: 200" }, -1, "" },
		{ { hdr_rec + "not json", "Content-Length: 200" }, -1, "" },
	};
	for (auto &r : rows) {
		hop h("/", "h", BS_LENGTH, r.hdrs);
		testing::internal::CaptureStdout();
		EXPECT_EQ(r.r, h.headers()) << r.hdrs[0];
		EXPECT_EQ(r.out, testing::internal::GetCapturedStdout())
		    << r.hdrs[0];
		// Refused before the head: the connection stays clean.
		EXPECT_EQ(SC_NULL, h.htc.doclose);
		EXPECT_TRUE(h.taken().empty());
		// The received headers never go on as they came.
		for (auto &l : h.lines()) {
			for (auto &in : r.hdrs) {
				// Content-Length is exempt, since it may rightly go on unchanged. For accepted
				// rows the record has been extended and signed anew, so neither of its two lines
				// may match the received ones.
				if (in.rfind("X-HRS", 0) == 0) {
					EXPECT_NE(in, l);
				}
			}
		}
	}
}

// The record's nesting is checked before cJSON sees it: cJSON recurses
// once per level, and the worker stacks are 80 KiB.
void *
deep_on_small_stack(void *arg)
{
	hop *h = static_cast<hop *>(arg);
	// Static, so the value outlives the thread's stack and can be read after the join. This holds
	// because the threads run one at a time.
	static int r;
	r = h->headers();
	return (&r);
}

TEST(DefenceHeaders, ThousandDeepRecordRefusedOnWorkerStack)
{
	std::string deep = std::string(1000, '[') + std::string(1000, ']');
	std::string deep_obj;
	// Well-formed JSON made of nested objects, so neither bad syntax nor counting just square
	// brackets can explain the refusal.
	for (int i = 0; i < 1000; i++)
		deep_obj += "{\"a\":";
	deep_obj += "1";
	deep_obj.append(1000, '}');
	const std::vector<std::vector<std::string>> cases = {
		{ hdr_rec + deep, "Content-Length: 500" },
		{ hdr_rec + deep_obj, "Content-Length: 500" },
		// Signed by a hop: refused all the same.
		{ hdr_rec + deep, hdr_mac + py_hmac(deep) },
	};
	for (auto &c : cases) {
		// The hop lives on the main thread's stack and only its address is passed on, so the 80
		// KiB are left to the code under test.
		hop h("/", "h", BS_LENGTH, c);
		pthread_attr_t attr;
		pthread_t t;
		void *res;
		ASSERT_EQ(0, pthread_attr_init(&attr));
		ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 80 * 1024));
		ASSERT_EQ(0, pthread_create(&t, &attr, deep_on_small_stack, &h));
		ASSERT_EQ(0, pthread_join(t, &res));
		pthread_attr_destroy(&attr);
		EXPECT_EQ(-1, *static_cast<int *>(res));
		EXPECT_EQ(SC_NULL, h.htc.doclose);
		EXPECT_TRUE(h.taken().empty());
	}
}

TEST(DefenceHeaders, DepthScan)
{
	struct { const char *text; int ok; } rows[] = {
		{ "{\"a\":[[1]]}", 1 },
		{ "{\"a\":[[[1]]]}", 0 },
		{ "{\"a\":\"[[[[[[\"}", 1 },
		{ "{\"a\":\"\\\"[[[[\"}", 1 },
		{ "{\"a\":\"\\\\\",\"b\":[[[[]]]]}", 0 },
		{ "[][][][][][][][]", 1 },
		{ "]]]][[[", 1 },
		{ "]]]][[[[", 0 },
		{ "\"unterminated [[[[", 1 },
		{ "\"\\", 1 },
	};
	for (auto &r : rows)
		EXPECT_EQ(r.ok, qrcd_depth_ok(r.text)) << r.text;
}

TEST(DefenceHeaders, ResendStartsFromTheHeadersBeforeTheFirstSend)
{
	std::string rec0 = "{\"hostnames\":[\"a\"],\"urls\":[\"/0\"]}";
	const std::vector<std::vector<std::string>> cases = {
		{},
		{ "Content-Length: 10" },
		// Record without digest and a chunked body.
		{ hdr_rec + rec0 },
	};
	for (auto &c : cases) {
		// Only the third case has the record as its sole header, so it alone runs with a chunked
		// body.
		int chunked = c.size() == 1 && c[0].rfind("X-HRS", 0) == 0;
		hop h("/r", "h", chunked ? BS_CHUNKED : BS_LENGTH, c, chunked);
		ASSERT_EQ(0, h.headers());
		std::vector<std::string> first = h.lines();
		ASSERT_EQ(0, h.headers());
		// A resend that started from the already rewritten headers would add this hop twice,
		// giving urls of "/0", "/r", "/r", or lower Content-Length again. The third run shows that
		// the kept starting point survives being used.
		EXPECT_EQ(first, h.lines());
		ASSERT_EQ(0, h.headers());
		EXPECT_EQ(first, h.lines());
		EXPECT_EQ(SC_NULL, h.htc.doclose);
	}
}

/*--------------------------------------------------------------------
 * Trailers
 */

TEST(DefenceTrailer, ChunkedBodyGetsThisHopsTrailer)
{
	hop h("/c", "c.example", BS_CHUNKED, {}, 1);
	ASSERT_EQ(0, h.headers());
	std::string rec = "{\"hostnames\":[\"c.example\"],\"urls\":[\"/c\"]}";
	EXPECT_EQ(rec, h.get(H_X_HRS_defense));
	// The length is unknown while the head is built, so the record has no body_len and no digest
	// goes with it; both follow in the trailer.
	EXPECT_EQ(0u, h.count(H_X_HRS_defense_hmac));
	ASSERT_EQ(0, h.body("0123456789", {}));
	ASSERT_EQ(0, h.after_chunked());
	EXPECT_TRUE(h.rec.ended);
	std::string want = "0123456789" + py_trailer(rec, 10);
	// Ten body bytes and 163 of trailer.
	EXPECT_EQ(173u, want.size());
	EXPECT_EQ(want, h.rec.wire);
	// Skips the ten body bytes and takes the first marker with its length field, 15 + 64 = 79
	// bytes, to pin the zero padding to 64 digits.
	EXPECT_EQ(std::string(hdr_rec) + std::string(62, '0') + "10",
	    h.rec.wire.substr(10, 79));
	EXPECT_EQ(0, h.final_check());

	// An empty chunked body still ends with the trailer.
	hop e("/e", "e", BS_CHUNKED, {}, 1);
	ASSERT_EQ(0, e.headers());
	ASSERT_EQ(0, e.after_chunked());
	EXPECT_EQ(py_trailer(e.get(H_X_HRS_defense), 0), e.rec.wire);
}

// A chunked hop's output, as the next hop receives it.
struct chunked_origin {
	// The payload alone, kept beside wire so tests can tell where the body ends and the trailer
	// begins.
	std::string body;
	std::vector<std::string> hdrs;
	// Body and trailer without chunk framing, since the recorder does not add any.
	std::string wire;
};

chunked_origin
make_chunked(size_t n, unsigned seed)
{
	chunked_origin o;
	o.body = body_of(n, seed);
	hop a("/first", "a", BS_CHUNKED, {}, 1);
	// EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions that
	// return void.
	EXPECT_EQ(0, a.headers());
	EXPECT_EQ(0, a.body(o.body, {}));
	EXPECT_EQ(0, a.after_chunked());
	o.wire = a.rec.wire;
	o.hdrs = carried(a);
	return (o);
}

TEST(DefenceTrailer, KnownLengthNextHopAtEverySplit)
{
	chunked_origin o = make_chunked(1000, 7);
	ASSERT_EQ(1163u, o.wire.size());
	std::vector<std::string> hdrs = o.hdrs;
	hdrs.push_back("Content-Length: 1163");
	// Includes 0 and the full size, so an empty piece first and an empty piece last are covered as
	// well as every cut inside the body, the markers, the digits and the digest.
	for (size_t cut = 0; cut <= o.wire.size(); cut++) {
		hop h("/second", "b", BS_LENGTH, hdrs);
		ASSERT_EQ(0, h.headers());
		// The head does not depend on where the body is cut, so it is checked once instead of
		// running Python for all 1164 splits.
		if (cut == 0) {
			EXPECT_EQ("1000", h.get(H_Content_Length));
			EXPECT_EQ(1u, h.count(H_Content_Length));
			std::string want = "{\"hostnames\":[\"a\",\"b\"],\"urls\":"
			    "[\"/first\",\"/second\"],\"body_len\":\"1000\"}";
			EXPECT_EQ(want, h.get(H_X_HRS_defense));
			EXPECT_EQ(py_hmac(want), h.get(H_X_HRS_defense_hmac));
		}
		ASSERT_EQ(0, h.body(o.wire, { cut }));
		// Nothing completes downstream before the trailer checks.
		ASSERT_EQ(999u, h.taken().size()) << cut;
		ASSERT_EQ(0, h.final_check()) << cut;
		ASSERT_EQ(o.body, h.rec.wire) << cut;
		EXPECT_EQ(1000, h.bo.incoming_body_len);
	}
}

TEST(DefenceTrailer, ChunkedNextHopAtEverySplitAndByteByByte)
{
	chunked_origin o = make_chunked(300, 11);
	// The second hop's own record, again without body_len, as its output is chunked too. It is
	// also the text its new trailer is signed over.
	std::string own = "{\"hostnames\":[\"a\",\"b\"],\"urls\":"
	    "[\"/first\",\"/second\"]}";
	std::string want = o.body + py_trailer(own, 300);
	std::vector<std::vector<size_t>> splits;
	for (size_t cut = 0; cut <= o.wire.size(); cut++)
		splits.push_back({ cut });
	std::vector<size_t> bytes;
	// Cuts at 1, 2, 3 and so on make every piece one byte long, so the held bytes have to be moved
	// along on each call.
	for (size_t i = 1; i < o.wire.size(); i++)
		bytes.push_back(i);
	splits.push_back(bytes);
	splits.push_back({ 100, 200, 300, 400 });
	for (auto &s : splits) {
		hop h("/second", "b", BS_CHUNKED, o.hdrs, 1);
		ASSERT_EQ(0, h.headers());
		EXPECT_EQ(own, h.get(H_X_HRS_defense));
		ASSERT_EQ(0, h.body(o.wire, s));
		// 463 bytes received less the 164 held.
		ASSERT_EQ(299u, h.taken().size());
		ASSERT_EQ(0, h.after_chunked());
		ASSERT_EQ(want, h.rec.wire) << s[0];
		ASSERT_EQ(0, h.final_check());
	}

	// A third hop takes the second one's output.
	hop b("/second", "b", BS_CHUNKED, o.hdrs, 1);
	ASSERT_EQ(0, b.headers());
	ASSERT_EQ(0, b.body(o.wire, {}));
	ASSERT_EQ(0, b.after_chunked());
	std::vector<std::string> hdrs = carried(b);
	// The second hop's output is also 300 + 163 = 463 bytes, as the old trailer was replaced, not
	// added to. The third hop therefore lowers 463 to 300.
	hdrs.push_back("Content-Length: " + std::to_string(b.rec.wire.size()));
	hop c("/third", "c", BS_LENGTH, hdrs);
	ASSERT_EQ(0, c.headers());
	EXPECT_EQ("300", c.get(H_Content_Length));
	ASSERT_EQ(0, c.body(b.rec.wire, { 17 }));
	ASSERT_EQ(0, c.final_check());
	EXPECT_EQ(o.body, c.rec.wire);
}

TEST(DefenceTrailer, TamperedOrMisplacedTrailersNeverCompleteTheBody)
{
	chunked_origin o = make_chunked(500, 5);
	const std::string &w = o.wire;
	size_t t = o.body.size();
	// Writes a '1', or a '2' where a '1' stood, so the byte is certain to change while a digit
	// remains a digit.
	auto flip = [&](size_t at) {
		std::string s = w;
		s[at] = s[at] == '1' ? '2' : '1';
		return (s);
	};
	// carried() of a chunked hop returns only the record line, so its first entry is the record
	// once the header name is cut off.
	std::string rec = o.hdrs[0].substr(hdr_rec.size());
	// Correctly signed, but announcing a length other than the body's.
	std::string lie = o.body + py_trailer(rec, 499);
	std::string nul = w;
	// The digest starts at offset 99 of the trailer, so a NUL at 100 cuts it to one character for
	// code that reads it as a C string, though the received size stays the same.
	nul[t + 100] = '\0';
	// The last field is the result after a chunked body: 1 for most trailers that do not match, -1
	// when the length field is not a number or is signed but wrong. With a known length the result
	// is -1 throughout.
	struct { const char *what; std::string in; int chunked_r; } rows[] = {
		{ "marker", flip(t + 3), 1 },
		{ "digest marker", flip(t + 85), 1 },
		{ "length digit", flip(t + 70), 1 },
		{ "digest", flip(t + 120), 1 },
		{ "NUL in digest", nul, 1 },
		{ "not digits", [&] { std::string s = w; s[t + 20] = 'x';
		    return (s); }(), -1 },
		{ "signed lie", lie, -1 },
		{ "body after trailer", w + "z", 1 },
		{ "trailer cut short", w.substr(0, w.size() - 1), 1 },
		{ "no trailer", o.body, 1 },
		{ "shorter than a trailer", w.substr(t + 1), 1 },
		{ "empty", "", 1 },
	};
	for (auto &r : rows) {
		for (int chunked = 0; chunked <= 1; chunked++) {
			std::vector<std::string> hdrs = o.hdrs;
			if (!chunked)
				hdrs.push_back("Content-Length: " +
				    std::to_string(r.in.size()));
			hop h("/2", "b", chunked ? BS_CHUNKED : BS_LENGTH, hdrs,
			    chunked);
			int hr = h.headers();
			// Two rows come here, with 162 bytes and with none: a Content-Length below the
			// trailer's 163 is enough to refuse. With a chunked body the size is not known in
			// advance, so the same input fails only at the end.
			if (!chunked && r.in.size() < 163) {
				// Refused at the head already, before a byte
				// went out: the connection stays as it came.
				EXPECT_EQ(-1, hr) << r.what;
				EXPECT_EQ(SC_NULL, h.htc.doclose);
				continue;
			}
			ASSERT_EQ(0, hr) << r.what;
			ASSERT_EQ(0, h.body(r.in, { r.in.size() / 3 }));
			testing::internal::CaptureStdout();
			int res = chunked ? h.after_chunked() : h.final_check();
			(void)testing::internal::GetCapturedStdout();
			EXPECT_EQ(chunked ? r.chunked_r : -1, res) << r.what;
			// Part of the message may have gone out, so the connection must not be reused, and
			// without the end chunk the receiver can tell that the body is incomplete.
			EXPECT_EQ(SC_TX_ERROR, h.htc.doclose) << r.what;
			EXPECT_FALSE(h.rec.ended) << r.what;
			// The last body byte before what ends the body
			// never left.
			EXPECT_EQ(r.in.size() > 164 ? r.in.size() - 164 : 0,
			    h.taken().size()) << r.what;
			// The failed check has already released the kept record, without waiting for the hop's
			// destructor.
			EXPECT_EQ(nullptr, h.bo.root_deepcopy);
		}
	}
}

TEST(DefenceTrailer, LengthRulesAtTheHead)
{
	std::string rec = "{\"hostnames\":[],\"urls\":[]}";
	struct { std::vector<std::string> hdrs; const struct body_status *bs;
	    // 162 is one byte too few for a trailer; 163 leaves a body of 0. The cl field matters just
	    // for the accepted row.
	    int r; const char *cl; } rows[] = {
		{ { hdr_rec + rec, "Content-Length: 162" }, BS_LENGTH, -1, "" },
		{ { hdr_rec + rec, "Content-Length: 163" }, BS_LENGTH, 0, "0" },
		{ { hdr_rec + rec, "Content-Length: x" }, BS_LENGTH, -1, "" },
		{ { hdr_rec + rec }, BS_NONE, -1, "" },
		// No client body to carry the trailer.
		{ { hdr_rec + rec }, nullptr, -1, "" },
	};
	for (auto &r : rows) {
		hop h("/", "h", r.bs, r.hdrs);
		EXPECT_EQ(r.r, h.headers()) << r.hdrs.back();
		if (r.r == 0) {
			EXPECT_EQ(r.cl, h.get(H_Content_Length));
		}
		EXPECT_EQ(SC_NULL, h.htc.doclose);
	}

	// 163 bytes: an empty body and its trailer.
	std::string t = py_trailer(rec, 0);
	hop h("/", "h", BS_LENGTH, { hdr_rec + rec, "Content-Length: 163" });
	ASSERT_EQ(0, h.headers());
	// The cut at 80 falls one byte into the second marker, so the trailer has to be put together
	// from two pieces.
	ASSERT_EQ(0, h.body(t, { 80 }));
	EXPECT_EQ(0, h.final_check());
	EXPECT_EQ("", h.rec.wire);
}

TEST(DefenceTrailer, FailedFlushStopsTheBody)
{
	std::string b = body_of(400, 1);
	hop p("/", "h", BS_LENGTH, { "Content-Length: 400" });
	ASSERT_EQ(0, p.headers());
	p.rec.fail = true;
	// No record came in here, so body bytes go straight to the writer and the first piece meets
	// the failure.
	EXPECT_EQ(-1, p.body(b, {}));

	chunked_origin o = make_chunked(400, 2);
	std::vector<std::string> hdrs = o.hdrs;
	hdrs.push_back("Content-Length: 563");
	hop h("/", "h", BS_LENGTH, hdrs);
	ASSERT_EQ(0, h.headers());
	// The first pieces are only held; the one that moves held bytes out
	// meets the failing writer.
	ASSERT_EQ(0, h.body(o.wire.substr(0, 100), {}));
	h.rec.fail = true;
	// The first 100 bytes fit into the 164 held back, so nothing was written. The remaining 463
	// push 399 body bytes out, and the failed flush has to be reported to the source.
	EXPECT_EQ(-1, h.body(o.wire.substr(100), {}));
}

/*--------------------------------------------------------------------
 * Through the HTTP/1 line writer onto a socket.
 */

const struct qrcd_wr q1l_wr = { Q1L_Write, Q1L_Flush, Q1L_EndChunk };

// Provides the parameters, counters and log the line writer uses, and a socket pair whose far end
// shows what was really sent. The memory is shared by the hops of one test, so only one writer may
// be open at a time.
class DefenceWire : public ::testing::Test {
protected:
	struct params par_;
	struct QSC_main stats_;
	std::vector<char> wrkmem_ = std::vector<char>(64 * 1024);
	std::vector<char> qslmem_ = std::vector<char>(64 * 1024);
	struct qsl_log qsl_[1];
	int sv_[2] = { -1, -1 };

	void SetUp() override {
		memset(&par_, 0, sizeof par_);
		par_.qsl_buffer = (unsigned)qslmem_.size();
		par_.qsl_reclen = 4096;
		// Set before a hop is built, so the hop's constructor finds parameters in place and leaves
		// them alone.
		cache_param = &par_;
		memset(&stats_, 0, sizeof stats_);
		QSC_C_main = &stats_;
		QSL_Setup(qsl_, qslmem_.data(), qslmem_.size());
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
		// Writing and reading happen on the same thread, so the sent bytes must fit into the
		// socket buffers; otherwise the write would wait for a reader that never gets its turn.
		int sz = 1 << 20;
		(void)setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
		(void)setsockopt(sv_[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
	}
	void TearDown() override {
		close(sv_[0]);
		close(sv_[1]);
		// par_ ends with the fixture. Clearing the pointer makes the next hop install hop_par
		// instead of using a dead address.
		cache_param = nullptr;
		QSC_C_main = nullptr;
	}
	void open_writer(hop &h, unsigned niov) {
		WS_Init(h.wrk.aws, "wrk", wrkmem_.data(),
		    (unsigned)wrkmem_.size());
		Q1L_Open(&h.wrk, h.wrk.aws, &sv_[0], qsl_, NAN, niov);
		ASSERT_NE(nullptr, h.wrk.q1l);
	}
	std::string received() {
		std::string s;
		char buf[4096];
		ssize_t n;
		(void)fcntl(sv_[1], F_SETFL, O_NONBLOCK);
		// The sending end is still open, so a blocking read would hang once the data is drained;
		// with O_NONBLOCK it returns -1 and ends the loop. Bytes already returned are gone from
		// the socket, so a second call gives only what came later.
		while ((n = read(sv_[1], buf, sizeof buf)) > 0)
			s.append(buf, (size_t)n);
		return (s);
	}
};

TEST_F(DefenceWire, ChunkedTenBytesLeaveAs173BytesOfChunkData)
{
	// Without a flush the body and the trailer share one chunk; a source
	// that flushes every piece gives the trailer a chunk of its own.
	for (unsigned flags : { 0u, 1u }) {
		hop h("/c", "c.example", BS_CHUNKED, {}, 1);
		ASSERT_EQ(0, QRCD_Begin(&h.bo, &h.chunked, &q1l_wr));
		ASSERT_EQ(0, QRCD_Headers(&h.bo));
		open_writer(h, 0);
		Q1L_Chunked(&h.wrk);
		// A string literal stays valid for the whole run, which matters with flags 0, where the
		// writer may still hold its address after the call.
		ASSERT_EQ(0, qbf_iter_req_body(&h.bo, flags, "0123456789", 10));
		ASSERT_EQ(0, QRCD_AfterChunked(&h.bo));
		ASSERT_EQ(0, QRCD_FinalCheck(&h.bo));
		uint64_t cnt = 0;
		ASSERT_EQ(SC_NULL, Q1L_Close(&h.wrk, &cnt));
		std::string t = py_trailer(h.get(H_X_HRS_defense), 10);
		// The chunk sizes are hexadecimal: ad is 173, the body and trailer together, while a is 10
		// and a3 is 163. The byte count from Q1L_Close includes this framing, so it equals the
		// size of the whole text.
		std::string want = flags ?
		    "00a\r\n0123456789\r\n00a3\r\n" + t + "\r\n0\r\n\r\n" :
		    "00ad\r\n0123456789" + t + "\r\n0\r\n\r\n";
		EXPECT_EQ(want, received());
		EXPECT_EQ(want.size(), cnt);
	}
}

TEST_F(DefenceWire, HeldTrailerNeverReachesTheSocket)
{
	chunked_origin o = make_chunked(1000, 9);
	std::vector<std::string> hdrs = o.hdrs;
	hdrs.push_back("Content-Length: 1163");
	// A three-entry vector flushes on nearly every write.
	for (unsigned niov : { 3u, 0u }) {
		// Cuts at both ends of the body, around the body's last byte and just before the end of
		// the trailer, where the second piece is a single byte.
		for (size_t cut : { 0, 1, 500, 999, 1000, 1001, 1162 }) {
			hop h("/second", "b", BS_LENGTH, hdrs);
			ASSERT_EQ(0, QRCD_Begin(&h.bo, &h.chunked, &q1l_wr));
			ASSERT_EQ(0, QRCD_Headers(&h.bo));
			open_writer(h, niov);
			for (auto [b, e] : { std::pair<size_t, size_t>(0, cut),
			    std::pair<size_t, size_t>(cut, o.wire.size()) }) {
				std::string piece = o.wire.substr(b, e - b);
				ASSERT_EQ(0, qbf_iter_req_body(&h.bo, 1,
				    piece.data(), (ssize_t)piece.size()));
				std::fill(piece.begin(), piece.end(), '#');
			}
			(void)Q1L_Flush(&h.wrk);
			// Everything the writer had was flushed first, so a missing byte 1000 is being held by
			// the defence code and is not merely waiting in the writer.
			ASSERT_EQ(o.body.substr(0, 999), received()) << cut;
			ASSERT_EQ(0, QRCD_FinalCheck(&h.bo));
			uint64_t cnt = 0;
			ASSERT_EQ(SC_NULL, Q1L_Close(&h.wrk, &cnt));
			// One byte is left to arrive, the last of the body. The count of 1000 confirms that
			// none of the 163 trailer bytes was written.
			ASSERT_EQ(o.body.substr(999), received()) << cut;
			EXPECT_EQ(1000u, cnt);
		}
	}
}

}  // namespace
