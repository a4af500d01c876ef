// Header sets, well-known headers and packed stored heads, checked against
// exact texts, bytes, log records and counters.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qsc.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "support/obj_env.h"

namespace {

// Shared by the whole suite: SetUpTestSuite points cache_param here, so it needs static storage
// that outlives the single tests.
struct params test_params;
struct QSC_main test_main;

// One log record reduced to tag and text. Equality covers both, so whole lists of expected and
// logged records compare in a single EXPECT_EQ, order included.
struct rec {
	int tag;
	std::string text;
	bool operator==(const rec &o) const { return tag == o.tag && text == o.text; }
};

// Found by gtest when a comparison of records fails, so the failure shows tags and texts rather
// than raw bytes.
std::ostream &
operator<<(std::ostream &os, const rec &r)
{
	return (os << "{" << r.tag << ", \"" << r.text << "\"}");
}

// Gives each test a fresh workspace, log buffer and 20-slot head. Tests build heads with mk() and
// request(), call the function under test, then compare slots() and recs(). Both helpers that fill
// a head drop their own records, so recs() reports just what the test itself caused.
class Http : public ::testing::Test {
protected:
	// Runs once for this suite and again for HttpObj, which inherits it. The identity is set
	// before HTTP_Init and must match the Via text expected in the tables test.
	static void SetUpTestSuite() {
		memset(&test_params, 0, sizeof test_params);
		test_params.qsl_reclen = 4096;
		test_params.qsl_buffer = 64 * 1024;
		cache_param = &test_params;
		QSC_C_main = &test_main;
		heritage.identity = const_cast<char *>("edge-7");
		HTTP_Init();
	}

	void SetUp() override {
		wsmem = static_cast<char *>(aligned_alloc(8, 64 * 1024));
		logmem = static_cast<uint32_t *>(aligned_alloc(8, 256 * 1024));
		QSL_Setup(&qsl, logmem, 256 * 1024);
		// The id carries a client marker because logging a field under an id with no marker is
		// expected to die, as broken_invariants checks. Tests on the backend side swap in the
		// backend marker.
		qsl.wid.qxid = 1001 | QXID_CLIENTMARKER;
		WS_Init(&ws, "req", wsmem, 64 * 1024);
		hp = mk(20, SLT_ReqMethod);
	}

	// The heads in blocks are freed here and not by the tests. The workspace must be rolled back
	// before its arena is freed.
	void TearDown() override {
		for (void *p : blocks)
			free(p);
		// The workspace emulator's blocks go back to the heap.
		WS_Rollback(&ws, 0);
		free(wsmem);
		free(logmem);
	}

	// Makes a head with n slots in total. The first five are fixed for the first line, so mk(7)
	// has room for two headers. HTTP_estimate gives a multiple of 8, as aligned_alloc needs with
	// this alignment. Without w the head uses the fixture's workspace.
	struct http *mk(uint16_t n, enum QSL_tag_e tag, struct ws *w = NULL) {
		unsigned l = HTTP_estimate(n);
		void *p = aligned_alloc(8, l);
		blocks.push_back(p);
		struct http *h = HTTP_create(p, n, l);
		HTTP_Setup(h, w ? w : &ws, &qsl, tag);
		return (h);
	}

	// Records logged since the last call.
	std::vector<rec> recs() {
		// Walks the log buffer from its start to the write position and copies each text out,
		// because the buffer is reused afterwards. One trailing NUL is dropped, so texts logged
		// with and without it compare alike.
		std::vector<rec> v;
		for (uint32_t *p = qsl.wlb; p < qsl.wlp; p += QSL_WORDS(QSL_LEN(p))) {
			std::string s(QSL_DATA(p), QSL_LEN(p));
			if (!s.empty() && s.back() == '\0')
				s.pop_back();
			v.push_back({(int)QSL_TAG(p), s});
		}
		// Rewinding the write position empties the buffer, so the next call sees just what was
		// logged after this one.
		qsl.wlp = qsl.wlb;
		qsl.wlr = 0;
		return (v);
	}

	// Lists the slots below nhd, the unset ones as "<null>". A request therefore starts with three
	// texts and two nulls before its first header.
	std::vector<std::string> slots(const struct http *h) {
		std::vector<std::string> v;
		for (unsigned u = 0; u < h->nhd; u++)
			v.push_back(h->hd[u].b == NULL ? "<null>" :
			    std::string(h->hd[u].b, h->hd[u].e));
		return (v);
	}

	// Sets slots 0 to 2 and leaves status and reason, slots 3 and 4, null. The header at index i
	// of hdrs lands in slot 5 + i, which is how tests pick their hdf index. The slots point at the
	// caller's texts, so these must outlive the head.
	void request(struct http *h, std::vector<const char *> hdrs) {
		http_SetH(h, HTTP_HDR_METHOD, "GET");
		http_SetH(h, HTTP_HDR_URL, "/x");
		http_SetH(h, HTTP_HDR_PROTO, "HTTP/1.1");
		for (const char *s : hdrs)
			http_SetHeader(h, s);
		recs();
	}

	void response(struct http *h, std::vector<const char *> hdrs) {
		http_PutResponse(h, "HTTP/1.1", 200, NULL);
		for (const char *s : hdrs)
			http_SetHeader(h, s);
		recs();
	}

	// Leaves `keep` bytes of the workspace free.
	void fill_ws(unsigned keep) {
		// Reserves everything to learn the free size, then gives back all but keep bytes. Because
		// of the rounding, keep must be a multiple of 8: asking for 20 out of 64 would use 44,
		// rounded to 48, and leave 16. The second reservation catches that. A failed ASSERT here
		// leaves this helper but not the calling test.
		unsigned l = WS_ReserveAll(&ws);
		ASSERT_GT(l, keep);
		WS_Release(&ws, l - keep);
		// the arena rounds up to 8
		ASSERT_EQ(WS_ReserveAll(&ws), keep);
		WS_Release(&ws, 0);
	}

