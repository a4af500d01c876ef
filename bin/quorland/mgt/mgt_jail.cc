// Privilege jails: choosing the jail from -j, and the generic operations on
// the working directory that go through whichever jail is active.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstdint>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qfil.h"
#include "qsb.h"
#include "qsub.h"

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

// Opens the working directory as what it is, without following a link,
// and refuses any but a directory of the manager's own user that only
// that user may write.
static int
qj_workdir_open(const char *dname)
{
	const std::string d(dname);
	struct stat st;
	char mode[8];
	int dfd, e;

	dfd = open(dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dfd < 0) {
		e = errno;
		if (lstat(dname, &st) == 0 && S_ISLNK(st.st_mode))
			qj_workdir_refuse(dname, "is a symbolic link, owned "
			    "by " + qj_owner(st.st_uid) + ": remove the link "
			    "(rm '" + d + "')");
		fprintf(stderr,
		    "Error: Cannot change to working directory '%s': %s\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}
	QCHECK_Z(fstat(dfd, &st));
	if (st.st_uid != geteuid())
		qj_workdir_refuse(dname, "is owned by " + qj_owner(st.st_uid) +
		    ", not by " + qj_owner(geteuid()) + ", who runs the "
		    "manager: remove it (rm -r '" + d + "') for the manager "
		    "to make it anew");
	if (st.st_mode & 022) {
		(void)snprintf(mode, sizeof mode, "%04o",
		    (unsigned)(st.st_mode & 07777));
		qj_workdir_refuse(dname, "may be written by its group or by "
		    "others (mode " + std::string(mode) + ", owned by " +
		    qj_owner(st.st_uid) + "): chmod go-w '" + d + "'");
	}
	return (dfd);
}

int
QJ_make_workdir(const char *dname)
{
	struct statvfs fsv;
	int dfd, fd, e;

	QCHECK_NN(dname);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	QJ_master(JAIL_MASTER_FILE);
	if (mkdir(dname, 0755) < 0 && errno != EEXIST) {
		e = errno;
		fprintf(stderr,
		    "Error: Cannot create working directory '%s': %s\n",
		    dname, strerror(e));
		qj_workdir_fail();
	}
	dfd = qj_workdir_open(dname);
	if (qjt->make_workdir != nullptr)
		qjt->make_workdir(dfd);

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

// One directory on the way down: what ".." must be on the way back.
struct qj_tree_up {
	dev_t			dev;
	ino_t			ino;
};

// Removes the empty directory open on fd from its parent, open on pfd,
// found by its identity (the name it had may have been reused); 0 when
// it went or is gone.
static int
qj_tree_rmdir(int pfd, int fd, const char *dname)
{
	struct dirent *de;
	struct stat st, cst;
	DIR *dir;
	int r = 0;

	QCHECK_Z(fstat(fd, &cst));
	dir = qj_tree_list(pfd, dname);
	if (dir == nullptr)
		return (1);
	while ((de = readdir(dir)) != nullptr) {
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..") ||
		    fstatat(pfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    st.st_dev != cst.st_dev || st.st_ino != cst.st_ino)
			continue;
		if (unlinkat(pfd, de->d_name, AT_REMOVEDIR) != 0) {
			fprintf(stderr, "%s/.../%s: %s\n", dname, de->d_name,
			    strerror(errno));
			r = 1;
		}
		break;
	}
	(void)closedir(dir);
	return (r);
}

// Empties the directory open on top, depth first; 0 when all went.  The
// jail's user may nest directories deeper than there are descriptors or
// stack for one each: the walk holds one directory open, goes back up
// through "..", and checks each step up against the way down, so that a
// directory moved meanwhile stops the removal instead of leading it out
// of the tree.
static int
qj_tree_empty(int top, const char *dname, int as_root)
{
	struct qj_tree_up *up = nullptr;
	struct dirent *de;
	struct stat st;
	size_t depth = 0, room = 0;
	DIR *dir;
	int cur, fd, down, bad = 0;

	cur = dup(top);
	QCHECK(cur >= 0);
	while (!bad) {
		// Everything but directories goes; the first directory is
		// entered.
		dir = qj_tree_list(cur, dname);
		if (dir == nullptr) {
			bad = 1;
			break;
		}
		down = -1;
		while (!bad && (de = readdir(dir)) != nullptr) {
			if (!strcmp(de->d_name, ".") ||
			    !strcmp(de->d_name, ".."))
				continue;
			if (fstatat(cur, de->d_name, &st,
			    AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
				down = qj_tree_open(cur, de->d_name, as_root);
				if (down < 0)
					fprintf(stderr, "%s/.../%s: %s\n",
					    dname, de->d_name,
					    strerror(errno));
				if (down < 0 || (as_root &&
				    !qj_tree_roots(down, de->d_name)))
					bad = 1;
				break;
			}
			if (unlinkat(cur, de->d_name, 0) != 0) {
				fprintf(stderr, "%s/.../%s: %s\n", dname,
				    de->d_name, strerror(errno));
				bad = 1;
			}
		}
		(void)closedir(dir);
		if (bad) {
			if (down >= 0)
				(void)close(down);
			break;
		}
		if (down >= 0) {
			if (depth == room) {
				room = room ? 2 * room : 64;
				up = static_cast<struct qj_tree_up *>(
				    realloc(up, room * sizeof *up));
				QCHECK_NN(up);
			}
			QCHECK_Z(fstat(cur, &st));
			up[depth].dev = st.st_dev;
			up[depth].ino = st.st_ino;
			depth++;
			(void)close(cur);
			cur = down;
			continue;
		}
		// cur is empty.
		if (depth == 0)
			break;
		depth--;
		fd = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0 || fstat(fd, &st) != 0 ||
		    st.st_dev != up[depth].dev || st.st_ino != up[depth].ino) {
			fprintf(stderr, "%s: a directory moved during its "
			    "removal\n", dname);
			if (fd >= 0)
				(void)close(fd);
			bad = 1;
			break;
		}
		bad = qj_tree_rmdir(fd, cur, dname);
		(void)close(cur);
		cur = fd;
	}
	(void)close(cur);
	free(up);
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

int
QJ_remove_tree(const char *dname)
{
	struct qj_tree t;
	struct stat st;
	struct qsb *sb;
	int i;

	QCHECK_NN(dname);
	QCHECK_OBJ_NN(qjt, JAIL_TECH_MAGIC);
	if (lstat(dname, &st) < 0) {
		if (errno == ENOENT)
			return (0);
		MGT_Complain(C_ERR, "Cannot remove %s: %s", dname,
		    strerror(errno));
		return (1);
	}
	t.dname = dname;
	t.drop = 0;
	// Without a jail that drops ids everything here is the manager's.
	t.check = qjt->owner_kind != nullptr;
	t.kind = JAIL_SUBPROC_QCC;
	if (S_ISDIR(st.st_mode) && t.check &&
	    (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
		if (!qjt->owner_kind(st.st_uid, &t.kind)) {
			MGT_Complain(C_ERR, "Cannot remove %s: owned by uid "
			    "%ju, neither root nor the jail's users", dname,
			    (uintmax_t)st.st_uid);
			return (1);
		}
		t.drop = 1;
		t.check = 0;
	}
	if (S_ISDIR(st.st_mode)) {
		// At exit a -d session may have closed standard input and
		// output; the subprocess's pipe must not take their places.
		for (i = 0; i <= STDERR_FILENO; i++)
			if (fcntl(i, F_GETFD) < 0)
				QFIL_null_fd(i);
		sb = QSB_new_auto();
		QCHECK_NN(sb);
		{
			qj_level lvl(JAIL_MASTER_SYSTEM);
			i = QSUB_run_tmo(sb, qj_tree_child, &t, "removal", 10,
			    mgt_compile_timeout, "compile_timeout");
		}
		QCHECK_Z(QSB_finish(sb));
		if (i != 0) {
			MGT_Complain(C_ERR, "Cannot remove %s: %s", dname,
			    QSB_data(sb));
			QSB_destroy(&sb);
			return (1);
		}
		QSB_destroy(&sb);
	}
	qj_level lvl(JAIL_MASTER_FILE);
	if ((S_ISDIR(st.st_mode) ? rmdir(dname) : unlink(dname)) < 0) {
		MGT_Complain(C_ERR, "Cannot remove %s: %s", dname,
		    strerror(errno));
		return (1);
	}
	return (0);
}
