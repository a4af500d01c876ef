// Vary records: the bytes built for a backend request, byte for byte;
// matching a real request against stored records, with its record grown
// in its workspace; reservations too small for it; a parked request.
#include <string.h>

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qry.h"
#include "qsb.h"

#include "support/vary_bed.h"
#include "support/reqproc_env.h"

namespace {

std::string
hex(const std::string &s)
{
	std::string o;
	char b[4];

	for (size_t u = 0; u < s.size(); u++) {
		snprintf(b, sizeof b, "%s%02x", u ? " " : "",
		    (unsigned)(unsigned char)s[u]);
		o += b;
	}
	return (o);
}

// An entry as the record's layout gives it.
std::string
ent(const std::string &name, const std::string *val)
{
	std::string e;

	if (val == nullptr) {
		e = std::string("\xff\xff", 2);
	} else {
		e += (char)(val->size() >> 8);
		e += (char)(val->size() & 0xff);
	}
	e += (char)(name.size() + 1);
	e += name + ":" + std::string(1, '\0');
	if (val != nullptr)
		e += *val;
	return (e);
}

const std::string END("\xff\xff\x00", 3);

std::string
present(const std::string &n, const std::string &v)
{
	return (ent(n, &v));
}

std::string
absent(const std::string &n)
{
	return (ent(n, nullptr));
}

} // namespace

TEST(VaryCreate, example_of_the_layout)
{
	rp_init();
	vary_bed bed;
	std::string rec, err;

	bed.bereq("Accept-Encoding: gzip");
	bed.vary("Accept-Encoding, Cookie");
	ASSERT_EQ(38, bed.create(rec, err));
	EXPECT_EQ("00 04 10 41 63 63 65 70 74 2d 45 6e 63 6f 64 69 6e 67 3a 00 "
	    "67 7a 69 70 ff ff 07 43 6f 6f 6b 69 65 3a 00 ff ff 00", hex(rec));
	EXPECT_EQ(38u, QRY_Validate((const uint8_t *)rec.data()));
	EXPECT_EQ("", err);
}

TEST(VaryCreate, table)
{
	rp_init();
	const std::string n127(127, 'n'), n128(128, 'n');
	const std::string v65534(65534, 'v'), v65535(65535, 'v');
	struct row {
		const char			*what;
		const char			*vary;	// null: no Vary at all
		std::string			vary_s;
		std::vector<std::string>	bereq;
		int				ret;
		std::string			rec;
		const char			*err;
	} rows[] = {
		{ "no Vary", nullptr, "", { "Cookie: a" }, 0, "", "" },
		{ "empty Vary: only the end marker", "", "", {}, 3, END, "" },
		{ "blanks only", "  ", "", {}, 3, END, "" },
		{ "two commas: two empty names", ",,", "", {}, 0,
		  absent("") + absent("") + END, "" },
		{ "empty name between two", "a,,b", "", { "b: 1" }, 0,
		  absent("a") + absent("") + present("b", "1") + END, "" },
		{ "trailing blanks of values go", "A , B", "",
		  { "a:   x y  \t ", "B:z " }, 0,
		  present("A", "x y") + present("B", "z") + END, "" },
		{ "names keep their case, lookups ignore it", "cOOkie", "",
		  { "COOKIE: c=1" }, 0, present("cOOkie", "c=1") + END, "" },
		{ "first header of a name counts", "X", "",
		  { "X: one", "X: two" }, 0, present("X", "one") + END, "" },
		{ "present but empty", "X", "", { "X:" }, 0,
		  present("X", "") + END, "" },
		{ "name of 127", nullptr, n127, {}, 0, absent(n127) + END, "" },
		{ "name of 128", nullptr, n128, {}, -1, "",
		  "Vary header name length exceeded" },
		{ "value of 65534", "V", "", { "V: " + v65534 }, 0,
		  present("V", v65534) + END, "" },
		{ "value of 65535", "V", "", { "V: " + v65535 }, -1, "",
		  "Vary header maximum length exceeded" },
		{ "two names without a comma", "a b", "", {}, -1, "",
		  "Malformed Vary header" },
		{ "garbage after the last name", "a, b ;", "", {}, -1, "",
		  "Malformed Vary header" },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		vary_bed bed;
		std::string rec, err;

		for (auto &h : r.bereq)
			bed.bereq(h);
		if (r.vary != nullptr)
			bed.vary(r.vary);
		else if (!r.vary_s.empty())
			bed.vary(r.vary_s);
		int ret = bed.create(rec, err);
		int want = r.ret != 0 ? r.ret : (int)r.rec.size();
		if (r.vary == nullptr && r.vary_s.empty())
			want = 0;
		EXPECT_EQ(want, ret);
		EXPECT_EQ(hex(r.rec), hex(rec));
		EXPECT_EQ(r.err, err);
		if (ret > 0) {
			EXPECT_EQ((unsigned)ret,
			    QRY_Validate((const uint8_t *)rec.data()));
		}
	}
}

