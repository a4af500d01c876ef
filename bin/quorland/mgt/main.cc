// quorland's entry as the manager process: the command line and its checks,
// the start-up order, daemonising, pid and secret files, the event loop and
// the orderly stop.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <glob.h>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qas.h"
#include "qvcs.h"
#include "qav.h"
#include "qcc.h"
#include "qcli.h"
#include "qcls.h"
#include "qct.h"
#include "qev.h"
#include "qfil.h"
#include "qin.h"
#include "qpf.h"
#include "qrcd.h"
#include "qqueue.h"
#include "qrnd.h"
#include "qsa.h"
#include "qsb.h"
#include "qsc.h"
#include "qsha256.h"
#include "qsub.h"
#include "qstv.h"
#include "qtim.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

static const char opt_spec[] = "?a:b:CdE:f:Fh:i:I:j:l:M:n:P:p:r:S:s:T:t:VW:x:";

// The long options, read wherever the short ones are; their values lie
// above every option letter.
enum { OPT_CHECK = 0x100, OPT_HELP, OPT_VERSION };
static const struct option long_opts[] = {
	{ "check", no_argument, nullptr, OPT_CHECK },
	{ "help", no_argument, nullptr, OPT_HELP },
	{ "version", no_argument, nullptr, OPT_VERSION },
	{ nullptr, 0, nullptr, 0 },
};

// What the waiting daemon parent reads for "the manager is up".
static const uint32_t DAEMON_OK = 0x2246988a;

struct arg_list {
	unsigned			magic;
#define ARG_LIST_MAGIC			0x7b0d1bc4
	char				arg[2];
	char				*val;
	QTAILQ_ENTRY(arg_list)		list;
	void				*priv;
};
static QTAILQ_HEAD(, arg_list) arglist = QTAILQ_HEAD_INITIALIZER(arglist);

struct f_arg {
	unsigned			magic;
#define F_ARG_MAGIC			0x840649a8
	char				*farg;
	char				*src;
};

static int I_fd = -1;
static int daemon_fd = -1;
static char *secret_path;
// The origin of the program -b makes, in messages.
static const char b_origin[] = "<-b argument>";
static struct qfil_path *qcl_search;


static struct arg_list *
arg_list_add(char letter, const char *val)
{
	struct arg_list *alp;

	alp = (struct arg_list *)calloc(1, sizeof *alp);
	QCHECK_NN(alp);
	alp->magic = ARG_LIST_MAGIC;
	alp->arg[0] = letter;
	alp->arg[1] = '\0';
	if (val != nullptr) {
		alp->val = strdup(val);
		QCHECK_NN(alp->val);
	}
	QTAILQ_INSERT_TAIL(&arglist, alp, list);
	return (alp);
}

static unsigned
arg_list_count(char letter)
{
	struct arg_list *alp;
	unsigned n = 0;

	QTAILQ_FOREACH(alp, &arglist, list)
		if (alp->arg[0] == letter)
			n++;
	return (n);
}

/*--------------------------------------------------------------------*/

// Names what getopt refused before the usage; "-?" asks for the usage only
// (getopt leaves optopt 0 for an option it knows). arg is the word getopt
// finished with this time, if it finished one: a long option it refused
// (optopt 0 when unknown, its value when given an argument) is named by
// it.
static void
mgt_bad_option(int opt, const char *arg)
{
	const char *p;

	if ((opt == 0 || opt > 0xff) && arg != nullptr &&
	    !strncmp(arg, "--", 2) && arg[2] != '\0') {
		p = strchr(arg, '=');
		if (opt != 0 && p != nullptr)
			fprintf(stderr, "Error: Option %.*s takes no argument\n",
			    (int)(p - arg), arg);
		else
			fprintf(stderr, "Error: Unknown option %s\n", arg);
		return;
	}
	if (opt == '?' || opt <= 0 || opt > 0xff)
		return;
	p = strchr(opt_spec, opt);
	if (opt != ':' && p != nullptr && p[1] == ':')
		fprintf(stderr, "Error: Option -%c requires an argument\n", opt);
	else
		fprintf(stderr, "Error: Unknown option -%c\n", opt);
}

static void
usage_text(void)
{
	// A null left column starts a section heading; the rows with only a
	// left column print raw lines.
	static const char * const rows[][2] = {
		{ nullptr, "\nBasic options:" },
		{ "-a [<name>=]address[:port][,proto]",
		    "HTTP listen address and port" },
		{ "   [,user=<u>][,group=<g>]",
		    "Can be specified multiple times." },
		{ "   [,mode=<m>]", "  default: \":80,HTTP\"" },
		{ "", "Proto can be \"PROXY\" or \"HTTP\" (default)" },
		{ "", "user, group and mode set permissions for" },
		{ "", "  a Unix domain socket." },
		{ "-b none", "No backend" },
		{ "-b [addr[:port]|path]", "Backend address and port" },
		{ "", "  or socket file path" },
		{ "", "  default: \":80\"" },
		{ "-f qclfile", "QCL program" },
		{ "", "Can be specified multiple times." },
		{ "-n dir", "Working directory" },
		{ "\x01", nullptr },
		{ nullptr,
		    "\n-b can be used only once, and not together with -f" },
		{ nullptr, "\nDocumentation options:" },
		{ "-?", "Prints this usage message" },
		{ "--help", "Prints this usage message" },
		{ "", "  on standard output, status 0" },
		{ "--version", "Prints the version, as -V does" },
		{ "-x parameter", "Parameter documentation" },
		{ "-x qsl", "QSL record documentation" },
		{ "-x cli", "CLI command documentation" },
		{ "-x builtin", "Builtin QCL program" },
		{ "-x optstring", "List of getopt options" },
		{ nullptr, "\nOperations options:" },
		{ "-F", "Run in foreground" },
		{ "-T address[:port]", "CLI address" },
		{ "", "Can be specified multiple times." },
		{ "-M address:port", "Reverse CLI destination" },
		{ "", "Can be specified multiple times." },
		{ "-P file", "PID file" },
		{ "-i identity", "Identity of quorlan instance" },
		{ "-I clifile", "Initialization CLI commands" },
		{ "-E extension", "Load extension" },
		{ nullptr, "\nTuning options:" },
		{ "-t TTL", "Default TTL" },
		{ "-p param=value", "set parameter" },
		{ "", "Can be specified multiple times." },
		{ "-s [name=]kind[,options]", "Storage specification" },
		{ "", "Can be specified multiple times." },
		{ "", "  -s default (=malloc)" },
		{ "", "  -s malloc" },
		{ "", "  -s file" },
		{ "-l qsl", "Size of shared memory log" },
		{ "", "  qsl: space for QSL records [80m]" },
		{ nullptr, "\nSecurity options:" },
		{ "-r param[,param...]", "Set parameters read-only from CLI" },
		{ "", "Can be specified multiple times." },
		{ "-S secret-file", "Secret file for CLI authentication" },
		{ "-j jail[,options]", "Jail specification" },
		{ "", "  -j unix" },
		{ "", "  -j none" },
		{ nullptr, "\nAdvanced/Dev/Debug options:" },
		{ "-d", "debug mode" },
		{ "", "Stay in foreground, CLI on stdin." },
		{ "-C", "Output QCL code compiled to C language" },
		{ "--check", "Only compile the -f or -b program" },
		{ "", "  and print the compilers' messages" },
		{ "-V", "version" },
		{ "-h kind[,options]", "Hash specification" },
		{ "-W waiter", "Waiter implementation" },
	};
	char *dn;

	printf("Usage: quorland [options]\n");
	for (const auto &r : rows) {
		if (r[0] == nullptr) {
			printf("%s\n", r[1]);
		} else if (r[1] == nullptr) {
			dn = QIN_n_Arg(nullptr);
			QCHECK_NN(dn);
			printf("  %-28s # %s  default: %s\n", "", "", dn);
			free(dn);
		} else {
			printf("  %-28s # %s\n", r[0], r[1]);
		}
	}
}

