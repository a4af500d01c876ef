// Fuzz target: the log query language.  Every input is compiled; what
// compiles is run by a dispatcher over a fixed log of one session, so
// evaluation meets empty values, NUL-less payloads and every grouping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qsb.h"
#include "qslr.h"

// Each input is compiled on its own to check its error text, then handed as the query to a
// dispatcher once per grouping. Those runs all read one fixed log that make_log builds on the
// first usable call; logpath is shared state, empty until then. A text the dispatcher refuses ends
// the loop, so only accepted queries are evaluated.
static std::string logpath;

static void
add(std::string &s, unsigned tag, uint64_t id, const std::string &p)
{
	// The payload starts at the fourth word, and the zero fill pads it to a whole word.
	std::vector<uint32_t> w(QSL_WORDS(p.size()), 0);
	w[0] = QSL_HEADER(tag, p.size());
	w[1] = (uint32_t)id;
	// High half of the id: 2 | C is stored as 2, then 0x40000000.
	w[2] = (uint32_t)(id >> 32);
	memcpy(w.data() + 3, p.data(), p.size());
	s.append((const char *)w.data(), 4 * w.size());
}

static void
make_log(void)
{
	const uint64_t C = 1ULL << 62, B = 1ULL << 63;
	std::string s = "QSL2";
	// Appended by hand because a string built from a C literal loses its NUL; payloads added
	// without z, such as GETX, end with no terminator.
	std::string z(1, '\0');

	add(s, SLT_Begin, 1, "sess 0 HTTP/1" + z);
	add(s, SLT_Link, 1, "req 2 rxreq" + z);
	add(s, SLT_Begin, 2 | C, "req 1 rxreq" + z);
	add(s, SLT_ReqURL, 2 | C, "/x" + z);
	add(s, SLT_ReqHeader, 2 | C, "Host: example" + z);
	add(s, SLT_ReqHeader, 2 | C, "Empty:" + z);
	add(s, SLT_ReqProtocol, 2 | C, "");
	add(s, SLT_ReqMethod, 2 | C, "GETX");
	add(s, SLT_Timestamp, 2 | C, "Resp: 1.5 \"\" 0.25" + z);
	add(s, SLT_RespStatus, 2 | C, "503" + z);
	add(s, SLT_Link, 2 | C, "bereq 3 fetch" + z);
	add(s, SLT_Begin, 3 | B, "bereq 2 fetch" + z);
	add(s, SLT_H2RxBody, 3 | B, std::string("\x00\x01", 2));
	add(s, SLT_End, 3 | B, "");
	add(s, SLT_End, 2 | C, "");
	add(s, SLT_End, 1, "");
	// The descriptor is left open, since the /proc path in logpath works only while it is.
	int fd = memfd_create("qsl", 0);
	if (fd < 0 || write(fd, s.data(), s.size()) != (ssize_t)s.size())
		abort();
	logpath = "/proc/self/fd/" + std::to_string(fd);
}

static int
count(struct QSL_data *, struct QSL_transaction * const pt[], void *priv)
{
	(void)pt;
	++*static_cast<int *>(priv);
	return (0);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct QSL_data *qsl;
	struct QSL_cursor *c;
	struct QSLQ *q;
	struct qsb *sb;
	struct qex *x;
	int n = 0;

	if (logpath.empty())
		make_log();
	std::string text((const char *)data, size);
	if (text.find('\0') != std::string::npos)
		return (0);
	sb = QSB_new_auto();
	x = qex_New(text.c_str(), sb, size > 0 && data[0] & 1);
	if (x == nullptr && QSB_finish(sb) == 0 && QSB_len(sb) > 0 &&
	    strstr(QSB_data(sb), "(Pos ") == nullptr &&
	    strstr(QSB_data(sb), "Ran out of input") == nullptr)
		abort();	// every error says where
	qex_Free(&x);
	QSB_destroy(&sb);
	for (int g = QSL_g_raw; g <= QSL_g_session; g++) {
		qsl = QSL_New();
		c = QSL_CursorFile(qsl, logpath.c_str(), 0);
		if (c == nullptr)
			abort();
		q = QSLQ_New(qsl, &c, (enum QSL_grouping_e)g, text.c_str());
		// After a refusal the cursor is still ours to delete, before the qsl it was opened with.
		if (q == nullptr) {
			QSL_DeleteCursor(c);
			QSL_Delete(qsl);
			break;
		}
		while (QSLQ_Dispatch(q, count, &n) == 1)
			continue;
		(void)QSLQ_Flush(q, count, &n);
		QSLQ_Delete(&q);
		QSL_Delete(qsl);
	}
	return (0);
}
