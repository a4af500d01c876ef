// The gzip filters in one process: the three fetch processors over a
// source that serves a body in pieces (which processor takes which
// response, the headers and flags it leaves, the body it stores, the
// offsets in OA_GZIPBITS, the fetch errors of hostile bodies and one Gzip
// record per stream), and the delivery gunzip over stored objects.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcl.h"
#include "qdp.h"
#include "qfp.h"
#include "qgz_z.h"
#include "qrt.h"
#include "qses.h"
#include "qws.h"

#include "cache/cache_filter.h"

#include "support/reqproc_env.h"

namespace {

// Cursor over the body an origin would send. Only src_pull moves off, which marks the first byte
// not yet handed out, so one source serves exactly one fetch.
struct source {
	std::string	body;
	size_t		piece;
	size_t		off = 0;
};

// Fetch processor at the bottom of the stack. With a 5000-byte body, pieces of 1000 and at least
// that much room, five calls hand out the body and the fifth returns QFP_END with its bytes. An
// empty body gives zero bytes and QFP_END on the first call.
enum qfp_status
src_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr, ssize_t *len)
{
	auto *s = static_cast<source *>(qfe->priv1);
	// The smallest of what is left, the piece size and the caller's room, so the copy neither
	// reads past the body nor writes past the buffer.
	size_t l = std::min({ s->body.size() - s->off, s->piece,
	    (size_t)*len });

	(void)qc;
	memcpy(ptr, s->body.data() + s->off, l);
	s->off += l;
	*len = (ssize_t)l;
	// The end is reported together with the last bytes, not by a later empty call, so whoever
	// pulls must use the length before acting on the status.
	return (s->off == s->body.size() ? QFP_END : QFP_OK);
}

const struct qfp src_qfp = { "src", nullptr, src_pull, nullptr, nullptr };

// Python's zlib: the reference for what "gzip" stores.
std::string
python_gzip(const std::string &in)
{
	char ip[] = "/tmp/qgz-in-XXXXXX", op[] = "/tmp/qgz-out-XXXXXX";
	// mkstemp fills in the X's in place, so ip and op hold the real names that go into the command
	// and to unlink.
	int fi = mkstemp(ip), fo = mkstemp(op);
	std::string cmd, out;
	char buf[65536];
	ssize_t n;

	QCHECK(fi >= 0 && fo >= 0);
	QCHECK(write(fi, in.data(), in.size()) == (ssize_t)in.size());
	close(fi);
	// The settings must equal gzip_level 6 and gzip_memlevel 8 from SetUp, since the tests compare
	// bytes and other settings could compress the same text differently. In 31, 15 is the window
	// size and the added 16 asks for a gzip wrapper instead of a zlib one.
	cmd = std::string("/usr/bin/python3 -c 'import sys,zlib; "
	    "c=zlib.compressobj(6,zlib.DEFLATED,31,8,0); "
	    "d=open(sys.argv[1],\"rb\").read(); "
	    "open(sys.argv[2],\"wb\").write(c.compress(d)+c.flush())' ") +
	    ip + " " + op;
	EXPECT_EQ(0, system(cmd.c_str()));
	// The child truncates and rewrites the same file by name, so fo, opened earlier and still at
	// offset 0, reads the whole output once system() has returned.
	while ((n = read(fo, buf, sizeof buf)) > 0)
		out.append(buf, (size_t)n);
	close(fo);
	unlink(ip);
	unlink(op);
	return (out);
}

// Compresses through the layer at level 9, not the level 6 of SetUp. Its result is input for the
// gunzip processors and is not meant to match what QFP_gzip or python_gzip produce.
std::string
gz(const std::string &in)
{
	// The extra 1024 bytes hold the gzip header and trailer and any growth of short or poorly
	// compressible input, because the single Z_FINISH call below must reach the end of the stream.
	std::string out(in.size() + 1024, '\0');
	z_stream zs;

	memset(&zs, 0, sizeof zs);
	QCHECK(z_deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, 0) == Z_OK);
	zs.next_in = (const unsigned char *)in.data();
	zs.avail_in = (unsigned)in.size();
	zs.next_out = (unsigned char *)out.data();
	zs.avail_out = (unsigned)out.size();
	QCHECK(z_deflate(&zs, Z_FINISH) == Z_STREAM_END);
	out.resize(zs.total_out);
	(void)z_deflateEnd(&zs);
	return (out);
}

