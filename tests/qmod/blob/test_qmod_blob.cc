// The blob module's functions and objects called in-process: decoding and
// encoding with their failures, transcoding, comparing, measuring and
// cutting blobs, and objects that keep their encoded forms.
#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qmod_env.h"

extern "C" {
#include "qmod_blob_if.h"
}

namespace {

// Calls the blob functions directly and checks both the result and the failure text, where an
// empty text means that nothing failed. Most tables build a new qmod_env per row, so workspace use
// and failures of one case cannot colour the next. Input pieces go through strands_of, enum names
// through enc(), and results come back through bytes() for comparison. The BlobObject tests
// instead build one object with make(), ask it for several encodings and compare the returned
// pointers to see whether a text was kept; the last of them shares the object between threads.
std::string
bytes(QCL_BLOB b)
{
	if (b == NULL)
		return ("(null)");
	return (std::string(static_cast<const char *>(b->blob), b->len));
}

// decs by name, for tables.
QCL_ENUM
enc(const std::string &n)
{
	static const struct { const char *n; QCL_ENUM e; } t[] = {
		{ "BASE64", qmod_enum_BASE64 },
		{ "BASE64URL", qmod_enum_BASE64URL },
		{ "BASE64URLNOPAD", qmod_enum_BASE64URLNOPAD },
		{ "BASE64CF", qmod_enum_BASE64CF },
		{ "HEX", qmod_enum_HEX },
		{ "IDENTITY", qmod_enum_IDENTITY },
		{ "URL", qmod_enum_URL },
		{ "LOWER", qmod_enum_LOWER },
		{ "UPPER", qmod_enum_UPPER },
		{ "DEFAULT", qmod_enum_DEFAULT },
	};
	// Compares text, since n is a std::string. A name not in the table fails the test and gives
	// NULL, so a typing error in a row is reported here.
	for (const auto &r : t)
		if (n == r.n)
			return (r.e);
	ADD_FAILURE() << n;
	return (NULL);
}

// Being null, it cannot be mistaken for a wanted text, not even an empty one. Rows that use it
// leave wlen at 0, which is not looked at.
const char *ILLEGAL = nullptr;	// the decode fails as illegal

TEST(BlobDecode, Rows)
{
	static const struct {
		const char *decs;
		std::vector<const char *> in;
		// Counts encoded characters, not decoded bytes, and 0 takes the whole input. "abcd" with 3
		// reads "abc", whose odd digit count is filled with a leading zero: 0a bc. A length that
		// cuts an escape is illegal, as "a%20b" with 2 leaves "a%", while 4 leaves "a%20" and
		// gives "a ".
		int64_t length;
		const char *want;	// ILLEGAL: fails
		// Base64 sizes follow from 6 bits a character: "Zm9vYg" is 36 bits, so 4 bytes with 4 bits
		// over. "Zm9vY" is illegal because its fifth character alone holds too few bits for a
		// byte.
		size_t wlen;
	} rows[] = {
		{ "BASE64", {"Zm9vYg=="}, 0, "foob", 4 },
		{ "BASE64", {"Zm9vYg"}, 0, "foob", 4 },
		{ "BASE64", {"Zm9vYg="}, 0, "foob", 4 },
		{ "BASE64URLNOPAD", {"Zm9vYg=="}, 0, ILLEGAL, 0 },
		{ "BASE64URLNOPAD", {"Zm9vYg"}, 0, "foob", 4 },
		{ "BASE64", {"Zm9vY"}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Z"}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zm9v", "YmFy"}, 0, "foobar", 6 },
		{ "BASE64", {"Zm9vYg==", "Zg=="}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zm9vYg==", NULL, ""}, 0, "foob", 4 },
		// Nothing but padding after a padding character.
		{ "BASE64", {"Zg==Zg=="}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zm=9"}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zg==="}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zm9v="}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Z==="}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zm9v YmFy"}, 0, ILLEGAL, 0 },
		{ "BASE64", {"Zm9_"}, 0, ILLEGAL, 0 },
		{ "BASE64URL", {"-_-_"}, 0, "\xfb\xff\xbf", 3 },
		{ "BASE64CF", {"-~-~Zg__"}, 0, "\xfb\xff\xbf\x66", 4 },
		{ "BASE64CF", {"Zg=="}, 0, ILLEGAL, 0 },
		{ "HEX", {"abc"}, 0, "\x0a\xbc", 2 },
		{ "HEX", {"0xab"}, 0, ILLEGAL, 0 },
		{ "HEX", {"abcd"}, 3, "\x0a\xbc", 2 },
		{ "HEX", {"ab", "cd"}, 0, "\xab\xcd", 2 },
		{ "HEX", {"a", "bc"}, 0, "\x0a\xbc", 2 },
		{ "HEX", {"AbCd"}, 0, "\xab\xcd", 2 },
		// Every digit is checked, even beyond the length.
		{ "HEX", {"abcx"}, 2, ILLEGAL, 0 },
		{ "URL", {"a%2"}, 0, ILLEGAL, 0 },
		{ "URL", {"%zz"}, 0, ILLEGAL, 0 },
		{ "URL", {"a%"}, 0, ILLEGAL, 0 },
		{ "URL", {"a+b"}, 0, "a+b", 3 },
		{ "URL", {"%41%6a%6A"}, 0, "Ajj", 3 },
		{ "URL", {"a%", "20b"}, 0, "a b", 3 },
		{ "URL", {"a%20b"}, 2, ILLEGAL, 0 },
		{ "URL", {"a%20b"}, 4, "a ", 2 },
		{ "IDENTITY", {"ab", NULL, "cd"}, 3, "abc", 3 },
		{ "IDENTITY", {"a\xff"}, 0, "a\xff", 2 },
	};

