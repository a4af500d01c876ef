// The gzip layer by itself: init's checks, the result codes of inflate,
// CRC-32 against its check value, and the three offsets of members the
// layer writes with every flush, read back whole and a byte at a time,
// always 0 < start <= last < stop < 8 x length.
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qgz_z.h"

namespace {

struct bits {
	unsigned long start, last, stop;
	bool operator==(const bits &o) const {
		return (start == o.start && last == o.last && stop == o.stop);
	}
};

std::ostream &
operator<<(std::ostream &os, const bits &b)
{
	return (os << b.start << "/" << b.last << "/" << b.stop);
}

bits
bits_of(const z_stream &zs)
{
	return { zs.start_bit, zs.last_bit, zs.stop_bit };
}

// One step of a deflate plan: this many input bytes, then this flush
// (Z_NO_FLUSH: none), through output windows of this size.
struct step {
	size_t		len;
	int		flush;
};

std::string
deflate_plan(const std::string &in, int level, int memlevel,
    const std::vector<step> &plan, size_t window, bits *b)
{
	std::vector<unsigned char> out(window);
	std::string gz;
	z_stream zs;
	size_t off = 0;

	memset(&zs, 0, sizeof zs);
	EXPECT_EQ(Z_OK, z_deflateInit2(&zs, level, Z_DEFLATED, 31, memlevel,
	    Z_DEFAULT_STRATEGY));
	auto call = [&](int flush) {
		int r;
		do {
			zs.next_out = out.data();
			zs.avail_out = (unsigned)window;
			r = z_deflate(&zs, flush);
			EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END ||
			    r == Z_BUF_ERROR) << r;
			gz.append((const char *)out.data(),
			    window - zs.avail_out);
		} while (zs.avail_out == 0 ||
		    (flush == Z_FINISH && r != Z_STREAM_END));
	};
	for (const step &s : plan) {
		size_t l = std::min(s.len, in.size() - off);
		zs.next_in = (const unsigned char *)in.data() + off;
		zs.avail_in = (unsigned)l;
		off += l;
		call(s.flush);
		EXPECT_EQ(0u, zs.avail_in);
	}
	zs.next_in = (const unsigned char *)in.data() + off;
	zs.avail_in = (unsigned)(in.size() - off);
	call(Z_FINISH);
	EXPECT_EQ(in.size(), zs.total_in);
	EXPECT_EQ(gz.size(), zs.total_out);
	*b = bits_of(zs);
	EXPECT_EQ(Z_OK, z_deflateEnd(&zs));
	return (gz);
}

// Inflates a member handed over `piece` bytes at a time into windows of
// `window` bytes; the result of the last call in *rc.
std::string
inflate_pieces(const std::string &gz, size_t piece, size_t window, bits *b,
    int *rc)
{
	std::vector<unsigned char> out(window);
	std::string plain;
	z_stream zs;
	size_t off = 0;
	int r;

	memset(&zs, 0, sizeof zs);
	EXPECT_EQ(Z_OK, z_inflateInit2(&zs, 31));
	for (;;) {
		if (zs.avail_in == 0 && off < gz.size()) {
			size_t l = std::min(piece, gz.size() - off);
			zs.next_in = (const unsigned char *)gz.data() + off;
			zs.avail_in = (unsigned)l;
			off += l;
		}
		zs.next_out = out.data();
		zs.avail_out = (unsigned)window;
		r = z_inflate(&zs, Z_NO_FLUSH);
		plain.append((const char *)out.data(), window - zs.avail_out);
		if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR))
			break;
		if (r == Z_BUF_ERROR && off == gz.size() && zs.avail_in == 0)
			break;
	}
	*rc = r;
	*b = bits_of(zs);
	EXPECT_EQ(Z_OK, z_inflateEnd(&zs));
	return (plain);
}

std::string
random_text(std::mt19937 &rng, size_t n)
{
	// Words from a small alphabet compress; a run of noise does not.
	static const char *words[] = { "alpha ", "beta ", "gamma\n", "d",
	    "epsilon ", "zeta zeta ", "\x01\x02\xff" };
	std::string s;

	while (s.size() < n) {
		if (rng() % 16 == 0) {
			for (int i = 0; i < 40; i++)
				s.push_back((char)rng());
		} else {
			s += words[rng() % 7];
		}
	}
	s.resize(n);
	return (s);
}

} // namespace

