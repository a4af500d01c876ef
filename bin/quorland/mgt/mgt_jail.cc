// Privilege jails: choosing the jail from -j, and the generic operations on
// the working directory that go through whichever jail is active.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qfil.h"
#include "qin.h"
#include "qqueue.h"
#include "qsb.h"
#include "qsub.h"
#include "qtim.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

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
	.owner_kind =	nullptr,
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

static void qj_aside_atexit(void);
static int qj_aside_drain_set;
static qj_last_exit_f *qj_last_exit;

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
	// Removals of trees may still run when the manager exits.
	qj_aside_drain_set = 1;
	QCHECK_Z(atexit(qj_aside_atexit));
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
	MGT_ChildEnviron();
	qjt->subproc(kind);
}

void
QJ_worker_cores(void)
{
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (qjt == &jail_tech_unix)
		qju_worker_cores();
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

// Who owns a file, for messages: "user NAME (uid N)", or the number alone.
static std::string
qj_owner(uid_t uid)
{
	const struct passwd *pw;

	pw = getpwuid(uid);
	if (pw == nullptr)
		return ("uid " + std::to_string(uid));
	return ("user " + std::string(pw->pw_name) + " (uid " +
	    std::to_string(uid) + ")");
}

// A user's name for a command line, or the number.
static std::string
qj_user(uid_t uid)
{
	const struct passwd *pw;

	pw = getpwuid(uid);
	return (pw != nullptr ? std::string(pw->pw_name) :
	    std::to_string(uid));
}

// Everything root does later in the working directory it does there by
// name: a directory another user made (or may write in, or reaches
// through a link of theirs) would let that user put links where root
// writes its pid, its secret and its caches.  Such a directory is taken
// as it is by nobody: it is refused before root changes anything in it.
[[noreturn]] static void
qj_workdir_refuse(const char *dname, const std::string &why)
{
	fprintf(stderr, "Error: Working directory '%s' (-n argument) %s, or "
	    "give -n another directory\n", dname, why.c_str());
	qj_workdir_fail();
}

// A group, for messages: "group NAME (gid N)", or the number alone.
static std::string
qj_group(gid_t gid)
{
	const struct group *gr;

	gr = getgrgid(gid);
	if (gr == nullptr)
		return ("gid " + std::to_string(gid));
	return ("group " + std::string(gr->gr_name) + " (gid " +
	    std::to_string(gid) + ")");
}

// The permissions of an ACL entry, as ls and getfacl show them.
static std::string
qj_perm(unsigned perm)
{
	std::string p = "---";

	if (perm & 4)
		p[0] = 'r';
	if (perm & 2)
		p[1] = 'w';
	if (perm & 1)
		p[2] = 'x';
	return (p);
}

// Opens the working directory as what it is, without following a link,
// in the directory pfd that holds it (name), and refuses any but a
// directory of the manager's own user that only that user may write and
// whose ACLs give nobody more than its mode does: what a default ACL names
// would get into every file made in it (the secret, the segments).
static int
qj_workdir_open(const char *dname, int pfd, const char *name)
{
	const std::string d(dname);
	enum jail_subproc_e kind;
	struct qfil_acl_grant g;
	struct stat st;
	char mode[8];
	int dfd, e;

	dfd = openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
	    O_CLOEXEC);
	if (dfd < 0) {
		e = errno;
		if (fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISLNK(st.st_mode))
			qj_workdir_refuse(dname, "is a symbolic link, owned "
			    "by " + qj_owner(st.st_uid) + ": remove the link "
			    "(rm '" + d + "')");
		fprintf(stderr,
		    "Error: Cannot change to working directory '%s': %s\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}
	QCHECK_Z(fstat(dfd, &st));
	(void)snprintf(mode, sizeof mode, "%04o",
	    (unsigned)(st.st_mode & 07777));
	// A directory all users share (/tmp): no change of its mode or owner
	// makes it the manager's alone.
	if ((st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH)) {
		fprintf(stderr, "Error: Working directory '%s' (-n argument) "
		    "is one all users share (mode %s: anyone may make names "
		    "in it): give -n a directory of the manager's own, a name "
		    "that does not exist yet, which the manager makes\n",
		    dname, mode);
		qj_workdir_fail();
	}
	// One made for the jail's user (by a tmpfiles.d line, a package) is
	// made so again at boot: removing it does not last.
	if (st.st_uid != geteuid() && qjt->owner_kind != nullptr &&
	    qjt->owner_kind(st.st_uid, &kind))
		qj_workdir_refuse(dname, "is owned by " + qj_owner(st.st_uid) +
		    ", not by " + qj_owner(geteuid()) + ", who runs the "
		    "manager: where a tmpfiles.d line or a package makes it "
		    "for " + qj_user(st.st_uid) + " it comes back so at boot; "
		    "have it made " + qj_user(geteuid()) + "'s there, or chown " +
		    qj_user(geteuid()) + " '" + d + "'");
	if (st.st_uid != geteuid())
		qj_workdir_refuse(dname, "is owned by " + qj_owner(st.st_uid) +
		    ", not by " + qj_owner(geteuid()) + ", who runs the "
		    "manager: remove it (rm -r '" + d + "') for the manager "
		    "to make it anew");
	if (st.st_mode & 022)
		qj_workdir_refuse(dname, "may be written by its group or by "
		    "others (mode " + std::string(mode) + ", owned by " +
		    qj_owner(st.st_uid) + "): chmod go-w '" + d + "'");
	switch (QFIL_acl_fd(dfd, &g)) {
	case 0:
		break;
	case 1:
		qj_workdir_refuse(dname, std::string(g.is_default ?
		    "has a default ACL that gives " : "has an ACL that "
		    "gives ") + (g.group ? qj_group(g.id) :
		    qj_owner(g.id)) + " " + qj_perm(g.perm) +
		    (g.is_default ? " in what is made in it" : " beyond its "
		    "mode") + " (mode " + std::string(mode) + ", owned by " +
		    qj_owner(st.st_uid) + "): setfacl -b -k '" + d + "'");
	default:
		qj_workdir_refuse(dname, "has an ACL that cannot be read (" +
		    std::string(strerror(errno)) + "): setfacl -b -k '" + d +
		    "'");
	}
	return (dfd);
}

int
QJ_make_workdir(const char *dname)
{
	struct statvfs fsv;
	struct qsb *why;
	char *name;
	int pfd, dfd, fd, e;

	QCHECK_NN(dname);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	QJ_master(JAIL_MASTER_FILE);
	// Made and opened in the directory that holds it, reached by a walk
	// that refuses a path another user could point elsewhere (a link of
	// theirs, a parent they may write): the name is then root's to the
	// end, and what root opens is the directory it made or checked.
	why = QSB_new_auto();
	QCHECK_NN(why);
	pfd = QIN_OpenParent(dname, geteuid(), &name, why);
	if (pfd == QIN_REFUSED)
		qj_workdir_refuse(dname, QSB_data(why));
	QSB_destroy(&why);
	if (pfd < 0 || (mkdirat(pfd, name, 0755) < 0 && errno != EEXIST)) {
		e = errno;
		fprintf(stderr,
		    "Error: Cannot create working directory '%s': %s\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}
	dfd = qj_workdir_open(dname, pfd, name);
	QCHECK_Z(close(pfd));
	free(name);
	e = qjt->make_workdir != nullptr ? qjt->make_workdir(dfd) : 0;
	if (e != 0) {
		fprintf(stderr, "Error: Cannot set the group and mode of "
		    "working directory '%s': %s\n", dname, strerror(e));
		qj_workdir_fail();
	}

	if (fchdir(dfd) < 0) {
		e = errno;
		fprintf(stderr,
		    "Error: Cannot change to working directory '%s': %s\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}

	fd = openat(dfd, "_.testfile", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
	    O_CLOEXEC, 0600);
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
	QCHECK_Z(unlinkat(dfd, "_.testfile", 0));
	if (fsv.f_flag & ST_NOEXEC) {
		fprintf(stderr, "Error: Working directory %s (-n argument) "
		    "can not reside on a file system mounted noexec\n", dname);
		qj_workdir_fail();
	}
	if (workdir_fd >= 0)
		QCHECK_Z(close(workdir_fd));
	workdir_fd = dfd;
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
	if (mkdirat(workdir_fd, dname, 0755) < 0 && errno != EEXIST) {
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
	// At the level the manager spends its time at: the jail's user owns
	// every directory these files are in.
	QJ_master(JAIL_MASTER_LOW);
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

/*--------------------------------------------------------------------
 * A program directory: made by root with everything root makes in it
 * before the jail's user may write there.  Once handed over, root opens
 * and removes nothing in it by name: the names could be links the jail's
 * user put there (root would create, truncate and hand over any file of
 * the system), and the compile steps run as that user.
 */

// Removes what a failed hand-over made; the directory is still root's.
static void
qj_progdir_undo(int dfd, const char *dname, const char * const *files,
    int n)
{
	for (int i = 0; i < n; i++)
		(void)unlinkat(dfd, files[i], 0);
	(void)close(dfd);
	(void)rmdir(dname);
}

int
QJ_make_progdir(const char *dname, const char *what,
    const char * const *files, struct qsb *msg)
{
	int dfd, fd, e, n;

	QCHECK_NN(dname);
	QCHECK_NN(what);
	QCHECK_NN(files);
	QCHECK_NN(msg);
	qj_level lvl(JAIL_MASTER_FILE);
	// Fresh, and closed to everyone until it is handed over.
	if (mkdir(dname, 0700) < 0) {
		e = errno;
		QSB_printf(msg, "Cannot create %s directory '%s': %s\n", what,
		    dname, strerror(e));
		return (1);
	}
	dfd = open(dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dfd < 0) {
		e = errno;
		(void)rmdir(dname);
		QSB_printf(msg, "Cannot create %s directory '%s': %s\n", what,
		    dname, strerror(e));
		return (1);
	}
	for (n = 0; files[n] != nullptr; n++) {
		fd = openat(dfd, files[n], O_WRONLY | O_CREAT | O_EXCL |
		    O_NOFOLLOW | O_CLOEXEC, 0640);
		if (fd < 0) {
			e = errno;
			qj_progdir_undo(dfd, dname, files, n);
			QSB_printf(msg, "Failed to create %s/%s: %s\n", dname,
			    files[n], strerror(e));
			return (2);
		}
		QJ_fix_fd(fd, JAIL_FIXFD_FILE);
		QCHECK_Z(close(fd));
	}
	QCHECK_Z(fchmod(dfd, 0755));
	QJ_fix_fd(dfd, JAIL_FIXFD_DIR);
	QCHECK_Z(close(dfd));
	return (0);
}

/*--------------------------------------------------------------------
 * Removing a directory tree of the working directory.  What is inside is
 * its owner's: the jail's user, or the worker's, could have put links and
 * directories anywhere in it, so a subprocess with the owner's ids
 * removes it; root only removes the directory itself, a name in the
 * working directory, which only root may write.
 */

struct qj_tree {
	const char		*dname;
	int			drop;		// to the ids of kind
	int			check;		// root's: see qj_tree_roots
	enum jail_subproc_e	kind;
};

// Whether root may remove the names in the directory open on fd: only
// root could have put them there.
static int
qj_tree_roots(int fd, const char *name)
{
	struct stat st;

	QCHECK_Z(fstat(fd, &st));
	if (st.st_uid == 0 && (st.st_mode & 022) == 0)
		return (1);
	fprintf(stderr, "%s: others may write in it\n", name);
	return (0);
}

// Opens a directory of the tree.  As its owner, a directory closed to
// the owner (mode 0, or 0500) would stop the removal, and with it every
// start to come; its owner may open it again.  A name swapped for a link
// meanwhile is not opened, and the chmod through it reaches only what the
// owner could chmod anyway (never as root, who could chmod anything).
static int
qj_tree_open(int dfd, const char *name, int as_root)
{
	struct stat st;
	int fd;

	as_root |= geteuid() == 0;
	fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
	    O_CLOEXEC);
	if (fd < 0 && errno == EACCES && !as_root &&
	    fchmodat(dfd, name, 0700, 0) == 0)
		fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
		    O_CLOEXEC);
	if (fd >= 0 && !as_root && fstat(fd, &st) == 0 &&
	    st.st_uid == geteuid() && (st.st_mode & 0700) != 0700)
		(void)fchmod(fd, 0700);
	return (fd);
}

// A listing of the directory open on fd, from its first entry, on a
// duplicate that leaves fd open; null with the reason printed.
static DIR *
qj_tree_list(int fd, const char *dname)
{
	DIR *dir;
	int d;

	d = dup(fd);
	dir = d >= 0 ? fdopendir(d) : nullptr;
	if (dir == nullptr) {
		fprintf(stderr, "%s: %s\n", dname, strerror(errno));
		if (d >= 0)
			(void)close(d);
		return (nullptr);
	}
	// The duplicate shares the offset of every earlier listing.
	rewinddir(dir);
	return (dir);
}

// One directory on the way down: what ".." must be on the way back, the
// name it was entered by, and the directories its last listing found.
struct qj_tree_lvl {
	dev_t				dev;
	ino_t				ino;
	std::string			name;
	std::vector<std::string>	subs;
	size_t				next = 0;
	bool				listed = false;
};

// The most directories one listing collects: a directory made vast is
// listed a few times over, never held in memory whole.
#define QJ_TREE_BATCH	65536

// One listing of the directory open on fd: everything but directories
// goes, the directories are collected into subs.  0, or 1 with the reason
// printed; *seen tells whether the directory held anything.
static int
qj_tree_sweep(int fd, const char *dname, std::vector<std::string> &subs,
    int *seen)
{
	struct dirent *de;
	struct stat st;
	DIR *dir;
	int bad = 0;

	*seen = 0;
	subs.clear();
	dir = qj_tree_list(fd, dname);
	if (dir == nullptr)
		return (1);
	while (!bad && subs.size() < QJ_TREE_BATCH &&
	    (de = readdir(dir)) != nullptr) {
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
			continue;
		*seen = 1;
		if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISDIR(st.st_mode)) {
			subs.emplace_back(de->d_name);
			continue;
		}
		// Gone, or a directory by now: the next listing sees to it.
		if (unlinkat(fd, de->d_name, 0) != 0 && errno != ENOENT &&
		    errno != EISDIR) {
			fprintf(stderr, "%s/.../%s: %s\n", dname, de->d_name,
			    strerror(errno));
			bad = 1;
		}
	}
	(void)closedir(dir);
	return (bad);
}

// From the emptied directory open on *cur back to its parent, through a
// ".." checked against the way down (a directory moved meanwhile stops
// the removal instead of leading it out of the tree), where it is removed
// by the name it was entered by.  Whatever that name holds by now goes
// if it is an empty directory, which is of the tree all the same;
// anything else there waits for the parent's next listing.  0, or 1 with
// the reason printed.
static int
qj_tree_up(int *cur, std::vector<struct qj_tree_lvl> &path,
    const char *dname)
{
	const struct qj_tree_lvl &up = path[path.size() - 2];
	const char *name = path.back().name.c_str();
	struct stat st;
	int fd;

	fd = openat(*cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != up.dev ||
	    st.st_ino != up.ino) {
		fprintf(stderr, "%s: a directory moved during its removal\n",
		    dname);
		if (fd >= 0)
			(void)close(fd);
		return (1);
	}
	if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT &&
	    errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
		fprintf(stderr, "%s/.../%s: %s\n", dname, name,
		    strerror(errno));
		(void)close(fd);
		return (1);
	}
	path.pop_back();
	(void)close(*cur);
	*cur = fd;
	return (0);
}

// Empties the directory open on top, depth first; 0 when all went.  Each
// directory is listed until a listing finds it empty, its directories
// entered in turn from the listing that found them, so the work is linear
// in what is removed.  The jail's user may nest directories deeper than
// there are descriptors for one each: the walk holds one directory open
// and climbs back through "..".
static int
qj_tree_empty(int top, const char *dname, int as_root)
{
	std::vector<struct qj_tree_lvl> path(1);
	struct qj_tree_lvl *l;
	struct stat st;
	std::string name;
	int cur, down, seen, bad = 0;

	cur = dup(top);
	QCHECK(cur >= 0);
	QCHECK_Z(fstat(cur, &st));
	path[0].dev = st.st_dev;
	path[0].ino = st.st_ino;
	while (!bad) {
		l = &path.back();
		if (!l->listed) {
			bad = qj_tree_sweep(cur, dname, l->subs, &seen);
			if (bad || (!seen && path.size() == 1))
				break;
			if (!seen) {
				bad = qj_tree_up(&cur, path, dname);
				continue;
			}
			l->listed = true;
			l->next = 0;
		}
		if (l->next == l->subs.size()) {
			// Until a listing finds nothing: what came meanwhile.
			l->listed = false;
			continue;
		}
		name = l->subs[l->next++];
		down = qj_tree_open(cur, name.c_str(), as_root);
		// Gone, or not a directory any more: the next listing sees.
		if (down < 0 && (errno == ENOENT || errno == ENOTDIR ||
		    errno == ELOOP))
			continue;
		if (down < 0) {
			fprintf(stderr, "%s/.../%s: %s\n", dname, name.c_str(),
			    strerror(errno));
			bad = 1;
			break;
		}
		if (as_root && !qj_tree_roots(down, name.c_str())) {
			(void)close(down);
			bad = 1;
			break;
		}
		QCHECK_Z(fstat(down, &st));
		path.emplace_back();
		path.back().dev = st.st_dev;
		path.back().ino = st.st_ino;
		path.back().name = name;
		(void)close(cur);
		cur = down;
	}
	(void)close(cur);
	return (bad);
}

static void
qj_tree_child(void *priv)
{
	const struct qj_tree *t = static_cast<const struct qj_tree *>(priv);
	int dfd;

	if (t->drop)
		QJ_subproc(t->kind);
	dfd = qj_tree_open(AT_FDCWD, t->dname, !t->drop);
	if (dfd < 0) {
		fprintf(stderr, "%s: %s\n", t->dname, strerror(errno));
		_exit(1);
	}
	if (t->check && !qj_tree_roots(dfd, t->dname))
		_exit(1);
	_exit(qj_tree_empty(dfd, t->dname, t->check));
}

/*--------------------------------------------------------------------
 * Trees set aside.  A directory to remove is first renamed aside in the
 * working directory, so that its name is free for a fresh one at once;
 * then a subprocess empties it while the manager goes on serving, one
 * tree at a time, each within compile_timeout.  One that cannot be
 * emptied in that time (its owner making entries faster than they go, a
 * mount in it) stays aside under its new name, is logged, and is tried
 * again at the next removal and by the next manager.  Without an event
 * loop, and at exit, the removal runs at once, within the same time.
 */

#define QJ_ASIDE_PFX	"_.removing."
// The longest pause between attempts on a tree that filled up again
// before root could remove it.
#define QJ_ASIDE_PAUSE	1.0
// What of a removal's report is kept for the log.
#define QJ_ASIDE_REPORT	4096

enum qj_aside_e {
	QJA_DONE,
	QJA_AGAIN,
	QJA_FAILED,
};

struct qj_aside {
	unsigned		magic;
#define QJ_ASIDE_MAGIC		0x5a51de01
	char			*name;		// in the working directory
	char			*was;		// the name it had
	double			deadline;	// 0 until it is first tried
	double			pause;		// before the next attempt
	double			next_try;
	int			tried;		// failed before
	pid_t			pid;		// the attempt running, or 0
	int			fd;		// its report, or -1
	int			status;
	int			late;
	struct qsb		*out;
	struct qev		*ev_out;
	struct qev		*ev_tick;
	struct qj_tree		t;
	QTAILQ_ENTRY(qj_aside)	list;
};

static QTAILQ_HEAD(, qj_aside) qj_todo = QTAILQ_HEAD_INITIALIZER(qj_todo);
static QTAILQ_HEAD(, qj_aside) qj_parked =
    QTAILQ_HEAD_INITIALIZER(qj_parked);
static struct qj_aside *qj_running;
static unsigned qj_aside_seq;
// The manager's removals run beside its event loop once it has one (and
// QJ_Init has registered the drain at exit); whether earlier managers'
// leftovers have been looked for.
static int qj_aside_loop_seen;
static int qj_aside_scanned;

// When a removal started now must have ended: compile_timeout from now
// (none when that is 0, as for the compile steps).
static double
qj_aside_limit(void)
{
	if (mgt_compile_timeout <= 0)
		return (HUGE_VAL);
	return (QTIM_mono() + mgt_compile_timeout);
}

// Before the first attempt on a tree, not after limit.
static void
qj_aside_arm(struct qj_aside *a, double limit)
{
	if (a->deadline == 0) {
		a->deadline = qj_aside_limit();
		a->pause = 0.01;
	}
	if (a->deadline > limit)
		a->deadline = limit;
}

static struct qj_aside *
qj_aside_alloc(const char *name, const char *was)
{
	struct qj_aside *a;

	a = static_cast<struct qj_aside *>(calloc(1, sizeof *a));
	QCHECK_NN(a);
	a->magic = QJ_ASIDE_MAGIC;
	a->name = strdup(name);
	a->was = strdup(was);
	QCHECK_NN(a->name);
	QCHECK_NN(a->was);
	a->fd = -1;
	a->out = QSB_new_auto();
	QCHECK_NN(a->out);
	return (a);
}

static void
qj_aside_free(struct qj_aside *a)
{
	QCHECK_OBJ_NN(a, QJ_ASIDE_MAGIC);
	QCHECK(a->pid == 0 && a->fd < 0);
	QCHECK(a->ev_out == nullptr && a->ev_tick == nullptr);
	free(a->name);
	free(a->was);
	QSB_destroy(&a->out);
	a->magic = 0;
	free(a);
}

// Renames the directory dname aside under a name of its own; the new
// record, or null with the reason logged.
static struct qj_aside *
qj_aside_new(const char *dname)
{
	char name[64];
	int i, e;

	qj_level lvl(JAIL_MASTER_FILE);
	for (;;) {
		(void)snprintf(name, sizeof name, QJ_ASIDE_PFX "%jd.%u",
		    (intmax_t)getpid(), ++qj_aside_seq);
		i = renameat2(AT_FDCWD, dname, AT_FDCWD, name,
		    RENAME_NOREPLACE);
		// A file system without the flag: no other process makes
		// names here.
		if (i != 0 && errno == EINVAL && faccessat(AT_FDCWD, name,
		    F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
			i = renameat(AT_FDCWD, dname, AT_FDCWD, name);
		else if (i != 0 && errno == EINVAL)
			errno = EEXIST;
		if (i == 0)
			return (qj_aside_alloc(name, dname));
		e = errno;
		// A name an earlier manager of the same pid left.
		if (e != EEXIST)
			break;
	}
	MGT_Complain(C_ERR, "Cannot remove %s: renaming it aside to %s: %s",
	    dname, name, strerror(e));
	return (nullptr);
}

// Who removes what is in the tree: a subprocess with the ids of the
// tree's owner, or root where only root could ever have written.  0, or
// 1 with the reason in the report.
static int
qj_aside_owner(struct qj_aside *a)
{
	struct stat st;

	a->t.dname = a->name;
	a->t.drop = 0;
	// Without a jail that drops ids everything here is the manager's.
	a->t.check = qjt->owner_kind != nullptr;
	a->t.kind = JAIL_SUBPROC_QCC;
	if (lstat(a->name, &st) != 0) {
		QSB_printf(a->out, "%s: %s\n", a->name, strerror(errno));
		return (1);
	}
	if (!S_ISDIR(st.st_mode)) {
		QSB_printf(a->out, "%s: not a directory\n", a->name);
		return (1);
	}
	if (a->t.check && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
		if (!qjt->owner_kind(st.st_uid, &a->t.kind)) {
			QSB_printf(a->out, "owned by uid %ju, neither root "
			    "nor the jail's users\n", (uintmax_t)st.st_uid);
			return (1);
		}
		a->t.drop = 1;
		a->t.check = 0;
	}
	return (0);
}

// Starts one attempt; 0, or 1 with the reason in the report.
static int
qj_aside_start(struct qj_aside *a)
{
	int i;

	QCHECK(a->pid == 0 && a->fd < 0);
	QSB_clear(a->out);
	a->status = 0;
	a->late = 0;
	if (qj_aside_owner(a))
		return (1);
	// A -d session that has ended may have closed standard input and
	// output; the subprocess's pipe must not take their places.
	for (i = 0; i <= STDERR_FILENO; i++)
		if (fcntl(i, F_GETFD) < 0)
			QFIL_null_fd(i);
	{
		qj_level lvl(JAIL_MASTER_SYSTEM);
		a->pid = QSUB_Start(qj_tree_child, &a->t, &a->fd);
	}
	if (a->pid < 0) {
		QSB_printf(a->out, "starting the removal: %s\n",
		    strerror(errno));
		a->pid = 0;
		return (1);
	}
	MCH_TrackHighFd(a->fd);
	return (0);
}

static void
qj_aside_ev_stop(struct qev **pe)
{
	if (*pe == nullptr)
		return;
	// Once the loop is gone, so are its events.
	if (mgt_evb != nullptr) {
		QEV_Stop(mgt_evb, *pe);
		free(*pe);
	}
	*pe = nullptr;
}

// Reads what the attempt reported so far, keeping the first of it; at
// the end of the report the pipe is closed.
static void
qj_aside_read(struct qj_aside *a)
{
	char buf[4096];
	ssize_t n;
	int i;

	for (i = 0; a->fd >= 0 && i < 64; i++) {
		n = read(a->fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n > 0) {
			if (QSB_len(a->out) < QJ_ASIDE_REPORT)
				(void)QSB_bcat(a->out, buf, (ssize_t)n);
			continue;
		}
		qj_aside_ev_stop(&a->ev_out);
		QCHECK_Z(close(a->fd));
		a->fd = -1;
	}
}

// Whether the attempt has ended: reaped, or killed once its time is up.
// Either way its group goes first, while the child's id still names it:
// nothing it started outlives it.
static int
qj_aside_poll(struct qj_aside *a)
{
	siginfo_t si;
	pid_t r;

	QCHECK(a->pid > 0);
	qj_aside_read(a);
	memset(&si, 0, sizeof si);
	if (waitid(P_PID, (id_t)a->pid, &si, WEXITED | WNOHANG |
	    WNOWAIT) != 0 || si.si_pid != a->pid) {
		if (QTIM_mono() < a->deadline)
			return (0);
		a->late = 1;
	}
	{
		qj_level lvl(JAIL_MASTER_KILL);
		(void)kill(-a->pid, SIGKILL);
	}
	do
		r = waitpid(a->pid, &a->status, 0);
	while (r < 0 && errno == EINTR);
	QCHECK(r == a->pid);
	a->pid = 0;
	qj_aside_read(a);
	qj_aside_ev_stop(&a->ev_out);
	if (a->fd >= 0) {
		QCHECK_Z(close(a->fd));
		a->fd = -1;
	}
	return (1);
}

// For messages: under which name the tree waits.
static const char *
qj_aside_how(const struct qj_aside *a)
{
	static char buf[128];

	if (!strcmp(a->name, a->was))
		return (", set aside by an earlier manager");
	(void)snprintf(buf, sizeof buf, " (set aside as %s)", a->name);
	return (buf);
}

// What an ended attempt leaves to do; a failure is logged.
static enum qj_aside_e
qj_aside_end(struct qj_aside *a, int started)
{
	ssize_t len;
	double now;
	int e;

	if (started && a->late)
		QSB_printf(a->out, "not done within compile_timeout "
		    "(%.3f s)\n", mgt_compile_timeout);
	else if (started && a->status != 0)
		(void)QSUB_status(a->out, "the removal", a->status);
	if (started && !a->late && a->status == 0) {
		{
			qj_level lvl(JAIL_MASTER_FILE);
			e = rmdir(a->name) == 0 ? 0 : errno;
		}
		if (e == 0 || e == ENOENT) {
			if (a->tried)
				MGT_Complain(C_INFO, "Removed %s%s", a->was,
				    qj_aside_how(a));
			return (QJA_DONE);
		}
		// Its owner made something again after the last listing.
		now = QTIM_mono();
		if ((e == ENOTEMPTY || e == EEXIST) &&
		    now + a->pause < a->deadline) {
			a->next_try = now + a->pause;
			a->pause = a->pause < QJ_ASIDE_PAUSE / 2 ?
			    a->pause * 2 : QJ_ASIDE_PAUSE;
			return (QJA_AGAIN);
		}
		QSB_printf(a->out, "%s: %s\n", a->name, strerror(e));
	}
	QCHECK_Z(QSB_finish(a->out));
	len = QSB_len(a->out);
	while (len > 0 && QSB_data(a->out)[len - 1] == '\n')
		len--;
	MGT_Complain(C_ERR, "Cannot remove %s%s, left for a later removal: "
	    "%.*s", a->was, qj_aside_how(a), (int)len, QSB_data(a->out));
	QSB_clear(a->out);
	a->tried = 1;
	return (QJA_FAILED);
}

// A tree whose removal has ended, one way or the other.
static void
qj_aside_settle(struct qj_aside *a, enum qj_aside_e r)
{
	QCHECK(r != QJA_AGAIN);
	if (r == QJA_DONE) {
		qj_aside_free(a);
		return;
	}
	// The next request starts it afresh.
	a->deadline = 0;
	QTAILQ_INSERT_TAIL(&qj_parked, a, list);
}

static void qj_aside_next(void);

// The running tree's events: its report and a tick for its time, the
// end of an attempt and the pause before the next.
static int
qj_aside_ev(struct qev *e, int what)
{
	struct qj_aside *a;
	enum qj_aside_e r;

	(void)what;
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	QCAST_OBJ_NN(a, static_cast<struct qj_aside *>(e->priv),
	    QJ_ASIDE_MAGIC);
	QCHECK(a == qj_running);
	if (a->pid > 0) {
		if (!qj_aside_poll(a))
			return (0);
		r = qj_aside_end(a, 1);
		if (r == QJA_AGAIN)
			return (0);
	} else {
		if (QTIM_mono() < a->next_try)
			return (0);
		if (qj_aside_start(a) == 0) {
			a->ev_out = MGT_EvStart("tree removal", a->fd, POLLIN,
			    0, qj_aside_ev, a);
			return (0);
		}
		r = qj_aside_end(a, 0);
	}
	qj_aside_ev_stop(&a->ev_tick);
	qj_running = nullptr;
	qj_aside_settle(a, r);
	qj_aside_next();
	return (0);
}

// Starts the removal of the next tree waiting, unless one runs.
static void
qj_aside_next(void)
{
	struct qj_aside *a;

	if (mgt_evb == nullptr || qj_running != nullptr)
		return;
	while ((a = QTAILQ_FIRST(&qj_todo)) != nullptr) {
		QTAILQ_REMOVE(&qj_todo, a, list);
		qj_aside_arm(a, HUGE_VAL);
		if (qj_aside_start(a) == 0) {
			qj_running = a;
			a->ev_out = MGT_EvStart("tree removal", a->fd, POLLIN,
			    0, qj_aside_ev, a);
			a->ev_tick = MGT_EvStart("tree removal time", -1, 0,
			    0.1, qj_aside_ev, a);
			return;
		}
		qj_aside_settle(a, qj_aside_end(a, 0));
	}
}

// Removes a tree here and now, within its time and no later than limit;
// an attempt already running is waited for.
static void
qj_aside_now(struct qj_aside *a, double limit)
{
	struct pollfd pfd;
	enum qj_aside_e r;
	int started;

	qj_aside_arm(a, limit);
	qj_aside_ev_stop(&a->ev_out);
	qj_aside_ev_stop(&a->ev_tick);
	do {
		if (a->pid == 0 && a->next_try > QTIM_mono())
			QTIM_sleep(a->next_try - QTIM_mono());
		started = a->pid > 0 || qj_aside_start(a) == 0;
		while (started && !qj_aside_poll(a)) {
			pfd.fd = a->fd;
			pfd.events = POLLIN;
			pfd.revents = 0;
			(void)poll(&pfd, 1, 100);
		}
		r = qj_aside_end(a, started);
	} while (r == QJA_AGAIN);
	qj_aside_settle(a, r);
}

// At the manager's exit: every tree waiting, together within one
// compile_timeout, those not tried before first (one that failed before
// must not take the time of the others); what is left then stays aside
// for the next manager.
static void
qj_aside_atexit(void)
{
	struct qj_aside *a, *a2;
	double limit;
	int pass;

	if ((long)getpid() != heritage.mgt_pid)
		return;
	limit = qj_aside_limit();
	if (qj_running != nullptr) {
		a = qj_running;
		qj_running = nullptr;
		qj_aside_now(a, limit);
	}
	for (pass = 0; pass < 2; pass++) {
		QTAILQ_FOREACH_SAFE(a, &qj_todo, list, a2) {
			if (a->tried != pass)
				continue;
			QTAILQ_REMOVE(&qj_todo, a, list);
			qj_aside_now(a, limit);
		}
	}
	if (qj_last_exit != nullptr)
		qj_last_exit();
}

void
QJ_AtLastExit(qj_last_exit_f *func)
{
	QCHECK_NN(func);
	QCHECK(qj_aside_drain_set);
	QCHECK(qj_last_exit == nullptr);
	qj_last_exit = func;
}

// Whether removals wait for the event loop (or the exit): in the manager,
// once it has one.
static int
qj_aside_deferred(void)
{
	if (mgt_evb != nullptr)
		qj_aside_loop_seen = 1;
	return (qj_aside_drain_set && qj_aside_loop_seen);
}

// What earlier managers set aside and could not remove.
static void
qj_aside_leftovers(void)
{
	struct qj_aside *a;
	struct dirent *de;
	struct stat st;
	DIR *dir;

	qj_aside_scanned = 1;
	dir = opendir(".");
	if (dir == nullptr)
		return;
	while ((de = readdir(dir)) != nullptr) {
		if (strncmp(de->d_name, QJ_ASIDE_PFX,
		    sizeof QJ_ASIDE_PFX - 1) ||
		    lstat(de->d_name, &st) != 0 || !S_ISDIR(st.st_mode))
			continue;
		a = qj_aside_alloc(de->d_name, de->d_name);
		a->tried = 1;
		QTAILQ_INSERT_TAIL(&qj_todo, a, list);
	}
	(void)closedir(dir);
}

int
QJ_remove_tree(const char *dname)
{
	struct qj_aside *a;
	struct stat st;

	QCHECK_NN(dname);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (qj_aside_deferred() && !qj_aside_scanned)
		qj_aside_leftovers();
	if (lstat(dname, &st) < 0) {
		if (errno == ENOENT) {
			qj_aside_next();
			return (0);
		}
		MGT_Complain(C_ERR, "Cannot remove %s: %s", dname,
		    strerror(errno));
		return (1);
	}
	if (!S_ISDIR(st.st_mode)) {
		qj_level lvl(JAIL_MASTER_FILE);
		if (unlink(dname) < 0) {
			MGT_Complain(C_ERR, "Cannot remove %s: %s", dname,
			    strerror(errno));
			return (1);
		}
		return (0);
	}
	a = qj_aside_new(dname);
	if (a == nullptr)
		return (1);
	if (!qj_aside_deferred()) {
		qj_aside_now(a, HUGE_VAL);
		return (0);
	}
	QTAILQ_INSERT_TAIL(&qj_todo, a, list);
	// What could not be removed before is tried again after it.
	QTAILQ_CONCAT(&qj_todo, &qj_parked, list);
	qj_aside_next();
	return (0);
}
