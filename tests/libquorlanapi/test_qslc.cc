// Log cursors: a "Log" segment the test writes and moves by hand, and log
// files of chosen bytes read mapped and through a pipe.

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qslr.h"
#include "qsm.h"

namespace {

// Packs whole records behind a three-word batch header, giving one unit that a writer can put in a
// single step.
std::vector<uint32_t>
batch(const std::vector<std::vector<uint32_t>> &recs)
{
	std::vector<uint32_t> w = {QSL_BATCH_ID, 0, 0};
	for (auto &r : recs)
		w.insert(w.end(), r.begin(), r.end());
	// Filled in last, once the size is known: the payload length in bytes, without the header.
	// Records of 4 and 3 words make 10 words in all, so 4 * 7 = 28.
	w[1] = (uint32_t)(4 * (w.size() - 3));
	return w;
}

// The manager publishes a segment or the worker's set is never iterated.
void
mgt_segment(const Workdir &w)
{
	w.put("_.qsm_mgt/_.arg", std::string(4096, '\0'));
	// The offset and size in the index line, 0 and 4096, agree with the file written just before.
	w.put("_.qsm_mgt/_.index", "# 1 1\n+ _.arg 0 4096 Arg -i\n");
}

// The worker's side of the ring, by the rules readers rely on.
struct HandLog {
	// Only a reference, so the directory has to outlive this object; the tests declare their Live
	// first for that reason.
	const Workdir &w;
	size_t size;
	char *map = nullptr;
	struct QSL_head *h = nullptr;
	// wp is where the next record will start. Between calls it points at an end marker.
	uint32_t *ring = nullptr, *end = nullptr, *wp = nullptr;
	// A multiple of 8, so segment 0, and 8 short of overflowing 32 bits: the first wrap takes the
	// counter to 0, which tests that readers cope with the overflow.
	uint32_t n = 0xfffffff8U;
	// Words per segment. The ring has 8 segments, so a value of 8 gives 64 words.
	int64_t segsize;

	HandLog(const Workdir &wd, int64_t ss) : w(wd), segsize(ss) {
		size = sizeof(struct QSL_head) + 8 * ss * 4;
		mgt_segment(w);
		w.put("_.qsm_child/_.log", std::string(size, '\0'));
		int fd = open(w.at("_.qsm_child/_.log").c_str(), O_RDWR);
		// Shared, so that what is written here shows in the reader's own mapping of the file.
		map = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE,
		    MAP_SHARED, fd, 0);
		close(fd);
		h = (struct QSL_head *)map;
		ring = QSL_RING(h);
		end = ring + 8 * ss;
		wp = ring;
		h->segsize = ss;
		h->segment_n = n;
		h->offset[0] = 0;
		// -1 marks a segment in which no record start is known yet.
		for (int i = 1; i < 8; i++)
			h->offset[i] = -1;
		// An empty ring must begin with an end marker, or a reader would take the zeroed words for
		// a record.
		ring[0] = QSL_ENDMARKER;
		memcpy(h->marker, QSL_HEAD_MARKER, 8);
		// The index line comes last, when header and ring are ready to be read.
		w.put("_.qsm_child/_.index", "# 2 2\n+ _.log 0 " +
		    std::to_string(size) + " Log\n");
	}
	~HandLog() { munmap(map, size); }

