// The query language (exact error texts, evaluation over sets) and the
// dispatcher over log files in every grouping, with a clock of our own.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qsb.h"
#include "qslr.h"

namespace {

/*--------------------------------------------------------------------
 * Query compile errors
 */

std::string
compile_error(const char *query, unsigned options = 0)
{
	// The result tells three cases apart. A non-null tree gives "compiled" followed by whatever
	// text was left in the buffer, so a stray message beside a good tree would show. A null tree
	// gives the bare text: an error message, or "" for a query that holds nothing, such as a lone
	// comment.
	struct qsb *sb = QSB_new_auto();
	struct qex *x = qex_New(query, sb, options);
	// The buffer must be finished before its text is read, and the text is copied into s because
	// QSB_destroy takes the buffer away before the return.
	QSB_finish(sb);
	std::string s = QSB_data(sb);
	if (x != nullptr)
		s = "compiled" + s;
	qex_Free(&x);
	QSB_destroy(&sb);
	return s;
}

TEST(Query, Errors)
{
	// An error text is the message with a position counted from 1, the query, a marker line as
	// long as the query, and an empty line. In "ReqURL = x" the '=' is character 8, so seven
	// dashes stand before the '^'. A run of '#' covers a token. Where the input ends too early the
	// position is one past the last character, 10 for the nine of "ReqURL eq", and the marker line
	// has no room for it.
	const struct {
		// A line end or tab inside the query is echoed as one blank, which keeps the marks below
		// the right characters. In "ReqURL eq 'a\nb'" the line end is character 13, and the '^'
		// stands under the blank between a and b.
		const char *q, *err;
	} rows[] = {
		{"ReqURL = x",
		    "Syntax error (Pos 8)\nReqURL = x\n-------^--\n\n"},
		{"ReqURL eq",
		    "Expected string got '' (Pos 10)\nReqURL eq\n---------\n\n"},
		{"ReqURL eq 'abc",
		    "Unterminated string (Pos 15)\nReqURL eq 'abc\n"
		    "----------####\n\n"},
		{"ReqURL eq \"a\\",
		    "Unterminated string (Pos 14)\nReqURL eq \"a\\\n"
		    "----------###\n\n"},
		{"ReqURL eq 'a\nb'",
		    "Unterminated string (Pos 13)\nReqURL eq 'a b'\n"
		    "----------##^--\n\n"},
		{"not not ReqURL",
		    "Expected QSL tag name got 'not' (Pos 5)\nnot not ReqURL\n"
		    "----###-------\n\n"},
		{"(ReqURL",
		    "Expected ')' got end of input (Pos 8)\n(ReqURL\n"
		    "-------\n\n"},
		{"Nope eq x",
		    "Tag name matches zero tags (Pos 1)\nNope eq x\n"
		    "####-----\n\n"},
		{"Req eq x",
		    "Tag name is ambiguous (Pos 1)\nReq eq x\n###-----\n\n"},
		{"R*q* eq x",
		    "Syntax error in tag name (Pos 1)\nR*q* eq x\n"
		    "####-----\n\n"},
		{"qxid,ReqURL == 1",
		    "Unexpected taglist selection for qxid (Pos 13)\n"
		    "qxid,ReqURL == 1\n------------##--\n\n"},
		{"qxid eq 5",
		    "Expected qxid operator got 'eq' (Pos 6)\nqxid eq 5\n"
		    "-----##--\n\n"},
		{"qxid == x",
		    "Expected integer got 'x' (Pos 9)\nqxid == x\n"
		    "--------^\n\n"},
		{"RespStatus > 2x0",
		    "Integer parse error (Pos 14)\nRespStatus > 2x0\n"
		    "-------------###\n\n"},
		{"RespStatus > 1.x",
		    "Floating point parse error (Pos 14)\nRespStatus > 1.x\n"
		    "-------------###\n\n"},
		{"RespStatus > (",
		    "Expected number got '(' (Pos 14)\nRespStatus > (\n"
		    "-------------#\n\n"},
		{"ReqURL ~ (",
		    "Expected regular expression got '(' (Pos 10)\n"
		    "ReqURL ~ (\n---------#\n\n"},
		{"ReqURL ~ 'a)'",
		    "Regular expression error: unmatched closing parenthesis "
		    "(Pos 11)\nReqURL ~ 'a)'\n---------#^##\n\n"},
		{"ReqURL foo",
		    "Expected operator got 'foo' (Pos 8)\nReqURL foo\n"
		    "-------###\n\n"},
		{"{-1} ReqURL",
		    "Expected positive integer (Pos 2)\n{-1} ReqURL\n"
		    "-##--------\n\n"},
		{"{1x} ReqURL",
		    "Syntax error in level limit (Pos 2)\n{1x} ReqURL\n"
		    "-##--------\n\n"},
		{"{x} ReqURL",
		    "Expected integer got 'x' (Pos 2)\n{x} ReqURL\n"
		    "-#--------\n\n"},
		{"ReqURL[0] eq x",
		    "Expected positive integer (Pos 8)\nReqURL[0] eq x\n"
		    "-------#------\n\n"},
		{"ReqURL:(",
		    "Expected string got '(' (Pos 8)\nReqURL:(\n-------#\n\n"},
		{"ReqURL and\tx @",
		    "Syntax error (Pos 14)\nReqURL and x @\n-------------^\n\n"},
		// Compiles, or holds nothing at all.
		{"ReqURL eq '/' or not (RespStatus >= 500 and {1+} Begin)",
		    "compiled"},
		{"order eq x", "Tag name matches zero tags (Pos 1)\n"
		    "order eq x\n#####-----\n\n"},
		{"# only a comment\n\n  \\\n", ""},
		{"", ""},
	};
	for (auto &r : rows)
		EXPECT_EQ(compile_error(r.q), r.err) << r.q;
}

// What the lexer and the parser made of a query, as the debug printers
// show it: every token with its text and decoded value, then the tree.
std::string
compile_trace(const char *query)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *fp = open_memstream(&buf, &len);
	// Error text collects in sb and is dropped, since compile_error covers it. What the caller
	// compares is the trace written to fp.
	struct qsb *sb = QSB_new_auto();
	struct qex *x = qex_NewTrace(query, sb, 0, fp);
	// The stream stores the final address and length in buf and len when it is closed, so the
	// string can't be built sooner. The buffer comes from the heap and belongs to the caller,
	// hence the free.
	fclose(fp);
	std::string s(buf, len);
	free(buf);
	qex_Free(&x);
	QSB_destroy(&sb);
	return s;
}

