// The unix module in-process: credentials over a connected socket pair of
// a Unix-domain listener, and the records and answers where there are
// none (a TCP listener, a socket that cannot be asked).
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "qmgt.h"

#include "qmod_env.h"

extern "C" {
#include "qmod_unix_if.h"
}

namespace {

struct unix_env : qmod_env {
	struct listen_sock	ls;
	int			fds[2] = {-1, -1};

	explicit unix_env(int uds) {
		memset(&ls, 0, sizeof ls);
		ls.magic = LISTEN_SOCK_MAGIC;
		ls.uds = uds;
		sp.listen_sock = &ls;
		EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
		sp.fd = fds[0];
	}
	~unix_env() {
		close(fds[0]);
		close(fds[1]);
	}
};

TEST(Unix, PeerCredentialsOnUnixListener)
{
	unix_env e(1);

	EXPECT_EQ((QCL_INT)getuid(), qmod_uid(&e.ctx));
	EXPECT_EQ((QCL_INT)getgid(), qmod_gid(&e.ctx));
	const struct passwd *pw = getpwuid(getuid());
	const struct group *gr = getgrgid(getgid());
	ASSERT_NE(nullptr, pw);
	ASSERT_NE(nullptr, gr);
	const char *u = qmod_user(&e.ctx);
	const char *g = qmod_group(&e.ctx);
	ASSERT_NE(nullptr, u);
	ASSERT_NE(nullptr, g);
	EXPECT_STREQ(pw->pw_name, u);
	EXPECT_STREQ(gr->gr_name, g);
	EXPECT_TRUE(WS_Allocated(e.req->ws, u, -1));
	EXPECT_EQ("", e.failure());
	EXPECT_TRUE(e.texts(SLT_QCL_Error).empty());
}

// None of these fails the call: each answers -1 or NULL and says why.
TEST(Unix, NoCredentials)
{
	static const struct {
		const char *what;
		int uds;
		bool bad_fd;
		const char *record;
	} rows[] = {
		{"TCP listener", 0, false,
		 "qmod unix error: not listening on a Unix domain socket"},
		{"closed socket", 1, true,
		 "qmod unix error: could not read peer credentials: "
		 "Bad file descriptor"},
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		unix_env e(r.uds);
		if (r.bad_fd)
			e.sp.fd = -1;
		EXPECT_EQ(-1, qmod_uid(&e.ctx));
		EXPECT_EQ(-1, qmod_gid(&e.ctx));
		EXPECT_EQ(nullptr, qmod_user(&e.ctx));
		EXPECT_EQ(nullptr, qmod_group(&e.ctx));
		std::vector<std::string> v = e.texts(SLT_QCL_Error);
		EXPECT_EQ(std::vector<std::string>(4, r.record), v);
		EXPECT_EQ(0U, e.qpi.handling);
	}
}

// A full workspace leaves the name out and says so.
TEST(Unix, NameOutOfSpace)
{
	unix_env e(1);

	e.squeeze(0);
	EXPECT_EQ(nullptr, qmod_user(&e.ctx));
	EXPECT_EQ(std::vector<std::string>{"qmod unix error: out of space"},
	    e.texts(SLT_QCL_Error));
	EXPECT_EQ(0U, e.qpi.handling);
}

// From a backend method the fetch's session is asked.
TEST(Unix, BackendContext)
{
	unix_env e(1);
	struct qrt_ctx ctx = e.backend_ctx();

	EXPECT_EQ((QCL_INT)getuid(), qmod_uid(&ctx));
}

}  // namespace
