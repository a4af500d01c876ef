// Tests of the counter segments: blocks and descriptions as another program
// sees them, read back from the files by python's struct and json modules.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmgt.h"
#include "qsc.h"
#include "qsmw.h"
#include "support/qsl_env.h"

namespace {

// An independent reader: follows the index, maps nothing it need not, pairs
// blocks with descriptions by doc_id and reports what it finds.
const char reader_py[] = R"PY(
import json, os, struct, sys
d = sys.argv[1]
live = []
for line in open(os.path.join(d, "_.index")):
    w = line.split()
    if w[0] == "+":
        live.append(w[1:])
    elif w[0] == "-":
        live.remove(w[1:])
def body(w):
    with open(os.path.join(d, w[0]), "rb") as f:
        f.seek(int(w[1]))
        b = f.read(int(w[2]))
    ready, _, bo, did = struct.unpack_from("=iIQQ", b)
    return ready, bo, did, b[bo:]
docs = {}
for w in live:
    if len(w) == 5 and w[3] == "StatDoc":
        ready, bo, did, b = body(w)
        docs[did] = json.loads(b[:b.index(b"\0")])
        print("DOC", "%x" % did == w[4], ready, bo)
TOP = ["version", "name", "oneliner", "order", "docs", "elements", "elem"]
EL = ["type", "ctype", "level", "oneliner", "group", "format", "index",
      "name", "docs"]
for w in live:
    if len(w) != 5 or w[3] != "Stat":
        continue
    ready, bo, did, b = body(w)
    j = docs[did]
    el = j["elem"]
    keys_ok = list(j) == TOP and all(
        list(e) == [k for k in EL if k != "group" or "group" in e]
        for e in el.values())
    idx_ok = all(e["index"] == 8 * i and e["name"] == n
                 for i, (n, e) in enumerate(el.items()))
    groups = {}
    for e in el.values():
        if "group" in e:
            groups[e["group"]] = groups.get(e["group"], 0) + 1
    print("STAT", w[4], ready, bo, w[2], j["name"], j["order"],
          j["elements"], len(el), keys_ok, idx_ok,
          ",".join("%s=%d" % g for g in sorted(groups.items())))
    for n, e in el.items():
        v = struct.unpack_from("=Q", b, e["index"])[0]
        if v:
            print("VAL %s.%s=%d" % (w[4], n, v))
)PY";

// Fixture that gives each test its own directory and segment writer, published in
// heritage.proc_qsmw. The counter code writes its blocks there, and read() then runs a separate
// python process over the files. The tests therefore check what another program would see on disk,
// not what the counter code believes it wrote.
class Qsc : public ::testing::Test {
protected:
	std::string dir;
	std::string script;

