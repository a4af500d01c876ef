// The tool frame's options and set-up checks, with an error callback that
// records the message and jumps back instead of ending the test program.

#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "qsig.h"
#include "qut.h"

// Exercises a tool frame's option parser, set-up and signal counting on a fresh QUT for each test.
// An error raised by the frame goes to record_error, which stores text and status in these statics
// and jumps to err_jmp. The jump point must therefore be armed with sigsetjmp in a function that
// is still running, as arg() and setup() do before they call into the frame. Both turn the outcome
// into a string, empty when nothing was refused.
static sigjmp_buf err_jmp;
static std::string err_text;
static int err_status;

static void
record_error(struct QUT *qut, int status, const char *fmt, va_list ap)
{
	char buf[1024];

	(void)qut;
	vsnprintf(buf, sizeof buf, fmt, ap);
	err_text = buf;
	err_status = status;
	// The 1 makes sigsetjmp return non-zero, which tells this path from the arming call's 0. Text
	// and status must be stored first, since nothing here runs after the jump.
	siglongjmp(err_jmp, 1);
}

static const struct qopt_list opts[] = {
	{ "k", "[-k <num>]", "Limit", "Stop after this many sets." },
};
static const char * const usage[] = { "-k <num>", "Limit", NULL };
// The 1 is the number of rows in opts. A colon follows a letter that takes a value, so d, D and v
// stand alone.
static const struct qopt_spec spec = {
	opts, 1, "dDg:k:n:P:q:Q:r:t:vi:", "[-k <num>]", usage
};

struct Frame : public ::testing::Test {
	struct QUT *qut = nullptr;

	void SetUp() override {
		char *argv[] = { const_cast<char *>("test_qut"), nullptr };
		qut = QUT_Init("test_qut", 1, argv, &spec);
		ASSERT_NE(qut, nullptr);
		qut->error_f = record_error;
		err_text.clear();
		err_status = 0;
	}
	void TearDown() override {
		if (qut != nullptr)
			QUT_Fini(&qut);
	}
	// The error text of one option, or "" when it was taken.
	std::string arg(int opt, const char *a) {
		if (sigsetjmp(err_jmp, 1) != 0)
			return (err_text);
		// 1 means the frame took the option; one it does not handle gives 0, as 'z' does in
		// LogHandleOptions.
		EXPECT_EQ(QUT_Arg(qut, opt, a), 1) << static_cast<char>(opt) << a;
		return ("");
	}
	std::string setup() {
		if (sigsetjmp(err_jmp, 1) != 0)
			return (err_text);
		QUT_Setup(qut);
		return ("");
	}
};

TEST_F(Frame, Defaults)
{
	EXPECT_EQ(qut->g_arg, QSL_g_qxid);
	EXPECT_EQ(qut->k_arg, -1);
	EXPECT_NE(qut->qsl, nullptr);
	EXPECT_EQ(qut->qsm, nullptr);
	EXPECT_EQ(qut->q_arg, nullptr);
}

TEST_F(Frame, TransactionLimit)
{
	struct {
		const char *arg;
		// 0 marks a text that must be refused, not a limit of 0. The last row does not fit a
		// 32-bit int.
		int k;
	} rows[] = {
		{"1", 1}, {"25", 25}, {"0", 0}, {"-3", 0}, {"5x", 0}, {"", 0},
		{" 5", 0}, {"99999999999", 0},
	};
	for (const auto &r : rows) {
		std::string e = arg('k', r.arg);
		if (r.k > 0) {
			EXPECT_EQ(e, "") << r.arg;
			EXPECT_EQ(qut->k_arg, r.k) << r.arg;
		} else {
			EXPECT_EQ(e, std::string("-k: Invalid number '") + r.arg +
			    "'");
			EXPECT_EQ(err_status, 1);
		}
	}
}

TEST_F(Frame, Grouping)
{
	EXPECT_EQ(arg('g', "request"), "");
	EXPECT_EQ(qut->g_arg, QSL_g_request);
	EXPECT_EQ(arg('g', "s"), "");
	EXPECT_EQ(qut->g_arg, QSL_g_session);
	EXPECT_EQ(arg('g', "r"), "Ambiguous grouping type: r");
	EXPECT_EQ(arg('g', "transaction"), "Unknown grouping type: transaction");
	// Both refusals leave the last good choice, made with the abbreviation "s", in place.
	EXPECT_EQ(qut->g_arg, QSL_g_session);
}

