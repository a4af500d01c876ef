// Tests of the parameter value handlers: parsing, range errors, text and JSON
// forms, cross-updated limits and the bytes of the bit parameters.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcli.h"
#include "qcls.h"
#include "qnum.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

namespace {

// Starts the manager's parameter engine once for the whole program, then drives the value handlers
// through rows of its table. A test finds a row by name, calls the row's func with a buffer and an
// argument, and checks the return code, the text written and the bytes left in mgt_param. The
// argument picks the action: null renders text, JSON_FMT renders JSON, another string is a value
// to set. Tests share mgt_param and the limits that some sets move in other rows, so a test that
// changes a value puts the default back before it ends.
struct cli g_cli;
// g_cli keeps a pointer to this number after SetUp returns, so it has static storage; 1 << 20 is
// 1048576.
volatile unsigned g_limit = 1 << 20;

// The engine is started once, as the manager does: every row then holds its
// washed default and the cross-updated limits are in place.
class ParamEnv : public ::testing::Environment {
public:
	// The CLI object is zeroed before its magic and buffer are filled in, and MCF_InitParams comes
	// last because it reports through that buffer and result. An ASSERT that fails here is fatal,
	// and googletest then runs none of the tests, which would otherwise work on a half-built
	// table.
	void SetUp() override {
		memset(&g_cli, 0, sizeof g_cli);
		g_cli.magic = CLI_MAGIC;
		g_cli.sb = QSB_new_auto();
		ASSERT_NE(g_cli.sb, nullptr);
		g_cli.result = CLIS_OK;
		g_cli.limit = &g_limit;
		mgt_cls = QCLS_New(nullptr);
		ASSERT_NE(mgt_cls, nullptr);
		MCF_InitParams(&g_cli);
		// The buffer has to be finished before QSB_data may read it, which the next check does
		// when it prints the engine's complaint.
		ASSERT_EQ(QSB_finish(g_cli.sb), 0);
		ASSERT_EQ(g_cli.result, CLIS_OK) << QSB_data(g_cli.sb);
	}
};
::testing::Environment * const env =
    ::testing::AddGlobalTestEnvironment(new ParamEnv);

// rc is 0 when the handler accepted the call. out is whatever it wrote: a rendering, a refusal's
// reason, or nothing after a plain set.
struct Res {
	int		rc;
	std::string	out;
};

// Calls the handler straight from the row, with no CLI layer between, so out holds the handler's
// own words and no more. Each call gets a fresh buffer, so texts of two calls cannot run together.
Res
run(const struct parspec *pp, const char *arg)
{
	struct qsb *qsb = QSB_new_auto();
	Res r;

	r.rc = pp->func(qsb, pp, arg);
	EXPECT_EQ(QSB_finish(qsb), 0);
	// Copied into the string before QSB_destroy frees the buffer that QSB_data points into.
	r.out = QSB_data(qsb);
	QSB_destroy(&qsb);
	return (r);
}

// EXPECT is used because ASSERT cannot return from a function with a result. A name missing from
// the table is reported here, but run() would still follow the null pointer, so callers pass names
// the table has.
const struct parspec *
row(const char *name)
{
	const struct parspec *pp = mcf_findpar(name);

	EXPECT_NE(pp, nullptr) << name;
	return (pp);
}

Res
tw(const char *name, const char *arg)
{
	return (run(row(name), arg));
}

// A null argument is the request for the text form, and it must succeed whatever the current value
// is.
std::string
show(const char *name)
{
	Res r = tw(name, nullptr);

	EXPECT_EQ(r.rc, 0);
	return (r.out);
}

// JSON_FMT has to be handed over as it is, because its address marks the request; a copy of its
// characters would be taken as a value to set.
std::string
json(const char *name)
{
	Res r = tw(name, JSON_FMT);

	EXPECT_EQ(r.rc, 0);
	return (r.out);
}

// Back to the default; for an alias, the target's.
void
reset(const char *name)
{
	// The default goes through the normal set, so it must lie within the limits in force at that
	// moment. Parameters that bound each other therefore have to be reset in an order that keeps
	// each default legal.
	const struct parspec *pp = row(name);

	// An alias row's priv points at the target's row, whose def covers the whole value. Resetting
	// qcc_err_unref thus sets qcc_feature to its full default, not just one bit.
	if (pp->func == tweak_alias)
		pp = (const struct parspec *)pp->priv;
	Res r = run(pp, pp->def);
	EXPECT_EQ(r.rc, 0) << name << ": " << r.out;
}

// Compared as an exact string, so the names stand in the order the renderer prints them, whatever
// order they were set in. A minus means the tag is masked. There are 14 names, the number BitBytes
// counts in the mask.
const std::string MASK_DEFAULT =
    "all,-Debug,-ObjProtocol,-ObjStatus,-ObjReason,-ObjHeader,-ExpKill,"
    "-WorkThread,-Hash,-QfpAcct,-H2RxHdr,-H2RxBody,-H2TxHdr,-H2TxBody,"
    "-QdpAcct";

// One set on a parameter in its default state.  On success text and json are
// the renderings afterwards; on failure msg is the exact reason and text the
// rendering afterwards (null: unchanged).  json null: not checked.
struct Case {
	const char	*param;
	const char	*arg;
	bool		ok;
	// Compared with the output on success too, where "" says the handler wrote nothing. It must
	// not be null, as it is compared with a std::string.
	const char	*msg;
	const char	*text;
	const char	*json;
};

// Each row starts from the default, because Table resets after it. Some traced values: 0.75k is
// 768; 4096p is 4096 times 2^50, or 2^62; 96 for thread_pool_reserve fails as 95% of the default
// thread_pool_min of 100 is 95. Bit words match without regard to case and are shown in bit order,
// so "+LCK,+Witness" comes back as "none,+witness,+lck". A refused bit list keeps the words before
// the bad one, which is why the +bogus row gives a text of its own.
const Case cases[] = {
	// Size forms.
	{ "workspace_client", "64k", true, "", "64k", "65536" },
	{ "http_req_size", "1536", true, "", "1.50k", "1536" },
	{ "workspace_client", "80k", true, "", "80k", "81920" },
	{ "workspace_client", "9217", true, "", "9217b", "9217" },
	{ "cli_limit", "255b", true, "", "255b", "255" },
	{ "workspace_session", "0.75k", true, "", "0.75k", "768" },
	{ "fetch_maxchunksize", "0.25G", true, "", "0.25G", "268435456" },
	{ "qsl_space", "3G", true, "", "3G", "3221225472" },
	{ "transit_buffer", "0", true, "", "0b", "0" },
	// P is the largest unit shown, as it is the largest read; a size
	// whose shown form would not read back is refused.
	{ "fetch_chunksize", "4096p", true, "", "4096P",
	  "4611686018427387904" },
	{ "fetch_chunksize", "1.25P", true, "", "1.25P",
	  "1407374883553280" },
	{ "fetch_chunksize", "8191.99P", false,
	  "Could not convert to bytes.\nToo many digits\n"
	  "  Try something like '80k' or '120M'\n", nullptr, nullptr },
	{ "workspace_client", "8k", false, "Must be at least 9k\n", nullptr,
	  nullptr },
	{ "cli_limit", "100M", false,
	  "Must be no more than 99999999b\n\n", nullptr, nullptr },
	{ "qsl_space", "5G", false, "Must be no more than 4G\n\n", nullptr,
	  nullptr },
	{ "workspace_client", "12q", false,
	  "Could not convert to bytes.\n"
	  "Unknown BYTES unit of measurement ([KMGTP][B])\n"
	  "  Try something like '80k' or '120M'\n", nullptr, nullptr },
	{ "workspace_client", "-1", false,
	  "Could not convert to bytes.\nInvalid number\n"
	  "  Try something like '80k' or '120M'\n", nullptr, nullptr },
	// A 32-bit size field refuses what it cannot hold.
	{ "workspace_client", "4G", false,
	  "Must be no more than 4294967295b\n\n", nullptr, nullptr },
	{ "http_req_size", "4294967296b", false,
	  "Must be no more than 4294967295b\n\n", nullptr, nullptr },
	{ "workspace_client", "4294967295b", true, "", "4294967295b",
	  "4294967295" },

	// Durations, doubles and timeouts.
	{ "default_ttl", "1m", true, "", "60.000", "60.000" },
	{ "default_ttl", "1.5h", true, "", "5400.000", "5400.000" },
	{ "default_ttl", "2 d", true, "", "172800.000", nullptr },
	{ "default_ttl", "250ms", true, "", "0.250", nullptr },
	{ "default_ttl", "2x", false, "Invalid duration unit (2x)\n",
	  nullptr, nullptr },
	{ "default_ttl", "abc", false, "Invalid number (abc)\n", nullptr,
	  nullptr },
	{ "default_ttl", "-1", false, "Must be greater or equal to 0.000\n",
	  nullptr, nullptr },
	{ "critbit_cooloff", "300", false,
	  "Must be less than or equal to 254.000\n", nullptr, nullptr },
	{ "acceptor_sleep_decay", "0.5", true, "", "0.5", "0.5" },
	{ "acceptor_sleep_decay", "1.5", false,
	  "Must be less than or equal to 1\n", nullptr, nullptr },
	{ "acceptor_sleep_decay", "0.5s", false, "Invalid number (0.5s)\n",
	  nullptr, nullptr },
	{ "first_byte_timeout", "never", true, "", "never", "\"never\"" },
	{ "first_byte_timeout", "1.5", true, "", "1.500", "1.500" },
	{ "first_byte_timeout", "Never", false, "Invalid number (Never)\n",
	  nullptr, nullptr },

	// Unsigned counts.
	{ "ping_interval", "0x10", true, "", "16", "16" },
	{ "ping_interval", "010", true, "", "8", "8" },
	{ "ping_interval", "1x", false, "Not a number (1x)\n", nullptr,
	  nullptr },
	{ "ping_interval", "", false, "Not a number ()\n", nullptr, nullptr },
	{ "thread_pool_max", "unlimited", true, "", "unlimited",
	  "4294967295" },
	{ "vary_notice", "UNLIMITED", true, "", "unlimited", "4294967295" },
	{ "gzip_level", "10", false, "Must be no more than 9\n", nullptr,
	  nullptr },
	{ "gzip_level", "unlimited", false, "Must be no more than 9\n",
	  nullptr, nullptr },
	{ "ban_lurker_batch", "0", false, "Must be at least 1\n", nullptr,
	  nullptr },
	{ "thread_pool_min", "6000", false,
	  "Must be no more than 5000 (thread_pool_max)\n", nullptr, nullptr },
	{ "thread_pool_min", "4", false, "Must be at least 5\n", nullptr,
	  nullptr },
	{ "thread_pool_reserve", "96", false,
	  "Must be no more than 95 (95% of thread_pool_min)\n", nullptr,
	  nullptr },
	{ "thread_pools", "33", false, "Must be no more than 32\n", nullptr,
	  nullptr },
	// A 32-bit count refuses what would wrap, "-1" included.
	{ "max_restarts", "4294967296", false,
	  "Must be no more than 4294967295\n", nullptr, nullptr },
	{ "max_restarts", "0x100000000", false,
	  "Must be no more than 4294967295\n", nullptr, nullptr },
	{ "max_restarts", "-1", false, "Must be no more than 4294967295\n",
	  nullptr, nullptr },
	{ "max_restarts", "99999999999999999999999", false,
	  "Must be no more than 4294967295\n", nullptr, nullptr },
	{ "max_restarts", "4294967295", true, "", "unlimited", "4294967295" },
	{ "pcre2_match_limit", "500", true, "", "500", "500" },

	// Booleans.
	{ "http_gzip_support", "off", true, "", "off", "false" },
	{ "http_gzip_support", "Disable", true, "", "off", "false" },
	{ "prefer_ipv6", "YES", true, "", "on", "true" },
	{ "prefer_ipv6", "true", true, "", "on", "true" },
	{ "prefer_ipv6", "enable", true, "", "on", "true" },
	{ "prefer_ipv6", "1", false, "use \"on\" or \"off\"\n", nullptr,
	  nullptr },

	// Pools.
	{ "pool_req", "1,2,3.5", true, "", "1,2,3.5",
	  "{\n        \"min_pool\": 1,\n        \"max_pool\": 2,\n"
	  "        \"max_age\": 3.5\n    }" },
	{ "pool_sess", "10,5,10", false,
	  "min_pool cannot be larger than max_pool\n", nullptr, nullptr },
	{ "pool_sess", "10,100", false,
	  "Three fields required: min_pool, max_pool and max_age\n",
	  nullptr, nullptr },
	{ "pool_sess", "x,2,3", false, "Not a number (x)\n", nullptr,
	  nullptr },
	{ "pool_sess", "1,2,3x", false, "Invalid number (3x)\n", nullptr,
	  nullptr },
	{ "pool_sess", "1,2,2000000", false,
	  "Must be less than or equal to 1000000\n", nullptr, nullptr },
	{ "pool_sess", "1,\"2", false, "Parse error: Missing '\"'", nullptr,
	  nullptr },

	// Texts.
	{ "cc_warnings", "-Wall \"x\"", true, "", "-Wall \\\"x\\\"",
	  "\"-Wall \\\"x\\\"\"" },
	{ "h2_rxbuf_storage", "Transient", true, "", "Transient",
	  "\"Transient\"" },
	{ "h2_rxbuf_storage", "nosuch", false,
	  "unknown storage backend 'nosuch'", nullptr, nullptr },

	// Bit sets.
	{ "debug", "+req_state,+bogus", false,
	  "Unknown debug bit (+bogus)\n", "none,+req_state", nullptr },
	{ "debug", "req_state", false, "Missing '+' or '-' (req_state)\n",
	  nullptr, nullptr },
	{ "debug", "+LCK,+Witness", true, "", "none,+witness,+lck",
	  "\"none,+witness,+lck\"" },
	{ "debug", "+lck,-lck", true, "", "none", nullptr },
	{ "debug", "\"+lck", false, "Cannot parse: Missing '\"'\n", nullptr,
	  nullptr },
	{ "deprecated_dummy", "+qtc_mode", true, "", "none,+qtc_mode",
	  nullptr },
	{ "experimental", "+drop_pools", true, "", "none,+drop_pools",
	  "\"none,+drop_pools\"" },
	{ "feature", "none,+http2", true, "", "none,+http2", nullptr },
	{ "feature", "-validate_headers,+trace", true, "",
	  "none,+trace,+qcl_req_reset", nullptr },
	{ "feature", "default", true, "",
	  "none,+validate_headers,+qcl_req_reset", nullptr },
	{ "qsl_mask", "all,-Hash", true, "", "all,-Hash", "\"all,-Hash\"" },
	{ "qsl_mask", "all", true, "", "all", nullptr },
	{ "qsl_mask", "+Debug,-hitmiss", true, "",
	  "all,-ObjProtocol,-ObjStatus,-ObjReason,-ObjHeader,-ExpKill,"
	  "-WorkThread,-Hash,-QfpAcct,-H2RxHdr,-H2RxBody,-H2TxHdr,"
	  "-H2TxBody,-HitMiss,-QdpAcct", nullptr },
	{ "qsl_mask", "-Bogus", false, "Unknown QSL tag (-Bogus)\n", nullptr,
	  nullptr },
	{ "qsl_mask", "none", false, "Missing '+' or '-' (none)\n", nullptr,
	  nullptr },
	{ "qcc_feature", "+allow_inline_c", true, "",
	  "none,+err_unref,+allow_inline_c,+unsafe_path", nullptr },
	{ "qcc_err_unref", "off", true, "", "none,+unsafe_path",
	  "\"none,+unsafe_path\"" },
	{ "qcc_allow_inline_c", "on", true, "",
	  "none,+err_unref,+allow_inline_c,+unsafe_path", nullptr },
	{ "qcc_unsafe_path", "no", true, "", "none,+err_unref", nullptr },
	{ "qcc_err_unref", "maybe", false, "use \"on\" or \"off\"\n",
	  nullptr, nullptr },
};

TEST(Tweak, Table)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.param) + " <- '" + c.arg + "'");
		// Taken ahead of the set, it serves twice: a refused set must leave this text, and the
		// reset at the end of the row must bring it back.
		const std::string before = show(c.param);
		Res r = tw(c.param, c.arg);
		if (c.ok) {
			EXPECT_EQ(r.rc, 0);
		} else {
			EXPECT_NE(r.rc, 0);
		}
		EXPECT_EQ(r.out, c.msg);
		// With a null text the value must equal the earlier snapshot. The row that ends in +bogus
		// states its own text, since +req_state was already applied.
		EXPECT_EQ(show(c.param), c.text != nullptr ? c.text : before);
		if (c.json != nullptr) {
			EXPECT_EQ(json(c.param), c.json);
		}
		// Run even after a failed expectation, so one bad row does not change the starting point
		// of the next.
		reset(c.param);
		EXPECT_EQ(show(c.param), before);
	}
}

