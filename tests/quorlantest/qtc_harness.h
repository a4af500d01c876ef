// A test child's interpreter state inside a GoogleTest program: the log
// buffer, the log "top" with a recording command table, a clock the tests
// set, and actor threads whose failures end only themselves.
#ifndef QTC_HARNESS_H
#define QTC_HARNESS_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qtc.h"

namespace qtc_harness {

inline double fake_now = 1000.0;
inline char logbuf[1 << 20];
inline std::vector<std::string> recorded;

inline double
fake_clock(void)
{
	return (fake_now);
}

// "rec a b c" records "a|b|c".
inline void
cmd_rec(char *const *av, void *priv, struct qtclog *vl)
{
	std::string s;

	(void)priv;
	(void)vl;
	if (av == nullptr)
		return;
	for (int i = 1; av[i] != nullptr; i++) {
		if (i > 1)
			s += "|";
		s += av[i];
	}
	recorded.push_back(s);
}

inline const struct cmds rec_cmds[] = {
	{ "rec", cmd_rec },
	{ nullptr, nullptr }
};

// Sets up the interpreter once per program; the calling thread is the
// script's thread.
inline void
setup(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	qtc_log_clock = fake_clock;
	qtc_loginit(logbuf, sizeof logbuf);
	extmacro_def("string", macro_func_string, nullptr);
	extmacro_def("date", macro_func_date, nullptr);
	extmacro_def("pwd", nullptr, "%s", "/here");
	vltop = qtc_logopen("top");
	qtc_log_set_cmd(vltop, rec_cmds);
	qtc_thread = pthread_self();
}

// The log text written from here on.
class LogMark {
public:
	LogMark() : start_(strlen(logbuf)) {}
	std::string text() const { return (std::string(logbuf + start_)); }
private:
	size_t start_;
};

struct actor {
	std::function<void(struct qtclog *)> fn;
	bool returned = false;
};

inline void *
actor_main(void *priv)
{
	struct actor *a = static_cast<struct actor *>(priv);
	qtc_log_holder lc{ qtc_logopen("t1") };

	qtc_log_set_cmd(lc.vl, rec_cmds);
	a->fn(lc.vl);
	a->returned = true;
	return (nullptr);
}

// Runs fn on an actor thread with its own log "t1"; true when fn returned,
// false when a failure ended the thread (the test's error flag is then
// cleared again for the next case).
inline bool
run_actor(std::function<void(struct qtclog *)> fn)
{
	struct actor a{ std::move(fn) };
	pthread_t t;

	EXPECT_EQ(0, pthread_create(&t, nullptr, actor_main, &a));
	EXPECT_EQ(0, pthread_join(t, nullptr));
	if (!a.returned) {
		EXPECT_EQ(2, qtc_error.load());
		qtc_error = 0;
	}
	return (a.returned);
}

} // namespace qtc_harness

#endif /* QTC_HARNESS_H */
