// Writer agreement: the live cursor follows the daemon's own log writer
// (qsl_stress_writer, spoken to as tests/support/qsl_follow.py does) and
// sees every thread's records in order, with gaps only where it was told
// of an overrun, and an overrun whenever the writer laps it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qslr.h"
#include "qsm.h"
#include "support_child.h"

namespace {

struct Writer {
	pid_t pid = -1;
	int in = -1, out = -1;
	std::string buf;

	Writer() {
		pid = support_child("qsl_stress_writer", nullptr, &in, &out);
	}
	// The next line, waiting at most ms milliseconds (-1: for ever);
	// "" when none came, "EOF" at the end.
	std::string line(int ms) {
		while (1) {
			size_t nl = buf.find('\n');
			if (nl != std::string::npos) {
				std::string l = buf.substr(0, nl);
				buf.erase(0, nl + 1);
				return l;
			}
			struct pollfd pfd = {out, POLLIN, 0};
			if (poll(&pfd, 1, ms) <= 0)
				return "";
			char b[256];
			ssize_t n = read(out, b, sizeof b);
			if (n <= 0)
				return "EOF";
			buf.append(b, (size_t)n);
		}
	}
	int finish() {
		int st;
		close(in);
		EXPECT_EQ(waitpid(pid, &st, 0), pid);
		close(out);
		return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
	}
};

// "<thread> <seq>[ <filler>]": the key is tag and thread.
bool
sequenced(const uint32_t *p, std::string *key, unsigned long *seq)
{
	unsigned len = QSL_LEN(p);
	const char *d = QSL_DATA(p);

	if (len < 4 || d[len - 1] != '\0' || QSL_tagflags[QSL_TAG(p)])
		return false;
	const char *sp = (const char *)memchr(d, ' ', len - 1);
	if (sp == nullptr || sp == d || sp[1] < '0' || sp[1] > '9')
		return false;
	char *ep;
	*seq = strtoul(sp + 1, &ep, 10);
	EXPECT_TRUE(*ep == '\0' || *ep == ' ') << d;
	*key = std::to_string(QSL_TAG(p)) + ":" + std::string(d, sp - d);
	return true;
}

TEST(LogFollow, WriterAgreement)
{
	Writer wr;
	std::string dir = wr.line(-1);
	ASSERT_EQ(wr.line(-1), "ready");

	// A working directory around the writer's segment directory.
	Workdir w;
	w.put("_.qsm_mgt/_.arg", std::string(4096, '\0'));
	w.put("_.qsm_mgt/_.index", "# 1 1\n+ _.arg 0 4096 Arg -i\n");
	w.rm("_.qsm_child");
	ASSERT_EQ(symlink(dir.c_str(), w.at("_.qsm_child").c_str()), 0);

	struct qsm *vd = QSM_New();
	ASSERT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
	ASSERT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	struct QSL_data *qsl = QSL_New();
	struct QSL_cursor *c = QSL_CursorQSM(qsl, vd, 0);
	ASSERT_NE(c, nullptr) << QSL_Error(qsl);
	// The ring's head, to wait until the writer has lapped us.
	struct qsm_fantom vf;
	ASSERT_EQ(QSM_Get(vd, &vf, "Log", nullptr), 1);
	ASSERT_EQ(QSM_Map(vd, &vf), 0);
	const struct QSL_head *h = (const struct QSL_head *)vf.b;

	ASSERT_EQ(write(wr.in, "go\n", 3), 3);
	std::map<std::string, std::pair<unsigned long, unsigned>> last;
	unsigned long records = 0, sequenced_n = 0, bad = 0;
	unsigned overruns = 0, forced = 0, forced_seen = 0;
	const unsigned long force_at[] = {2000, 40000, 120000};
	bool done = false, stopped = false;

	while (1) {
		int i = QSL_Next(c);
		if (i == qsl_more) {
			const uint32_t *p = c->rec.ptr;
			std::string key;
			unsigned long seq;
			records++;
			if (sequenced(p, &key, &seq)) {
				sequenced_n++;
				auto it = last.find(key);
				if (it != last.end()) {
					// Never again, never back; a gap only
					// after an overrun was reported.
					if (seq <= it->second.first ||
					    (seq != it->second.first + 1 &&
					    it->second.second == overruns)) {
						if (bad++ < 5)
							ADD_FAILURE() << key <<
							    " " << it->second.first <<
							    " then " << seq;
					}
				}
				last[key] = {seq, overruns};
			}
			if (forced < 3 && records == force_at[forced] &&
			    !done) {
				// Stand still until the writer is nine
				// segments on: the next step must say so.
				uint32_t at = c->rec.priv;
				while (__atomic_load_n(&h->segment_n,
				    __ATOMIC_ACQUIRE) - at < 9) {
					std::string l = wr.line(1);
					if (l == "done" || l == "EOF") {
						done = true;
						break;
					}
				}
				if (!done) {
					forced++;
					EXPECT_EQ(QSL_Next(c), qsl_e_overrun);
					forced_seen++;
					overruns++;
					ASSERT_EQ(QSL_ResetCursor(c), 0);
				}
			}
			// Enough seen: the writer stops when told, however
			// long a loaded machine took to get here.
			if (!stopped && forced == 3 && records >= 150000) {
				ASSERT_EQ(write(wr.in, "stop\n", 5), 5);
				stopped = true;
			}
			continue;
		}
		if (i == qsl_e_overrun) {
			overruns++;
			ASSERT_EQ(QSL_ResetCursor(c), 0);
			continue;
		}
		ASSERT_EQ(i, qsl_end) << "records " << records;
		if (done)
			break;
		std::string l = wr.line(1);
		if (l == "done" || l == "EOF")
			done = true;	// read on to the end marker once more
	}
	EXPECT_EQ(bad, 0u);
	EXPECT_GT(sequenced_n, 1000u);
	EXPECT_EQ(forced, 3u);
	EXPECT_EQ(forced_seen, forced);
	std::cerr << "records " << records << " sequenced " << sequenced_n <<
	    " overruns " << overruns << " forced " << forced << "\n";
	EXPECT_EQ(QSM_Unmap(vd, &vf), 0);
	QSL_DeleteCursor(c);
	QSL_Delete(qsl);
	QSM_Destroy(&vd);
	EXPECT_EQ(wr.finish(), 0);
}

}  // namespace
