// Test set-up for the shared log: a parameter block, a private segment
// directory with QSM_Init run once per process, and the ring as the
// test-side Python reader sees it.
#ifndef QSL_ENV_H
#define QSL_ENV_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "qas.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qtim.h"

#include "test_wait.h"

struct qsl_rec {
	long		pos;
	unsigned	tag;
	unsigned	len;
	uint64_t	id;
	std::string	data;
	long		batch_len;	// the enclosing batch's length when first in it
};

struct qsl_view {
	long			segsize = 0;
	uint32_t		segment_n = 0;
	long			offset[8] = {};
	long			ring_words = 0;
	uint32_t		first_word = 0;
	int			boundaries_ok = 0;
	std::vector<long>	wraps;
	std::vector<qsl_rec>	recs;
	std::string		status;
};

static struct params qsl_test_params;
static std::string qsl_test_dir;
// What the death-test hook removes, and the process that made it.
static std::string qsl_death_dir;
static pid_t qsl_death_owner;

static inline void
qsl_test_defaults(struct params *p)
{
	memset(p->qsl_mask, 0, sizeof p->qsl_mask);
#define QSL_TEST_MASK(n, v, f, m)					\
	if (m)								\
		p->qsl_mask[(v) >> 3] |= (uint8_t)(0x80U >> ((v) & 7));
	QSL_TAGS(QSL_TEST_MASK)
#undef QSL_TEST_MASK
	p->qsl_space = 1024 * 1024;
	p->qsl_buffer = 16 * 1024;
	p->qsl_reclen = 255;
	memset(p->debug_bits, 0, sizeof p->debug_bits);
}

// What the test beds that move requests, responses and fetches set on
// top of the defaults.
static inline void
qsl_test_http_params(struct params *p)
{
	p->http_max_hdr = 64;
	p->http_req_hdr_len = 8192;
	p->http_req_size = 32768;
	p->http_resp_hdr_len = 8192;
	p->http_resp_size = 32768;
	p->qsl_buffer = 16 * 1024;
	p->qsl_reclen = 4096;
	p->workspace_backend = 64 * 1024;
	p->pool_qbo.min_pool = 1;
	p->pool_qbo.max_pool = 8;
	p->pool_qbo.max_age = 10.;
	p->timeout_idle = 5.;
	p->send_timeout = 60.;
	p->http1_iovs = 64;
}

// The assertion hook of death tests: a death-test child dies before its
// exit handlers run, so the hook removes the directory it made, but only in
// the process that made it (a forked child shares its parent's).
static inline void
qsl_test_rm_dir(const char *, const char *, int, const char *, enum qas_e)
{
	std::string cmd = "rm -rf '" + qsl_death_dir + "'";

	if (qsl_death_dir.empty() || getpid() != qsl_death_owner)
		return;
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "cannot remove %s\n", qsl_death_dir.c_str());
}

// QSM_Init can run only once in a process: every test shares that ring.
static inline const std::string &
qsl_test_init(void)
{
	char tmpl[] = "/tmp/qsl_test.XXXXXX";

	if (!qsl_test_dir.empty())
		return (qsl_test_dir);
	if (mkdtemp(tmpl) == NULL)
		abort();
	qsl_test_dir = tmpl;
	qsl_death_dir = qsl_test_dir;
	qsl_death_owner = getpid();
	qsl_test_defaults(&qsl_test_params);
	cache_param = &qsl_test_params;
	heritage.qsm_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
	if (heritage.qsm_fd < 0)
		abort();
	QSM_Init();
	// A death test's child run anew ("threadsafe") makes a directory of
	// its own and dies before its exit handlers: whatever test it runs,
	// the assertion that ends it removes the directory (a test may put a
	// hook of its own in place).
	if (QAS_Fail_Func == NULL)
		QAS_Fail_Func = qsl_test_rm_dir;
	// Only the process that made it: a death test's child that exits
	// shares the directory with its parent.
	atexit([] {
		if (getpid() != qsl_death_owner)
			return;
		std::string cmd = "rm -rf '" + qsl_test_dir + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "cannot remove %s\n", qsl_test_dir.c_str());
	});
	return (qsl_test_dir);
}

// For tests with a directory of their own: the death-test hook removes dir.
static inline void
qsl_test_rm_on_death(const std::string &dir)
{
	qsl_death_dir = dir;
	qsl_death_owner = getpid();
	QAS_Fail_Func = qsl_test_rm_dir;
}

