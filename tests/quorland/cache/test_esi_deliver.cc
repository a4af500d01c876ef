// The include processors of a gzip'd ESI delivery in one process: "PGZ"
// wrapping plain includes in stored blocks, and "QZZ" splicing gzip'd
// members by their bit positions, fed whole and a byte at a time.  Each
// result is put between two compressed runs of a parent, closed as the
// delivery closes it, and read back by Python's zlib.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcl.h"
#include "qdp.h"
#include "qgz_z.h"
#include "qrt.h"
#include "qses.h"
#include "qws.h"

#include "cache/cache_esi.h"

#include "support/deliver_bed.h"
#include "support/py_oracle.h"
#include "support/qdp_sink.h"
#include "support/reqproc_env.h"
#include "fetch_bed.h"

namespace {

const std::string GZIP_HDR("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
// The last block of the delivery: empty, stored, final.
const std::string LAST_BLOCK("\x01\x00\x00\xff\xff", 5);

std::string
text(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string s;

	while (s.size() < n)
		s += std::to_string(rng() % 100000) + (rng() % 7 ? " " : "\n");
	s.resize(n);
	return (s);
}

std::string
le32(uint32_t v)
{
	std::string s(4, '\0');

	for (int i = 0; i < 4; i++)
		s[(size_t)i] = (char)(v >> (8 * i));
	return (s);
}

uint32_t
crc(const std::string &s)
{
	return ((uint32_t)z_crc32(0, (const unsigned char *)s.data(),
	    (unsigned)s.size()));
}

// A run of the parent as the ESI fetch stores it: raw deflate that starts
// afresh and ends on a sync flush, not final.
std::string
parent_run(const std::string &in)
{
	std::string out(in.size() + 1024, '\0');
	z_stream zs;

	memset(&zs, 0, sizeof zs);
	QCHECK(z_deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, 0) == Z_OK);
	zs.next_in = (const unsigned char *)in.data();
	zs.avail_in = (unsigned)in.size();
	zs.next_out = (unsigned char *)out.data();
	zs.avail_out = (unsigned)out.size();
	QCHECK(z_deflate(&zs, Z_SYNC_FLUSH) == Z_OK);
	out.resize(zs.total_out);
	(void)z_deflateEnd(&zs);
	return (out);
}

// A gzip member and the bit positions the layer found while writing it.
struct member {
	std::string	bytes;
	uint64_t	start, last, stop;
};

member
gzip_member(const std::string &in, int level)
{
	member m;
	z_stream zs;

	m.bytes.assign(in.size() + 1024, '\0');
	memset(&zs, 0, sizeof zs);
	QCHECK(z_deflateInit2(&zs, level, Z_DEFLATED, 31, 8, 0) == Z_OK);
	zs.next_in = (const unsigned char *)in.data();
	zs.avail_in = (unsigned)in.size();
	zs.next_out = (unsigned char *)m.bytes.data();
	zs.avail_out = (unsigned)m.bytes.size();
	QCHECK(z_deflate(&zs, Z_FINISH) == Z_STREAM_END);
	m.bytes.resize(zs.total_out);
	m.start = zs.start_bit;
	m.last = zs.last_bit;
	m.stop = zs.stop_bit;
	(void)z_deflateEnd(&zs);
	return (m);
}

// What Python's zlib makes of a delivery: the text's length and CRC, and
// whether exactly one member ended with nothing after it.
struct readback {
	size_t		len = 0;
	uint32_t	crc = 0;
	bool		one_member = false;
};

readback
python_reads(const std::string &delivery)
{
	readback r;
	std::vector<std::string> v = py_oracle("-c 'import sys,zlib\n"
	    "d=zlib.decompressobj(31)\n"
	    "o=d.decompress(sys.stdin.buffer.read())\n"
	    "print(len(o), zlib.crc32(o), int(d.eof and not d.unused_data))'",
	    delivery);
	unsigned long l = 0, c = 0;
	int one = 0;
	EXPECT_EQ(1u, v.size());
	if (v.size() == 1 &&
	    sscanf(v[0].c_str(), "%lu %lu %d", &l, &c, &one) == 3) {
		r.len = l;
		r.crc = (uint32_t)c;
		r.one_member = one == 1;
	}
	return (r);
}

// Python reads the delivery as one member holding the text.
void
expect_reads_as(const std::string &delivery, const std::string &plain)
{
	readback rb = python_reads(delivery);
	EXPECT_EQ(plain.size(), rb.len);
	EXPECT_EQ(crc(plain), rb.crc);
	EXPECT_TRUE(rb.one_member);
}

class EsiInclude : public DeliverBed {
protected:
	struct req		*preq = nullptr;
	struct ecx		ecx;
	sink			s;