TEST(Tweak, DefaultsRenderAsTheirTableText)
{
	EXPECT_EQ(show("qsl_mask"), MASK_DEFAULT);
	EXPECT_EQ(show("feature"), "none,+validate_headers,+qcl_req_reset");
	EXPECT_EQ(show("qcc_feature"), "none,+err_unref,+unsafe_path");
	// An alias shows its target's whole value.
	EXPECT_EQ(show("qcc_err_unref"), show("qcc_feature"));
	EXPECT_EQ(json("deprecated_dummy"), "\"none\"");
	EXPECT_EQ(show("pool_req"), "10,100,10");
	// 2147483647 is 2^31 - 1, which no larger unit expresses exactly in a short form, so it is
	// shown in plain bytes, as 9217 is in the table above.
	EXPECT_EQ(show("h2_max_header_list_size"), "2147483647b");
	EXPECT_EQ(json("cli_timeout"), "60.000");
}

TEST(Tweak, JsonSentinelIsItsOwnAddress)
{
	// The handler can tell a render request from a value by comparing pointers, since the
	// sentinel's value is its own address and no other string lives there.
	EXPECT_EQ(static_cast<const void *>(JSON_FMT),
	    static_cast<const void *>(&JSON_FMT));
	// The same word as a real argument is a value to set, not a request
	// to render.
	std::string copy = "none";
	// The copy lies in the string's own storage, so its address differs from the sentinel's. It
	// sets the value debug has by default, which is why no reset follows.
	Res r = tw("debug", copy.c_str());
	EXPECT_EQ(r.rc, 0);
	// An empty output proves that a set took place; a render would have written the value.
	EXPECT_EQ(r.out, "");
}