	for (const auto &r : rows) {
		qmod_env env;
		// Pieces are decoded as one text, so digits pair across them: "a" and "bc" give 0a bc, and
		// a "%" may end one piece with its digits in the next.
		strands_of s(r.in);
		QCL_BLOB b = qmod_decode(&env.ctx, enc(r.decs), r.length,
		    &s.s);
		std::string where = std::string(r.decs) + " " +
		    (r.in.empty() || r.in[0] == NULL ? "" : r.in[0]);
		if (r.want == ILLEGAL) {
			EXPECT_EQ(nullptr, b) << where;
			EXPECT_EQ(std::string("qmod blob error: cannot decode, "
			    "illegal encoding beginning with \"") + r.in[0] +
			    "\"", env.failure()) << where;
			continue;
		}
		EXPECT_EQ("", env.failure()) << where;
		ASSERT_NE(nullptr, b) << where;
		// Built with an explicit length, so a result with extra bytes at the end does not pass.
		EXPECT_EQ(std::string(r.want, r.wlen), bytes(b)) << where;
		EXPECT_EQ(0xfade4faaU, b->type) << where;
		// Decoded in place: the bytes are on the workspace.
		EXPECT_TRUE(WS_Allocated(env.req->ws, b->blob,
		    (ssize_t)b->len)) << where;
	}
}

TEST(BlobDecode, EmptyAndFailures)
{
	qmod_env env;
	strands_of none({});
	strands_of nul({NULL, ""});

	// The comparison is of pointers: with no pieces, or only null and empty ones, the shared empty
	// blob itself comes back, not a new record of length 0.
	EXPECT_EQ(qrt_null_blob, qmod_decode(&env.ctx, enc("BASE64"), 0,
	    &none.s));
	EXPECT_EQ(qrt_null_blob, qmod_decode(&env.ctx, enc("HEX"), 0, &nul.s));
	EXPECT_EQ(qrt_null_blob, qmod_decode(&env.ctx, enc("URL"), 0, &nul.s));

	// A missing first piece is quoted as empty.
	strands_of bad({NULL, "%zz"});
	EXPECT_EQ(nullptr, qmod_decode(&env.ctx, enc("URL"), 0, &bad.s));
	EXPECT_EQ("qmod blob error: cannot decode, illegal encoding "
	    "beginning with \"\"", env.failure());
	// The first piece is quoted even when the fault is in another.
	strands_of bad2({"ab", "x"});
	EXPECT_EQ(nullptr, qmod_decode(&env.ctx, enc("HEX"), 0, &bad2.s));
	EXPECT_EQ("qmod blob error: cannot decode, illegal encoding "
	    "beginning with \"ab\"", env.failure());

	strands_of big({"0123456789abcdef0123456789abcdef"});
	// Leaves 8 bytes of workspace, too few for the 32 characters of big but exactly enough for the
	// 8 of small.
	ASSERT_EQ(8u, env.squeeze(8));
	EXPECT_EQ(nullptr, qmod_decode(&env.ctx, enc("IDENTITY"), 0, &big.s));
	EXPECT_EQ("qmod blob error: cannot decode, out of space",
	    env.failure());
	// The bytes fit, the blob's record does not.
	strands_of small({"01234567"});
	// Reaching the other message needs the failed call before it to have given its room back;
	// otherwise this one would run out of space for the bytes too.
	EXPECT_EQ(nullptr, qmod_decode(&env.ctx, enc("IDENTITY"), 0,
	    &small.s));
	EXPECT_EQ("Workspace overflow (blob.decode)", env.failure());
}