	void publish() {
		// The release store lets a reader that loads the number with acquire also see the writes
		// made before it.
		__atomic_store_n(&h->segment_n, n, __ATOMIC_RELEASE);
	}
	// Only the first half of a wrap: the marker is out, segment_n not
	// yet moved, as a reader may catch the writer.
	void wrap_marker() {
		// The start of the ring is made a valid end before the wrap marker goes out, since a
		// reader may follow that marker at once.
		h->offset[0] = 0;
		ring[0] = QSL_ENDMARKER;
		// Rounds up to the next multiple of 8, which is segment 0 of the next lap: 0xfffffff9
		// becomes 0 after overflow.
		n = (n & ~7U) + 8;
		// With wp at the start of the ring, a wrap marker would overwrite the end marker just set
		// and lead back to itself.
		if (wp != ring)
			__atomic_store_n(wp, QSL_WRAPMARKER, __ATOMIC_RELEASE);
		wp = ring;
	}
	void put(const std::vector<uint32_t> &r, bool wrap_published = true) {
		// Equality wraps as well, because a word must remain for the end marker: at word 60 of 64
		// a record of 4 words no longer fits, at word 59 it does.
		if ((size_t)(end - wp) <= r.size()) {
			wrap_marker();
			if (wrap_published)
				publish();
		}
		// This word still holds the old end marker and keeps it until the last store, so a reader
		// stops here while the record is being built.
		uint32_t *p = wp;
		wp += r.size();
		*wp = QSL_ENDMARKER;
		int64_t o = wp - ring, k = o / segsize;
		// Every segment boundary passed gets the offset of the new end. With 8-word segments,
		// going from word 4 to word 9 moves n by one and stores 9 in offset[1]. A long record may
		// pass two boundaries.
		while ((int64_t)(n % 8) < k) {
			n++;
			h->offset[n % 8] = o;
		}
		// The number moves on before the payload is copied, so that readers can see how far the
		// writer has come.
		publish();
		memcpy(p + 1, r.data() + 1, 4 * (r.size() - 1));
		// Writing the first word last, with release, replaces the old end marker and reveals a
		// record whose other words are complete.
		__atomic_store_n(p, r[0], __ATOMIC_RELEASE);
	}
};

struct Live {
	Workdir w;
	struct qsm *vd;
	struct QSL_data *qsl;

	// Does not attach, so that a test can lay out its segment files first and then call attach().
	Live() {
		vd = QSM_New();
		qsl = QSL_New();
	}
	void attach() {
		EXPECT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
		EXPECT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	}
	// Cursors made from these handles are to be deleted by the test before this runs.
	~Live() {
		QSL_Delete(qsl);
		QSM_Destroy(&vd);
	}
};

std::string
payload(const struct QSL_cursor *c)
{
	// Needs a current record, so call it only after qsl_more. The result includes a text's final
	// NUL, which is why it is compared with text().
	const uint32_t *p = c->rec.ptr;
	return std::string(QSL_DATA(p), QSL_LEN(p));
}

TEST(LiveCursor, Opening)
{
	Live l;
	mgt_segment(l.w);
	// The listed file exists and has the right size, but it holds no log head marker.
	l.w.put("_.qsm_child/_.index", "# 2 2\n+ _.bad 0 4096 Log\n");
	l.w.put("_.qsm_child/_.bad", std::string(4096, 'x'));
	l.attach();
	EXPECT_EQ(QSL_CursorQSM(l.qsl, l.vd, 0), nullptr);
	EXPECT_STREQ(QSL_Error(l.qsl), "Not a QSL chunk");
	// Now the index names a file that is not there, so the lookup succeeds and the mapping fails.
	l.w.replace("_.qsm_child/_.index", "# 2 2\n+ _.gone 0 4096 Log\n");
	(void)QSM_Status(l.vd);
	EXPECT_EQ(QSL_CursorQSM(l.qsl, l.vd, 0), nullptr);
	EXPECT_STREQ(QSL_Error(l.qsl), "QSM_Map(): Could not open segment");
	// Without any Log line the lookup itself comes back empty.
	l.w.replace("_.qsm_child/_.index", "# 2 2\n");
	(void)QSM_Status(l.vd);
	EXPECT_EQ(QSL_CursorQSM(l.qsl, l.vd, 0), nullptr);
	EXPECT_STREQ(QSL_Error(l.qsl),
	    "No QSL chunk found (child not started ?)");
}