// Compressible text of random numbers below 100000, parted by spaces and now and then a newline.
// The seed makes it repeatable; the last number may be cut so that the size is exactly n, and n of
// 0 gives an empty string.
std::string
text(size_t n, unsigned seed = 1)
{
	std::mt19937 rng(seed);
	std::string s;

	while (s.size() < n)
		s += std::to_string(rng() % 100000) + (rng() % 7 ? " " : "\n");
	s.resize(n);
	return (s);
}

// Reads eight bytes, most significant first: six zero bytes followed by 01 2c give 300.
uint64_t
be64(const uint8_t *p)
{
	uint64_t v = 0;

	for (int i = 0; i < 8; i++)
		v = (v << 8) | p[i];
	return (v);
}

// What one fetch through a processor came to.
struct fetched {
	// What QFP_Open returned; the body is pulled only when this is 0.
	int		open;
	enum qfp_status	st;
	std::string	body;
	std::vector<std::string> hdrs;	// Content-Encoding, -Length, ETag, Vary
	uint32_t	flags;
	std::vector<uint64_t> bits;	// OA_GZIPBITS, empty when absent
	std::vector<std::string> gzip;	// Gzip records
	std::vector<std::string> err;	// FetchError records
};

// Each Fetch builds its own response, workspace and object and releases them before returning, so
// one test can run many fetches. Only the worker and its log in ew carry over.
class Gzip : public ::testing::Test {
protected:
	objenv_wrk	ew;
	struct ws	ws[1];
	void		*wsmem = nullptr, *hmem = nullptr;

	void SetUp() override {
		rp_init();
		qsl_test_params.gzip_buffer = 32768;
		qsl_test_params.gzip_level = 6;
		qsl_test_params.gzip_memlevel = 8;
	}

	// Stacks the processor under test on the source, opens the stack and sucks it dry in reads of
	// at most bs bytes. Everything a test looks at is copied into the result before the object and
	// the workspace are given back.
	fetched Fetch(const struct qfp *qfp, unsigned status,
	    std::vector<std::string> hdrs, const std::string &body,
	    size_t piece = 1000, ssize_t bs = 4096) {
		struct qfp_ctx qc[1];
		struct http *resp;
		unsigned hl = HTTP_estimate(16);
		source src{ body, piece };
		fetched f{};

		// Empties the log so that the Gzip and FetchError records collected below belong to this
		// fetch alone.
		rp_clear(ew.qsl);
		wsmem = aligned_alloc(8, 8192);
		WS_Init(ws, "bo", wsmem, 8192);
		hmem = aligned_alloc(8, hl);
		resp = HTTP_create(hmem, 16, hl);
		HTTP_Setup(resp, ws, ew.qsl, SLT_BerespMethod);
		http_PutResponse(resp, "HTTP/1.1", (uint16_t)status, NULL);
		for (auto &h : hdrs)
			http_SetHeader(resp, h.c_str());
		QFP_Setup(qc, ew.wrk);
		qc->resp = resp;
		qc->oc = objenv_private(ew.wrk, stv_transient);
		struct qfp_entry *e = QFP_Push(qc, &src_qfp);
		QCHECK_NN(e);
		// The source finds its state only through priv1, so this must be set before the first
		// pull. It points at a local of this call, which outlives the stack's use of it.
		e->priv1 = &src;
		QCHECK_NN(QFP_Push(qc, qfp));
		f.open = QFP_Open(nullptr, qc);
		f.st = QFP_OK;
		if (f.open == 0) {
			std::vector<char> buf((size_t)bs);
			do {
				// The length goes in as room and comes out as bytes delivered, so it is set again
				// on each turn. The append precedes the status test, which keeps bytes that arrive
				// together with QFP_END.
				ssize_t l = bs;
				f.st = QFP_Suck(qc, buf.data(), &l);
				f.body.append(buf.data(), (size_t)l);
			} while (f.st == QFP_OK);
			(void)QFP_Close(qc);
		}
		// The order here is the order of the expected lists in the tests; an absent header becomes
		// "-" so that the later ones keep their places.
		for (hdr_t h : { H_Content_Encoding, H_Content_Length, H_ETag,
		    H_Vary }) {
			const char *p;
			f.hdrs.push_back(http_GetHdr(resp, h, &p) ? p : "-");
		}
		f.flags = qc->obj_flags;
		ssize_t l;
		const uint8_t *p = static_cast<const uint8_t *>(ObjGetAttr(
		    ew.wrk, qc->oc, OA_GZIPBITS, &l));
		// Four big-endian 64-bit numbers make 32 bytes. With the attribute absent or of another
		// size, bits stays empty and the tests' check for four entries fails.
		if (p != nullptr && l == 32)
			for (int i = 0; i < 4; i++)
				f.bits.push_back(be64(p + 8 * i));
		f.gzip = rp_texts(ew.qsl, SLT_Gzip);
		f.err = rp_texts(ew.qsl, SLT_FetchError);
		QCHECK(ObjSetU64(ew.wrk, qc->oc, OA_LEN, 0) == 0);
		ObjSetState(ew.wrk, qc->oc, BOS_FINISHED);
		HSH_DerefBoc(ew.wrk, qc->oc);
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &qc->oc, 0));
		// The rollback works on the workspace, so it has to come before its memory is freed.
		WS_Rollback(ws, 0);
		free(wsmem);
		free(hmem);
		return (f);
	}
};

} // namespace

