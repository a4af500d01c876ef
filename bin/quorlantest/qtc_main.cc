// The job runner: reads the command line and the test files, runs each test
// in a forked child with its own process group, temporary directory, shared
// log buffer and time limit, and reports and counts the verdicts.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qev.h"
#include "qfil.h"
#include "qnum.h"
#include "qrnd.h"
#include "qss.h"
#include "qsub.h"
#include "qtc.h"
#include "qtcp.h"
#include "qtim.h"
#include "qvcs.h"
#include "qvcs_rev.h"

// Queues the named test files and runs them as forked jobs, at most npar at a time, from a single
// event loop. start_test forks a child that runs exec_file; tst_cb collects its output and handles
// the time limit; job_end turns the wait status into a verdict and tidies up. The parent uses no
// threads, so its lists and counters need no lock. Macros, PATH and parameters must be set before
// the first fork, because children inherit them. A helper process can take over the removal of
// directories.
double qtc_maxdur = 60;
int iflg;
int leave_temp;
char *qmod_path;
struct qsb *params_qsb;
char *default_listen_addr;

static unsigned qtc_bufsiz = 1024 * 1024;
static int npar = 1;
static int qtc_verbosity = 1;
static int qtc_continue;
static const char *tmppath;
static const char *argv0;
static int cleaner_fd = -1;
// 0 means directories are removed in line, a positive value is the running helper.
static pid_t cleaner_pid;
// The socket behind the bad_backend macro. It stays bound while tests run, so that its port is not
// given to anything else.
static int bad_backend_fd = -1;
static int njob, qtc_good, qtc_fail, qtc_skip;
static struct qev_root *vb;
// Scratch text of one finished job at a time. job_text refills it, and it must be written out
// before the next job's text is made.
static struct qsb *cbqsb;

// One test file, shared by all its runs. ntodo counts runs not yet started and nwait runs not yet
// finished; the last to finish frees it.
struct qtc_tst {
	uint32_t		magic;
#define TST_MAGIC		0x618d8b88
	struct qtc_tst		*next;
	char			*filename;
	char			*script;
	unsigned		ntodo;
	unsigned		nwait;
};

// Log memory shared with a child, plus the output read from its pipe. Buffers are recycled through
// free_bufs, so there are never more than the highest number of jobs held at once.
struct buf {
	uint32_t		magic;
#define BUF_MAGIC		0x39d1258a
	struct buf		*next;
	char			*buf;
	struct qsb		*diag;
	size_t			bufsiz;
};

// One running child. Its two events, one for the pipe and one for the time limit, both point back
// here and must be stopped before it is freed.
struct qtc_job {
	uint32_t		magic;
#define JOB_MAGIC		0x1b5fc419
	struct qtc_job		*next;
	struct qtc_tst		*tst;
	pid_t			child;
	int			fd;
	struct qev		*ev;
	struct qev		*evt;
	struct buf		*bp;
	char			*tmpdir;
	double			t0;
	int			killed;
};

static struct qtc_tst *tst_head;
// Points at the link where the next test is stored, so it has to return to &tst_head whenever the
// queue runs empty.
static struct qtc_tst **tst_tail = &tst_head;
static struct buf *free_bufs;
static struct qtc_job *jobs;		/* running, for the early exit */

/* Function macros ----------------------------------------------------*/

char *
macro_func_date(int argc, char *const *argv, const char **err)
{
	char buf[QTIM_FORMAT_SIZE];
	char *s;

	(void)argv;
	// Arguments to a macro function start at argv[2], so a count of 2 means none were given.
	if (argc > 2) {
		*err = "macro does not take arguments";
		return (nullptr);
	}
	QTIM_format(QTIM_real(), buf);
	s = strdup(buf);
	QCHECK_NN(s);
	return (s);
}

char *
macro_func_string(int argc, char *const *argv, const char **err)
{
	// With argv[2] "repeat", argv[3] "3" and argv[4] "ab", argc is 5 and the result is "ababab". A
	// count of 0 gives an empty string. The result is allocated, and errors are returned through
	// *err with a null result.
	struct qsb *qsb;
	const char *p;
	int64_t n;
	char *s;

	if (argc == 2) {
		*err = "missing action";
		return (nullptr);
	}
	if (strcmp(argv[2], "repeat")) {
		*err = "unknown action";
		return (nullptr);
	}
	if (argc != 5) {
		*err = "repeat takes 2 arguments";
		return (nullptr);
	}
	p = argv[3];
	n = SF_Parse_Integer(&p, err);
	// Failure is read from *err alone, so it must be null on entry.
	if (*err != nullptr)
		return (nullptr);
	// The parser stops at the first character it cannot use, so "3x" is caught by the leftover
	// text.
	if (n < 0 || *p != '\0') {
		*err = "invalid number of repetitions";
		return (nullptr);
	}
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	while (n-- > 0)
		QSB_cat(qsb, argv[4]);
	QCHECK_Z(QSB_finish(qsb));
	s = strdup(QSB_data(qsb));
	QCHECK_NN(s);
	QSB_destroy(&qsb);
	return (s);
}