TEST(Tweak, TimeoutNeverStoresInfinity)
{
	ASSERT_EQ(tw("pipe_timeout", "never").rc, 0);
	// "never" is kept as infinity, and the sign check below rules out minus infinity, which isinf
	// accepts as well.
	EXPECT_TRUE(isinf(mgt_param.pipe_timeout));
	EXPECT_GT(mgt_param.pipe_timeout, 0);
	reset("pipe_timeout");
	EXPECT_EQ(mgt_param.pipe_timeout, 60.0);
}

TEST(Tweak, FeatureBitNumbersFollowTheTable)
{
	// These numbers are bit positions in the parameter bytes, so an entry added in the middle of a
	// list moves the later bits and the bytes that BitBytes expects. Each __COUNT is one past the
	// last number, as 15 follows FEATURE_QCL_REQ_RESET at 14.
	EXPECT_EQ(FEATURE_HTTP2, 0);
	EXPECT_EQ(FEATURE_VALIDATE_HEADERS, 11);
	EXPECT_EQ(FEATURE_BUSY_STATS_RATE, 12);
	EXPECT_EQ(FEATURE_TRACE, 13);
	EXPECT_EQ(FEATURE_QCL_REQ_RESET, 14);
	EXPECT_EQ(FEATURE__COUNT, 15);
	EXPECT_EQ(DBG_LCK, 18);
	EXPECT_EQ(DBG__COUNT, 19);
	EXPECT_EQ(EXPERIMENT__COUNT, 1);
	EXPECT_EQ(QCC_FEATURE__COUNT, 3);
}

