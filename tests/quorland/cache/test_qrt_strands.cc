// Strands joined, compared, hashed and case-changed against plain string
// references, the value-to-text conversions at their limits, and blobs.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrt.h"
#include "qsa.h"
#include "qws.h"

#include "support/qcl/qrt_env.h"

namespace {

// A workspace with exactly `free` bytes (a multiple of 8) and nothing after
// its one canary byte, so a write past it reaches the sanitizer.
struct exact_ws {
	// Owns the bytes that ws hands out, so a string allocated from ws is valid only as long as
	// this object lives.
	std::unique_ptr<char[]>	mem;
	struct ws		ws;

	// A workspace needs some space: no room at all is 8 bytes taken.
	explicit exact_ws(unsigned free) :
	    mem(new char[(free > 0 ? free : 8) + 1]) {
		// For 16 free bytes 17 are allocated, the last for the canary. For 0 it is 9, and the
		// allocation below takes the 8 usable ones.
		WS_Init(&ws, "tst", mem.get(), (free > 0 ? free : 8) + 1);
		if (free == 0)
			(void)WS_Alloc(&ws, 8);
	}
};

// The failure text of the call so far, or "" when it did not fail; clears
// the failure and the log buffer for the next call.
std::string
take_failure(qrt_env &env)
{
	std::string r;

	for (const auto &rec : qrt_buffered(env.req->qsl))
		if (rec.tag == SLT_QCL_Error)
			r = rec.text;
	// Text and handling must agree: an error record without QCL_RET_FAIL, or the reverse, is
	// itself a test failure.
	EXPECT_EQ(r.empty() ? 0u : QCL_RET_FAIL, env.qpi.handling);
	// Both resets are needed. With handling left at QCL_RET_FAIL the next failure would go
	// unreported, and with old records left in the buffer it would be credited with their text.
	env.qpi.handling = 0;
	QSL_Setup(env.req->qsl, env.req_qsl_mem, sizeof env.req_qsl_mem);
	return (r);
}

std::string
show(const char *p)
{
	// Null is shown without quotes and the empty text as two quotes, so a table row can tell them
	// apart.
	return (p == nullptr ? "NULL" : std::string("\"") + p + "\"");
}

/*--------------------------------------------------------------------
 * The edge cases, one table.
 */

TEST(QrtStrands, EdgeCases)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	static const char *abc_parts[] = { "ab", nullptr, "c" };
	static const char *abc_other[] = { "", "abc" };
	static const char *ab[] = { "ab" };
	static const char *abc[] = { "abc" };
	static const char *empty[] = { "" };
	static const char *nothing[] = { nullptr, "", nullptr };
	static const char *upper[] = { "ABC" };
	static const char *lower[] = { "abc" };
	static const char *two[] = { "AB", "C" };
	static const struct strands s_abc_parts = { 3, abc_parts };
	static const struct strands s_abc_other = { 2, abc_other };
	static const struct strands s_ab = { 1, ab };
	static const struct strands s_abc = { 1, abc };
	static const struct strands s_empty = { 1, empty };
	static const struct strands s_nothing = { 3, nothing };
	static const struct strands s_upper = { 1, upper };
	static const struct strands s_lower = { 1, lower };
	static const struct strands s_two = { 2, two };
	static const unsigned char abc_bytes[] = { 'a', 'b', 'c' };