TEST(LiveCursor, FreshLogAndRecords)
{
	Live l;
	HandLog log(l.w, 8);
	l.attach();
	struct QSL_cursor *c = QSL_CursorQSM(l.qsl, l.vd, 0);
	ASSERT_NE(c, nullptr) << QSL_Error(l.qsl);
	EXPECT_EQ(QSL_Next(c), qsl_end);
	// At the end no record is held, so the pointer must be null.
	EXPECT_EQ(c->rec.ptr, nullptr);
	log.put(record(SLT_ReqURL, 7, text("/a")));
	log.put(record(SLT_H2RxBody, 7, ""));
	EXPECT_EQ(QSL_Next(c), qsl_more);
	EXPECT_EQ(QSL_TAG(c->rec.ptr), (unsigned)SLT_ReqURL);
	EXPECT_EQ(payload(c), text("/a"));
	EXPECT_EQ(QSL_Next(c), qsl_more);
	// A payload of length 0 is still a record and must not be mistaken for the end.
	EXPECT_EQ(QSL_LEN(c->rec.ptr), 0u);
	EXPECT_EQ(QSL_Next(c), qsl_end);
	QSL_DeleteCursor(c);

	// Tail-stop reads what is there, then reports the end.
	c = QSL_CursorQSM(l.qsl, l.vd, QSL_CURSOR_TAILSTOP);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(QSL_Next(c), qsl_more);
	EXPECT_EQ(QSL_Next(c), qsl_more);
	// qsl_e_eof and not qsl_end: this cursor will not wait for more.
	EXPECT_EQ(QSL_Next(c), qsl_e_eof);
	QSL_DeleteCursor(c);

	// Tail starts behind the newest record.
	c = QSL_CursorQSM(l.qsl, l.vd, QSL_CURSOR_TAIL);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(QSL_Next(c), qsl_end);
	log.put(record(SLT_Debug, 8, text("new")));
	EXPECT_EQ(QSL_Next(c), qsl_more);
	EXPECT_EQ(payload(c), text("new"));
	QSL_DeleteCursor(c);
}

TEST(LiveCursor, FollowsWrapsInOrder)
{
	Live l;
	HandLog log(l.w, 8);		// a ring of 64 words
	l.attach();
	struct QSL_cursor *c = QSL_CursorQSM(l.qsl, l.vd, 0);
	ASSERT_NE(c, nullptr);
	// Records of 4 to 9 words: many wraps, from every segment.
	for (unsigned i = 0; i < 400; i++) {
		// The changing length shifts where each lap ends, and the leading number makes each
		// payload different.
		std::string s = std::to_string(i) + std::string(i % 19, 'x');
		log.put(record(SLT_Debug, i + 1, text(s.c_str())));
		ASSERT_EQ(QSL_Next(c), qsl_more) << i;
		ASSERT_EQ(QSL_IDENT(c->rec.ptr), i + 1u);
		ASSERT_EQ(payload(c), text(s.c_str()));
		// Reading to the end after each put keeps the reader at most one record behind, so no
		// overrun can come up.
		ASSERT_EQ(QSL_Next(c), qsl_end) << i;
	}
	QSL_DeleteCursor(c);
}

TEST(LiveCursor, WrapFromSegmentZero)
{
	Live l;
	HandLog log(l.w, 8);
	l.attach();
	struct QSL_cursor *c = QSL_CursorQSM(l.qsl, l.vd, 0);
	ASSERT_NE(c, nullptr);
	log.put(record(SLT_Debug, 1, text("a")));	// 4 words, segment 0
	ASSERT_EQ(QSL_Next(c), qsl_more);
	ASSERT_EQ(QSL_Next(c), qsl_end);
	// The reader crosses the wrap marker before the writer publishes
	// the segment number it moved to; it must land where the writer is.
	log.wrap_marker();
	// segment_n still shows 0xfffffff8 while the writer has moved to 0. Both are segment 0 modulo
	// 8, so that remainder alone cannot tell the laps apart.
	ASSERT_EQ(QSL_Next(c), qsl_end);
	log.publish();
	log.put(record(SLT_Debug, 2, text("b")));
	EXPECT_EQ(QSL_Next(c), qsl_more);
	// Id 2 proves that the new record was reached, not the old one from the same place in the
	// ring.
	EXPECT_EQ(QSL_IDENT(c->rec.ptr), 2u);
	EXPECT_EQ(QSL_Next(c), qsl_end);
	QSL_DeleteCursor(c);
}

