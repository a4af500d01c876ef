// The ESI parser in one process: instruction streams of bodies written by
// hand, the same stream whatever the pieces the body arrives in, the
// error and warning records with their positions, and hostile attribute
// values that must neither forge instructions nor grow without bound.
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qep.h"
#include "qsb.h"
#include "qws.h"

#include "support/reqproc_env.h"

namespace {

// The stream in the words qesi prints, instructions separated by '|'.
std::string
render(const std::string &s)
{
	const uint8_t *p = (const uint8_t *)s.data(), *e = p + s.size();
	std::string out;
	char buf[64];

	while (p < e) {
		if (!out.empty())
			out += "|";
		int c = *p;
		if (c == 'I' || c == 'i') {
			const char *h = (const char *)p + 1;
			const char *u = h + strlen(h) + 1;
			out += std::string(1, (char)c) + " \"" + h + "\" \"" +
			    u + "\"";
			p = (const uint8_t *)u + strlen(u) + 1;
			continue;
		}
		ssize_t l = QEP_DecodeLen(&p, e);
		if (l < 0)
			return ("BAD " + std::to_string(c));
		snprintf(buf, sizeof buf, "%c %zd", c, l);
		out += buf;
	}
	return (out);
}

class EsiParse : public ::testing::Test {
protected:
	objenv_wrk	ew;
	struct ws	ws[1];
	char		wsmem[8192] __attribute__((aligned(16)));

	void SetUp() override {
		rp_init();
		qsl_test_params.http_req_size = 32768;
	}
	void TearDown() override {
		for (unsigned b : { FEATURE_ESI_REMOVE_BOM,
		    FEATURE_ESI_IGNORE_HTTPS })
			feature(b, false);
	}
	static void feature(unsigned bit, bool on) {
		uint8_t m = (uint8_t)(0x80U >> (bit & 7));
		if (on)
			qsl_test_params.feature_bits[bit >> 3] |= m;
		else
			qsl_test_params.feature_bits[bit >> 3] &= (uint8_t)~m;
	}