// Which responses each processor takes and what it leaves in them.
TEST_F(Gzip, headers_flags_and_declines)
{
	const std::string plain = text(5000), member = gz(plain);
	struct row {
		const char		*what;
		const struct qfp	*qfp;
		unsigned		status;
		std::vector<std::string> in;
		bool			gzip_body;
		bool			declined;
		std::vector<std::string> out;	// CE, CL, ETag, Vary
		uint32_t		flags;
	} rows[] = {
		{ "gzip: a 206 is left alone", &QFP_gzip, 206, {}, false,
		  true, { "-", "-", "-", "-" }, 0 },
		{ "gzip: any encoding already there", &QFP_gzip, 200,
		  { "Content-Encoding: br" }, false, true,
		  { "br", "-", "-", "-" }, 0 },
		{ "gzip: compressed, validators weakened, Vary added",
		  &QFP_gzip, 200, { "Content-Length: 5000",
		  "ETag: \"abc\"", "Vary: Accept-Language" }, false, false,
		  { "gzip", "-", "W/\"abc\"", "Accept-Language, Accept-Encoding" },
		  OF_GZIPED | OF_CHGCE },
		{ "gzip: a weak ETag and a Vary with the token stay",
		  &QFP_gzip, 200, { "ETag: W/\"w\"", "Vary: accept-encoding" },
		  false, false, { "gzip", "-", "W/\"w\"", "accept-encoding" },
		  OF_GZIPED | OF_CHGCE },
		{ "gunzip: inflated, Vary untouched", &QFP_gunzip, 200,
		  { "Content-Encoding: gzip", "Content-Length: 99",
		  "ETag: \"x\"", "Vary: Accept-Language" }, true, false,
		  { "-", "-", "W/\"x\"", "Accept-Language" }, OF_CHGCE },
		{ "gunzip: any letter case", &QFP_gunzip, 200,
		  { "Content-Encoding: GZIP" }, true, false,
		  { "-", "-", "-", "-" }, OF_CHGCE },
		{ "gunzip: x-gzip is not gzip", &QFP_gunzip, 200,
		  { "Content-Encoding: x-gzip" }, true, true,
		  { "x-gzip", "-", "-", "-" }, 0 },
		{ "testgunzip: a list of codings", &QFP_testgunzip, 200,
		  { "Content-Encoding: gzip, br" }, true, true,
		  { "gzip, br", "-", "-", "-" }, 0 },
		{ "testgunzip: a 206", &QFP_testgunzip, 206,
		  { "Content-Encoding: gzip" }, true, true,
		  { "gzip", "-", "-", "-" }, 0 },
		{ "testgunzip: only Vary changes", &QFP_testgunzip, 200,
		  { "Content-Encoding: gzip", "Content-Length: 77",
		  "ETag: \"t\"" }, true, false,
		  { "gzip", "77", "\"t\"", "Accept-Encoding" }, OF_GZIPED },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const std::string &in = r.gzip_body ? member : plain;
		// The source pays no heed to headers, so a Content-Length such as 99 or 77 need not fit
		// the body; it only shows whether the processor drops or keeps the header.
		fetched f = Fetch(r.qfp, r.status, r.in, in);
		EXPECT_EQ(0, f.open);
		EXPECT_EQ(QFP_END, f.st);
		EXPECT_EQ(r.out, f.hdrs);
		EXPECT_EQ(r.flags, f.flags);
		// A processor that declines must be invisible: the same bytes come out and no Gzip record
		// is logged.
		if (r.declined) {
			EXPECT_TRUE(f.body == in);
			EXPECT_TRUE(f.gzip.empty());
			continue;
		}
		ASSERT_EQ(1u, f.gzip.size());
		if (r.qfp == &QFP_gzip)
			EXPECT_TRUE(f.body == python_gzip(plain));
		else if (r.qfp == &QFP_gunzip)
			EXPECT_TRUE(f.body == plain);
		else
			EXPECT_TRUE(f.body == member);
	}
}