TEST(BlobEncode, Rows)
{
	static const struct {
		// DEFAULT means lower case for HEX and URL. The other encodings accept nothing but
		// DEFAULT, which the loop further down checks.
		const char *encs, *kase;
		std::string in;
		// The bytes fb ff are 16 bits, read as the values 62, 63 and 60 with two zero bits added.
		// That is "-_8" in BASE64URL and "-~8" in BASE64CF, which pads with "_" where the others
		// use "=".
		const char *want;
	} rows[] = {
		{ "HEX", "UPPER", "\xab\x01", "AB01" },
		{ "HEX", "LOWER", "\xab\x01", "ab01" },
		{ "HEX", "DEFAULT", "\xab\x01", "ab01" },
		{ "URL", "UPPER", " a/", "%20a%2F" },
		{ "URL", "LOWER", " a/", "%20a%2f" },
		{ "URL", "DEFAULT", "-._~Az09+", "-._~Az09%2b" },
		{ "BASE64", "DEFAULT", "foobar", "Zm9vYmFy" },
		{ "BASE64", "DEFAULT", "fooba", "Zm9vYmE=" },
		{ "BASE64URL", "DEFAULT", "\xfb\xff", "-_8=" },
		{ "BASE64URLNOPAD", "DEFAULT", "\xfb\xff", "-_8" },
		{ "BASE64CF", "DEFAULT", "\xfb\xff", "-~8_" },
		{ "IDENTITY", "DEFAULT", "a b", "a b" },
		{ "HEX", "UPPER", "", "" },
		{ "BASE64", "DEFAULT", "", "" },
	};

	for (const auto &r : rows) {
		qmod_env env;
		// The fields are type, length and data. The blob only points into the row, which is static
		// and so outlives the call.
		struct qrt_blob b = { 0, r.in.size(), r.in.data() };
		QCL_STRING s = qmod_encode(&env.ctx, enc(r.encs), enc(r.kase),
		    &b);
		EXPECT_STREQ(r.want, s) << r.encs << " " << r.kase;
		EXPECT_EQ("", env.failure());
	}

	qmod_env env;
	struct qrt_blob b = { 0, 2, "ab" };
	// A NULL blob gives NULL and an empty one gives "", and neither counts as a failure.
	EXPECT_EQ(nullptr, qmod_encode(&env.ctx, enc("HEX"), enc("LOWER"),
	    NULL));
	EXPECT_STREQ("", qmod_encode(&env.ctx, enc("HEX"), enc("LOWER"),
	    qrt_null_blob));
	EXPECT_EQ("", env.failure());
	for (const char *e : {"BASE64", "BASE64URL", "BASE64URLNOPAD",
	    "BASE64CF", "IDENTITY"})
		for (const char *k : {"LOWER", "UPPER"}) {
			EXPECT_EQ(nullptr, qmod_encode(&env.ctx, enc(e),
			    enc(k), &b));
			EXPECT_EQ(std::string("qmod blob error: case ") + k +
			    " is illegal with encoding " + e, env.failure());
		}
	// Out of room, also for the NUL alone.
	for (const char *e : {"HEX", "URL", "IDENTITY", "BASE64"}) {
		qmod_env small;
		// Eight plain letters need 9 bytes with the NUL as URL or IDENTITY, one more than there
		// is. HEX needs 17 and BASE64 13.
		std::string in(8, 'a');
		struct qrt_blob bb = { 0, in.size(), in.data() };
		ASSERT_EQ(8u, small.squeeze(8));
		EXPECT_EQ(nullptr, qmod_encode(&small.ctx, enc(e),
		    enc("DEFAULT"), &bb)) << e;
		EXPECT_EQ("qmod blob error: cannot encode, out of space",
		    small.failure()) << e;
	}
}

