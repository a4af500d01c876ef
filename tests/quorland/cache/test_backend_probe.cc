// Health probes without the scheduler thread: defaults, the seeded history,
// polls against loopback origins that close, answer, stay open or say too
// much, the PROXY bytes, removal during a poll and the status texts.
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "backend_env.h"
#include "qbp.h"
#include "qsb.h"
#include "qsl.h"

#include "cache/cache_backend.h"

static void
probe_init(void)
{
	static bool done;

	be_init();
	if (done)
		return;
	done = true;
	QBP__InitNoThread();
}

static struct qrt_backend_probe
probe_def(void)
{
	struct qrt_backend_probe p;

	memset(&p, 0, sizeof p);
	p.magic = QRT_BACKEND_PROBE_MAGIC;
	p.initial = ~0U;
	return (p);
}

// A hand-made backend with a probe on its endpoint's pool.
struct probe_bed {
	struct backend		be;
	struct QSC_qbe		qsc;
	be_endpoint		ep;
	struct conn_pool	*cp = nullptr;
	std::string		name;

	probe_bed(const std::string &nm, unsigned port) : name(nm) {
		probe_init();
		memset(&be, 0, sizeof be);
		memset(&qsc, 0, sizeof qsc);
		be.magic = BACKEND_MAGIC;
		be.qcl_name = const_cast<char *>(name.c_str());
		be.hosthdr = const_cast<char *>("127.0.0.1");
		be.qsc = &qsc;
		ep.ipv4(port);
		cp = QCP_Ref(&ep.ep, "HTTP Backend");
	}
	~probe_bed() {
		if (be.probe != nullptr)
			QBP_Remove(&be);
		QCP_Rel(&cp);
	}
	probe_bed(const probe_bed &) = delete;
	probe_bed &operator=(const probe_bed &) = delete;

	struct qbp_target *pt() { return (be.probe); }

	void insert(const struct qrt_backend_probe &p) {
		QBP_Insert(&be, &p, cp);
		ASSERT_NE(be.probe, nullptr);
	}
	// One poll on this thread, as the poller's task would run it.
	void poll() {
		pt()->running = 1;
		qbp_poll_task(nullptr, pt());
	}
	std::string summary() {
		struct qsb *sb = QSB_new_auto();
		QBP_Status(sb, &be, 0, 0);
		QCHECK_Z(QSB_finish(sb));
		std::string s = QSB_data(sb);
		QSB_destroy(&sb);
		return (s);
	}
	// The Backend_health texts of this backend so far.
	std::vector<std::string> health() {
		std::vector<std::string> v;
		for (const qsl_rec &r : qsl_read().recs)
			if (r.tag == SLT_Backend_health && r.id == 0 &&
			    std::string(r.data.c_str()).rfind(name + " ", 0) == 0)
				v.push_back(r.data.c_str());
		return (v);
	}
};

TEST(ProbeDefaults, DefaultsAndInitial)
{
	static const struct {
		uint32_t	window, threshold, initial;
		uint32_t	e_window, e_threshold, e_initial, e_good;
		bool		sick;
	} cases[] = {
		// All defaults: two good polls assumed, one short.
		{ 0, 0, ~0U,		8, 3, 2, 2,	true },
		{ 0, 3, 10,		8, 3, 3, 3,	false },
		{ 8, 8, 0,		8, 8, 0, 0,	true },
		{ 64, 64, ~0U,		64, 64, 63, 63,	true },
		{ 64, 64, 64,		64, 64, 64, 64,	false },
		// Windows above 64 count the 64 bits there are.
		{ 100, 64, 64,		64, 64, 64, 64,	false },
		{ 100, 100, ~0U,	64, 100, 99, 64, true },
		{ 1000000, 5, ~0U,	64, 5, 4, 4,	true },
	};
	unsigned i = 0;

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "window " << c.window <<
		    " threshold " << c.threshold << " initial " << c.initial);
		probe_bed b("defaults" + std::to_string(i++), 1);
		struct qrt_backend_probe p = probe_def();
		p.window = c.window;
		p.threshold = c.threshold;
		p.initial = c.initial;
		b.insert(p);
		struct qbp_target *pt = b.pt();
		EXPECT_EQ(pt->timeout, 2.);
		EXPECT_EQ(pt->interval, 5.);
		EXPECT_EQ(pt->exp_status, 200u);
		EXPECT_EQ(pt->window, c.e_window);
		EXPECT_EQ(pt->threshold, c.e_threshold);
		EXPECT_EQ(pt->initial, c.e_initial);
		EXPECT_EQ(pt->good, c.e_good);
		QBP_Update_Backend(pt);
		EXPECT_EQ(be_sick(&b.be), c.sick ? 1u : 0u);
		EXPECT_EQ(b.summary(), std::to_string(c.e_good) + "/" +
		    std::to_string(c.e_window) + "\t" +
		    (c.sick ? "sick" : "healthy"));
		EXPECT_EQ(b.qsc.happy, pt->happy);
	}
}