TEST(Query, DebugPrinters)
{
	// The tree shows what the parser derived from the tokens: 0x10 becomes INT(16), 1.5 becomes
	// FLOAT(1.500000), a bare tag without an operator becomes T_TRUE, and two query lines are
	// joined by an "or" at the root. A tag list is not kept in the order written:
	// "RespStatus,ReqURL,Link" prints as ReqURL,RespStatus,Link. Column padding is part of the
	// comparison.
	const struct {
		const char *q, *out;
	} rows[] = {
		{"ReqURL eq '/a\\'b' or not (RespStatus >= 500 and {1+} Begin)",
		    "Token list:\n"
		    "  TOK   SUBSTR               DECODED\n"
		    "  VAL   ReqURL               'ReqURL'\n"
		    "  eq    eq                  \n"
		    "  VAL   '/a\\'b'              '/a'b'\n"
		    "  or    or                  \n"
		    "  not   not                 \n"
		    "  '('   (                   \n"
		    "  VAL   RespStatus           'RespStatus'\n"
		    "  >=    >=                  \n"
		    "  VAL   500                  '500'\n"
		    "  and   and                 \n"
		    "  '{'   {                   \n"
		    "  VAL   1+                   '1+'\n"
		    "  '}'   }                   \n"
		    "  VAL   Begin                'Begin'\n"
		    "  ')'   )                   \n"
		    "  EOI                       \n"
		    "\n"
		    "QEX tree:\n"
		    "  or\n"
		    "    eq lhs=(ReqURL) rhs=STRING(/a'b)\n"
		    "    not\n"
		    "      and\n"
		    "        >= lhs=(RespStatus) rhs=INT(500)\n"
		    "        T_TRUE lhs={1+}(Begin)\n"},
		{"{2-} ReqHeader:Host[2] ~ \"^ex\"",
		    "Token list:\n"
		    "  TOK   SUBSTR               DECODED\n"
		    "  '{'   {                   \n"
		    "  VAL   2-                   '2-'\n"
		    "  '}'   }                   \n"
		    "  VAL   ReqHeader            'ReqHeader'\n"
		    "  ':'   :                   \n"
		    "  VAL   Host                 'Host'\n"
		    "  '['   [                   \n"
		    "  VAL   2                    '2'\n"
		    "  ']'   ]                   \n"
		    "  '~'   ~                   \n"
		    "  VAL   \"^ex\"                '^ex'\n"
		    "  EOI                       \n"
		    "\n"
		    "QEX tree:\n"
		    "  '~' lhs={2-}(ReqHeader):Host[2] rhs=REGEX(^ex)\n"},
		// A line end is an EOI whose text is the line end itself.
		{"qxid != 0x10\nTimestamp:Resp[2] < 1.5",
		    "Token list:\n"
		    "  TOK   SUBSTR               DECODED\n"
		    "  qxid  qxid                \n"
		    "  !=    !=                  \n"
		    "  VAL   0x10                 '0x10'\n"
		    "  EOI   \n"
		    "                   \n"
		    "  VAL   Timestamp            'Timestamp'\n"
		    "  ':'   :                   \n"
		    "  VAL   Resp                 'Resp'\n"
		    "  '['   [                   \n"
		    "  VAL   2                    '2'\n"
		    "  ']'   ]                   \n"
		    "  '<'   <                   \n"
		    "  VAL   1.5                  '1.5'\n"
		    "  EOI                       \n"
		    "\n"
		    "QEX tree:\n"
		    "  or\n"
		    "    != lhs=() rhs=INT(16)\n"
		    "    '<' lhs=(Timestamp):Resp[2] rhs=FLOAT(1.500000)\n"},
		{"RespStatus,ReqURL,Link",
		    "Token list:\n"
		    "  TOK   SUBSTR               DECODED\n"
		    "  VAL   RespStatus           'RespStatus'\n"
		    "  ','   ,                   \n"
		    "  VAL   ReqURL               'ReqURL'\n"
		    "  ','   ,                   \n"
		    "  VAL   Link                 'Link'\n"
		    "  EOI                       \n"
		    "\n"
		    "QEX tree:\n"
		    "  T_TRUE lhs=(ReqURL,RespStatus,Link)\n"},
		// Lexed but not parsed: tokens only; a lexer error: nothing.
		{"ReqURL foo",
		    "Token list:\n"
		    "  TOK   SUBSTR               DECODED\n"
		    "  VAL   ReqURL               'ReqURL'\n"
		    "  VAL   foo                  'foo'\n"
		    "  EOI                       \n"
		    "\n"},
		{"# c",
		    "Token list:\n"
		    "  TOK   SUBSTR               DECODED\n"
		    "  EOI                       \n"
		    "\n"},
		{"ReqURL = x",
		    ""},
	};
	for (auto &r : rows)
		EXPECT_EQ(compile_trace(r.q), r.out) << r.q;
}