	// The raw stream ("" when the parser returns none) of a body fed
	// in the pieces given by their lengths (the rest in one piece).
	std::string Parse(const std::string &body,
	    const std::vector<size_t> &cuts = {}, const char *url = "/") {
		WS_Init(ws, "t", wsmem, sizeof wsmem);
		struct qep_state *qep = QEP_New(ws, ew.qsl, url, nullptr,
		    nullptr, nullptr);
		size_t o = 0;
		for (size_t c : cuts) {
			c = std::min(c, body.size() - o);
			if (c > 0)
				QEP_Parse(qep, body.data() + o, (ssize_t)c);
			o += c;
		}
		if (o < body.size())
			QEP_Parse(qep, body.data() + o,
			    (ssize_t)(body.size() - o));
		struct qsb *qsb = QEP_Finish(qep);
		if (qsb == nullptr)
			return ("");
		std::string s(QSB_data(qsb), (size_t)QSB_len(qsb));
		QSB_destroy(&qsb);
		return (s);
	}
};

struct golden {
	const char	*what;
	std::string	body;
	const char	*stream;	// rendered; "" for no stream
	std::vector<std::string> records;	// ESI_xmlerror
};

const std::string big_src(40000, 'x');

const std::vector<golden> goldens = {
	{ "the example", "<a>12345<esi:include src=\"/x\"/><b>67890",
	  "A 8|I \"\" \"/x\"|a 23|A 8", {} },
	{ "no ESI element at all",
	  "<p><!-- c --><![CDATA[<esi:include src=\"/x\"/>]]><b>x</b></p>",
	  "", {} },
	{ "an empty XML comment is text",
	  "<p><!----><esi:comment text=\"x\"/>E", "A 10|a 23|A 1", {} },
	{ "an ESI comment shows its content, includes in it work",
	  "<p><!--esi <esi:include src=\"/y\"/> D-->E</p>",
	  "A 3|a 7|A 1|I \"\" \"/y\"|a 23|A 2|a 3|A 5", {} },
	{ "remove drops everything inside",
	  "<p>A<esi:remove>X<b>y</b></esi:remove>C</p>", "A 4|a 34|A 5",
	  {} },
	{ "three dashes do not close a comment",
	  "<!-- x ---><esi:include src=\"/q\"/> -->Z<esi:comment/>",
	  "A 39|a 14", {} },
	{ "http:// gives a host part and entities are decoded",
	  "<esi:include src=\"http://h.example/a?b=1&amp;c=2&x\"/>",
	  "I \"Host: h.example\" \"/a?b=1&c=2&x\"|a 53", {} },
	{ "onerror=continue", "<esi:include src=\"/c\" onerror=\"continue\"/>",
	  "i \"\" \"/c\"|a 42", {} },
	{ "include without final slash: included, one warning",
	  "<p><esi:include src=\"/w\">", "A 3|I \"\" \"/w\"|a 22",
	  { "WARN after 3 ESI 1.0 <esi:include> lacks final '/'" } },
	{ "include without src", "<p><esi:include/>", "A 3|a 14",
	  { "ERR after 3 ESI 1.0 <esi:include> lacks src attr" } },
	{ "unquoted value ended by '>'", "<esi:include src=/v>x",
	  "a 20|A 1",
	  { "ERR after 0 XML 1.0 Missing end attribute delimiter" } },
	{ "unquoted value ended by a blank", "<esi:include src=/v />",
	  "I \"\" \"/v\"|a 22", {} },
	{ "a NUL in src forges nothing",
	  std::string("<esi:include src=\"/a\0Ab\"/>x", 27), "a 26|A 1",
	  { "ERR after 0 ESI 1.0 <esi:include> has whitespace in src= "
	    "attribute" } },
	{ "DEL and a tab in src too",
	  "<esi:include src=\"/a\x7f\"/><esi:include src=\"/a\tb\"/>",
	  "a 24|a 25", { "ERR after 0 ESI 1.0 <esi:include> has whitespace "
	  "in src= attribute", "ERR after 24 ESI 1.0 <esi:include> has "
	  "whitespace in src= attribute" } },
	{ "a value that never ends is refused, not grown",
	  "<esi:include src=\"" + big_src + "\"/>x",
	  "b 40021|A 1", { "ERR after 0 ESI 1.0 attribute value too long" } },
	{ "two src attributes",
	  "<esi:include src=\"/a\" src=\"/b\"/>", "a 32",
	  { "ERR after 0 ESI 1.0 <esi:include> has multiple src= "
	    "attributes" } },
	{ "https is ignored unless the feature says",
	  "<esi:include src=\"https://h/x\"/>", "a 32",
	  { "WARN after 0 ESI 1.0 <esi:include> with https:// ignored" } },
	{ "a bogus element", "<p>A<esi:bogus/>B", "A 4|a 12|A 1",
	  { "ERR after 4 ESI 1.0 <esi:bogus> element" } },
	// A verbatim run of no bytes between two dropped elements is not
	// written: two skips in a row.
	{ "remove errors", "<p></esi:remove><esi:remove/>x", "A 3|a 13|a 13|A 1",
	  { "ERR after 3 ESI 1.0 <esi:remove> not open",
	    "ERR after 16 ESI 1.0 <esi:remove/> not legal" } },
	{ "end inside a tag", "<p><esi:include src=\"/a\"", "A 3|a 21",
	  { "ERR after 3 QEP ended inside a tag" } },
	{ "not XML", "hello <esi:include src=\"/x\"/>", "",
	  { "No ESI processing, first char not '<'. (See feature "
	    "esi_disable_xml_check)" } },
	{ "a byte-order mark without the feature",
	  "\xef\xbb\xbf<esi:comment/>x", "",
	  { "No ESI processing, first char not '<' but BOM. (See feature "
	    "esi_remove_bom)" } },
	// Cut after "<!--e", the bytes kept for "!--esi" open a comment.
	{ "comments that start like ESI ones",
	  "<p><!--esx --><!---x--><esi:comment/>", "A 23|a 14", {} },
	{ "white space before the first '<'",
	  " \n<esi:comment/>x", "A 2|a 14|A 1", {} },
};

} // namespace

// Every body of the table gives its stream and records, whole.
TEST_F(EsiParse, golden_streams_and_records)
{
	for (const golden &g : goldens) {
		SCOPED_TRACE(g.what);
		rp_clear(ew.qsl);
		EXPECT_EQ(g.stream, render(Parse(g.body)));
		EXPECT_EQ(g.records, rp_texts(ew.qsl, SLT_ESI_xmlerror));
	}
}

// The example's exact bytes.
TEST_F(EsiParse, example_bytes)
{
	const std::string want("\x41\x08\x49\x00\x2f\x78\x00\x61\x17\x41\x08",
	    11);
	EXPECT_EQ(want, Parse("<a>12345<esi:include src=\"/x\"/><b>67890"));
}

