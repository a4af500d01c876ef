// Shared log writer: records, buffers and the ring head as another process
// reads them from a real 1 MiB "Log" segment.
#include <pthread.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qsc.h"
#include "qsl.h"
#include "qstrands.h"
#include "support/qsl_env.h"

static const qxid_t ID7 = {7};

// Fresh-ring views, taken before any test writes.
static qsl_view at_creation, after_first;

class QslEnv : public ::testing::Environment {
public:
	void SetUp() override {
		qsl_test_init();
		at_creation = qsl_read();
		QSL(SLT_Error, ID7, "first");
		after_first = qsl_read();
	}
};
static auto *qsl_env = ::testing::AddGlobalTestEnvironment(new QslEnv);

// The records this test added: everything past the count seen before.
static std::vector<qsl_rec>
since(size_t n0)
{
	qsl_view v = qsl_read();
	EXPECT_EQ(v.status, "");
	if (v.recs.size() < n0)
		return {};
	return std::vector<qsl_rec>(v.recs.begin() + (long)n0, v.recs.end());
}

static size_t
nrecs(void)
{
	return (qsl_read().recs.size());
}

TEST(QslHead, AtCreationAndFirstRecord)
{
	const qsl_view &v = at_creation;
	long segsize = (1024 * 1024 - 88) / 32;

	EXPECT_EQ(v.status, "");
	EXPECT_EQ(v.segsize, segsize);
	EXPECT_EQ(v.segment_n, 0xfffffff8U);
	EXPECT_EQ(v.offset[0], 0);
	for (int k = 1; k < 8; k++)
		EXPECT_EQ(v.offset[k], -1) << k;
	EXPECT_EQ(v.ring_words, 8 * segsize);
	EXPECT_EQ(v.first_word, QSL_ENDMARKER);
	EXPECT_TRUE(v.recs.empty());

	const qsl_view &w = after_first;
	ASSERT_EQ(w.recs.size(), 1U);
	EXPECT_EQ(w.recs[0].pos, 0);
	EXPECT_EQ(w.recs[0].tag, (unsigned)SLT_Error);
	EXPECT_EQ(w.recs[0].id, 7U);
	EXPECT_EQ(w.recs[0].data, std::string("first", 6));
	EXPECT_EQ(w.segment_n, 0xfffffff8U);
	EXPECT_EQ(w.offset[0], 0);
	EXPECT_EQ(w.first_word, QSL_HEADER(SLT_Error, 6));
}

TEST(QslDirect, CutToReclen)
{
	std::string a300(300, 'a'), b300(300, 'b');
	size_t n0 = nrecs();

	QSL(SLT_Notice, ID7, "%s", a300.c_str());
	// A format without '%' is written as is: the non-literal format is
	// the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
	QSL(SLT_Notice, ID7, b300.c_str());
#pragma GCC diagnostic pop
	auto r = since(n0);
	ASSERT_EQ(r.size(), 2U);
	EXPECT_EQ(r[0].len, 255U);
	EXPECT_EQ(r[0].data, std::string(254, 'a') + '\0');
	EXPECT_EQ(r[1].len, 255U);
	EXPECT_EQ(r[1].data, std::string(255, 'b'));
}

// With a 64 KiB limit the text is staged off the thread's stack: a worker
// with a small stack must still write it whole.
static void *
big_record(void *)
{
	std::string s(65000, 'z');

	QSL(SLT_Notice, ID7, "<%s>", s.c_str());
	return (NULL);
}

TEST(QslDirect, LongRecordOnSmallStack)
{
	pthread_attr_t a;
	pthread_t t;
	size_t n0 = nrecs();

	qsl_test_params.qsl_reclen = 65535;
	ASSERT_EQ(pthread_attr_init(&a), 0);
	ASSERT_EQ(pthread_attr_setstacksize(&a, 48 * 1024), 0);
	ASSERT_EQ(pthread_create(&t, &a, big_record, NULL), 0);
	ASSERT_EQ(pthread_join(t, NULL), 0);
	qsl_test_params.qsl_reclen = 255;
	auto r = since(n0);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].len, 65003U);
	EXPECT_EQ(r[0].data, "<" + std::string(65000, 'z') + ">" + '\0');
}

