// The debug module in-process with a request's context: the counter set's
// description read by our JSON reader and Python's, objects failing as
// asked, optional arguments, task and top slots with their records, the
// refusals of the dynamic backends, and ACL sweeps against Python's
// ipaddress and hashlib, up to the last address of a family.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qjsn.h"
#include "qlck.h"
#include "qsa.h"

#include "py_oracle.h"
#include "qmod_env.h"

extern "C" {
#include "qmod_debug.h"
}

namespace {

// Debug records are masked by default.
struct debug_env : qmod_env {
	// A cleared bit lets the tag's records through. The mask has eight tags to a byte, the lowest
	// in the top bit: tag 10 would be byte 1, bit 0x80 >> 2 = 0x20.
	debug_env() {
		qsl_test_params.qsl_mask[SLT_Debug >> 3] &=
		    (uint8_t)~(0x80U >> (SLT_Debug & 7));
	}
};

TEST(DebugCounters, DescriptionIsJson)
{
	// The size counts the terminating zero byte, so it is one more than the string's length.
	EXPECT_EQ(307U, QSC_debug_json_size);
	EXPECT_EQ(306U, strlen(QSC_debug_json));

	const char *err = NULL;
	struct qjsn *doc = qjsn_parse(QSC_debug_json, &err);
	ASSERT_NE(nullptr, doc) << err;
	const struct qjsn_val *v = qjsn_child(doc->value, "docs");
	ASSERT_NE(nullptr, v);
	EXPECT_STREQ("\tTest counters from qmod_debug", v->value);
	v = qjsn_child(qjsn_child(qjsn_child(doc->value, "elem"), "count"),
	    "docs");
	ASSERT_NE(nullptr, v);
	EXPECT_STREQ("\tJust counting something", v->value);
	EXPECT_STREQ("debug", qjsn_child(doc->value, "name")->value);
	// v points into the document, so this has to come after the last check of a value.
	qjsn_delete(&doc);

	// The script stands between single quotes, so the Python inside uses double quotes only.
	// repr() shows the leading tab as \t, which keeps the answer on one line and the tab visible.
	std::vector<std::string> py = py_oracle("-c 'import json, sys\n"
	    "d = json.loads(sys.stdin.read())\n"
	    "print(repr(d[\"docs\"]), repr(d[\"elem\"][\"count\"][\"docs\"]),"
	    " d[\"elements\"], d[\"elem\"][\"count\"][\"index\"])'",
	    QSC_debug_json);
	EXPECT_EQ(std::vector<std::string>{"'\\tTest counters from qmod_debug'"
	    " '\\tJust counting something' 1 0"}, py);
}

TEST(DebugObj, FailsAsAskedAndAnswers)
{
	debug_env e;
	struct xyzzy_debug_obj *o = NULL;

	xyzzy_obj__init(&e.ctx, &o, "o", "fail", qmod_enum_one);
	EXPECT_EQ("failing as requested", e.failure());
	// The requested failure still leaves an object behind, which has to be finished before o is
	// used again.
	ASSERT_NE(nullptr, o);
	xyzzy_obj__fini(&o);
	EXPECT_EQ(nullptr, o);

	xyzzy_obj__init(&e.ctx, &o, "o", "text", qmod_enum_one);
	// Reading the earlier failure has also cleared it, so an empty text here speaks for the second
	// init alone.
	EXPECT_EQ("", e.failure());
	EXPECT_STREQ("BOO", xyzzy_obj_foo(&e.ctx, o, "x"));
	EXPECT_EQ(21.4, xyzzy_obj_date(&e.ctx, o));
	EXPECT_STREQ("text", xyzzy_obj_string(&e.ctx, o));
	EXPECT_STREQ("one", xyzzy_obj_number(&e.ctx, o));
	xyzzy_obj_enum(&e.ctx, o, qmod_enum_one);
	xyzzy_obj__fini(&o);
}

TEST(DebugObjOpt, MethOpt)
{
	struct qmod_priv p1 = {}, p2 = {}, p3 = {};
	static const struct {
		// Each value has a flag in front that says whether the argument was given; os and ob go to
		// init, ms and mb to the method. With the flag at 0 the answer says *undef*, which is not
		// the same as a given false: the second row's mb is 1, 0 and reads "met_b false".
		char os_valid; const char *os; char ob_valid; QCL_BOOL ob;
		char ms_valid; const char *ms; char mb_valid; QCL_BOOL mb;
		const char *want;
	} rows[] = {
		{1, "x", 0, 0, 0, NULL, 0, 0,
		 "obj oo obj_s x obj_b *undef* met_s *undef* met_b *undef*"},
		{0, NULL, 1, 1, 1, "m", 1, 0,
		 "obj oo obj_s *undef* obj_b true met_s m met_b false"},
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.want);
		debug_env e;
		struct xyzzy_debug_obj_opt *o = NULL;
		struct arg_debug_obj_opt__init ia = {};
		ia.arg1 = &p1;
		ia.arg2 = &p2;
		ia.arg3 = &p3;
		ia.valid_s = r.os_valid;
		ia.s = r.os;
		ia.valid_b = r.ob_valid;
		ia.b = r.ob;
		char s[8];
		if (r.os != NULL) {
			// The object keeps its own copy.
			snprintf(s, sizeof s, "%s", r.os);
			ia.s = s;
		}
		xyzzy_obj_opt__init(&e.ctx, &o, "oo", &ia);
		ASSERT_NE(nullptr, o);
		// Overwrites the caller's buffer once init is done. If the object still pointed here,
		// obj_s would read zzzzzzz instead of x.
		memset(s, 'z', sizeof s - 1);
		s[sizeof s - 1] = '\0';

		struct arg_debug_obj_opt_meth_opt ma = {};
		ma.arg1 = &p1;
		ma.arg2 = &p2;
		ma.arg3 = &p3;
		ma.valid_s = r.ms_valid;
		ma.s = r.ms;
		ma.valid_b = r.mb_valid;
		ma.b = r.mb;
		EXPECT_STREQ(r.want, xyzzy_obj_opt_meth_opt(&e.ctx, o, &ma));
		xyzzy_obj_opt__fini(&o);
	}
}