/*--------------------------------------------------------------------
 * Matching.
 */

class VaryMatch : public ::testing::Test {
protected:
	rp_pool			pool{"vry", 256 * 1024};
	struct sess		*sp = nullptr;
	struct req		*req = nullptr;
	std::list<std::string>	hdrs;

	void SetUp() override {
		sp = SES_New(&pool.pp);
		req = Req_New(sp);
		req->qsl->wid.qxid = 77 | QXID_CLIENTMARKER;
		HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
		qsl_test_params.http_gzip_support = 0;
	}
	void TearDown() override {
		if (req->vary_e != nullptr)
			QRY_Finish(req, DISCARD);
		QRY_Clear(req);
		Req_Release(req);
		SES_Rel(sp);
	}
	void Hdr(const std::string &h) {
		hdrs.push_back(h);
		http_SetHeader(req->http, hdrs.back().c_str());
	}
	// The record an object stored for these backend request headers.
	static std::string Stored(const char *vary,
	    std::vector<std::string> bereq) {
		vary_bed bed;
		std::string rec, err;

		for (auto &h : bereq)
			bed.bereq(h);
		bed.vary(vary);
		EXPECT_LT(0, bed.create(rec, err));
		return (rec);
	}
	int Match(const std::string &rec) {
		return (QRY_Match(req, (const uint8_t *)rec.data()));
	}
	std::string Built() {
		return (std::string((const char *)req->vary_b,
		    QRY_Validate(req->vary_b)));
	}
};

TEST_F(VaryMatch, table)
{
	struct row {
		const char			*what;
		const char			*vary;
		std::vector<std::string>	bereq, req;
		unsigned			gzip;
		int				match;
	} rows[] = {
		{ "absent in both", "X", {}, {}, 0, 1 },
		{ "absent stored, empty in the request", "X", {}, { "X:" }, 0,
		  0 },
		{ "empty stored, absent in the request", "X", { "X:" }, {}, 0,
		  0 },
		{ "same value, other case of the name", "Cookie",
		  { "cookie: a=1" }, { "COOKIE: a=1 " }, 0, 1 },
		{ "different value", "Cookie", { "Cookie: a=1" },
		  { "Cookie: a=2" }, 0, 0 },
		{ "Accept-Encoding differs, no gzip support",
		  "Accept-Encoding", { "Accept-Encoding: gzip" },
		  { "Accept-Encoding: br" }, 0, 0 },
		{ "Accept-Encoding differs, gzip support",
		  "accept-ENCODING", { "Accept-Encoding: gzip" },
		  { "Accept-Encoding: br" }, 1, 1 },
		{ "gzip support does not touch other headers", "Cookie",
		  { "Cookie: a" }, { "Cookie: b" }, 1, 0 },
		{ "second entry decides", "A, B", { "A: 1", "B: 2" },
		  { "A: 1", "B: 3" }, 0, 0 },
		{ "all entries equal", "A, B, C", { "A: 1", "B: 2" },
		  { "B: 2", "A: 1" }, 0, 1 },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		hdrs.clear();
		SetUp();
		std::string stored = Stored(r.vary, r.bereq);
		for (auto &h : r.req)
			Hdr(h);
		qsl_test_params.http_gzip_support = r.gzip;
		QRY_Prep(req);
		EXPECT_EQ(r.match, Match(stored));
		// A second candidate with the same Vary is compared against
		// what was built, with the same answer.
		EXPECT_EQ(r.match, Match(stored));
		QRY_Finish(req, KEEP);
		EXPECT_FALSE(WS_IsReserved(req->ws));
		EXPECT_EQ(nullptr, req->vary_e);
	}
}