TEST(Tweak, BitBytes)
{
	// Most significant bit first: bit n is byte n/8, mask 0x80 >> n%8.
	EXPECT_EQ(mgt_param.feature_bits[0], 0x00);
	// validate_headers is bit 11, byte 1 with mask 0x80 >> 3 = 0x10; qcl_req_reset is bit 14, mask
	// 0x80 >> 6 = 0x02. Together they make 0x12.
	EXPECT_EQ(mgt_param.feature_bits[1], 0x12);
	// A set bit means the tag is masked. Debug, tag 1, is the one among the first eight tags that
	// the default masks, hence 0x80 >> 1.
	EXPECT_EQ(mgt_param.qsl_mask[0], 0x40);
	// Bits 0 and 2, err_unref and unsafe_path, give 0x80 | 0x20; allow_inline_c between them is
	// off.
	EXPECT_EQ(mgt_param.qcc_feature_bits[0], 0xa0);
	// Three bytes hold the 19 debug bits.
	for (unsigned b : { 0u, 1u, 2u }) {
		EXPECT_EQ(mgt_param.debug_bits[b], 0x00);
	}

	ASSERT_EQ(tw("feature", "none").rc, 0);
	EXPECT_EQ(mgt_param.feature_bits[0] | mgt_param.feature_bits[1], 0);
	// Set while both bytes are zero, so the word itself must bring back 0x12 and cannot lean on
	// bits left from before.
	ASSERT_EQ(tw("feature", "default").rc, 0);
	EXPECT_EQ(mgt_param.feature_bits[0], 0x00);
	EXPECT_EQ(mgt_param.feature_bits[1], 0x12);

	ASSERT_EQ(tw("feature", "+busy_stats_rate").rc, 0);
	// A signed word changes one bit and keeps the others: bit 12 is 0x80 >> 4 = 0x08, added to the
	// 0x12 already there.
	EXPECT_EQ(mgt_param.feature_bits[1], 0x12 | 0x08);
	EXPECT_TRUE(QMGT_feature(&mgt_param, FEATURE_BUSY_STATS_RATE));
	EXPECT_FALSE(QMGT_feature(&mgt_param, FEATURE_TRACE));
	reset("feature");

	ASSERT_EQ(tw("debug", "+lck").rc, 0);
	// lck is bit 18: 18 / 8 gives byte 2, and the remainder 2 gives 0x80 >> 2.
	EXPECT_EQ(mgt_param.debug_bits[2], 0x20);
	EXPECT_EQ(mgt_param.debug_bits[0] | mgt_param.debug_bits[1], 0);
	ASSERT_EQ(tw("debug", "+req_state").rc, 0);
	EXPECT_EQ(mgt_param.debug_bits[0], 0x80);
	reset("debug");
	EXPECT_EQ(mgt_param.debug_bits[2], 0x00);

	// Every tag named in the default mask is masked, and the mask's
	// other bits are clear: 14 bits set in all.
	unsigned n = 0;
	// Walks the full width of the mask rather than the named tags, so a stray bit at a position
	// without a name would raise the count as well.
	for (unsigned i = 0; i < QMGT_QSL_MASK_BITS; i++)
		n += QMGT_qsl_masked(&mgt_param, i);
	EXPECT_EQ(n, 14u);
	// For this parameter "all" means that all tags are logged, so it clears the mask.
	ASSERT_EQ(tw("qsl_mask", "all").rc, 0);
	for (uint8_t b : mgt_param.qsl_mask) {
		EXPECT_EQ(b, 0);
	}
	// Tag 93 (QdpAcct): byte 11, mask 0x80 >> 5.
	ASSERT_EQ(tw("qsl_mask", "-qdpacct").rc, 0);
	EXPECT_EQ(mgt_param.qsl_mask[11], 0x04);
	reset("qsl_mask");
}

