// Shared log writer: records, buffers and the ring head as another process
// reads them from a real 1 MiB "Log" segment.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qsc.h"
#include "qsl.h"
#include "qstrands.h"
#include "qsl_env.h"

// Checks the log writers by what a reader finds in the segment: each test writes through QSL, QSLs
// or a private qsl_log buffer, then compares the records that qsl_read() returns. The environment
// sets up the log before the first test and keeps two early views, which QslHead examines later.
// The tests share one ring and one set of parameters, so most take the record count first and look
// only at what since() finds beyond it. Tests that change a parameter set it back for those that
// follow. The ring tests wrap the ring, so they check positions and counters instead of using
// since().
static const qxid_t ID7 = {7};

// Fresh-ring views, taken before any test writes.
static qsl_view at_creation, after_first;

class QslEnv : public ::testing::Environment {
public:
	// The order matters: the first view must see a ring with no records, and "first" must be the
	// record that lands at word 0.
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
	// After a wrap the ring can hold fewer records than before. An empty result then fails the
	// caller's size check instead of forming an iterator past the end.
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
	// Eight segments of 4-byte words share what is left after 88 bytes: 1048488 / 32 gives 32765
	// words a segment, so the ring has 262120 words.
	long segsize = (1024 * 1024 - 88) / 32;

	EXPECT_EQ(v.status, "");
	EXPECT_EQ(v.segsize, segsize);
	// This is -8 as an unsigned 32-bit number, a multiple of 8, so it selects offset[0] while the
	// counter is still about to pass through zero.
	EXPECT_EQ(v.segment_n, 0xfffffff8U);
	EXPECT_EQ(v.offset[0], 0);
	// An offset of -1 marks a segment that no write has reached yet.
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
	// The length of 6 counts the terminating NUL, which text records carry as part of their data.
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
	// Both records stop at 255 bytes but end differently: the formatted one gives its last byte to
	// the NUL, leaving 254 characters, while the plain one keeps 255 characters and has no NUL.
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
	// The string's bytes live on the heap, so the 48 KiB stack is strained only if the writer
	// stages the text there.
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
	// The limit goes back only after the join, so the worker sees the raised value for its whole
	// write.
	qsl_test_params.qsl_reclen = 255;
	auto r = since(n0);
	ASSERT_EQ(r.size(), 1U);
	// 65000 characters, the two angle brackets and the NUL make 65003 bytes, under the raised
	// limit of 65535.
	EXPECT_EQ(r[0].len, 65003U);
	EXPECT_EQ(r[0].data, "<" + std::string(65000, 'z') + ">" + '\0');
}

TEST(QslDirect, Strands)
{
	// NULL and empty strands add nothing, so s1 reads back as "abcd" and a NUL. The strands of s0
	// number zero, yet still produce a record holding just the NUL.
	const char *p1[] = {"ab", NULL, "", "cd"};
	const char *p2[] = {"0123456789", "abcdefghij"};
	struct strands s1 = {4, p1}, s2 = {2, p2}, s0 = {0, NULL};
	size_t n0 = nrecs();

	QSLs(SLT_Notice, ID7, &s1);
	QSLs(SLT_Notice, ID7, &s0);
	// The 20 characters of s2 are cut to 15 so that the NUL still fits in 16 bytes.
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
	// Each record costs 12 bytes plus its data rounded up to whole words. A 202-byte text takes 12
	// + 204 = 216 bytes, leaving 184, of which 172 can hold data.
	alignas(4) static char mem[400];
	std::string t200(200, 'c'), t300(300, 'd');
	struct qsl_log log;
	uint64_t fl;
	size_t n0 = nrecs();

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 42;

	// Fits reclen but not the rest: flush first, then formatted whole.
	QSLb(&log, SLT_Notice, "1%s", t200.c_str());
	// Read after the first record is buffered, so the counts below cover just the flushes forced
	// by later records.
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
	// Unlike the plain string in QslDirect, a buffered one ends in a NUL within reclen: 254
	// characters and the terminator.
	EXPECT_EQ(r[3].len, 255U);
	EXPECT_EQ(r[3].data, std::string(254, 'd') + '\0');
	EXPECT_EQ(r[4].data, std::string("", 1));
	EXPECT_EQ(r[5].data, std::string("ddddd", 6));
	for (auto &x : r)
		EXPECT_EQ(x.id, 42U);
}

TEST(QslBuffered, BinaryCutToEmptyBuffer)
{
	alignas(4) static char mem[266];	// 264 usable: 252 of payload
	std::string bin(255, '\x01');
	struct qsl_log log;
	size_t n0 = nrecs();

	// A leading zero byte shows that the length argument decides how much is copied, not a string
	// terminator.
	bin[0] = '\0';
	QSL_Setup(&log, mem, sizeof mem);
	QSLb(&log, SLT_Notice, "x");
	QSLb_bin(&log, SLT_Notice, (ssize_t)bin.size(), bin.data());
	QSL_Flush(&log, 0);
	auto r = since(n0);
	ASSERT_EQ(r.size(), 2U);
	EXPECT_EQ(r[0].data, std::string("x", 2));
	// The 255 bytes are within reclen, but even the buffer emptied by a flush has room for only
	// 252, so the buffer sets the cut.
	EXPECT_EQ(r[1].len, 252U);
	EXPECT_EQ(r[1].data, bin.substr(0, 252));
}