TEST(QslDirect, Strands)
{
	const char *p1[] = {"ab", NULL, "", "cd"};
	const char *p2[] = {"0123456789", "abcdefghij"};
	struct strands s1 = {4, p1}, s2 = {2, p2}, s0 = {0, NULL};
	size_t n0 = nrecs();

	QSLs(SLT_Notice, ID7, &s1);
	QSLs(SLT_Notice, ID7, &s0);
	qsl_test_params.qsl_reclen = 16;
	QSLs(SLT_Notice, ID7, &s2);
	qsl_test_params.qsl_reclen = 255;
	auto r = since(n0);
	ASSERT_EQ(r.size(), 3U);
	EXPECT_EQ(r[0].data, std::string("abcd", 5));
	EXPECT_EQ(r[1].data, std::string("", 1));
	EXPECT_EQ(r[2].data, std::string("0123456789abcde", 16));
}

TEST(QslBuffered, CutsAndFlushes)
{
	alignas(4) static char mem[400];
	std::string t200(200, 'c'), t300(300, 'd');
	struct qsl_log log;
	uint64_t fl;
	size_t n0 = nrecs();

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 42;

	// Fits reclen but not the rest: flush first, then formatted whole.
	QSLb(&log, SLT_Notice, "1%s", t200.c_str());
	fl = QSC_C_main->shm_flushes;
	QSLb(&log, SLT_Notice, "2%s", t200.c_str());
	EXPECT_EQ(QSC_C_main->shm_flushes, fl + 1);
	// Longer than reclen: no flush, cut to the 172 bytes left.
	QSLb(&log, SLT_Notice, "3%s", t300.c_str());
	EXPECT_EQ(QSC_C_main->shm_flushes, fl + 1);
	// A plain string that does not fit: flush, then reclen - 1 chars.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
	QSLb(&log, SLT_Notice, t300.c_str());
#pragma GCC diagnostic pop
	EXPECT_EQ(QSC_C_main->shm_flushes, fl + 2);
	// b == e at the NUL of a string: the empty text.
	const char *e = "";
	QSLbt(&log, SLT_Notice, e, e);
	QSLbt(&log, SLT_Notice, t300.c_str(), t300.c_str() + 5);
	QSL_Flush(&log, 0);

	auto r = since(n0);
	ASSERT_EQ(r.size(), 6U);
	EXPECT_EQ(r[0].data, "1" + t200 + '\0');
	EXPECT_EQ(r[1].data, "2" + t200 + '\0');
	EXPECT_EQ(r[2].len, 172U);
	EXPECT_EQ(r[2].data, "3" + std::string(170, 'd') + '\0');
	EXPECT_EQ(r[3].len, 255U);
	EXPECT_EQ(r[3].data, std::string(254, 'd') + '\0');
	EXPECT_EQ(r[4].data, std::string("", 1));
	EXPECT_EQ(r[5].data, std::string("ddddd", 6));
	for (auto &x : r)
		EXPECT_EQ(x.id, 42U);
}

// The buffered form of the strands record: the non-empty parts joined under
// the buffer's id, none (or no strands at all) an empty text, and a long
// join cut to qsl_reclen.
TEST(QslBuffered, Strands)
{
	const char *p1[] = {"ab", NULL, "", "cd"};
	const char *p2[] = {"0123456789", "abcdefghij"};
	struct strands s1 = {4, p1}, s2 = {2, p2}, s0 = {0, NULL};
	struct qsl_log log;
	size_t n0 = nrecs();

	QSL_Setup(&log, NULL, 0);
	log.wid.qxid = 43;
	QSLbs(&log, SLT_Notice, &s1);
	QSLbs(&log, SLT_Notice, &s0);
	QSLbs(&log, SLT_Notice, NULL);
	qsl_test_params.qsl_reclen = 16;
	QSLbs(&log, SLT_Notice, &s2);
	qsl_test_params.qsl_reclen = 255;
	QSL_Flush(&log, 0);
	free(log.wlb);

	auto r = since(n0);
	ASSERT_EQ(r.size(), 4U);
	EXPECT_EQ(r[0].data, std::string("abcd", 5));
	EXPECT_EQ(r[1].data, std::string("", 1));
	EXPECT_EQ(r[2].data, std::string("", 1));
	EXPECT_EQ(r[3].data, std::string("0123456789abcde", 16));
	for (auto &x : r)
		EXPECT_EQ(x.id, 43U);
}