// A request that meets variants stored under "cookie" and under "Cookie"
// rebuilds its entry at each switch and matches both.
TEST_F(VaryMatch, name_case_switch_rebuilds)
{
	std::string lower = Stored("cookie", { "Cookie: c=1" });
	std::string upper = Stored("Cookie", { "Cookie: c=1" });

	Hdr("Cookie: c=1");
	QRY_Prep(req);
	EXPECT_EQ(1, Match(lower));
	EXPECT_EQ(hex(present("cookie", "c=1") + END), hex(Built()));
	EXPECT_EQ(1, Match(upper));
	EXPECT_EQ(hex(present("Cookie", "c=1") + END), hex(Built()));
	EXPECT_EQ(1, Match(lower));
	EXPECT_EQ(hex(present("cookie", "c=1") + END), hex(Built()));

	// Kept, the record goes to the heap as it was built.
	QRY_Finish(req, KEEP);
	ASSERT_NE(nullptr, req->vary_b);
	EXPECT_EQ(hex(present("cookie", "c=1") + END), hex(Built()));
	EXPECT_FALSE(WS_IsReserved(req->ws));
	QRY_Clear(req);
	EXPECT_EQ(nullptr, req->vary_b);
}

// Reservations too small for the record: the match fails without a
// crash; the record is reset when the end marker fits, and a reservation
// of two bytes or less marks the workspace overflowed at the end.
TEST_F(VaryMatch, small_reservations)
{
	const std::string stored = Stored("Accept-Encoding, Cookie",
	    { "Accept-Encoding: gzip" });
	struct row {
		unsigned	room;
		int		match;
		std::string	after;		// the request's record then
		bool		kept, overflow;
	} rows[] = {
		{ 2, 0, "", false, true },
		{ 3, 0, END, false, false },
		{ 37, 0, END, false, false },
		{ 38, 1, stored, true, false },
		{ 40, 1, stored, true, false },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.room);
		TearDown();
		hdrs.clear();
		SetUp();
		Hdr("Accept-Encoding: gzip");
		QRY_Prep(req);
		ASSERT_GT(req->vary_e - req->vary_b, 40);
		req->vary_e = req->vary_b + r.room;
		EXPECT_EQ(r.match, Match(stored));
		if (!r.after.empty()) {
			EXPECT_EQ(hex(r.after), hex(Built()));
		}
		QRY_Finish(req, KEEP);
		EXPECT_EQ(r.kept, req->vary_b != nullptr);
		if (r.kept) {
			EXPECT_EQ(hex(stored), hex(Built()));
		}
		EXPECT_EQ(r.overflow, WS_Overflowed(req->ws) != 0);
		EXPECT_FALSE(WS_IsReserved(req->ws));
	}
}

// A client header too long for the record: no match, the record reset,
// and the next candidate starts over.
TEST_F(VaryMatch, value_over_record_limit)
{
	std::string big = "X: " + std::string(70000, 'x');
	std::string stored = Stored("X", { "X: x" });

	Hdr(big);
	QRY_Prep(req);
	if (req->vary_e - req->vary_b < 70010) {
		// The request's workspace is smaller than the header: give
		// the record more room than the value needs.
		QRY_Finish(req, DISCARD);
		GTEST_SKIP() << "request workspace too small";
	}
	EXPECT_EQ(0, Match(stored));
	EXPECT_EQ(hex(END), hex(Built()));
	EXPECT_EQ(1, Match(Stored("Y", {})));
	QRY_Finish(req, DISCARD);
	EXPECT_EQ(nullptr, req->vary_b);
}

// Parked on a waiting list, the request keeps its reservation; coming
// back, it starts its record over in the same place.
TEST_F(VaryMatch, parked_request_keeps_reservation)
{
	std::string stored = Stored("A, B", { "A: 1", "B: 2" });

	Hdr("A: 1");
	Hdr("B: 2");
	QRY_Prep(req);
	uint8_t *b = req->vary_b, *e = req->vary_e;
	EXPECT_EQ(1, Match(stored));
	std::string built = Built();

	// Parked: the head is set and the workspace stays reserved.
	req->hash_objhead = reinterpret_cast<struct objhead *>(&built);
	QRY_Prep(req);
	EXPECT_EQ(b, req->vary_b);
	EXPECT_EQ(e, req->vary_e);
	EXPECT_EQ(hex(END.substr(2)), hex(Built().substr(2)));
	// Looked up again: a header changed meanwhile shows.
	http_Unset(req->http, "\002B:");
	EXPECT_EQ(0, Match(stored));
	EXPECT_EQ(hex(present("A", "1") + absent("B") + END), hex(Built()));
	req->hash_objhead = nullptr;
	QRY_Finish(req, DISCARD);
	EXPECT_EQ(nullptr, req->vary_b);
}

TEST_F(VaryMatch, DeathPrepWithoutReservation)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		req->hash_objhead = reinterpret_cast<struct objhead *>(req);
		QRY_Prep(req);
	}, "WS_IsReserved");
}