TEST(QslBuffered, OneShortRecordIsABatchOf16)
{
	struct qsl_log log;
	size_t n0 = nrecs();
	uint64_t w;

	// With no memory given, QSL_Setup provides the buffer itself, and the test frees it through
	// log.wlb.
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
	// Three bytes with the NUL round up to 4, and the record's 12 bytes of overhead make 16.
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
	// One call leaves three records: a link and an end under the old id, then a begin under the
	// new one. The texts name the other id without its client marker, while the id fields keep it.
	QSL_ChgId(&log, "req", "restart", b);
	// The three numbers are now, now - first and now - prev. In the first row 11.25 - 10.0 gives
	// 1.25 and 11.25 - 10.5 gives 0.75. The other rows put one time after now, and the difference
	// must stay negative rather than be clamped.
	struct { double first, prev, now; const char *want; } ts[] = {
		{10.0, 10.5, 11.25, "Start: 11.250000 1.250000 0.750000"},
		{12.0, 11.0, 11.25, "Start: 11.250000 -0.750000 0.250000"},
		{5.0, 11.5, 11.25, "Start: 11.250000 6.250000 -0.250000"},
	};
	for (auto &t : ts) {
		// QSLb_ts moves the previous time forward to now, so it works on a copy and the table
		// stays as written.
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
	// A masked tag must not even take buffer space: the write pointer is still at the start, so
	// the flush below has nothing to write.
	EXPECT_EQ(log.wlp, log.wlb);
	QSL_Flush(&log, 0);
	EXPECT_EQ(QSC_C_main->shm_writes, w);
	EXPECT_EQ(since(n0).size(), 0U);

	// A set bit hides the tag. The byte is tag / 8 and bits count from the top, so a tag of 10
	// would be bit 0x20 of byte 1.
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
	// With the debug bit set the record is already in the ring when QSLb returns, and the buffer
	// is empty again.
	EXPECT_EQ(log.wlp, log.wlb);
	QSLb(&log, SLT_Notice, "two");
	qsl_test_params.debug_bits[DBG_SYNCQSL >> 3] = 0;
	free(log.wlb);
	auto r = since(n0);
	ASSERT_EQ(r.size(), 2U);
	// Two batches of 16 bytes show separate flushes; one shared batch would have been 32 bytes
	// long.
	EXPECT_EQ(r[0].batch_len, 16);
	EXPECT_EQ(r[1].batch_len, 16);
}

// Fills a private buffer with records of n bytes up to about len bytes.
static std::vector<uint32_t>
filled(struct qsl_log *log, size_t len, int n, unsigned *count)
{
	std::vector<uint32_t> mem(len / 4);
	// One character fewer than n, because the NUL that QSLb adds brings the record to n bytes.
	std::string s(n - 1, 'w');

	QSL_Setup(log, mem.data(), len);
	*count = 0;
	// Stops while the next record would still not force a flush, so everything counted stays in
	// one batch.
	while ((size_t)(log->wle - log->wlp) * 4 >= QSL_BYTES(n) + 4) {
		QSLb(log, SLT_Notice, "%s", s.c_str());
		++*count;
	}
	// The log points into this vector's storage. Returning it keeps that storage in place, and the
	// caller must hold on to the vector until the log is flushed.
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
	// The word after the second-last record is where the writer gave up on the end of the ring, so
	// a wrap must be recorded there.
	long marker = prev.pos + (long)QSL_WORDS(prev.len);
	EXPECT_NE(std::find(v.wraps.begin(), v.wraps.end(), marker),
	    v.wraps.end()) << marker;
	// The wrap must not come early. A 251-byte record takes 66 words, so the marker has to lie
	// beyond word 262120 - 1 - 132 = 261987.
	EXPECT_GT(marker + (long)QSL_WORDS(last.len), v.ring_words - 1 -
	    (long)QSL_WORDS(last.len));

	// From late in segment 0, a batch that wraps and reaches segment 7:
	// a wrap while the counter is a multiple of 8 still adds 8, and every
	// offset it passes gets the same word index.
	for (int i = 0; i < 400; i++)
		QSL(SLT_Notice, ID7, "%s", s.c_str());
	struct qsl_log log;
	unsigned cnt;
	// The 401 records since the wrap end near word 26466. This batch of about 239300 words cannot
	// fit in the rest of the ring, and from word 0 it ends past 7 * 32765 = 229355, in segment 7.
	auto mem = filled(&log, 7 * 131064 + 40000, 200, &cnt);
	QSL_Flush(&log, 0);
	v = qsl_read(true);
	EXPECT_EQ(v.status, "");
	// The counter goes from 0 to 8 for the wrap, then up 7 more for the segments the batch covers.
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

	// The 1536000 bytes take 7245 records of 212 bytes and leave 60, so "last" joins the same
	// batch without a flush. The two writes counted below therefore both come from QSL_Flush
	// splitting it.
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
	// The start of the batch has been overwritten by its end, so this checks that the records
	// still readable are whole ones.
	for (size_t i = 0; i + 1 < v.recs.size(); i++)
		good += v.recs[i].data == std::string(199, 'w') + '\0';
	EXPECT_EQ(good, v.recs.size() - 1);
}

TEST(QslDeath, CallerObligations)
{
	struct qsl_log log;

	QSL_Setup(&log, NULL, 0);
	// EXPECT_DEATH runs the call in a child process, so this process and its log carry on. The log
	// has no wid yet, and the second argument must match the failure message.
	EXPECT_DEATH(QSL_End(&log), "wid");
	EXPECT_DEATH(QSL((enum QSL_tag_e)254, ID7, "x"), "tag");
	EXPECT_DEATH(QSL((enum QSL_tag_e)0, ID7, "x"), "tag");
	double prev = 1;
	EXPECT_DEATH(QSLb_ts(&log, "x", 1, &prev, 0), "now");
	free(log.wlb);
}
