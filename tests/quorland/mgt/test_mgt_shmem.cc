// The manager's segments: "_.qsm_mgt" and its index with their modes, the
// "Arg" segments and the "mgt" counters as an independent reader sees them,
// and their removal when the manager (and only the manager) exits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qsc.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "tmpdir.h"

namespace {

std::string
run(const std::string &cmd)
{
	std::string out;
	char buf[512];
	size_t n;
	FILE *f = popen(cmd.c_str(), "r");
	if (f == nullptr)
		abort();
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	if (pclose(f) != 0)
		out += "(exit status not 0)\n";
	return (out);
}

// Every "Arg" segment (ident, text up to its NUL, and whether the NUL is
// there) and the "mgt" counters, as the test-side reader finds them.
const char reader_py[] =
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "import qsm_reader as q\n"
    "with q.Instance(sys.argv[2]) as inst:\n"
    "  for e in inst.find('Arg'):\n"
    "    b = bytes(inst.view(e).bytes(0, e.length))\n"
    "    t = b.split(b'\\0', 1)[0]\n"
    "    print(e.ident, repr(t.decode()), 'nul' if len(t) < len(b) else 'unterminated')\n"
    "  for n, v in q.read_counters(inst):\n"
    "    if 'uptime' in n: print(n, v)\n";

// The manager: sets up its segments, lets a forked helper exit (which
// must leave them alone), reports "ready", then exits when told to.
void
manager(const std::string &base, bool qtc, int ready_fd, int go_fd)
{
	char c;
	pid_t pid;
	int st;

	if (chdir(base.c_str()))
		_exit(90);
	heritage.mgt_pid = (long)getpid();
	if (qtc)
		mgt_param.debug_bits[DBG_QTC_MODE >> 3] |=
		    0x80 >> (DBG_QTC_MODE & 7);
	// The directory's mode must not depend on the umask.
	umask(027);
	mgt_SHM_Init();
	const char i_arg[] = "host-a";
	const char s_arg[] = "/x/_.secret";
	const char t1[] = "127.0.0.1 4711\n::1 4711\n";
	const char t2[] = "127.0.0.1 4712\n";
	mgt_SHM_static_alloc(i_arg, sizeof i_arg, "Arg", "-i");
	mgt_SHM_static_alloc(s_arg, sizeof s_arg, "Arg", "-S");
	mgt_SHM_static_alloc(t1, sizeof t1, "Arg", "-T");
	mgt_SHM_static_alloc(t2, sizeof t2, "Arg", "-T");
	QSC_C_mgt = QSC_mgt_New(nullptr, nullptr, "");
	QSC_C_mgt->uptime = 42;

	pid = fork();
	if (pid == 0)
		exit(0);
	if (pid < 0 || waitpid(pid, &st, 0) != pid || st != 0)
		_exit(91);

	if (write(ready_fd, "r", 1) != 1)
		_exit(92);
	if (read(go_fd, &c, 1) != 1)
		_exit(93);
	exit(0);
}

struct mgr {
	pid_t	pid;
	int	ready, go;
};

mgr
start_manager(const std::string &base, bool qtc)
{
	int r[2], g[2];
	char c;

	if (pipe(r) || pipe(g))
		abort();
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		close(r[0]);
		close(g[1]);
		manager(base, qtc, r[1], g[0]);
	}
	close(r[1]);
	close(g[0]);
	if (read(r[0], &c, 1) != 1)
		c = 0;
	close(r[0]);
	return { c == 'r' ? pid : -pid, -1, g[1] };
}

int
stop_manager(mgr &m)
{
	int st;

	if (write(m.go, "g", 1) != 1)
		abort();
	close(m.go);
	if (waitpid(m.pid < 0 ? -m.pid : m.pid, &st, 0) < 0)
		abort();
	return (st);
}

TEST(MgtShmem, ArgSegmentsModesAndRemoval)
{
	std::string base = tmpdir("qshm");
	std::string qd = base + "/_.qsm_mgt";
	struct stat st;

	mgr m = start_manager(base, false);
	ASSERT_GT(m.pid, 0) << "the manager did not get ready";

	ASSERT_EQ(stat(qd.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	ASSERT_EQ(stat((qd + "/_.index").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);

	std::string py = base + "/reader.py";
	FILE *f = fopen(py.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(reader_py, f);
	fclose(f);
	EXPECT_EQ(run("python3 " + py + " " QUORLAN_SOURCE_DIR
	    "/tests/support " + base + " 2>&1"),
	    "-i 'host-a' nul\n"
	    "-S '/x/_.secret' nul\n"
	    "-T '127.0.0.1 4711\\n::1 4711\\n' nul\n"
	    "-T '127.0.0.1 4712\\n' nul\n"
	    "MGT.uptime 42\n");

	EXPECT_EQ(stop_manager(m), 0);
	EXPECT_NE(stat(qd.c_str(), &st), 0);
	EXPECT_EQ(errno, ENOENT);
	rm_rf(base);
}

TEST(MgtShmem, QtcModeKeepsTheDirectory)
{
	std::string base = tmpdir("qshm");
	std::string qd = base + "/_.qsm_mgt";
	struct stat st;

	// A stale directory from an earlier instance is replaced.
	ASSERT_EQ(mkdir(qd.c_str(), 0700), 0);
	FILE *f = fopen((qd + "/stale").c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);

	mgr m = start_manager(base, true);
	ASSERT_GT(m.pid, 0) << "the manager did not get ready";
	EXPECT_NE(stat((qd + "/stale").c_str(), &st), 0);
	EXPECT_EQ(stop_manager(m), 0);

	ASSERT_EQ(stat(qd.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// The writer is gone all the same: no index for readers to trust.
	EXPECT_NE(stat((qd + "/_.index").c_str(), &st), 0);
	rm_rf(base);
}

} // namespace