	void SetUp() override {
		char tmpl[] = "/tmp/qsc-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// The child of a threadsafe death test runs SetUp itself, so it gets a directory of its
		// own and dies before TearDown could remove it.
		qsl_test_rm_on_death(dir);
		script = dir + "/reader.py";
		FILE *f = fopen(script.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(reader_py, f);
		fclose(f);
		// The segments get a subdirectory to themselves, which keeps the reader script apart from
		// the index and the files it lists.
		std::string sd = dir + "/seg";
		ASSERT_EQ(mkdir(sd.c_str(), 0755), 0);
		int fd = open(sd.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GT(fd, 0);
		heritage.proc_qsmw = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	}
	void TearDown() override {
		// gtest calls TearDown even when SetUp stopped at a failed ASSERT, so there may be no
		// writer to destroy. The writer goes before its directory is removed.
		if (heritage.proc_qsmw != nullptr)
			QSMW_Destroy(&heritage.proc_qsmw);
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	// The reader's lines, optionally only those starting with pfx.
	std::vector<std::string> read(const std::string &pfx = "") {
		// Each call reads the index and the files afresh, so it shows the state at that moment.
		// Lines come out as all DOC lines first, then each live block's STAT line followed by its
		// VAL lines, in index order.
		std::string cmd = "python3 '" + script + "' '" + dir + "/seg'";
		FILE *f = popen(cmd.c_str(), "r");
		std::vector<std::string> v;
		if (f == nullptr)
			return v;
		char b[1024];
		while (fgets(b, sizeof b, f) != nullptr) {
			std::string s(b);
			// Drops the newline that fgets keeps, so that the expected strings need none.
			s.pop_back();
			if (s.compare(0, pfx.size(), pfx) == 0)
				v.push_back(s);
		}
		// A python exception ends the reader with a nonzero status. A block whose doc_id has no
		// live description (a KeyError in the reader) therefore fails here, even if the caller
		// ignores the lines.
		EXPECT_EQ(pclose(f), 0);
		return v;
	}
};

using V = std::vector<std::string>;

TEST_F(Qsc, EverySetAsReadersSeeIt)
{
	struct qsc_seg *h[8];
	struct QSC_main *m = QSC_main_New(nullptr, &h[0], "");
	struct QSC_mgt *g = QSC_mgt_New(nullptr, &h[1], "");
	struct QSC_mempool *mp = QSC_mempool_New(nullptr, &h[2], "%s", "req0");
	struct QSC_sma *sa = QSC_sma_New(nullptr, &h[3], "%s", "s0");
	struct QSC_smu *su = QSC_smu_New(nullptr, &h[4], "%s", "u0");
	struct QSC_smf *sf = QSC_smf_New(nullptr, &h[5], "%s", "f0");
	struct QSC_qbe *qb = QSC_qbe_New(nullptr, &h[6], "%s.%s", "boot",
	    "default");
	struct QSC_lck *lk = QSC_lck_New(nullptr, &h[7], "%s", "rerazad");

	// The last counter of each block, where a layout slip shows first.
	m->http1_iovs_flush = 11;
	m->uptime = 5;
	g->child_panic = 12;
	mp->randry = 13;
	sa->g_space = 14;
	su->g_space = 15;
	sf->g_smf_large = 16;
	qb->helddown = 17;
	lk->dbg_try_fail = 18;

	// The fields after the ident are ready flag, body offset, block size, set name, order,
	// declared and found element counts, key order check, index check and counters per group. The
	// size is the 24-byte head plus 8 bytes a counter: main has 152, so 24 + 1216 = 1240, and lck
	// has 5, so 24 + 40 = 64.
	EXPECT_EQ(read("STAT"), (V{
	    "STAT MAIN 1 24 1240 main 10 152 152 True True "
		"ban_mtx=17,pool=3,wrk=61",
	    "STAT MGT 1 24 80 mgt 20 7 7 True True ",
	    "STAT MEMPOOL.req0 1 24 112 mempool 30 11 11 True True ",
	    "STAT SMA.s0 1 24 80 sma 40 7 7 True True ",
	    "STAT SMU.u0 1 24 80 smu 40 7 7 True True ",
	    "STAT SMF.f0 1 24 104 smf 50 10 10 True True ",
	    "STAT QBE.boot.default 1 24 184 qbe 60 20 20 True True ",
	    "STAT LCK.rerazad 1 24 64 lck 70 5 5 True True ",
	}));
	// The reader prints nonzero counters only, so this also proves that a new block starts out
	// zeroed and that no store hit a neighbour. Within a block the order is that of the
	// description, which is why uptime precedes http1_iovs_flush although it was set later.
	EXPECT_EQ(read("VAL"), (V{
	    "VAL MAIN.uptime=5",
	    "VAL MAIN.http1_iovs_flush=11",
	    "VAL MGT.child_panic=12",
	    "VAL MEMPOOL.req0.randry=13",
	    "VAL SMA.s0.g_space=14",
	    "VAL SMU.u0.g_space=15",
	    "VAL SMF.f0.g_smf_large=16",
	    "VAL QBE.boot.default.helddown=17",
	    "VAL LCK.rerazad.dbg_try_fail=18",
	}));
	// Eight descriptions (sma and smu are separate sets), each named by
	// its doc_id and visible.
	V docs = read("DOC");
	// True means that the ident of the description is its doc_id in hex; 1 is the ready flag and
	// 24 the body offset.
	EXPECT_EQ(docs, V(8, "DOC True 1 24"));

	QSC_main_Destroy(&h[0]);
	EXPECT_EQ(h[0], nullptr);
	QSC_mgt_Destroy(&h[1]);
	QSC_mempool_Destroy(&h[2]);
	QSC_sma_Destroy(&h[3]);
	QSC_smu_Destroy(&h[4]);
	QSC_smf_Destroy(&h[5]);
	QSC_qbe_Destroy(&h[6]);
	QSC_lck_Destroy(&h[7]);
	// Every added index line must have been matched by a removal, for the descriptions as well as
	// the blocks; one left over would still be printed.
	EXPECT_EQ(read(), V{});
}

// The whole description of a small set, byte for byte.
TEST_F(Qsc, DescriptionText)
{
	struct qsc_seg *h;
	(void)QSC_mgt_New(nullptr, &h, "");
	// tail starts at byte 25, just past the 24-byte head, and tr drops the NUL bytes after the
	// text. The glob matches a single file, as only one set is in use here.
	std::string cmd = "cd '" + dir + "/seg' && for f in _.StatDoc.*; do "
	    "tail -c +25 $f | tr -d '\\000'; done";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	std::string s;
	char b[4096];
	size_t n;
	while ((n = fread(b, 1, sizeof b, f)) > 0)
		s.append(b, n);
	pclose(f);
	// Builds the JSON of one element with its keys in the order the reader expects. The group key
	// is absent, as this set has no groups. The index is the byte offset of the counter in the
	// body, so it grows by 8 from one element to the next.
	auto el = [](const char *name, const char *level, const char *format,
	    int index, const char *oneliner) {
		return std::string("\"") + name + "\":{\"type\":\"counter\","
		    "\"ctype\":\"uint64_t\",\"level\":\"" + level +
		    "\",\"oneliner\":\"" + oneliner + "\",\"format\":\"" +
		    format + "\",\"index\":" + std::to_string(index) +
		    ",\"name\":\"" + name + "\",\"docs\":\"\"}";
	};
	std::string want = "{\"version\":\"1\",\"name\":\"mgt\","
	    "\"oneliner\":\"Management Process Counters\",\"order\":20,"
	    "\"docs\":\"\",\"elements\":7,\"elem\":{" +
	    el("uptime", "info", "duration", 0, "Management process uptime") +
	    "," + el("child_start", "diag", "integer", 8,
		"Child process started") +
	    "," + el("child_exit", "diag", "integer", 16,
		"Child process normal exit") +
	    "," + el("child_stop", "diag", "integer", 24,
		"Child process unexpected exit") +
	    "," + el("child_died", "diag", "integer", 32,
		"Child process died (signal)") +
	    "," + el("child_dump", "diag", "integer", 40,
		"Child process core dumped") +
	    "," + el("child_panic", "diag", "integer", 48,
		"Child process panic") + "}}";
	EXPECT_EQ(s, want);
	QSC_mgt_Destroy(&h);
}

TEST_F(Qsc, OneDescriptionPerSet)
{
	struct qsc_seg *s0, *r0;
	(void)QSC_mempool_New(nullptr, &s0, "%s", "sess0");
	(void)QSC_mempool_New(nullptr, &r0, "%s", "req0");
	EXPECT_EQ(read("DOC").size(), 1u);
	V st = read("STAT");
	ASSERT_EQ(st.size(), 2u);
	EXPECT_EQ(st[0].substr(0, 19), "STAT MEMPOOL.sess0 ");
	EXPECT_EQ(st[1].substr(0, 18), "STAT MEMPOOL.req0 ");
	// The reader found both blocks' description by doc_id, so they share it.

	QSC_mempool_Destroy(&s0);
	// The description outlives the block that was created with it and goes only with the last
	// block of the set.
	EXPECT_EQ(read("DOC").size(), 1u);
	QSC_mempool_Destroy(&r0);
	EXPECT_EQ(read("DOC").size(), 0u);
	EXPECT_EQ(read().size(), 0u);
}

TEST_F(Qsc, HideAndReveal)
{
	struct qsc_seg *h;
	(void)QSC_qbe_New(nullptr, &h, "%s.%s", "boot", "default");
	// Repeated calls are in the table on purpose: hiding a hidden block or revealing a visible one
	// must leave the flag as it was. The final hide shows that the block can be hidden again after
	// a reveal, and it is destroyed while hidden.
	static const struct {
		void	(*op)(struct qsc_seg *);
		int	ready;
	} steps[] = {
		{ QRT_QSC_Hide, 2 },
		{ QRT_QSC_Hide, 2 },
		{ QRT_QSC_Reveal, 1 },
		{ QRT_QSC_Reveal, 1 },
		{ QRT_QSC_Hide, 2 },
	};
	for (const auto &s : steps) {
		s.op(h);
		V v = read("STAT");
		ASSERT_EQ(v.size(), 1u);
		// The 24 characters cover the ident and the ready flag with its trailing space, so a flag
		// such as 21 would not pass for 2.
		EXPECT_EQ(v[0].substr(0, 24), "STAT QBE.boot.default " +
		    std::to_string(s.ready) + " ");
	}
	QSC_qbe_Destroy(&h);
}

TEST_F(Qsc, Overhead)
{
	// Pairs of body size and full size: the body is rounded up to a multiple of 8 and the 24-byte
	// head added. For example 9 becomes 16 + 24 = 40, while 8 stays 8 and gives 32.
	static const size_t cases[][2] = {
		{ 1, 32 }, { 160, 184 }, { 8, 32 }, { 9, 40 }, { 1200, 1224 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(QRT_QSC_Overhead(c[0]), c[1]) << c[0];
}

// Partial blocks land on the main counters the description names for them.
TEST_F(Qsc, Summation)
{
	struct qsc_seg *h;
	struct QSC_main *m = QSC_main_New(nullptr, &h, "");
	struct QSC_main_wrk w1, w2;
	struct QSC_main_pool p;
	uint64_t *u;

	u = (uint64_t *)&w1;
	// The struct is filled as a plain array of 64-bit counters. Counting from 1 keeps each value
	// nonzero, as the reader would leave a zero out.
	for (size_t i = 0; i < sizeof w1 / 8; i++)
		u[i] = i + 1;
	u = (uint64_t *)&w2;
	for (size_t i = 0; i < sizeof w2 / 8; i++)
		u[i] = 1000 * (i + 1);
	// Adds w2 into w1, so that counter i (from 0) holds (i + 1) + 1000 * (i + 1) = 1001 * (i + 1)
	// before the block goes into the main counters.
	QSC_main_Summ_wrk_wrk(&w1, &w2);
	QSC_main_Summ_wrk(m, &w1);
	u = (uint64_t *)&p;
	for (size_t i = 0; i < sizeof p / 8; i++)
		u[i] = 2000000 + i;
	QSC_main_Summ_pool(m, &p);
	// The second call shows that summing adds to the main counters and does not overwrite them:
	// pool counter i ends as 2 * (2000000 + i), far above the largest wrk value, 61 * 1001 =
	// 61061.
	QSC_main_Summ_pool(m, &p);

	// The reader lists the wrk and pool counters of the description; the
	// values must follow them in order.
	std::string cmd = "python3 -c '"
	    "import json,sys,glob\n"
	    "for f in glob.glob(sys.argv[1]+\"/_.StatDoc.*\"):\n"
	    "  b=open(f,\"rb\").read()[24:]\n"
	    "  j=json.loads(b[:b.index(0)])\n"
	    "  for g in (\"wrk\",\"pool\"):\n"
	    "    print(g,\" \".join(n for n,e in j[\"elem\"].items()"
	    " if e.get(\"group\")==g))' '" + dir + "/seg'";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	char b[4096];
	V groups;
	while (fgets(b, sizeof b, f) != nullptr)
		groups.push_back(b);
	pclose(f);
	ASSERT_EQ(groups.size(), 2u);

	V want;
	// Skips the "wrk " label. The newline kept by fgets ends the last name, so the loop below
	// needs no special case for it.
	std::string names = groups[0].substr(4);
	size_t i = 0, s = 0, e;
	while ((e = names.find_first_of(" \n", s)) != std::string::npos) {
		// Raised before use, since the wrk values count from 1; the pool loop below raises it
		// afterwards, as its values count from 0.
		i++;
		want.push_back("VAL MAIN." + names.substr(s, e - s) + "=" +
		    std::to_string(1001 * i));
		s = e + 1;
	}
	EXPECT_EQ(i, 61u);
	names = groups[1].substr(5);
	i = 0;
	s = 0;
	while ((e = names.find_first_of(" \n", s)) != std::string::npos) {
		want.push_back("VAL MAIN." + names.substr(s, e - s) + "=" +
		    std::to_string(2 * (2000000 + i)));
		i++;
		s = e + 1;
	}
	EXPECT_EQ(i, 3u);
	V got = read("VAL");
	// The reader follows the order of the description, while want holds all wrk names before the
	// pool names, so both are sorted before comparing.
	std::sort(got.begin(), got.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);
	QSC_main_Destroy(&h);
}

// After the fork the worker lists the manager's handles too; its own blocks
// must get a description in its own writer.
TEST_F(Qsc, HandlesOfAnotherWriterAreSkipped)
{
	struct qsc_seg *mine, *theirs;
	(void)QSC_lck_New(nullptr, &theirs, "%s", "cli");
	// Keeps the first writer, which still owns theirs, while a second one takes its place in the
	// global.
	struct qsmw *other = heritage.proc_qsmw;

	std::string sd2 = dir + "/seg2";
	ASSERT_EQ(mkdir(sd2.c_str(), 0755), 0);
	int fd = open(sd2.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GT(fd, 0);
	heritage.proc_qsmw = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	(void)QSC_lck_New(nullptr, &mine, "%s", "cli");
	std::string cmd = "grep -c ' StatDoc ' '" + sd2 + "/_.index'";
	FILE *f = popen(cmd.c_str(), "r");
	int n = 0;
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(fscanf(f, "%d", &n), 1);
	pclose(f);
	// If the handle of the other writer counted as a user of the set, no description would be
	// written here and the count would be 0.
	EXPECT_EQ(n, 1);
	QSC_lck_Destroy(&mine);
	QSMW_Destroy(&heritage.proc_qsmw);

	// Each block is destroyed while its own writer is the current one. Putting the first writer
	// back also leaves it for TearDown to destroy.
	heritage.proc_qsmw = other;
	QSC_lck_Destroy(&theirs);
}

// The counter lock is always taken around the segment writer's.
std::string trace;
// A capital letter records taking a lock and a small one releasing it, C for the counter lock and
// W for the writer's.
void t_qsc_lock(void) { trace += "C"; }
void t_qsc_unlock(void) { trace += "c"; }
void t_qsmw_lock(void) { trace += "W"; }
void t_qsmw_unlock(void) { trace += "w"; }

TEST_F(Qsc, LockOrder)
{
	struct qsc_seg *h;
	qsc_lock = t_qsc_lock;
	qsc_unlock = t_qsc_unlock;
	qsmw_lock = t_qsmw_lock;
	qsmw_unlock = t_qsmw_unlock;
	// The hooks go in after SetUp has made the writer, and the trace is cleared so that it holds
	// the calls of the next operation alone.
	trace.clear();
	(void)QSC_lck_New(nullptr, &h, "%s", "wq");
	EXPECT_EQ(trace, "CWwWwc");	// description, then the block
	trace.clear();
	QSC_lck_Destroy(&h);
	// This was the only block of its set, so destroying it removes the description too, which
	// makes two writer operations inside one hold of the counter lock.
	EXPECT_EQ(trace, "CWwWwc");
	// Puts in functions that do nothing, so that TearDown and later tests no longer add to the
	// trace.
	qsc_lock = qsc_unlock = qsmw_lock = qsmw_unlock = [] {};
}

using QscDeath = Qsc;

TEST_F(QscDeath, Misuse)
{
	// In this style the child starts the test program anew and runs this test up to the death
	// statement, instead of going on from a plain fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct qsc_seg *h;
	(void)QSC_mempool_New(nullptr, &h, "%s", "p");
	// The array spells the name that the block's ident begins with but lies at another address,
	// and the call must still die: equal text is not enough.
	EXPECT_DEATH({
		static const char other_name[] = "MEMPOOL";
		QRT_QSC_Destroy(other_name, h);
	}, "nm");
	EXPECT_DEATH({
		std::string big(1100, 'x');
		struct qsc_seg *h2;
		(void)QSC_mempool_New(nullptr, &h2, big.c_str());
	}, "QSC_IDENT_MAX");
	// The statement runs in the child alone, so clearing the global there leaves the parent's
	// writer in place for the Destroy below and for TearDown.
	EXPECT_DEATH({
		struct qsmw *sc = heritage.proc_qsmw;
		heritage.proc_qsmw = nullptr;
		struct qsc_seg *h3;
		(void)QSC_lck_New(nullptr, &h3, "%s", "x");
		heritage.proc_qsmw = sc;
	}, "proc_qsmw");
	QSC_mempool_Destroy(&h);
}

}
