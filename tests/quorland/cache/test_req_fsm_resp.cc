// The response steps' framing: which Content-Length goes out and whether a
// body is sent, over status, HEAD, objects with and without a stored
// length, conditional requests and empty bodies.
#include "client_env.h"

namespace {

struct cl_row {
	const char			*name;
	std::string			method;
	std::string			url;
	std::vector<std::string>	hdrs;
	unsigned			status;
	std::string			cl;	// "-": none sent
	int				sendbody;
	size_t				body;
};

class Resp : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ce_init(); }
};

TEST_F(Resp, ContentLengthAndBody)
{
	const cl_row rows[] = {
	    { "stored length", "GET", "/len/100", {}, 200, "100", 1, 100 },
	    { "HEAD keeps it", "HEAD", "/len/101", {}, 200, "101", 0, 0 },
	    { "none stored: the object's length", "GET", "/stream/102", {},
	      200, "102", 1, 102 },
	    { "HEAD, none stored", "HEAD", "/stream/103", {}, 200, "103", 0,
	      0 },
	    { "empty object", "GET", "/len/0", {}, 200, "0", 0, 0 },
	    { "204 has none", "GET", "/status/204", {}, 204, "-", 0, 0 },
	    { "304 from the backend has none", "GET", "/status/304", {},
	      304, "-", 0, 0 },
	    { "304 of a conditional request loses it", "GET", "/len/104",
	      { "If-None-Match: \"cef-1\"" }, 304, "-", 0, 0 },
	    { "other tag: the whole object", "GET", "/len/105",
	      { "If-None-Match: \"other\"" }, 200, "105", 1, 105 },
	    { "404 with a body", "GET", "/status/404", {}, 404, "6", 1, 6 },
	    { "pass", "GET", "/len/106", { "Cookie: a=b" }, 200, "106", 1,
	      106 },
	    { "synthetic", "GET", "/s",
	      { "X-Fixture: recv=synth" }, 501, "20", 1, 20 },
	};
	rp_pool pool("resp");
	ce_wrk w;

	for (const cl_row &r : rows) {
		SCOPED_TRACE(r.name);
		ce_client c(pool);
		std::vector<std::string> hdrs = r.hdrs;

		hdrs.push_back("Host: a");
		ce_seen &s = c.go(w.wrk, r.method, r.url, hdrs);
		EXPECT_EQ(1u, s.delivered);
		EXPECT_EQ(r.status, s.status);
		EXPECT_EQ(r.cl, s.cl);
		EXPECT_EQ(r.sendbody, s.sendbody);
		EXPECT_EQ(r.body, s.body.size());
		c.done(w.wrk);
	}
}

// A hit carries both transactions and its age; a miss only its own.
TEST_F(Resp, HitHeaders)
{
	rp_pool pool("hit");
	ce_wrk w;
	ce_client c(pool);

	ce_seen miss = c.go(w.wrk, "GET", "/len/77", { "Host: a" });
	c.done(w.wrk);
	ce_seen hit = c.go(w.wrk, "GET", "/len/77", { "Host: a" });
	c.done(w.wrk);
	EXPECT_EQ(std::string::npos, miss.xq.find(' '));
	ASSERT_NE(std::string::npos, hit.xq.find(' '));
	EXPECT_EQ("0", hit.age);
	EXPECT_EQ(miss.body, hit.body);
}

}  // namespace