// The tweaks work on the row's own field: a fixture row over a private block
// leaves the manager's block alone.
TEST(Tweak, FixtureRowOnPrivateBlock)
{
	struct params blk;
	memset(&blk, 0, sizeof blk);
	// Zeroed, so limits and flags that are not assigned below stay null or 0.
	struct parspec dbg = {};
	dbg.name = "debug";
	dbg.func = tweak_debug;
	dbg.priv = &blk.debug_bits;
	dbg.def = "none,+witness";
	// witness falls in this byte, so a handler writing to the manager's block instead of priv
	// would change it.
	const uint8_t saved = mgt_param.debug_bits[1];

	// "default" is resolved through the def of the row passed in, here "none,+witness", and not
	// through the manager's row of the same name.
	Res r = run(&dbg, "default");
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(blk.debug_bits[1], 0x20);
	EXPECT_EQ(mgt_param.debug_bits[1], saved);
	EXPECT_EQ(run(&dbg, nullptr).out, "none,+witness");

	// No limits in the row: the field width is the only maximum.
	struct parspec u = {};
	u.name = "fixture_uint";
	u.func = tweak_uint;
	u.priv = &blk.max_restarts;
	// A value other than zero, so a refused set that cleared the field or stored the wrapped
	// number would show.
	blk.max_restarts = 7;
	r = run(&u, "4294967296");
	EXPECT_NE(r.rc, 0);
	EXPECT_EQ(r.out, "Must be no more than 4294967295\n");
	EXPECT_EQ(blk.max_restarts, 7u);
	// Minus zero is still zero and is accepted, while "-1" is refused as too large.
	EXPECT_EQ(run(&u, "-0").rc, 0);
	EXPECT_EQ(blk.max_restarts, 0u);

	struct parspec b = {};
	b.name = "fixture_bytes_u";
	b.func = tweak_bytes_u;
	b.priv = &blk.workspace_client;
	blk.workspace_client = 1024;
	// 4G is 2^32, one more than the 32-bit field can hold.
	r = run(&b, "4G");
	EXPECT_EQ(r.out, "Must be no more than 4294967295b\n\n");
	EXPECT_EQ(blk.workspace_client, 1024u);
	// The manager's own row refuses 8k with its minimum of 9k; this row has no minimum, so 8192 is
	// stored.
	r = run(&b, "8k");
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(blk.workspace_client, 8192u);

	// The value 3 is fine throughout, so each message is about the limit's text. The handlers word
	// it differently, and a limit that does not parse stops the set.
	struct parspec bad = {};
	bad.name = "fixture_bad_limits";
	bad.func = tweak_uint;
	bad.priv = &blk.max_restarts;
	bad.min = "1x";
	EXPECT_EQ(run(&bad, "3").out, "Illegal Min: 1x\n");
	bad.min = nullptr;
	// An empty limit is not the same as a null one: null means no limit, while "" is parsed and
	// refused.
	bad.max = "";
	EXPECT_EQ(run(&bad, "3").out, "Illegal Max: \n");
	bad.func = tweak_bytes;
	// priv moves together with func, since each handler reads and writes the field as its own
	// type.
	bad.priv = &blk.qsl_space;
	bad.max = "lots";
	EXPECT_EQ(run(&bad, "3").out, "Invalid max-val: lots\n");
	bad.func = tweak_duration;
	bad.priv = &blk.default_ttl;
	bad.max = "1x";
	EXPECT_EQ(run(&bad, "3").out, "Max: Invalid duration unit (1x)\n");
	bad.max = nullptr;
	bad.min = "zz";
	EXPECT_EQ(run(&bad, "3").out, "Min: Invalid number (zz)\n");
}