	char *wsmem;
	uint32_t *logmem;
	struct ws ws;
	struct qsl_log qsl;
	struct http *hp;
	std::vector<void *> blocks;
};

/*--------------------------------------------------------------------*/

TEST_F(Http, tables)
{
	unsigned n = 0;
	// The table ends at number 0 and must rise strictly, so a duplicate or misplaced status fails.
	// The status text is compared as a pointer: the lookup hands out the table's own string, not a
	// copy.
	for (const struct http_msg *m = http_msg; m->nbr != 0; m++, n++) {
		EXPECT_EQ(std::to_string(m->nbr), m->status);
		const char *s = NULL;
		EXPECT_STREQ(m->txt, http_Status2Reason(m->nbr, &s));
		EXPECT_EQ(m->status, s);
		if (n > 0) {
			EXPECT_LT(m[-1].nbr, m->nbr);
		}
	}
	EXPECT_EQ(62U, n);
	// An unknown status still gets a reason text, but the caller's status pointer is left as it
	// was.
	const char *s = "keep";
	EXPECT_STREQ("Unknown HTTP Status", http_Status2Reason(299, &s));
	EXPECT_STREQ("keep", s);
	// Just the last three digits pick the reason, so 1416 is looked up as 416. The second argument
	// may be NULL.
	EXPECT_STREQ("Requested Range Not Satisfiable", http_Status2Reason(1416, NULL));

	struct { const struct body_status *bs; const char *name; int nbr, avail, lk; } bs[] = {
		{BS_NONE, "none", 0, 0, 1}, {BS_ERROR, "error", 1, -1, 0},
		{BS_CHUNKED, "chunked", 2, 1, 0}, {BS_LENGTH, "length", 3, 1, 1},
		{BS_EOF, "eof", 4, 1, 0}, {BS_TAKEN, "taken", 5, 0, 0},
		{BS_CACHED, "cached", 6, 2, 1},
	};
	for (const auto &b : bs) {
		EXPECT_STREQ(b.name, b.bs->name);
		EXPECT_EQ(b.nbr, b.bs->nbr);
		EXPECT_EQ(b.avail, b.bs->avail);
		EXPECT_EQ(b.lk, b.bs->length_known);
	}
	EXPECT_STREQ("1.1 edge-7 (Quorlan/7.5)", http_ViaHeader());
	// Each slot costs a txt and one flag byte, and the sum is rounded up to 8: a raw size of 345
	// would become 352.
	EXPECT_EQ((sizeof(struct http) + 20 * (sizeof(txt) + 1) + 7) / 8 * 8,
	    HTTP_estimate(20));
	EXPECT_EQ(0U, HTTP_estimate(20) % 8);
}

TEST_F(Http, log_tag_families)
{
	// A head's log tag is the base of its family and the slot number is added to it: method +0 up
	// to reason +4, then header +5, unset +6 and lost +7. Reordering the tag enum would break
	// every family.
	for (enum QSL_tag_e b : {SLT_ReqMethod, SLT_RespMethod, SLT_BerespMethod,
	    SLT_BereqMethod, SLT_ObjMethod}) {
		struct http *h = mk(8, b);
		request(h, {});
		http_SetH(h, HTTP_HDR_STATUS, "200");
		http_SetH(h, HTTP_HDR_REASON, "OK");
		http_SetHeader(h, "A: 1");
		// A header name is given with a leading length byte that counts the name and its colon, so
		// "A:" carries 2.
		http_Unset(h, "\002A:");
		std::vector<rec> want = {{b + 3, "200"}, {b + 4, "OK"},
		    {b + 5, "A: 1"}, {b + 6, "A: 1"}};
		EXPECT_EQ(want, recs());
		// Logs the slots that are set. The header was unset just before, so five first-line
		// records remain.
		http_QSL_log(h);
		want = {{b, "GET"}, {b + 1, "/x"}, {b + 2, "HTTP/1.1"},
		    {b + 3, "200"}, {b + 4, "OK"}};
		EXPECT_EQ(want, recs());
	}
	EXPECT_EQ(SLT_ReqLost, SLT_ReqMethod + 7);
	EXPECT_EQ(SLT_ObjLost, SLT_ObjMethod + 7);
}

TEST_F(Http, collect)
{
	// NULL and an empty separator both fall back to a comma and a blank.
	struct { const char *sep; const char *want; } cases[] = {
		{NULL, "Cache-Control: a, b, c"},
		{"", "Cache-Control: a, b, c"},
		{"; ", "Cache-Control: a; b; c"},
	};
	for (const auto &c : cases) {
		struct http *h = mk(12, SLT_ReqMethod);
		// Cache-Control sits in slots 6, 8 and 10. The three values merge into slot 6, the first
		// one's place, and Y and Z close the gaps by moving from 9 and 11 to 8 and 9. Blanks
		// before a value are dropped, and a value with none is accepted.
		request(h, {"Host: h", "Cache-Control: a", "X: 1",
		    "cache-control:b", "Y: 2", "Cache-Control: \t c", "Z: 3"});
		// Slot 6 takes the merged text and slot 7 does not move, so both must keep their flags.
		h->hdf[6] = HDF_FILTERED;
		h->hdf[7] = 0x80;
		http_CollectHdrSep(h, H_Cache_Control, c.sep);
		std::vector<std::string> want = {"GET", "/x", "HTTP/1.1",
		    "<null>", "<null>", "Host: h", c.want, "X: 1", "Y: 2", "Z: 3"};
		EXPECT_EQ(want, slots(h));
		EXPECT_EQ(HDF_FILTERED, h->hdf[6]);
		EXPECT_EQ(0x80, h->hdf[7]);
		EXPECT_EQ('\0', *h->hd[6].e);
		EXPECT_TRUE(WS_Allocated(&ws, h->hd[6].b, -1));
	}
	// Nothing to merge: no change, nothing allocated.
	struct http *h = mk(12, SLT_ReqMethod);
	// A single Cache-Control and an absent Vary need no merging, so the head keeps its 5 + 2 slots
	// and no workspace is used.
	request(h, {"Cache-Control: a", "X: 1"});
	uintptr_t snap = WS_Snapshot(&ws);
	http_CollectHdr(h, H_Cache_Control);
	http_CollectHdr(h, H_Vary);
	EXPECT_EQ(7U, h->nhd);
	EXPECT_EQ(snap, WS_Snapshot(&ws));
}

TEST_F(Http, collect_out_of_workspace)
{
	// The first line is 19 bytes. With ", bbbb" it is 25 and still fits in 32, but ", cccccccccc"
	// brings it to 37. The merge thus fails midway, after one duplicate has already been joined.
	request(hp, {"Cache-Control: aaaa", "X: 1", "Cache-Control: bbbb",
	    "Y: 2", "Cache-Control: cccccccccc"});
	hp->hdf[6] = HDF_FILTERED;
	// The copies span all shd slots, not just the nhd in use, so a slot moved or cleared before
	// the failure shows up too. A failed merge must leave the head untouched.
	std::vector<txt> hd(hp->hd, hp->hd + hp->shd);
	std::vector<unsigned char> hdf(hp->hdf, hp->hdf + hp->shd);
	unsigned nhd = hp->nhd;
	uint64_t lost = QSC_C_main->losthdr;
	// room for the first line and one duplicate, not for the second
	fill_ws(32);
	http_CollectHdr(hp, H_Cache_Control);
	EXPECT_EQ(nhd, hp->nhd);
	for (unsigned u = 0; u < hp->shd; u++) {
		EXPECT_EQ(hd[u].b, hp->hd[u].b) << u;
		EXPECT_EQ(hd[u].e, hp->hd[u].e) << u;
		EXPECT_EQ(hdf[u], hp->hdf[u]) << u;
	}
	EXPECT_EQ(lost + 1, QSC_C_main->losthdr);
	// Failure marks the workspace as overflowed and also gives up the reservation, otherwise the
	// next reservation could not be made.
	EXPECT_TRUE(WS_Overflowed(&ws));
	EXPECT_FALSE(WS_IsReserved(&ws));
	std::vector<rec> want = {{SLT_Error, "out of workspace (req)"},
	    {SLT_LostHeader, "Cache-Control:"}};
	EXPECT_EQ(want, recs());
	// an overflowed workspace is left alone
	http_CollectHdr(hp, H_Cache_Control);
	EXPECT_EQ(lost + 1, QSC_C_main->losthdr);
	EXPECT_EQ(nhd, hp->nhd);
}

TEST_F(Http, unset_and_count)
{
	// Names match in any case, so slots 5, 7 and 9 go and each is logged with its own spelling.
	// Host moves to slot 5 and X from 8 to 6.
	request(hp, {"Vary: a", "Host: h", "vary: b", "X: 1", "VARY:c"});
	hp->hdf[8] = HDF_FILTERED;
	EXPECT_EQ(3U, http_CountHdr(hp, H_Vary));
	http_Unset(hp, H_Vary);
	std::vector<std::string> want = {"GET", "/x", "HTTP/1.1", "<null>",
	    "<null>", "Host: h", "X: 1"};
	EXPECT_EQ(want, slots(hp));
	// The flag must travel with its field: X was marked in slot 8 and is now in slot 6.
	EXPECT_EQ(HDF_FILTERED, hp->hdf[6]);
	std::vector<rec> rw = {{SLT_ReqUnset, "Vary: a"},
	    {SLT_ReqUnset, "vary: b"}, {SLT_ReqUnset, "VARY:c"}};
	EXPECT_EQ(rw, recs());
	EXPECT_EQ(0U, http_CountHdr(hp, H_Vary));
}

TEST_F(Http, set_status)
{
	// The full number is kept in the head, while the text and the default reason use its last
	// three digits: 1200 is stored, "200" and "OK" are shown. A reason given by the caller wins
	// over the table.
	struct { uint16_t st; const char *reason; const char *s3, *s4; } cases[] = {
		{1200, NULL, "200", "OK"},
		{299, NULL, "299", "Unknown HTTP Status"},
		{404, "Nope", "404", "Nope"},
		{503, NULL, "503", "Service Unavailable"},
	};
	for (const auto &c : cases) {
		struct http *h = mk(8, SLT_RespMethod);
		http_PutResponse(h, "HTTP/1.1", c.st, c.reason);
		EXPECT_EQ(c.st, http_GetStatus(h));
		EXPECT_STREQ(c.s3, h->hd[HTTP_HDR_STATUS].b);
		EXPECT_STREQ(c.s4, h->hd[HTTP_HDR_REASON].b);
		// A status in the table uses the table's digits. Only 299, which is not in it, has its
		// digits printed on the workspace.
		EXPECT_EQ(c.st == 299, WS_Allocated(&ws, h->hd[3].b, -1) != 0);
		EXPECT_TRUE(http_IsStatus(h, c.st % 1000));
		EXPECT_EQ(11, h->protover);
		std::vector<rec> want = {{SLT_RespProtocol, "HTTP/1.1"},
		    {SLT_RespStatus, c.s3}, {SLT_RespReason, c.s4}};
		EXPECT_EQ(want, recs());
	}
	// No room for the digits: lost-header report, slot 3 as it was.
	struct http *h = mk(8, SLT_RespMethod);
	http_PutResponse(h, "HTTP/1.1", 200, NULL);
	recs();
	// With no free byte the digits "299" cannot be printed, so slot 3 keeps "200". The reason is a
	// constant text that needs no workspace, and it is still replaced.
	fill_ws(0);
	http_SetStatus(h, 299, NULL);
	EXPECT_STREQ("200", h->hd[3].b);
	EXPECT_STREQ("Unknown HTTP Status", h->hd[4].b);
	std::vector<rec> want = {{SLT_Error, "out of workspace (req)"},
	    {SLT_LostHeader, "299"}, {SLT_RespReason, "Unknown HTTP Status"}};
	EXPECT_EQ(want, recs());
}

TEST_F(Http, proto)
{
	// The version becomes major times ten plus minor, so "HTTP/1.1" gives 11 and "hTtP/0.9" gives
	// 9. The name matches in any case, but the form must be exactly one digit, a dot and one
	// digit. Everything else gives 0, including "HTTP/1.10".
	struct { const char *p; int v; } cases[] = {
		{"HTTP/1.1", 11}, {"http/1.0", 10}, {"HTTP/2.0", 20},
		{"hTtP/0.9", 9}, {"HTTP/1.10", 0}, {"HTTP/2", 0},
		{"HTTX/1.1", 0}, {"HTTP-1.1", 0}, {"HTTP/a.1", 0},
		{"HTTP/1,1", 0}, {"", 0}, {"FTP/1.1", 0},
	};
	for (const auto &c : cases) {
		http_SetH(hp, HTTP_HDR_PROTO, c.p);
		EXPECT_EQ(c.v, hp->protover) << c.p;
	}
	hp->hd[HTTP_HDR_PROTO] = txt{NULL, NULL};
	// The planted 3 shows that a null protocol field resets the version instead of leaving the old
	// one.
	hp->protover = 3;
	http_Proto(hp);
	EXPECT_EQ(0, hp->protover);
	// ForceField sets only when different.
	http_ForceField(hp, HTTP_HDR_PROTO, "HTTP/1.0");
	EXPECT_EQ(10, hp->protover);
	recs();
	// Setting the same value again must not log a second record.
	http_ForceField(hp, HTTP_HDR_PROTO, "HTTP/1.0");
	EXPECT_TRUE(recs().empty());
	http_ForceField(hp, HTTP_HDR_METHOD, "PUT");
	EXPECT_STREQ("PUT", http_GetMethod(hp));
}

TEST_F(Http, get_hdr_and_is)
{
	// Blanks before a value are skipped but those after it are kept, so "close " does not equal
	// "close". Connection2 and Conn are there to catch a match on part of a name.
	request(hp, {"Connection: close ", "X-A:  \tv", "Connection2: x",
	    "Conn: y", "Upgrade: Close", "Empty:"});
	// A miss must overwrite the caller's pointer with NULL. A header with an empty value is still
	// a hit and yields an empty string.
	const char *p = "junk";
	EXPECT_EQ(0, http_GetHdr(hp, H_Host, &p));
	EXPECT_EQ(nullptr, p);
	EXPECT_EQ(1, http_GetHdr(hp, "\004x-a:", &p));
	EXPECT_STREQ("v", p);
	EXPECT_EQ(1, http_GetHdr(hp, "\006Empty:", &p));
	EXPECT_STREQ("", p);
	EXPECT_EQ(0, http_HdrIs(hp, H_Connection, "close"));
	EXPECT_EQ(1, http_HdrIs(hp, H_Connection, "close "));
	EXPECT_EQ(1, http_HdrIs(hp, H_Upgrade, "close"));
	EXPECT_EQ(0, http_HdrIs(hp, H_Upgrade, "clos"));
	EXPECT_EQ(1, http_HdrIs(hp, "\005conn:", "Y"));
	txt t = {"Connection2: x", NULL};
	t.e = strchr(t.b, 0);
	EXPECT_EQ(0, http_IsHdr(&t, H_Connection));
	// The length byte is octal: \014 is 12, the eleven letters of the name and the colon.
	EXPECT_EQ(1, http_IsHdr(&t, "\014connection2:"));
}

TEST_F(Http, full_record)
{
	// Seven slots are the five fixed ones and two headers, so the third header finds the table
	// full while the workspace still has plenty of room. It is reported as an overflow all the
	// same.
	struct http *h = mk(7, SLT_BereqMethod);
	qsl.wid.qxid = 5 | QXID_BACKENDMARKER;
	request(h, {"A: 1", "B: 2"});
	uint64_t lost = QSC_C_main->losthdr;
	uintptr_t snap = WS_Snapshot(&ws);
	http_SetHeader(h, "C: 3");
	EXPECT_EQ(7U, h->nhd);
	std::vector<std::string> want = {"GET", "/x", "HTTP/1.1", "<null>",
	    "<null>", "A: 1", "B: 2"};
	EXPECT_EQ(want, slots(h));
	EXPECT_EQ(lost + 1, QSC_C_main->losthdr);
	EXPECT_TRUE(WS_Overflowed(&ws));
	std::vector<rec> rw = {{SLT_Error, "out of workspace (req)"},
	    {SLT_LostHeader, "C: 3"}};
	EXPECT_EQ(rw, recs());
	// The other appenders report the same way.
	WS_Rollback(&ws, snap);
	http_PrintfHeader(h, "D: %d", 4);
	http_TimeHeader(h, "Date: ", 1e9);
	EXPECT_EQ(7U, h->nhd);
	EXPECT_EQ(lost + 3, QSC_C_main->losthdr);
	// The printf form reports its finished text as lost, the time form just the name it was given.
	rw = {{SLT_Error, "out of workspace (req)"}, {SLT_LostHeader, "D: 4"},
	    {SLT_Error, "out of workspace (req)"}, {SLT_LostHeader, "Date: "}};
	EXPECT_EQ(rw, recs());
}

TEST_F(Http, appenders)
{
	// Appending to Vary first merges the two existing lines, then removes the result and adds the
	// longer one at the end. Vary therefore moves from slot 5 to a place behind N and Date. With
	// no Via present, appending just adds the header.
	request(hp, {"Vary: Cookie", "X: 1", "vary: User-Agent"});
	http_PrintfHeader(hp, "N: %d-%s", 42, "z");
	http_TimeHeader(hp, "Date: ", 1e9);
	http_AppendHeader(hp, H_Vary, "Accept-Encoding");
	http_ForceHeader(hp, H_X_Forwarded_For, "1.2.3.4");
	http_AppendHeader(hp, H_Via, "1.1 a");
	std::vector<std::string> want = {"GET", "/x", "HTTP/1.1", "<null>",
	    "<null>", "X: 1", "N: 42-z", "Date: Sun, 09 Sep 2001 01:46:40 GMT",
	    "Vary: Cookie, User-Agent, Accept-Encoding",
	    "X-Forwarded-For: 1.2.3.4", "Via: 1.1 a"};
	EXPECT_EQ(want, slots(hp));
	recs();
	// ForceHeader with the same value (any case) changes nothing.
	http_ForceHeader(hp, H_X_Forwarded_For, "1.2.3.4");
	http_ForceHeader(hp, H_Via, "1.1 A");
	EXPECT_TRUE(recs().empty());
	// A different value is logged as an unset followed by a set, and the new header goes to the
	// end.
	http_ForceHeader(hp, H_Via, "2");
	std::vector<rec> rw = {{SLT_ReqUnset, "Via: 1.1 a"}, {SLT_ReqHeader, "Via: 2"}};
	EXPECT_EQ(rw, recs());
	EXPECT_FALSE(WS_Overflowed(&ws));
}

// The appenders join name and values themselves: the slots, the records and
// the lost-header count must be what the printf form gives, on each side of
// the text just fitting the workspace and with the header table full.
TEST_F(Http, appenders_as_printf_at_the_edges)
{
	const size_t p_force = strlen("X-Forwarded-For: ");
	const size_t p_append = strlen("Via: 1.1 a, ");
	struct outcome {
		std::vector<std::string> slots;
		std::vector<rec> recs;
		uint64_t lost;
		bool operator==(const outcome &) const = default;
	};

	uintptr_t snap = WS_Snapshot(&ws);
	struct http *h = NULL;
	for (int append = 0; append <= 1; append++) {
		// A text whose NUL ends exactly at a free size.
		size_t pre = append ? p_append : p_force;
		// Pads the text so that it and its NUL fill a multiple of 8. For X-Forwarded-For the
		// prefix is 17, so 24 - 18 % 8 gives 22 v's, a length of 39 and 40 with the NUL. For Via
		// it is 12, giving 19 v's and 31.
		const std::string val(24 - (pre + 1) % 8, 'v');
		size_t len = pre + val.size();
		ASSERT_EQ((len + 1) % 8, 0U);
		// Free space rounds to 8: from one short of the NUL to roomy.
		for (unsigned keep = (unsigned)len - 15;
		    keep <= (unsigned)len + 17; keep += 8) {
			// Index 0 holds what the printf form did and index 1 what the appender did, both from
			// the same starting state.
			outcome o[2];
			for (int ours = 0; ours <= 1; ours++) {
				// Each run starts from the same snapshot with a new head, so nothing used up or
				// overflowed by the run before can change the outcome.
				WS_Rollback(&ws, snap);
				h = mk(8, SLT_ReqMethod);
				request(h, {"Via: 1.1 a"});
				uint64_t lost = QSC_C_main->losthdr;
				fill_ws(keep);
				if (ours && append) {
					http_AppendHeader(h, H_Via, val.c_str());
				} else if (ours) {
					http_ForceHeader(h, H_X_Forwarded_For,
					    val.c_str());
				} else if (append) {
					const char *old;
					// The old value must be fetched before the unset, which drops the slot. The
					// text it points at is a literal and stays valid.
					ASSERT_TRUE(http_GetHdr(h, H_Via, &old));
					http_Unset(h, H_Via);
					// Adding 1 skips the length byte of the name. The colon is already part of it,
					// so the format adds just a blank.
					http_PrintfHeader(h, "%s %s, %s", H_Via + 1,
					    old, val.c_str());
				} else {
					http_PrintfHeader(h, "%s %s",
					    H_X_Forwarded_For + 1, val.c_str());
				}
				o[ours] = {slots(h), recs(),
				    QSC_C_main->losthdr - lost};
			}
			EXPECT_EQ(o[0], o[1]) << "append " << append
			    << " keep " << keep << " len " << len;
			// The header is lost exactly when text and NUL do not fit. With a length of 39, 24 and
			// 32 free bytes lose it, while 40, 48 and 56 keep it.
			EXPECT_EQ(o[1].lost, keep < len + 1 ? 1U : 0U) << keep;
		}
	}
	// A full table: the header is lost, its text whole.
	WS_Rollback(&ws, snap);
	h = mk(8, SLT_ReqMethod);
	// Via, B and C take the three slots beyond the fixed five, so the forced header has none left.
	request(h, {"Via: 1.1 a"});
	http_SetHeader(h, "B: 2");
	http_SetHeader(h, "C: 3");
	recs();
	http_ForceHeader(h, H_X_Forwarded_For, "1.2.3.4");
	std::vector<rec> rw = {{SLT_Error, "out of workspace (req)"},
	    {SLT_LostHeader, "X-Forwarded-For: 1.2.3.4"}};
	EXPECT_EQ(rw, recs());
}

TEST_F(Http, filter_req)
{
	request(hp, {"Host: h", "Connection: Foo", "Foo: 1", "Cache-Control: x",
	    "If-None-Match: e", "Accept-Ranges: bytes", "TE: t", "Age: 3",
	    "Range: bytes=0-1", "X: y"});
	// The mark drops Foo from every copy, even with no class asked for, while the Connection line
	// itself goes only when a class asks for it.
	hp->hdf[7] = HDF_FILTERED;	// Foo, named in Connection
	struct { unsigned how; std::vector<std::string> hdrs; } cases[] = {
		{0, {"Host: h", "Connection: Foo", "Cache-Control: x",
		    "If-None-Match: e", "Accept-Ranges: bytes", "TE: t", "Age: 3",
		    "Range: bytes=0-1", "X: y"}},
		{HDRFLG_BEREQ_PASS, {"Host: h", "Cache-Control: x",
		    "If-None-Match: e", "Age: 3", "Range: bytes=0-1", "X: y"}},
		{HDRFLG_BEREQ_FETCH, {"Host: h", "Age: 3", "X: y"}},
	};
	qsl.wid.qxid = 9 | QXID_BACKENDMARKER;
	for (const auto &c : cases) {
		struct http *to = mk(16, SLT_BereqMethod);
		http_FilterReq(to, hp, c.how);
		std::vector<std::string> want = {"GET", "/x", "HTTP/1.1",
		    "<null>", "<null>"};
		want.insert(want.end(), c.hdrs.begin(), c.hdrs.end());
		EXPECT_EQ(want, slots(to)) << c.how;
		EXPECT_EQ(11, to->protover);
		for (unsigned u = HTTP_HDR_FIRST; u < to->nhd; u++) {
			// The mark belongs to the source and must not pass to the copy.
			EXPECT_EQ(0, to->hdf[u]);
			// shared, not copied
			bool found = false;
			for (unsigned v = 0; v < hp->nhd; v++)
				found |= hp->hd[v].b == to->hd[u].b;
			EXPECT_TRUE(found);
		}
		std::vector<rec> rw = {{SLT_BereqMethod, "GET"},
		    {SLT_BereqURL, "/x"}, {SLT_BereqProtocol, "HTTP/1.1"}};
		for (const auto &s : c.hdrs)
			rw.push_back({SLT_BereqHeader, s});
		EXPECT_EQ(rw, recs());
	}
}

TEST_F(Http, copy_home_dup_clone)
{
	// A writable array outside the workspace. Changing it after the copy proves that the slot no
	// longer points here.
	char outside[] = "Outside: 1";
	request(hp, {outside});
	char *in = WS_Printf(&ws, "Inside: %d", 2);
	http_SetHeader(hp, in);
	const char *was_in = hp->hd[6].b;
	http_CopyHome(hp);
	for (unsigned u = 0; u < hp->nhd; u++)
		if (hp->hd[u].b != NULL) {
			EXPECT_TRUE(WS_Allocated(&ws, hp->hd[u].b, -1)) << u;
		}
	// A text already on the workspace stays where it is and is not copied twice.
	EXPECT_EQ(was_in, hp->hd[6].b);
	outside[0] = 'X';
	std::vector<std::string> want = {"GET", "/x", "HTTP/1.1", "<null>",
	    "<null>", "Outside: 1", "Inside: 2"};
	EXPECT_EQ(want, slots(hp));

	// Out of workspace: stops at the slot that does not fit.
	struct ws ws2;
	// With their NULs the four texts need 4 + 3 + 9 + 56 = 72 bytes, more than the 64 here. The
	// first line moves in and the long header does not. Slots already moved stay moved.
	alignas(8) static char small[64];
	WS_Init(&ws2, "bo", small, sizeof small);
	struct http *h = mk(8, SLT_BereqMethod, &ws2);
	qsl.wid.qxid = 3 | QXID_BACKENDMARKER;
	request(h, {"A-long-header: 0123456789012345678901234567890123456789"});
	http_CopyHome(h);
	EXPECT_TRUE(WS_Allocated(&ws2, h->hd[0].b, -1));
	EXPECT_FALSE(WS_Allocated(&ws2, h->hd[5].b, -1));
	std::vector<rec> rw = {{SLT_Error, "out of workspace (bo)"},
	    {SLT_LostHeader, "A-long-header: 0123456789012345678901234567890123456789"}};
	EXPECT_EQ(rw, recs());

	// Made with another workspace and log tag so that the clone can be seen to take over both from
	// its source, along with fields and flags.
	struct http *d = mk(8, SLT_RespMethod, &ws2);
	hp->hdf[5] = HDF_FILTERED;
	HTTP_Clone(d, hp);
	EXPECT_EQ(slots(hp), slots(d));
	EXPECT_EQ(&ws, d->ws);
	EXPECT_EQ(SLT_ReqMethod, d->logtag);
	EXPECT_EQ(HDF_FILTERED, d->hdf[5]);
	// Clears fields, flags and workspace but keeps shd, the capacity of the block the head lives
	// in.
	http_Teardown(d);
	EXPECT_EQ(0, d->nhd);
	EXPECT_EQ(nullptr, d->ws);
	EXPECT_EQ(8, d->shd);
	EXPECT_EQ(nullptr, d->hd[5].b);
	EXPECT_EQ(0, d->hdf[5]);
	// TearDown rolls back just the fixture's workspace, so this one is handled here.
	WS_Rollback(&ws2, 0);
}

/*--------------------------------------------------------------------
 * Well-known headers
 */

struct known { const char *name; const char *h; unsigned flags; };
// Expands the header table a second time into plain rows, so the lookup is checked against the
// list it is meant to cover. The length is dropped here and checked through the name's first byte
// instead.
const known known_hdrs[] = {
#define KNOWN(id, len, name, fl)	{name, H_##id, fl},
	HTTP_HDR_TABLE(KNOWN)
#undef KNOWN
};

TEST_F(Http, hdr_flags_lookup)
{
	ASSERT_EQ(52U, sizeof known_hdrs / sizeof known_hdrs[0]);
	unsigned used = 0;
	// Counting the occupied entries shows that no header has displaced another: two names in one
	// entry would leave fewer than 52.
	for (const auto &e : http_hdrflg)
		used += e.hdr != NULL;
	EXPECT_EQ(52U, used);
	for (const auto &k : known_hdrs) {
		size_t n = strlen(k.name);
		EXPECT_EQ(n + 1, (unsigned char)k.h[0]);
		EXPECT_EQ(std::string(k.name) + ":", k.h + 1);
		std::string lo(k.name), up(k.name);
		for (auto &c : lo) c = (char)tolower(c);
		for (auto &c : up) c = (char)toupper(c);
		for (const std::string &s : {std::string(k.name), lo, up}) {
			// The name is passed as a range without its colon and found in any case. The result
			// must point at the very H_ constant, not an equal text.
			const struct http_hdrflg *f = http_hdr_flags(s.data(), s.data() + n);
			ASSERT_NE(nullptr, f) << s;
			EXPECT_EQ(k.h, f->hdr) << s;
			EXPECT_EQ(k.flags, f->flag) << s;
		}
	}
	// the examples of the hash
	struct { const char *n; unsigned key; } keys[] = {
		{"Date", 4}, {"Range", 5}, {"Age", 8}, {"Proxy-Authorization", 79},
	};
	for (const auto &k : keys)
		EXPECT_EQ(&http_hdrflg[k.key],
		    http_hdr_flags(k.n, k.n + strlen(k.n)));
	// Near misses: names cut short, extended, or with the last letter changed. The last one is
	// "Date" with the high bit set on the e, which a case fold that masks bits could take for a
	// match.
	const char *miss[] = {"Conten", "Content-Encodin", "X",
	    "Content-Encoding-Abc", "Content-Encodinx", "Dato",
	    "Proxy-Authorization1", "Ab", "", "Dat\xe5"};
	for (const char *m : miss)
		EXPECT_EQ(nullptr, http_hdr_flags(m, m + strlen(m))) << m;
	EXPECT_EQ(nullptr, http_hdr_flags(NULL, NULL));
	EXPECT_EQ(80, http_asso_values[(unsigned char)'b']);
	EXPECT_EQ(55, http_asso_values[(unsigned char)'V']);
	EXPECT_EQ(0, http_asso_values[(unsigned char)'5']);
}

TEST_F(Http, is_filtered)
{
	// The lists below start at slot 5. "Bogus" has no colon, so there is no name to look up and it
	// is not filtered by any class tried here.
	request(hp, {"Server: s", "Age: 1", "Connection: x", "Keep-Alive: 5",
	    "Cache-Control: a", "Bogus", "Transfer-Encoding: chunked"});
	struct { unsigned how; std::vector<int> filtered; } cases[] = {
		{HDRFLG_OBJ_INSERT, {0, 1, 1, 1, 0, 0, 1}},
		{HDRFLG_OBJ_PASS, {0, 1, 1, 1, 0, 0, 1}},
		{HDRFLG_CONN_SPECIFIC, {0, 0, 1, 1, 0, 0, 1}},
		{HDRFLG_BEREQ_FETCH, {0, 0, 1, 1, 1, 0, 1}},
		{0, {0, 0, 0, 0, 0, 0, 0}},
	};
	for (const auto &c : cases)
		for (unsigned u = 0; u < c.filtered.size(); u++)
			EXPECT_EQ(c.filtered[u], http_IsFiltered(hp, HTTP_HDR_FIRST + u, c.how))
			    << c.how << " " << u;
	// Classes apply to headers alone, so even all bits set do not filter a first-line slot. A mark
	// in hdf does count there, with no class at all.
	EXPECT_EQ(0, http_IsFiltered(hp, HTTP_HDR_METHOD, 0xff));
	hp->hdf[HTTP_HDR_URL] = HDF_FILTERED;
	EXPECT_EQ(1, http_IsFiltered(hp, HTTP_HDR_URL, 0));
}

/*--------------------------------------------------------------------
 * Packed heads
 */

std::string
packed(const std::vector<std::string> &fields, unsigned status)
{
	// Builds the expected stored form: count and status as two bytes each, high byte first, then
	// each field with its NUL and one more NUL to end the list. The count is one more than the nhd
	// seen after decoding, where method and URL are null slots: five fields give 8, and nhd 7.
	std::string s;
	unsigned n = (unsigned)fields.size() + 3;
	s += (char)(n >> 8);
	s += (char)n;
	s += (char)(status >> 8);
	s += (char)status;
	for (const auto &f : fields)
		s += f + '\0';
	s += '\0';
	return (s);
}

TEST(HttpPack, http_pack_vector)
{
	// This test has no fixture and sets up its own parameters. They are static because cache_param
	// still points at them after the test returns.
	static struct params p = {};
	p.qsl_reclen = 4096;
	cache_param = &p;
	alignas(8) static char wsm[1024];
	alignas(8) static uint32_t lm[1024];
	struct ws w;
	struct qsl_log l;
	WS_Init(&w, "obj", wsm, sizeof wsm);
	QSL_Setup(&l, lm, sizeof lm);
	l.wid.qxid = 7 | QXID_BACKENDMARKER;
	alignas(8) static char blk[512];
	struct http *h = HTTP_create(blk, 8, HTTP_estimate(8));
	HTTP_Setup(h, &w, &l, SLT_ObjMethod);
	http_PutResponse(h, "HTTP/1.1", 200, "OK");

	// Three fields give a count of 6, and 0x00c8 is 200. The size is 4 + 9 + 4 + 3 + 1 = 21, which
	// the estimate rounds up to 24.
	const uint8_t want[21] = {
		0x00, 0x06, 0x00, 0xc8,
		'H', 'T', 'T', 'P', '/', '1', '.', '1', 0x00,
		'2', '0', '0', 0x00,
		'O', 'K', 0x00,
		0x00,
	};
	EXPECT_EQ(24U, http_EstimateWS(h, HDRFLG_OBJ_INSERT));
	uint8_t got[24];
	// The fill pattern shows that encoding stops at the final NUL and leaves the rounding bytes
	// alone.
	memset(got, 0xa5, sizeof got);
	HTTP_Encode(h, got, sizeof got, HDRFLG_OBJ_INSERT);
	for (unsigned u = 0; u < sizeof want; u++)
		EXPECT_EQ(want[u], got[u]) << "byte " << u;
	printf("packed head (21 bytes):");
	for (unsigned u = 0; u < sizeof want; u++)
		printf(" %02x", got[u]);
	printf("\n");
	EXPECT_EQ(0xa5, got[21]);

	alignas(8) static char blk2[512];
	struct http *d = HTTP_create(blk2, 8, HTTP_estimate(8));
	HTTP_Setup(d, &w, &l, SLT_RespMethod);
	ASSERT_EQ(0, HTTP_Decode(d, got));
	EXPECT_EQ(5, d->nhd);
	EXPECT_EQ(200, d->status);
	EXPECT_EQ(nullptr, d->hd[0].b);
	EXPECT_EQ(nullptr, d->hd[1].b);
	// Decoding copies no text: slots point into the packed bytes, which must therefore outlive the
	// head.
	EXPECT_EQ((const char *)got + 4, d->hd[2].b);
	EXPECT_STREQ("OK", d->hd[4].b);
	WS_Rollback(&w, 0);
}

TEST_F(Http, pack_round_trip_and_classes)
{
	qsl.wid.qxid = 11 | QXID_BACKENDMARKER;
	struct http *h = mk(16, SLT_BerespMethod);
	http_PutResponse(h, "HTTP/1.1", 1304, NULL);
	for (const char *s : {"Server: s", "Age: 1", "Connection: Foo",
	    "Keep-Alive: 5", "Foo: bar", "Date: d"})
		http_SetHeader(h, s);
	h->hdf[9] = HDF_FILTERED;	// Foo, named in Connection
	recs();
	// Encoding logs what it stores under the head's own tag, so the switch is made after the
	// records of the setup are dropped.
	h->logtag = SLT_ObjMethod;
	for (unsigned how : {HDRFLG_OBJ_INSERT, HDRFLG_OBJ_PASS}) {
		// Age, Connection and Keep-Alive are dropped by class and Foo by its mark. The number
		// stays 1304 beside the text "304". The size is 49 bytes, rounded up to 56.
		std::string want = packed({"HTTP/1.1", "304", "Not Modified",
		    "Server: s", "Date: d"}, 1304);
		unsigned l = http_EstimateWS(h, how);
		EXPECT_EQ((want.size() + 7) & ~7UL, l);
		std::vector<uint8_t> buf(l);
		HTTP_Encode(h, buf.data(), l, how);
		EXPECT_EQ(want, std::string((char *)buf.data(), want.size()));
		std::vector<rec> rw = {{SLT_ObjProtocol, "HTTP/1.1"},
		    {SLT_ObjStatus, "304"}, {SLT_ObjReason, "Not Modified"},
		    {SLT_ObjHeader, "Server: s"}, {SLT_ObjHeader, "Date: d"}};
		EXPECT_EQ(rw, recs());

		struct http *d = mk(8, SLT_RespMethod);
		qsl.wid.qxid = 12 | QXID_CLIENTMARKER;
		ASSERT_EQ(0, HTTP_Decode(d, buf.data()));
		qsl.wid.qxid = 11 | QXID_BACKENDMARKER;
		EXPECT_EQ(1304, d->status);
		EXPECT_EQ(7, d->nhd);
		std::vector<std::string> sw = {"<null>", "<null>", "HTTP/1.1",
		    "304", "Not Modified", "Server: s", "Date: d"};
		EXPECT_EQ(sw, slots(d));
		recs();
	}
	// An empty message packs to 8 bytes.
	struct http *e = mk(4, SLT_ObjMethod);
	// Even an empty message has the 4 bytes in front and the final NUL, 5 in all, rounded to 8.
	e->nhd = 0;
	EXPECT_EQ(8U, http_EstimateWS(e, 0));
}

TEST_F(Http, decode_capacity)
{
	// count 8: five fields
	std::string pk = packed({"HTTP/1.1", "200", "OK", "A: 1", "B: 2"}, 200);
	// The count is checked against the capacity before any field is set, so the refused head logs
	// nothing but the error. The test is on the count itself: 8 is refused with 7 slots although
	// nhd would end at 7.
	struct { uint16_t shd; int rv; std::vector<rec> recs; } cases[] = {
		{8, 0, {{SLT_RespProtocol, "HTTP/1.1"}, {SLT_RespStatus, "200"},
		    {SLT_RespReason, "OK"}, {SLT_RespHeader, "A: 1"},
		    {SLT_RespHeader, "B: 2"}}},
		{7, -1, {{SLT_Error, "Too many headers to Decode object (8 vs. 7)"}}},
	};
	for (const auto &c : cases) {
		struct http *d = mk(c.shd, SLT_RespMethod);
		EXPECT_EQ(c.rv, HTTP_Decode(d, (const uint8_t *)pk.data()));
		EXPECT_EQ(c.recs, recs());
		if (c.rv == 0) {
			EXPECT_EQ(7, d->nhd);
		}
	}
	// A count that lies about the fields is still stopped at capacity.
	std::string liar = pk;
	// A count of 3 passes the first check for six slots. The five fields need slots 2 to 6,
	// though, and the head ends at 5, so the walk has to stop by itself.
	liar[1] = 3;
	struct http *d = mk(6, SLT_RespMethod);
	EXPECT_EQ(-1, HTTP_Decode(d, (const uint8_t *)liar.data()));
	std::vector<rec> rw = recs();
	ASSERT_FALSE(rw.empty());
	EXPECT_EQ((rec{SLT_Error, "Too many headers to Decode object (3 vs. 6)"}), rw.back());
}

// Adds a stored object whose head is packed by hand, with a repeated name, a differing case and
// extra blanks for the lookups to handle.
class HttpObj : public Http {
protected:
	void SetUp() override {
		Http::SetUp();
		// The store is made by the first test and kept for the rest of the suite.
		if (stv == nullptr)
			stv = objenv_store("malloc", "Transient", {});
		oc = objenv_private(ew.wrk, stv);
		pk = packed({"HTTP/1.1", "200", "Fine", "Date:  Sun, 09 Sep 2001",
		    "Set-Cookie: a=1", "X-Twice: first", "Set-Cookie: b=2",
		    "x-twice: second"}, 1200);
		ASSERT_NE(nullptr, ObjSetAttr(ew.wrk, oc, OA_HEADERS,
		    (ssize_t)pk.size(), pk.data()));
	}
	void TearDown() override {
		// A result of 0 means that no reference is left, so a test that leaked one fails here.
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
		Http::TearDown();
	}
	static inline struct stevedore *stv;
	objenv_wrk ew;
	struct objcore *oc = nullptr;
	std::string pk;
};

TEST_F(HttpObj, get_hdr_pack)
{
	EXPECT_EQ(1200, HTTP_GetStatusPack(ew.wrk, oc));
	// The first stored match wins, in any case and without leading blanks. The first three rows
	// read the first line through special names. "X:" must not match X-Twice.
	struct { hdr_t h; const char *want; } cases[] = {
		{H__Proto, "HTTP/1.1"}, {H__Status, "200"}, {H__Reason, "Fine"},
		{H_Date, "Sun, 09 Sep 2001"}, {H_Set_Cookie, "a=1"},
		{"\010X-TWICE:", "first"}, {H_Vary, NULL}, {"\002X:", NULL},
	};
	for (const auto &c : cases) {
		const char *v = HTTP_GetHdrPack(ew.wrk, oc, c.h);
		if (c.want == NULL)
			EXPECT_EQ(nullptr, v) << c.h + 1;
		else
			EXPECT_STREQ(c.want, v) << c.h + 1;
	}
	std::vector<std::string> it;
	// NULL starts the walk, and each call continues from the pointer left by the last one. The
	// first line is skipped, and the lines come back unchanged, blanks included.
	const char *p = NULL;
	while (HTTP_IterHdrPack(ew.wrk, oc, &p))
		it.push_back(p);
	std::vector<std::string> want = {"Date:  Sun, 09 Sep 2001",
	    "Set-Cookie: a=1", "X-Twice: first", "Set-Cookie: b=2",
	    "x-twice: second"};
	EXPECT_EQ(want, it);
	EXPECT_DEATH(HTTP_GetHdrPack(ew.wrk, oc, "\006:nope:"),
	    "Unknown magic packed header");
}

TEST_F(HttpObj, merge)
{
	// Fresh headers come first, and a stored one is added only if its name is not among them. One
	// fresh set-cookie thus suppresses both stored ones, while both X-Twice lines stay.
	struct { std::vector<const char *> fresh; std::vector<std::string> want; } cases[] = {
		{{"ETag: e"}, {"ETag: e", "Date:  Sun, 09 Sep 2001",
		    "Set-Cookie: a=1", "X-Twice: first", "Set-Cookie: b=2",
		    "x-twice: second"}},
		{{"set-cookie: c=3", "date: now"}, {"set-cookie: c=3", "date: now",
		    "X-Twice: first", "x-twice: second"}},
	};
	for (const auto &c : cases) {
		struct http *h = mk(16 + HTTP_OWN_RESERVE, SLT_RespMethod);
		http_PutResponse(h, "HTTP/1.0", 304, NULL);
		for (const char *s : c.fresh)
			http_SetHeader(h, s);
		recs();
		EXPECT_EQ(0, HTTP_Merge(ew.wrk, oc, h));
		// The first line is taken from the stored head as a whole: 304 becomes 1200 and the
		// version goes from 10 to 11.
		EXPECT_EQ(1200, h->status);
		EXPECT_EQ(11, h->protover);
		std::vector<std::string> want = {"<null>", "<null>", "HTTP/1.1",
		    "200", "Fine"};
		want.insert(want.end(), c.want.begin(), c.want.end());
		EXPECT_EQ(want, slots(h));
		// merged texts point into the stored head
		EXPECT_EQ(static_cast<const char *>(ObjGetAttr(ew.wrk, oc,
		    OA_HEADERS, NULL)) + 4, h->hd[2].b);
		std::vector<rec> rw = recs();
		ASSERT_GE(rw.size(), 3U);
		EXPECT_EQ((rec{SLT_RespProtocol, "HTTP/1.1"}), rw[0]);
	}
	// The five stale fields join the first line's five: ten slots beyond
	// the reserve fit, nine do not, and a merge that does not fit leaves
	// the response as it was and loses nothing.
	struct { unsigned slots; int ret; } room[] = {{10, 0}, {9, -1}, {8, -1}};
	for (const auto &r : room) {
		uint64_t lost = QSC_C_main->losthdr;
		struct http *h = mk((uint16_t)(r.slots + HTTP_OWN_RESERVE),
		    SLT_RespMethod);
		http_PutResponse(h, "HTTP/1.1", 304, NULL);
		EXPECT_EQ(r.ret, HTTP_Merge(ew.wrk, oc, h)) << r.slots;
		EXPECT_EQ(r.ret ? 5 : 10, h->nhd) << r.slots;
		EXPECT_EQ(r.ret ? 304 : 1200, h->status) << r.slots;
		// Room is settled before anything is added, so a refusal counts no lost header and does
		// not mark the workspace as overflowed. The caller can go on using the response.
		EXPECT_EQ(lost, QSC_C_main->losthdr) << r.slots;
		EXPECT_FALSE(WS_Overflowed(&ws)) << r.slots;
	}
}

TEST_F(Http, broken_invariants)
{
	// The length byte must lead to a colon: here it reaches the end of a text without one, and in
	// the next line it stops at the "e". Each statement runs in a child process, so hp stays as it
	// was, and the empty pattern accepts any message.
	EXPECT_DEATH(http_GetHdr(hp, "\005Date", NULL), "");
	EXPECT_DEATH(http_GetHdr(hp, "\004Date:", NULL), "");
	// Slot 7 lies beyond the five first-line slots that may be set directly.
	EXPECT_DEATH(http_SetH(hp, 7, "x"), "");
	EXPECT_DEATH(http_IsStatus(hp, 1000), "");
	EXPECT_DEATH(http_ForceField(hp, HTTP_HDR_URL, "/"), "");
	// The last three digits give 99, which is below the smallest status, 100.
	EXPECT_DEATH(http_SetStatus(hp, 1099, NULL), "");
	// An id without a client or backend marker may not log.
	qsl.wid.qxid = 3;
	EXPECT_DEATH(http_SetH(hp, 0, "GET"), "");
	// Four bytes hold count and status but not the NUL that ends even an empty list.
	uint8_t b[4];
	EXPECT_DEATH(HTTP_Encode(hp, b, 4, 0), "");
}

}  // namespace
