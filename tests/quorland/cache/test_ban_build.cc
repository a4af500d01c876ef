// The ban builder: the bytes of a ban record, the flags and the exact
// refusals of each field and operator, and what a commit does to the list
// (duplicates, counters).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ban_fixture.h"

namespace {

class BanBuild : public ::testing::Test {
protected:
	struct stevedore *stv = ban_env();
	hsh_wrk w;

	void SetUp() override {
		ban_settle(w.wrk);
	}
};

std::string
hex(const uint8_t *p, unsigned len)
{
	std::string r;
	char b[4];

	for (unsigned u = 0; u < len; u++) {
		snprintf(b, sizeof b, "%s%02x", u ? " " : "", p[u]);
		r += b;
	}
	return (r);
}

TEST_F(BanBuild, Golden)
{
	struct ban *b = ban_must({"req.url", "==", "/"});

	ASSERT_EQ(35u, ban_len(b->spec));
	// The time aside: the head, the field, seven padding bytes, the lump
	// head, "/" and its NUL, the operator.
	EXPECT_EQ("00 00 00 23 01 00 00 00 18 ff ff ff ff ff ff ff "
	    "00 00 00 02 00 00 00 00 2f 00 10", hex(b->spec + 8, 27));
	EXPECT_EQ(19u, b->tests_len);
	EXPECT_EQ(BAN_F_REQ, b->flags);
	double now = QTIM_real();
	EXPECT_LE(ban_time(b->spec), now);
	EXPECT_GT(ban_time(b->spec), now - 60);
	// The lump's data is 8-byte aligned in memory.
	EXPECT_EQ(0u, ((uintptr_t)b->spec + 32) & 7);
}

TEST_F(BanBuild, TriplesToFlagsOrErrors)
{
	std::string h126(126, 'h'), h127(127, 'h');
	struct row {
		std::vector<std::string> w;
		unsigned	flags;		// when accepted
		std::string	err;
	} rows[] = {
		{ {"req.url", "~", "^/a"}, BAN_F_REQ, "" },
		{ {"req.http.Host", "!=", "x"}, BAN_F_REQ | BAN_F_HTTP, "" },
		{ {"obj.status", "!~", "^2"}, BAN_F_OBJ, "" },
		{ {"obj.http.X", "==", ""}, BAN_F_OBJ | BAN_F_HTTP, "" },
		{ {"obj.ttl", ">=", "1h"},
		  BAN_F_OBJ | BAN_F_DURATION | BAN_F_NODEDUP, "" },
		{ {"obj.age", "<", "90s"},
		  BAN_F_OBJ | BAN_F_DURATION | BAN_F_NODEDUP, "" },
		{ {"obj.grace", "<=", "250ms"}, BAN_F_OBJ | BAN_F_DURATION, "" },
		{ {"obj.keep", ">", "1.5s"}, BAN_F_OBJ | BAN_F_DURATION, "" },
		{ {"req.url", "==", "/a", "&&", "obj.status", "==", "200"},
		  BAN_F_REQ | BAN_F_OBJ, "" },
		{ {"req.http." + h126, "==", "x"}, BAN_F_REQ | BAN_F_HTTP, "" },
		{ {"req.http." + h127, "==", "x"}, 0,
		  "Header name too long: \"req.http." + h127 + "\"" },
		{ {"req.http.", "==", "x"}, 0,
		  "Missing header name: \"req.http.\"" },
		{ {"obj.http.", "~", "x"}, 0,
		  "Missing header name: \"obj.http.\"" },
		{ {"req.httpfoo", "==", "x"}, 0,
		  "Unknown or unsupported field \"req.httpfoo\"" },
		{ {"req.URL", "==", "x"}, 0,
		  "Unknown or unsupported field \"req.URL\"" },
		{ {"obj.ttl", "~", "1h"}, 0,
		  "expected conditional (==, !=, >, >=, < or <=) got \"~\"" },
		{ {"req.url", ">", "/"}, 0,
		  "expected conditional (==, !=, ~ or !~) got \">\"" },
		{ {"req.url", "=", "/"}, 0,
		  "expected conditional (==, !=, ~ or !~) got \"=\"" },
		{ {"obj.grace", "==", "10"}, 0,
		  "expected duration <n.nn>[ms|s|m|h|d|w|y] got \"10\"" },
		{ {"obj.keep", "==", "s"}, 0,
		  "expected duration <n.nn>[ms|s|m|h|d|w|y] got \"s\"" },
		// Past what a listing can show exactly, either sign.
		{ {"obj.ttl", ">", "999999999999999y"}, 0,
		  "Duration out of range: \"999999999999999y\"" },
		{ {"obj.age", "<", "-285617y"}, 0,
		  "Duration out of range: \"-285617y\"" },
		{ {"obj.keep", "==", "9007199254741s"}, 0,
		  "Duration out of range: \"9007199254741s\"" },
		{ {"req.url", "~", "("}, 0,
		  "Regex compile error: missing closing parenthesis" },
		// The first error wins; a later valid test changes nothing.
		{ {"a", "==", "b", "&&", "obj.ttl", "~", "1"}, 0,
		  "Unknown or unsupported field \"a\"" },
		{ {"req.url", "<", "/", "&&", "req.url", "==", "/"}, 0,
		  "expected conditional (==, !=, ~ or !~) got \"<\"" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.w[0] + " " + r.w[1] + " " + r.w[2]);
		uint64_t added = ban_counter(&QSC_C_main->bans_added);
		std::string e = ban_add(r.w);
		EXPECT_EQ(r.err, e);
		if (!r.err.empty()) {
			EXPECT_EQ(added, ban_counter(&QSC_C_main->bans_added));
			continue;
		}
		struct ban *b = ban_start_load();
		EXPECT_EQ(r.flags, b->flags);
		EXPECT_EQ(r.flags, b->spec[BANS_FLAGS]);
		// Decoding walks to exactly the end.
		const uint8_t *p = b->spec + BANS_HEAD_LEN;
		struct ban_test bt;
		unsigned n = 0;
		while (p < b->spec + ban_len(b->spec)) {
			ban_iter(&p, &bt);
			n++;
		}
		EXPECT_EQ(b->spec + ban_len(b->spec), p);
		EXPECT_EQ((r.w.size() + 1) / 4, n);
	}
}

// A duration lists as it was stored: a negative one keeps its sign, and
// the largest accepted values keep every unit and millisecond.
TEST_F(BanBuild, DurationsListAsStored)
{
	struct row {
		const char	*field, *arg, *listed;
	} rows[] = {
		{ "obj.grace", "-9s", "obj.grace > -9s" },
		{ "obj.ttl", "-1.5s", "obj.ttl > -1.500s" },
		{ "obj.ttl", "-2h", "obj.ttl > -2h" },
		{ "obj.age", "-250ms", "obj.age > -250ms" },
		{ "obj.keep", "-0s", "obj.keep > 0s" },
		{ "obj.keep", "285616y", "obj.keep > 285616y" },
		{ "obj.keep", "-285616y", "obj.keep > -285616y" },
		{ "obj.keep", "9007199254740s", "obj.keep > 150119987579m" },
		{ "obj.keep", "9007199254739s", "obj.keep > 9007199254739s" },
		{ "obj.keep", "-999999999999.5s",
		  "obj.keep > -999999999999.500s" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.arg);
		struct ban *b = ban_must({r.field, ">", r.arg});
		struct qsb *sb = QSB_new_auto();

		ban_render(sb, b->spec, b->tests_len, 0);
		ASSERT_EQ(0, QSB_finish(sb));
		EXPECT_EQ(r.listed, std::string(QSB_data(sb)));
		QSB_destroy(&sb);
	}
}

// Every later call returns the first error, also the commit; the tests
// built before it are dropped.
TEST_F(BanBuild, FirstErrorWins)
{
	struct ban_proto *bp = BAN_Build();

	ASSERT_NE(nullptr, bp);
	EXPECT_EQ(nullptr, BAN_AddTest(bp, "req.url", "==", "/"));
	const char *e1 = BAN_AddTest(bp, "obj.ttl", "==", "x");
	ASSERT_NE(nullptr, e1);
	EXPECT_STREQ("expected duration <n.nn>[ms|s|m|h|d|w|y] got \"x\"", e1);
	EXPECT_EQ(e1, BAN_AddTest(bp, "req.url", "==", "/"));
	EXPECT_EQ(e1, BAN_AddTest(bp, "nope", "==", "/"));
	EXPECT_EQ(e1, BAN_Commit(bp));
	BAN_Abandon(bp);
}

TEST_F(BanBuild, CommitCountsAndDuplicates)
{
	struct row {
		unsigned		dups;
		std::vector<std::string> w;
		bool			older_completed;
	} rows[] = {
		{ 1, {"req.url", "==", "/d"}, true },
		{ 0, {"req.url", "==", "/d"}, false },
		// A time-dependent test is never a duplicate.
		{ 1, {"obj.ttl", ">", "1h"}, false },
		{ 1, {"obj.age", "<", "1h", "&&", "req.url", "==", "/"}, false },
		{ 1, {"obj.grace", "<", "1h"}, true },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.w[0] + " dups " + std::to_string(r.dups));
		qsl_test_params.ban_dups = r.dups;
		struct QSC_main c0 = *QSC_C_main;
		struct ban *older = ban_must(r.w);
		struct ban *newer = ban_must(r.w);
		unsigned len = ban_len(newer->spec);
		bool obj = newer->flags & BAN_F_OBJ;
		bool req = newer->flags & BAN_F_REQ;

		EXPECT_EQ(r.older_completed, (bool)ban_completed(older));
		EXPECT_FALSE(ban_completed(newer));
		EXPECT_EQ(c0.bans + 2, QSC_C_main->bans);
		EXPECT_EQ(c0.bans_added + 2, QSC_C_main->bans_added);
		EXPECT_EQ(c0.bans_obj + (obj ? 2 : 0), QSC_C_main->bans_obj);
		EXPECT_EQ(c0.bans_req + (req ? 2 : 0), QSC_C_main->bans_req);
		EXPECT_EQ(c0.bans_dups + (r.older_completed ? 1 : 0),
		    QSC_C_main->bans_dups);
		EXPECT_EQ(c0.bans_completed + (r.older_completed ? 1 : 0),
		    QSC_C_main->bans_completed);
		EXPECT_EQ(c0.bans_persisted_bytes + 2 * len,
		    QSC_C_main->bans_persisted_bytes);
		// Completion keeps the head only, and books the rest as
		// fragmentation.
		if (r.older_completed) {
			EXPECT_EQ(16u, ban_len(older->spec));
			EXPECT_TRUE(older->spec[BANS_FLAGS] & BAN_F_COMPLETED);
			EXPECT_EQ(c0.bans_persisted_fragmentation + len - 16,
			    QSC_C_main->bans_persisted_fragmentation);
		}
	}
	qsl_test_params.ban_dups = 1;
}

}  // namespace
