// The log handle: tag names, globs and lists, options and their exact
// errors, the record filter, printed forms and log files written and read.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qsl_priv.h"
#include "qslr.h"

namespace {

// Three lookups are tried: a single tag name, a list of globs and a grouping name. They share one
// convention: -1 when nothing matches and -2 when a name fits several entries; lists add -3 for a
// malformed glob.
TEST(QslNames, TagsGlobsListsGroupings)
{
	const struct {
		const char *name;
		// With len -1 the whole string counts, otherwise just its first len bytes: 4 bytes of
		// "Timestamp" leave "Time", a prefix that fits one tag, and 6 bytes of "ReqURLx" drop the
		// x. The empty name is a prefix of every tag, hence ambiguous (-2) and not unknown (-1).
		int len, tag;
	} names[] = {
		{"requrl", -1, SLT_ReqURL}, {"Req", -1, -2}, {"Nope", -1, -1},
		{"Timestamp", 4, SLT_Timestamp}, {"ReqURLx", 6, SLT_ReqURL},
		{"Begin", -1, SLT_Begin}, {"QSL", -1, SLT_QSL},
		{"Q", -1, -2}, {"", -1, -2}, {"Debug", -1, SLT_Debug},
		{"QdpAcct", -1, SLT_QdpAcct},
	};
	for (auto &r : names)
		EXPECT_EQ(QSL_Name2Tag(r.name, r.len), r.tag) << r.name;

	const struct {
		const char *list;
		// Number of tags named, or the negative error. One bad element fails the whole list, as in
		// "ReqURL,Foo". Empty elements are skipped, so ",ReqURL,," gives 1, but a list of nothing
		// else gives -1.
		int n;
		std::vector<int> first;		// the first tags named
	} lists[] = {
		{"*", 93, {1, 2, 3}},
		{"Req*", 10, {13, 14, 15}},
		{"*Header", 7, {18, 26, 34}},
		{"req*acct", 1, {SLT_ReqAcct}},
		{"Req*,Resp*", 18, {13, 14}},
		{",ReqURL,,", 1, {SLT_ReqURL}},
		{"ReqURL,Foo", -1, {}},
		{"ReqURL,Req", -2, {}},
		{"a*b*", -3, {}},
		{"", -1, {}},
		{",,,", -1, {}},
		{"Foo*", -1, {}},
		{"*Zzz", -1, {}},
	};
	for (auto &r : lists) {
		std::vector<int> got;
		// The lambda captures nothing, so it converts to a plain function pointer; the vector
		// reaches it through the last argument.
		EXPECT_EQ(QSL_List2Tags(r.list, -1, [](int t, void *p) {
			((std::vector<int> *)p)->push_back(t);
		}, &got), r.n) << r.list;
		// A null callback must give the same count or error, so a list can be checked without
		// collecting its tags.
		EXPECT_EQ(QSL_List2Tags(r.list, -1, nullptr, nullptr), r.n);
		if (r.n > 0) {
			// Cuts the collected tags to the length of the expected start, so "*" needs 3 tags in
			// the table and not 93. For failing lists the collected tags are not compared.
			got.resize(r.first.size());
			EXPECT_EQ(got, r.first) << r.list;
		}
	}
	// An empty glob matches nothing (-1), whereas the empty name above is ambiguous (-2).
	EXPECT_EQ(QSL_Glob2Tags("", -1, nullptr, nullptr), -1);
	// Length 1 cuts "*x*" down to "*", hence the same 93 as in the table.
	EXPECT_EQ(QSL_Glob2Tags("*x*", 1, nullptr, nullptr), 93);

	const struct {
		const char *name;
		// A unique prefix is enough, in either case of letters. "r" fits both raw and request and
		// gives -2; "sessions" runs past the name it starts with and gives -1.
		int g;
	} groupings[] = {
		{"raw", QSL_g_raw}, {"RAW", QSL_g_raw}, {"q", QSL_g_qxid},
		{"req", QSL_g_request}, {"s", QSL_g_session}, {"r", -2},
		{"x", -1}, {"sessions", -1},
	};
	for (auto &r : groupings)
		EXPECT_EQ(QSLQ_Name2Grouping(r.name, -1), r.g) << r.name;
}

TEST(QslArg, ErrorsAndValues)
{
	// A period of 31 characters. Its row expects the plain syntax error, not the "Invalid
	// duration" that "5/xyz" gets, which keeps the two refusals apart. The string must outlive the
	// table, which holds only its c_str() pointer.
	const std::string long_period = "5/" + std::string(31, 's');
	const struct {
		int opt;
		const char *arg;
		// 1 when the option was taken, -1 when its argument was refused, 0 when the letter is not
		// an option of the log handle, as with 'q'. The 0 case leaves no error text.
		int ret;
		// Null means that no error may be set. Regex positions count from the start of the
		// pattern, not of the argument: "ReqURL:(" reports 1, the offset just behind the
		// parenthesis.
		const char *error;
	} rows[] = {
		{'i', "Foo", -1, "-i: \"Foo\" matches zero tags"},
		{'x', "Req", -1, "-x: \"Req\" is ambiguous"},
		{'i', "a*b*", -1, "-i: Syntax error in \"a*b*\""},
		{'X', ":foo", -1, "-X: \"\" matches zero tags"},
		{'I', "Req:x", -1, "-I: \"Req\" is ambiguous"},
		{'I', "ReqURL,*Q*Q:x", -1,
		    "-I: Syntax error in \"ReqURL,*Q*Q\""},
		{'I', "ReqURL:(", -1, "-I: Regex error at position 1 "
		    "(missing closing parenthesis)"},
		{'X', "a)", -1, "-X: Regex error at position 1 "
		    "(unmatched closing parenthesis)"},
		{'L', "0", -1, "-L: Range error"},
		{'L', "2147483648", -1, "-L: Range error"},
		{'L', "-3", -1, "-L: Range error"},
		{'L', "12ab", -1, "-L: Syntax error"},
		{'L', "", -1, "-L: Syntax error"},
		{'L', "0x10 ", 1, nullptr},
		{'L', "010", 1, nullptr},
		{'R', "5", 1, nullptr},
		{'R', "10/m", 1, nullptr},
		{'R', "10/5m", 1, nullptr},
		{'R', "5/", -1, "-R: Syntax error"},
		{'R', "5x", -1, "-R: Syntax error"},
		{'R', long_period.c_str(), -1, "-R: Syntax error"},
		{'R', "5/0s", -1, "-R: Syntax error: Invalid duration"},
		{'R', "5/xyz", -1, "-R: Syntax error: Invalid duration"},
		{'R', "0", -1, "-R: Range error"},
		{'R', "2147483648", -1, "-R: Range error"},
		{'R', "99999999999999999999", -1, "-R: Range error"},
		{'R', "x", -1, "-R: Syntax error"},
		{'T', "0", 1, nullptr},
		{'T', "2.5", 1, nullptr},
		{'T', "-1", -1, "-T: Range error"},
		{'T', "1s", -1, "-T: Syntax error"},
		{'q', "x", 0, nullptr},
		{'b', nullptr, 1, nullptr},
	};
	for (auto &r : rows) {
		// A new handle for each row keeps one row's options and error text out of the next.
		struct QSL_data *qsl = QSL_New();
		EXPECT_EQ(QSL_Arg(qsl, r.opt, r.arg), r.ret) << (char)r.opt <<
		    " " << (r.arg ? r.arg : "");
		if (r.error == nullptr)
			EXPECT_EQ(QSL_Error(qsl), nullptr);
		else
			EXPECT_STREQ(QSL_Error(qsl), r.error);
		QSL_Delete(qsl);
	}

	// From here one handle takes all the options in turn, so a later value has to replace an
	// earlier one. The first two checks pin the defaults.
	struct QSL_data *qsl = QSL_New();
	EXPECT_EQ(qsl->L_opt, 1000);
	EXPECT_EQ(qsl->T_opt, 120.);
	EXPECT_EQ(QSL_Arg(qsl, 'L', "0x10 "), 1);
	EXPECT_EQ(qsl->L_opt, 16);
	EXPECT_EQ(QSL_Arg(qsl, 'R', "10/5m"), 1);
	EXPECT_EQ(qsl->R_opt_l, 10);
	// The period is kept in seconds: "10/5m" is 10 records per 5 * 60 = 300.
	EXPECT_EQ(qsl->R_opt_p, 300.);
	EXPECT_EQ(QSL_Arg(qsl, 'R', "7"), 1);
	// A limit without a period goes back to 1 second; the 300 from the call before must not
	// linger.
	EXPECT_EQ(qsl->R_opt_p, 1.);
	EXPECT_EQ(QSL_Arg(qsl, 'R', "10/m"), 1);
	// A bare unit counts as one of it, so "m" is 60 seconds.
	EXPECT_EQ(qsl->R_opt_p, 60.);
	EXPECT_EQ(QSL_Arg(qsl, 'T', "0"), 1);
	EXPECT_EQ(qsl->T_opt, 0.);
	EXPECT_EQ(QSL_Arg(qsl, 'E', nullptr), 1);
	// 'E' switches on c_opt as well as its own flag.
	EXPECT_EQ(qsl->c_opt, 1);
	EXPECT_EQ(qsl->E_opt, 1);
	QSL_Delete(qsl);
}

// Which of these records pass QSL_Match after the options.
struct MatchRow {
	// Option letter and argument, applied in this order; null for letters that take no argument.
	std::vector<std::pair<int, const char *>> opts;
	std::vector<int> pass;		// 0/1 per record below
};

TEST(QslMatch, Filters)
{
	// The last two records carry neither CLIENT nor BACKEND. They fail under 'b' or 'c' alone, yet
	// pass when both are given.
	VecCursor v({
	    record(SLT_ReqURL, 1 | CLIENT, text("/admin/x")),
	    record(SLT_ReqURL, 1 | CLIENT, text("/x")),
	    record(SLT_RespStatus, 1 | CLIENT, text("200")),
	    record(SLT_BereqURL, 2 | BACKEND, text("/admin/x")),
	    record(SLT_H2RxBody, 3, ""),
	    record(SLT_Debug, 0, text("hello")),
	});
	// With no option everything here passes. 'x' and 'X' take records away, while 'i' and 'I' turn
	// the default round, so that unnamed records fail. A regex without a tag list is tried on all
	// tags: "^/admin" passes records 0 and 3. In the last row a match of 'I' outweighs the 'x'
	// that names every tag.
	const MatchRow rows[] = {
		{{}, {1, 1, 1, 1, 1, 1}},
		{{{'i', "Req*"}}, {1, 1, 0, 0, 0, 0}},
		{{{'i', "Req*"}, {'x', "ReqURL"}}, {0, 0, 0, 0, 0, 0}},
		{{{'x', "ReqURL"}}, {0, 0, 1, 1, 1, 1}},
		{{{'I', "ReqURL:^/admin"}}, {1, 0, 0, 0, 0, 0}},
		{{{'I', "^/admin"}}, {1, 0, 0, 1, 0, 0}},
		{{{'X', "/admin"}}, {0, 1, 1, 0, 1, 1}},
		{{{'X', "BereqURL:/admin"}}, {1, 1, 1, 0, 1, 1}},
		{{{'C', nullptr}, {'I', "ReqURL:^/ADMIN"}},
		    {1, 0, 0, 0, 0, 0}},
		{{{'I', "ReqURL:^/ADMIN"}}, {0, 0, 0, 0, 0, 0}},
		{{{'c', nullptr}}, {1, 1, 1, 0, 0, 0}},
		{{{'b', nullptr}}, {0, 0, 0, 1, 0, 0}},
		{{{'b', nullptr}, {'c', nullptr}}, {1, 1, 1, 1, 1, 1}},
		// The NUL of a text is part of the subject; an empty payload
		// is an empty subject, whatever follows the record.
		{{{'X', "x\\x00$"}}, {0, 0, 1, 0, 1, 1}},
		{{{'X', "^$"}}, {1, 1, 1, 1, 0, 1}},
		{{{'I', "H2RxBody:^$"}, {'x', "*"}}, {0, 0, 0, 0, 1, 0}},
	};
	int n = 0;
	for (auto &r : rows) {
		struct QSL_data *qsl = QSL_New();
		// Order matters: 'C' has to come before the 'I' whose regex it makes case-insensitive.
		for (auto &o : r.opts)
			ASSERT_EQ(QSL_Arg(qsl, o.first, o.second), 1) <<
			    QSL_Error(qsl);
		for (size_t u = 0; u < r.pass.size(); u++)
			EXPECT_EQ(QSL_Match(qsl, v.at(u)), r.pass[u]) <<
			    "row " << n << " record " << u;
		QSL_Delete(qsl);
		n++;
	}
	// Even a handle without filters refuses a null cursor, and records whose tag is 0, 254 or the
	// batch marker.
	struct QSL_data *qsl = QSL_New();
	EXPECT_EQ(QSL_Match(qsl, nullptr), 0);
	VecCursor bogus({record(0, 1, text("x")), record(254, 1, text("x")),
	    record(SLT__Batch, 1, "")});
	for (size_t u = 0; u < 3; u++)
		EXPECT_EQ(QSL_Match(qsl, bogus.at(u)), 0);
	QSL_Delete(qsl);
}

// Everything a function prints to a FILE, as a string.
template <class F> std::string
printed(F f)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *fo = open_memstream(&buf, &len);
	f(fo);
	// The stream sets buf and len for good only when it is closed, so this must come before the
	// string is built. The buffer then belongs to the caller, who frees it.
	fclose(fo);
	std::string s(buf, len);
	free(buf);
	return s;
}