	static const struct {
		const char				*what;
		// Gets a private copy of the context and returns its result as text, which lets rows of
		// different types share one table.
		std::function<std::string(qrt_env &, struct qrt_ctx *)>	run;
		std::string				want;
		// The failure text expected from the call, empty when it must not fail. A row may want
		// both a value and a failure, as the overflowing INT does.
		std::string				fails;
	} t[] = {
		{ "compare parts with one text",
		  [](qrt_env &, struct qrt_ctx *) { return (std::to_string(
		  QRT_CompareStrands(&s_abc_parts, &s_abc_other))); }, "0", "" },
		{ "compare a shorter",
		  [](qrt_env &, struct qrt_ctx *) { return (std::to_string(
		  QRT_CompareStrands(&s_ab, &s_abc))); }, "-1", "" },
		{ "compare a longer",
		  [](qrt_env &, struct qrt_ctx *) { return (std::to_string(
		  QRT_CompareStrands(&s_abc, &s_ab))); }, "1", "" },
		{ "an empty part is true",
		  [](qrt_env &, struct qrt_ctx *) { return (std::to_string(
		  QRT_Strands2Bool(&s_empty))); }, "1", "" },
		{ "null parts only are false",
		  [](qrt_env &, struct qrt_ctx *) { return (std::to_string(
		  QRT_Strands2Bool(qrt_null_strands))); }, "0", "" },
		{ "an empty part joins to the empty text",
		  [](qrt_env &, struct qrt_ctx *c) { return (show(
		  QRT_StrandsWS(c->ws, nullptr, &s_empty))); }, "\"\"", "" },
		{ "nothing joins to the empty text, not null",
		  [](qrt_env &, struct qrt_ctx *c) { return (show(
		  QRT_STRANDS_string(c, &s_nothing))); }, "\"\"", "" },
		{ "upper case of upper case is the part itself",
		  [](qrt_env &, struct qrt_ctx *c) {
		  // The pointers are compared, not the texts: an unchanged single part must come back
		  // without a copy.
		  const char *p = QRT_UpperLowerStrands(c, &s_upper, 1);
		  return (std::string(p == upper[0] ? "same " : "new ") +
		  show(p)); }, "same \"ABC\"", "" },
		{ "upper case of lower case is new",
		  [](qrt_env &, struct qrt_ctx *c) {
		  const char *p = QRT_UpperLowerStrands(c, &s_lower, 1);
		  return (std::string(WS_Allocated(c->ws, p, -1) ? "ws " :
		  "not ws ") + show(p)); }, "ws \"ABC\"", "" },
		{ "two parts are joined though nothing changes",
		  [](qrt_env &, struct qrt_ctx *c) {
		  const char *p = QRT_UpperLowerStrands(c, &s_two, 1);
		  return (std::string(WS_Allocated(c->ws, p, -1) ? "ws " :
		  "not ws ") + show(p)); }, "ws \"ABC\"", "" },
		{ "no room but nothing to change",
		  [](qrt_env &, struct qrt_ctx *c) {
		  // This workspace dies with the lambda. That is fine because c is the copy made for this
		  // row, and nothing uses its ws afterwards.
		  exact_ws w(0);
		  c->ws = &w.ws;
		  const char *p = QRT_UpperLowerStrands(c, &s_upper, 1);
		  return (std::string(p == upper[0] ? "same " : "new ") +
		  show(p)); }, "same \"ABC\"", "" },
		{ "the letter to change beyond the room",
		  [](qrt_env &, struct qrt_ctx *c) {
		  // 16 capitals and then the "q", 17 characters for a room of 16. The one letter that
		  // needs changing is met only after the room is used up, so the scan has to go past the
		  // end of the room before it can tell that the call must fail.
		  static const char *p8[] = { "ABCDEFGHIJKLMNOPq" };
		  static const struct strands s8 = { 1, p8 };
		  exact_ws w(16);
		  c->ws = &w.ws;
		  return (show(QRT_UpperLowerStrands(c, &s8, 1))); },
		  "NULL", "Workspace overflow" },
		{ "INT 10^15 fails and is written",
		  [](qrt_env &, struct qrt_ctx *c) { return (show(
		  QRT_INT_string(c, 1000000000000000LL))); },
		  "\"1000000000000000\"",
		  "INT overflow converting to string (0x38d7ea4c68000)" },
		{ "REAL NaN fails with its %e text",
		  [](qrt_env &, struct qrt_ctx *c) { return (show(
		  QRT_REAL_string(c, NAN))); }, "\"nan\"",
		  "REAL overflow converting to string (nan)" },
		{ "an empty blob whatever the tag",
		  [](qrt_env &, struct qrt_ctx *c) {
		  // Length 0 gives the shared null blob, and the tag 0x1234 is dropped.
		  QCL_BLOB b = QRT_blob(c, "t", abc_bytes, 0, 0x1234);
		  return (std::string(b == qrt_null_blob ? "null blob" :
		  "other")); }, "null blob", "" },
		{ "the blob of abc",
		  [](qrt_env &, struct qrt_ctx *c) { return (show(
		  QRT_BLOB_string(c, QRT_blob(c, "t", abc_bytes, 3, 7)))); },
		  "\":YWJj:\"", "" },
	};