TEST(QslBuffered, BinaryCutToEmptyBuffer)
{
	alignas(4) static char mem[266];	// 264 usable: 252 of payload
	std::string bin(255, '\x01');
	struct qsl_log log;
	size_t n0 = nrecs();

	bin[0] = '\0';
	QSL_Setup(&log, mem, sizeof mem);
	QSLb(&log, SLT_Notice, "x");
	QSLb_bin(&log, SLT_Notice, (ssize_t)bin.size(), bin.data());
	QSL_Flush(&log, 0);
	auto r = since(n0);
	ASSERT_EQ(r.size(), 2U);
	EXPECT_EQ(r[0].data, std::string("x", 2));
	EXPECT_EQ(r[1].len, 252U);
	EXPECT_EQ(r[1].data, bin.substr(0, 252));
}

TEST(QslBuffered, OneShortRecordIsABatchOf16)
{
	struct qsl_log log;
	size_t n0 = nrecs();
	uint64_t w;

	QSL_Setup(&log, NULL, 0);
	w = QSC_C_main->shm_writes;
	QSL_Flush(&log, 0);
	EXPECT_EQ(QSC_C_main->shm_writes, w);	// empty: nothing written
	QSLb(&log, SLT_Notice, "ab");
	QSL_Flush(&log, 0);
	EXPECT_EQ(QSC_C_main->shm_writes, w + 1);
	free(log.wlb);
	auto r = since(n0);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].batch_len, 16);
	EXPECT_EQ(r[0].data, std::string("ab", 3));
}

TEST(QslBuffered, ChgIdAndTimestamps)
{
	struct qsl_log log;
	size_t n0 = nrecs();
	const qxid_t a = {1001 | QXID_CLIENTMARKER};
	const qxid_t b = {1002 | QXID_CLIENTMARKER};

	QSL_Setup(&log, NULL, 0);
	log.wid = a;
	QSL_ChgId(&log, "req", "restart", b);
	struct { double first, prev, now; const char *want; } ts[] = {
		{10.0, 10.5, 11.25, "Start: 11.250000 1.250000 0.750000"},
		{12.0, 11.0, 11.25, "Start: 11.250000 -0.750000 0.250000"},
		{5.0, 11.5, 11.25, "Start: 11.250000 6.250000 -0.250000"},
	};
	for (auto &t : ts) {
		double prev = t.prev;
		QSLb_ts(&log, "Start", t.first, &prev, t.now);
		EXPECT_EQ(prev, t.now);
	}
	QSL_Flush(&log, 0);
	free(log.wlb);

	auto r = since(n0);
	ASSERT_EQ(r.size(), 6U);
	EXPECT_EQ(r[0].tag, (unsigned)SLT_Link);
	EXPECT_EQ(r[0].id, a.qxid);
	EXPECT_EQ(r[0].data, std::string("req 1002 restart", 17));
	EXPECT_EQ(r[1].tag, (unsigned)SLT_End);
	EXPECT_EQ(r[1].id, a.qxid);
	EXPECT_EQ(r[1].data, std::string("", 1));
	EXPECT_EQ(r[2].tag, (unsigned)SLT_Begin);
	EXPECT_EQ(r[2].id, b.qxid);
	EXPECT_EQ(r[2].data, std::string("req 1001 restart", 17));
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(r[3 + i].tag, (unsigned)SLT_Timestamp);
		EXPECT_EQ(r[3 + i].data, std::string(ts[i].want) + '\0');
	}
}

TEST(QslMask, MaskedTagsWriteNothing)
{
	struct qsl_log log;
	size_t n0 = nrecs();
	uint64_t w = QSC_C_main->shm_writes;

	ASSERT_TRUE(QSL_tag_is_masked(SLT_Debug));
	ASSERT_FALSE(QSL_tag_is_masked(SLT_Error));
	QSL(SLT_Debug, ID7, "hidden %d", 1);
	QSL(SLT_Hash, ID7, "hidden");
	QSL_Setup(&log, NULL, 0);
	QSLb(&log, SLT_Debug, "hidden %d", 2);
	const char *ab = "ab";
	QSLbt(&log, SLT_WorkThread, ab, ab + 2);
	EXPECT_EQ(log.wlp, log.wlb);
	QSL_Flush(&log, 0);
	EXPECT_EQ(QSC_C_main->shm_writes, w);
	EXPECT_EQ(since(n0).size(), 0U);

	qsl_test_params.qsl_mask[SLT_Debug >> 3] &= (uint8_t)~(0x80U >> (SLT_Debug & 7));
	QSL(SLT_Debug, ID7, "shown");
	qsl_test_params.qsl_mask[SLT_Debug >> 3] |= (uint8_t)(0x80U >> (SLT_Debug & 7));
	auto r = since(n0);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].data, std::string("shown", 6));
	free(log.wlb);
}