/*--------------------------------------------------------------------
 * Query evaluation over a set of transactions in memory
 */

// One request with a backend request below it.
struct Set {
	// The cursors live in the object, and t and p hold pointers into it. A Set must stay where it
	// was built, as a copy would still point into the original.
	VecCursor req, bereq;
	struct QSL_transaction t[2];
	struct QSL_transaction *p[3];

	Set(const std::vector<std::vector<uint32_t>> &r,
	    const std::vector<std::vector<uint32_t>> &b) : req(r), bereq(b) {
		// The initializers go by position: level, qxid, parent qxid, type, reason, cursor. The
		// parent 1001 in the second entry and its level 2 put the backend request below the client
		// request.
		t[0] = {1, 1001, 0, QSL_t_req, QSL_r_rxreq, &req.c};
		t[1] = {2, 1002, 1001, QSL_t_bereq, QSL_r_fetch, &bereq.c};
		p[0] = &t[0];
		p[1] = &t[1];
		// The array ends with a null pointer, which is how readers of such a set, collect among
		// them, find its end.
		p[2] = nullptr;
	}
};

TEST(Query, Evaluation)
{
	// The payloads are chosen as near misses. "host:Other" differs from Host in case and has no
	// blank after the colon, and "Hostname" begins with Host but must not match it. "\"open 7" has
	// a quote that is not closed, so it must not supply a second field equal to 7. The Timestamp
	// fractions are exact in binary, which makes == and > at the boundary dependable.
	Set s({
	    record(SLT_ReqURL, 1001, text("/")),
	    record(SLT_ReqHeader, 1001, text("Host: example")),
	    record(SLT_ReqHeader, 1001, text("host:Other")),
	    record(SLT_ReqHeader, 1001, text("Hostname: no")),
	    record(SLT_ReqHeader, 1001, text("Empty:")),
	    record(SLT_RespStatus, 1001, text("503")),
	    record(SLT_Timestamp, 1001, text("Resp: 1.5 0.25 0.125")),
	    record(SLT_Debug, 1001, text("\"\" \"b c\" 42")),
	    record(SLT_Debug, 1001, text("\"open 7")),
	    record(SLT_ReqProtocol, 1001, ""),
	    // No NUL: as a record cut to the length limit is written.
	    record(SLT_ReqMethod, 1001, "GETX"),
	}, {
	    record(SLT_BereqURL, 1002, text("/xy")),
	    record(SLT_H2RxBody, 1002, std::string("7", 1)),
	});
	// One matching record or transaction is enough for a 1: "qxid != 1001" holds because 1002 is
	// in the set too. Field numbers start at 1, so Timestamp:Resp[2] is 0.25, which passes "> 0.2"
	// and fails "> 0.25", and field 4 does not exist. Levels limit where to look: BereqURL sits at
	// level 2, so {1+} finds it and {1-} does not. The ReqMethod rows would fail if the last byte
	// were taken for a NUL and cut off, leaving GET.
	const struct {
		const char *q;
		int r;
	} rows[] = {
		{"ReqURL eq '/'", 1},
		{"ReqURL eq '/x'", 0},
		{"BereqURL eq '/x'", 0},
		{"BereqURL eq '/xy'", 1},
		{"ReqURL ne '/'", 0},
		{"ReqURL ne '/a'", 1},
		{"RespStatus >= 500", 1},
		{"RespStatus == 503", 1},
		{"RespStatus == 503.0", 1},
		{"RespStatus < 500", 0},
		{"RespStatus != 503", 0},
		{"ReqHeader:Host eq example", 1},
		{"ReqHeader:host eq Other", 1},
		{"ReqHeader:Host eq no", 0},
		{"ReqHeader:Hostname eq no", 1},
		{"Timestamp:Resp[2] > 0.2", 1},
		{"Timestamp:Resp[2] > 0.25", 0},
		{"Timestamp:Resp[3] == 0.125", 1},
		{"Timestamp:Resp[4]", 0},
		{"Timestamp:Resp[3]", 1},
		{"Debug[3] == 42", 1},
		{"Debug[2] eq 'b c'", 1},
		{"Debug[1] eq ''", 1},
		{"Debug[2] == 7", 0},
		{"qxid == 1002", 1},
		{"qxid > 1002", 0},
		{"qxid != 1001", 1},
		{"{2} ReqURL", 0},
		{"{2} BereqURL", 1},
		{"{1-} BereqURL", 0},
		{"{1+} BereqURL", 1},
		{"{2-} ReqURL", 1},
		{"ReqURL ~ '^/$'", 1},
		{"ReqURL !~ '^/$'", 0},
		{"Req* ~ 'example'", 1},
		{"ReqURL,BereqURL ~ 'y$'", 1},
		{"not ReqURL", 0},
		{"not BogoHeader", 1},
		{"BogoHeader or ReqURL", 1},
		{"ReqURL and BogoHeader", 0},
		{"BogoHeader\nReqURL eq '/'", 1},
		// Empty values: an empty subject, nothing numeric.
		{"ReqProtocol ~ '^$'", 1},
		{"ReqProtocol eq ''", 1},
		{"ReqProtocol !~ '.'", 1},
		{"ReqHeader:Empty eq ''", 1},
		{"ReqHeader:Empty ~ '^$'", 1},
		{"ReqProtocol == 0", 0},
		{"H2RxBody == 7", 1},
		{"H2RxBody ~ '^7$'", 1},
		// A payload without its NUL is the whole payload.
		{"ReqMethod eq GETX", 1},
		{"ReqMethod ~ '^GETX$'", 1},
		{"reqmethod eq getx", 0},
	};
	for (auto &r : rows) {
		// A fresh handle per row keeps options and error text from leaking into the next query.
		struct QSL_data *qsl = QSL_New();
		struct qslq_query *q = qslq_newquery(qsl, QSL_g_request, r.q);
		ASSERT_NE(q, nullptr) << r.q << ": " << QSL_Error(qsl);
		// The rows share one Set. A cursor left at its end would hide the records from later rows,
		// which is why the position is checked after each run.
		EXPECT_EQ(qslq_runquery(q, s.p), r.r) << r.q;
		// Every cursor is rewound afterwards.
		EXPECT_EQ(s.req.next, 0u) << r.q;
		qslq_deletequery(&q);
		QSL_Delete(qsl);
	}
	// -C makes comparisons and expressions caseless.
	struct QSL_data *qsl = QSL_New();
	// The option is set before the queries below are compiled, on a handle of its own, so the
	// case-sensitive rows above are not affected.
	ASSERT_EQ(QSL_Arg(qsl, 'C', nullptr), 1);
	for (const char *qs : {"ReqMethod eq getx", "ReqURL ~ 'Y$'",
	    "BereqURL eq '/XY'"}) {
		struct qslq_query *q = qslq_newquery(qsl, QSL_g_request, qs);
		ASSERT_NE(q, nullptr);
		// The condition picks out "ReqURL ~ 'Y$'", the one text with 'R' at index 0 and 'U' at
		// index 3. It must fail even without regard to case, because ReqURL is "/" and has no y.
		// The other two match: GETX against getx, and /xy against /XY.
		EXPECT_EQ(qslq_runquery(q, s.p), qs[0] == 'R' &&
		    qs[3] == 'U' ? 0 : 1) << qs;
		qslq_deletequery(&q);
	}
	// A failed compile returns null and leaves its text in the handle, so the text has to be read
	// before QSL_Delete.
	EXPECT_EQ(qslq_newquery(qsl, QSL_g_request, "ReqURL ="), nullptr);
	EXPECT_STREQ(QSL_Error(qsl),
	    "Syntax error (Pos 8)\nReqURL =\n-------^\n\n");
	QSL_Delete(qsl);
}