// Every size the renderer prints reads back to the same number.
TEST(Tweak, SizeFormReadsBack)
{
	struct params blk;
	memset(&blk, 0, sizeof blk);
	struct parspec b = {};
	b.name = "fixture_bytes";
	b.func = tweak_bytes;
	b.priv = &blk.qsl_space;

	// A fixed seed makes each run try the same sizes. It must not be zero, because the shift and
	// xor steps below would then yield zero for ever.
	uint64_t x = 0x9e3779b97f4a7c15ULL;
	for (int i = 0; i < 4000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		// Random widths and runs of trailing zeros.
		unsigned shift = (unsigned)(x % 36);
		// The top 24 bits of x shifted by 0 to 35 places stay below 2^59, so the value fits a
		// signed 64-bit size and is never negative.
		ssize_t v = (ssize_t)((x >> 40) << shift);
		blk.qsl_space = v;
		std::string txt = run(&b, nullptr).out;
		uint64_t back = 0;
		ASSERT_EQ(QNUM_2bytes(txt.c_str(), &back, 0), nullptr) << txt;
		ASSERT_EQ(back, (uint64_t)v) << txt;
		// No generated size is -1, so a set that returned 0 without storing would be caught.
		blk.qsl_space = -1;
		ASSERT_EQ(run(&b, txt.c_str()).rc, 0) << txt;
		ASSERT_EQ(blk.qsl_space, v) << txt;
	}
}