TEST(QslMask, SyncqslFlushesEachRecord)
{
	struct qsl_log log;
	size_t n0 = nrecs();

	QSL_Setup(&log, NULL, 0);
	qsl_test_params.debug_bits[DBG_SYNCQSL >> 3] |= (uint8_t)(0x80U >> (DBG_SYNCQSL & 7));
	QSLb(&log, SLT_Notice, "one");
	EXPECT_EQ(log.wlp, log.wlb);
	QSLb(&log, SLT_Notice, "two");
	qsl_test_params.debug_bits[DBG_SYNCQSL >> 3] = 0;
	free(log.wlb);
	auto r = since(n0);
	ASSERT_EQ(r.size(), 2U);
	EXPECT_EQ(r[0].batch_len, 16);
	EXPECT_EQ(r[1].batch_len, 16);
}

// Timestamp records against the text their format gives, as printf makes
// it, each number as its whole part and six digits of its fraction.
static std::string
ts_ref(const char *event, double first, double prev, double now)
{
	std::string out = std::string(event) + ":";
	char b[64];

	for (double t : {now, now - first, now - prev}) {
		const char *sign = t < 0 ? "-" : "";
		double a = fabs(t);
		snprintf(b, sizeof b, " %s%ju.%06ju", sign, (uintmax_t)floor(a),
		    (uintmax_t)floor(a * 1e6) % 1000000U);
		out += b;
	}
	return (out);
}

TEST(QslBuffered, TimestampTexts)
{
	alignas(4) static char mem[64 * 1024];
	struct qsl_log log;
	std::vector<std::string> want;
	std::mt19937_64 rnd(34);
	const double clock = 1765600000.0;
	struct { double first, prev, now; } cases[] = {
		{clock, clock, clock},
		{clock - 0.000001, clock - 0.5, clock + 0.999999},
		// The same whole second again, then its neighbours, then
		// fewer digits: the kept text of the clock must follow.
		{clock, clock, clock + 0.25},
		{clock, clock, clock + 1.0},
		{clock, clock, clock - 1.0},
		{9.5, 9.0, 99.125},
		{1.0, 2.0, 3.0},
		{100.0, 0.5, 0.0625},
		{0.0, 0.0, 12345678901.5},
	};

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 42;
	for (auto &c : cases) {
		double prev = c.prev;
		QSLb_ts(&log, "Start", c.first, &prev, c.now);
		want.push_back(ts_ref("Start", c.first, c.prev, c.now));
	}
	for (int i = 0; i < 200; i++) {
		// A clock near now and intervals up to about a day, whole
		// microseconds or not, either sign.
		double now = clock + (double)(rnd() % 100000000) / 1e3;
		double first = now - ((double)(rnd() % 100000000000ULL) / 1e6)
		    * (i % 7 == 0 ? -1 : 1);
		double prev = now - (double)(rnd() % 1000000) / 1e6 -
		    (i % 3 ? 0.0000004 : 0);
		double p = prev;
		const char *ev = i % 2 ? "Resp" : "Process";
		QSLb_ts(&log, ev, first, &p, now);
		EXPECT_EQ(p, now);
		want.push_back(ts_ref(ev, first, prev, now));
	}
	size_t i = 0;
	for (const uint32_t *q = log.wlb; q < log.wlp;
	    q += QSL_WORDS(QSL_LEN(q)), i++) {
		ASSERT_LT(i, want.size());
		EXPECT_EQ(QSL_TAG(q), (unsigned)SLT_Timestamp);
		EXPECT_EQ(std::string(QSL_DATA(q), QSL_LEN(q)),
		    want[i] + '\0') << i;
	}
	EXPECT_EQ(i, want.size());
}