// The stored member equals Python's, for bodies of any size and pieces of
// any size, the offsets are those the layer finds reading it back, and
// the plain length is in the fourth field; one Gzip record each.
TEST_F(Gzip, gzip_stores_what_python_writes)
{
	// The sizes make input and output boundaries fall in different places: bs of 1 forces the
	// whole gzip member out one byte at a time, and 300000 bytes are read in steps of 333.
	struct row {
		size_t	len, piece;
		ssize_t	bs;
	} rows[] = {
		{ 0, 1, 4096 }, { 1, 1, 1 }, { 5000, 7, 100 },
		{ 100000, 4096, 65536 }, { 300000, 65536, 333 },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.len);
		const std::string plain = text(r.len, (unsigned)r.len);
		fetched f = Fetch(&QFP_gzip, 200, {}, plain, r.piece, r.bs);
		EXPECT_EQ(QFP_END, f.st);
		EXPECT_TRUE(f.body == python_gzip(plain));
		ASSERT_EQ(4u, f.bits.size());
		// Read back through the layer for its own offsets.
		z_stream zs;
		// The 16 spare bytes keep the output room above zero for the empty body and let the single
		// inflate call run to the end of the stream.
		std::string out(r.len + 16, '\0');
		memset(&zs, 0, sizeof zs);
		ASSERT_EQ(Z_OK, z_inflateInit2(&zs, 31));
		zs.next_in = (const unsigned char *)f.body.data();
		zs.avail_in = (unsigned)f.body.size();
		zs.next_out = (unsigned char *)out.data();
		zs.avail_out = (unsigned)out.size();
		EXPECT_EQ(Z_STREAM_END, z_inflate(&zs, Z_NO_FLUSH));
		// Same order as in the attribute: start, last and stop bit, then the plain length.
		EXPECT_EQ((std::vector<uint64_t>{ zs.start_bit, zs.last_bit,
		    zs.stop_bit, r.len }), f.bits);
		char want[128];
		snprintf(want, sizeof want, "G F - %zu %zu %lu %lu %lu",
		    r.len, f.body.size(), zs.start_bit, zs.last_bit,
		    zs.stop_bit);
		EXPECT_EQ(std::vector<std::string>{ want }, f.gzip);
		(void)z_inflateEnd(&zs);
	}
}

