// The gzip filters in one process: the three fetch processors over a
// source that serves a body in pieces (which processor takes which
// response, the headers and flags it leaves, the body it stores, the
// offsets in OA_GZIPBITS, the fetch errors of hostile bodies and one Gzip
// record per stream), and the delivery gunzip over stored objects.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/deliver_bed.h"
#include "support/qdp_sink.h"
#include "fetch_bed.h"

namespace {


// Python's zlib: the reference for what "gzip" stores.
std::string
python_gzip(const std::string &in)
{
	char ip[] = "/tmp/qgz-in-XXXXXX", op[] = "/tmp/qgz-out-XXXXXX";
	int fi = mkstemp(ip), fo = mkstemp(op);
	std::string cmd, out;
	char buf[65536];
	ssize_t n;

	QCHECK(fi >= 0 && fo >= 0);
	QCHECK(write(fi, in.data(), in.size()) == (ssize_t)in.size());
	close(fi);
	cmd = std::string("/usr/bin/python3 -c 'import sys,zlib; "
	    "c=zlib.compressobj(6,zlib.DEFLATED,31,8,0); "
	    "d=open(sys.argv[1],\"rb\").read(); "
	    "open(sys.argv[2],\"wb\").write(c.compress(d)+c.flush())' ") +
	    ip + " " + op;
	EXPECT_EQ(0, system(cmd.c_str()));
	while ((n = read(fo, buf, sizeof buf)) > 0)
		out.append(buf, (size_t)n);
	close(fo);
	unlink(ip);
	unlink(op);
	return (out);
}

std::string
gz(const std::string &in)
{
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


class Gzip : public FetchBed {
protected:
	void SetUp() override {
		rp_init();
		qsl_test_params.gzip_buffer = 32768;
		qsl_test_params.gzip_level = 6;
		qsl_test_params.gzip_memlevel = 8;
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
		fetched f = Fetch(r.qfp, r.status, r.in, in);
		EXPECT_EQ(0, f.open);
		EXPECT_EQ(QFP_END, f.st);
		EXPECT_EQ(r.out, f.hdrs);
		EXPECT_EQ(r.flags, f.flags);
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
		std::string out(r.len + 16, '\0');
		memset(&zs, 0, sizeof zs);
		ASSERT_EQ(Z_OK, z_inflateInit2(&zs, 31));
		zs.next_in = (const unsigned char *)f.body.data();
		zs.avail_in = (unsigned)f.body.size();
		zs.next_out = (unsigned char *)out.data();
		zs.avail_out = (unsigned)out.size();
		EXPECT_EQ(Z_STREAM_END, z_inflate(&zs, Z_NO_FLUSH));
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
	crc[member.size() - 8] ^= 1;
	len[member.size() - 1] ^= 1;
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
				std::string e = std::string("Gunzip error: -3 (") +
				    (r.test_err + 19) + ")";
				EXPECT_EQ(e, t.gzip[0]);
				EXPECT_EQ(e, g.gzip[0]);
			}
			if (r.test_err == nullptr) {
				EXPECT_EQ(QFP_END, t.st);
				EXPECT_TRUE(t.body == member);
				ASSERT_EQ(4u, t.bits.size());
				EXPECT_EQ(plain.size(), t.bits[3]);
				EXPECT_EQ(QFP_END, g.st);
				EXPECT_TRUE(g.body == plain);
				continue;
			}
			EXPECT_EQ(QFP_ERROR, t.st);
			EXPECT_EQ(std::vector<std::string>{ r.test_err },
			    t.err);
			EXPECT_EQ(QFP_ERROR, g.st);
			EXPECT_EQ(std::vector<std::string>{ r.gunzip_err },
			    g.err);
		}
	}
}

/*--------------------------------------------------------------------
 * The delivery gunzip over stored objects.
 */

namespace {


// What the client side of one delivery saw, with its Gzip records.
struct delivered : bed_delivery {
	sink		s;
	std::vector<std::string> gzip;
};

class GunzipDeliver : public DeliverBed {
protected:
	void SetUp() override {
		DeliverBed::SetUp();
		qsl_test_params.gzip_buffer = 32768;
	}

	// A stored gzip object, finished or still streaming when the chain
	// is set up, delivered through the gunzip processor.
	delivered Deliver(const std::string &member, uint64_t len_field,
	    bool streaming, size_t piece = 0) {
		struct objcore *oc = store_gzip(member, len_field, piece);
		delivered d{};

		if (streaming) {
			ObjSetState(ew.wrk, oc, BOS_PREP_STREAM);
			ObjSetState(ew.wrk, oc, BOS_STREAM);
		} else {
			ObjSetState(ew.wrk, oc, BOS_FINISHED);
		}
		static_cast<bed_delivery &>(d) = deliver(oc, &QDP_gunzip, d.s,
		    true);
		d.gzip = rp_texts(ew.qsl, SLT_Gzip);
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
		return (d);
	}
};

} // namespace

// Finished, streaming and length-less objects, and a member whose last
// inflate step fills the bounce buffer exactly: the whole text, one end,
// a Content-Length only when the fetch is over and the length known.
TEST_F(GunzipDeliver, objects)
{
	const std::string plain = text(100000, 41), member = gz(plain);
	// 65536 bytes inflate in exactly two full bounce buffers.
	const std::string exact = text(65536, 42), emember = gz(exact);
	struct row {
		const char	*what;
		const std::string &member, &plain;
		uint64_t	len_field;
		bool		streaming;
		size_t		piece;
		intmax_t	resp_len;
	} rows[] = {
		{ "finished", member, plain, plain.size(), false, 0,
		  (intmax_t)plain.size() },
		{ "finished, stored in small pieces", member, plain,
		  plain.size(), false, 777, (intmax_t)plain.size() },
		{ "streaming", member, plain, plain.size(), true, 0, -1 },
		{ "no length in the bits", member, plain, 0, false, 0, -1 },
		{ "last step fills the buffer", emember, exact, exact.size(),
		  false, 0, (intmax_t)exact.size() },
		{ "last step fills the buffer, byte pieces", emember, exact,
		  exact.size(), false, 1, (intmax_t)exact.size() },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		delivered d = Deliver(r.member, r.len_field, r.streaming,
		    r.piece);
		EXPECT_EQ(r.resp_len, d.resp_len);
		EXPECT_TRUE(d.ce_gone);
		EXPECT_EQ(0, d.deliver);
		EXPECT_EQ(r.plain.size(), d.s.body.size());
		EXPECT_TRUE(d.s.body == r.plain);
		EXPECT_EQ(1u, d.s.ends);
		EXPECT_FALSE(d.s.late);
		ASSERT_EQ(1u, d.gzip.size());
		EXPECT_EQ(0u, d.gzip[0].rfind("U D - ", 0));
	}
}