/*--------------------------------------------------------------------
 * The dispatcher over log files
 */

double now_s;
// Time stands still between calls unless a test changes now_s, so limits can be tested to the
// fraction of a second without sleeping.
double fake_clock() { return now_s; }

// Each set as "level:type:id<parent[tags]" per transaction; synthetic
// records show their text.
int
collect(struct QSL_data *, struct QSL_transaction * const pt[], void *priv)
{
	// The names are indexed by the transaction's type, so their order must follow the values of
	// that enum.
	static const char * const tn[] = {"unknown", "sess", "req", "bereq",
	    "raw"};
	// priv is the address of the vector the caller handed to QSLQ_Dispatch or QSLQ_Flush. Passing
	// another type would break this cast unnoticed.
	auto *v = static_cast<std::vector<std::string> *>(priv);
	std::string s;
	char buf[128];

	for (; *pt != nullptr; pt++) {
		const struct QSL_transaction *t = *pt;
		// The head of a transaction is bounded by buf, while its tags go straight into s, so a
		// long record list can't be cut. A blank goes before every transaction but the first.
		snprintf(buf, sizeof buf, "%s%d:%s:%jd<%jd[", s.empty() ? "" :
		    " ", t->level, tn[t->type], (intmax_t)t->qxid,
		    (intmax_t)t->qxid_parent);
		s += buf;
		const char *sep = "";
		// Reading runs to the end of the cursor, so the records are used up once the set has been
		// written out.
		while (QSL_Next(t->c) == qsl_more) {
			const uint32_t *p = t->c->rec.ptr;
			s += sep;
			s += QSL_tags[QSL_TAG(p)];
			// The length is tested before strstr because an End written with an empty payload has
			// no NUL for the search to stop at. Ordinary Begin and End records show just their
			// tag, so the text in parentheses marks what the dispatcher added.
			if (QSL_TAG(p) == SLT_QSL || ((QSL_TAG(p) == SLT_Begin ||
			    QSL_TAG(p) == SLT_End) && QSL_LEN(p) > 0 &&
			    strstr(QSL_DATA(p), "synth")))
				s += std::string("(") + QSL_DATA(p) + ")";
			sep = ",";
		}
		s += "]";
	}
	v->push_back(s);
	return 0;
}