TEST(BlobTranscode, Rows)
{
	static const struct {
		const char *decs, *encs, *kase;
		// With 0 and the same base64 on both sides the pieces are only joined, so missing padding
		// stays missing. Any other length forces a decode and encode, even 8 for an 8-character
		// text: the "h" in "Zm9vYh==" carries a stray low bit that no byte uses, and it comes back
		// as "g". HEX and URL are rewritten even with 0, so "ABCD" becomes "abcd".
		int64_t length;
		std::vector<const char *> in;
		const char *want;	// nullptr: fails with err
		const char *err;
	} rows[] = {
		// Legal but not canonical: as it is without a length...
		{ "BASE64", "BASE64", "DEFAULT", 0, {"Zm9vYh=="}, "Zm9vYh==",
		  "" },
		// ... and made canonical with one.
		{ "BASE64", "BASE64", "DEFAULT", 8, {"Zm9vYh=="}, "Zm9vYg==",
		  "" },
		{ "BASE64", "BASE64", "DEFAULT", 0, {"Zm9v", "Yg"}, "Zm9vYg",
		  "" },
		{ "HEX", "HEX", "DEFAULT", 0, {"ABCD"}, "abcd", "" },
		{ "URL", "URL", "UPPER", 0, {"%7e%41"}, "~A", "" },
		{ "BASE64", "HEX", "UPPER", 0, {"Zm9vYmFy"}, "666F6F626172", "" },
		{ "HEX", "BASE64URLNOPAD", "DEFAULT", 0, {"fbff"}, "-_8", "" },
		{ "IDENTITY", "URL", "LOWER", 2, {"a/b"}, "a%2f", "" },
		{ "BASE64", "IDENTITY", "DEFAULT", 0, {}, "", "" },
		{ "BASE64", "BASE64", "DEFAULT", 0, {"Zm9vY"}, nullptr,
		  "qmod blob error: cannot decode, illegal encoding beginning "
		  "with \"Zm9vY\"" },
		{ "HEX", "BASE64", "UPPER", 0, {"ab"}, nullptr,
		  "qmod blob error: case UPPER is illegal with encoding "
		  "BASE64" },
	};

	for (const auto &r : rows) {
		qmod_env env;
		strands_of s(r.in);
		QCL_STRING t = qmod_transcode(&env.ctx, enc(r.decs),
		    enc(r.encs), enc(r.kase), r.length, &s.s);
		std::string where = std::string(r.decs) + ">" + r.encs;
		if (r.want == nullptr)
			EXPECT_EQ(nullptr, t) << where;
		else
			EXPECT_STREQ(r.want, t) << where;
		// Checked for rows that succeed as well, where err is empty, so a right text with a
		// failure beside it does not pass.
		EXPECT_EQ(r.err, env.failure()) << where;
	}
}

TEST(BlobCompare, SameEqualLength)
{
	qmod_env env;
	struct qrt_ctx *c = &env.ctx;
	static const char data[] = "abcabc";
	// a and a2 differ only in type, which neither comparison looks at.
	struct qrt_blob a = { 1, 3, data }, a2 = { 2, 3, data };
	// copy holds the same three letters at another address: equal, but not the same.
	struct qrt_blob copy = { 1, 3, data + 3 }, other = { 1, 3, "abd" };
	// nodata claims 3 bytes but has no pointer, so comparing it with a must give 0 without reading
	// through it.
	struct qrt_blob shorter = { 1, 2, data }, nodata = { 1, 3, NULL };

	static const struct {
		const struct qrt_blob *b1, *b2;
		unsigned same, equal;
	} rows[] = {
		{ &a, &a, 1, 1 },
		{ &a, &a2, 1, 1 },
		{ &a, &copy, 0, 1 },
		{ &a, &other, 0, 0 },
		{ &a, &shorter, 0, 0 },
		{ &a, &nodata, 0, 0 },
		{ &nodata, &nodata, 1, 1 },
		{ &a, NULL, 0, 0 },
		{ NULL, NULL, 1, 1 },
		{ qrt_null_blob, qrt_null_blob, 1, 1 },
	};
	for (const auto &r : rows) {
		EXPECT_EQ(r.same, qmod_same(c, r.b1, r.b2));
		// Repeated with the arguments swapped, so that a null or empty check made on one side only
		// would show.
		EXPECT_EQ(r.same, qmod_same(c, r.b2, r.b1));
		EXPECT_EQ(r.equal, qmod_equal(c, r.b1, r.b2));
		EXPECT_EQ(r.equal, qmod_equal(c, r.b2, r.b1));
	}
	EXPECT_EQ(3, qmod_length(c, &a));
	EXPECT_EQ(0, qmod_length(c, NULL));
	EXPECT_EQ(0, qmod_length(c, qrt_null_blob));
}