/*--------------------------------------------------------------------
 * Polls against a loopback origin.
 */

// Where the request's blank line ends. A version 2 PROXY header opens
// with CR LF CR LF of its own, so the request starts after its 16 bytes;
// it may arrive in a read of its own.
static size_t
request_end(const std::string &got)
{
	size_t from = got.compare(0, 4, "\r\n\r\n") == 0 ? 16 : 0;

	return (got.find("\r\n\r\n", from));
}

// Accepts one connection, reads the request up to its blank line, then
// answers (or not), and closes or waits for the prober to close first.
struct probe_origin {
	be_listener		l;
	std::thread		t;
	std::string		got;
	std::atomic<bool>	have_req{false};
	int			release[2] = { -1, -1 };

	void start(const std::string &answer, bool keep_open,
	    bool hold = false) {
		ASSERT_EQ(pipe(release), 0);
		t = std::thread([this, answer, keep_open, hold] {
			char buf[4096];
			int s = l.accept1();
			if (s < 0)
				return;
			while (request_end(got) == std::string::npos) {
				ssize_t n = read(s, buf, sizeof buf);
				if (n <= 0)
					break;
				got.append(buf, (size_t)n);
			}
			have_req = true;
			if (hold)
				(void)read(release[0], buf, 1);
			if (!answer.empty())
				(void)!write(s, answer.data(), answer.size());
			if (keep_open)
				while (read(s, buf, sizeof buf) > 0)
					continue;
			close(s);
		});
	}
	void let_go() {
		(void)!write(release[1], "x", 1);
	}
	~probe_origin() {
		if (t.joinable())
			t.join();
		for (int fd : release)
			if (fd >= 0)
				close(fd);
	}
};

TEST(ProbePoll, Answers)
{
	static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
	static const std::string long_line = "HTTP/1.1 200 " +
	    std::string(287, 'a');
	static const struct {
		const char	*what;
		std::string	answer;
		bool		keep_open;
		uint32_t	exp_close;
		std::string	resp;
		const char	*bits;
	} cases[] = {
		{ "close at once", "", false, 0, "Empty response", "4---X---" },
		{ "200 and close", ok, false, 0, "HTTP/1.1 200 OK",
		    "4---X-RH" },
		{ "200 and stay open", ok, true, 0, "HTTP/1.1 200 OK",
		    "4---X-RH" },
		{ "200, stay open, close expected", ok, true, 1,
		    "Poll error 110 (Connection timed out)", "4---Xr--" },
		{ "404", "HTTP/1.1 404 Not Found\r\n\r\n", false, 0,
		    "HTTP/1.1 404 Not Found", "4---X-R-" },
		{ "300 bytes", long_line, false, 0, long_line.substr(0, 127),
		    "4---X-RH" },
	};
	std::vector<std::pair<std::string, std::string>> want;
	unsigned i = 0;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		probe_origin o;
		ASSERT_GE(o.l.fd, 0);
		probe_bed b("answers" + std::to_string(i++), o.l.port);
		struct qrt_backend_probe p = probe_def();
		p.url = "/health";
		p.exp_close = c.exp_close;
		b.insert(p);
		o.start(c.answer, c.keep_open);
		b.poll();
		o.t.join();
		EXPECT_EQ(o.got, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
		    "Connection: close\r\n\r\n");
		EXPECT_EQ(std::string(b.pt()->resp_buf), c.resp);
		bool happy = c.bits[7] == 'H';
		EXPECT_EQ(b.pt()->good, happy ? 3u : 2u);
		if (c.bits[6] == 'R')
			EXPECT_GT(b.pt()->last, 0.);
		else
			EXPECT_EQ(b.pt()->last, 0.);
		char line[512];
		snprintf(line, sizeof line,
		    "%s %s %s %s %u 3 8 %.6f %.6f \"%s\"", b.name.c_str(),
		    happy ? "Still" : "Went", happy ? "healthy" : "sick",
		    c.bits, happy ? 3u : 2u, b.pt()->last, b.pt()->avg,
		    c.resp.c_str());
		want.emplace_back(b.name, line);
	}
	// The log is read once: reading it is slow.
	std::vector<qsl_rec> recs = qsl_read().recs;
	for (const auto &[name, line] : want) {
		std::vector<std::string> got;
		for (const qsl_rec &r : recs)
			if (r.tag == SLT_Backend_health && r.id == 0 &&
			    std::string(r.data.c_str()).rfind(name + " ", 0) == 0)
				got.push_back(r.data.c_str());
		ASSERT_EQ(got.size(), 1u) << name;
		EXPECT_EQ(got[0], line);
	}
}