// What one run of dispatch produced. The sets stand in order of delivery, which the tests compare
// as well as their content.
struct Outcome {
	std::vector<std::string> sets;
	// The first return of QSLQ_Dispatch other than 1. It stays 0 when no dispatcher could be made.
	int last = 0;
	// Filled when QSLQ_New fails, and left empty after a normal run.
	std::string error;
};

// Dispatches a log file to its end, then flushes.
Outcome
dispatch(const std::vector<std::vector<uint32_t>> &recs,
    enum QSL_grouping_e g, std::vector<std::pair<int, const char *>> opts =
    {}, const char *query = nullptr, bool flush = true)
{
	Workdir w;
	Outcome r;
	w.put("f.log", logfile(recs));
	struct QSL_data *qsl = QSL_New();
	// Options go in before the dispatcher is made and its query compiled.
	for (auto &o : opts)
		EXPECT_EQ(QSL_Arg(qsl, o.first, o.second), 1);
	struct QSL_cursor *c = QSL_CursorFile(qsl, w.at("f.log").c_str(), 0);
	EXPECT_NE(c, nullptr);
	// Ownership of the cursor depends on the outcome. On success the dispatcher takes it over and
	// c becomes null, as checked below. On failure it stays with the caller, who has to delete it
	// before the handle.
	struct QSLQ *q = QSLQ_New(qsl, &c, g, query);
	if (q == nullptr) {
		// A null error pointer becomes "(none)", so that a missing text can be told from an empty
		// one.
		r.error = QSL_Error(qsl) ? QSL_Error(qsl) : "(none)";
		QSL_DeleteCursor(c);
		QSL_Delete(qsl);
		return r;
	}
	EXPECT_EQ(c, nullptr);
	// A return of 1 means go on, not that a set was delivered: many calls consume a record and add
	// nothing to r.sets.
	while ((r.last = QSLQ_Dispatch(q, collect, &r.sets)) == 1)
		continue;
	// Without the flush, transactions still open at the end of the file are left out, and r.sets
	// shows what dispatching alone gave out.
	if (flush) {
		EXPECT_EQ(QSLQ_Flush(q, collect, &r.sets), 0);
	}
	// The dispatcher goes before the handle it was made with.
	QSLQ_Delete(&q);
	EXPECT_EQ(q, nullptr);
	QSL_Delete(qsl);
	return r;
}

// Marks combined with the id in a record's header. They are not part of the identity that collect
// prints: a record written with 2 | C comes out as qxid 2.
const uint64_t C = CLIENT, B = BACKEND;

// A session 1 with request 2; 2 has backend request 3, ESI subrequest
// 4 and was restarted as 5.
std::vector<std::vector<uint32_t>>
session_log()
{
	// The order of the End records is 3, 4, 2, 5, 1, and the qxid grouping delivers in that order.
	// Links stand before the Begin of the transaction they name. The first record has id 0 and
	// belongs to no transaction, so it turns up in the raw grouping alone.
	return {
	    record(SLT_CLI, 0, text("Rd ping")),
	    record(SLT_Begin, 1, text("sess 0 HTTP/1")),
	    record(SLT_Link, 1, text("req 2 rxreq")),
	    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
	    record(SLT_ReqURL, 2 | C, text("/x")),
	    record(SLT_Link, 2 | C, text("bereq 3 fetch")),
	    record(SLT_Begin, 3 | B, text("bereq 2 fetch")),
	    record(SLT_BereqURL, 3 | B, text("/x")),
	    record(SLT_End, 3 | B, ""),
	    record(SLT_Link, 2 | C, text("req 4 esi")),
	    record(SLT_Begin, 4 | C, text("req 2 esi 1")),
	    record(SLT_ReqURL, 4 | C, text("/esi")),
	    record(SLT_End, 4 | C, ""),
	    record(SLT_Link, 2 | C, text("req 5 restart")),
	    record(SLT_End, 2 | C, ""),
	    record(SLT_Begin, 5 | C, text("req 2 restart")),
	    record(SLT_ReqURL, 5 | C, text("/r")),
	    record(SLT_End, 5 | C, ""),
	    record(SLT_End, 1, ""),
	};
}