	for (const auto &r : t) {
		// A fresh copy, since some rows point ws at a local workspace. The copy still shares
		// handling and log with env, which is how take_failure sees what the row did.
		struct qrt_ctx c = ctx;

		EXPECT_EQ(r.want, r.run(env, &c)) << r.what;
		EXPECT_EQ(r.fails, take_failure(env)) << r.what;
	}
}

/*--------------------------------------------------------------------
 * Random strands against the plain concatenation.
 */

struct rnd_strands {
	// The storage behind p for parts that were not copied to the workspace.
	std::vector<std::string>	texts;
	std::vector<const char *>	p;
	struct strands			s;
	std::string			joined;
	// The number of parts with at least one character. It decides whether a join can return an
	// existing string or has to build a new one.
	int				nonempty = 0;
	// The pointer as passed in p, on the workspace or not, so that a reused part can be recognised
	// by address.
	const char			*first = nullptr;
};

// Parts drawn from a small alphabet (a byte above 0x7f included, so the
// comparison's sign matters), some null, some empty, some copied onto ws.
void
make_rnd(std::mt19937 &rng, struct ws *ws, rnd_strands &r)
{
	static const char alpha[] = "aAb\xe9";
	int n = (int)(rng() % 5);

	// All strings exist before the first c_str() is taken. Growing the vector later could move
	// them and leave dangling pointers in p.
	r.texts.assign(n, "");
	r.p.assign(n, nullptr);
	r.joined.clear();
	r.nonempty = 0;
	r.first = nullptr;
	for (int i = 0; i < n; i++) {
		// 0 leaves the part null, 1 makes it empty, and the other four values draw a length from 0
		// to 3.
		unsigned k = rng() % 6;
		if (k == 0)
			continue;
		size_t len = k == 1 ? 0 : rng() % 4;
		for (size_t j = 0; j < len; j++)
			r.texts[i] += alpha[rng() % 4];
		r.p[i] = r.texts[i].c_str();
		// About half of the parts go to the workspace, so both the reuse and the copy path of a
		// join are met.
		if (rng() % 2)
			r.p[i] = static_cast<const char *>(WS_Copy(ws, r.p[i], -1));
		if (len > 0) {
			r.nonempty++;
			if (r.first == nullptr)
				r.first = r.p[i];
		}
		r.joined += r.texts[i];
	}
	// s borrows the array of p and is valid until r is filled again.
	r.s.n = n;
	r.s.p = r.p.data();
}

// The difference of the first unequal bytes taken as signed, or -1 or 1 when one text is a prefix
// of the other. For byte 0xe9 against "a" that is -23 - 97 = -120, where unsigned bytes would give
// 136. The caller compares the exact value, not just the sign.
int
ref_compare(const std::string &a, const std::string &b)
{
	for (size_t i = 0; ; i++) {
		if (i == a.size() && i == b.size())
			return (0);
		if (i == a.size())
			return (-1);
		if (i == b.size())
			return (1);
		if (a[i] != b[i])
			return ((signed char)a[i] - (signed char)b[i]);
	}
}

