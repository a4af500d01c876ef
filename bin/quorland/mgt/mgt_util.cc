// The manager's small utilities: the complaint logger every diagnostic goes
// through, choice lookup, the "[name=]value" splitter and the platform ident.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qesc.h"
#include "qev.h"
#include "qcli.h"
#include "qct.h"
#include "qsb.h"
#include "qsl_tags.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

const char usage_hint[] = "(-? gives usage)\n";

const char C_ERR[] = "Error:";
const char C_INFO[] = "Info:";
const char C_DEBUG[] = "Debug:";
const char C_SECURITY[] = "Security:";
const char C_CLI[] = "Cli:";

unsigned d_flag;
int complain_to_stderr;
int exit_status;
struct qev_root *mgt_evb;
char *workdir;
int workdir_fd = AT_FDCWD;
struct qsb *qident;

// Whether standard error is the journal's stream: systemd names it in
// JOURNAL_STREAM ("device:inode") for a service whose output it records.
// Asked at each message, since daemonising points standard error
// elsewhere.
static int
mgt_stderr_is_journal(void)
{
	unsigned long long dev, ino;
	struct stat st;
	const char *e;
	char c;

	e = getenv("JOURNAL_STREAM");
	if (e == nullptr ||
	    sscanf(e, "%llu:%llu%c", &dev, &ino, &c) != 2 ||
	    fstat(STDERR_FILENO, &st) != 0)
		return (0);
	return (st.st_dev == dev && st.st_ino == ino);
}

void
MGT_Complain(const char *loud, const char *fmt, ...)
{
	struct qsb *sb, *raw;
	va_list ap;
	int sf, to_syslog;

	if (loud == C_CLI && !mgt_param.syslog_cli_traffic)
		return;
	raw = QSB_new_auto();
	QCHECK_NN(raw);
	va_start(ap, fmt);
	QSB_vprintf(raw, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(raw));
	// What a message quotes (a CLI answer of the worker's, what a
	// subprocess of the jail's user said) goes to root's terminal and
	// log: no byte of it may act on the terminal.
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	(void)QESC_Bcat(sb, QSB_data(raw), (size_t)QSB_len(raw),
	    QESC_KEEP_TAB | QESC_KEEP_NL);
	QSB_destroy(&raw);
	QCHECK_Z(QSB_finish(sb));

	if (loud == C_CLI)
		sf = LOG_INFO;
	else if (loud == C_ERR)
		sf = LOG_ERR;
	else if (loud == C_SECURITY)
		sf = LOG_WARNING | LOG_AUTHPRIV;
	else if (loud == C_INFO)
		sf = LOG_INFO;
	else if (loud == C_DEBUG)
		sf = LOG_DEBUG;
	else
		QWRONG("Invalid MGT_Complain loudness");

	// The journal takes both syslog and a service's standard error: when
	// standard error is its stream (-F under systemd), the message goes
	// to syslog alone, which keeps its priority, so it is recorded once.
	to_syslog = !QMGT_debug(&mgt_param, DBG_QTC_MODE);
	if (loud == C_CLI)
		;
	else if (loud == C_DEBUG && !complain_to_stderr)
		;
	else if (to_syslog && mgt_stderr_is_journal())
		;
	else
		fprintf(stderr, "%s %s\n", loud, QSB_data(sb));

	if (to_syslog)
		syslog(sf, "%s", QSB_data(sb));
	QSB_destroy(&sb);
}

const char *
MGT_DefenceKeyProblem(const char *path)
{
	char buf[32];
	size_t got = 0;
	ssize_t i;
	int fd;

	QCHECK_NN(path);
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return (errno == ENOENT || errno == ENOTDIR ? "missing" :
		    "unreadable");
	while (got < sizeof buf) {
		i = read(fd, buf + got, sizeof buf - got);
		if (i < 0 && errno == EINTR)
			continue;
		if (i < 0) {
			(void)close(fd);
			return ("unreadable");
		}
		if (i == 0)
			break;
		got += (size_t)i;
	}
	(void)close(fd);
	explicit_bzero(buf, sizeof buf);
	return (got < sizeof buf ? "short" : nullptr);
}

const void *
MGT_Pick(const struct choice *tbl, const char *name, const char *kind)
{

	QCHECK_NN(tbl);
	QCHECK_NN(name);
	for (; tbl->name != nullptr; tbl++)
		if (!strcmp(tbl->name, name))
			return (tbl->ptr);
	fprintf(stderr, "Error: Unknown %s method \"%s\"\n", kind, name);
	fputs(usage_hint, stderr);
	exit(2);
}

[[noreturn]] static void
named_arg_fail(void)
{
	fputs(usage_hint, stderr);
	exit(2);
}