TEST(Tweak, ThreadPoolCrossUpdates)
{
	// The maximum has to rise first: 6000 for thread_pool_min would be refused while the maximum
	// is 5000.
	ASSERT_EQ(tw("thread_pool_max", "10000").rc, 0);
	EXPECT_STREQ(row("thread_pool_min")->max, "10000");
	ASSERT_EQ(tw("thread_pool_min", "6000").rc, 0);
	EXPECT_STREQ(row("thread_pool_max")->min, "6000");
	// 6000 * 95 / 100 is 5700.
	EXPECT_STREQ(row("thread_pool_reserve")->max, "5700");
	Res r = tw("thread_pool_max", "5999");
	EXPECT_EQ(r.out, "Must be at least 6000 (thread_pool_min)\n");
	EXPECT_EQ(tw("thread_pool_reserve", "5700").rc, 0);
	r = tw("thread_pool_reserve", "5701");
	EXPECT_EQ(r.out,
	    "Must be no more than 5700 (95% of thread_pool_min)\n");
	reset("thread_pool_reserve");

	// A failed set leaves the limits it would have moved alone.
	EXPECT_NE(tw("thread_pool_min", "20000").rc, 0);
	EXPECT_STREQ(row("thread_pool_max")->min, "6000");

	// The minimum goes back first. With thread_pool_min at 6000, the default maximum of 5000 would
	// be below its limit and be refused.
	reset("thread_pool_min");
	reset("thread_pool_max");
	EXPECT_STREQ(row("thread_pool_max")->min, "100");
	EXPECT_STREQ(row("thread_pool_min")->max, "5000");
	EXPECT_STREQ(row("thread_pool_reserve")->max, "95");

	// Near 2^32 the 95% limit must not wrap to a small number.
	ASSERT_EQ(tw("thread_pool_max", "unlimited").rc, 0);
	// 4000000000 * 95 is 380000000000, far beyond 32 bits, so the product needs a wider type
	// before it is divided by 100.
	ASSERT_EQ(tw("thread_pool_min", "4000000000").rc, 0);
	EXPECT_STREQ(row("thread_pool_reserve")->max, "3800000000");
	reset("thread_pool_min");
	reset("thread_pool_max");
}

TEST(Tweak, QslCrossUpdates)
{
	// 16k is 16384 bytes, and 12 of them are kept back from the record limit, which leaves 16372.
	ASSERT_EQ(tw("qsl_buffer", "16k").rc, 0);
	Res r = tw("qsl_reclen", "16k");
	EXPECT_NE(r.rc, 0);
	EXPECT_EQ(r.out, "Must be no more than 16372\n\n");
	EXPECT_EQ(tw("qsl_reclen", "16372b").rc, 0);
	// The bound works both ways: a record length of 16372 needs a buffer of 16372 + 12 bytes.
	EXPECT_STREQ(row("qsl_buffer")->min, "16384");
	r = tw("qsl_buffer", "16383b");
	EXPECT_EQ(r.out, "Must be at least 16384\n");
	reset("qsl_reclen");
	// The default record length of 255 plus 12.
	EXPECT_STREQ(row("qsl_buffer")->min, "267");

	// A record's length has 16 bits: a big buffer does not lift the
	// record limit past 65535.
	ASSERT_EQ(tw("qsl_buffer", "1M").rc, 0);
	EXPECT_STREQ(row("qsl_reclen")->max, "65535");
	EXPECT_STREQ(row("qsl_reclen")->dyn_max_reason,
	    "qsl_buffer - 12 bytes");
	for (const char *big : { "100k", "64k", "65536b" }) {
		r = tw("qsl_reclen", big);
		EXPECT_NE(r.rc, 0) << big;
		EXPECT_EQ(r.out, "Must be no more than 65535\n\n") << big;
	}
	EXPECT_EQ(mgt_param.qsl_reclen, 255u);
	ASSERT_EQ(tw("qsl_reclen", "65535b").rc, 0);
	EXPECT_EQ(mgt_param.qsl_reclen, 65535u);
	// The record length is reset first: at 65535 it demands a buffer of 65547 bytes, and the
	// default buffer would be refused.
	reset("qsl_reclen");
	reset("qsl_buffer");
	EXPECT_STREQ(row("qsl_reclen")->max, "16372");
}

TEST(Tweak, FailedPoolSetKeepsEveryField)
{
	ASSERT_EQ(tw("pool_qbo", "3,4,5").rc, 0);
	// The first two fields are good and the third is not, so a handler that stored field by field
	// would leave 7 and 8 behind. The next line passes the field checks and fails where min_pool
	// is compared with max_pool.
	EXPECT_NE(tw("pool_qbo", "7,8,-1").rc, 0);
	EXPECT_NE(tw("pool_qbo", "9,1,5").rc, 0);
	EXPECT_EQ(mgt_param.pool_qbo.min_pool, 3u);
	EXPECT_EQ(mgt_param.pool_qbo.max_pool, 4u);
	EXPECT_EQ(mgt_param.pool_qbo.max_age, 5.0);
	reset("pool_qbo");
}