TEST(QslPrint, RecordForms)
{
	// The explicit lengths keep NUL bytes in the payload and stop a terminator from being added.
	// The last record sets id bits from 51 up, which must not show: it still prints as 7.
	VecCursor v({
	    record(SLT_ReqURL, 1001 | CLIENT, text("/x")),
	    record(SLT_BereqURL, 12345678901ULL | BACKEND, text("/y")),
	    record(SLT_Debug, 7, text("abc")),
	    record(SLT_HttpGarbage, 7, std::string("a\"\t\x7f~ ", 6)),
	    record(SLT_H2RxBody, 7, std::string("\x01\xff\x00", 3)),
	    record(SLT_H2TxBody, 7, ""),
	    record(SLT_Length, 7 | (5ULL << 51), text("12")),
	});
	const struct {
		// The long form right-aligns the id in 10 columns, and an id of 11 digits simply widens
		// the line. After the tag comes c, b, or - for a record of neither side. The terse form
		// drops both id and letter.
		const char *lng, *terse;
	} rows[] = {
		{"      1001 ReqURL         c /x\n", "ReqURL         /x\n"},
		{"12345678901 BereqURL       b /y\n", "BereqURL       /y\n"},
		{"         7 Debug          - \"abc%00\"\n",
		    "Debug          \"abc%00\"\n"},
		{"         7 HttpGarbage    - \"a\"%09%7f~ \"\n",
		    "HttpGarbage    \"a\"%09%7f~ \"\n"},
		{"         7 H2RxBody       - [01ff00]\n",
		    "H2RxBody       [01ff00]\n"},
		{"         7 H2TxBody       - []\n", "H2TxBody       []\n"},
		{"         7 Length         - 12\n", "Length         12\n"},
	};
	struct QSL_data *qsl = QSL_New();
	for (size_t u = 0; u < sizeof rows / sizeof *rows; u++) {
		EXPECT_EQ(printed([&](FILE *f) {
			EXPECT_EQ(QSL_Print(qsl, v.at(u), f), 0);
		}), rows[u].lng);
		EXPECT_EQ(printed([&](FILE *f) {
			EXPECT_EQ(QSL_PrintTerse(qsl, v.at(u), f), 0);
		}), rows[u].terse);
	}
	// With no record to print, the call succeeds and the null FILE does no harm; the rewound
	// cursor below is the same case.
	EXPECT_EQ(QSL_Print(qsl, nullptr, nullptr), 0);
	v.vreset(&v.c);
	EXPECT_EQ(QSL_Print(qsl, &v.c, nullptr), 0);

	// All matching records, then the cursor's end.
	ASSERT_EQ(QSL_Arg(qsl, 'i', "*URL"), 1);
	// The cursor has to be rewound, or records already passed would be absent from the output.
	v.vreset(&v.c);
	EXPECT_EQ(printed([&](FILE *f) {
		EXPECT_EQ(QSL_PrintAll(qsl, &v.c, f), qsl_end);
	}), std::string(rows[0].lng) + rows[1].lng);
	QSL_Delete(qsl);
}