TEST(QrtStrands, RandomAgainstConcatenation)
{
	// The fixed seed repeats the same sequence, so a failing round can be reproduced.
	std::mt19937 rng(20261212);
	rnd_strands a, b;

	for (int round = 0; round < 3000; round++) {
		// A new workspace for each round. At most eight parts of up to 4 bytes with their NUL are
		// copied there, which leaves ample room for the joins below.
		exact_ws w(1024);

		make_rnd(rng, &w.ws, a);
		make_rnd(rng, &w.ws, b);
		ASSERT_EQ(ref_compare(a.joined, b.joined),
		    QRT_CompareStrands(&a.s, &b.s)) << a.joined << "|" << b.joined;
		// Truth depends on a part being non-null, not on its length, so it cannot be read off the
		// joined text.
		bool any = false;
		for (const char *p : a.p)
			any = any || p != nullptr;
		ASSERT_EQ(any ? 1u : 0u, QRT_Strands2Bool(&a.s));

		// No prefix: the one part already on the workspace is reused.
		const char *j = QRT_StrandsWS(&w.ws, nullptr, &a.s);
		ASSERT_NE(nullptr, j);
		ASSERT_EQ(a.joined, j);
		// Three outcomes: nothing to join gives a text outside the workspace, a single part
		// already there comes back by its own address, and everything else is a new string on the
		// workspace.
		if (a.nonempty == 0)
			ASSERT_FALSE(WS_Allocated(&w.ws, j, -1));
		else if (a.nonempty == 1 && WS_Allocated(&w.ws, a.first, -1))
			ASSERT_EQ(a.first, j);
		else
			ASSERT_TRUE(WS_Allocated(&w.ws, j, -1) && j != a.first);

		// A prefix on the workspace with nothing after it is reused;
		// one elsewhere is copied, and anything after it joined.
		const char *pfx_ws = static_cast<const char *>(
		    WS_Copy(&w.ws, "pre", -1));
		const char *k = QRT_StrandsWS(&w.ws, pfx_ws, &a.s);
		ASSERT_EQ("pre" + a.joined, k);
		if (a.nonempty == 0)
			ASSERT_EQ(pfx_ws, k);
		else
			ASSERT_NE(pfx_ws, k);
		// This "pre" is a literal outside the workspace, so the result must be a copy even when
		// the strands add nothing.
		k = QRT_StrandsWS(&w.ws, "pre", &a.s);
		ASSERT_EQ("pre" + a.joined, k);
		ASSERT_TRUE(WS_Allocated(&w.ws, k, -1));

		// Into a buffer: room for the text and its NUL, or nothing.
		char buf[16];
		// Four parts of three characters make at most 12, or 13 bytes with the NUL, so sizes from
		// 1 to 16 cover both refusal and success.
		for (size_t dl = 1; dl <= sizeof buf; dl++) {
			char *e = QRT_Strands(buf, dl, &a.s);
			if (a.joined.size() + 1 > dl) {
				ASSERT_EQ(nullptr, e) << dl;
				continue;
			}
			// Success returns the address just past the NUL: for "ab" that is buf + 3.
			ASSERT_EQ(buf + a.joined.size() + 1, e);
			ASSERT_EQ(a.joined, buf);
		}
	}
}

TEST(QrtStrands, JoinOverflowIsNull)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	// 10 and 6 characters fill the 16 bytes exactly, so only the NUL has no place.
	static const char *parts[] = { "0123456789", "abcdef" };
	static const struct strands s = { 2, parts };
	exact_ws w(16);

	ctx.ws = &w.ws;
	EXPECT_EQ(nullptr, QRT_STRANDS_string(&ctx, &s));
	EXPECT_EQ("Workspace overflow", take_failure(env));
	// Same overflow, but this function takes no context and can only return null. Reporting the
	// failure was the work of QRT_STRANDS_string above.
	EXPECT_EQ(nullptr, QRT_StrandsWS(&w.ws, nullptr, &s));

	// With 8-byte pointers the 16-byte record and its two pointers use up all 32 bytes, so the
	// second request must fail.
	exact_ws w2(32);
	struct strands *a = QRT_AllocStrandsWS(&w2.ws, 2);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(2, a->n);
	EXPECT_TRUE(WS_Allocated(&w2.ws, a->p, 2 * sizeof *a->p));
	EXPECT_EQ(nullptr, QRT_AllocStrandsWS(&w2.ws, 2));
}

/*--------------------------------------------------------------------
 * Case change at every room for every length: it succeeds exactly when
 * the text and its NUL fit, and never writes beyond the room.
 */