[[noreturn]] static void
usage(void)
{
	usage_text();
	exit(2);
}

/*--------------------------------------------------------------------
 * Pid files.  Only the manager removes them; a handle already removed is
 * null.
 *
 * Whether a manager of the instance runs is decided by a lock of its own,
 * on a file only the manager's user may open: any local user may open
 * "_.pid" (0644) and hold its lock, and would otherwise keep the instance
 * from starting after a crash, named by a manager long gone.  That lock
 * is held until the manager's process has gone, drain of trees set aside
 * included; "_.pid" is made anew under it, so no lock a user took on an
 * earlier one counts.
 */

static const char instance_lock[] = "_.instance_lock";
static struct qpf_fh *instance_pfh;

static void
mgt_pidfiles_remove(void)
{
	struct arg_list *alp;

	if ((long)getpid() != heritage.mgt_pid)
		return;
	// None open (an exit before they were, or after they went): the jail
	// may not even be set up.
	if (instance_pfh == nullptr)
		return;
	// They were made at level FILE, in directories the jail user may not
	// write.
	qj_level lvl(JAIL_MASTER_FILE);
	QTAILQ_FOREACH(alp, &arglist, list) {
		if (alp->arg[0] != 'P' || alp->priv == nullptr)
			continue;
		(void)QPF_Remove((struct qpf_fh *)alp->priv);
		alp->priv = nullptr;
	}
	// Last: while it is held, no other manager starts on what this one
	// still owns.
	(void)QPF_Remove(instance_pfh);
	instance_pfh = nullptr;
}

// The instance's lock, with this manager's pid in it; a start refused
// names the manager that holds it.
static void
mgt_instance_lock(const char *pidpath)
{
	pid_t pid = -1;
	int e, i;

	QCHECK(instance_pfh == nullptr);
	{
		qj_level lvl(JAIL_MASTER_FILE);
		// The holder writes its pid just after it took the lock.
		for (i = 0; i < 100; i++) {
			if (i > 0)
				QTIM_sleep(0.01);
			instance_pfh = QPF_OpenAt(workdir_fd, instance_lock,
			    0600, &pid);
			e = errno;
			if (instance_pfh != nullptr || e != EEXIST || pid > 0)
				break;
		}
		if (instance_pfh != nullptr && QPF_Write(instance_pfh) != 0) {
			e = errno;
			(void)QPF_Remove(instance_pfh);
			instance_pfh = nullptr;
		}
	}
	if (instance_pfh == nullptr && e == EEXIST)
		ARGV_ERR("Quorland is already running (pid=%jd) (pidfile=%s)\n",
		    (intmax_t)pid, pidpath);
	if (instance_pfh == nullptr)
		ARGV_ERR("Could not open lock file (%s/%s): %s\n", workdir,
		    instance_lock, strerror(e));
}

// name, when not null, is the pid file's name in the working directory,
// reached through it; alp->val is its path for messages.
static void
mgt_pidfile_open(struct arg_list *alp, const char *name)
{
	struct qpf_fh *pfh;
	pid_t pid = -1;
	int e, i;

	QCHECK_OBJ_NN(alp, ARG_LIST_MAGIC);
	QCHECK(alp->arg[0] == 'P');
	if (name != nullptr)
		mgt_instance_lock(alp->val);
	{
		qj_level lvl(JAIL_MASTER_FILE);
		if (name != nullptr) {
			// A lock on the one there is someone else's: the
			// instance's own decides.  Another user may open the
			// new one before it is locked, but not every time.
			for (i = 0; i < 10; i++) {
				if (unlinkat(workdir_fd, name, 0) &&
				    errno != ENOENT) {
					pfh = nullptr;
					e = errno;
					break;
				}
				pfh = QPF_OpenAt(workdir_fd, name, 0644, &pid);
				e = errno;
				if (pfh != nullptr || e != EEXIST)
					break;
			}
		} else {
			pfh = QPF_Open(alp->val, 0644, &pid);
			e = errno;
		}
	}
	if (pfh == nullptr && e == EEXIST)
		ARGV_ERR("Quorland is already running (pid=%jd) (pidfile=%s)\n",
		    (intmax_t)pid, alp->val);
	if (pfh == nullptr)
		ARGV_ERR("Could not open pid-file (%s): %s\n", alp->val,
		    strerror(e));
	alp->priv = pfh;
}

static void
mgt_pidfiles_atexit(void)
{
	mgt_pidfiles_remove();
}

/*--------------------------------------------------------------------*/

// The scratch directory is removed in the parent that holds it, and only
// while that name still is the directory the manager held open.
static void
mgt_Cflag_rmdir(void)
{
	struct stat st, wst;
	struct qsb *why;
	char *name = nullptr;
	int pfd;

	qj_level lvl(JAIL_MASTER_FILE);
	why = QSB_new_auto();
	QCHECK_NN(why);
	pfd = QIN_OpenParent(workdir, geteuid(), &name, why);
	QSB_destroy(&why);
	if (pfd >= 0 && fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    fstat(workdir_fd, &wst) == 0 && st.st_dev == wst.st_dev &&
	    st.st_ino == wst.st_ino && unlinkat(pfd, name, AT_REMOVEDIR) != 0)
		fprintf(stderr, "Could not rmdir '%s': %s\n", workdir,
		    strerror(errno));
	if (pfd >= 0)
		QCHECK_Z(close(pfd));
	free(name);
}