TEST(BlobSub, Rows)
{
	static const char data[] = "abcdef";
	const struct qrt_blob b = { 0x1234, 6, data };
	const char *size = "qmod blob error: size %jd from offset %jd requires "
	    "more bytes than blob length 6 in blob.sub()";
	static const struct {
		// A cut is allowed when neither number is negative and n + off is at most 6, so 0 bytes at
		// offset 6 is fine and at 7 is not. The row -6, 6 has a sum within range and must fail for
		// its sign alone; the INT64_MAX rows would overflow a plain signed sum.
		int64_t n, off;
		const char *want;	// nullptr: the size message
	} rows[] = {
		{ 2, 1, "bc" },
		{ 6, 0, "abcdef" },
		{ 1, 5, "f" },
		{ 0, 6, "" },
		{ 0, 0, "" },
		{ 7, 0, nullptr },
		{ 1, 6, nullptr },
		{ 0, 7, nullptr },
		{ -1, 2, nullptr },
		{ 2, -1, nullptr },
		{ -6, 6, nullptr },
		{ INT64_MAX, 1, nullptr },
		{ 1, INT64_MAX, nullptr },
	};

	for (const auto &r : rows) {
		qmod_env env;
		QCL_BLOB s = qmod_sub(&env.ctx, &b, r.n, r.off);
		if (r.want == nullptr) {
			char msg[256];
			snprintf(msg, sizeof msg, size, (intmax_t)r.n,
			    (intmax_t)r.off);
			EXPECT_EQ(nullptr, s) << r.n << " " << r.off;
			EXPECT_EQ(msg, env.failure());
			continue;
		}
		EXPECT_EQ("", env.failure());
		ASSERT_NE(nullptr, s);
		EXPECT_EQ(r.want, bytes(s)) << r.n << " " << r.off;
		// A cut of no bytes gives the shared empty blob, so the source's type is carried over only
		// when bytes are left.
		if (r.n == 0)
			EXPECT_EQ(qrt_null_blob, s);
		else
			EXPECT_EQ(0x1234u, s->type);
	}

	qmod_env env;
	// Length 3 without data counts as empty. Even size 0 at offset 0 is refused for such a blob,
	// though the same cut of b succeeds.
	struct qrt_blob nodata = { 0, 3, NULL };
	for (QCL_BLOB e : {(QCL_BLOB)NULL, qrt_null_blob,
	    (QCL_BLOB)&nodata}) {
		EXPECT_EQ(nullptr, qmod_sub(&env.ctx, e, 0, 0));
		EXPECT_EQ("qmod blob error: blob is empty in blob.sub()",
		    env.failure());
	}
}

class BlobObject : public ::testing::Test {
protected:
	qmod_env env;
	struct qmod_blob_blob *obj = nullptr;

	// The strands end with this call, so the later get and encode calls run when they are gone and
	// the object must not depend on them. "b1" is the name quoted when creation fails.
	void make(const char *decs, std::vector<const char *> in) {
		strands_of s(std::move(in));
		qmod_blob__init(&env.ctx, &obj, "b1", enc(decs), &s.s);
	}
	void TearDown() override {
		// Runs after each test of the fixture, also after IllegalText where creation failed, and
		// must leave the pointer null.
		qmod_blob__fini(&obj);
		EXPECT_EQ(nullptr, obj);
	}
};