// Once the window is full of good polls another one counts no more.
TEST(ProbePoll, FullWindowStaysFull)
{
	probe_origin o;
	probe_bed b("fullwindow", o.l.port);
	struct qrt_backend_probe p = probe_def();

	p.window = 8;
	p.threshold = 8;
	p.initial = 8;
	b.insert(p);
	EXPECT_EQ(b.pt()->good, 8u);
	o.start("HTTP/1.1 200 OK\r\n\r\n", false);
	b.poll();
	EXPECT_EQ(b.pt()->good, 8u);
	EXPECT_EQ(b.pt()->happy, 0x1ffu);
	EXPECT_EQ(b.summary(), "8/8\thealthy");
}

// The PROXY bytes ahead of the request: version 1 names the probe's own
// end twice, version 2 is the 16-byte LOCAL header.
TEST(ProbePoll, ProxyHeaders)
{
	static const char v2[] = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00";
	const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
	    "Connection: close\r\n\r\n";

	for (unsigned v : { 1U, 2U }) {
		SCOPED_TRACE(v);
		probe_origin o;
		probe_bed b("proxy" + std::to_string(v), o.l.port);
		b.be.proxy_header = v;
		b.insert(probe_def());
		o.start("HTTP/1.1 200 OK\r\n\r\n", false);
		b.poll();
		o.t.join();
		ASSERT_GT(o.got.size(), req.size());
		std::string pre = o.got.substr(0, o.got.size() - req.size());
		EXPECT_EQ(o.got.substr(pre.size()), req);
		if (v == 2) {
			EXPECT_EQ(pre, std::string(v2, 16));
			continue;
		}
		// The origin sees the probe's port as its peer's.
		ASSERT_EQ(pre.rfind("PROXY TCP4 127.0.0.1 127.0.0.1 ", 0), 0u);
		unsigned p1 = 0, p2 = 0;
		char tail[8] = "";
		EXPECT_EQ(sscanf(pre.c_str(),
		    "PROXY TCP4 127.0.0.1 127.0.0.1 %u %u%7s", &p1, &p2, tail),
		    2);
		EXPECT_EQ(p1, p2);
		EXPECT_GT(p1, 0u);
		EXPECT_EQ(pre.substr(pre.size() - 2), "\r\n");
		EXPECT_EQ(std::string(b.pt()->resp_buf), "HTTP/1.1 200 OK");
	}
}

// A refused connect is a poll without bits, counted on the backend.
TEST(ProbePoll, OpenError)
{
	be_closed_port cport;
	probe_bed b("openerror", cport.port);

	qsl_test_params.backend_remote_error_holddown = 0;
	b.insert(probe_def());
	b.poll();
	EXPECT_EQ(std::string(b.pt()->resp_buf),
	    "Open error 111 (Connection refused)");
	EXPECT_EQ(b.qsc.fail_econnrefused, 1u);
	EXPECT_EQ(b.pt()->good_ipv4 & 1, 0u);
}

// A probe that runs into the pool's holddown tried no connect: its text
// names the holddown instead of errno 0's "Success".
TEST(ProbePoll, HeldDown)
{
	be_closed_port cport;
	probe_bed b("helddown", cport.port);

	qsl_test_params.backend_remote_error_holddown = 60;
	b.insert(probe_def());
	b.poll();
	EXPECT_EQ(std::string(b.pt()->resp_buf),
	    "Open error 111 (Connection refused)");
	b.poll();
	std::string r(b.pt()->resp_buf);
	double left = 0;
	ASSERT_EQ(r.rfind("Open error 0 (held down by "
	    "backend_remote_error_holddown, ", 0), 0u) << r;
	EXPECT_EQ(sscanf(r.c_str() + r.find(", ") + 2, "%lf s left)", &left),
	    1) << r;
	EXPECT_GT(left, 0.);
	EXPECT_LE(left, 60.);
	EXPECT_EQ(r.substr(r.size() - 7), "s left)");
	qsl_test_params.backend_remote_error_holddown = 0;
}

