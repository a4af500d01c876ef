// The blob module's seven encodings: the RFC 4648 vectors, random byte
// strings both ways against Python's base64, binascii and urllib.parse
// (blob_ref.py), texts split into pieces at every position, and length
// limits.
#include <stdint.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "py_oracle.h"
#include "qmod_env.h"

extern "C" {
#include "qmod_blob_if.h"
}

namespace {

// Joins the pieces into one strands argument and gives back the decoded bytes, or the failure text
// behind "(fail) ", so that a test can compare either outcome with a single string. The default
// length of 0 sets no limit.
std::string
decode(qmod_env &env, QCL_ENUM decs, std::vector<const char *> pieces,
    int64_t length = 0)
{
	struct strands s = { (int)pieces.size(), pieces.data() };
	QCL_BLOB b = qmod_decode(&env.ctx, decs, length, &s);
	if (b == NULL)
		return ("(fail) " + env.failure());
	// The length is passed because decoded data may hold zero bytes, at which a plain C string
	// would end.
	return (std::string(static_cast<const char *>(b->blob), b->len));
}

std::string
encode(qmod_env &env, QCL_ENUM encs, QCL_ENUM kase, const std::string &in)
{
	// The blob only points at the bytes of in, so it must not be used after in is gone.
	struct qrt_blob b = { 0, in.size(), in.data() };
	QCL_STRING s = qmod_encode(&env.ctx, encs, kase, &b);
	return (s != NULL ? s : "(fail) " + env.failure());
}

TEST(BlobCodecs, Rfc4648Vectors)
{
	static const char *const rows[][3] = {
		{ "", "", "" },
		{ "f", "Zg==", "66" },
		{ "fo", "Zm8=", "666F" },
		{ "foo", "Zm9v", "666F6F" },
		{ "foob", "Zm9vYg==", "666F6F62" },
		{ "fooba", "Zm9vYmE=", "666F6F6261" },
		{ "foobar", "Zm9vYmFy", "666F6F626172" },
	};

	for (const auto &r : rows) {
		qmod_env env;
		EXPECT_EQ(r[1], encode(env, qmod_enum_BASE64,
		    qmod_enum_DEFAULT, r[0]));
		EXPECT_EQ(r[2], encode(env, qmod_enum_HEX, qmod_enum_UPPER,
		    r[0]));
		EXPECT_EQ(r[0], decode(env, qmod_enum_BASE64, {r[1]}));
		EXPECT_EQ(r[0], decode(env, qmod_enum_HEX, {r[2]}));
	}
}

struct codec {
	const char	*name;
	QCL_ENUM	enc;
	QCL_ENUM	kase;
};

// In blob_ref.py's column order.
std::vector<codec>
codecs()
{
	return {
		{ "BASE64", qmod_enum_BASE64, qmod_enum_DEFAULT },
		{ "BASE64URL", qmod_enum_BASE64URL, qmod_enum_DEFAULT },
		{ "BASE64URLNOPAD", qmod_enum_BASE64URLNOPAD,
		  qmod_enum_DEFAULT },
		{ "BASE64CF", qmod_enum_BASE64CF, qmod_enum_DEFAULT },
		{ "HEX", qmod_enum_HEX, qmod_enum_LOWER },
		{ "HEX UPPER", qmod_enum_HEX, qmod_enum_UPPER },
		{ "URL", qmod_enum_URL, qmod_enum_LOWER },
		{ "URL UPPER", qmod_enum_URL, qmod_enum_UPPER },
	};
}

TEST(BlobCodecs, RandomAgainstPython)
{
	std::mt19937 rng(2026);
	std::vector<std::string> in;
	std::string hex;

	for (int i = 0; i < 10000; i++) {
		// Lengths run from 0 to 47, so empty strings and all three base64 remainders turn up.
		std::string b(rng() % 48, '\0');
		for (char &c : b)
			c = (char)(rng() & 0xff);
		in.push_back(b);
		// Unsigned matters here: a signed 0x80 would print as ffffff80 and be cut to ff by the
		// three-byte buffer.
		for (unsigned char c : b) {
			char x[3];
			snprintf(x, sizeof x, "%02x", c);
			hex += x;
		}
		hex += "\n";
	}
	std::vector<std::string> lines = py_oracle(
	    py_script("tests/qmod/blob/blob_ref.py"), hex);
	ASSERT_EQ(in.size(), lines.size());

	std::vector<codec> cs = codecs();
	unsigned bad = 0;
	// The count is looked at between strings, not between codecs, so a string that has been
	// started is still checked with all its codecs.
	for (size_t i = 0; i < in.size() && bad < 10; i++) {
		std::istringstream ss(lines[i]);
		for (const codec &c : cs) {
			std::string want;
			ss >> want;
			// The script writes () for an empty result, since >> skips blanks and would otherwise
			// take the next column's word.
			if (want == "()")
				want = "";
			qmod_env env;
			std::string got = encode(env, c.enc, c.kase, in[i]);
			// The decoder is given Python's text, not our encoder's, so that two errors which
			// cancel out can't pass.
			std::string back = decode(env, c.enc, {want.c_str()});
			if (got != want || back != in[i]) {
				bad++;
				ADD_FAILURE() << c.name << " #" << i << ": "
				    << got << " != " << want;
			}
		}
	}
}

// A text split anywhere into two or three pieces, with empty and missing
// pieces between, decodes as the whole; only a piece after one holding a
// padding character makes it illegal.
TEST(BlobCodecs, SplitIntoPieces)
{
	static const struct {
		QCL_ENUM dec;
		const char *text;
		// 0 means that the encoding has no padding character to look for.
		char pad;
	} rows[] = {
		{ qmod_enum_BASE64, "Zm9vYmFyYg==", '=' },
		{ qmod_enum_BASE64, "Zm9vYmFyYg", '=' },
		{ qmod_enum_BASE64URLNOPAD, "-_8AAQ", 0 },
		{ qmod_enum_BASE64CF, "-~8AAQ__", '_' },
		{ qmod_enum_HEX, "0aBcDeF12", 0 },
		{ qmod_enum_URL, "a%20b%2F%7e+c", 0 },
		{ qmod_enum_IDENTITY, "plain text", 0 },
	};

	for (const auto &r : rows) {
		qmod_env env;
		std::string t = r.text, whole = decode(env, r.dec, {r.text});
		// Without this stop a text that fails whole and in pieces alike would count as agreement.
		ASSERT_EQ(std::string::npos, whole.find("(fail)")) << r.text;
		// Both ends are included, so the outer pieces can be empty, and i == j makes the middle
		// one empty.
		for (size_t i = 0; i <= t.size(); i++)
			for (size_t j = i; j <= t.size(); j++) {
				std::string a = t.substr(0, i);
				std::string b = t.substr(i, j - i);
				std::string c = t.substr(j);
				std::vector<std::string> ne;
				for (const std::string &x : {a, b, c})
					if (!x.empty())
						ne.push_back(x);
				bool late = false;
				// Only pieces that hold text count, and the last may hold padding. Cutting
				// "Zm9vYmFyYg==" at 11 and 12 gives "Zm9vYmFyYg=" and "=", which must fail;
				// cutting at 12 and 12 leaves one piece, which must not.
				for (size_t k = 0; k + 1 < ne.size(); k++)
					late |= r.pad != 0 &&
					    ne[k].find(r.pad) !=
					    std::string::npos;
				qmod_env e;
				std::string got = decode(e, r.dec, {a.c_str(),
				    NULL, b.c_str(), "", c.c_str()});
				if (late)
					EXPECT_EQ(0u, got.find("(fail)"))
					    << r.text << " at " << i << ","
					    << j;
				else
					EXPECT_EQ(whole, got) << r.text
					    << " at " << i << "," << j;
			}
	}
}

TEST(BlobCodecs, LengthLimits)
{
	static const struct {
		QCL_ENUM dec;
		std::vector<const char *> in;
		// Counts encoded characters over all pieces together; zero or less means no limit. For
		// base64, 7 characters are a group of four and a rest of three, 3 + 2 = 5 bytes, "fooba";
		// 5 leave a single character over, too few bits for a byte, so the call fails. For hex, an
		// odd count acts as if a 0 stood in front: "abc" gives 0a bc.
		int64_t length;
		std::string want;
	} rows[] = {
		{ qmod_enum_BASE64, {"Zm9vYmFy"}, 4, "foo" },
		{ qmod_enum_BASE64, {"Zm9vYmFy"}, 6, "foob" },
		{ qmod_enum_BASE64, {"Zm9v", "YmFy"}, 7, "fooba" },
		{ qmod_enum_BASE64, {"Zm9vYmFy"}, 5, "(fail) qmod blob error: "
		  "cannot decode, illegal encoding beginning with \"Zm9vYmFy\"" },
		{ qmod_enum_BASE64, {"Zm9vYmFy"}, 100, "foobar" },
		{ qmod_enum_BASE64, {"Zm9vYmFy"}, -3, "foobar" },
		// The limit stops before what would be illegal.
		{ qmod_enum_BASE64, {"Zm9v!!"}, 4, "foo" },
		{ qmod_enum_HEX, {"abcd"}, 3, "\x0a\xbc" },
		{ qmod_enum_HEX, {"ab", "cd"}, 2, "\xab" },
		{ qmod_enum_HEX, {"abcd"}, 1, "\x0a" },
		{ qmod_enum_URL, {"%41%42"}, 3, "A" },
		{ qmod_enum_URL, {"%41", "%42"}, 4, "(fail) qmod blob error: "
		  "cannot decode, illegal encoding beginning with \"%41\"" },
		{ qmod_enum_IDENTITY, {"ab", "cd"}, 3, "abc" },
		{ qmod_enum_IDENTITY, {"ab", "cd"}, 0, "abcd" },
	};

	for (const auto &r : rows) {
		qmod_env env;
		EXPECT_EQ(r.want, decode(env, r.dec, r.in, r.length))
		    << r.in[0] << " " << r.length;
	}
}

}  // namespace