TEST(Dispatch, Groupings)
{
	// The record lists are shared by the rows below, since grouping changes the level, the parent
	// and the company of a transaction but not its records. The three Links in r2 name 3, 4 and 5.
	const std::string s1 = "1:sess:1<0[Begin,Link,End]";
	const std::string r2 = "[Begin,ReqURL,Link,Link,Link,End]";
	const std::string b3 = "[Begin,BereqURL,End]";
	const std::string e4 = "[Begin,ReqURL,End]";
	const std::string r5 = "[Begin,ReqURL,End]";
	// Under the qxid grouping a transaction stands alone at level 1 with parent 0, even though its
	// Begin names a parent. Under the request grouping the session is dropped and request 2 heads
	// the set. Its backend and ESI children go one level down, while restart 5 names 2 as parent
	// yet keeps the level of 2: 1 here, and 2 below a session.
	const struct {
		enum QSL_grouping_e g;
		std::vector<std::pair<int, const char *>> opts;
		std::vector<std::string> sets;
	} rows[] = {
		{QSL_g_qxid, {}, {"1:bereq:3<0" + b3, "1:req:2<0" + r2,
		    "1:req:5<0" + r5, s1}},
		// -E implies -c: client requests only, ESI ones included.
		{QSL_g_qxid, {{'E', nullptr}}, {"1:req:4<0" + e4,
		    "1:req:2<0" + r2, "1:req:5<0" + r5}},
		{QSL_g_qxid, {{'c', nullptr}}, {"1:req:2<0" + r2,
		    "1:req:5<0" + r5}},
		{QSL_g_qxid, {{'b', nullptr}}, {"1:bereq:3<0" + b3}},
		{QSL_g_qxid, {{'b', nullptr}, {'c', nullptr}},
		    {"1:bereq:3<0" + b3, "1:req:2<0" + r2, "1:req:5<0" + r5,
		    s1}},
		{QSL_g_request, {}, {"1:req:2<0" + r2 + " 2:bereq:3<2" + b3 +
		    " 2:req:4<2" + e4 + " 1:req:5<2" + r5}},
		{QSL_g_session, {}, {s1 + " 2:req:2<1" + r2 + " 3:bereq:3<2" +
		    b3 + " 3:req:4<2" + e4 + " 2:req:5<2" + r5}},
	};
	for (auto &r : rows) {
		// Every row gets its own log, handle and dispatcher. End of file must be the reason the
		// loop stopped, as another error could leave the same sets behind.
		Outcome run = dispatch(session_log(), r.g, r.opts);
		EXPECT_EQ(run.sets, r.sets) << "grouping " << int(r.g) << " " <<
		    r.opts.size();
		EXPECT_EQ(run.last, qsl_e_eof);
	}

	// Raw: every record alone at level 0, those of no transaction too.
	Outcome raw = dispatch(session_log(), QSL_g_raw);
	// The size is asserted first because the next lines index the vector. Index 4 is the ReqURL of
	// request 2, after the CLI record, two records of the session and the Begin of 2.
	ASSERT_EQ(raw.sets.size(), session_log().size());
	EXPECT_EQ(raw.sets[0], "0:raw:0<0[CLI]");
	EXPECT_EQ(raw.sets[4], "0:raw:2<0[ReqURL]");

	// A query picks sets; a query of nothing makes no dispatcher.
	Outcome q = dispatch(session_log(), QSL_g_request, {},
	    "{2} ReqURL eq '/esi'");
	// The ESI request 4 sits at level 2 and matches, and the one set of the log is delivered.
	EXPECT_EQ(q.sets.size(), 1u);
	q = dispatch(session_log(), QSL_g_request, {}, "ReqURL eq '/nope'");
	EXPECT_EQ(q.sets.size(), 0u);
	// In the raw grouping the query is tested against single records, so the one that matches
	// comes out alone.
	q = dispatch(session_log(), QSL_g_raw, {}, "ReqURL eq '/r'");
	EXPECT_EQ(q.sets, std::vector<std::string>{"0:raw:5<0[ReqURL]"});
	q = dispatch(session_log(), QSL_g_request, {}, "# nothing");
	EXPECT_EQ(q.error, "");
	q = dispatch(session_log(), QSL_g_request, {}, "ReqURL =");
	EXPECT_EQ(q.error, "Syntax error (Pos 8)\nReqURL =\n-------^\n\n");
	// The cast passes a value that QSLQ_New must refuse with an error of its own instead of taking
	// it for a grouping.
	q = dispatch(session_log(), (enum QSL_grouping_e)4);
	EXPECT_EQ(q.error, "Illegal query grouping");
}

