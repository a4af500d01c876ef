// The unix jail: a manager started as root works under the effective ids of
// an unprivileged user, raising them to root only around the steps that
// need it; subprocesses drop root for good.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qsb.h"

#include "mgt/mgt.h"

#define JAIL_USER	"quorlan"
#define WORKER_USER	"qcache"
// The most supplementary groups kept for the C compiler.
#define CC_NGROUPS	2000


static std::string qju_user;
static uid_t qju_uid;
static gid_t qju_gid;
static std::string qju_wrkuser;		// empty: no separate worker user
static uid_t qju_wrkuid;
static gid_t qju_wrkgid;
static gid_t qju_mgt_gid;
static gid_t qju_cc_gid;
static int qju_cc_gid_set;
// The group that reads the segment directories (the counters and the log):
// the jail user's unless "monitorgroup=" names one, which then reads them
// without the jail's group, whose members may read the defence key.
static gid_t qju_mon_gid;
static int qju_mon_gid_set;

[[noreturn]] static void
qju_fail(void)
{
	fputs(usage_hint, stderr);
	exit(2);
}

// Looks a user up; with missing_ok a missing user returns 0, otherwise the
// start ends.
static int
qju_getpw(const char *name, std::string &user, uid_t &uid, gid_t &gid,
    int missing_ok)
{
	struct passwd *pw;

	pw = getpwnam(name);
	if (pw == nullptr) {
		if (missing_ok)
			return (0);
		fprintf(stderr, "Error: Unix jail: %s user not found.\n", name);
		qju_fail();
	}
	user = pw->pw_name;
	uid = pw->pw_uid;
	gid = pw->pw_gid;
	return (1);
}

#if defined(QUORLAN_SANITIZE_ADDRESS)
/*
 * The leak check at exit stops the process's threads from a helper that
 * attaches to them as a debugger does. While the manager works under the
 * jail user's effective id, with root as its real one, the kernel refuses
 * that helper (the ids differ, root's capabilities are off, and the id
 * change cleared the dumpable flag), and the check ends in a fatal error
 * instead of a verdict. Exit handlers run in reverse order of
 * registration: this one, registered as the jail starts, runs after the
 * manager's own (which may raise and lower the ids again) and before the
 * sanitizer's check, registered before main(). The real root takes its ids
 * back for the check. A subprocess that dropped root for good (the worker)
 * cannot, and needs not: its ids all agree.
 */
static void
qju_sanitizer_exit(void)
{
	if (getuid() != 0 || geteuid() == 0)
		return;
	if (seteuid(0) != 0 || setegid(qju_mgt_gid) != 0)
		return;
	(void)prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}
#endif

static int
qju_init(char **args)
{
	const char *user = nullptr, *wrkuser = nullptr, *ccgroup = nullptr;
	const char *mongroup;
	struct group *gr;

	if (args == nullptr) {
		// Taken only when it would work as configured.
		if (geteuid() != 0 || getpwnam(JAIL_USER) == nullptr)
			return (1);
	} else {
		if (geteuid() != 0) {
			fprintf(stderr, "Error: Unix Jail: Must be root.\n");
			qju_fail();
		}
		for (; *args != nullptr; args++) {
			const char *a = *args;

			if (!strncmp(a, "user=", 5)) {
				user = a + 5;
				if (getpwnam(user) == nullptr) {
					fprintf(stderr, "Error: Unix jail: "
					    "%s user not found.\n", user);
					qju_fail();
				}
			} else if (!strncmp(a, "workuser=", 9)) {
				wrkuser = a + 9;
				if (getpwnam(wrkuser) == nullptr) {
					fprintf(stderr, "Error: Unix jail: "
					    "%s user not found.\n", wrkuser);
					qju_fail();
				}
			} else if (!strncmp(a, "ccgroup=", 8)) {
				ccgroup = a + 8;
				gr = getgrnam(ccgroup);
				if (gr == nullptr) {
					fprintf(stderr, "Error: Unix jail: "
					    "%s group not found.\n", ccgroup);
					qju_fail();
				}
				qju_cc_gid = gr->gr_gid;
				qju_cc_gid_set = 1;
			} else if (!strncmp(a, "monitorgroup=", 13)) {
				mongroup = a + 13;
				gr = getgrnam(mongroup);
				if (gr == nullptr) {
					fprintf(stderr, "Error: Unix jail: "
					    "%s group not found.\n", mongroup);
					qju_fail();
				}
				qju_mon_gid = gr->gr_gid;
				qju_mon_gid_set = 1;
			} else {
				fprintf(stderr, "Error: Unix jail: unknown "
				    "sub-argument '%s'\n", a);
				qju_fail();
			}
		}
	}

	(void)qju_getpw(user != nullptr ? user : JAIL_USER, qju_user, qju_uid,
	    qju_gid, 0);
	qju_mgt_gid = getgid();

	if (wrkuser != nullptr)
		(void)qju_getpw(wrkuser, qju_wrkuser, qju_wrkuid, qju_wrkgid, 0);
	else if (!qju_getpw(WORKER_USER, qju_wrkuser, qju_wrkuid, qju_wrkgid,
	    1))
		qju_wrkuser.clear();
	if (!qju_wrkuser.empty() && qju_wrkgid != qju_gid) {
		fprintf(stderr, "Error: Unix jail: user %s and %s have "
		    "different login groups\n", qju_user.c_str(),
		    qju_wrkuser.c_str());
		qju_fail();
	}
	if (qju_wrkuser.empty()) {
		qju_wrkuid = qju_uid;
		qju_wrkgid = qju_gid;
	}

#if defined(QUORLAN_SANITIZE_ADDRESS)
	QCHECK_Z(atexit(qju_sanitizer_exit));
#endif
	// What the manager does at level LOW it does as the jail user, whole:
	// the supplementary groups it was started with (root's, from a root
	// login: 0, adm, ...) would open to it what they open to root's
	// groups.  As root the groups never matter; the subprocesses set
	// their own.
	QCHECK_Z(initgroups(qju_user.c_str(), qju_gid));
	// Group first: once the effective user is not root it cannot change.
	QCHECK_Z(setegid(qju_gid));
	QCHECK_Z(seteuid(qju_uid));
	return (0);
}