// Writes an address with %p, to be compared with the addresses in the module's records.
std::string
ptr(const void *p)
{
	char b[32];
	snprintf(b, sizeof b, "%p", p);
	return (b);
}

TEST(DebugPriv, TaskSequence)
{
	debug_env e;
	struct xyzzy_debug_obj *o = NULL, *o2 = NULL;

	xyzzy_obj__init(&e.ctx, &o, "o", "s", qmod_enum_one);
	xyzzy_obj__init(&e.ctx, &o2, "o2", "s", qmod_enum_one);
	// Drops whatever the two inits logged, so that the list below starts with the first call.
	e.records();
	// An empty argument only asks for the stored text. With nothing stored it answers with an
	// empty string and makes no slot.
	EXPECT_STREQ("", xyzzy_obj_test_priv_task(&e.ctx, o, ""));
	const char *a = "a";
	// Both sides are plain pointers, so this compares addresses: the slot keeps the caller's
	// pointer, not a copy.
	EXPECT_EQ(a, xyzzy_obj_test_priv_task(&e.ctx, o, a));
	EXPECT_STREQ("a", xyzzy_obj_test_priv_task(&e.ctx, o, ""));
	// Slots belong to an object, so o2 doesn't see what o stored in the same task.
	EXPECT_STREQ("", xyzzy_obj_test_priv_task(&e.ctx, o2, ""));
	const char *b = "b";
	EXPECT_EQ(b, xyzzy_obj_test_priv_task(&e.ctx, o, b));
	// The same slot address is expected in all of o's records, as an update changes the slot's
	// pointer and makes no new slot.
	struct qmod_priv *p = QRT_priv_task_get(&e.ctx, o);
	ASSERT_NE(nullptr, p);
	std::string ps = ptr(p);
	std::vector<std::string> want = {
		"o.priv_task() = NULL",
		"o.priv_task() = " + ps + " .priv = " + ptr(a) + " (\"a\") [new]",
		"o.priv_task() = " + ps + " .priv = " + ptr(a) + " (\"a\")",
		"o2.priv_task() = NULL",
		"o.priv_task() = " + ps + " .priv = " + ptr(b) +
		    " (\"b\") [update]",
	};
	EXPECT_EQ(want, e.texts(SLT_Debug));
	e.end_task();
	// The task's end finishes the slot once, with the pointer it held last. Replacing a by b
	// logged no such call, and o2, which only asked, has no slot to finish.
	EXPECT_EQ(std::vector<std::string>{"obj_priv_task_fini(" + ptr(b) +
	    ")"}, e.texts(SLT_Debug));
	EXPECT_EQ("", e.failure());
	xyzzy_obj__fini(&o);
	xyzzy_obj__fini(&o2);
}