TEST(LiveCursor, Batches)
{
	Live l;
	HandLog log(l.w, 16);
	l.attach();
	log.put(record(SLT_Begin, 5, text("req 1 rxreq")));
	log.put(batch({record(SLT_ReqURL, 5, text("/x")),
	    record(SLT_End, 5, "")}));
	log.put(record(SLT_Debug, 6, text("after")));
	// Each option gets its own cursor over the same unchanged ring.
	for (unsigned opt : {0U, (unsigned)QSL_CURSOR_BATCH}) {
		struct QSL_cursor *c = QSL_CursorQSM(l.qsl, l.vd, opt);
		ASSERT_NE(c, nullptr);
		std::vector<unsigned> tags;
		size_t bw = 0;
		// A record is good until the next step.
		while (QSL_Next(c) == qsl_more) {
			tags.push_back(QSL_TAG(c->rec.ptr));
			if (QSL_TAG(c->rec.ptr) == SLT__Batch)
				bw = QSL_BATCHWORDS(c->rec.ptr);
		}
		if (opt == 0) {
			// By default the batch header is stepped over and its records come one at a time.
			EXPECT_EQ(tags, (std::vector<unsigned>{SLT_Begin,
			    SLT_ReqURL, SLT_End, SLT_Debug}));
		} else {
			// With the option the whole batch is one step, so its inner tags do not appear.
			EXPECT_EQ(tags, (std::vector<unsigned>{SLT_Begin,
			    SLT__Batch, SLT_Debug}));
			// Header, ReqURL record and End record: 10 words.
			EXPECT_EQ(bw, 3u + 4 + 3);
		}
		QSL_DeleteCursor(c);
	}
}

TEST(LiveCursor, DistancesOverrunAndWithdrawal)
{
	Live l;
	HandLog log(l.w, 8);
	l.attach();
	log.put(record(SLT_Debug, 1, text("a")));
	struct QSL_cursor *c = QSL_CursorQSM(l.qsl, l.vd, 0);
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(QSL_Next(c), qsl_more);
	// Keeps the position together with its segment number, from which the distances below are
	// measured.
	struct QSLC_ptr pos = c->rec;
	// The record handed on is a copy: at best a warning, which tells a
	// holder to copy it; past the writer's distance, gone.
	const struct {
		uint32_t ahead;
		int check;
	} rows[] = {{0, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 0}, {100, 0}};
	for (auto &r : rows) {
		// Only the published number moves, no record is written. The sum may overflow 32 bits, but
		// the distance stays right in unsigned arithmetic.
		log.n = pos.priv + r.ahead;
		log.publish();
		EXPECT_EQ(QSL_Check(c, &pos), r.check) << r.ahead;
	}
	struct QSLC_ptr none = {nullptr, 0};
	EXPECT_EQ(QSL_Check(c, &none), 0);
	// Lost while the worker still lists the log: an overrun; once it
	// withdrew it: abandoned.
	EXPECT_EQ(QSL_Next(c), qsl_e_overrun);
	// The added "-" line withdraws the segment, though its file stays in place.
	l.w.add("_.qsm_child/_.index", "- _.log 0 " +
	    std::to_string(log.size) + " Log\n");
	(void)QSM_Status(l.vd);
	EXPECT_EQ(QSL_Next(c), qsl_e_abandon);
	QSL_DeleteCursor(c);
}

/*--------------------------------------------------------------------
 * Files
 */

std::string
bytes(const std::vector<uint32_t> &w)
{
	return std::string((const char *)w.data(), 4 * w.size());
}

// Each record's tag, or a negative end, read by both file cursors.
struct Read {
	std::vector<int> tags;
	// What the final QSL_Next returned, or 99 when no cursor could be opened.
	int last = 0;
};

Read
read_all(struct QSL_data *qsl, const char *name)
{
	Read r;
	struct QSL_cursor *c = QSL_CursorFile(qsl, name, 0);
	if (c == nullptr) {
		r.last = 99;
		return r;
	}
	int i;
	while ((i = QSL_Next(c)) == qsl_more)
		r.tags.push_back(QSL_TAG(c->rec.ptr));
	r.last = i;
	QSL_DeleteCursor(c);
	return r;
}

// The same bytes through standard input, a pipe.
Read
read_pipe(struct QSL_data *qsl, const std::string &b)
{
	int p[2], save = dup(0);
	EXPECT_EQ(pipe(p), 0);
	// Everything is written before anyone reads, so the test data has to fit in the pipe's buffer
	// or this would block.
	EXPECT_EQ(write(p[1], b.data(), b.size()), (ssize_t)b.size());
	// With the write end closed, the reader gets an end of file instead of waiting.
	close(p[1]);
	dup2(p[0], 0);
	close(p[0]);
	Read r = read_all(qsl, "-");
	dup2(save, 0);
	close(save);
	return r;
}