const char *
qju_worker_user(void)
{
	return (qju_wrkuser.empty() ? qju_user.c_str() : qju_wrkuser.c_str());
}

void
qju_reader(const char **user, gid_t *gid)
{
	QCHECK_NN(user);
	QCHECK_NN(gid);
	*user = qju_user.c_str();
	*gid = qju_gid;
}

static void
qju_master(enum jail_master_e level)
{
	int e = errno;

	// Callers report errors of the operation they bracket after lowering
	// the level again, so errno must survive.
	if (level == JAIL_MASTER_LOW) {
		QCHECK_Z(setegid(qju_gid));
		QCHECK_Z(seteuid(qju_uid));
	} else {
		QCHECK(level > JAIL_MASTER_LOW && level <= JAIL_MASTER_KILL);
		QCHECK_Z(seteuid(0));
		QCHECK_Z(setegid(qju_mgt_gid));
	}
	errno = e;
}

static void
qju_subproc(enum jail_subproc_e kind)
{
	gid_t *gl;
	int ng;

	QCHECK(kind >= JAIL_SUBPROC_QCC && kind <= JAIL_SUBPROC_WORKER);
	QCHECK_Z(seteuid(0));
	if (!qju_wrkuser.empty() &&
	    (kind == JAIL_SUBPROC_QCLLOAD || kind == JAIL_SUBPROC_WORKER)) {
		QCHECK_Z(setgid(qju_wrkgid));
		QCHECK_Z(initgroups(qju_wrkuser.c_str(), qju_wrkgid));
		QCHECK_Z(setuid(qju_wrkuid));
	} else {
		QCHECK_Z(setgid(qju_gid));
		QCHECK_Z(initgroups(qju_user.c_str(), qju_gid));
		if (kind == JAIL_SUBPROC_CC && qju_cc_gid_set) {
			gl = (gid_t *)calloc(CC_NGROUPS + 1, sizeof *gl);
			QCHECK_NN(gl);
			ng = getgroups(CC_NGROUPS, gl);
			QCHECK(ng >= 0);
			gl[ng++] = qju_cc_gid;
			QCHECK_Z(setgroups(ng, gl));
			free(gl);
		}
		QCHECK_Z(setuid(qju_uid));
	}
	// The process holds a copy of the manager's memory, with whatever
	// root read and has not wiped yet: its user must not attach to it
	// nor read it.  Changing ids cleared the flag unless the system
	// keeps it (fs.suid_dumpable), so it is cleared here in any case.
	// An exec gives a fresh image, dumpable again; the worker asks for
	// its cores itself (qju_worker_cores).
	QCHECK_Z(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}

void
qju_worker_cores(void)
{
	// A crashing worker should dump.
	if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
		MGT_Complain(C_INFO,
		    "Could not set dumpable bit.  Core dumps turned off");
}

/*--------------------------------------------------------------------
 * Directories are created as root and handed to the jail user; the
 * effective user goes back to the jail user on every path out, failures
 * included, so a refused directory never leaves the manager as root.
 */

// The directory stays root's; its group becomes the jail's, which the
// jail user and the worker need to enter it (mkdtemp makes 0700).  It
// is known to be nobody else's to write, so nothing here follows a name.
static int
qju_make_workdir(int dfd)
{
	struct stat st;

	QCHECK(dfd >= 0);
	QCHECK(geteuid() == 0);
	QCHECK_Z(fstat(dfd, &st));
	// Asked only for a change: what is already so needs no write to a
	// directory that may take none.
	if (st.st_gid != qju_gid && fchown(dfd, (uid_t)-1, qju_gid))
		return (errno);
	if ((st.st_mode & 0050) != 0050 &&
	    fchmod(dfd, (st.st_mode & 07777) | 0050))
		return (errno);
	return (0);
}

static int
qju_make_subdir(const char *dname, const char *what, struct qsb *msg)
{
	int fd, e = 0;

	QCHECK_NN(dname);
	QCHECK_NN(what);
	QCHECK_Z(seteuid(0));
	// Handed over through a descriptor of what was made: a link put at
	// the name would otherwise give root's chown to its target.
	if (mkdirat(workdir_fd, dname, 0755) < 0 && errno != EEXIST)
		e = errno;
	fd = e != 0 ? -1 : openat(workdir_fd, dname, O_RDONLY | O_DIRECTORY |
	    O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0 && e == 0)
		e = errno;
	if (e != 0) {
		if (msg != nullptr)
			QSB_printf(msg, "Cannot create %s directory '%s': %s\n",
			    what, dname, strerror(e));
		else
			MGT_Complain(C_ERR, "Cannot create %s directory '%s': %s",
			    what, dname, strerror(e));
		QCHECK_Z(seteuid(qju_uid));
		errno = e;
		return (1);
	}
	QCHECK_Z(fchown(fd, qju_uid, qju_gid));
	QCHECK_Z(close(fd));
	QCHECK_Z(seteuid(qju_uid));
	return (0);
}

static void
qju_fixfd(int fd, enum jail_fixfd_e what)
{
	QCHECK(fd >= 0);
	switch (what) {
	case JAIL_FIXFD_FILE:
		QCHECK_Z(fchmod(fd, 0600));
		QCHECK_Z(fchown(fd, qju_wrkuid, qju_wrkgid));
		break;
	case JAIL_FIXFD_QSMMGT:
		// Root's, readable by the reading group; what root makes in it
		// takes that group (set-group-id).
		QCHECK_Z(fchown(fd, 0, qju_mon_gid_set ? qju_mon_gid : qju_gid));
		QCHECK_Z(fchmod(fd, 02750));
		break;
	case JAIL_FIXFD_QSMWRK:
		if (!qju_mon_gid_set) {
			QCHECK_Z(fchmod(fd, 0750));
			QCHECK_Z(fchown(fd, qju_wrkuid, qju_wrkgid));
			break;
		}
		// What the worker makes in it takes the reading group, which
		// the worker's user need not be in.
		QCHECK_Z(fchown(fd, qju_wrkuid, qju_mon_gid));
		QCHECK_Z(fchmod(fd, 02750));
		break;
	case JAIL_FIXFD_DIR:
		QCHECK_Z(fchmod(fd, 0755));
		QCHECK_Z(fchown(fd, qju_uid, qju_gid));
		break;
	default:
		QWRONG("unknown fixfd purpose");
	}
}

static int
qju_owner_kind(uid_t uid, enum jail_subproc_e *kind)
{
	QCHECK_NN(kind);
	if (uid == qju_uid)
		*kind = JAIL_SUBPROC_QCC;
	else if (uid == qju_wrkuid)
		*kind = JAIL_SUBPROC_WORKER;
	else
		return (0);
	return (1);
}

const struct jail_tech jail_tech_unix = {
	.magic =	JAIL_TECH_MAGIC,
	.name =		"unix",
	.init =		qju_init,
	.master =	qju_master,
	.subproc =	qju_subproc,
	.make_workdir =	qju_make_workdir,
	.make_subdir =	qju_make_subdir,
	.fixfd =	qju_fixfd,
	.owner_kind =	qju_owner_kind,
};