TEST(QslPrint, TransactionSets)
{
	// One cursor per transaction, each with a single record; printing a set runs these cursors
	// forward.
	VecCursor c[5] = {
		VecCursor({record(SLT_ReqURL, 1 | CLIENT, text("/x"))}),
		VecCursor({record(SLT_BereqURL, 2 | BACKEND, text("/b"))}),
		VecCursor({record(SLT_ReqURL, 3 | CLIENT, text("/e"))}),
		VecCursor({record(SLT_ReqURL, 4 | CLIENT, text("/f"))}),
		VecCursor({record(SLT_ReqURL, 5 | CLIENT, text("/g"))}),
	};
	struct QSL_transaction t[5] = {
		{1, 1, 0, QSL_t_req, QSL_r_rxreq, &c[0].c},
		{2, 2, 1, QSL_t_bereq, QSL_r_fetch, &c[1].c},
		{3, 3, 1, QSL_t_req, QSL_r_esi, &c[2].c},
		{4, 4, 3, QSL_t_req, QSL_r_esi, &c[3].c},
		{5, 5, 4, QSL_t_req, QSL_r_esi, &c[4].c},
	};
	// A null pointer ends the set.
	struct QSL_transaction * const set[] = {&t[0], &t[1], &t[2], &t[3],
	    &t[4], nullptr};
	const struct {
		std::vector<int> opts;
		// Depth shows as repeated marks up to level 3, and from level 4 as the number between two
		// marks. 'v' selects the long record form. Where no record passes the filter, the header
		// is dropped too, and one blank line closes the set.
		std::string out;
	} rows[] = {
		{{},
		    "*   << Request  >> 1         \n"
		    "-   ReqURL         /x\n"
		    "**  << BeReq    >> 2         \n"
		    "--  BereqURL       /b\n"
		    "*** << Request  >> 3         \n"
		    "--- ReqURL         /e\n"
		    "*4* << Request  >> 4         \n"
		    "-4- ReqURL         /f\n"
		    "*5* << Request  >> 5         \n"
		    "-5- ReqURL         /g\n"
		    "\n"},
		{{'v'},
		    "*              << Request  >>   1         \n"
		    "-            1 ReqURL         c /x\n"
		    "**             << BeReq    >>   2         \n"
		    "--           2 BereqURL       b /b\n"
		    "***            << Request  >>   3         \n"
		    "---          3 ReqURL         c /e\n"
		    "*4*            << Request  >>   4         \n"
		    "-4-          4 ReqURL         c /f\n"
		    "*5*            << Request  >>   5         \n"
		    "-5-          5 ReqURL         c /g\n"
		    "\n"},
		{{'b'},
		    "**  << BeReq    >> 2         \n"
		    "--  BereqURL       /b\n"
		    "\n"},
		{{'c'},
		    "*   << Request  >> 1         \n"
		    "-   ReqURL         /x\n"
		    "\n"},
	};
	for (auto &r : rows) {
		struct QSL_data *qsl = QSL_New();
		for (int o : r.opts)
			ASSERT_EQ(QSL_Arg(qsl, o, nullptr), 1);
		// The cursors are shared by all rows and were used up by the row before.
		for (auto &x : c)
			x.vreset(&x.c);
		EXPECT_EQ(printed([&](FILE *f) {
			EXPECT_EQ(QSL_PrintTransactions(qsl, set, f), 0);
		}), r.out);
		QSL_Delete(qsl);
	}

	// Raw grouping: level 0, the long form, no header, no blank line.
	VecCursor rc({record(SLT_Debug, 0, text("r"))});
	struct QSL_transaction raw = {0, 0, 0, QSL_t_raw, QSL_r_unknown,
	    &rc.c};
	struct QSL_transaction * const rset[] = {&raw, nullptr};
	struct QSL_data *qsl = QSL_New();
	EXPECT_EQ(printed([&](FILE *f) {
		EXPECT_EQ(QSL_PrintTransactions(qsl, rset, f), 0);
	}), "         0 Debug          - \"r%00\"\n");
	QSL_Delete(qsl);
}

