// A delivery-gunzip hit against a plain hit of the same text, over the
// delivery bed the tests use: one stored gzip object inflated through the
// gunzip processor, one stored plain object, each handed to a sink that
// keeps the bytes. Both byte counts must equal the text's length, and the
// inflated bytes the text, before a ratio is printed.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qgz_z.h"
#include "qtim.h"

#include "cache/cache_filter.h"

#include "support/deliver_bed.h"

#include "gzip_deliver.h"

namespace {

constexpr int ROUNDS = 5;

// The bed outside a test run: set up and torn down by its owner.
class Bed : public DeliverBed {
public:
	Bed() { SetUp(); }
	~Bed() override { TearDown(); }
	void TestBody() override {}
	using DeliverBed::deliver;
	using DeliverBed::ew;
	using DeliverBed::store;
	using DeliverBed::store_gzip;
};

// One delivery of oc, through `first` when given: the sink's bytes, the
// time it took and whether it ended cleanly.
struct run {
	std::string	body;
	double		secs;
	bool		ok;
};

run
deliver_once(Bed &bed, struct objcore *oc, const struct qdp *first,
    bool ce_gzip)
{
	sink s;
	run r;

	qtim_mono t0 = QTIM_mono();
	bed_delivery d = bed.deliver(oc, first, s, ce_gzip);
	r.secs = QTIM_mono() - t0;
	r.ok = d.deliver == 0 && s.ends == 1 && !s.late;
	r.body = std::move(s.body);
	return (r);
}

// The best of ROUNDS deliveries, each of a new object from make(): the
// bed's objects are private, and a private object's delivery frees its
// storage as it goes, so a second delivery of one would find no bytes.
// False if any delivery gave other bytes.
template <typename F> bool
best(Bed &bed, F make, const struct qdp *first, bool ce_gzip,
    const std::string &want, double &secs, size_t &bytes)
{
	secs = 1e9;
	for (int i = 0; i < ROUNDS; i++) {
		struct objcore *oc = make();
		run r = deliver_once(bed, oc, first, ce_gzip);
		QCHECK(HSH_DerefObjCore(bed.ew.wrk, &oc, 0) == 0);
		bytes = r.body.size();
		if (!r.ok || r.body != want)
			return (false);
		if (r.secs < secs)
			secs = r.secs;
	}
	return (true);
}

std::string
member_of(const std::string &in)
{
	std::vector<unsigned char> out(in.size() + in.size() / 8 + 1024);
	z_stream zs;

	memset(&zs, 0, sizeof zs);
	QCHECK(z_deflateInit2(&zs, 6, Z_DEFLATED, 31, 8,
	    Z_DEFAULT_STRATEGY) == Z_OK);
	zs.next_in = (const unsigned char *)in.data();
	zs.avail_in = (unsigned)in.size();
	zs.next_out = out.data();
	zs.avail_out = (unsigned)out.size();
	QCHECK(z_deflate(&zs, Z_FINISH) == Z_STREAM_END);
	std::string m((const char *)out.data(), zs.total_out);
	(void)z_deflateEnd(&zs);
	return (m);
}

// A stored, finished object whose fetch is over.
struct objcore *
finished(Bed &bed, struct objcore *oc)
{
	ObjSetState(bed.ew.wrk, oc, BOS_FINISHED);
	HSH_DerefBoc(bed.ew.wrk, oc);
	return (oc);
}

} // namespace

int
gzip_deliver_report(const std::string &text)
{
	Bed bed;
	const std::string member = member_of(text);
	double plain_s, gunzip_s;
	size_t plain_n = 0, gunzip_n = 0;

	// The daemon's default bounce buffer.
	qsl_test_params.gzip_buffer = 32768;
	auto plain = [&] {
		struct objcore *oc = bed.store(text);
		QCHECK(ObjSetU64(bed.ew.wrk, oc, OA_LEN, text.size()) == 0);
		return (finished(bed, oc));
	};
	auto gzipped = [&] {
		return (finished(bed, bed.store_gzip(member, text.size())));
	};

	bool ok = best(bed, plain, nullptr, false, text, plain_s, plain_n) &&
	    best(bed, gzipped, &QDP_gunzip, true, text, gunzip_s, gunzip_n);
	if (!ok) {
		fprintf(stderr, "gzip_bench: a delivery gave other bytes "
		    "(plain %zu, gunzip %zu, want %zu)\n", plain_n, gunzip_n,
		    text.size());
		return (1);
	}
	printf("hit of %zu bytes of text (%zu gzip'd), delivered: plain "
	    "%zu bytes, gunzip %zu bytes\n", text.size(), member.size(),
	    plain_n, gunzip_n);
	printf("delivery: gunzip hit time / plain hit time = %.2f "
	    "(best of %d)\n", gunzip_s / plain_s, ROUNDS);
	return (0);
}