TEST(DebugPriv, TopSequenceAndBackendRefusal)
{
	debug_env e;
	static bool once;
	// The lock set-up is for the whole process, so it must not run again if this test is repeated.
	if (!once) {
		// After the log's set-up, which makes the counter segment.
		once = true;
		LCK_Init();
	}
	struct xyzzy_debug_obj *o = NULL;

	// Top-request slots are kept under the session's lock.
	Lck_New(&e.sp.mtx, lck_sess);
	QCL_TaskEnter(e.top.privs);
	xyzzy_obj__init(&e.ctx, &o, "o", "s", qmod_enum_one);
	e.records();
	const char *a = "a";
	EXPECT_EQ(a, xyzzy_obj_test_priv_top(&e.ctx, o, a));
	EXPECT_STREQ("a", xyzzy_obj_test_priv_top(&e.ctx, o, ""));
	std::vector<std::string> v = e.texts(SLT_Debug);
	// The size is checked first because the lines below index into the vector.
	ASSERT_EQ(2U, v.size());
	// Only the fixed ends of the records are compared, as the slot's address stands between them.
	EXPECT_EQ(" (\"a\") [new]", v[0].substr(v[0].size() - 12));
	EXPECT_EQ("o.priv_top() = ", v[1].substr(0, 15));
	EXPECT_EQ("", e.failure());

	// The same object is called from a backend context, where it has to refuse. The failure is
	// then looked up in the backend's own log, not the client's.
	struct qrt_ctx bctx = e.backend_ctx();
	EXPECT_STREQ("", xyzzy_obj_test_priv_top(&bctx, o, "x"));
	EXPECT_EQ("o.priv_top() can only be used in client QCL context",
	    qrt_failure(&e.qpi, e.bo->qsl));
	// The order counts: slots are finished and the task left before the lock they are kept under
	// is deleted.
	e.end_task();
	QCL_TaskLeave(&e.ctx, e.top.privs);
	std::vector<std::string> fini = e.texts(SLT_Debug);
	ASSERT_EQ(1U, fini.size());
	EXPECT_EQ("obj_priv_top_fini(", fini[0].substr(0, 18));
	Lck_Delete(&e.sp.mtx);
	xyzzy_obj__fini(&o);
}