TEST(QgzZ, init_checks_version_and_record_size)
{
	struct row {
		const char	*version;
		int		size;
		int		want;
	} rows[] = {
		{ "1.3", 136, Z_OK },
		{ "1.2.13", 136, Z_VERSION_ERROR },
		{ "2.0", 136, Z_VERSION_ERROR },
		{ nullptr, 136, Z_VERSION_ERROR },
		{ "1.3", 112, Z_VERSION_ERROR },
		{ "1.3", 137, Z_VERSION_ERROR },
	};

	EXPECT_EQ(136u, sizeof(z_stream));
	EXPECT_EQ(112u, offsetof(z_stream, start_bit));
	EXPECT_EQ(120u, offsetof(z_stream, stop_bit));
	EXPECT_EQ(128u, offsetof(z_stream, last_bit));
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.version ? r.version : "(null)") +
		    " " + std::to_string(r.size));
		z_stream zs;
		memset(&zs, 0, sizeof zs);
		EXPECT_EQ(r.want, z_inflateInit2_(&zs, 31, r.version, r.size));
		if (r.want == Z_OK) {
			EXPECT_EQ(Z_OK, z_inflateEnd(&zs));
		}
		memset(&zs, 0, sizeof zs);
		EXPECT_EQ(r.want, z_deflateInit2_(&zs, 6, Z_DEFLATED, 31, 8,
		    Z_DEFAULT_STRATEGY, r.version, r.size));
		if (r.want == Z_OK) {
			EXPECT_EQ(Z_OK, z_deflateEnd(&zs));
		}
	}
	// A stream of the other direction is not this call's.
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	ASSERT_EQ(Z_OK, z_deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, 0));
	EXPECT_EQ(Z_STREAM_ERROR, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ(Z_STREAM_ERROR, z_inflateEnd(&zs));
	EXPECT_EQ(Z_OK, z_deflateEnd(&zs));
	EXPECT_EQ(Z_STREAM_ERROR, z_deflate(&zs, Z_NO_FLUSH));
}