std::vector<std::string>
read_back(struct QSL_data *qsl, const char *name)
{
	std::vector<std::string> out;
	struct QSL_cursor *c = QSL_CursorFile(qsl, name, 0);
	// ASSERT cannot be used in a function that returns a value, hence the check and the early
	// return.
	EXPECT_NE(c, nullptr) << QSL_Error(qsl);
	if (c == nullptr)
		return out;
	// The bytes are copied at once, since the next step may invalidate the record. Each copy is
	// header plus padded payload: "/x" with its NUL takes 3 + 1 words, 16 bytes.
	while (QSL_Next(c) == qsl_more)
		out.push_back(std::string((const char *)c->rec.ptr,
		    4 * QSL_WORDS(QSL_LEN(c->rec.ptr))));
	QSL_DeleteCursor(c);
	return out;
}

TEST(QslWrite, RoundTrips)
{
	// A short text, an empty payload, and 301 bytes, which is no multiple of 4 and so needs
	// padding.
	const std::vector<std::vector<uint32_t>> recs = {
	    record(SLT_ReqURL, 1 | CLIENT, text("/x")),
	    record(SLT_H2RxBody, 1, ""),
	    record(SLT_Debug, 1, std::string(301, 'd')),
	};
	std::vector<std::string> want;
	for (auto &r : recs)
		want.push_back(std::string((const char *)r.data(),
		    4 * r.size()));
	Workdir w;
	std::string f = w.at("w.log");
	struct QSL_data *qsl = QSL_New();

	// Written, then appended to: one id, every record once per write.
	for (int append : {0, 1}) {
		FILE *fo = QSL_WriteOpen(qsl, f.c_str(), append, append);
		ASSERT_NE(fo, nullptr);
		// A new cursor for each pass, because QSL_WriteAll runs it to its end.
		VecCursor v(recs);
		EXPECT_EQ(QSL_WriteAll(qsl, &v.c, fo), qsl_end);
		fclose(fo);
	}
	std::vector<std::string> twice = want;
	twice.insert(twice.end(), want.begin(), want.end());
	EXPECT_EQ(read_back(qsl, f.c_str()), twice);

	// "-" is standard output.
	fflush(stdout);
	// Keeps the real standard output, so that it can be put back below.
	int save = dup(1);
	// The file exists from the writes above, so O_CREAT is not needed; O_TRUNC drops the old
	// records.
	int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
	dup2(fd, 1);
	close(fd);
	FILE *fo = QSL_WriteOpen(qsl, "-", 0, 0);
	EXPECT_EQ(fo, stdout);
	VecCursor v(recs);
	struct QSL_transaction t = {1, 1, 0, QSL_t_req, QSL_r_rxreq, &v.c};
	struct QSL_transaction * const set[] = {&t, nullptr};
	ASSERT_EQ(QSL_Arg(qsl, 'x', "Debug"), 1);
	EXPECT_EQ(QSL_WriteTransactions(qsl, set, fo), 0);
	// Must happen while descriptor 1 is still the log file; bytes left in the buffer would
	// otherwise go to the restored output.
	fflush(stdout);
	dup2(save, 1);
	close(save);
	// Debug is the last record and was excluded by 'x'.
	want.pop_back();
	EXPECT_EQ(read_back(qsl, f.c_str()), want);

	EXPECT_EQ(QSL_WriteOpen(qsl, w.at("no/such").c_str(), 0, 0),
	    nullptr);
	EXPECT_STREQ(QSL_Error(qsl), "No such file or directory");
	QSL_Delete(qsl);
}

}  // namespace