TEST(DebugDyn, Refusals)
{
	debug_env e;
	struct xyzzy_debug_dyn *d = NULL;
	struct arg_debug_dyn__init da = {};

	da.addr = "127.0.0.1";
	da.port = "";
	xyzzy_dyn__init(&e.ctx, &d, "d", &da);
	EXPECT_EQ("Missing dynamic backend address or port", e.failure());
	// A refused backend leaves no object, in contrast to the debug object above, so there is
	// nothing to finish.
	EXPECT_EQ(nullptr, d);

	// An array, not a pointer to a literal, because mkstemp writes the file's name into it.
	char reg[] = "/tmp/qmod_debug_regXXXXXX";
	int fd = mkstemp(reg);
	ASSERT_GE(fd, 0);
	close(fd);
	static const struct {
		const char *path, *failure;
	} rows[] = {
		{NULL, "path is NULL"},
		{"relative/sock", "path must be an absolute path: relative/sock"},
		{"/nonexistent/qmod.sock", "Cannot stat path "
		 "/nonexistent/qmod.sock: No such file or directory"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.failure);
		struct xyzzy_debug_dyn_uds *u = NULL;
		xyzzy_dyn_uds__init(&e.ctx, &u, "u", r.path);
		EXPECT_EQ(r.failure, e.failure());
		EXPECT_EQ(nullptr, u);
	}
	struct xyzzy_debug_dyn_uds *u = NULL;
	xyzzy_dyn_uds__init(&e.ctx, &u, "u", reg);
	// The file exists and its path is absolute, so the earlier checks pass and only the one for
	// the file type can refuse it.
	EXPECT_EQ(std::string(reg) + " is not a socket", e.failure());
	EXPECT_EQ(nullptr, u);
	unlink(reg);
}

/*--------------------------------------------------------------------
 * ACL sweeps through an ACL of our own: 10.0.0.0/26, 10.0.0.128/27,
 * 10.0.0.200/32 and, for IPv6, 2001:db8::ff00/120.
 */

int
test_acl_match(const struct qrt_ctx *, const struct suckaddr *sua)
{
	const unsigned char *p;
	int fam = QSA_GetPtr(sua, &p);
	// Four bytes are given and the other ten are zero, which makes the first 14 bytes of
	// 2001:db8::ff00. With p[14] at 0xff that fixes 15 bytes, 120 bits, and leaves the last byte
	// free.
	static const unsigned char v6[14] = {0x20, 0x01, 0x0d, 0xb8};

	if (fam == AF_INET6)
		return (!memcmp(p, v6, 14) && p[14] == 0xff);
	if (fam != AF_INET || p[0] != 10 || p[1] != 0 || p[2] != 0)
		return (0);
	// The last octet decides: /26 covers 0 to 63, /27 covers 128 to 159, and /32 just 200. The
	// networks in SWEEP_PY must be changed along with these ranges.
	return (p[3] < 64 || (p[3] >= 128 && p[3] < 160) || p[3] == 200);
}

const struct qrt_acl test_acl = {QRT_ACL_MAGIC, test_acl_match, "t"};

// Computes the expected sweep with Python's ipaddress. It prints the SHA-256 of the joined lines
// first, then the lines, each with its first address and up to 64 marks, X for a match and a dash
// for none. Adding the step past a family's last address raises an error, which ends the loop.
const char SWEEP_PY[] =
    "-c 'import hashlib, ipaddress, sys\n"
    "nets = [ipaddress.ip_network(n) for n in (\"10.0.0.0/26\",\n"
    "    \"10.0.0.128/27\", \"10.0.0.200/32\", \"2001:db8::ff00/120\")]\n"
    "a, b, step = sys.stdin.read().split()\n"
    "a, b, step = ipaddress.ip_address(a), ipaddress.ip_address(b), int(step)\n"
    "lines, line, n = [], \"\", 0\n"
    "while a <= b:\n"
    "    if n % 64 == 0:\n"
    "        line = \"Sweep: %-15s\" % a\n"
    "    line += \"X\" if any(a in x for x in nets) else \"-\"\n"
    "    n += 1\n"
    "    if n % 64 == 0:\n"
    "        lines.append(line)\n"
    "    try:\n"
    "        a = a + step\n"
    "    except ipaddress.AddressValueError:\n"
    "        break\n"
    "if n % 64:\n"
    "    lines.append(line)\n"
    "print(hashlib.sha256(\"\".join(lines).encode()).hexdigest())\n"
    "for l in lines:\n"
    "    print(l)'";