TEST_F(Frame, QueryTexts)
{
	char path[] = "/tmp/test_qut.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "C", 1), 1);
	close(fd);

	EXPECT_EQ(arg('q', "A"), "");
	EXPECT_STREQ(qut->q_arg, "A");
	EXPECT_EQ(arg('q', "B"), "");
	EXPECT_STREQ(qut->q_arg, "A\nB");
	EXPECT_EQ(arg('Q', path), "");
	EXPECT_STREQ(qut->q_arg, "A\nB\nC");
	// With the file gone the same path must fail, and the text gathered so far must survive that
	// failure.
	unlink(path);
	EXPECT_EQ(arg('Q', path), std::string("-Q ") + path +
	    ": No such file or directory");
	EXPECT_STREQ(qut->q_arg, "A\nB\nC");
}

TEST_F(Frame, ReplacedAndClearedTexts)
{
	EXPECT_EQ(arg('n', "one"), "");
	EXPECT_EQ(arg('n', "two"), "");
	// A second -n replaces the first, where -q appends with a newline.
	EXPECT_STREQ(qut->n_arg, "two");
	EXPECT_EQ(arg('t', "5"), "");
	EXPECT_STREQ(qut->t_arg, "5");
	EXPECT_EQ(arg('t', nullptr), "");
	EXPECT_EQ(qut->t_arg, nullptr);
	EXPECT_EQ(arg('d', nullptr), "");
	EXPECT_EQ(qut->d_opt, 1);
}

TEST_F(Frame, LogHandleOptions)
{
	EXPECT_EQ(arg('v', nullptr), "");
	EXPECT_EQ(arg('i', "ReqURL"), "");
	std::string e = arg('i', "NoSuchTag");
	EXPECT_NE(e, "");
	EXPECT_EQ(err_status, 1);
	// An option nobody handles is the tool's to refuse.
	if (sigsetjmp(err_jmp, 1) == 0)
		EXPECT_EQ(QUT_Arg(qut, 'z', nullptr), 0);
	else
		ADD_FAILURE() << err_text;
}

TEST_F(Frame, SetupRefusals)
{
	struct {
		std::vector<std::pair<int, const char *>> opts;
		const char *want;
	} rows[] = {
		{{{'r', "x.log"}, {'n', "inst"}},
		 "Only one of -n and -r options may be used"},
		{{{'r', "-"}, {'D', nullptr}}, "Daemon cannot read from stdin"},
		{{{'r', "/nonexistent/x.log"}}, nullptr},
	};
	for (const auto &r : rows) {
		// Options stay in a frame, so each row needs a new one. SetUp() also clears err_status, so
		// the 1 checked below comes from this row.
		QUT_Fini(&qut);
		SetUp();
		for (const auto &o : r.opts)
			ASSERT_EQ(arg(o.first, o.second), "");
		std::string e = setup();
		if (r.want != nullptr) {
			EXPECT_EQ(e, r.want);
		} else {
			EXPECT_NE(e, "");	// the cursor's own diagnostic
		}
		EXPECT_EQ(err_status, 1);
	}
}

TEST_F(Frame, QueryError)
{
	ASSERT_EQ(arg('q', "ReqURL eq"), "");
	ASSERT_EQ(arg('r', "-"), "");
	std::string e = setup();
	// rfind limited to position 0 finds a prefix only; the size check then asks for some detail
	// after it.
	EXPECT_EQ(e.rfind("Query expression error:\n", 0), 0U) << e;
	EXPECT_GT(e.size(), strlen("Query expression error:\n"));
}

static volatile sig_atomic_t got_sig[NSIG];

static void
count_sig(int sig)
{
	got_sig[sig] = got_sig[sig] + 1;
}

// The handler goes on the four signals a tool stops or reopens on, and each
// of them, handed on, counts in its own counter alone.
TEST_F(Frame, Signals)
{
	static const struct {
		int			sig;
		volatile sig_atomic_t	*counter;
	} rows[] = {
		{ SIGHUP, &QSIG_hup }, { SIGINT, &QSIG_int },
		{ SIGTERM, &QSIG_term }, { SIGUSR1, &QSIG_usr1 },
	};
	QUT_Signal(count_sig);
	for (const auto &r : rows) {
		// The counters outlive a frame, so the test compares with a snapshot: handing on SIGINT
		// must change the four by 0, 1, 0 and 0.
		sig_atomic_t before[4];
		for (int i = 0; i < 4; i++)
			before[i] = *rows[i].counter;
		ASSERT_EQ(0, raise(r.sig));
		EXPECT_EQ(1, got_sig[r.sig]) << r.sig;
		QUT_Signaled(qut, r.sig);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(before[i] + (rows[i].sig == r.sig ? 1 : 0),
			    *rows[i].counter) << r.sig << " " << rows[i].sig;
	}
	QUT_Signal(SIG_DFL);

	sig_atomic_t before[4];
	for (int i = 0; i < 4; i++)
		before[i] = *rows[i].counter;
	QUT_Signaled(qut, SIGUSR2);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(before[i], *rows[i].counter);
}