// Lengths take the smallest width and runs of no bytes are never written.
TEST_F(EsiParse, length_widths)
{
	struct { size_t n; const char *want; } rows[] = {
		{ 255 - 3, "A 255|a 14" }, { 256 - 3, "B 256|a 14" },
		{ 65535 - 3, "B 65535|a 14" }, { 65536 - 3, "H 65536|a 14" },
	};
	for (auto &r : rows) {
		std::string b = "<p>" + std::string(r.n, 'x') + "<esi:comment/>";
		EXPECT_EQ(r.want, render(Parse(b)));
	}
}

// Relative sources are resolved against the backend URL.
TEST_F(EsiParse, relative_sources)
{
	struct { const char *url, *want; } rows[] = {
		{ "/dir/sub/page.html?q=/x/y", "/dir/sub/frag.html" },
		{ "/page.html", "/frag.html" },
		{ "page?x", "page?/frag.html" },
		{ "page", "page/frag.html" },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.url);
		std::string s = render(Parse(
		    "<esi:include src=\"frag.html\"/>", {}, r.url));
		EXPECT_EQ(std::string("I \"\" \"") + r.want + "\"|a 30", s);
	}
}

// With the features on: byte-order marks dropped, https taken as http.
TEST_F(EsiParse, features)
{
	feature(FEATURE_ESI_REMOVE_BOM, true);
	EXPECT_EQ("a 3|a 14|A 1",
	    render(Parse("\xef\xbb\xbf<esi:comment/>x")));
	EXPECT_EQ("a 6|a 14|A 1",
	    render(Parse("\xef\xbb\xbf\xef\xbb\xbf<esi:comment/>x")));
	feature(FEATURE_ESI_IGNORE_HTTPS, true);
	rp_clear(ew.qsl);
	EXPECT_EQ("I \"Host: h\" \"/x\"|a 32",
	    render(Parse("<esi:include src=\"https://h/x\"/>")));
	EXPECT_EQ(std::vector<std::string>{ "WARN after 0 ESI 1.0 "
	    "<esi:include> https:// treated as http://" },
	    rp_texts(ew.qsl, SLT_ESI_xmlerror));
}

// The stream does not depend on where the body is cut: split at every
// byte, and in random pieces of 1 to 4 bytes.
TEST_F(EsiParse, split_invariance)
{
	std::mt19937 rng(45);
	std::string all;

	// All the markup of the table in one body, errors and all.
	for (const golden &g : goldens)
		if (g.body.size() < 1000 && g.body[0] == '<')
			all += g.body;
	std::vector<std::string> bodies;
	for (const golden &g : goldens)
		if (g.body.size() < 1000)
			bodies.push_back(g.body);
	bodies.push_back(all);
	for (const std::string &b : bodies) {
		SCOPED_TRACE(b);
		const std::string whole = Parse(b);
		for (size_t i = 1; i < b.size(); i++)
			ASSERT_EQ(whole, Parse(b, { i })) << "cut at " << i;
		for (int n = 0; n < 20; n++) {
			std::vector<size_t> cuts;
			for (size_t o = 0; o < b.size(); ) {
				size_t c = 1 + rng() % 4;
				cuts.push_back(c);
				o += c;
			}
			ASSERT_EQ(whole, Parse(b, cuts));
		}
		std::vector<size_t> ones(b.size(), 1);
		ASSERT_EQ(whole, Parse(b, ones));
	}
}

// A megabyte of comment, of remove content or of an unterminated tag
// costs a stream of a few bytes; ten thousand includes one instruction
// each.
TEST_F(EsiParse, hostile_bodies_stay_small)
{
	const std::string mb(1 << 20, 'y');
	struct { std::string body; size_t max; } rows[] = {
		{ "<p><!--" + mb + "--><esi:comment/>", 32 },
		{ "<p><esi:remove>" + mb + "</esi:remove>", 32 },
		{ "<p><esi:include " + mb, 32 },
		{ "<p><esi:include src=\"" + mb, 32 },
	};
	for (auto &r : rows) {
		std::vector<size_t> cuts(64, 1 << 14);
		std::string s = Parse(r.body, cuts);
		EXPECT_FALSE(s.empty());
		EXPECT_LE(s.size(), r.max);
	}
	std::string many = "<p>";
	for (int i = 0; i < 10000; i++)
		many += "<esi:include src=\"/i\"/>,";
	std::string s = render(Parse(many));
	size_t n = 0;
	for (size_t p = 0; (p = s.find("I \"\" \"/i\"", p)) != s.npos; p++)
		n++;
	EXPECT_EQ(10000u, n);
}