TEST_F(BlobObject, EncodesOnceAndKeeps)
{
	make("HEX", {"ab", "01"});
	ASSERT_NE(nullptr, obj);
	QCL_BLOB b = qmod_blob_get(&env.ctx, obj);
	EXPECT_EQ("\xab\x01", bytes(b));
	EXPECT_EQ(0xfade4faaU, b->type);

	QCL_STRING l = qmod_blob_encode(&env.ctx, obj, enc("HEX"),
	    enc("LOWER"));
	EXPECT_STREQ("ab01", l);
	// Compares addresses, not text: a second encoding of the same bytes would read alike but fail
	// here. LOWER and DEFAULT share one kept text, while UPPER has its own.
	EXPECT_EQ(l, qmod_blob_encode(&env.ctx, obj, enc("HEX"),
	    enc("LOWER")));
	EXPECT_EQ(l, qmod_blob_encode(&env.ctx, obj, enc("HEX"),
	    enc("DEFAULT")));
	QCL_STRING u = qmod_blob_encode(&env.ctx, obj, enc("HEX"),
	    enc("UPPER"));
	EXPECT_STREQ("AB01", u);
	EXPECT_NE(l, u);
	EXPECT_EQ(u, qmod_blob_encode(&env.ctx, obj, enc("HEX"),
	    enc("UPPER")));
	QCL_STRING b64 = qmod_blob_encode(&env.ctx, obj, enc("BASE64"),
	    enc("DEFAULT"));
	// ab 01 is 16 bits, read as the values 42, 48 and 4 with two zero bits added: "q", "w", "E"
	// and one padding character.
	EXPECT_STREQ("qwE=", b64);
	EXPECT_EQ(b64, qmod_blob_encode(&env.ctx, obj, enc("BASE64"),
	    enc("DEFAULT")));
	// Kept off the workspace: they outlive the task.
	EXPECT_FALSE(env.req->ws->s <= b64 && b64 < env.req->ws->e);

	EXPECT_EQ(nullptr, qmod_blob_encode(&env.ctx, obj, enc("BASE64"),
	    enc("UPPER")));
	EXPECT_EQ("qmod blob error: case UPPER is illegal with encoding "
	    "BASE64", env.failure());
}

TEST_F(BlobObject, Empty)
{
	make("BASE64", {"", NULL});
	ASSERT_NE(nullptr, obj);
	EXPECT_EQ(0u, qmod_blob_get(&env.ctx, obj)->len);
	for (const char *e : {"HEX", "URL", "BASE64", "IDENTITY"})
		EXPECT_STREQ("", qmod_blob_encode(&env.ctx, obj, enc(e),
		    enc("DEFAULT"))) << e;
	EXPECT_STREQ("", qmod_blob_encode(&env.ctx, obj, enc("URL"),
	    enc("UPPER")));
	EXPECT_EQ("", env.failure());
}

TEST_F(BlobObject, IllegalText)
{
	// The bad character is in the second piece, yet the message quotes the first.
	make("BASE64", {"Zm9", "v!"});
	EXPECT_EQ("qmod blob error: cannot create blob b1, illegal encoding "
	    "beginning with \"Zm9\"", env.failure());
}

// Threads asking for every encoding at once all get one text per
// encoding and case.
TEST_F(BlobObject, SharedByThreads)
{
	// The order matters at the end of the test, where entries 7 and 8 are taken to be URL in lower
	// and upper case.
	static const char *encs[][2] = {
		{"BASE64", "DEFAULT"}, {"BASE64URL", "DEFAULT"},
		{"BASE64URLNOPAD", "DEFAULT"}, {"BASE64CF", "DEFAULT"},
		{"HEX", "LOWER"}, {"HEX", "UPPER"}, {"IDENTITY", "DEFAULT"},
		{"URL", "LOWER"}, {"URL", "UPPER"},
	};
	static const size_t N = sizeof encs / sizeof *encs;
	make("IDENTITY", {"some bytes / to encode ~"});
	// Sized in full before any thread starts. Each thread writes only its own row, so the results
	// need no lock.
	std::vector<std::vector<QCL_STRING>> got(8,
	    std::vector<QCL_STRING>(N));
	std::vector<std::thread> th;
	for (size_t t = 0; t < got.size(); t++)
		th.emplace_back([&, t]() {
			// Each thread has its own context, which leaves the object as the state they contend
			// for. This env ends with the thread, so the texts read after the join must belong to
			// the object.
			qmod_env e;
			for (size_t k = 0; k < N; k++) {
				// Shifts the starting point by thread: with 9 entries, thread 2 begins at entry 2
				// and ends at entry 1. Different encodings are thus asked for first at about the
				// same time.
				size_t i = (k + t) % N;
				got[t][i] = qmod_blob_encode(&e.ctx, obj,
				    enc(encs[i][0]), enc(encs[i][1]));
			}
		});
	// The joins must come before got is read, since they order the threads' writes before the
	// comparisons.
	for (std::thread &t : th)
		t.join();
	// The rows hold pointers, so two threads that each made their own copy of an encoding would
	// fail here even with equal text.
	for (size_t t = 1; t < got.size(); t++)
		EXPECT_EQ(got[0], got[t]);
	EXPECT_STREQ("some%20bytes%20%2f%20to%20encode%20~", got[0][7]);
	EXPECT_STREQ("some%20bytes%20%2F%20to%20encode%20~", got[0][8]);
}

}  // namespace