static inline std::string
qsl_unhex(const std::string &h)
{
	std::string s;

	if (h == "-")
		return (s);
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		s.push_back((char)strtoul(h.substr(i, 2).c_str(), NULL, 16));
	return (s);
}

static inline qsl_view
qsl_read(bool full = false)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsl_dump.py' '" + qsl_test_dir + "'" +
	    (full ? " full" : "");
	qsl_view v;
	long pending = -1;
	char *line = NULL;
	size_t cap = 0;
	FILE *f;

	f = popen(cmd.c_str(), "r");
	if (f == NULL)
		abort();
	while (getline(&line, &cap, f) > 0) {
		std::istringstream is(line);
		std::string w;
		is >> w;
		if (w == "head") {
			is >> v.segsize >> v.segment_n;
			for (long &o : v.offset)
				is >> o;
			is >> v.ring_words >> v.first_word >> v.boundaries_ok;
		} else if (w == "wrap") {
			long p;
			while (is >> p)
				v.wraps.push_back(p);
		} else if (w == "batch") {
			long p;
			is >> p >> pending;
		} else if (w == "rec") {
			qsl_rec r;
			std::string hex;
			is >> r.pos >> r.tag >> r.len >> r.id >> hex;
			r.data = qsl_unhex(hex);
			r.batch_len = pending;
			pending = -1;
			v.recs.push_back(r);
		} else {
			v.status += line;
		}
	}
	free(line);
	if (pclose(f) != 0)
		v.status += "reader failed";
	return (v);
}

// The records of the ring at one moment. Reading it is slow: a test reads
// it once and picks from that.
struct qsl_snap {
	std::vector<qsl_rec> recs = qsl_read().recs;

	// Texts of the records of one transaction with this tag, in order,
	// each up to its first NUL.
	std::vector<std::string> get(uint64_t xid, unsigned tag) const {
		std::vector<std::string> out;

		for (auto &r : recs)
			if (r.id == xid && r.tag == tag)
				out.push_back(std::string(r.data.c_str()));
		return (out);
	}
};

// Whether the segment index still lists a segment whose line ends in tail.
static inline bool
qsl_test_index_lists(const std::string &tail)
{
	std::string p = qsl_test_dir + "/_.index";
	FILE *f = fopen(p.c_str(), "r");
	char *line = NULL;
	size_t cap = 0;
	ssize_t n;
	int live = 0;

	if (f == NULL)
		return (false);
	while ((n = getline(&line, &cap, f)) > 0) {
		std::string l(line, (size_t)n);
		if (l.back() == '\n')
			l.pop_back();
		if (l.size() < tail.size() ||
		    l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
			continue;
		live += l[0] == '+' ? 1 : l[0] == '-' ? -1 : 0;
	}
	free(line);
	fclose(f);
	return (live > 0);
}

// Whether a thread of this process has the name comm (as the system keeps
// it, with its newline).
static inline bool
qsl_test_thread_named(const std::string &comm)
{
	DIR *d = opendir("/proc/self/task");
	struct dirent *de;
	bool found = false;
	char buf[32];

	if (d == NULL)
		return (false);
	while (!found && (de = readdir(d)) != NULL) {
		if (de->d_name[0] == '.')
			continue;
		std::string p = std::string("/proc/self/task/") + de->d_name +
		    "/comm";
		FILE *f = fopen(p.c_str(), "r");
		if (f == NULL)
			continue;
		if (fgets(buf, sizeof buf, f) != NULL && comm == buf)
			found = true;
		fclose(f);
	}
	closedir(d);
	return (found);
}

// A memory pool's guard dismantles the pool some time after MPL_Destroy and
// then withdraws its counters from the segment index, which must still be
// there: a test waits for that before the process may reach its exit
// handlers. The counters leave first, so the guard has named itself by
// then. False when the guard is still there after 10 s.
//
// Seeing that in the files orders nothing between the threads: the guard
// withdrew its counters under the counters' lock, after its last look at
// the pool's parameters, so taking that lock here is what lets the caller
// free them.
static inline bool
qsl_test_mpl_gone(const std::string &name)
{
	std::string comm = "MPL_" + name + "\n";
	std::string ident = " Stat MEMPOOL." + name;

	for (double end = QTIM_mono() + TEST_WAIT_MIN; QTIM_mono() < end;) {
		if (!qsl_test_index_lists(ident) && !qsl_test_thread_named(comm)) {
			qsc_lock();
			qsc_unlock();
			return (true);
		}
		usleep(10 * 1000);
	}
	return (false);
}

#endif