// The rows of the top of each family end where the step would pass the
// last address, however the step falls.
TEST(DebugAcl, SweepAgreesWithPython)
{
	static const struct {
		const char *a, *b;
		int step;
		size_t lines;
	} rows[] = {
		{"10.0.0.0", "10.0.0.255", 1, 4},
		{"10.0.0.0", "10.0.1.10", 3, 2},
		{"10.0.0.7", "10.0.0.7", 1, 1},
		{"255.255.255.0", "255.255.255.255", 1, 4},
		{"255.255.255.0", "255.255.255.255", 100, 1},
		{"255.255.255.250", "255.255.255.255", 7, 1},
		{"2001:db8::fe00", "2001:db8::ffff", 1, 8},
		{"2001:db8::ffff:ffff:ffff:ff00",
		 "2001:db8::ffff:ffff:ffff:ffff", 1, 4},
		{"2001:db8::ffff:ffff:ffff:ff00",
		 "2001:db8::ffff:ffff:ffff:ffff", 100, 1},
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.a) + " " + r.b + " " +
		    std::to_string(r.step));
		debug_env e;
		ip_of a(r.a), b(r.b);
		std::vector<std::string> py = py_oracle(SWEEP_PY,
		    std::string(r.a) + " " + r.b + " " +
		    std::to_string(r.step));
		// One line more than the sweep has, for the digest in front.
		ASSERT_EQ(r.lines + 1, py.size());
		QCL_BLOB d = xyzzy_sweep_acl(&e.ctx, &test_acl, a.sa, b.sa,
		    r.step);
		ASSERT_NE(nullptr, d);
		EXPECT_EQ(py[0], hex_of(d->blob, d->len));
		EXPECT_EQ(std::vector<std::string>(py.begin() + 1, py.end()),
		    e.texts(SLT_Debug));
		EXPECT_EQ("", e.failure());
	}
}

TEST(DebugAcl, SweepRefusals)
{
	static const struct {
		const char *a, *b, *failure;
	} rows[] = {
		{"10.0.0.0", "::1", "IPs have different families (0x2 vs 0xa)"},
		{"10.0.0.2", "10.0.0.1", "Sweep: ipv4.end < ipv4.start"},
		{"::2", "::1", "Sweep: ipv6.end < ipv6.start"},
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.failure);
		debug_env e;
		ip_of a(r.a), b(r.b);
		EXPECT_EQ(nullptr, xyzzy_sweep_acl(&e.ctx, &test_acl, a.sa,
		    b.sa, 1));
		EXPECT_EQ(r.failure, e.failure());
		// Both functions must refuse the same ranges with the same text, but the timed one returns
		// -1 where the sweep returns NULL.
		EXPECT_EQ(-1, xyzzy_time_acl(&e.ctx, &test_acl, a.sa, b.sa,
		    1, 1));
		EXPECT_EQ(r.failure, e.failure());
	}
}

TEST(DebugAcl, TimedSweepCountsItsProbes)
{
	debug_env e;
	ip_of a("255.255.255.0"), b("255.255.255.255");

	QCL_DURATION d = xyzzy_time_acl(&e.ctx, &test_acl, a.sa, b.sa, 1, 3);
	// The time taken varies from run to run, so only its sign is checked, and the record only at
	// its two ends.
	EXPECT_GE(d, 0.);
	std::vector<std::string> v = e.texts(SLT_Debug);
	ASSERT_EQ(1U, v.size());
	EXPECT_EQ("Timed ACL: ", v[0].substr(0, 11));
	// 256 addresses in 3 rounds make 768. The range ends at the last IPv4 address, so each round
	// also has to stop there without wrapping around.
	EXPECT_EQ(" 768 IPs", v[0].substr(v[0].size() - 8));
	EXPECT_EQ("", e.failure());

	debug_env e2;
	// 200 is a network of one address, so its neighbour 201 must not match.
	EXPECT_TRUE(xyzzy_match_acl(&e2.ctx, &test_acl, ip_of("10.0.0.200").sa));
	EXPECT_FALSE(xyzzy_match_acl(&e2.ctx, &test_acl, ip_of("10.0.0.201").sa));
	EXPECT_EQ(&test_acl, xyzzy_acl(&e2.ctx, &test_acl));
	EXPECT_EQ(nullptr, xyzzy_null_acl(&e2.ctx));
}

}  // namespace