/* Usage and files ----------------------------------------------------*/

static const struct usage_row {
	const char	*opt;
	const char	*text;
} usage_rows[] = {
	{ "-b size", "Set internal buffer size (default: 1M)" },
	{ "-C", "Use cleaner subprocess" },
	{ "-D name=val", "Define macro" },
	{ "-h", "Print this usage and exit" },
	{ "-i", "Find quorlan binaries in build tree" },
	{ "-j jobs", "Run this many tests in parallel" },
	{ "-k", "Continue on test failure" },
	{ "-L", "Always leave temporary qtc.*" },
	{ "-l", "Leave temporary qtc.* if test fails" },
	{ "-n iterations", "Run tests this many times" },
	{ "-p name=val", "Pass a quorland parameter" },
	{ "-q", "Quiet mode: report only failures" },
	{ "-t duration", "Time tests out after this long" },
	{ "-v", "Verbose mode: always report test log" },
};

// Asked for (-h, --help, status 0): on standard output; after a usage
// error, on standard error.
[[noreturn]] static void
usage(int status)
{
	FILE *f = status == 0 ? stdout : stderr;

	fprintf(f, "usage: %s [options] file ...\n", argv0);
	for (const auto &r : usage_rows)
		fprintf(f, "    %-28s # %s\n", r.opt, r.text);
	exit(status);
}

// A file that cannot run counts as failed: a run of only such files must
// not look like a skip.
static void
file_error(void)
{
	// Files are read before any job starts, so leaving here has no children or directories to
	// clean up.
	qtc_fail++;
	if (!qtc_continue)
		exit(2);
}

