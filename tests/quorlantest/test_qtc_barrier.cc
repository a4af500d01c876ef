// Condition-variable barriers: release only when the last participant
// arrives, cycles, and use errors that leave the barrier usable.
#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>

#include "qtc_harness.h"

using namespace qtc_harness;

namespace {

class QtcBarrier : public ::testing::Test {
protected:
	void SetUp() override {
		setup();
		qtc_error = 0;
		qtc_stop = 0;
	}
};

std::atomic<int> arrived;
std::atomic<int> early;

// One participant of two cycles of barrier b1 (three participants).
void
two_cycles(struct qtclog *vl)
{
	for (int cycle = 1; cycle <= 2; cycle++) {
		arrived++;
		parse_string(vl, nullptr, "barrier b1 sync");
		// Nobody passes before all three arrived in this cycle.
		if (arrived < 3 * cycle)
			early++;
	}
}

void *
participant(void *priv)
{
	struct qtclog *vl = qtc_logopen("p%d", (int)(intptr_t)priv);

	two_cycles(vl);
	qtc_logclose(vl);
	return (nullptr);
}

std::atomic<struct qtclog *> waiter_log;
const char *waiter_spec;

void *
waiter(void *)
{
	struct qtclog *vl = qtc_logopen("pw");

	waiter_log = vl;
	parse_string(vl, nullptr, waiter_spec);
	waiter_log = nullptr;
	qtc_logclose(vl);
	return (nullptr);
}

// Starts a thread that syncs on barrier `name` (armed for two) and returns
// once it waits there: its wait line is in the log. Lines are emitted under
// their log's mutex, so holding it makes the buffer safe to read.
pthread_t
start_waiter(const std::string &name)
{
	static std::string spec;
	std::string line = "Barrier(" + name + ") wait 1 of 2";
	struct qtclog *vl;
	pthread_t t;
	bool found = false;

	spec = "barrier " + name + " sync";
	waiter_spec = spec.c_str();
	EXPECT_EQ(0, pthread_create(&t, nullptr, waiter, nullptr));
	while ((vl = waiter_log.load()) == nullptr)
		usleep(1000);
	while (!found) {
		EXPECT_EQ(0, pthread_mutex_lock(&vl->mtx));
		found = strstr(logbuf, line.c_str()) != nullptr;
		EXPECT_EQ(0, pthread_mutex_unlock(&vl->mtx));
		if (!found)
			usleep(1000);
	}
	return (t);
}

TEST_F(QtcBarrier, ThreeThreadsTwoCycles)
{
	pthread_t t[2];

	parse_string(vltop, nullptr, "barrier b1 cond 3 -cyclic");
	LogMark m;
	for (intptr_t i = 0; i < 2; i++)
		ASSERT_EQ(0, pthread_create(&t[i], nullptr, participant,
		    (void *)i));
	two_cycles(vltop);
	for (auto &th : t)
		ASSERT_EQ(0, pthread_join(th, nullptr));
	EXPECT_EQ(0, early.load());
	EXPECT_EQ(6, arrived.load());
	EXPECT_EQ(0, qtc_error.load());
	std::string s = m.text();
	size_t wake = 0;
	for (size_t p = s.find("Barrier(b1) wake 3\n"); p != std::string::npos;
	    p = s.find("Barrier(b1) wake 3\n", p + 1))
		wake++;
	EXPECT_EQ(2U, wake);
	EXPECT_NE(std::string::npos, s.find("Barrier(b1) wait 1 of 3\n"));
	EXPECT_NE(std::string::npos, s.find("Barrier(b1) wait 2 of 3\n"));
}

TEST_F(QtcBarrier, ErrorsTable)
{
	// Made on the script's thread: only it creates barriers.
	parse_string(vltop, nullptr,
	    "barrier b2\nbarrier b3 cond 0x2\nbarrier b4 cond 2\nbarrier b5");
	static const struct {
		const char	*spec;
		const char	*line;
	} cases[] = {
		{ "barrier c1 cond 2", "Barrier name must start with 'b' (got c1)" },
		{ "barrier bnew cond 2", "Barrier bnew can only be created on the top thread" },
		{ "barrier b2 cond 1", "Barrier(b2) use error: wrong expectation (1)" },
		{ "barrier b2 sock 0", "Barrier(b2) use error: wrong expectation (0)" },
		{ "barrier b2 cond", "Barrier(b2) use error: missing count" },
		{ "barrier b3 cond 3", "Barrier(b3) use error: already initialized" },
		{ "barrier b2 sync", "Barrier(b2) use error: not initialized" },
		{ "barrier b2 -cyclic", "Barrier(b2) use error: not initialized" },
		{ "barrier b3 wait", "Unknown barrier argument: wait" },
		{ "barrier", "Barrier needs a name" },
	};

	for (const auto &c : cases) {
		LogMark m;
		EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
			parse_string(vl, nullptr, c.spec);
		})) << c.spec;
		EXPECT_NE(std::string::npos,
		    m.text().find(std::string("---- t1    ") + c.line + "\n"))
		    << c.spec << "\n" << m.text();
	}

	// A failed arming left b2 unlocked and unarmed: it arms now, and a
	// one-shot barrier refuses a participant once complete.
	parse_string(vltop, nullptr, "barrier b2 cond 2");
	pthread_t t = start_waiter("b4");
	parse_string(vltop, nullptr, "barrier b4 sync");
	ASSERT_EQ(0, pthread_join(t, nullptr));
	LogMark m;
	EXPECT_FALSE(run_actor([](struct qtclog *vl) {
		parse_string(vl, nullptr, "barrier b4 sync");
	}));
	EXPECT_NE(std::string::npos, m.text().find(
	    "---- t1    Barrier(b4) use error: more waiters than the 2 expected\n"));
}

TEST_F(QtcBarrier, CyclicOnlyBeforeUse)
{
	pthread_t t;

	parse_string(vltop, nullptr, "barrier b6 cond 2");
	t = start_waiter("b6");
	LogMark m;
	EXPECT_FALSE(run_actor([](struct qtclog *vl) {
		parse_string(vl, nullptr, "barrier b6 -cyclic");
	}));
	EXPECT_NE(std::string::npos, m.text().find(
	    "---- t1    Barrier(b6) use error: already in use\n"));
	parse_string(vltop, nullptr, "barrier b6 sync");
	ASSERT_EQ(0, pthread_join(t, nullptr));
}

TEST_F(QtcBarrier, WaitersLeaveWhenTheTestFails)
{
	pthread_t t;

	parse_string(vltop, nullptr, "barrier b7 cond 2");
	t = start_waiter("b7");
	qtc_error = 2;
	ASSERT_EQ(0, pthread_join(t, nullptr));
	qtc_error = 0;
}

} // namespace