// Hostile bodies fail the fetch with their text and still leave one
// Gzip record; testgunzip learns the offsets and the length of a good one.
TEST_F(Gzip, hostile_bodies)
{
	const std::string plain = text(20000), member = gz(plain);
	std::string crc = member, len = member, corrupt = member;
	// A gzip trailer is the CRC and then the plain length, four bytes each, low byte first. This
	// flips a bit in the CRC's lowest byte.
	crc[member.size() - 8] ^= 1;
	// The highest byte of the length: 20000 becomes 16797216 while the CRC stays right, so it is
	// the length check that fails.
	len[member.size() - 1] ^= 1;
	// The header written by gz takes 10 bytes, so this is the first byte of deflate data. The low
	// three bits of 0xff announce a final block of type 3, which the format reserves.
	corrupt[10] = (char)0xff;
	struct row {
		const char		*what;
		std::string		body;
		const char		*test_err, *gunzip_err;
	} rows[] = {
		{ "good", member, nullptr, nullptr },
		{ "truncated", member.substr(0, member.size() / 2),
		  "tGunzip failed", "Gunzip error at the very end" },
		{ "trailer cut", member.substr(0, member.size() - 3),
		  "tGunzip failed", "Gunzip error at the very end" },
		{ "corrupt", corrupt, "Invalid Gzip data: invalid block type",
		  "Invalid Gzip data: invalid block type" },
		{ "wrong CRC", crc, "Invalid Gzip data: incorrect data check",
		  "Invalid Gzip data: incorrect data check" },
		{ "wrong length", len,
		  "Invalid Gzip data: incorrect length check",
		  "Invalid Gzip data: incorrect length check" },
		{ "junk after", member + "junk", "Junk after gzip data",
		  "Junk after gzip data" },
		{ "a second member", member + member, "Junk after gzip data",
		  "Junk after gzip data" },
		{ "not gzip at all", plain,
		  "Invalid Gzip data: incorrect header check",
		  "Invalid Gzip data: incorrect header check" },
	};

	for (const row &r : rows) {
		// Single bytes, an odd size and the whole body at once: the verdict must not depend on
		// where the pieces are split.
		for (size_t piece : { (size_t)1, (size_t)777, r.body.size() }) {
			SCOPED_TRACE(std::string(r.what) + " in pieces of " +
			    std::to_string(piece));
			fetched t = Fetch(&QFP_testgunzip, 200,
			    { "Content-Encoding: gzip" }, r.body, piece);
			fetched g = Fetch(&QFP_gunzip, 200,
			    { "Content-Encoding: gzip" }, r.body, piece);
			// One final record per stream; a layer error has
			// its own before it.
			auto finals = [](const fetched &f, const char *id) {
				size_t n = 0;
				for (auto &t : f.gzip)
					n += t.rfind(id, 0) == 0;
				return (n);
			};
			EXPECT_EQ(1u, finals(t, "u F - "));
			EXPECT_EQ(1u, finals(g, "U F - "));
			if (r.test_err != nullptr &&
			    !strncmp(r.test_err, "Invalid", 7)) {
				// Skips the 19 characters of "Invalid Gzip data: ", so "incorrect data check" is
				// expected as "Gunzip error: -3 (incorrect data check)"; -3 is zlib's
				// Z_DATA_ERROR.
				std::string e = std::string("Gunzip error: -3 (") +
				    (r.test_err + 19) + ")";
				EXPECT_EQ(e, t.gzip[0]);
				EXPECT_EQ(e, g.gzip[0]);
			}
			if (r.test_err == nullptr) {
				EXPECT_EQ(QFP_END, t.st);
				EXPECT_TRUE(t.body == member);
				ASSERT_EQ(4u, t.bits.size());
				// testgunzip passes the member on compressed, yet the fourth field holds the
				// inflated size, here 20000.
				EXPECT_EQ(plain.size(), t.bits[3]);
				EXPECT_EQ(QFP_END, g.st);
				EXPECT_TRUE(g.body == plain);
				continue;
			}
			EXPECT_EQ(QFP_ERROR, t.st);
			// Comparing whole lists also proves that the failure is logged once and not again by a
			// later step.
			EXPECT_EQ(std::vector<std::string>{ r.test_err },
			    t.err);
			EXPECT_EQ(QFP_ERROR, g.st);
			EXPECT_EQ(std::vector<std::string>{ r.gunzip_err },
			    g.err);
		}
	}
}
