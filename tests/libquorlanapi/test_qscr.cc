// Counter reader against the daemon's own counter writer (qsm-demo and
// in-process) and against segments the test lays out byte by byte.

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qmgt.h"
#include "qsc.h"
#include "qscr.h"
#include "qsm.h"
#include "qsmw.h"
#include "support_child.h"

namespace {

// Full names a set's table gives, in table order.
#define NAME_OF(n, t, l, f, g, o, d)	#n,
#define QSC_SET QSC__NOSET
// Each table is read with QSC_F as NAME_OF, which keeps the first argument as a quoted string and
// drops the rest. A counter added to a table thus enters the expected names by itself.
#define QSC_F NAME_OF
const char * const main_names[] = {
#include "tbl/qsc_main.tbl"
};
const char * const lck_names[] = {
#include "tbl/qsc_lck.tbl"
};
const char * const mempool_names[] = {
#include "tbl/qsc_mempool.tbl"
};
const char * const qbe_names[] = {
#include "tbl/qsc_qbe.tbl"
};
const char * const mgt_names[] = {
#include "tbl/qsc_mgt.tbl"
};
#undef QSC_F
#undef QSC_SET

// Lock classes in qsm-demo's order.
const char * const demo_lck[] = {
	"ban", "rerazad", "cli", "director", "exp", "hcb", "lru", "mempool",
	"objhdr", "perpool", "pipestat", "probe", "sess", "conn_pool", "qbe",
	"qcapace", "qcl", "qxid", "waiter", "wq", "wstat",
};

template <size_t N> void
names(std::vector<std::string> &v, const std::string &pfx,
    const char * const (&tbl)[N])
{
	for (const char *n : tbl)
		v.push_back(pfx + "." + n);
}

// The order counts as much as the names, since the tests compare whole vectors: MAIN, the lock
// classes in demo_lck order, MEMPOOL, then QBE. A lock counter is named like LCK.ban.creat.
std::vector<std::string>
demo_names()
{
	std::vector<std::string> v;
	names(v, "MAIN", main_names);
	for (const char *c : demo_lck)
		names(v, std::string("LCK.") + c, lck_names);
	names(v, "MEMPOOL.req0", mempool_names);
	names(v, "QBE.boot.default", qbe_names);
	return v;
}

// qsm-demo publishing into the manager's directory of a workdir.
struct Demo {
	pid_t pid = -1;
	int in = -1;
	FILE *out = nullptr;