// Removed while its poll runs: the poll ends, logs nothing for the backend
// and frees the probe, which lets go of its pool.
TEST(ProbeRemove, DuringPoll)
{
	probe_origin o;
	probe_bed b("removed", o.l.port);

	b.insert(probe_def());
	EXPECT_EQ(b.cp->refcnt, 2);
	struct qbp_target *pt = b.pt();
	pt->running = 1;
	o.start("HTTP/1.1 200 OK\r\n\r\n", false, true);
	std::thread t([pt] { qbp_poll_task(nullptr, pt); });
	ASSERT_TRUE(be_wait_until([&] { return (o.have_req.load()); }));
	QBP_Remove(&b.be);
	EXPECT_EQ(b.be.probe, nullptr);
	EXPECT_EQ(be_sick(&b.be), 1u);
	o.let_go();
	t.join();
	EXPECT_EQ(b.cp->refcnt, 1);
	EXPECT_TRUE(b.health().empty());
}

// The answer's first line against the status expected: a sign or a number
// that would wrap round to it is no match.
TEST(ProbeStatus, StatusLine)
{
	static const struct {
		const char	*line;
		unsigned	exp;
		int		happy;
	} cases[] = {
		{ "HTTP/1.1 200 OK", 200, 1 },
		{ "HTTP/1.0 200", 200, 1 },
		{ "HTTP/2 204 No Content", 204, 1 },
		{ "HTTP/1.1  \t200 OK", 200, 1 },
		{ "HTTP/1.1 200OK", 200, 1 },
		{ "HTTP/1.1 404 Not Found", 200, 0 },
		{ "HTTP/1.1 2000", 200, 0 },
		{ "HTTP/1.1 -4294967096 OK", 200, 0 },
		{ "HTTP/1.1 4294967496 OK", 200, 0 },
		{ "HTTP/1.1 99999999999999999999200", 200, 0 },
		{ "HTTP/1.1 +200", 200, 0 },
		{ "HTTP/1.1 4294967295", 4294967295u, 1 },
		{ "HTTP/1.1 OK", 200, 0 },
		{ "HTTP/x 200", 200, 0 },
		{ "HTTP/", 200, 0 },
		{ "http/1.1 200", 200, 0 },
		{ "", 200, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(QBP_StatusHappy(c.line, c.exp), c.happy) << c.line;
}

// The status texts of a probe whose only set register is happy.
TEST(ProbeStatus, Golden)
{
	probe_bed b("golden", 1);
	struct qrt_backend_probe p = probe_def();
	struct qsb *sb;

	p.initial = 3;
	b.insert(p);
	QBP_Update_Backend(b.pt());
	EXPECT_EQ(b.health().back(), "golden Still healthy -------H 3 3 8 "
	    "0.000000 0.000000 \"\"");

	sb = QSB_new_auto();
	QBP_Status(sb, &b.be, 1, 0);
	QCHECK_Z(QSB_finish(sb));
	EXPECT_EQ(std::string(QSB_data(sb)),
	    "\n Current states  good:  3 threshold:  3 window:  8\n"
	    "  Average response time of good probes: 0.000000\n"
	    "  Oldest ================================================== "
	    "Newest\n"
	    "  " + std::string(61, '-') + "HHH Happy\n");
	QSB_clear(sb);
	QBP_Status(sb, &b.be, 1, 1);
	QCHECK_Z(QSB_finish(sb));
	EXPECT_EQ(std::string(QSB_data(sb)),
	    "{\n"
	    "  \"bits_4\": 0,\n"
	    "  \"bits_6\": 0,\n"
	    "  \"bits_U\": 0,\n"
	    "  \"bits_x\": 0,\n"
	    "  \"bits_X\": 0,\n"
	    "  \"bits_r\": 0,\n"
	    "  \"bits_R\": 0,\n"
	    "  \"bits_H\": 7,\n"
	    "  \"good\": 3,\n"
	    "  \"threshold\": 3,\n"
	    "  \"window\": 8\n"
	    "},\n");
	QSB_clear(sb);
	QBP_Status(sb, &b.be, 0, 1);
	QCHECK_Z(QSB_finish(sb));
	EXPECT_EQ(std::string(QSB_data(sb)), "[3, 8, \"healthy\"]");
	QSB_destroy(&sb);
}
