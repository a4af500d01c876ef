// Privilege jails: choosing the jail from -j, and the generic operations on
// the working directory that go through whichever jail is active.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstdint>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qsb.h"

#include "mgt/mgt.h"

/*--------------------------------------------------------------------
 * The none jail: privileges stay as they are.
 */

static int
qjn_init(char **args)
{
	if (args != nullptr && *args != nullptr) {
		fprintf(stderr, "Error: -jnone takes no arguments.\n");
		fputs(usage_hint, stderr);
		exit(2);
	}
	return (0);
}

static void
qjn_master(enum jail_master_e level)
{
	QCHECK(level >= JAIL_MASTER_LOW && level <= JAIL_MASTER_KILL);
}

static void
qjn_subproc(enum jail_subproc_e kind)
{
	QCHECK(kind >= JAIL_SUBPROC_QCC && kind <= JAIL_SUBPROC_WORKER);
}

const struct jail_tech jail_tech_none = {
	.magic =	JAIL_TECH_MAGIC,
	.name =		"none",
	.init =		qjn_init,
	.master =	qjn_master,
	.subproc =	qjn_subproc,
	.make_workdir =	nullptr,
	.make_subdir =	nullptr,
	.fixfd =	nullptr,
};

/*--------------------------------------------------------------------
 * Choice.  Until QJ_Init runs the manager has not changed any ids, which
 * is exactly what the none jail describes, so it is the starting point.
 */

static const struct choice qj_choice[] = {
	{ "unix",	&jail_tech_unix },
	{ "none",	&jail_tech_none },
	{ nullptr,	nullptr },
};

static const struct jail_tech *qjt = &jail_tech_none;
static int qj_chosen;
static int qj_explicit;

[[noreturn]] static void
qj_arg_fail(void)
{
	fputs(usage_hint, stderr);
	exit(2);
}

void
QJ_Init(const char *arg)
{
	const struct choice *c;
	char **av;
	int i;

	QCHECK(!qj_chosen);
	QCHECK_NN(qident);
	qj_explicit = arg != nullptr;
	if (arg != nullptr) {
		av = QAV_Parse(arg, nullptr, ARGS_COMMA);
		QCHECK_NN(av);
		if (av[0] != nullptr) {
			fprintf(stderr, "Error: -j argument: %s\n", av[0]);
			qj_arg_fail();
		}
		if (av[1] == nullptr) {
			fprintf(stderr, "Error: -j argument is empty\n");
			qj_arg_fail();
		}
		qjt = (const struct jail_tech *)MGT_Pick(qj_choice, av[1],
		    "jail");
		QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
		// init exits on its own errors; anything else is a broken jail.
		QCHECK_Z(qjt->init(av + 2));
		QAV_Free(av);
	} else {
		for (c = qj_choice; c->name != nullptr; c++) {
			qjt = (const struct jail_tech *)c->ptr;
			QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
			i = qjt->init(nullptr);
			if (i == 0)
				break;
		}
		QCHECK_NN(c->name);
	}
	qj_chosen = 1;
	QSB_printf(qident, ",-j%s", qjt->name);
}

void
QJ_master(enum jail_master_e level)
{
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	qjt->master(level);
}

void
QJ_subproc(enum jail_subproc_e kind)
{
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	qjt->subproc(kind);
}

void
QJ_fix_fd(int fd, enum jail_fixfd_e what)
{
	QCHECK(fd >= 0);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (qjt->fixfd != nullptr)
		qjt->fixfd(fd, what);
}

int
QJ_compiler_ids(const char **user, gid_t *gid)
{
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (qjt != &jail_tech_unix)
		return (0);
	qju_reader(user, gid);
	return (1);
}