// "hello\n" as gzip -n writes it, the bytes known from the format.
TEST(QgzZ, inflate_results_and_the_known_member)
{
	static const unsigned char hello[] = {
		0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
		0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00,
		0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00,
	};
	unsigned char out[64];
	z_stream zs;

	memset(&zs, 0, sizeof zs);
	ASSERT_EQ(Z_OK, z_inflateInit2(&zs, 31));
	// Nothing to read: no progress.
	zs.next_out = out;
	zs.avail_out = sizeof out;
	EXPECT_EQ(Z_BUF_ERROR, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ(nullptr, zs.msg);
	// The header alone: progress, and the first block is known.
	zs.next_in = hello;
	zs.avail_in = 10;
	EXPECT_EQ(Z_OK, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ(80u, zs.start_bit);
	EXPECT_EQ(0u, zs.stop_bit);
	zs.avail_in = sizeof hello - 10;
	EXPECT_EQ(Z_STREAM_END, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ(Z_STREAM_END, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ(6u, zs.total_out);
	EXPECT_EQ(0, memcmp(out, "hello\n", 6));
	EXPECT_EQ((bits{ 80, 80, 138 }), bits_of(zs));
	EXPECT_EQ(0x363a3020UL, zs.adler);
	EXPECT_EQ(Z_OK, z_inflateEnd(&zs));

	// A window exactly as large as the plain bytes: the end code and
	// the trailer need no room, so the same call ends the member.
	memset(&zs, 0, sizeof zs);
	ASSERT_EQ(Z_OK, z_inflateInit2(&zs, 31));
	zs.next_in = hello;
	zs.avail_in = sizeof hello;
	zs.next_out = out;
	zs.avail_out = 6;
	EXPECT_EQ(Z_STREAM_END, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ((bits{ 80, 80, 138 }), bits_of(zs));
	EXPECT_EQ(Z_OK, z_inflateEnd(&zs));

	// Damage: zlib's message comes through.
	struct row {
		size_t		at;
		unsigned char	to;
		const char	*msg;
	} rows[] = {
		{ 0, 0x1e, "incorrect header check" },
		{ 2, 0x07, "unknown compression method" },
		{ 18, 0x21, "incorrect data check" },
		{ 22, 0x07, "incorrect length check" },
		{ 10, 0xff, "invalid block type" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.msg);
		unsigned char bad[sizeof hello];
		memcpy(bad, hello, sizeof bad);
		bad[r.at] = r.to;
		memset(&zs, 0, sizeof zs);
		ASSERT_EQ(Z_OK, z_inflateInit2(&zs, 31));
		zs.next_in = bad;
		zs.avail_in = sizeof bad;
		zs.next_out = out;
		zs.avail_out = sizeof out;
		EXPECT_EQ(Z_DATA_ERROR, z_inflate(&zs, Z_NO_FLUSH));
		ASSERT_NE(nullptr, zs.msg);
		EXPECT_STREQ(r.msg, zs.msg);
		EXPECT_EQ(Z_OK, z_inflateEnd(&zs));
	}
}

TEST(QgzZ, crc32_and_combine)
{
	const std::string check = "123456789";
	std::mt19937 rng(7);

	EXPECT_EQ(0UL, z_crc32(0, nullptr, 0));
	EXPECT_EQ(0xcbf43926UL, z_crc32(0,
	    (const unsigned char *)check.data(), (unsigned)check.size()));
	for (int i = 0; i < 50; i++) {
		std::string s = random_text(rng, rng() % 5000);
		size_t cut = s.empty() ? 0 : rng() % (s.size() + 1);
		const unsigned char *p = (const unsigned char *)s.data();
		unsigned long a = z_crc32(0, p, (unsigned)cut);
		unsigned long b = z_crc32(0, p + cut,
		    (unsigned)(s.size() - cut));
		EXPECT_EQ(z_crc32(0, p, (unsigned)s.size()),
		    z_crc32_combine(a, b, (long)(s.size() - cut)));
		EXPECT_EQ(z_crc32(0, p, (unsigned)s.size()),
		    z_crc32(a, p + cut, (unsigned)(s.size() - cut)));
	}
}

// The offsets deflate keeps equal those inflate finds, whatever the plan,
// the level and the pieces; inflating gives the input back.
TEST(QgzZ, offsets_of_deflate_equal_inflate)
{
	const int flushes[] = { Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH,
	    Z_BLOCK, Z_PARTIAL_FLUSH };
	std::mt19937 rng(41);

	for (int i = 0; i < 60; i++) {
		std::string in = random_text(rng,
		    i % 10 == 0 ? 0 : rng() % 70000);
		int level = i % 10, memlevel = 1 + (int)(rng() % 9);
		std::vector<step> plan;
		for (unsigned n = rng() % 8; n > 0; n--)
			plan.push_back({ rng() % 20000,
			    flushes[rng() % 5] });
		// zlib repeats flush markers into windows of six bytes or
		// less: with flushes a window has seven at least.
		size_t window = plan.empty() ? 1 + rng() % 97 :
		    7 + rng() % 91;
		SCOPED_TRACE("case " + std::to_string(i) + " level " +
		    std::to_string(level) + " size " +
		    std::to_string(in.size()));
		bits db, ib;
		int rc;
		std::string gz = deflate_plan(in, level, memlevel, plan,
		    i % 2 ? window : 65536, &db);
		EXPECT_LT(0u, db.start);
		EXPECT_LE(db.start, db.last);
		EXPECT_LT(db.last, db.stop);
		EXPECT_LT(db.stop, 8 * gz.size());
		EXPECT_EQ(0u, db.start % 8);
		// The trailer starts at the byte after the deflate data.
		EXPECT_EQ(gz.size() - 8, (db.stop + 7) / 8);
		for (size_t piece : { gz.size(), (size_t)1, window }) {
			std::string back = inflate_pieces(gz, piece,
			    piece == 1 ? window : 65536, &ib, &rc);
			EXPECT_EQ(Z_STREAM_END, rc);
			EXPECT_EQ(db, ib) << "pieces of " << piece;
			EXPECT_TRUE(back == in);
		}
	}
}

// A member cut anywhere never ends; bytes after it are left unread.
TEST(QgzZ, truncated_and_trailing)
{
	std::mt19937 rng(3);
	std::string in = random_text(rng, 3000);
	bits db, ib;
	int rc;
	std::string gz = deflate_plan(in, 6, 8, {}, 65536, &db);

	for (size_t cut : { (size_t)0, (size_t)5, (size_t)10, gz.size() / 2,
	    gz.size() - 8, gz.size() - 1 }) {
		SCOPED_TRACE(cut);
		(void)inflate_pieces(gz.substr(0, cut), 7, 100, &ib, &rc);
		EXPECT_EQ(Z_BUF_ERROR, rc);
		// Only the trailer missing: the deflate data are all there.
		EXPECT_EQ(cut >= gz.size() - 8 ? db.stop : 0u, ib.stop);
	}
	unsigned char out[8192];
	std::string two = gz + "junk";
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	ASSERT_EQ(Z_OK, z_inflateInit2(&zs, 31));
	zs.next_in = (const unsigned char *)two.data();
	zs.avail_in = (unsigned)two.size();
	zs.next_out = out;
	zs.avail_out = sizeof out;
	EXPECT_EQ(Z_STREAM_END, z_inflate(&zs, Z_NO_FLUSH));
	EXPECT_EQ(4u, zs.avail_in);
	EXPECT_EQ(db, bits_of(zs));
	EXPECT_EQ(Z_OK, z_inflateEnd(&zs));
}