static void
mgt_Cflag_atexit(void)
{
	if ((long)getpid() != heritage.mgt_pid)
		return;
	// The pid file lives in the directory we are about to remove.
	mgt_pidfiles_remove();
	if (arg_list_count('E') > 0) {
		qext_cleanup(1);
		QJ_rmdir("qext_cache");
	}
	QJ_rmdir("qmod_cache");
	if (chdir("/"))
		fprintf(stderr, "Could not chdir to /: %s\n", strerror(errno));
	mgt_Cflag_rmdir();
}

/*--------------------------------------------------------------------
 * The secret file.  A file already there is removed first: reusing it would
 * keep its mode, which may let anyone read the secret, and would follow a
 * symlink planted in its place.  Made and removed through the working
 * directory's descriptor: its path may lead elsewhere by now.
 */

static void
mgt_secret_atexit(void)
{
	if ((long)getpid() != heritage.mgt_pid)
		return;
	qj_level lvl(JAIL_MASTER_FILE);
	(void)unlinkat(workdir_fd, MGT_SECRET_NAME, 0);
}

static void
mgt_make_secret(void)
{
	unsigned char b;
	int fd, e;

	QCHECK(asprintf(&secret_path, "%s/%s", workdir, MGT_SECRET_NAME) > 0);
	{
		qj_level lvl(JAIL_MASTER_FILE);
		fd = -1;
		e = 0;
		if (unlinkat(workdir_fd, MGT_SECRET_NAME, 0) &&
		    errno != ENOENT)
			e = errno;
		else
			fd = openat(workdir_fd, MGT_SECRET_NAME, O_WRONLY |
			    O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0 && e == 0)
			e = errno;
		if (fd >= 0) {
			// Root's tools and the manager read it, nobody
			// else: no group or other bits, so no ACL entry
			// gets past the mask either.
			QCHECK_Z(fchmod(fd, 0600));
			for (int i = 0; i < 256; i++) {
				QCHECK_Z(QRND_RandomCrypto(&b, 1));
				QCHECK(write(fd, &b, 1) == 1);
			}
			explicit_bzero(&b, sizeof b);
			QCHECK_Z(close(fd));
		}
	}
	if (fd < 0)
		ARGV_ERR("Cannot create secret-file in %s (%s)\n", workdir,
		    strerror(e));
	QCHECK_Z(atexit(mgt_secret_atexit));
}

/*--------------------------------------------------------------------
 * The reload lock: quorlan-reload takes turns on it.  A lock is held by
 * whoever can open it, so it is a file only those who can read the secret
 * (the CLI's users) can open: the secret file's owner, group and mode.
 * Made anew at each start, with the directory held open, and only where
 * nobody but its owner can write, so that no name in it was planted.
 */

static const char reload_lock[] = "_.reload_lock";

static void
mgt_reload_lock_atexit(void)
{
	if ((long)getpid() != heritage.mgt_pid)
		return;
	qj_level lvl(JAIL_MASTER_FILE);
	(void)unlinkat(workdir_fd, reload_lock, 0);
}