// A worker that runs as root without a word is a surprise, so the choice
// is always said, with the reason when the worker keeps the manager's
// user.
void
QJ_ReportWorkerUser(void)
{
	const struct passwd *pw;
	const char *why;
	char uid[24];

	QCHECK(qj_chosen);
	if (qjt == &jail_tech_unix) {
		MGT_Complain(C_INFO, "The worker runs as user %s",
		    qju_worker_user());
		return;
	}
	pw = getpwuid(geteuid());
	(void)snprintf(uid, sizeof uid, "uid %ju", (uintmax_t)geteuid());
	if (qj_explicit)
		why = "-j none asks for no jail";
	else if (geteuid() != 0)
		why = "only a manager started as root can drop it to user "
		    "\"quorlan\"";
	else
		why = "there is no user \"quorlan\" to drop it to "
		    "(scripts/install-deps.sh creates it)";
	MGT_Complain(C_INFO, "The worker keeps the manager's user %s: %s",
	    pw != nullptr ? pw->pw_name : uid, why);
}

/*--------------------------------------------------------------------
 * The working directory.  Compiled programs are loaded from it, so a file
 * system that forbids executing its files is refused at start-up rather
 * than at the first program load.
 */

[[noreturn]] static void
qj_workdir_fail(void)
{
	QJ_master(JAIL_MASTER_LOW);
	fputs(usage_hint, stderr);
	exit(2);
}

int
QJ_make_workdir(const char *dname)
{
	struct statvfs fsv;
	int fd, e;

	QCHECK_NN(dname);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (qjt->make_workdir != nullptr) {
		e = qjt->make_workdir(dname, nullptr, nullptr);
		if (e)
			return (e);
		QJ_master(JAIL_MASTER_FILE);
	} else {
		QJ_master(JAIL_MASTER_FILE);
		if (mkdir(dname, 0755) < 0 && errno != EEXIST) {
			e = errno;
			fprintf(stderr,
			    "Error: Cannot create working directory '%s': %s\n",
			    dname, strerror(e));
			qj_workdir_fail();
		}
	}

	if (chdir(dname) < 0) {
		e = errno;
		fprintf(stderr,
		    "Error: Cannot change to working directory '%s': %s\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}

	fd = open("_.testfile", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0) {
		e = errno;
		fprintf(stderr, "Error: Cannot create test-file in %s (%s)\n"
		    "Check permissions (or delete old directory)\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}

	QCHECK_Z(fstatvfs(fd, &fsv));
	QCHECK_Z(close(fd));
	// The probe goes in either case: a refused directory is left as found.
	QCHECK_Z(unlink("_.testfile"));
	if (fsv.f_flag & ST_NOEXEC) {
		fprintf(stderr, "Error: Working directory %s (-n argument) "
		    "can not reside on a file system mounted noexec\n", dname);
		qj_workdir_fail();
	}
	QJ_master(JAIL_MASTER_LOW);
	return (0);
}

int
QJ_make_subdir(const char *dname, const char *what, struct qsb *msg)
{
	int e;

	QCHECK_NN(dname);
	QCHECK_NN(what);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (qjt->make_subdir != nullptr)
		return (qjt->make_subdir(dname, what, msg));

	qj_level lvl(JAIL_MASTER_FILE);
	if (mkdir(dname, 0755) < 0 && errno != EEXIST) {
		e = errno;
		if (msg != nullptr)
			QSB_printf(msg, "Cannot create %s directory '%s': %s\n",
			    what, dname, strerror(e));
		else
			MGT_Complain(C_ERR, "Cannot create %s directory '%s': %s",
			    what, dname, strerror(e));
		errno = e;
		return (1);
	}
	return (0);
}

void
QJ_unlink(const char *path, int ignore_missing)
{
	int e;

	QCHECK_NN(path);
	qj_level lvl(JAIL_MASTER_FILE);
	if (unlink(path) < 0) {
		e = errno;
		if (e != ENOENT || !ignore_missing)
			fprintf(stderr, "Could not delete '%s': %s\n", path,
			    strerror(e));
	}
}

void
QJ_rmdir(const char *dname)
{
	QCHECK_NN(dname);
	qj_level lvl(JAIL_MASTER_FILE);
	if (rmdir(dname) < 0)
		fprintf(stderr, "Could not rmdir '%s': %s\n", dname,
		    strerror(errno));
}