// Driven through the engine, a rendered JSON pool value leaves the reply's
// indentation where it was: the lines after it stay aligned.
TEST(Tweak, PoolJsonKeepsReplyIndentation)
{
	struct qsb *qsb = QSB_new_auto();
	QSB_indent(qsb, 2);
	QSB_cat(qsb, "\"value\": ");
	// The rendering adds its own indentation to the 2 already set: members stand at 2 + 8 columns,
	// the closing brace at 2 + 4. "next" returns to column 2 only if the handler takes back
	// exactly what it added.
	ASSERT_EQ(row("pool_req")->func(qsb, row("pool_req"), JSON_FMT), 0);
	QSB_cat(qsb, ",\n\"next\": 1\n");
	ASSERT_EQ(QSB_finish(qsb), 0);
	EXPECT_STREQ(QSB_data(qsb),
	    "  \"value\": {\n"
	    "          \"min_pool\": 10,\n"
	    "          \"max_pool\": 100,\n"
	    "          \"max_age\": 10\n"
	    "      },\n"
	    "  \"next\": 1\n");
	QSB_destroy(&qsb);
}

// Malformed or odd input on every row: a refusal names a reason and leaves
// the value as it was; an acceptance renders to a text that sets the same
// value again.
TEST(Tweak, EveryRowRefusesCleanlyOrStaysCanonical)
{
	static const char * const inputs[] = {
		"", " ", ",", "+", "-", "\"", "\\", "0x", "1e9", "nan", "inf",
		"-0", "1..2", "99999999999999999999", "1k2", "never", "none",
		"all", "default", "unlimited", "1,2", "1,2,3,4", "+none",
		"0", "1", "on", "12 parsecs", "0.0001", "7d",
	};
	std::string longword(4000, 'x');
	std::string longlist;
	// The commas stand between words and the last one is added without a comma, so the length is
	// what this list tests, not an empty last word.
	for (int i = 0; i < 500; i++)
		longlist += "+lck,-Hash,";
	longlist += "+lck";
	// Holds bare pointers into longword and longlist, so both strings must be complete before they
	// are added and must outlive the loop.
	std::vector<const char *> args;
	for (const char *in : inputs)
		args.push_back(in);
	args.push_back(longword.c_str());
	args.push_back(longlist.c_str());

	// The table ends with a row whose name is null.
	for (const struct parspec *pp = mgt_parspec; pp->name != nullptr;
	    pp++) {
		if (pp->flags & NOT_IMPLEMENTED)
			continue;
		for (const char *a : args) {
			SCOPED_TRACE(std::string(pp->name) + " <- '" +
			    std::string(a).substr(0, 40) + "'");
			// Read through the row itself, so for an alias this is the target's value.
			const std::string before = run(pp, nullptr).out;
			Res r = run(pp, a);
			const std::string after = run(pp, nullptr).out;
			if (r.rc != 0) {
				EXPECT_FALSE(r.out.empty());
				// Bit words before the failing one stay.
				if (pp->func != tweak_debug &&
				    pp->func != tweak_qsl_mask &&
				    pp->func != tweak_feature &&
				    pp->func != tweak_experimental &&
				    pp->func != tweak_qcc_feature &&
				    pp->func != tweak_alias) {
					EXPECT_EQ(after, before);
				}
			} else if (pp->func != tweak_string &&
			    pp->func != tweak_storage &&
			    pp->func != tweak_alias) {
				// Texts are left out because the rendering escapes quotes and so is not the value
				// that was set. Aliases are left out because they show the target's bit list but
				// take on or off.
				EXPECT_EQ(r.out, "");
				Res again = run(pp, after.c_str());
				EXPECT_EQ(again.rc, 0) << again.out;
				EXPECT_EQ(run(pp, nullptr).out, after);
			}
			if (pp->func == tweak_double ||
			    pp->func == tweak_duration) {
				// Inputs such as "nan" and "inf" must not reach these fields, where later
				// comparisons with a limit would no longer mean anything.
				EXPECT_TRUE(isfinite(*(volatile double *)pp->priv));
			}
			if (pp->func == tweak_timeout) {
				// Timeouts may hold infinity, which is how "never" is stored, so just NaN is ruled
				// out.
				EXPECT_FALSE(isnan(*(volatile double *)pp->priv));
			}
			reset(pp->name);
		}
	}
	// After the whole sweep the limits that sets push into other rows must be back at their
	// defaults as well.
	EXPECT_EQ(show("qsl_mask"), MASK_DEFAULT);
	EXPECT_STREQ(row("qsl_reclen")->max, "16372");
	EXPECT_STREQ(row("thread_pool_min")->max, "5000");
	EXPECT_STREQ(row("thread_pool_max")->min, "100");
}

} // namespace