TEST(QrtStrands, UpperLowerAtEveryRoom)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	std::string src = "mIxEd-CaSe: 0123456789 abcdefghijklmnopqrstuvwxyz!";

	// Steps of 8 because exact_ws needs a multiple of 8. The source has 50 characters, 51 bytes
	// with the NUL, so at 56 even the whole text fits.
	for (unsigned room = 0; room <= 56; room += 8) {
		// Going to room + 2 tries, as far as the source reaches, the last length that fits and the
		// first three that do not.
		for (size_t len = 1; len <= room + 2 && len <= src.size(); len++) {
			for (int up = 0; up < 2; up++) {
				std::string text = src.substr(0, len);
				std::string want = text;
				for (char &c : want)
					c = (char)(up ? toupper(c) : tolower(c));
				const char *parts[] = { text.c_str() };
				const struct strands s = { 1, parts };
				exact_ws w(room);

				ctx.ws = &w.ws;
				const char *p = QRT_UpperLowerStrands(&ctx, &s,
				    up);
				WS_Assert(&w.ws);
				// Nothing to change, as for "m" in lower case: the input itself comes back,
				// whatever the room.
				if (want == text) {
					ASSERT_EQ(text.c_str(), p);
					ASSERT_EQ("", take_failure(env));
					continue;
				}
				// In a room of 8, length 7 fits with its NUL and length 8 does not.
				if (len + 1 > room) {
					ASSERT_EQ(nullptr, p) << room << " " << len;
					ASSERT_EQ("Workspace overflow",
					    take_failure(env));
					// A failed call must give back all it had reserved. Releasing 0 bytes then
					// closes the reservation made by this check.
					ASSERT_EQ(room, WS_ReserveAll(&w.ws));
					WS_Release(&w.ws, 0);
					continue;
				}
				ASSERT_NE(nullptr, p) << room << " " << len;
				ASSERT_EQ(want, p);
				ASSERT_EQ("", take_failure(env));
				// Exactly the text and its NUL were kept.
				ASSERT_EQ(room - ((len + 1 + 7) & ~7U),
				    WS_ReserveAll(&w.ws));
				// What is kept is rounded up to 8: length 5 needs 6 bytes and takes 8, which
				// leaves 8 of a room of 16.
				WS_Release(&w.ws, 0);
			}
		}
	}
}

/*--------------------------------------------------------------------
 * Hashing against Python's hashlib.
 */

TEST(QrtStrands, Hash32AgainstHashlib)
{
	// Null and empty parts must add nothing to the hash: the first two rows both hash the empty
	// text, and the next two both hash "Hello World".
	static const std::vector<std::vector<const char *>> t = {
		{},
		{ "" },
		{ "Hello", nullptr, "", " World" },
		{ "Hello World" },
		{ "a", "b", "c", "d" },
		{ "\xe9t\xe9", nullptr },
		{ "/index.html", "www.example.com" },
	};
	// Reads one hex line per row and prints the last four digest bytes as a little-endian number.
	// The [:-1] drops the empty piece after the final newline, while a blank line inside the input
	// still counts as an empty text.
	const std::string script = "import hashlib,sys\n"
	    "for l in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
	    "    d = hashlib.sha256(bytes.fromhex(l)).digest()\n"
	    "    print(int.from_bytes(d[-4:], 'little'))\n";
	std::string input;

	for (const auto &parts : t) {
		for (const char *p : parts)
			for (const char *c = p; c != nullptr && *c; c++) {
				// Two digits and a NUL. The cast to unsigned char below matters for 0xe9, which as
				// a negative char would be widened to ffffffe9.
				char h[3];
				snprintf(h, sizeof h, "%02x", (unsigned char)*c);
				input += h;
			}
		// Written for empty rows too, so the output lines stay in step with the table.
		input += "\n";
	}
	char tmpl[] = "/tmp/qrt_hash.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	const std::string dir = tmpl;
	FILE *w = fopen((dir + "/hash.py").c_str(), "w");
	ASSERT_NE(nullptr, w);
	fputs(script.c_str(), w);
	fclose(w);
	w = fopen((dir + "/in").c_str(), "w");
	ASSERT_NE(nullptr, w);
	fputs(input.c_str(), w);
	fclose(w);
	std::string cmd = "python3 " + dir + "/hash.py " + dir + "/in";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, f);
	for (const auto &parts : t) {
		unsigned long want;
		ASSERT_EQ(1, fscanf(f, "%lu", &want));
		std::vector<const char *> p(parts);
		const struct strands s = { (int)p.size(), p.data() };
		EXPECT_EQ((uint32_t)want, QRT_HashStrands32(&s));
	}
	// The exit status of the pipeline: 0 means the script ran to its end.
	EXPECT_EQ(0, pclose(f));
	EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
}

/*--------------------------------------------------------------------
 * Values as text.
 */

