// The ESI fetch processors in one process: what "esi" and "esi_gzip"
// store and leave in the response for bodies with and without ESI, the
// partial responses both refuse, the same stream with the fetch chopped
// into 1-4 byte pulls, and a fetch that fails midway storing no stream.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qgz_z.h"
#include "qobj.h"
#include "qrnd.h"

#include "cache/cache_filter.h"

#include "fetch_bed.h"

namespace {

const std::string esi_body =
    "<a>12345<esi:include src=\"/x\"/><b>67890<esi:remove>gone"
    "</esi:remove><p>" + std::string(5000, 'z') + "</p>";
const std::string plain_body = "<p>" + std::string(7000, 'q') + "</p>";

std::string
inflate(const std::string &z)
{
	std::string out(1 << 20, '\0');
	z_stream zs;

	memset(&zs, 0, sizeof zs);
	if (z_inflateInit2(&zs, 31) != Z_OK)
		return ("init");
	zs.next_in = (const unsigned char *)z.data();
	zs.avail_in = (unsigned)z.size();
	zs.next_out = (unsigned char *)out.data();
	zs.avail_out = (unsigned)out.size();
	int r = z_inflate(&zs, Z_FINISH);
	out.resize(zs.total_out);
	(void)z_inflateEnd(&zs);
	return (r == Z_STREAM_END && zs.avail_in == 0 ? out : "bad member");
}

void
no_lock(void)
{
}

class EsiFetch : public FetchBed {
protected:
	void SetUp() override {
		rp_init();
		// The chop draws from the repeatable generator, which wants
		// its hooks set.
		if (QRND_Lock == nullptr) {
			QRND_Lock = no_lock;
			QRND_Unlock = no_lock;
		}
		qsl_test_params.gzip_buffer = 32768;
		qsl_test_params.gzip_level = 6;
		qsl_test_params.gzip_memlevel = 8;
		qsl_test_params.http_req_size = 32768;
	}
	void TearDown() override {
		rp_debug(DBG_ESI_CHOP, false);
	}
};

} // namespace

// What each processor stores and changes, with ESI and without.
TEST_F(EsiFetch, stores_and_headers)
{
	const std::vector<std::string> in = { "Content-Length: 99",
	    "ETag: \"e\"" };
	struct row {
		const char		*what;
		const struct qfp	*qfp;
		const std::string	&body;
		bool			esi;
		std::vector<std::string> out;	// CE, CL, ETag, Vary
		uint32_t		flags;
	} rows[] = {
		{ "esi with ESI", &QFP_esi, esi_body, true,
		  { "-", "99", "\"e\"", "-" }, OF_ESIPROC },
		{ "esi without", &QFP_esi, plain_body, false,
		  { "-", "99", "\"e\"", "-" }, OF_ESIPROC },
		{ "esi_gzip with ESI", &QFP_esi_gzip, esi_body, true,
		  { "gzip", "-", "W/\"e\"", "Accept-Encoding" },
		  OF_ESIPROC | OF_GZIPED | OF_CHGCE },
		{ "esi_gzip without", &QFP_esi_gzip, plain_body, false,
		  { "gzip", "-", "W/\"e\"", "Accept-Encoding" },
		  OF_ESIPROC | OF_GZIPED | OF_CHGCE },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fetched f = Fetch(r.qfp, 200, in, r.body, 777);
		EXPECT_EQ(0, f.open);
		EXPECT_EQ(QFP_END, f.st);
		EXPECT_EQ(r.out, f.hdrs);
		EXPECT_EQ(r.flags, f.flags);
		EXPECT_EQ(r.esi, f.has_esi);
		EXPECT_TRUE(f.err.empty());
		if (r.qfp == &QFP_esi) {
			EXPECT_TRUE(f.body == r.body);
			EXPECT_TRUE(f.gzip.empty());
			if (r.esi) {
				EXPECT_EQ(0, f.esidata.compare(0, 11, std::string(
				    "\x41\x08\x49\x00\x2f\x78\x00\x61\x17\x41\x08",
				    11)));
			}
			continue;
		}
		EXPECT_TRUE(f.body.empty());
		EXPECT_TRUE(inflate(f.stored) == r.body);
		ASSERT_EQ(4u, f.bits.size());
		EXPECT_EQ(r.body.size(), f.bits[3]);
		ASSERT_EQ(1u, f.gzip.size());
		EXPECT_EQ(0u, f.gzip[0].rfind("G F E ", 0));
		if (r.esi) {
			EXPECT_EQ('!', f.esidata[0]);
		}
	}
}

// A partial response fails the fetch at init, for both.
TEST_F(EsiFetch, partial_responses)
{
	for (const struct qfp *q : { &QFP_esi, &QFP_esi_gzip }) {
		fetched f = Fetch(q, 206, {}, esi_body);
		EXPECT_NE(0, f.open);
		EXPECT_EQ(std::vector<std::string>{ "Attempted ESI on partial "
		    "(206) response" }, f.qcl_err);
		EXPECT_FALSE(f.has_esi);
	}
}

// Chopped pulls find the same elements and write the same stream.
TEST_F(EsiFetch, chop)
{
	for (const struct qfp *q : { &QFP_esi, &QFP_esi_gzip }) {
		fetched whole = Fetch(q, 200, {}, esi_body, 100000, 65536);
		rp_debug(DBG_ESI_CHOP, true);
		fetched chop = Fetch(q, 200, {}, esi_body, 100000, 65536);
		rp_debug(DBG_ESI_CHOP, false);
		EXPECT_EQ(QFP_END, chop.st);
		EXPECT_TRUE(whole.has_esi);
		EXPECT_TRUE(whole.esidata == chop.esidata);
		EXPECT_TRUE(whole.stored == chop.stored);
	}
}

// A backend failing midway leaves no stream; the compressor still goes.
TEST_F(EsiFetch, failing_midway)
{
	for (const struct qfp *q : { &QFP_esi, &QFP_esi_gzip }) {
		fetched f = Fetch(q, 200, {}, esi_body, 1000, 4096, 2000);
		EXPECT_EQ(QFP_ERROR, f.st);
		EXPECT_FALSE(f.has_esi);
		size_t n = 0;
		for (auto &t : f.gzip)
			n += t.rfind("G F E ", 0) == 0;
		EXPECT_EQ(q == &QFP_esi_gzip ? 1u : 0u, n);
	}
}
