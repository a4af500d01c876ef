// The gzip layer against stock zlib on the same 16 MiB: deflate at the
// worker's default level and inflate, each as a ratio of the layer's rate
// to zlib's, measured in this run. Bit tracking costs an extra inflate on
// the deflate side and block-sized steps on the inflate side. Then a hit on
// a stored gzip object delivered inflated to a plain client, as a ratio of
// its rate to a plain hit on the same text stored plain.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "qcl.h"
#include "qdp.h"
#include "qgz_z.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrt.h"

#include "cache/cache_filter.h"

#include "support/deliver_bed.h"

extern "C" size_t qgz_plain_deflate(const unsigned char *in, size_t len,
    unsigned char *out, size_t cap, int level);
extern "C" size_t qgz_plain_inflate(const unsigned char *in, size_t len,
    unsigned char *out, size_t cap);

namespace {

constexpr size_t SIZE = 16u << 20;

double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ((double)ts.tv_sec + ts.tv_nsec * 1e-9);
}

size_t
layer_deflate(const std::string &in, std::vector<unsigned char> &out)
{
	z_stream zs;
	size_t n;

	memset(&zs, 0, sizeof zs);
	(void)z_deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
	zs.next_in = (const unsigned char *)in.data();
	zs.avail_in = (unsigned)in.size();
	zs.next_out = out.data();
	zs.avail_out = (unsigned)out.size();
	n = z_deflate(&zs, Z_FINISH) == Z_STREAM_END ? zs.total_out : 0;
	(void)z_deflateEnd(&zs);
	return (n);
}

size_t
layer_inflate(const unsigned char *in, size_t len,
    std::vector<unsigned char> &out)
{
	z_stream zs;
	size_t n;

	memset(&zs, 0, sizeof zs);
	(void)z_inflateInit2(&zs, 31);
	zs.next_in = in;
	zs.avail_in = (unsigned)len;
	zs.next_out = out.data();
	zs.avail_out = (unsigned)out.size();
	n = z_inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END ? zs.total_out : 0;
	(void)z_inflateEnd(&zs);
	return (n);
}

// The best of a few runs, in seconds.
template <typename F> double
best(F f)
{
	double b = 1e9;

	for (int i = 0; i < 3; i++) {
		double t = now();
		f();
		t = now() - t;
		if (t < b)
			b = t;
	}
	return (b);
}

/*--------------------------------------------------------------------
 * Hits delivered from the store.
 */

constexpr size_t HIT_SIZE = 4u << 20;

int
count_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	(void)qdc;
	(void)act;
	(void)ptr;
	*static_cast<size_t *>(*priv) += (size_t)len;
	return (0);
}

const struct qdp count_qdp = { "count", NULL, count_bytes, NULL, NULL };

struct HitBed : public DeliverBed {
	void TestBody() override {}

	void up() {
		SetUp();
		qsl_test_params.gzip_buffer = 32768;
	}
	void down() { TearDown(); }

	// A finished object; a gzip'd one carries the plain length.
	struct objcore *finished(const std::string &bytes, bool gz,
	    uint64_t plain_len) {
		struct objcore *oc = store(bytes);

		if (gz) {
			uint8_t *b = static_cast<uint8_t *>(ObjSetAttr(ew.wrk,
			    oc, OA_GZIPBITS, 32, NULL));
			memset(b, 0, 32);
			for (int i = 0; i < 8; i++)
				b[31 - i] = (uint8_t)(plain_len >> (8 * i));
			ObjSetFlag(ew.wrk, oc, OF_GZIPED, 1);
		}
		QCHECK(ObjSetU64(ew.wrk, oc, OA_LEN, bytes.size()) == 0);
		ObjSetState(ew.wrk, oc, BOS_FINISHED);
		HSH_DerefBoc(ew.wrk, oc);
		return (oc);
	}

	// One hit to a client that does not take gzip: the bytes it gets.
	size_t hit(struct objcore *oc, bool gz) {
		struct req *req = Req_New(sp);
		struct qrt_ctx ctx;
		size_t n = 0;

		req->wrk = ew.wrk;
		req->transport = &xport;
		req->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
		HTTP_Setup(req->resp, req->ws, req->qsl, SLT_RespMethod);
		http_PutResponse(req->resp, "HTTP/1.1", 200, NULL);
		if (gz)
			http_SetHeader(req->resp, "Content-Encoding: gzip");
		req->objcore = oc;
		QDP_Init(req->qdc, ew.wrk, ew.qsl, req);
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Req2Ctx(&ctx, req);
		if (gz)
			QCHECK(QDP_Push(&ctx, req->qdc, req->ws, &QDP_gunzip,
			    NULL) == 0);
		QCHECK(QDP_Push(&ctx, req->qdc, req->ws, &count_qdp, &n) == 0);
		QCHECK(QDP_DeliverObj(req->qdc, oc) == 0);
		(void)QDP_Close(req->qdc, NULL, NULL);
		req->objcore = nullptr;
		req->wrk = nullptr;
		req->acct = {};
		Req_Release(req);
		rp_clear(ew.qsl);
		return (n);
	}
};

int
hits(const std::string &plain, const std::vector<unsigned char> &gz,
    size_t gzlen)
{
	HitBed bed;
	size_t n = 0, m = 0;

	bed.up();
	struct objcore *po = bed.finished(plain, false, 0);
	struct objcore *zo = bed.finished(std::string((const char *)gz.data(),
	    gzlen), true, plain.size());
	double tp = best([&] { n = bed.hit(po, false); });
	double tz = best([&] { m = bed.hit(zo, true); });
	(void)HSH_DerefObjCore(bed.ew.wrk, &po, 0);
	(void)HSH_DerefObjCore(bed.ew.wrk, &zo, 0);
	bed.down();
	if (n != plain.size() || m != plain.size()) {
		fprintf(stderr, "gzip_bench: hits gave %zu and %zu bytes\n",
		    n, m);
		return (1);
	}
	printf("%zu MiB hit: gunzip'd delivery rate / plain hit rate = "
	    "%.3f\n", plain.size() >> 20, tp / tz);
	return (0);
}

} // namespace

int
main(void)
{
	std::mt19937 rng(16);
	std::string in;
	std::vector<unsigned char> gz(SIZE + SIZE / 8), back(SIZE);
	size_t n = 0, m = 0;

	while (in.size() < SIZE)
		in += std::to_string(rng() % 1000000) +
		    (rng() % 5 ? " " : "\n");
	in.resize(SIZE);

	double zd = best([&] { n = qgz_plain_deflate(
	    (const unsigned char *)in.data(), in.size(), gz.data(), gz.size(),
	    6); });
	double ld = best([&] { m = layer_deflate(in, gz); });
	if (n == 0 || n != m) {
		fprintf(stderr, "gzip_bench: deflate sizes differ: %zu %zu\n",
		    n, m);
		return (1);
	}
	double zi = best([&] { m = qgz_plain_inflate(gz.data(), n,
	    back.data(), back.size()); });
	double li = best([&] { m = layer_inflate(gz.data(), n, back); });
	if (m != SIZE || memcmp(back.data(), in.data(), SIZE) != 0) {
		fprintf(stderr, "gzip_bench: inflate gave other bytes\n");
		return (1);
	}
	printf("16 MiB of text, %zu bytes gzip'd at level 6\n", n);
	printf("deflate: layer rate / zlib rate = %.2f\n", zd / ld);
	printf("inflate: layer rate / zlib rate = %.2f\n", zi / li);
	std::string part = in.substr(0, HIT_SIZE);
	return (hits(part, gz, layer_deflate(part, gz)));
}