	// A parent request delivering a gzip'd page into the sink.
	void open() {
		struct qrt_ctx ctx;

		s = sink();
		preq = Req_New(sp);
		preq->wrk = ew.wrk;
		preq->transport = &xport;
		preq->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
		QDP_Init(preq->qdc, ew.wrk, ew.qsl, preq);
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Req2Ctx(&ctx, preq);
		EXPECT_EQ(0, QDP_Push(&ctx, preq->qdc, preq->ws, &sink_qdp,
		    &s));
		memset(&ecx, 0, sizeof ecx);
		ecx.magic = ECX_MAGIC;
		ecx.preq = preq;
		ecx.isgzip = 1;
		ecx.crc = (uint32_t)z_crc32(0, NULL, 0);
	}
	void close() {
		(void)QDP_Close(preq->qdc, nullptr, nullptr);
		preq->wrk = nullptr;
		preq->acct = {};
		Req_Release(preq);
		preq = nullptr;
	}

	// The parent's first run, as the "esi" walk sends it.
	std::string begin(const std::string &plain) {
		ecx.crc = (uint32_t)z_crc32_combine(ecx.crc, crc(plain),
		    (long)plain.size());
		ecx.l_crc += (ssize_t)plain.size();
		return (GZIP_HDR + parent_run(plain));
	}

	// The parent's last run and the end of the member, as the walk
	// closes it from the CRC and length the includes left.
	std::string end(const std::string &plain) {
		ecx.crc = (uint32_t)z_crc32_combine(ecx.crc, crc(plain),
		    (long)plain.size());
		ecx.l_crc += (ssize_t)plain.size();
		return (parent_run(plain) + LAST_BLOCK + le32(ecx.crc) +
		    le32((uint32_t)ecx.l_crc));
	}

	// A finished gzip'd object holding the member, its bit positions and
	// plain length in OA_GZIPBITS.
	struct objcore *store_member(const member &m, uint64_t plain_len) {
		struct objcore *oc = DeliverBed::store(m.bytes);

		uint8_t *b = static_cast<uint8_t *>(ObjSetAttr(ew.wrk, oc,
		    OA_GZIPBITS, 32, NULL));
		const uint64_t f[4] = { m.start, m.last, m.stop, plain_len };
		for (int i = 0; i < 4; i++)
			for (int k = 0; k < 8; k++)
				b[8 * i + k] = (uint8_t)(f[i] >> (56 - 8 * k));
		ObjSetFlag(ew.wrk, oc, OF_GZIPED, 1);
		QCHECK(ObjSetU64(ew.wrk, oc, OA_LEN, m.bytes.size()) == 0);
		ObjSetState(ew.wrk, oc, BOS_FINISHED);
		HSH_DerefBoc(ew.wrk, oc);
		return (oc);
	}

	// "QZZ" over a stored member, handed its bytes in pieces of `piece`
	// (0: whole); what it sends the parent.
	std::string splice(const member &m, uint64_t plain_len, size_t piece) {
		struct objcore *oc = store_member(m, plain_len);
		struct qrt_ctx ctx;
		struct qed_foo foo;
		void *priv = &foo;

		memset(&foo, 0, sizeof foo);
		foo.magic = QED_FOO_MAGIC;
		foo.ecx = &ecx;
		foo.objcore = oc;
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Req2Ctx(&ctx, preq);
		size_t before = s.body.size();
		EXPECT_EQ(0, qed_gzgz.init(&ctx, preq->qdc, &priv, oc));
		size_t n = piece ? piece : m.bytes.size();
		for (size_t u = 0; u < m.bytes.size(); u += n)
			EXPECT_EQ(0, qed_gzgz.bytes(preq->qdc, QDP_NULL,
			    &priv, m.bytes.data() + u,
			    (ssize_t)std::min(n, m.bytes.size() - u)));
		EXPECT_EQ(0, qed_gzgz.fini(preq->qdc, &priv));
		EXPECT_EQ(nullptr, priv);
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
		return (s.body.substr(before));
	}
};

} // namespace

