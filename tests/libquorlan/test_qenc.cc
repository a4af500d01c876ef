// Base64: RFC 4648 vectors, random data against libsodium's encoder, and the
// strict decoder's answers to malformed texts.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "qenc.h"
#include "qsb.h"

static std::string
enc(const std::string &in)
{
	struct qsb *sb = QSB_new_auto();
	std::string r;

	EXPECT_NE(sb, nullptr);
	QENC_Encode_Base64(sb, in.data(), in.size());
	EXPECT_EQ(QSB_finish(sb), 0);
	r.assign(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
	return (r);
}

// Decodes with an explicit end; returns the stop offset (-1 for success)
// and the bytes appended.
static long
dec(const std::string &in, std::string *out)
{
	struct qsb *sb = QSB_new_auto();
	const char *r;

	EXPECT_NE(sb, nullptr);
	r = QENC_Decode_Base64(sb, in.data(), in.data() + in.size());
	EXPECT_EQ(QSB_finish(sb), 0);
	out->assign(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
	return (r == nullptr ? -1 : (long)(r - in.data()));
}

TEST(QENC, Rfc4648VectorsBothWays)
{
	static const struct { std::string raw; const char *b64; } t[] = {
		{ "", "" },
		{ "f", "Zg==" },
		{ "fo", "Zm8=" },
		{ "foo", "Zm9v" },
		{ "foob", "Zm9vYg==" },
		{ "fooba", "Zm9vYmE=" },
		{ "foobar", "Zm9vYmFy" },
		{ "\xfb\xff", "+/8=" },
		{ std::string("\xaa\xb0\x00", 3), "qrAA" },
	};

	for (const auto &v : t) {
		std::string out;
		EXPECT_EQ(enc(v.raw), v.b64);
		EXPECT_EQ(dec(v.b64, &out), -1) << v.b64;
		EXPECT_EQ(out, v.raw) << v.b64;
	}
}

TEST(QENC, RandomDataMatchesLibsodium)
{
	std::mt19937 rng(4648);

	ASSERT_GE(sodium_init(), 0);
	for (size_t len = 0; len < 400; len++) {
		std::string raw(len, '\0');
		for (auto &c : raw)
			c = (char)rng();
		std::vector<char> want(sodium_base64_ENCODED_LEN(len,
		    sodium_base64_VARIANT_ORIGINAL));
		sodium_bin2base64(want.data(), want.size(),
		    (const unsigned char *)raw.data(), len,
		    sodium_base64_VARIANT_ORIGINAL);
		ASSERT_EQ(enc(raw), want.data()) << "length " << len;

		std::string out;
		ASSERT_EQ(dec(want.data(), &out), -1) << "length " << len;
		ASSERT_EQ(out, raw) << "length " << len;
	}
}

TEST(QENC, MalformedTexts)
{
	static const struct {
		std::string in;
		long stop;		// offset of the returned pointer
		std::string bytes;	// what was appended before it stopped
	} t[] = {
		{ "Zm9vY", 5, "foo" },		// five characters: open at the end
		{ "Zm9vYg=", 7, "foob" },	// padding cut short
		{ "Zh==", 1, "f" },		// non-zero bits before "=="
		{ "Zm9=", 2, "fo" },		// non-zero bits before "="
		{ "Zg==Zg==", 3, "f" },		// data after a padded group
		{ "Zg=a", 2, "f" },		// data after "=" in the group
		{ "Zg===", 4, "f" },		// padded group, then another "="
		{ "=", 0, "" },			// "=" first in a group
		{ "Z===", 1, "" },		// "=" second in a group
		{ "Zm9v====", 4, "foo" },	// "=" opening a new group
		{ "Zm 9v", 2, "f" },		// space
		{ "Zm9v\n", 4, "foo" },		// line break
		{ "Zm9v-_", 4, "foo" },		// URL-safe alphabet
		{ std::string("Zm\0v", 4), 2, "f" },	// NUL inside the span
		{ "Zm\xff" "v", 2, "f" },	// high byte
	};

	for (const auto &v : t) {
		std::string out;
		EXPECT_EQ(dec(v.in, &out), v.stop) << "input \"" << v.in << "\"";
		EXPECT_EQ(out, v.bytes) << "input \"" << v.in << "\"";
	}
}

TEST(QENC, EndFoundAtNul)
{
	struct qsb *sb = QSB_new_auto();
	static const char five[] = "Zm9vY";
	static const char ok[] = "Zm9vYmFy";

	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(QENC_Decode_Base64(sb, five, nullptr), five + 5);
	EXPECT_EQ(QENC_Decode_Base64(sb, ok, nullptr), nullptr);
	EXPECT_EQ(QENC_Decode_Base64(sb, "", nullptr), nullptr);
	ASSERT_EQ(QSB_finish(sb), 0);
	// Both decodes appended, after anything already in the buffer.
	EXPECT_STREQ(QSB_data(sb), "foofoobar");
	QSB_destroy(&sb);
}

TEST(QENC, EncodeStopsWhenBufferFull)
{
	struct qsb sb;
	char buf[11];

	// Room for two groups and a NUL; the third group is refused whole.
	QSB_init(&sb, buf, sizeof buf);
	QENC_Encode_Base64(&sb, "foobarfoo", 9);
	EXPECT_NE(QSB_error(&sb), 0);
	EXPECT_EQ(QSB_len(&sb), 8);
	EXPECT_EQ(std::string(buf, 8), "Zm9vYmFy");
	QSB_fini(&sb);
}