TEST(FileCursor, Table)
{
	const std::string id = "QSL2";
	const std::string a = bytes(record(SLT_ReqURL, 1, text("/a")));
	const std::string e = bytes(record(SLT_H2TxBody, 1, ""));
	const std::string z = bytes(record(SLT_End, 1, ""));
	const std::string bt = bytes(batch({record(SLT_ReqURL, 2,
	    text("/b")), record(SLT_End, 2, "")}));
	const struct {
		const char *name;
		std::string b;
		std::vector<int> tags;
		// A record cut short gives -4 when the file is mapped, but through a pipe it looks like
		// the ordinary end, -1. The records before the cut are delivered both ways.
		int mapped_end, piped_end;
		// A format: %s stands for the name that was opened, the path or "-". Null means the error
		// is not checked.
		const char *error;
	} rows[] = {
		{"id alone", id, {}, -1, -1, nullptr},
		{"records", id + a + z, {SLT_ReqURL, SLT_End}, -1, -1,
		    nullptr},
		{"empty binary payload", id + e + a, {SLT_H2TxBody,
		    SLT_ReqURL}, -1, -1, nullptr},
		{"cut last record", id + a + z.substr(0, 10), {SLT_ReqURL},
		    -4, -1, nullptr},
		{"cut payload", id + a + a.substr(0, 14), {SLT_ReqURL}, -4,
		    -1, nullptr},
		{"batch", id + a + bt + z, {SLT_ReqURL, SLT_ReqURL, SLT_End,
		    SLT_End}, -1, -1, nullptr},
		{"one byte", "Q", {}, 99, 99, "QSL file read error: EOF"},
		{"three bytes", "QSL", {}, 99, 99,
		    "QSL file read error: EOF"},
		{"wrong id", "QSL1" + a, {}, 99, 99, "Not a QSL file: %s"},
	};
	Workdir w;
	struct QSL_data *qsl = QSL_New();
	for (auto &r : rows) {
		std::string f = w.at("f.log");
		w.put("f.log", r.b);
		// The handle is shared by all rows, so old error text is cleared before each of the two
		// reads.
		QSL_ResetError(qsl);
		Read m = read_all(qsl, f.c_str());
		EXPECT_EQ(m.tags, r.tags) << r.name;
		EXPECT_EQ(m.last, r.mapped_end) << r.name;
		if (r.error != nullptr) {
			char buf[256];
			snprintf(buf, sizeof buf, r.error, f.c_str());
			EXPECT_STREQ(QSL_Error(qsl), buf) << r.name;
		}
		QSL_ResetError(qsl);
		Read p = read_pipe(qsl, r.b);
		EXPECT_EQ(p.tags, r.tags) << r.name;
		EXPECT_EQ(p.last, r.piped_end) << r.name;
		if (r.error != nullptr) {
			char buf[256];
			snprintf(buf, sizeof buf, r.error, "-");
			EXPECT_STREQ(QSL_Error(qsl), buf) << r.name;
		}
	}
	EXPECT_EQ(QSL_CursorFile(qsl, w.at("none").c_str(), 0), nullptr);
	EXPECT_EQ(std::string(QSL_Error(qsl)), "Cannot open " +
	    w.at("none") + ": No such file or directory");
	QSL_Delete(qsl);
}

TEST(FileCursor, CheckAndReset)
{
	Workdir w;
	w.put("f.log", "QSL2" + bytes(record(SLT_Debug, 1, text("x"))));
	struct QSL_data *qsl = QSL_New();
	struct QSL_cursor *c = QSL_CursorFile(qsl, w.at("f.log").c_str(), 0);
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(QSL_Next(c), qsl_more);
	// A file record stays fully valid; no writer can overtake it as in the live ring.
	EXPECT_EQ(QSL_Check(c, &c->rec), qsl_check_valid);
	// File cursors cannot be reset, so the call reports -1.
	EXPECT_EQ(QSL_ResetCursor(c), -1);
	QSL_DeleteCursor(c);
	QSL_Delete(qsl);
}

}  // namespace