	explicit Demo(const std::string &dir) {
		int fd;
		pid = support_child("qsm-demo", dir.c_str(), &in, &fd);
		out = fdopen(fd, "r");
		char buf[512];
		// fgets blocks until the child has written. The first line is read only to get past it;
		// "ready" has to be the second, and the tests attach after that.
		EXPECT_NE(fgets(buf, sizeof buf, out), nullptr);
		EXPECT_NE(fgets(buf, sizeof buf, out), nullptr);
		EXPECT_STREQ(buf, "ready\n");
	}
	~Demo() {
		int st;
		// Closing the child's input first lets it see end of file and leave; waiting before that
		// could block for good. Its output stays open until it is reaped, so a late write does not
		// meet a closed pipe.
		close(in);
		EXPECT_EQ(waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		fclose(out);
	}
};

struct qsm *
attach(const Workdir &w)
{
	struct qsm *vd = QSM_New();
	EXPECT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
	EXPECT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	return vd;
}

// The vector keeps the order and any duplicates, which the maps would hide. values holds copies
// from the time of the pass, while points borrows the reader's own entries and is usable only as
// long as those last.
struct Seen {
	std::vector<std::string> names;
	std::map<std::string, uint64_t> values;
	std::map<std::string, const QSC_point *> points;
};

int
collect(void *priv, const struct QSC_point *pt)
{
	Seen *s = static_cast<Seen *>(priv);
	s->names.push_back(pt->name);
	s->values[pt->name] = *pt->ptr;
	s->points[pt->name] = pt;
	return 0;
}

Seen
iter(struct qsc *qc, struct qsm *vd)
{
	Seen s;
	EXPECT_EQ(QSC_Iter(qc, vd, collect, &s), 0);
	return s;
}

TEST(Qsc, DemoNamesValuesAndTexts)
{
	Workdir w;
	Demo demo(w.at("_.qsm_mgt"));
	struct qsm *vd = attach(w);
	struct qsc *qc = QSC_New();

	Seen s = iter(qc, vd);
	EXPECT_EQ(s.names, demo_names());
	EXPECT_EQ(s.values["MAIN.uptime"], 1u);
	EXPECT_EQ(s.values["MAIN.client_req"], 42u);
	EXPECT_EQ(s.values["MEMPOOL.req0.sz_wanted"], 4096u);
	EXPECT_EQ(s.values["QBE.boot.default.req"], 7u);
	// Lock class u has creat set to u + 1, from 1 for ban to 21 for wstat, so two classes mixed up
	// by the reader would show.
	for (size_t u = 0; u < sizeof demo_lck / sizeof *demo_lck; u++)
		EXPECT_EQ(s.values[std::string("LCK.") + demo_lck[u] +
		    ".creat"], u + 1);
	const QSC_point *pt = s.points["MAIN.uptime"];
	EXPECT_STREQ(pt->ctype, "uint64_t");
	EXPECT_EQ(pt->semantics, 'c');
	EXPECT_EQ(pt->format, 'd');
	EXPECT_EQ(pt->level, &QSC_levels[0]);
	EXPECT_EQ(pt->raw, 0u);

	// A second pass reuses every entry: the same points.
	Seen s2 = iter(qc, vd);
	EXPECT_EQ(s2.names, s.names);
	EXPECT_EQ(s2.points["MAIN.uptime"], pt);

	// A callback's nonzero result stops the pass at once.
	int calls = 0;
	EXPECT_EQ(QSC_Iter(qc, vd, [](void *p, const QSC_point *) {
		++*static_cast<int *>(p);
		return 1;
	}, &calls), 1);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(iter(qc, vd).names, s.names);
	QSC_Destroy(&qc, vd);
	EXPECT_EQ(qc, nullptr);
	QSM_Destroy(&vd);
}

struct FilterRow {
	std::vector<std::pair<char, const char *>> args;
	bool (*keep)(const std::string &);
};

bool
is_main(const std::string &n)
{
	return n.rfind("MAIN.", 0) == 0;
}

TEST(Qsc, Filters)
{
	const FilterRow rows[] = {
		{{}, [](const std::string &) { return true; }},
		{{{'f', "MAIN.*"}}, is_main},
		{{{'f', "^MAIN.*"}},
		    [](const std::string &n) { return !is_main(n); }},
		{{{'X', "MAIN.uptime"}, {'I', "MAIN.*"}},
		    [](const std::string &n) {
			return is_main(n) && n != "MAIN.uptime";
		    }},
		{{{'I', "MAIN.*"}, {'X', "MAIN.uptime"}}, is_main},
		{{{'R', "MAIN.uptime"}, {'X', "MAIN.*"}},
		    [](const std::string &n) {
			return !is_main(n) || n == "MAIN.uptime";
		    }},
		{{{'X', "MAIN.*"}, {'R', "MAIN.uptime"}},
		    [](const std::string &n) {
			return !is_main(n) || n == "MAIN.uptime";
		    }},
		{{{'I', "LCK.*.creat"}, {'I', "QBE.*"}},
		    [](const std::string &n) {
			return (n.rfind("LCK.", 0) == 0 &&
			    n.size() > 6 && n.substr(n.size() - 6) ==
			    ".creat") || n.rfind("QBE.", 0) == 0;
		    }},
	};
	Workdir w;
	Demo demo(w.at("_.qsm_mgt"));
	struct qsm *vd = attach(w);
	int i = 0;
	for (const FilterRow &r : rows) {
		struct qsc *qc = QSC_New();
		for (auto &a : r.args)
			EXPECT_EQ(QSC_Arg(qc, a.first, a.second), 1);
		std::vector<std::string> want;
		for (const std::string &n : demo_names())
			if (r.keep(n))
				want.push_back(n);
		EXPECT_EQ(iter(qc, vd).names, want) << "row " << i;
		QSC_Destroy(&qc, vd);
		i++;
	}
	QSM_Destroy(&vd);
}

TEST(Qsc, OptionsAndLevels)
{
	struct qsc *qc = QSC_New();
	EXPECT_EQ(QSC_Arg(qc, 'z', "x"), 0);
	EXPECT_EQ(QSC_IsRaw(qc), 0u);
	EXPECT_EQ(QSC_Arg(qc, 'r', nullptr), 1);
	EXPECT_EQ(QSC_IsRaw(qc), 1u);
	EXPECT_EQ(QSC_Arg(qc, 'r', nullptr), 1);
	EXPECT_EQ(QSC_IsRaw(qc), 0u);
	QSC_Destroy(&qc, nullptr);

	// A null level counts as info. Steps stop at the ends, info and debug, even for 7 or the
	// smallest int, which is written as -2147483647 - 1 because 2147483648 does not fit an int.
	const struct {
		const QSC_level_desc *from;
		int step;
		const char *to;
	} rows[] = {
		{nullptr, 1, "diag"}, {nullptr, 0, "info"},
		{&QSC_levels[2], 1, "debug"}, {&QSC_levels[0], -1, "info"},
		{&QSC_levels[2], -1, "diag"}, {&QSC_levels[0], 7, "debug"},
		{&QSC_levels[2], -2147483647 - 1, "info"},
	};
	for (auto &r : rows)
		EXPECT_STREQ(QSC_ChangeLevel(r.from, r.step)->name, r.to);
	EXPECT_STREQ(QSC_levels[2].ldesc,
	    "Counters giving Quorlan internals debug information");
}

// Appear and disappear callbacks as a log of "+name" and "-name".
struct Events {
	std::vector<std::string> log;
	std::string str() const {
		std::string s;
		for (auto &e : log)
			s += e + " ";
		return s;
	}
};

void *
on_new(void *priv, const QSC_point *pt)
{
	static_cast<Events *>(priv)->log.push_back(std::string("+") +
	    pt->name);
	// What this returns becomes the point's priv, which on_destroy checks, so the value must come
	// back with the same counter.
	return (void *)pt->name;
}

void
on_destroy(void *priv, const QSC_point *pt)
{
	EXPECT_EQ(pt->priv, (void *)pt->name);
	static_cast<Events *>(priv)->log.push_back(std::string("-") +
	    pt->name);
}

// Builds the text that Events::str gives when the whole MGT set comes or goes: table order for
// both signs, with the same space after each entry.
std::string
all(const char *sign)
{
	std::string s;
	for (const char *n : mgt_names)
		s += std::string(sign) + "MGT." + n + " ";
	return s;
}

TEST(Qsc, AppearAndDisappearWithTheWriter)
{
	Workdir w;
	int fd = open(w.at("_.qsm_mgt").c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	// The writer lives in this process, so the test can change counters and sets between passes.
	// The MGT set is published through this global, so it is set before QSC_mgt_New and destroyed
	// last.
	heritage.proc_qsmw = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	struct qsc_seg *h = nullptr;
	struct QSC_mgt *blk = QSC_mgt_New(nullptr, &h, "");
	blk->uptime = 5;

	struct qsm *vd = attach(w);
	struct qsc *qc = QSC_New();
	Events ev;
	QSC_State(qc, on_new, on_destroy, &ev);
	Seen s = iter(qc, vd);
	EXPECT_EQ(ev.str(), all("+"));
	EXPECT_EQ(s.values["MGT.uptime"], 5u);
	// The pointer is live: the writer's next store shows through it.
	blk->uptime = 6;
	EXPECT_EQ(*s.points["MGT.uptime"]->ptr, 6u);

	ev.log.clear();
	QRT_QSC_Hide(h);
	EXPECT_EQ(iter(qc, vd).names.size(), 0u);
	EXPECT_EQ(ev.str(), all("-"));
	ev.log.clear();
	QRT_QSC_Reveal(h);
	EXPECT_EQ(iter(qc, vd).names.size(),
	    sizeof mgt_names / sizeof *mgt_names);
	EXPECT_EQ(ev.str(), all("+"));

	ev.log.clear();
	// Hiding left the set in place to be revealed again; destroying removes it, so QSM_Status is
	// called to let the reader take in the change before the next pass.
	QSC_mgt_Destroy(&h);
	(void)QSM_Status(vd);
	EXPECT_EQ(iter(qc, vd).names.size(), 0u);
	EXPECT_EQ(ev.str(), all("-"));

	// Clearing the callbacks takes back what appeared.
	h = nullptr;
	blk = QSC_mgt_New(nullptr, &h, "");
	(void)QSM_Status(vd);
	ev.log.clear();
	(void)iter(qc, vd);
	EXPECT_EQ(ev.str(), all("+"));
	ev.log.clear();
	// No pass is needed here: QSC_State itself runs the old on_destroy for each counter present.
	// The later pass and QSC_Destroy then log nothing.
	QSC_State(qc, nullptr, nullptr, nullptr);
	EXPECT_EQ(ev.str(), all("-"));
	ev.log.clear();
	(void)iter(qc, vd);
	QSC_Destroy(&qc, vd);
	EXPECT_EQ(ev.str(), "");
	QSM_Destroy(&vd);
	QSC_mgt_Destroy(&h);
	QSMW_Destroy(&heritage.proc_qsmw);
}

// Segments laid out by hand: a head, then the JSON or the values.
std::string
seg(int32_t ready, uint64_t doc_id, const std::string &body)
{
	// doc_id ties a Stat to its StatDoc, and ready 0 marks a set still being built, which the
	// reader passes over.
	struct qsc_head h = {};
	h.ready = ready;
	h.body_offset = sizeof h;
	h.doc_id = doc_id;
	std::string s((const char *)&h, sizeof h);
	s += body;
	s.resize((s.size() + 4095) / 4096 * 4096, '\0');
	return s;
}

// index and level are pasted in as raw JSON, quotes included, so a caller can pass a number, a
// string or a wrong value. The type gauge comes back as semantics g and the format bytes as B.
std::string
elem(const char *name, const char *index, const char *level = "\"info\"")
{
	return std::string("\"") + name + "\": {\"name\": \"" + name +
	    "\", \"ctype\": \"uint64_t\", \"oneliner\": \"o\", "
	    "\"docs\": \"d\", \"type\": \"gauge\", \"format\": \"bytes\", "
	    "\"level\": " + level + ", \"index\": " + index + "}";
}

// elements is the declared count, kept apart from el so that the two can disagree, as in the
// TOOMANY set, which declares 1 and lists 2.
std::string
doc(const std::string &elements, const std::vector<std::string> &el)
{
	std::string s = "{\"elements\": " + elements + ", \"elem\": {";
	for (size_t u = 0; u < el.size(); u++)
		s += (u ? ", " : "") + el[u];
	return s + "}}";
}

// Fills the page with blanks, so no NUL follows the text.
std::string
nonul(std::string s)
{
	// Head and text together come to exactly 4096 bytes, so seg adds no padding.
	s.resize(4096 - sizeof(struct qsc_head), ' ');
	return s;
}

std::string
values(size_t n)
{
	std::string s;
	// Counting from 1 makes each value tell its place: the counter at byte offset i reads i / 8 +
	// 1, so 16 gives 3 and 4088 gives 512.
	for (uint64_t v = 1; v <= n; v++)
		s.append((const char *)&v, 8);
	return s;
}

TEST(Qsc, HandMadeSegments)
{
	Workdir w;
	std::string idx = "# 1 1\n";
	struct Part {
		const char *cat, *ident;
		std::string bytes;
	};
	// One page of values: 512 counters' room.
	const Part parts[] = {
		{"StatDoc", "a", seg(1, 0xa, doc("3", {
		    elem("low", "0"), elem("hex", "\"16\""),
		    elem("last", "4088")}) + '\0')},
		{"Stat", "GOOD", seg(1, 0xa, values(512))},
		// Values outside the segment, or not on an 8-byte boundary,
		// stay unnamed; the rest of the set is read.
		{"StatDoc", "b", seg(1, 0xb, doc("\"0x5\"", {
		    elem("in", "8"), elem("past", "4072"),
		    elem("neg", "-8"), elem("odd", "3"),
		    elem("huge", "9223372036854775807")}) + '\0')},
		{"Stat", "RANGE", seg(1, 0xb, values(8))},
		// Descriptions the reader skips.
		{"StatDoc", "d", seg(1, 0xd, "{\"elements\": 1, \"elem\": ")},
		{"Stat", "BADJSON", seg(1, 0xd, values(8))},
		{"StatDoc", "e", seg(1, 0xe, doc("1", {elem("x", "0"),
		    elem("y", "8")}) + '\0')},
		{"Stat", "TOOMANY", seg(1, 0xe, values(8))},
		{"StatDoc", "f", seg(1, 0xf, doc("1", {elem("x", "0",
		    "\"loud\"")}) + '\0')},
		{"Stat", "LEVEL", seg(1, 0xf, values(8))},
		{"StatDoc", "10", seg(1, 0x10, doc("1", {elem("x", "\"z\"")})
		    + '\0')},
		{"Stat", "INDEX", seg(1, 0x10, values(8))},
		{"Stat", "NODOC", seg(1, 0x99, values(8))},
		{"Stat", "BUILDING", seg(0, 0xa, values(8))},
		// A description without its NUL ends at the segment's end.
		{"StatDoc", "11", seg(1, 0x11, nonul(doc("1",
		    {elem("x", "0")})))},
		{"Stat", "NONUL", seg(1, 0x11, values(8))},
	};
	unsigned i = 0;
	for (const Part &p : parts) {
		// Files are numbered by position, and the removal further down names _.f0 together with
		// parts[0], so description a must stay first.
		std::string f = "_.f" + std::to_string(i++);
		w.put("_.qsm_mgt/" + f, p.bytes);
		idx += "+ " + f + " 0 " + std::to_string(p.bytes.size()) +
		    " " + p.cat + " " + p.ident + "\n";
	}
	w.put("_.qsm_mgt/_.index", idx);
	struct qsm *vd = attach(w);
	struct qsc *qc = QSC_New();
	Seen s = iter(qc, vd);
	// The broken descriptions, the unknown doc_id and the unfinished set yield no names, yet do
	// not stop the sets after them. The index "16" is read as decimal, which is why GOOD.hex has
	// the value 3.
	const std::vector<std::string> want = {"GOOD.low", "GOOD.hex",
	    "GOOD.last", "RANGE.in", "NONUL.x"};
	EXPECT_EQ(s.names, want);
	EXPECT_EQ(s.values["GOOD.low"], 1u);
	EXPECT_EQ(s.values["GOOD.hex"], 3u);
	EXPECT_EQ(s.values["GOOD.last"], 512u);
	EXPECT_EQ(s.values["RANGE.in"], 2u);
	EXPECT_EQ(s.points["GOOD.low"]->semantics, 'g');
	EXPECT_EQ(s.points["GOOD.low"]->format, 'B');

	// The description goes while its set stays; a new set naming the
	// same doc_id finds only the old "Stat", which describes nothing.
	std::string more = seg(1, 0xa, values(8));
	w.put("_.qsm_mgt/_.late", more);
	// Appending keeps the index's inode and earlier lines. The - line repeats the file, size,
	// class and name of the + line it takes back.
	w.add("_.qsm_mgt/_.index", "- _.f0 0 " +
	    std::to_string(parts[0].bytes.size()) + " StatDoc a\n"
	    "+ _.late 0 4096 Stat LATE\n");
	(void)QSM_Status(vd);
	Seen s2 = iter(qc, vd);
	EXPECT_EQ(s2.names, want);
	EXPECT_STREQ(s2.points["GOOD.low"]->sdesc, "o");
	QSC_Destroy(&qc, vd);
	QSM_Destroy(&vd);
}

}  // namespace