char **
MGT_NamedArg(const char *spec, const char **pname, const char *kind)
{
	const char *eq, *comma;
	char **av;
	char *nm = nullptr;

	QCHECK_NN(spec);
	QCHECK_NN(pname);
	QCHECK(heritage.mgt_pid == (long)getpid());
	*pname = nullptr;
	eq = strchr(spec, '=');
	comma = strchr(spec, ',');
	if (eq == nullptr || (comma != nullptr && comma < eq)) {
		av = QAV_Parse(spec, nullptr, ARGS_COMMA);
	} else {
		// An empty name is no name at all, and the class table refuses
		// empty spans, so it is caught here.
		if (eq == spec || QCT_invalid_name(spec, eq) != nullptr) {
			fprintf(stderr, "Error: invalid %s name \"%.*s\"=[...]\n",
			    kind, (int)(eq - spec), spec);
			named_arg_fail();
		}
		if (eq[1] == '\0') {
			fprintf(stderr,
			    "Error: Empty named %s argument \"%s\"\n",
			    kind, spec);
			named_arg_fail();
		}
		av = QAV_Parse(eq + 1, nullptr, ARGS_COMMA);
	}
	QCHECK_NN(av);
	if (av[0] != nullptr) {
		fprintf(stderr, "Error: %s\n", av[0]);
		// Nothing stays allocated after a refusal (the -s fuzz target
		// checks every input for leaks).
		QAV_Free(av);
		named_arg_fail();
	}
	if (eq != nullptr && (comma == nullptr || comma > eq)) {
		nm = strndup(spec, eq - spec);
		QCHECK_NN(nm);
	}
	*pname = nm;
	return (av);
}

void
mgt_BuildQident(void)
{
	struct utsname uts;

	if (qident == nullptr) {
		qident = QSB_new_auto();
		QCHECK_NN(qident);
	} else {
		QSB_clear(qident);
	}
	if (!uname(&uts))
		QSB_printf(qident, ",%s,%s,%s",
		    uts.sysname, uts.release, uts.machine);
}

char *
mgt_HostName(void)
{
	char *buf, *p;

	buf = (char *)calloc(1, 1024);
	QCHECK_NN(buf);
	// gethostname may leave a full buffer unterminated.
	QCHECK_Z(gethostname(buf, 1023));
	p = strdup(buf);
	QCHECK_NN(p);
	free(buf);
	return (p);
}

void
mgt_ProcTitle(const char *title)
{
	(void)title;
}

/*--------------------------------------------------------------------
 * The environment of the processes that run as the jail's users and may
 * be read by them (every subprocess that goes through QJ_subproc): theirs,
 * not root's.  Unsetting is not enough: the strings the manager was
 * started with stay where they are in memory every fork copies, so they
 * are wiped there.  Each string where it lies, and the block the kernel
 * laid them out in (what /proc/PID/environ shows), never a range spanning
 * from one to another: the loader keeps copies of some (GLIBC_TUNABLES)
 * in a mapping of its own, far from the stack, with unmapped pages
 * between.
 */

struct env_note {
	char	*p;
	size_t	len;
};

static struct env_note *env_notes;
static size_t env_nnotes;
static uintptr_t env_blk_lo, env_blk_hi;