static void
read_file(const char *fn, int ntest)
{
	struct qtc_tst *tp;
	char *p, *q;

	p = QFIL_readfile(nullptr, fn, nullptr);
	if (p == nullptr) {
		fprintf(stderr, "Cannot stat file \"%s\": %s\n", fn,
		    strerror(errno));
		file_error();
		return;
	}
	// Finds the first word after blank space and "#" lines. strchr gives null when a comment is
	// the last line and has no newline, which counts as no content.
	for (q = p; q != nullptr && *q != '\0'; q++) {
		if (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n')
			continue;
		if (*q != '#')
			break;
		q = strchr(q, '\n');
		if (q == nullptr)
			break;
	}
	if (q == nullptr || *q == '\0') {
		fprintf(stderr, "File \"%s\" has no content.\n", fn);
		free(p);
		file_error();
		return;
	}
	// A space must follow the keyword, so "qtestfoo" is refused. The character after it is read
	// only once the keyword matched, which keeps the access inside the string.
	if ((strncmp(q, "quorlantest", 11) || !isspace((unsigned char)q[11])) &&
	    (strncmp(q, "qtest", 5) || !isspace((unsigned char)q[5]))) {
		fprintf(stderr,
		    "File \"%s\" doesn't start with 'qtest' or 'quorlantest'\n",
		    fn);
		free(p);
		file_error();
		return;
	}
	tp = static_cast<struct qtc_tst *>(calloc(1, sizeof *tp));
	QCHECK_NN(tp);
	tp->magic = TST_MAGIC;
	tp->filename = strdup(fn);
	QCHECK_NN(tp->filename);
	// The test takes over the whole buffer, leading comments included, and job_free releases it.
	tp->script = p;
	tp->ntodo = (unsigned)ntest;
	tp->nwait = (unsigned)ntest;
	*tst_tail = tp;
	tst_tail = &tp->next;
}

/* Build-tree mode ----------------------------------------------------*/

// The value of `name` in an autotools Makefile: from the first "/" after
// it to the end of its line.
static char *
top_dir_makefile(const char *makefile, const char *name)
{
	const char *b, *e;
	char *r;

	// The callers' names begin with a newline, which ties the match to the start of a line. The
	// searches below start at b + 1, or that newline would be taken for the end of the line.
	// "\nabs_top_srcdir = /src/q\n" gives "/src/q".
	b = strstr(makefile, name);
	if (b == nullptr) {
		fprintf(stderr, "could not find '%s' in Makefile\n", name);
		return (nullptr);
	}
	e = strchr(b + 1, '\n');
	if (e == nullptr) {
		fprintf(stderr, "No NL after '%s' in Makefile\n", name);
		return (nullptr);
	}
	b = strchr(b + 1, '/');
	// A slash beyond the newline belongs to another line, so this variable has no absolute path.
	if (b == nullptr || b > e) {
		fprintf(stderr, "No '/' after '%s' in Makefile\n", name);
		return (nullptr);
	}
	r = strndup(b, (size_t)(e - b));
	QCHECK_NN(r);
	return (r);
}

// The value of `name` ("NAME:TYPE=") in a CMake cache: the rest of its line.
static char *
top_dir_cmake(const char *cache, const char *name)
{
	const char *b, *e;
	size_t l = strlen(name);
	char *r;

	// Goes line by line, with e at the start of the next line and e - 1 on the newline. A last
	// line without a newline leaves e null, which ends the loop after it.
	for (b = cache; b != nullptr && *b != '\0'; b = e) {
		e = strchr(b, '\n');
		if (e != nullptr)
			e++;
		if (strncmp(b, name, l))
			continue;
		b += l;
		r = strndup(b, e == nullptr ? strlen(b) : (size_t)(e - 1 - b));
		QCHECK_NN(r);
		// Only an absolute path is accepted; any other value is reported as not found.
		if (*r == '/')
			return (r);
		free(r);
		break;
	}
	fprintf(stderr, "could not find '%s' in CMakeCache.txt\n", name);
	return (nullptr);
}

static char *
build_path(const char *top, const char *sub, const char *prefix)
{
	// Joins with colons the directories in top/sub whose names begin with prefix, in the order
	// readdir gives them. With top "/b", sub "bin" and prefix "quorlan" the result may be
	// "/b/bin/quorland:/b/bin/quorlantest". A directory that cannot be opened ends the program.
	struct qsb *qsb;
	struct dirent *de;
	struct stat st;
	char dir[PATH_MAX], path[PATH_MAX];
	const char *sep = "";
	DIR *d;
	char *r;

	(void)snprintf(dir, sizeof dir, "%s%s%s/", top, *sub ? "/" : "", sub);
	d = opendir(dir);
	if (d == nullptr) {
		fprintf(stderr, "Cannot open directory %s: %s\n", dir,
		    strerror(errno));
		exit(2);
	}
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	while ((de = readdir(d)) != nullptr) {
		if (strncmp(de->d_name, prefix, strlen(prefix)))
			continue;
		(void)snprintf(path, sizeof path, "%s%s%s/%s", top, "/", sub,
		    de->d_name);
		// Plain files that share the prefix are left out, while stat lets symbolic links to
		// directories count.
		if (stat(path, &st) || !S_ISDIR(st.st_mode))
			continue;
		QSB_printf(qsb, "%s%s", sep, path);
		sep = ":";
	}
	(void)closedir(d);
	QCHECK_Z(QSB_finish(qsb));
	r = strdup(QSB_data(qsb));
	QCHECK_NN(r);
	QSB_destroy(&qsb);
	return (r);
}

static void
prepend_path(const char *dirs)
{
	struct qsb *qsb;

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	QSB_printf(qsb, "%s:%s", dirs, getenv("PATH") ? getenv("PATH") : "");
	QCHECK_Z(QSB_finish(qsb));
	// setenv copies the value, so the buffer can be destroyed afterwards.
	QCHECK_Z(setenv("PATH", QSB_data(qsb), 1));
	QSB_destroy(&qsb);
}

#ifndef QUORLANTEST_INSTALL_LIBDIR
#define QUORLANTEST_INSTALL_LIBDIR	"lib"
#endif

// Without -i the programs of the driver's own tree come first on PATH, so
// a script runs them without any set-up: a build tree's
// (<build>/bin/<program>/; -i adds its modules) or an installed tree's
// (<prefix>/sbin and <prefix>/bin). An installed tree keeps the modules
// only tests import (example, qtc, debug) apart from the others: its
// daemons look in both.
static void
self_mode(void)
{
	char dir[PATH_MAX], top[PATH_MAX], *p, *bins;
	std::string probe;

	// Without a readable link to the running program, PATH stays as the user set it.
	if (realpath("/proc/self/exe", dir) == nullptr)
		return;
	p = strrchr(dir, '/');
	if (p == nullptr || p == dir)
		return;
	*p = '\0';
	// A build tree: <build>/bin/quorlantest/quorlantest.
	probe = std::string(dir) + "/../..";
	if (realpath(probe.c_str(), top) != nullptr &&
	    access((std::string(top) + "/CMakeCache.txt").c_str(), R_OK) == 0) {
		bins = build_path(top, "bin", "quorlan");
		prepend_path(bins);
		free(bins);
		return;
	}
	// An installed tree: <prefix>/bin/quorlantest.
	probe = std::string(dir) + "/../sbin/quorland";
	if (access(probe.c_str(), X_OK) == 0) {
		QCHECK(asprintf(&bins, "%s/../sbin:%s", dir, dir) > 0);
		prepend_path(bins);
		free(bins);
		// A qmod_path given with -p is the user's to keep.
		if (strstr(QSB_data(params_qsb), "qmod_path=") ==
		    nullptr &&
		    realpath((std::string(dir) + "/..").c_str(), top) !=
		    nullptr) {
			// Replaces any earlier value, which is freed first. Reading params_qsb above needs it
			// finished, so this function must run after the options are complete.
			free(qmod_path);
			QCHECK(asprintf(&qmod_path, "%s/%s/quorlan/qmods:"
			    "%s/%s/quorlan/test-qmods", top,
			    QUORLANTEST_INSTALL_LIBDIR, top,
			    QUORLANTEST_INSTALL_LIBDIR) > 0);
		}
	}
}

static void
i_mode(void)
{
	// Finds the build and source directories from files in the current directory, then defines
	// macros, PATH and the module path from them. The cache decides: when it is present the
	// Makefile is not tried, and a missing entry ends the program.
	char *file, *topbuild = nullptr, *topsrc = nullptr, *bins;

	// A CMake build tree has a cache and no autotools Makefile.
	file = QFIL_readfile(nullptr, "CMakeCache.txt", nullptr);
	if (file != nullptr) {
		topbuild = top_dir_cmake(file, "CMAKE_CACHEFILE_DIR:INTERNAL=");
		if (topbuild != nullptr)
			topsrc = top_dir_cmake(file,
			    "CMAKE_HOME_DIRECTORY:INTERNAL=");
	} else {
		file = QFIL_readfile(nullptr, "Makefile", nullptr);
		if (file == nullptr) {
			fprintf(stderr, "No Makefile to search for -i flag.\n");
			exit(2);
		}
		topbuild = top_dir_makefile(file, "\nabs_top_builddir");
		if (topbuild != nullptr)
			topsrc = top_dir_makefile(file, "\nabs_top_srcdir");
	}
	free(file);
	if (topbuild == nullptr || topsrc == nullptr)
		exit(2);
	extmacro_def("topbuild", nullptr, "%s", topbuild);
	extmacro_def("topsrc", nullptr, "%s", topsrc);

	bins = build_path(topbuild, "bin", "quorlan");
	prepend_path(bins);
	free(bins);

	qmod_path = build_path(topbuild, "qmod", ".libs");
	// Inherited by the programs that tests start. Where jemalloc is the allocator, it fills memory
	// with junk and aborts on its own warnings, which brings memory errors to light.
	QCHECK_Z(setenv("MALLOC_CONF", "abort:true,junk:true", 1));
	free(topbuild);
	free(topsrc);
}

/* Local addresses ----------------------------------------------------*/

static void
ip_magic(void)
{
	struct suckaddr *sua;
	char abuf[256], pbuf[256];
	int fd = -1;

	// Port "0" lets the kernel pick a free port, which QTCP_myname reads back below.
	sua = QSS_ResolveOne(nullptr, "127.0.0.1", "0", AF_UNSPEC,
	    SOCK_STREAM, 0);
	if (sua != nullptr) {
		fd = QTCP_bind(sua, nullptr);
		free(sua);
	}
	// Hosts without a usable IPv4 loopback get whatever address localhost resolves to.
	if (fd < 0) {
		sua = QSS_ResolveFirst(nullptr, "localhost", "0", AF_UNSPEC,
		    SOCK_STREAM, 0);
		QCHECK_NN(sua);
		fd = QTCP_bind(sua, nullptr);
		free(sua);
	}
	QCHECK(fd >= 0);
	bad_backend_fd = fd;
	QTCP_myname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
	extmacro_def("localhost", nullptr, "%s", abuf);
	// A colon means an IPv6 address, which needs brackets to keep it apart from the port: "::1"
	// becomes "[::1]:0".
	if (strchr(abuf, ':') != nullptr) {
		extmacro_def("bad_backend", nullptr, "[%s]:%s", abuf, pbuf);
		extmacro_def("listen_addr", nullptr, "[%s]:0", abuf);
		QCHECK(asprintf(&default_listen_addr, "[%s]:0", abuf) > 0);
	} else {
		extmacro_def("bad_backend", nullptr, "%s:%s", abuf, pbuf);
		extmacro_def("listen_addr", nullptr, "%s:0", abuf);
		QCHECK(asprintf(&default_listen_addr, "%s:0", abuf) > 0);
	}
	// From the range reserved for documentation, so no real host should answer there.
	extmacro_def("bad_ip", nullptr, "%s", "192.0.2.255");
}

/* Removing temporary directories -------------------------------------*/

// Runs "rm -rf -- path" without a shell, so no character of the path is
// ever interpreted; true when it exited 0.
static bool
rm_rf(const char *path)
{
	// "--" keeps a path that starts with a dash from being read as an option.
	const char *argv[] = { "rm", "-rf", "--", path, nullptr };
	int status;
	pid_t pid;

	pid = fork();
	QCHECK(pid >= 0);
	if (pid == 0) {
		execvp(argv[0], const_cast<char *const *>(argv));
		// Reached only when rm could not be run; the status makes the caller see a failure.
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0)
		QCHECK(errno == EINTR);
	return (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void
cleaner_setup(void)
{
	int p[2], status;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t l;
	FILE *fi;

	QCHECK_Z(pipe(p));
	cleaner_pid = fork();
	QCHECK(cleaner_pid >= 0);
	if (cleaner_pid == 0) {
		// The helper must drop its own copy of the write end, or it would never see end of file.
		QCHECK_Z(close(p[1]));
		(void)nice(1);
		fi = fdopen(p[0], "r");
		QCHECK_NN(fi);
		while ((l = getline(&line, &cap, fi)) > 0) {
			// The protocol is one path per line. A path outside the temporary directory prefix
			// stops the helper before anything is removed.
			QCHECK(line[l - 1] == '\n');
			line[l - 1] = '\0';
			QCHECK(!strncmp(line, tmppath, strlen(tmppath)));
			QCHECK(rm_rf(line));
		}
		_exit(0);
	}
	QCHECK_Z(close(p[0]));
	cleaner_fd = p[1];
	(void)status;
}

static void
cleaner_do(const char *dirname)
{
	struct qsb *qsb;

	QCHECK(!strncmp(dirname, tmppath, strlen(tmppath)));
	// With the helper, the path is only queued and the directory may still exist on return.
	// Without it, the removal is complete on return.
	if (cleaner_pid > 0) {
		qsb = QSB_new_auto();
		QCHECK_NN(qsb);
		QSB_printf(qsb, "%s\n", dirname);
		QCHECK_Z(QSB_finish(qsb));
		QCHECK_Z(QSB_tofile(qsb, cleaner_fd));
		QSB_destroy(&qsb);
		return;
	}
	QCHECK(rm_rf(dirname));
}

static void
cleaner_finish(void)
{
	int status;

	if (cleaner_pid <= 0)
		return;
	// Closing the write end gives the helper end of file once it has handled the queued paths, so
	// waiting for it means they are all done. Nothing may be queued after this.
	QCHECK_Z(close(cleaner_fd));
	cleaner_fd = -1;
	while (waitpid(cleaner_pid, &status, 0) < 0)
		QCHECK(errno == EINTR);
	QCHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	cleaner_pid = 0;
}

/* Log buffers --------------------------------------------------------*/

static struct buf *
get_buf(void)
{
	struct buf *bp;

	bp = free_bufs;
	if (bp != nullptr) {
		free_bufs = bp->next;
		QSB_clear(bp->diag);
	} else {
		bp = static_cast<struct buf *>(calloc(1, sizeof *bp));
		QCHECK_NN(bp);
		bp->magic = BUF_MAGIC;
		bp->bufsiz = qtc_bufsiz;
		// The shared mapping lets the parent read what the child logged, even when the child was
		// killed. The address is the same on both sides of the fork.
		bp->buf = static_cast<char *>(mmap(nullptr, bp->bufsiz,
		    PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0));
		QCHECK(bp->buf != MAP_FAILED);
		bp->diag = QSB_new_auto();
		QCHECK_NN(bp->diag);
	}
	bp->next = nullptr;
	// Recycled memory still holds the previous log, and job_text depends on a zero byte to find
	// the end of the new one.
	memset(bp->buf, 0, bp->bufsiz);
	return (bp);
}

static void
rel_buf(struct buf **bpp)
{
	struct buf *bp;

	QTAKE_OBJ_NN(bp, bpp, BUF_MAGIC);
	// The mapping and the diag buffer are kept for the next job rather than freed.
	bp->next = free_bufs;
	free_bufs = bp;
}

/* Jobs ---------------------------------------------------------------*/

static void
job_unlink(struct qtc_job *jp)
{
	struct qtc_job **pp;

	// Walks the links rather than the jobs, so the first job needs no special case.
	for (pp = &jobs; *pp != nullptr; pp = &(*pp)->next) {
		if (*pp == jp) {
			*pp = jp->next;
			return;
		}
	}
	QWRONG("job not on the list");
}

// Reaps the job's child and closes its pipe; the wait status.
static int
job_reap(struct qtc_job *jp)
{
	int status;

	// Blocks until the child has exited, so it is called after end of file or after a kill.
	while (wait4(jp->child, &status, 0, nullptr) < 0)
		QCHECK(errno == EINTR);
	QCHECK_Z(close(jp->fd));
	jp->fd = -1;
	return (status);
}

// The test's log buffer followed by what the child wrote, into cbqsb.
static void
job_text(const struct qtc_job *jp)
{
	const char *log = jp->bp->buf;
	size_t l = strlen(log);

	QSB_clear(cbqsb);
	// The log is taken as a string, so it must end in a zero byte. A newline is added if the log
	// lacks one, so that the prefixed output starts on its own line.
	QSB_cat(cbqsb, log);
	if (l == 0 || log[l - 1] != '\n')
		QSB_putc(cbqsb, '\n');
	QCHECK_Z(QSB_finish(jp->bp->diag));
	QSB_quote_pfx(cbqsb, "*    diag  0.0 ", QSB_data(jp->bp->diag), -1,
	    QSB_QUOTE_NONL);
	QCHECK_Z(QSB_finish(cbqsb));
}

// Keeps the directory with its LOG, or removes it.
static void
job_temp(const struct qtc_job *jp, bool failed)
{
	struct qsb *fn;
	int fd;

	// 2 comes from -L and always keeps the directory, 1 comes from -l and keeps it for a failure.
	// The LOG is written from cbqsb, so job_text must have run for this same job just before.
	if (leave_temp == 2 || (leave_temp == 1 && failed)) {
		fn = QSB_new_auto();
		QCHECK_NN(fn);
		QSB_printf(fn, "%s/LOG", jp->tmpdir);
		QCHECK_Z(QSB_finish(fn));
		fd = open(QSB_data(fn), O_WRONLY | O_CREAT | O_TRUNC, 0640);
		QCHECK(fd >= 0);
		QCHECK_Z(QSB_tofile(cbqsb, fd));
		QCHECK(write(fd, "\n", 1) == 1);
		QCHECK_Z(close(fd));
		QSB_destroy(&fn);
	} else {
		cleaner_do(jp->tmpdir);
	}
}

static void
job_free(struct qtc_job *jp)
{
	struct qtc_tst *tp = jp->tst;

	free(jp->tmpdir);
	jp->magic = 0;
	free(jp);
	// With -n 3 the first two finished runs leave the test alone, as it may still be queued or
	// running, and the third frees it.
	if (--tp->nwait > 0)
		return;
	free(tp->script);
	free(tp->filename);
	tp->magic = 0;
	free(tp);
}

// Without -k the first failure ends the run: the jobs still running are
// killed with their process groups and reaped, and their directories are
// kept or removed as for a failed test.
[[noreturn]] static void
exit_early(void)
{
	struct qtc_job *jp;

	while ((jp = jobs) != nullptr) {
		jobs = jp->next;
		// A negative number addresses the process group that the child made for itself. ESRCH only
		// means that no process is left in it.
		if (kill(-jp->child, SIGKILL))
			QCHECK(errno == ESRCH);
		(void)job_reap(jp);
		job_text(jp);
		job_temp(jp, true);
	}
	// Waits for removals already queued, so the run does not end with directories half removed.
	cleaner_finish();
	exit(2);
}

// The verdict of a finished job; the pipe is closed and the child reaped.
static void
job_end(struct qtc_job *jp, int status)
{
	// Runs once per job. Both events are stopped before the job is freed, and the text is copied
	// before the log buffer goes back for reuse. The count drops first, which lets the main loop
	// start another test.
	double elapsed = QTIM_mono() - jp->t0;
	bool failed;
	int code;

	njob--;
	job_unlink(jp);
	QEV_Stop(vb, jp->ev);
	free(jp->ev);
	QEV_Stop(vb, jp->evt);
	free(jp->evt);

	// Exit status 0 is a pass, 1 a skip, and anything higher a failure.
	code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
	// A child ended by a signal failed, whatever the signal's number.
	failed = WIFSIGNALED(status) || code > 1;
	job_text(jp);
	rel_buf(&jp->bp);

	// At level 0 no logs are written, at 1 those of failed tests, at 2 all of them. The line
	// naming a failed test is printed at every level.
	if ((failed && qtc_verbosity >= 1) || qtc_verbosity == 2)
		QCHECK_Z(QSB_tofile(cbqsb, STDOUT_FILENO));

	if (failed)
		qtc_fail++;
	else if (code == 1)
		qtc_skip++;
	else
		qtc_good++;

	job_temp(jp, failed);

	if (jp->killed)
		printf("#    top  TEST %s TIMED OUT (kill -9)\n",
		    jp->tst->filename);
	if (failed) {
		printf("#    top  TEST %s FAILED (%.3f)", jp->tst->filename,
		    elapsed);
		if (WIFSIGNALED(status))
			printf(" signal=%d\n", WTERMSIG(status));
		else
			printf(" exit=%d\n", WEXITSTATUS(status));
		if (!qtc_continue) {
			// This job is already off the list and its directory dealt with, so exit_early sees
			// only the others.
			job_free(jp);
			exit_early();
		}
	} else if (qtc_verbosity >= 1) {
		printf("#    top  TEST %s %s (%.3f)\n", jp->tst->filename,
		    code == 0 ? "passed" : "skipped", elapsed);
	}
	job_free(jp);
}

static int
tst_cb(struct qev *e, int what)
{
	struct qtc_job *jp;
	char buf[8192];
	ssize_t i;

	// Serves both events of a job: what is 0 for the time limit, anything else means the pipe has
	// something to read or was closed.
	QCAST_OBJ_NN(jp, static_cast<struct qtc_job *>(e->priv), JOB_MAGIC);
	if (what == 0) {
		// The child's group may be gone while a process that left it
		// still holds the pipe: kill again, and at the second expiry
		// stop waiting for end of file.
		if (kill(-jp->child, SIGKILL))
			QCHECK(errno == ESRCH);
		// The first expiry only kills, and the end of file that normally follows finishes the job.
		// With the default 60 seconds, a pipe that stays open is given up after about 120.
		if (!jp->killed) {
			jp->killed = 1;
			return (0);
		}
		job_end(jp, job_reap(jp));
		return (0);
	}
	i = read(jp->fd, buf, sizeof buf);
	if (i > 0) {
		QSB_bcat(jp->bp->diag, buf, i);
		return (0);
	}
	// A failed read is not the end of the job; the next event tries again.
	if (i < 0)
		return (0);
	// End of file: every process that held the write end has closed it or exited.
	job_end(jp, job_reap(jp));
	return (0);
}

static void
start_test(void)
{
	struct qtc_tst *tp;
	struct qtc_job *jp;
	int p[2];
	pid_t pid;

	tp = tst_head;
	QCHECK_OBJ_NN(tp, TST_MAGIC);
	QCHECK(tp->ntodo > 0);
	tst_head = tp->next;
	// Without this, the next append would write into the entry just removed and the queue would
	// lose it.
	if (tst_head == nullptr)
		tst_tail = &tst_head;
	tp->next = nullptr;
	// A test with runs left goes to the back, so files A and B with -n 2 run as A, B, A, B.
	if (--tp->ntodo > 0) {
		*tst_tail = tp;
		tst_tail = &tp->next;
	}

	jp = static_cast<struct qtc_job *>(calloc(1, sizeof *jp));
	QCHECK_NN(jp);
	jp->magic = JOB_MAGIC;
	jp->tst = tp;
	jp->bp = get_buf();
	QCHECK(asprintf(&jp->tmpdir, "%s/qtc.%d.%08x", tmppath, (int)getpid(),
	    (unsigned)random()) > 0);
	// An existing directory makes this fail, so a job never works in one that was already there.
	QCHECK_Z(mkdir(jp->tmpdir, 0755));

	QCHECK_Z(pipe(p));
	// Were the pipe on one of the standard descriptors, the dup2 calls in the child could
	// overwrite it.
	QCHECK(p[0] > STDERR_FILENO);
	QCHECK(p[1] > STDERR_FILENO);
	jp->t0 = QTIM_mono();
	pid = fork();
	QCHECK(pid >= 0);
	if (pid == 0) {
		if (cleaner_fd >= 0)
			(void)close(cleaner_fd);
		// Its own process group lets the parent kill the child together with the processes it
		// started.
		QCHECK_Z(setpgid(getpid(), 0));
		QFIL_null_fd(STDIN_FILENO);
		QCHECK(dup2(p[1], STDOUT_FILENO) == STDOUT_FILENO);
		QCHECK(dup2(p[1], STDERR_FILENO) == STDERR_FILENO);
		// Also closes the pipes of other jobs inherited through the fork. A copy left open here
		// would hold back the end of file of those jobs.
		QSUB_closefrom(STDERR_FILENO + 1);
		// Actor threads may still run: no static destructors.
		_exit(exec_file(tp->filename, tp->script, jp->tmpdir,
		    jp->bp->buf, (unsigned)jp->bp->bufsiz));
	}
	// The parent must not keep the write end, or the end of file that finishes the job would never
	// come.
	QCHECK_Z(close(p[1]));
	jp->child = pid;
	jp->fd = p[0];

	jp->ev = QEV_Alloc();
	QCHECK_NN(jp->ev);
	jp->ev->fd = p[0];
	jp->ev->fd_flags = POLLIN | POLLERR | POLLHUP;
	jp->ev->callback = tst_cb;
	jp->ev->priv = jp;
	QCHECK_Z(QEV_Start(vb, jp->ev));

	jp->evt = QEV_Alloc();
	QCHECK_NN(jp->evt);
	// The limit applies to each run, not to the whole set of files.
	jp->evt->timeout = qtc_maxdur;
	jp->evt->callback = tst_cb;
	jp->evt->priv = jp;
	QCHECK_Z(QEV_Start(vb, jp->evt));

	jp->next = jobs;
	jobs = jp;
	njob++;
}

/* Main ---------------------------------------------------------------*/

static unsigned long
num_opt(const char *arg)
{
	// Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
	return (strtoul(arg, nullptr, 0));
}

int
qtc_main(int argc, char **argv)
{
	static const char optstring[] = "b:CD:hij:kLln:p:qt:v";
	int ch, i, ntest = 1, nstart = 0;
	char cwd[PATH_MAX], *p;
	uint64_t bufsiz;

	argv0 = strrchr(argv[0], '/');
	argv0 = argv0 == nullptr ? argv[0] : argv0 + 1;
	VCS_LongOptions(argc, argv, optstring, "quorlantest",
	    [] { usage(0); });
	tmppath = getenv("TMPDIR");
	if (tmppath == nullptr)
		tmppath = "/tmp";

	extmacro_def("pkg_version", nullptr, "%s", QVCS_PACKAGE_VERSION);
	extmacro_def("pkg_branch", nullptr, "%s", QVCS_PACKAGE_BRANCH);
	QCHECK_NN(getcwd(cwd, sizeof cwd));
	extmacro_def("pwd", nullptr, "%s", cwd);
	extmacro_def("date", macro_func_date, nullptr);
	extmacro_def("string", macro_func_string, nullptr);

	params_qsb = QSB_new_auto();
	QCHECK_NN(params_qsb);
	p = getenv("QTEST_DURATION");
	// The first variable wins over the second, and -t, read later, overrides both.
	if (p == nullptr)
		p = getenv("QUORLANTEST_DURATION");
	if (p != nullptr)
		qtc_maxdur = strtoul(p, nullptr, 10);
	QRND_SeedAll();
	cbqsb = QSB_new_auto();
	QCHECK_NN(cbqsb);
	// Unbuffered, so a forked child has no pending output to repeat, and printf lines stay in
	// order with logs written straight to the descriptor.
	setbuf(stdout, nullptr);
	setbuf(stderr, nullptr);

	while ((ch = getopt(argc, argv, optstring)) != -1) {
		switch (ch) {
		case 'b':
			// A null result means success; otherwise the size could not be parsed.
			if (QNUM_2bytes(optarg, &bufsiz, 0) != nullptr) {
				fprintf(stderr, "Cannot parse b opt '%s'\n",
				    optarg);
				exit(2);
			}
			// The size is kept as an unsigned, so 4294967296 is refused rather than cut down to 0.
			if (bufsiz > 0xffffffffULL) {
				fprintf(stderr, "Invalid b opt '%s'\n", optarg);
				exit(2);
			}
			qtc_bufsiz = (unsigned)bufsiz;
			break;
		case 'C':
			cleaner_pid = cleaner_pid == 0 ? -1 : 0;
			break;
		case 'D':
			p = strchr(optarg, '=');
			if (p == nullptr) {
				fprintf(stderr, "Cannot parse D opt '%s'\n",
				    optarg);
				exit(2);
			}
			*p++ = '\0';
			extmacro_def(optarg, nullptr, "%s", p);
			break;
		case 'h':
			usage(0);
		case 'i':
			iflg = 1;
			break;
		case 'j':
			npar = (int)num_opt(optarg);
			break;
		case 'k':
			qtc_continue = !qtc_continue;
			break;
		case 'L':
			leave_temp = 2;
			break;
		case 'l':
			leave_temp = 1;
			break;
		case 'n':
			ntest = (int)num_opt(optarg);
			break;
		case 'p':
			// Collected as one piece of command line, each value quoted so that blanks or quotes
			// in it do not split it.
			QSB_cat(params_qsb, " -p ");
			QSB_quote(params_qsb, optarg, -1, 0);
			break;
		case 'q':
			if (qtc_verbosity > 0)
				qtc_verbosity--;
			break;
		case 't':
			qtc_maxdur = (double)num_opt(optarg);
			break;
		case 'v':
			if (qtc_verbosity < 2)
				qtc_verbosity++;
			break;
		default:
			usage(1);
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		usage(1);
	// Files are read only after all options, so -k and -n apply wherever they stood among them.
	for (i = 0; i < argc; i++)
		read_file(argv[i], ntest);
	// Finished even when no -p was given, since self_mode and later users read its data.
	QCHECK_Z(QSB_finish(params_qsb));

	ip_magic();
	if (iflg)
		i_mode();
	else
		self_mode();

	vb = QEV_New();
	QCHECK_NN(vb);
	// -C marks the cleaner wanted with -1 until it runs.
	if (cleaner_pid < 0) {
		cleaner_pid = 0;
		cleaner_setup();
	}

	// Fills the free slots first and waits for events only when npar jobs are running.
	while (tst_head != nullptr) {
		if (njob < npar) {
			start_test();
			// Spreads out the first batch: with -j 4, the first three starts are each followed by
			// a random pause below 0.1 seconds. Later starts follow a finished job and need none.
			if (++nstart < npar)
				(void)usleep((useconds_t)(random() % 100000));
		} else {
			(void)QEV_Once(vb);
		}
	}
	// The queue is empty but jobs may still run. Each has its events registered until job_end, so
	// this goes on until the last one is done.
	while (QEV_Once(vb) == 1)
		continue;

	cleaner_finish();
	QCHECK_Z(close(bad_backend_fd));
	if (qtc_continue)
		fprintf(stderr, "%d tests failed, %d tests skipped, "
		    "%d tests passed\n", qtc_fail, qtc_skip, qtc_good);
	if (qtc_fail)
		return (1);
	// 77 is the status automake's test harness takes as skipped. It is used only when nothing
	// passed or failed, so 3 skipped and 1 passed gives 0.
	if (qtc_skip && !qtc_good)
		return (77);
	return (0);
}