TEST(QrtConvert, BlobBase64Rfc4648)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	// The lengths 0 to 6 pass through each padding case: none, two "=" and one. The colons frame
	// the text and stay even when it is empty.
	static const struct {
		const char	*in;
		const char	*out;
	} t[] = {
		{ "", "::" }, { "f", ":Zg==:" }, { "fo", ":Zm8=:" },
		{ "foo", ":Zm9v:" }, { "foob", ":Zm9vYg==:" },
		{ "fooba", ":Zm9vYmE=:" }, { "foobar", ":Zm9vYmFy:" },
	};

	for (const auto &r : t) {
		QCL_BLOB b = QRT_blob(&ctx, "v", r.in, strlen(r.in), 0x42);
		ASSERT_NE(nullptr, b);
		if (*r.in != '\0') {
			EXPECT_EQ(0x42u, b->type);
			// The addresses are compared: the blob refers to the caller's bytes, so they must
			// outlive it.
			EXPECT_EQ(r.in, b->blob);
			EXPECT_EQ(strlen(r.in), b->len);
		} else {
			EXPECT_EQ(QRT_NULL_BLOB_TYPE, b->type);
			EXPECT_EQ(nullptr, b->blob);
		}
		EXPECT_STREQ(r.out, QRT_BLOB_string(&ctx, b));
	}
	// A null blob gives a null string and is not a failure of the call.
	EXPECT_EQ(nullptr, QRT_BLOB_string(&ctx, nullptr));
	EXPECT_EQ("", take_failure(env));

	// Room for the blob record and not for its text.
	exact_ws w(sizeof(struct qrt_blob));
	ctx.ws = &w.ws;
	EXPECT_EQ(nullptr, QRT_BLOB_string(&ctx, QRT_blob(&ctx, "v", "foo", 3,
	    0)));
	// The conversion returns null without failing the call; only the overflow mark of the
	// workspace tells. QRT_blob below does fail, and names the blob it was making.
	EXPECT_EQ("", take_failure(env));
	EXPECT_TRUE(WS_Overflowed(ctx.ws));
	EXPECT_EQ(nullptr, QRT_blob(&ctx, "my blob", "foo", 3, 0));
	EXPECT_EQ("Workspace overflow (my blob)", take_failure(env));
}

TEST(QrtConvert, NumbersAtTheirLimits)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	// The limit is 15 digits on either side. One step past it the call fails but still returns the
	// text, and the message shows the value as 64-bit two's complement hex.
	static const struct {
		int64_t		v;
		const char	*text;
		const char	*fails;
	} ints[] = {
		{ 0, "0", "" },
		{ 999999999999999LL, "999999999999999", "" },
		{ -999999999999999LL, "-999999999999999", "" },
		{ 1000000000000000LL, "1000000000000000",
		  "INT overflow converting to string (0x38d7ea4c68000)" },
		{ -1000000000000000LL, "-1000000000000000",
		  "INT overflow converting to string (0xfffc72815b398000)" },
	};
	for (const auto &r : ints) {
		EXPECT_EQ(*r.fails == '\0' ? 1u : 0u, QRT_INT_is_valid(r.v));
		EXPECT_STREQ(r.text, QRT_INT_string(&ctx, r.v));
		EXPECT_EQ(r.fails, take_failure(env)) << r.v;
	}

	const double lim = 999999999999.999;
	// The neighbours of the limit differ from it by about 0.0001, so three decimals print the same
	// text although the value is already out of range.
	static const struct {
		double		v;
		const char	*text;
		const char	*fails;
	} reals[] = {
		{ 0.0005, "0.001", "" },
		{ lim, "999999999999.999", "" },
		{ -lim, "-999999999999.999", "" },
		{ nextafter(lim, INFINITY), "999999999999.999",
		  "REAL overflow converting to string (1.000000e+12)" },
		{ nextafter(-lim, -INFINITY), "-999999999999.999",
		  "REAL overflow converting to string (-1.000000e+12)" },
		{ NAN, "nan", "REAL overflow converting to string (nan)" },
	};
	for (const auto &r : reals) {
		EXPECT_EQ(*r.fails == '\0' ? 1u : 0u, QRT_REAL_is_valid(r.v));
		EXPECT_STREQ(r.text, QRT_REAL_string(&ctx, r.v));
		EXPECT_EQ(r.fails, take_failure(env)) << r.v;
	}

	// Far more digits than any fixed buffer would hold.
	const char *big = QRT_REAL_string(&ctx, 1e300);
	ASSERT_NE(nullptr, big);
	// 301 digits before the point and 4 characters from the point on. The leading digits are those
	// of the double nearest to 1e300, hence not a 1 followed by zeros.
	EXPECT_EQ(305u, strlen(big));
	EXPECT_EQ(0, strncmp(big, "1000000000000000052504760255204420", 34));
	EXPECT_STREQ(".000", big + 301);
	EXPECT_EQ("REAL overflow converting to string (1.000000e+300)",
	    take_failure(env));
	exact_ws w(64);
	ctx.ws = &w.ws;
	// 64 bytes cannot hold the text, so the result is null, yet the failure reported is the range
	// of the value and not the lack of room.
	EXPECT_EQ(nullptr, QRT_REAL_string(&ctx, 1e300));
	EXPECT_EQ("REAL overflow converting to string (1.000000e+300)",
	    take_failure(env));
	exact_ws w0(0);
	ctx.ws = &w0.ws;
	// A valid number without room gives null and leaves the call unfailed.
	EXPECT_EQ(nullptr, QRT_INT_string(&ctx, 1));
	EXPECT_EQ("", take_failure(env));
}