// The environment block's bounds, fields 50 and 51 of /proc/self/stat
// (counted from the first after the command's closing parenthesis, the
// third); zeros where they cannot be read.
static void
mgt_environ_block(void)
{
	unsigned long long lo = 0, hi = 0;
	const char *q;
	char *buf;
	ssize_t n;
	size_t got = 0;
	int fd, f;

	buf = static_cast<char *>(calloc(1, 4096));
	QCHECK_NN(buf);
	fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
	while (fd >= 0 && got < 4095) {
		n = read(fd, buf + got, 4095 - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	if (fd >= 0)
		QCHECK_Z(close(fd));
	q = strrchr(buf, ')');
	for (f = 2; q != nullptr && f < 50; f++) {
		q = strchr(q + 1, ' ');
		if (q != nullptr && f == 49)
			q = sscanf(q + 1, "%llu %llu", &lo, &hi) == 2 ? q :
			    nullptr;
	}
	free(buf);
	if (q != nullptr && lo > 0 && hi > lo) {
		env_blk_lo = (uintptr_t)lo;
		env_blk_hi = (uintptr_t)hi;
	}
}

void
MGT_EnvironNote(void)
{
	size_t n = 0;

	for (char **e = environ; e != nullptr && *e != nullptr; e++)
		n++;
	env_notes = static_cast<struct env_note *>(calloc(n + 1,
	    sizeof *env_notes));
	QCHECK_NN(env_notes);
	for (char **e = environ; e != nullptr && *e != nullptr; e++) {
		env_notes[env_nnotes].p = *e;
		env_notes[env_nnotes].len = strlen(*e);
		env_nnotes++;
	}
	mgt_environ_block();
}

static int
mgt_environ_kept(const char *e)
{
	return (!strncmp(e, "TZ=", 3) ||
	    !strncmp(e, MGT_ENV_PASS_PREFIX, sizeof MGT_ENV_PASS_PREFIX - 1));
}

void
MGT_ChildEnviron(void)
{
	std::vector<std::string> keep;
	std::string::size_type eq;

	for (char **e = environ; e != nullptr && *e != nullptr; e++)
		if (mgt_environ_kept(*e))
			keep.emplace_back(*e);
	// Strings set later live in the heap: wiped where they are, too.
	for (char **e = environ; e != nullptr && *e != nullptr; e++)
		explicit_bzero(*e, strlen(*e));
	for (size_t u = 0; u < env_nnotes; u++)
		explicit_bzero(env_notes[u].p, env_notes[u].len);
	if (env_blk_lo != 0)
		explicit_bzero(reinterpret_cast<void *>(env_blk_lo),
		    (size_t)(env_blk_hi - env_blk_lo));
	QCHECK_Z(clearenv());
	QCHECK_Z(setenv("PATH", MGT_ENV_PATH, 1));
	for (const std::string &k : keep) {
		eq = k.find('=');
		QCHECK(eq != std::string::npos && eq > 0);
		QCHECK_Z(setenv(k.substr(0, eq).c_str(), k.c_str() + eq + 1,
		    1));
	}
}

/*--------------------------------------------------------------------
 * -x qsl: the log-tag reference, in tag-number order.
 */

struct tag_doc {
	const char	*name;
	const char	*sdesc;
	const char	*ldesc;
};

static const struct tag_doc tag_docs[] = {
#define QSL_TAG_DOC(n, s, l)	{ #n, s, l },
	QSL_TAG_DOCS(QSL_TAG_DOC)
#undef QSL_TAG_DOC
};

// The descriptions are a second list beside the tag table: they must name
// the same tags in the same order.
static constexpr bool
tag_docs_match(void)
{
	const char *tn[] = {
#define QSL_TAG_NM(n, v, f, m)	#n,
		QSL_TAGS(QSL_TAG_NM)
#undef QSL_TAG_NM
	};
	const char *dn[] = {
#define QSL_TAG_NM(n, s, l)	#n,
		QSL_TAG_DOCS(QSL_TAG_NM)
#undef QSL_TAG_NM
	};
	if (sizeof tn != sizeof dn)
		return (false);
	for (unsigned i = 0; i < sizeof tn / sizeof tn[0]; i++) {
		const char *a = tn[i], *b = dn[i];
		while (*a != '\0' && *a == *b) {
			a++;
			b++;
		}
		if (*a != *b)
			return (false);
	}
	return (true);
}
static_assert(tag_docs_match(), "log tag descriptions out of step with the tags");

void
mgt_DumpRstRoz(void)
{
	const struct tag_doc *td;
	size_t l;

	printf("\n.. The following is autogenerated output from quorland -x qsl\n");
	for (td = tag_docs; td < tag_docs + sizeof tag_docs / sizeof *tag_docs;
	    td++) {
		printf("\n%s\n", td->name);
		l = strlen(td->name);
		if (l > 36)
			l = 36;
		for (size_t i = 0; i < l; i++)
			putchar('-');
		printf("\n\n");
		QCHECK(*td->ldesc != '\0' || *td->sdesc != '\0');
		if (*td->ldesc != '\0')
			printf("%s\n", td->ldesc);
		else
			printf("%s\n", td->sdesc);
	}
}

/*--------------------------------------------------------------------
 * The start-up reply record: what parameter, storage and program operations
 * report before any CLI session exists.
 */

void
mgt_cli_check(struct cli *cli)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_Z(QSB_finish(cli->sb));
	if (cli->result != CLIS_OK && cli->result != CLIS_TRUNCATED) {
		fprintf(stderr, "Error:\n%s\n", QSB_data(cli->sb));
		exit(2);
	}
	if (QSB_len(cli->sb) > 0)
		fprintf(stderr, "Warnings:\n%s\n", QSB_data(cli->sb));
	QSB_clear(cli->sb);
}

struct qev *
MGT_EvStart(const char *name, int fd, unsigned fd_flags, double timeout,
    qev_cb_f *cb, void *priv)
{
	struct qev *ev;

	QCHECK_NN(mgt_evb);
	ev = QEV_Alloc();
	QCHECK_NN(ev);
	ev->name = name;
	ev->fd = fd;
	ev->fd_flags = fd_flags;
	ev->timeout = timeout;
	ev->callback = cb;
	ev->priv = priv;
	QCHECK_Z(QEV_Start(mgt_evb, ev));
	return (ev);
}