// S_arg is the -S file, or null for the secret the manager made.
static void
mgt_make_reload_lock(const char *S_arg)
{
	struct stat st, dst;
	const char *why = nullptr;
	mode_t mode;
	int dfd = workdir_fd, fd = -1, e = 0;

	{
		qj_level lvl(JAIL_MASTER_FILE);
		st.st_uid = geteuid();
		st.st_gid = getegid();
		st.st_mode = 0644;
		if (fstat(dfd, &dst)) {
			e = errno;
		} else if (dst.st_uid != geteuid() || (dst.st_mode & 022)) {
			why = "others may write in the working directory";
		} else if (S_arg == nullptr && fstatat(dfd, MGT_SECRET_NAME,
		    &st, AT_SYMLINK_NOFOLLOW)) {
			e = errno;
		} else if (S_arg != nullptr && strcmp(S_arg, "none") &&
		    stat(S_arg, &st)) {
			e = errno;
		} else if (unlinkat(dfd, reload_lock, 0) && errno != ENOENT) {
			e = errno;
		} else {
			fd = openat(dfd, reload_lock, O_RDONLY | O_CREAT |
			    O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
			mode = st.st_mode & 0666;
			if (fd < 0) {
				e = errno;
			} else if (fchown(fd, st.st_uid, st.st_gid)) {
				// A manager that is not root cannot hand it
				// to the secret's owner: then it is its own.
				if (errno != EPERM)
					e = errno;
				mode &= 0600;
			}
			if (e == 0 && fchmod(fd, mode))
				e = errno;
		}
		if (fd >= 0)
			QCHECK_Z(close(fd));
	}
	if (why == nullptr && e != 0)
		why = strerror(e);
	if (why != nullptr) {
		MGT_Complain(C_ERR, "No reload lock %s/%s (%s): quorlan-reload "
		    "refuses to run", workdir, reload_lock, why);
		return;
	}
	QCHECK_Z(atexit(mgt_reload_lock_atexit));
}

/*--------------------------------------------------------------------
 * Daemonising: the parent waits for one status word from the child.
 */

static int
mgt_reap_status(pid_t pid)
{
	int st;

	while (waitpid(pid, &st, 0) < 0)
		if (errno != EINTR)
			return (-1);
	if (WIFEXITED(st))
		return (WEXITSTATUS(st));
	return (-1);
}

static void
mgt_daemonize(void)
{
	int pfd[2];
	uint32_t u = 0;
	size_t got = 0;
	ssize_t r;
	pid_t pid;

	QCHECK_Z(pipe2(pfd, O_CLOEXEC));
	pid = fork();
	if (pid < 0) {
		fprintf(stderr, "Fork() failed: %s\n", strerror(errno));
		exit(-1);
	}
	if (pid > 0) {
		QCHECK_Z(close(pfd[1]));
		while (got < sizeof u) {
			r = read(pfd[0], (char *)&u + got, sizeof u - got);
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				break;
			got += r;
		}
		// A start-up error after the fork ends the child before it
		// reports: its own status is the answer.
		if (got < sizeof u)
			exit(mgt_reap_status(pid));
		if (u == DAEMON_OK)
			exit(0);
		// A failed start is reported once the manager has gone: its
		// exit releases the pid files (and removes what else it
		// made), so a start at once on the same -n is not refused
		// for a process about to vanish.
		(void)mgt_reap_status(pid);
		if (u == 0)
			exit(-1);
		exit((int)u);
	}
	QCHECK_Z(close(pfd[0]));
	QCHECK(setsid() > 1);
	QFIL_null_fd(0);
	MCH_TrackHighFd(pfd[1]);
	heritage.mgt_pid = (long)getpid();
	daemon_fd = pfd[1];
}

static void
mgt_daemon_release(int start_status)
{
	uint32_t u;

	if (daemon_fd < 0)
		return;
	u = start_status == 0 ? DAEMON_OK : (uint32_t)start_status;
	QFIL_null_fd(0);
	QFIL_null_fd(1);
	QFIL_null_fd(2);
	QCHECK(write(daemon_fd, &u, sizeof u) == sizeof u);
	QCHECK_Z(close(daemon_fd));
	daemon_fd = -1;
	if (u != DAEMON_OK)
		exit((int)u);
}

/*--------------------------------------------------------------------
 * Event callbacks.
 */

static int
mgt_uptime(struct qev *e, int what)
{
	static double t0 = NAN;
	double now;

	(void)e;
	(void)what;
	now = QTIM_mono();
	if (std::isnan(t0))
		t0 = now;
	QCHECK_NN(QSC_C_mgt);
	__atomic_store_n(&QSC_C_mgt->uptime, (uint64_t)(now - t0),
	    __ATOMIC_RELAXED);
	return (0);
}

static int
mgt_sigint(struct qev *e, int what)
{
	(void)what;
	MGT_Complain(C_ERR, "Manager got %s", e->name);
	(void)fflush(stdout);
	if (MCH_Running())
		MCH_Stop_Child();
	return (-42);
}

static int
mgt_stdin_close(void *priv)
{
	(void)priv;
	return (-42);
}

static int
mgt_I_close(void *priv)
{
	(void)priv;
	fprintf(stderr, "END of -I file processing\n");
	I_fd = -1;
	return (0);
}

static void
mgt_add_event(const char *name, int sig, double timeout, qev_cb_f *func)
{
	struct qev *e;

	e = QEV_Alloc();
	QCHECK_NN(e);
	e->name = name;
	e->sig = sig;
	e->timeout = timeout;
	e->callback = func;
	QCHECK_Z(QEV_Start(mgt_evb, e));
}

/*--------------------------------------------------------------------*/

static void
mgt_x_arg(const char *arg)
{
	if (!strcmp(arg, "parameter"))
		MCF_DumpRstParam();
	else if (!strcmp(arg, "qsl"))
		mgt_DumpRstRoz();
	else if (!strcmp(arg, "cli"))
		mgt_DumpRstCli();
	else if (!strcmp(arg, "builtin"))
		mgt_DumpBuiltin();
	else if (!strcmp(arg, "optstring"))
		printf("%s\n", opt_spec);
	else
		ARGV_ERR("Invalid -x argument\n");
	exit(0);
}

static struct f_arg *
mgt_b_program(const char *b_arg)
{
	struct f_arg *fa;
	struct qsb *sb;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	QSB_cat(sb, "qcl 4.1;\n");
	QSB_cat(sb, "backend default ");
	if (!strcasecmp(b_arg, "none"))
		QSB_cat(sb, "none;\n");
	else if (*b_arg == '/' || *b_arg == '@')
		QSB_printf(sb, "{\n    .path = \"%s\";\n}\n", b_arg);
	else
		QSB_printf(sb, "{\n    .host = \"%s\";\n}\n", b_arg);
	QCHECK_Z(QSB_finish(sb));
	fa = (struct f_arg *)calloc(1, sizeof *fa);
	QCHECK_NN(fa);
	fa->magic = F_ARG_MAGIC;
	fa->farg = strdup(b_origin);
	fa->src = strdup(QSB_data(sb));
	QCHECK_NN(fa->farg);
	QCHECK_NN(fa->src);
	QSB_destroy(&sb);
	return (fa);
}

// For a relative name that was not found: where it was looked for.
static const char *
mgt_path_hint(const char *fn, const char *how)
{
	static char *hint;
	char *cand;

	if (*fn == '/')
		return ("");
	cand = QFIL_candidates(qcl_search, fn);
	free(hint);
	QCHECK(asprintf(&hint, "(relative names are looked up along qcl_path: "
	    "%s; give an absolute path, or %s)\n", cand, how) > 0);
	free(cand);
	return (hint);
}

// One candidate of a -f name, read as a regular file only.
static int
mgt_f_cand(void *priv, const char *fn)
{
	char **text = static_cast<char **>(priv);

	*text = QFIL_readfile(nullptr, fn, nullptr);
	return (*text == nullptr ? 1 : 0);
}

static struct f_arg *
mgt_f_read(const char *fn)
{
	struct f_arg *fa;
	char *found = nullptr, *text = nullptr;
	int e, i;

	QFIL_setpath(&qcl_search, mgt_qcl_path != nullptr ? mgt_qcl_path : "");
	// Read with the rights of whoever started the manager, as -I and -S
	// are: the operator named it here.  A later qcl.load of the same file
	// is the jailed compiler's to read, as any file named over the CLI.
	{
		qj_level lvl(JAIL_MASTER_FILE);
		i = QFIL_searchpath(qcl_search, mgt_f_cand, &text, fn, &found);
		e = errno;
	}
	if (i || text == nullptr) {
		ARGV_ERR("Cannot read -f file '%s' (%s)\n%s",
		    found != nullptr ? found : fn, strerror(e),
		    mgt_path_hint(fn, "-p qcl_path=... before -f"));
	}
	fa = (struct f_arg *)calloc(1, sizeof *fa);
	QCHECK_NN(fa);
	fa->magic = F_ARG_MAGIC;
	fa->farg = found;
	fa->src = text;
	return (fa);
}

static void
mgt_first_pass(struct cli *cli)
{
	struct arg_list *alp;
	char *p;
	int e;

	QTAILQ_FOREACH(alp, &arglist, list) {
		QCHECK_OBJ_NN(alp, ARG_LIST_MAGIC);
		switch (alp->arg[0]) {
		case 'E':
			qext_argument(alp->val);
			break;
		case 'I':
			{
				qj_level lvl(JAIL_MASTER_FILE);
				I_fd = open(alp->val, O_RDONLY);
				e = errno;
			}
			if (I_fd < 0)
				ARGV_ERR("\tCan't open %s: %s\n", alp->val,
				    strerror(e));
			break;
		case 'a':
			MAC_Arg(alp->val);
			break;
		case 'f':
			if (*alp->val != '\0')
				alp->priv = mgt_f_read(alp->val);
			break;
		case 'p':
			if (alp->priv != nullptr) {
				MCF_ParamSet(cli, alp->val,
				    (const char *)alp->priv);
				break;
			}
			p = strchr(alp->val, '=');
			if (p == nullptr)
				ARGV_ERR("\t-p lacks '='\n");
			*p = '\0';
			MCF_ParamSet(cli, alp->val, p + 1);
			*p = '=';
			break;
		case 'r':
			MCF_ParamProtect(cli, alp->val);
			break;
		case 's':
			STV_Config(alp->val);
			break;
		default:
			break;
		}
		mgt_cli_check(cli);
	}
}

static void
mgt_second_pass(void)
{
	struct arg_list *alp;

	QTAILQ_FOREACH(alp, &arglist, list) {
		QCHECK_OBJ_NN(alp, ARG_LIST_MAGIC);
		switch (alp->arg[0]) {
		case 'M':
			mgt_cli_master(alp->val);
			break;
		case 'T':
			if (strcmp(alp->val, "none"))
				mgt_cli_telnet(alp->val);
			break;
		case 'P':
			QCHECK_NN(alp->priv);
			if (QPF_Write((struct qpf_fh *)alp->priv))
				ARGV_ERR("Could not write pid-file (%s): %s\n",
				    alp->val, strerror(errno));
			break;
		default:
			break;
		}
	}
}

// The worker opens the key after it has dropped to its own user, so the
// check runs in a subprocess that drops the same way: a key only root can
// read is as good as missing.
static const char *
mgt_defence_key_problem(const char *path)
{
	static const char * const whys[] = {
		nullptr, "missing", "unreadable", "short",
		"unreadable by the worker's user",
	};
	const char *why;
	pid_t pid, r;
	int st;
	unsigned u;

	pid = fork();
	QCHECK(pid >= 0);
	if (pid == 0) {
		QJ_subproc(JAIL_SUBPROC_WORKER);
		why = MGT_DefenceKeyProblem(path);
		for (u = 0; u < 4; u++)
			if (why == whys[u] ||
			    (why != nullptr && whys[u] != nullptr &&
			    !strcmp(why, whys[u])))
				_exit((int)u);
		_exit(4);
	}
	do
		r = waitpid(pid, &st, 0);
	while (r < 0 && errno == EINTR);
	QCHECK(r == pid);
	if (!WIFEXITED(st) || WEXITSTATUS(st) >= 4)
		return (whys[4]);
	u = (unsigned)WEXITSTATUS(st);
	// Readable by the manager but not by the worker: say whose the fault
	// is. The manager runs with lowered ids between its tasks, so it looks
	// with the ids it opens its own files with.
	if (u == 2) {
		QJ_master(JAIL_MASTER_FILE);
		why = MGT_DefenceKeyProblem(path);
		QJ_master(JAIL_MASTER_LOW);
		if (why == nullptr)
			return (whys[4]);
	}
	return (whys[u]);
}

static void
mgt_check_defence_key(const char *path)
{
	const char *why;

	why = mgt_defence_key_problem(path);
	// The maker never touches a key that exists, short or not: every
	// hop must keep the bytes it shares with the others.
	if (why != nullptr && !strcmp(why, "short"))
		MGT_Complain(C_ERR, "defence key file %s %s: every backend "
		    "fetch will fail; remove it, then create it with %s (or "
		    "copy the other hops' key)", path, why,
		    MCF_DefenceKeyMaker().c_str());
	else if (why != nullptr)
		MGT_Complain(C_ERR, "defence key file %s %s: every backend "
		    "fetch will fail; create it with %s", path, why,
		    MCF_DefenceKeyMaker().c_str());
}

static void
mgt_check_identity(const char *id)
{
	for (const char *p = id; *p != '\0'; p++)
		if (!qct_is(*p, QCT_CLS_TOKEN))
			ARGV_ERR("Invalid character '%c' for -i\n", *p);
}

/*--------------------------------------------------------------------*/

// The options main() keeps for the phases after reading them.
struct mgt_args {
	const char		*b_arg;
	const char		*h_arg;
	const char		*i_arg;
	const char		*j_arg;
	const char		*n_arg;
	const char		*S_arg;
	const char		*W_arg;
	// -C (MGT_C_DUMP) or --check (MGT_C_CHECK): compile only.
	int			C_flag;
	unsigned		F_flag;
};

// The option that asked to compile only, for messages.
static const char *
mgt_C_name(const struct mgt_args *a)
{
	return (a->C_flag == MGT_C_CHECK ? "--check" : "-C");
}

static void
mgt_read_args(struct mgt_args *a, int argc, char * const *argv)
{
	struct arg_list *alp;
	int o, prev;

	// Read the options; most are kept in order and applied later.
	opterr = 0;
	for (;;) {
		prev = optind;
		o = getopt_long(argc, argv, opt_spec, long_opts, nullptr);
		if (o == -1)
			break;
		switch (o) {
		case OPT_CHECK:
			// Compile as -C does, printing only what the compilers
			// said: the exit status and standard error are the
			// whole check.
			if (a->C_flag == MGT_C_DUMP)
				ARGV_ERR("Only one of -C or --check can be "
				    "specified\n");
			a->C_flag = MGT_C_CHECK;
			break;
		case OPT_HELP:
			// Asked for: the program's output, and no error.
			usage_text();
			exit(0);
		case OPT_VERSION:
			VCS_Message("quorland");
			exit(0);
		case 'V':
			if (optind != 2)
				ARGV_ERR("-V must be the first argument\n");
			if (argc != 2)
				ARGV_ERR("Too many arguments for -V\n");
			VCS_Message("quorland");
			exit(0);
		case 'x':
			if (optind != 3)
				ARGV_ERR("-x must be the first argument\n");
			if (argc != 3)
				ARGV_ERR("Too many arguments for -x\n");
			mgt_x_arg(optarg);
			break;
		case 'a':
		case 'E':
		case 'f':
		case 'I':
		case 'M':
		case 'P':
		case 'p':
		case 'r':
		case 's':
		case 'T':
			(void)arg_list_add((char)o, optarg);
			break;
		case 'l':
			alp = arg_list_add('p', "qsl_space");
			alp->priv = optarg;
			break;
		case 't':
			alp = arg_list_add('p', "default_ttl");
			alp->priv = optarg;
			break;
		case 'b':
			a->b_arg = optarg;
			break;
		case 'C':
			if (a->C_flag == MGT_C_CHECK)
				ARGV_ERR("Only one of -C or --check can be "
				    "specified\n");
			a->C_flag = MGT_C_DUMP;
			break;
		case 'd':
			d_flag++;
			break;
		case 'F':
			a->F_flag = 1;
			break;
		case 'h':
			a->h_arg = optarg;
			break;
		case 'i':
			a->i_arg = optarg;
			break;
		case 'j':
			a->j_arg = optarg;
			break;
		case 'n':
			a->n_arg = optarg;
			break;
		case 'S':
			a->S_arg = optarg;
			break;
		case 'W':
			a->W_arg = optarg;
			break;
		default:
			mgt_bad_option(optopt,
			    optind > prev ? argv[optind - 1] : nullptr);
			usage();
		}
	}
}

static void
mgt_check_args(struct mgt_args *a, int argc, char * const *argv)
{
	// Reject combinations of options that make no sense together.
	if (optind != argc)
		ARGV_ERR("Too many arguments (%s...)\n", argv[optind]);
	if (a->b_arg != nullptr && arg_list_count('f') > 0)
		ARGV_ERR("Only one of -b or -f can be specified\n");
	if (d_flag) {
		if (a->F_flag)
			ARGV_ERR("Only one of -d or -F can be specified\n");
		if (a->C_flag && a->b_arg == nullptr &&
		    arg_list_count('f') == 0)
			ARGV_ERR("%s needs either -b <backend> or -f "
			    "<qcl_file>\n", mgt_C_name(a));
		if (a->C_flag)
			ARGV_ERR("-d makes no sense with %s\n", mgt_C_name(a));
	} else {
		if (a->C_flag && a->b_arg == nullptr &&
		    arg_list_count('f') == 0)
			ARGV_ERR("%s needs either -b <backend> or -f "
			    "<qcl_file>\n", mgt_C_name(a));
		if (a->C_flag && a->F_flag)
			ARGV_ERR("-F makes no sense with %s\n", mgt_C_name(a));
		if (!a->C_flag && a->b_arg == nullptr &&
		    arg_list_count('f') == 0)
			ARGV_ERR("Neither -b nor -f given. "
			    "(use -f '' to override)\n");
	}
	if (arg_list_count('I') > 1)
		ARGV_ERR("\tOnly one -I allowed\n");
	if (d_flag || a->F_flag)
		complain_to_stderr = 1;

	// Without -T, a CLI listener on a port of the system's choosing.
	if (arg_list_count('T') == 0)
		(void)arg_list_add('T', "localhost:0");
}

static void
mgt_make_instance(struct mgt_args *a, struct cli *cli)
{
	struct arg_list *alp;
	char *p, *identity;
	glob_t gl;
	int o;

	// Nothing inherited past standard error stays open.
	QSUB_closefrom(3);
	MCH_TrackHighFd(2);

	// Become a daemon unless compiling, in the foreground or debugging.
	if (!a->C_flag && !a->F_flag && !d_flag)
		mgt_daemonize();

	// Random seeds, the platform ident, the event loop, the transports,
	// the jail and the address layer.
	QRND_SeedAll();
	mgt_BuildQident();
	QTAILQ_INIT(&heritage.socks);
	mgt_evb = QEV_New();
	QCHECK_NN(mgt_evb);
	XPORT_Init();
	QJ_Init(a->j_arg);
	// The pid files and the instance's lock go once all else this
	// manager removes is gone, the drain of trees set aside under its
	// names included, so that a manager started as soon as they are gone
	// finds none of its own files taken away by this one.  (The jail's
	// last word to a sanitizer still comes after.)
	QJ_AtLastExit(mgt_pidfiles_atexit);
	QSA_Init();

	// -b becomes a generated program handed on as an empty -f.
	if (a->b_arg != nullptr) {
		alp = arg_list_add('f', "");
		alp->priv = mgt_b_program(a->b_arg);
	}

	// Apply the kept options in command-line order (-p, -r, -a, -s, -E,
	// -I opened, -f files read), then the CLI size limit the parameters
	// now hold.
	mgt_first_pass(cli);
	QCLS_SetLimit(mgt_cls, &mgt_param.cli_limit);

	// -C without -n: a scratch working directory of its own.
	if (a->C_flag && a->n_arg == nullptr) {
		const char *tmp = getenv("TMPDIR");
		char *d, *r;
		int e;

		QCHECK(asprintf(&d, "%s/quorland_C_XXXXXXX",
		    tmp != nullptr ? tmp : "/tmp") > 0);
		// Made where the operator's TMPDIR allows, as the operator;
		// opened to the group through what was made, not its name.
		{
			qj_level lvl(JAIL_MASTER_FILE);
			int dfd = -1;

			r = mkdtemp(d);
			e = errno;
			if (r != nullptr)
				dfd = open(d, O_RDONLY | O_DIRECTORY |
				    O_NOFOLLOW | O_CLOEXEC);
			if (r != nullptr && dfd < 0) {
				e = errno;
				r = nullptr;
			}
			if (dfd >= 0) {
				QCHECK_Z(fchmod(dfd, 0750));
				QCHECK_Z(close(dfd));
			}
		}
		if (r == nullptr)
			ARGV_ERR("Cannot create -C directory (%s): %s\n", d,
			    strerror(e));
		a->n_arg = d;
	}

	// Check that the -S secret file can be read, or warn that the CLI is
	// left open.
	if (a->S_arg != nullptr && !strcmp(a->S_arg, "none")) {
		fprintf(stderr, "Warning: CLI authentication disabled.\n");
	} else if (a->S_arg != nullptr) {
		struct stat sst;
		int e;
		{
			// A FIFO would hold the start before anything listens.
			qj_level lvl(JAIL_MASTER_FILE);
			o = open(a->S_arg, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			e = errno;
		}
		if (o < 0)
			ARGV_ERR("Cannot open -S file (%s): %s\n", a->S_arg,
			    strerror(e));
		QCHECK_Z(fstat(o, &sst));
		QCHECK_Z(close(o));
		// Read whole at each authentication: a device or a huge file
		// would keep the manager reading.
		if (!S_ISREG(sst.st_mode))
			ARGV_ERR("-S file (%s) is not a regular file\n",
			    a->S_arg);
		if (sst.st_size > MGT_SECRET_MAX)
			ARGV_ERR("-S file (%s) is larger than %d bytes: no "
			    "secret file is\n", a->S_arg, MGT_SECRET_MAX);
	}

	// The working directory, from -n or the default.
	workdir = QIN_n_Arg(a->n_arg);
	QCHECK_NN(workdir);
	if (a->n_arg != nullptr && *a->n_arg != '\0' && *a->n_arg != '/')
		fprintf(stderr, "Info: working directory %s (a relative -n is "
		    "placed below /var/run)\n", workdir);

	// The instance identity, from -i or the host name.
	if (a->i_arg != nullptr && *a->i_arg != '\0') {
		mgt_check_identity(a->i_arg);
		identity = strdup(a->i_arg);
		QCHECK_NN(identity);
	} else {
		identity = mgt_HostName();
	}
	heritage.identity = identity;

	// Process title and system log.
	mgt_ProcTitle("Mgt");
	openlog("quorland", LOG_PID, LOG_LOCAL0);

	// Create the working directory, with the jail's ownership.
	if (QJ_make_workdir(workdir))
		ARGV_ERR("Cannot create working directory (%s): %s\n",
		    workdir, strerror(errno));

	// Take the instance's pid file before touching anything a running
	// instance owns: the cache wipes below would pull its modules away.
	QCHECK(asprintf(&p, "%s/_.pid", workdir) > 0);
	alp = arg_list_add('P', p);
	free(p);
	mgt_pidfile_open(alp, "_.pid");

	// Fresh caches for compiled programs and extensions, and no programs
	// of a manager killed before it could clean up.  Their contents are
	// the jail's: removed with its ids, never by root.
	if (QJ_remove_tree("qmod_cache"))
		ARGV_ERR("Cannot remove %s/qmod_cache\n", workdir);
	if (QJ_remove_tree("qext_cache"))
		ARGV_ERR("Cannot remove %s/qext_cache\n", workdir);
	if (glob("qcl_*", GLOB_NOSORT, nullptr, &gl) == 0) {
		for (size_t u = 0; u < gl.gl_pathc; u++)
			(void)QJ_remove_tree(gl.gl_pathv[u]);
	}
	globfree(&gl);
	if (QJ_make_subdir("qmod_cache", "QMOD cache", nullptr))
		ARGV_ERR("Cannot create qmod directory (%s/qmod_cache): %s\n",
		    workdir, strerror(errno));
	if (arg_list_count('E') > 0 &&
	    QJ_make_subdir("qext_cache", "QMOD cache", nullptr))
		ARGV_ERR("Cannot create qmod directory (%s/qext_cache): %s\n",
		    workdir, strerror(errno));

	// -C removes its scratch directory on the way out.
	if (a->C_flag)
		QCHECK_Z(atexit(mgt_Cflag_atexit));

	// Storages (a default one without -s), program management and the
	// copies of the -E extensions.
	if (arg_list_count('s') == 0)
		STV_Config("default,100m");
	STV_Config_Final();
	mgt_qcl_init();
	qext_copyin(qident);
}

// A start file the compiler's user cannot read starts the daemon (the
// manager reads it itself) but is refused on every reload: said once, at
// start, with what the compiler would advise.
static void
mgt_startfile_sub(void *priv)
{
	QJ_subproc(JAIL_SUBPROC_QCC);
	mgt_qcc_read_hint(static_cast<const char *>(priv));
	(void)fflush(stdout);
	_exit(0);
}

static void
mgt_check_startfile(const char *path)
{
	struct qsb *sb;
	const char *t;
	char *real;
	int l;

	// Kept under the name found and the file it leads to.
	mgt_qcl_keep_file(path);
	{
		qj_level lvl(JAIL_MASTER_FILE);
		real = realpath(path, nullptr);
	}
	if (real != nullptr)
		mgt_qcl_keep_file(real);
	free(real);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	{
		qj_level lvl(JAIL_MASTER_SYSTEM);
		(void)QSUB_run(sb, mgt_startfile_sub,
		    const_cast<char *>(path), "the start file check", -1);
	}
	QCHECK_Z(QSB_finish(sb));
	// After the report's heading, the advice.
	t = strchr(QSB_data(sb), '\n');
	if (t != nullptr && t[1] != '\0') {
		l = (int)strlen(++t);
		while (l > 0 && t[l - 1] == '\n')
			l--;
		MGT_Complain(C_ERR, "-f file %s: reloads of it will be "
		    "refused. %.*s", path, l, t);
	}
	QSB_destroy(&sb);
}

static void
mgt_compile_programs(const struct mgt_args *a, struct cli *cli)
{
	struct arg_list *alp;
	unsigned C_status = 0;

	// Compile each -f program (with -C: print what the compiler said, the
	// C source among it; with --check: only its messages, if any).
	QTAILQ_FOREACH(alp, &arglist, list) {
		struct f_arg *fa;

		if (alp->arg[0] != 'f' || alp->priv == nullptr)
			continue;
		QCAST_OBJ_NN(fa, (struct f_arg *)alp->priv, F_ARG_MAGIC);
		mgt_qcl_startup(cli, fa->src,
		    arg_list_count('f') == 1 ? "boot" : nullptr,
		    fa->farg, a->C_flag);
		if (a->C_flag) {
			QCHECK_Z(QSB_finish(cli->sb));
			if (a->C_flag != MGT_C_CHECK || QSB_len(cli->sb) > 0)
				fprintf(stderr, "%s\n", QSB_data(cli->sb));
			QSB_clear(cli->sb);
			if (cli->result != CLIS_OK &&
			    cli->result != CLIS_TRUNCATED)
				C_status |= 2;
			cli->result = CLIS_OK;
		}
		// The program may hold what only root was to read (it lives
		// on in the compiled program, which the jail's user owns, but
		// not in every process forked from here on, the start file's
		// check below the first).
		explicit_bzero(fa->src, strlen(fa->src));
		free(fa->src);
		fa->src = nullptr;
		if (!a->C_flag) {
			mgt_cli_check(cli);
			if (strcmp(fa->farg, b_origin))
				mgt_check_startfile(fa->farg);
		}
		free(fa->farg);
		fa->magic = 0;
		free(fa);
		alp->priv = nullptr;
	}

	// -C ends here, with the compilers' verdict.
	if (a->C_flag)
		exit(C_status);
}

static void
mgt_serve(struct mgt_args *a)
{
	struct arg_list *alp;
	const char *reason;
	int o, start_status = 0;

	// Take the -P files given on the command line ("_.pid" is open).
	QTAILQ_FOREACH(alp, &arglist, list)
		if (alp->arg[0] == 'P' && alp->priv == nullptr)
			mgt_pidfile_open(alp, nullptr);

	// Without -a, listen on port 80.
	if (mac_arg_count() == 0)
		MAC_Arg(":80");
	QCHECK(mac_arg_count() > 0);

	// Hash and waiter choice, the shared-memory segments with the identity
	// and the manager's counters.
	HSH_config(a->h_arg != nullptr ? a->h_arg : "critbit");
	Wait_config(a->W_arg);
	mgt_SHM_Init();
	mgt_SHM_static_alloc(heritage.identity, strlen(heritage.identity) + 1,
	    "Arg", "-i");
	QSC_C_mgt = QSC_mgt_New(nullptr, nullptr, "");

	// Open the -M and -T CLI connections and write the -P pid files.
	mgt_second_pass();

	// Finish the platform ident; without -S, make a secret of our own.
	QCHECK_Z(QSB_finish(qident));
	if (a->S_arg == nullptr) {
		mgt_make_secret();
		a->S_arg = secret_path;
	}

	// A worker without the defence key fails every backend fetch.
	mgt_check_defence_key(QRCD_KEY_FILE);

	// Say what runs and where.
	MGT_Complain(C_DEBUG, "Version: %s", VCS_String("V"));
	MGT_Complain(C_DEBUG, "Platform: %s", QSB_data(qident) +
	    (QSB_data(qident)[0] == ',' ? 1 : 0));
	QJ_ReportWorkerUser();

	// -d: a CLI session on standard input and output.
	if (d_flag)
		mgt_cli_setup(0, 1, 1, "debug", mgt_stdin_close, nullptr);

	// Every CLI session authenticates with the secret.
	if (strcmp(a->S_arg, "none"))
		mgt_cli_secret(a->S_arg, a->S_arg == secret_path ?
		    MGT_SECRET_NAME : nullptr);

	// Reloads take turns on a lock only the CLI's users can hold.
	mgt_make_reload_lock(a->S_arg == secret_path ? nullptr : a->S_arg);

	// Broken pipes and hang-ups are not fatal to the manager.
	{
		struct sigaction sac;

		memset(&sac, 0, sizeof sac);
		sac.sa_handler = SIG_IGN;
		sac.sa_flags = SA_RESTART;
		QCHECK_Z(sigaction(SIGPIPE, &sac, nullptr));
		QCHECK_Z(sigaction(SIGHUP, &sac, nullptr));
	}

	// Child supervision and its CLI commands.
	MCH_Init();

	// Run the -I file's commands before anything starts.
	if (I_fd >= 0) {
		fprintf(stderr, "BEGIN of -I file processing\n");
		o = dup(2);
		QCHECK(o >= 0);
		mgt_cli_setup(I_fd, o, 1, "-I file", mgt_I_close, stderr);
		while (I_fd >= 0) {
			o = QEV_Once(mgt_evb);
			if (o != 1)
				MGT_Complain(C_ERR, "QEV_Once() = %d", o);
			// Nothing left to wait for: the file can never end.
			if (o == 0)
				break;
		}
	}

	// Start the worker if a program is loaded; without -f the reason is
	// logged.
	reason = mgt_has_qcl();
	if (!d_flag) {
		if (reason == nullptr)
			start_status = MCH_Start_Child();
		else if (arg_list_count('f') == 0)
			MGT_Complain(C_ERR, "%s", reason);
	}

	// Let a waiting daemon parent go, with the start's result.
	mgt_daemon_release(start_status);
	if (start_status != 0)
		exit(start_status);

	// -F: standard input is no longer ours to read.
	if (a->F_flag)
		QFIL_null_fd(0);

	// Uptime, SIGTERM and SIGINT in the event loop.
	mgt_add_event("mgt_uptime", 0, 1.0, mgt_uptime);
	mgt_add_event("SIGTERM", SIGTERM, 0, mgt_sigint);
	mgt_add_event("SIGINT", SIGINT, 0, mgt_sigint);

	// Serve until told to stop.
	o = QEV_Loop(mgt_evb);
	if (o != 0 && o != -42)
		MGT_Complain(C_ERR, "QEV_Loop() = %d", o);

	// Stop the worker, close the CLI, remove what we made.
	MGT_Complain(C_INFO, "manager stopping child");
	MCH_Stop_Child();
	MGT_Complain(C_INFO, "manager dies");
	mgt_cli_close_all();
	QEV_Destroy(&mgt_evb);
	// The copies are in the jail's directory: removed as its user.
	qext_cleanup(!QMGT_debug(&mgt_param, DBG_QMOD_SO_KEEP));
	{
		qj_level lvl(JAIL_MASTER_FILE);
		(void)rmdir("qext_cache");
	}
	exit(exit_status);
}

int
main(int argc, char * const *argv)
{
	static volatile unsigned startup_limit = 32768;
	struct cli cli[1];
	struct mgt_args a[1];

	memset(a, 0, sizeof a);
	MGT_EnvironNote();

	// A tool asking for the option letters gets them and nothing else.
	if (argc == 2 && !strcmp(argv[1], "--optstring")) {
		printf("%s\n", opt_spec);
		exit(0);
	}
	// Keep the command line for the worker; unbuffered output, so messages
	// interleave in the order they were made.
	heritage.argc = argc;
	heritage.argv = argv;
	setbuf(stdout, nullptr);
	setbuf(stderr, nullptr);

	// Refuse to run on a platform whose date parsing or hashing is broken.
	QCHECK(QTIM_parse("Sun, 06 Nov 1994 08:49:37 GMT") == 784111777);
	QCHECK(QTIM_parse("Sunday, 06-Nov-94 08:49:37 GMT") == 784111777);
	QCHECK(QTIM_parse("Sun Nov  6 08:49:37 1994") == 784111777);
	QSHA256_Test();

	// The start-up reply record, the CLI command tables, the parameters
	// at their defaults and the QCL versions the compiler accepts.
	heritage.mgt_pid = (long)getpid();
	memset(cli, 0, sizeof cli);
	cli->magic = CLI_MAGIC;
	cli->sb = QSB_new_auto();
	QCHECK_NN(cli->sb);
	cli->result = CLIS_OK;
	cli->limit = &startup_limit;
	mgt_cli_init_cls();
	MCF_InitParams(cli);
	QCC_QCL_Range(&heritage.min_qcl_version, &heritage.max_qcl_version);
	mgt_cli_check(cli);

	mgt_read_args(a, argc, argv);
	mgt_check_args(a, argc, argv);
	mgt_make_instance(a, cli);
	mgt_compile_programs(a, cli);
	mgt_serve(a);
}