TEST(QrtConvert, TimeAddressDirectorAndTruth)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	struct sockaddr_in sin;
	struct sockaddr_in6 sin6;
	char sabuf[2][128];

	EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT",
	    QRT_TIME_string(&ctx, 784111777));
	EXPECT_EQ("", take_failure(env));
	EXPECT_EQ(nullptr, QRT_TIME_string(&ctx, NAN));
	EXPECT_EQ("Unformatable QCL_TIME", take_failure(env));

	// The length is a variable of the library, so the buffers are checked before QSA_Build writes
	// into them.
	ASSERT_GE(sizeof sabuf[0], qsa_suckaddr_len);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons(80);
	ASSERT_EQ(1, inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr));
	memset(&sin6, 0, sizeof sin6);
	sin6.sin6_family = AF_INET6;
	ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr));
	const struct suckaddr *v4 = QSA_Build(sabuf[0],
	    (const struct sockaddr *)&sin, sizeof sin);
	const struct suckaddr *v6 = QSA_Build(sabuf[1],
	    (const struct sockaddr *)&sin6, sizeof sin6);
	const char *p = QRT_IP_string(&ctx, v4);
	EXPECT_STREQ("192.0.2.7", p);
	EXPECT_TRUE(WS_Allocated(ctx.ws, p, -1));
	EXPECT_STREQ("2001:db8::1", QRT_IP_string(&ctx, v6));
	EXPECT_EQ("", take_failure(env));
	EXPECT_EQ(nullptr, QRT_IP_string(&ctx, nullptr));
	EXPECT_EQ("QRT_IP_string: Illegal IP", take_failure(env));

	// Too small for either text: the address needs 12 bytes with its NUL and the date 30.
	exact_ws w(8);
	ctx.ws = &w.ws;
	EXPECT_EQ(nullptr, QRT_IP_string(&ctx, v6));
	EXPECT_EQ(nullptr, QRT_TIME_string(&ctx, 784111777));
	EXPECT_EQ("Workspace overflow", take_failure(env));

	struct director d = { DIRECTOR_MAGIC, nullptr, "be1", nullptr, nullptr };
	EXPECT_STREQ("be1", QRT_BACKEND_string(&d));
	EXPECT_EQ(nullptr, QRT_BACKEND_string(nullptr));
	// Whatever is not 0 counts as true, not just 1.
	EXPECT_STREQ("true", QRT_BOOL_string(2));
	EXPECT_STREQ("false", QRT_BOOL_string(0));

	// A null on either side gives 1, so the result means "different" there and says nothing about
	// order.
	EXPECT_EQ(1, QRT_strcmp(nullptr, "a"));
	EXPECT_EQ(1, QRT_strcmp("a", nullptr));
	EXPECT_EQ(0, QRT_strcmp("a", "a"));
	EXPECT_GT(0, QRT_strcmp("a", "b"));
	char mv[] = "abcdef";
	// Source and target overlap by three bytes. A plain forward copy would smear the first letter
	// into "aaaaaf".
	QRT_memmove(mv + 1, mv, 4);
	EXPECT_STREQ("aabcdf", mv);
}

} // namespace