// Where a Timestamp record does not fit, it is placed as any formatted
// record is: the buffer is flushed first when the text fits a record,
// else the text is cut to the room left.
TEST(QslBuffered, TimestampPlacedAsFormattedText)
{
	const double now = 1765600000.25;
	std::string txt = ts_ref("Resp", now - 1, now - 0.5, now);

	// Buffers from too small for the text to roomy, after one short
	// record, with the text longer than a record may be and not.
	for (unsigned reclen : {255u, 20u}) {
		qsl_test_params.qsl_reclen = reclen;
		for (size_t size = 32; size <= 140; size += 4) {
			uint32_t a[36] = {}, b[36] = {};
			struct qsl_log la, lb;
			QSL_Setup(&la, a, size);
			QSL_Setup(&lb, b, size);
			QSLb(&la, SLT_Notice, "x");
			QSLb(&lb, SLT_Notice, "x");
			uint64_t f0 = QSC_C_main->shm_flushes;
			double prev = now - 0.5;
			QSLb_ts(&la, "Resp", now - 1, &prev, now);
			uint64_t f1 = QSC_C_main->shm_flushes;
			QSLb(&lb, SLT_Timestamp, "%s: %s", "Resp",
			    txt.c_str() + 6);
			uint64_t f2 = QSC_C_main->shm_flushes;
			EXPECT_EQ(f1 - f0, f2 - f1) << reclen << " " << size;
			// The same records, but for padding never written.
			ASSERT_EQ(la.wlp - la.wlb, lb.wlp - lb.wlb)
			    << reclen << " " << size;
			for (const uint32_t *p = la.wlb, *q = lb.wlb;
			    p < la.wlp; p += QSL_WORDS(QSL_LEN(p)),
			    q += QSL_WORDS(QSL_LEN(q))) {
				ASSERT_EQ(p[0], q[0]) << reclen << " " << size;
				EXPECT_EQ(QSL_ID(p), QSL_ID(q));
				EXPECT_EQ(memcmp(QSL_DATA(p), QSL_DATA(q),
				    QSL_LEN(p)), 0) << reclen << " " << size;
			}
		}
	}
	qsl_test_params.qsl_reclen = 255;
}

// Many threads writing at once: the counters add up and every record is
// whole and in its thread's order.
TEST(QslConcurrent, ThreadsShareTheRing)
{
	const int nthr = 8, per = 300;
	uint64_t w0 = QSC_C_main->shm_writes, r0 = QSC_C_main->shm_records;
	uint64_t b0 = QSC_C_main->shm_bytes;
	size_t n0 = nrecs();
	std::vector<std::thread> th;
	std::atomic<int> go{0};

	for (int t = 0; t < nthr; t++)
		th.emplace_back([t, &go] {
			alignas(4) char mem[1024];
			struct qsl_log log;
			qxid_t id = {(uint64_t)(500 + t)};
			QSL_Setup(&log, mem, sizeof mem);
			log.wid.qxid = 600 + (uint64_t)t;
			go++;
			while (go.load() < nthr)
				continue;
			for (int i = 0; i < per; i++) {
				QSL(SLT_Notice, id, "d %d", i);
				QSLb(&log, SLT_Notice, "b %d", i);
				if (i % 5 == 4)
					QSL_Flush(&log, 0);
			}
		});
	for (auto &t : th)
		t.join();

	// Per thread: per direct records plus per / 5 batches of 5.
	const uint64_t writes = nthr * (per + per / 5);
	EXPECT_EQ(QSC_C_main->shm_writes - w0, writes);
	EXPECT_EQ(QSC_C_main->shm_records - r0, (uint64_t)nthr * per * 2);
	auto r = since(n0);
	ASSERT_EQ(r.size(), (size_t)nthr * per * 2);
	uint64_t bytes = 0;
	std::vector<int> dnext(nthr), bnext(nthr);
	for (auto &x : r) {
		bytes += QSL_BYTES(x.len) + (x.batch_len >= 0 ? 12 : 0);
		ASSERT_EQ(x.tag, (unsigned)SLT_Notice);
		if (x.id >= 500 && x.id < 500 + (uint64_t)nthr) {
			int &n = dnext[x.id - 500];
			EXPECT_EQ(x.data, "d " + std::to_string(n++) + '\0');
		} else {
			ASSERT_TRUE(x.id >= 600 && x.id < 600 + (uint64_t)nthr);
			int &n = bnext[x.id - 600];
			EXPECT_EQ(x.data, "b " + std::to_string(n++) + '\0');
		}
	}
	EXPECT_EQ(QSC_C_main->shm_bytes - b0, bytes);
}