TEST(Dispatch, Diagnostics)
{
	// A complaint is a synthetic QSL record placed right behind the record that caused it, quoting
	// that record as id, tag and text. The refused link or parent is then ignored: a request whose
	// links were all refused doesn't wait for the transactions they name.
	const struct {
		const char *name;
		std::vector<std::vector<uint32_t>> recs;
		// Sets come in order of completion. In the row with the late link, 3 has ended but still
		// waits for its child 8 when 2 names it, so the link is refused. 2 is complete at its own
		// End and goes first, then 3 once 8 has ended, then 6 once its own End follows that of 7.
		std::vector<std::string> sets;
	} rows[] = {
		{"duplicate begin", {
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_End, 2 | C, "")},
		    {"1:req:2<0[Begin,Begin,QSL(duplicate begin "
		    "(2:Begin \"req 1 rxreq\")),End]"}},
		{"link errors", {
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_Link, 2 | C, text("req")),
		    record(SLT_Link, 2 | C, text("foo 9 rxreq")),
		    record(SLT_Link, 2 | C, text("req 0 esi")),
		    record(SLT_Link, 2 | C, text("req 2 esi")),
		    record(SLT_End, 2 | C, "")},
		    {"1:req:2<0[Begin,Link,QSL(parse error (2:Link \"req\")),"
		    "Link,QSL(unknown qxid type (2:Link \"foo 9 rxreq\")),"
		    "Link,QSL(illegal link qxid (2:Link \"req 0 esi\")),"
		    "Link,QSL(link to self (2:Link \"req 2 esi\")),End]"}},
		{"link too late and duplicate link", {
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_Begin, 3 | C, text("req 1 rxreq")),
		    record(SLT_Link, 3 | C, text("req 8 esi")),
		    record(SLT_End, 3 | C, ""),
		    record(SLT_Begin, 6 | C, text("req 1 rxreq")),
		    record(SLT_Link, 6 | C, text("req 7 esi")),
		    record(SLT_Link, 2 | C, text("req 3 esi")),
		    record(SLT_Link, 2 | C, text("req 7 esi")),
		    record(SLT_End, 2 | C, ""),
		    record(SLT_Begin, 8 | C, text("req 3 esi 1")),
		    record(SLT_End, 8 | C, ""),
		    record(SLT_Begin, 7 | C, text("req 6 esi 1")),
		    record(SLT_End, 7 | C, ""),
		    record(SLT_End, 6 | C, "")},
		    {"1:req:2<0[Begin,Link,QSL(link too late (2:Link \"req 3 "
		    "esi\")),Link,QSL(duplicate link (2:Link \"req 7 esi\")),"
		    "End]",
		    "1:req:3<0[Begin,Link,End] 2:req:8<3[Begin,End]",
		    "1:req:6<0[Begin,Link,End] 2:req:7<6[Begin,End]"}},
		{"known only from a link", {
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_Link, 2 | C, text("bereq 3 fetch")),
		    record(SLT_End, 2 | C, "")},
		    {"1:req:2<0[Begin,Link,End] 2:bereq:3<2[Begin(bereq 0 "
		    "synth),QSL(flush),End(synth)]"}},
		// A session that a backend request made its parent: its
		// Begin is no candidate, yet belongs to it.
		{"non-candidate Begin of a pending identity", {
		    record(SLT_Begin, 3 | B, text("bereq 1 fetch")),
		    record(SLT_Begin, 1, text("sess 0 HTTP/1")),
		    record(SLT_End, 3 | B, ""),
		    record(SLT_End, 1, ""),
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_End, 2 | C, "")},
		    {"1:req:2<0[Begin,End]"}},
		// A descendant naming its ancestor as its child.
		{"link loop", {
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_Link, 2 | C, text("req 3 esi")),
		    record(SLT_Begin, 3 | C, text("req 2 esi 1")),
		    record(SLT_Link, 3 | C, text("req 2 esi")),
		    record(SLT_Link, 3 | C, text("req 4 esi")),
		    record(SLT_Begin, 4 | C, text("req 3 esi 2")),
		    record(SLT_Link, 4 | C, text("req 2 esi")),
		    record(SLT_End, 4 | C, ""),
		    record(SLT_End, 3 | C, ""),
		    record(SLT_End, 2 | C, "")},
		    {"1:req:2<0[Begin,Link,End] 2:req:3<2[Begin,Link,"
		    "QSL(link loop (3:Link \"req 2 esi\")),Link,End] "
		    "3:req:4<3[Begin,Link,QSL(link loop (4:Link \"req 2 "
		    "esi\")),End]"}},
		{"a Begin naming a descendant as parent", {
		    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
		    record(SLT_Link, 2 | C, text("req 3 esi")),
		    record(SLT_Link, 3 | C, text("req 9 esi")),
		    record(SLT_Begin, 9 | C, text("req 3 esi 1")),
		    record(SLT_End, 9 | C, ""),
		    record(SLT_Begin, 3 | C, text("req 9 esi 1")),
		    record(SLT_End, 3 | C, ""),
		    record(SLT_End, 2 | C, "")},
		    {"1:req:2<0[Begin,Link,End] 2:req:3<2[Link,Begin,"
		    "QSL(link mismatch (3:Begin \"req 9 esi 1\")),End] "
		    "3:req:9<3[Begin,End]"}},
	};
	for (auto &r : rows) {
		// The default flush matters here: a child known from a link alone has no records, so its
		// set comes out at the flush with a synthetic Begin and End around the mark.
		Outcome run = dispatch(r.recs, QSL_g_request);
		EXPECT_EQ(run.sets, r.sets) << r.name;
	}
}