// Plain includes in a gzip'd page: stored blocks of at most 65535 bytes,
// each with its length and complement, nothing for an empty body, and the
// parent's CRC and length carried on.
TEST_F(EsiInclude, pgz_wraps_plain_bodies_in_stored_blocks)
{
	struct row {
		const char		*what;
		std::vector<size_t>	calls;
	} rows[] = {
		{ "empty", { 0 } },
		{ "one short", { 1 } },
		{ "65535: one full block", { 65535 } },
		{ "65536: a full block and one byte", { 65536 } },
		{ "several calls", { 7, 0, 65536, 65535, 200000, 3 } },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		open();
		std::string head = text(3000, 1), tail = text(2000, 2);
		std::string delivery = begin(head), plain = head;
		unsigned seed = 10;

		for (size_t l : r.calls) {
			std::string body = text(l, seed++);
			void *priv = &ecx;
			size_t before = s.body.size();
			// An empty include comes as its end alone.
			EXPECT_EQ(0, qed_pretend_gz.bytes(preq->qdc,
			    l > 0 ? QDP_NULL : QDP_END, &priv, body.data(),
			    (ssize_t)l));
			std::string out = s.body.substr(before);
			// Exact stored blocks.
			std::string want;
			for (size_t u = 0; u < l; u += 65535) {
				size_t bl = std::min<size_t>(65535, l - u);
				want += std::string(1, '\0');
				want += (char)(bl & 0xff);
				want += (char)(bl >> 8);
				want += (char)(~bl & 0xff);
				want += (char)((~bl >> 8) & 0xff);
				want += body.substr(u, bl);
			}
			EXPECT_EQ(want.size(), out.size());
			EXPECT_TRUE(want == out);
			delivery += out;
			plain += body;
			EXPECT_EQ(0, qed_pretend_gz.fini(preq->qdc, &priv));
		}
		EXPECT_EQ(crc(plain), ecx.crc);
		EXPECT_EQ((ssize_t)plain.size(), ecx.l_crc);
		delivery += end(tail);
		expect_reads_as(delivery, plain + tail);
		close();
	}
}

// Gzip'd includes spliced without inflating: a member whose stop bit falls
// on each residual 0-7, one of a single block, and ones whose padding bits
// above the stop bit are set (valid as they stand; left in place they would
// corrupt the blocks appended behind them), each fed whole and a byte at a
// time between two parent runs.
TEST_F(EsiInclude, qzz_splices_members_by_their_bits)
{
	struct row {
		std::string	what;
		std::string	plain;
		member		m;
	};
	std::vector<row> rows;
	bool have[8] = {};
	unsigned found = 0;

	// Members of random texts until every residual has one.
	for (unsigned seed = 100; found < 8 && seed < 2000; seed++) {
		std::string plain = text(200 + seed * 37 % 5000, seed);
		member m = gzip_member(plain, 6);
		unsigned r = (unsigned)(m.stop & 7);
		if (have[r])
			continue;
		have[r] = true;
		found++;
		rows.push_back({ "residual " + std::to_string(r), plain, m });
	}
	ASSERT_EQ(8u, found);
	{
		std::string plain = "a short include\n";
		member m = gzip_member(plain, 6);
		EXPECT_EQ(m.start, m.last);
		rows.push_back({ "single block", plain, m });
	}
	for (size_t u = 0, n = rows.size(); u < n; u++) {
		member m = rows[u].m;
		unsigned r = (unsigned)(m.stop & 7);
		if (r == 0)
			continue;
		m.bytes[m.stop / 8] = (char)((uint8_t)m.bytes[m.stop / 8] |
		    (uint8_t)(0xff << r));
		rows.push_back({ rows[u].what + ", padding set",
		    rows[u].plain, m });
	}

	for (const row &r : rows) {
		for (size_t piece : { (size_t)0, (size_t)1 }) {
			SCOPED_TRACE(r.what + (piece ? ", by bytes" :
			    ", whole"));
			open();
			std::string head = text(1500, 3), tail = text(900, 4);
			std::string delivery = begin(head);
			std::string out = splice(r.m, r.plain.size(), piece);
			// Header and trailer gone, the last block's flag
			// cleared, the end padded to a byte.
			EXPECT_LT(out.size(), r.m.bytes.size());
			delivery += out;
			std::string plain = head + r.plain;
			EXPECT_EQ(crc(plain), ecx.crc);
			EXPECT_EQ((ssize_t)plain.size(), ecx.l_crc);
			delivery += end(tail);
			expect_reads_as(delivery, plain + tail);
			close();
		}
	}
}