// Fills a private buffer with records of n bytes up to about len bytes.
static std::vector<uint32_t>
filled(struct qsl_log *log, size_t len, int n, unsigned *count)
{
	std::vector<uint32_t> mem(len / 4);
	std::string s(n - 1, 'w');

	QSL_Setup(log, mem.data(), len);
	*count = 0;
	while ((size_t)(log->wle - log->wlp) * 4 >= QSL_BYTES(n) + 4) {
		QSLb(log, SLT_Notice, "%s", s.c_str());
		++*count;
	}
	return (mem);
}

TEST(QslRing, WrapsAndSegmentIndex)
{
	std::string s(250, 'r');
	uint64_t c0 = QSC_C_main->shm_cycles;

	// Direct records up to the first wrap: the wrapping one lands at 0.
	while (QSC_C_main->shm_cycles == c0)
		QSL(SLT_Notice, ID7, "%s", s.c_str());
	qsl_view v = qsl_read(true);
	EXPECT_EQ(v.status, "");
	ASSERT_GE(v.recs.size(), 2U);
	const qsl_rec &last = v.recs.back(), &prev = v.recs[v.recs.size() - 2];
	EXPECT_EQ(last.pos, 0);
	EXPECT_EQ(v.segment_n, 0U);	// -8 + 8: the first wrap reaches 0
	EXPECT_EQ(v.offset[0], 0);
	EXPECT_TRUE(v.boundaries_ok);
	long marker = prev.pos + (long)QSL_WORDS(prev.len);
	EXPECT_NE(std::find(v.wraps.begin(), v.wraps.end(), marker),
	    v.wraps.end()) << marker;
	EXPECT_GT(marker + (long)QSL_WORDS(last.len), v.ring_words - 1 -
	    (long)QSL_WORDS(last.len));

	// From late in segment 0, a batch that wraps and reaches segment 7:
	// a wrap while the counter is a multiple of 8 still adds 8, and every
	// offset it passes gets the same word index.
	for (int i = 0; i < 400; i++)
		QSL(SLT_Notice, ID7, "%s", s.c_str());
	struct qsl_log log;
	unsigned cnt;
	auto mem = filled(&log, 7 * 131064 + 40000, 200, &cnt);
	QSL_Flush(&log, 0);
	v = qsl_read(true);
	EXPECT_EQ(v.status, "");
	EXPECT_EQ(v.segment_n, 15U);
	EXPECT_EQ(QSC_C_main->shm_cycles, c0 + 2);
	for (int k = 2; k < 8; k++)
		EXPECT_EQ(v.offset[k], v.offset[1]) << k;
	EXPECT_EQ(v.offset[0], 0);
	EXPECT_TRUE(v.boundaries_ok);
	// The batch sits at log[0]; a reader starting five segments back of
	// segment 15 finds only the write position.
	EXPECT_EQ(v.first_word, QSL_BATCH_ID);
	EXPECT_GT(cnt, 4000U);
	EXPECT_TRUE(v.recs.empty());
}

TEST(QslRing, BatchLargerThanTheRing)
{
	struct qsl_log log;
	unsigned cnt;
	uint64_t w = QSC_C_main->shm_writes, r = QSC_C_main->shm_records;
	std::vector<uint32_t> mem = filled(&log, 1500 * 1024, 200, &cnt);

	QSLb(&log, SLT_Notice, "last");
	QSL_Flush(&log, 0);
	EXPECT_EQ(QSC_C_main->shm_writes, w + 2);
	EXPECT_EQ(QSC_C_main->shm_records, r + cnt + 1);
	qsl_view v = qsl_read(true);
	EXPECT_EQ(v.status, "");
	EXPECT_TRUE(v.boundaries_ok);
	ASSERT_FALSE(v.recs.empty());
	EXPECT_EQ(v.recs.back().data, std::string("last", 5));
	size_t good = 0;
	for (size_t i = 0; i + 1 < v.recs.size(); i++)
		good += v.recs[i].data == std::string(199, 'w') + '\0';
	EXPECT_EQ(good, v.recs.size() - 1);
}

TEST(QslDeath, CallerObligations)
{
	struct qsl_log log;

	QSL_Setup(&log, NULL, 0);
	EXPECT_DEATH(QSL_End(&log), "wid");
	EXPECT_DEATH(QSL((enum QSL_tag_e)254, ID7, "x"), "tag");
	EXPECT_DEATH(QSL((enum QSL_tag_e)0, ID7, "x"), "tag");
	double prev = 1;
	EXPECT_DEATH(QSLb_ts(&log, "x", 1, &prev, 0), "now");
	free(log.wlb);
}