TEST(Dispatch, TimeoutOverflowRateAndFlush)
{
	// The clock is a global of the library, so the old one is kept for the end of the test and the
	// new one is in place before a dispatcher is made.
	QSLQ_clock_f *saved = QSLQ_Clock;
	QSLQ_Clock = fake_clock;
	now_s = 1000;

	// A request without End goes once T_opt passed and a record came:
	// the clock moves between the records of one file.
	Workdir w;
	struct QSL_data *qsl = QSL_New();
	struct QSL_cursor *c;
	struct QSLQ *q;
	std::vector<std::string> sets;
	ASSERT_EQ(QSL_Arg(qsl, 'T', "10"), 1);
	// The two CLI records belong to no transaction. They add nothing to the request and are there
	// to give the dispatcher something to read after the clock has moved.
	w.put("ab.log", logfile({
	    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
	    record(SLT_Link, 2 | C, text("bereq 3 fetch")),
	    record(SLT_CLI, 0, text("x")),
	    record(SLT_CLI, 0, text("y"))}));
	c = QSL_CursorFile(qsl, w.at("ab.log").c_str(), 0);
	q = QSLQ_New(qsl, &c, QSL_g_request, nullptr);
	sets.clear();
	EXPECT_EQ(QSLQ_Dispatch(q, collect, &sets), 1);
	EXPECT_EQ(QSLQ_Dispatch(q, collect, &sets), 1);
	// The request began at 1000. At 1009.9 less than the ten seconds of -T have passed and nothing
	// may come out. The next 0.1 reaches the limit, and the fourth call delivers.
	now_s += 9.9;
	EXPECT_EQ(QSLQ_Dispatch(q, collect, &sets), 1);
	EXPECT_EQ(sets.size(), 0u);
	now_s += 0.1;
	EXPECT_EQ(QSLQ_Dispatch(q, collect, &sets), 1);
	// Both transactions carry the timeout mark. 3 is known from the Link alone, so its Begin is
	// synthetic too, with parent 0 in the text although the set places it below 2.
	EXPECT_EQ(sets, std::vector<std::string>{
	    "1:req:2<0[Begin,Link,QSL(timeout),End(synth)] 2:bereq:3<2["
	    "Begin(bereq 0 synth),QSL(timeout),End(synth)]"});
	QSLQ_Delete(&q);
	QSL_Delete(qsl);

	// -L 2: the third open request forces the oldest out.
	Outcome o = dispatch({
	    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
	    record(SLT_Begin, 3 | C, text("req 1 rxreq")),
	    record(SLT_Begin, 4 | C, text("req 1 rxreq"))},
	    QSL_g_request, {{'L', "2"}}, nullptr, false);
	// The run was made without a flush, so 3 and 4, still open at the end of the file, do not
	// appear. Just the set forced out by the limit does.
	EXPECT_EQ(o.sets, std::vector<std::string>{
	    "1:req:2<0[Begin,QSL(store overflow),End(synth)]"});

	// Flush delivers what is pending, marked.
	Outcome f = dispatch({
	    record(SLT_Begin, 2 | C, text("req 1 rxreq")),
	    record(SLT_Begin, 3 | C, text("req 1 rxreq"))}, QSL_g_qxid);
	// The pending transactions come out oldest first.
	EXPECT_EQ(f.sets, (std::vector<std::string>{
	    "1:req:2<0[Begin,QSL(flush),End(synth)]",
	    "1:req:3<0[Begin,QSL(flush),End(synth)]"}));

	// -R 1: one set per second of our clock.
	std::vector<std::vector<uint32_t>> three;
	// Three complete requests of two records each, so six dispatch calls read the whole log.
	for (uint64_t id = 2; id <= 4; id++) {
		three.push_back(record(SLT_Begin, id | C, text("req 1 rxreq")));
		three.push_back(record(SLT_End, id | C, ""));
	}
	Outcome rl = dispatch(three, QSL_g_qxid, {{'R', "1"}});
	// The fake clock stands still during dispatch, so the whole run falls into one second and one
	// set passes. The other two are dropped, not held back, since the flush at the end does not
	// bring them out.
	EXPECT_EQ(rl.sets, std::vector<std::string>{"1:req:2<0[Begin,End]"});
	w.put("r.log", logfile(three));
	qsl = QSL_New();
	ASSERT_EQ(QSL_Arg(qsl, 'R', "1"), 1);
	c = QSL_CursorFile(qsl, w.at("r.log").c_str(), 0);
	q = QSLQ_New(qsl, &c, QSL_g_qxid, nullptr);
	sets.clear();
	// Calls 0 and 1 read request 2, which is delivered. Calls 2 and 3 read request 3 in the same
	// second, and it is lost. The clock then moves on, and calls 4 and 5 let request 4 through.
	// Driving the calls by hand is what allows the clock to move in the middle of the file.
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(QSLQ_Dispatch(q, collect, &sets), 1);
		if (i == 3)
			now_s += 1;
	}
	EXPECT_EQ(sets, (std::vector<std::string>{"1:req:2<0[Begin,End]",
	    "1:req:4<0[Begin,End]"}));
	QSLQ_Delete(&q);
	QSL_Delete(qsl);
	// Later tests in the same process must get the former clock back.
	QSLQ_Clock = saved;
}

}  // namespace
