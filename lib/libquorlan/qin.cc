// Instance names: the working directory that belongs to a "-n" name, and
// reaching it through directories no other user can change.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qin.h"
#include "qsb.h"

char *
QIN_n_Arg(const char *name)
{
	struct qsb *sb;
	char *p;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	if (name == NULL || *name == '\0') {
		QSB_cat(sb, "/var/run");
		QSB_cat(sb, "/quorland");
	} else if (*name == '/') {
		QSB_cat(sb, name);
	} else {
		QSB_cat(sb, "/var/run");
		QSB_cat(sb, "/");
		QSB_cat(sb, name);
	}
	QCHECK_Z(QSB_finish(sb));
	p = strdup(QSB_data(sb));
	QSB_destroy(&sb);
	return (p);
}

/*--------------------------------------------------------------------
 * The walk.  Root's tools and the manager reach a working directory by a
 * path; whoever may write a directory on that path (or replace a link on
 * it) could put another directory, another instance's or their own, in
 * its place between two of root's steps.  So the path is taken one name
 * at a time, each directory held open and looked at before a name is
 * taken from it, and refused where someone else could change it.
 */

#define QIN_MAX_LINKS	40

namespace {

std::string
qin_owner(uid_t uid)
{
	const struct passwd *pw = getpwuid(uid);

	if (pw == nullptr)
		return ("uid " + std::to_string(uid));
	return ("user " + std::string(pw->pw_name) + " (uid " +
	    std::to_string(uid) + ")");
}

std::string
qin_user(uid_t uid)
{
	const struct passwd *pw = getpwuid(uid);

	return (pw != nullptr ? std::string(pw->pw_name) :
	    std::to_string(uid));
}

std::string
qin_mode(mode_t m)
{
	char b[8];

	(void)snprintf(b, sizeof b, "%04o", (unsigned)(m & 07777));
	return (b);
}

struct qin_walk {
	uid_t				uid;
	struct qsb			*why;
	int				dfd = -1;
	struct stat			dst;
	std::vector<std::string>	names;	// of dfd, from "/"
	std::deque<std::string>		todo;
	unsigned			links = 0;

	~qin_walk() {
		if (dfd >= 0)
			(void)close(dfd);
	}

	bool ours(uid_t u) const { return (u == 0 || u == uid); }

	// Others may add names here, but only rename or remove their own.
	bool sticky_open() const {
		return ((dst.st_mode & 022) != 0 &&
		    (dst.st_mode & S_ISVTX) != 0);
	}

	std::string path() const {
		std::string p;

		for (const auto &n : names)
			p += "/" + n;
		return (p.empty() ? "/" : p);
	}

	std::string path(const std::string &name) const {
		return (names.empty() ? "/" + name : path() + "/" + name);
	}

	int refuse(const std::string &text) {
		QSB_clear(why);
		QSB_cat(why, text.c_str());
		QCHECK_Z(QSB_finish(why));
		return (QIN_REFUSED);
	}

	void split(const char *p) {
		std::deque<std::string> d;
		const char *e;

		for (; *p != '\0'; p = e) {
			while (*p == '/')
				p++;
			e = strchrnul(p, '/');
			if (e > p && !(e - p == 1 && *p == '.'))
				d.emplace_back(p, e);
		}
		todo.insert(todo.begin(), d.begin(), d.end());
	}

	// Takes fd (a directory) as where the walk is, and checks it as a
	// directory names will be taken from.
	int enter(int fd) {
		if (dfd >= 0)
			(void)close(dfd);
		dfd = fd;
		QCHECK_Z(fstat(dfd, &dst));
		if (!ours(dst.st_uid))
			return (refuse("is reached through '" + path() +
			    "', owned by " + qin_owner(dst.st_uid) + ", who "
			    "could make it lead elsewhere: chown " +
			    qin_user(uid) + " '" + path() + "'"));
		if ((dst.st_mode & 022) != 0 && !(dst.st_mode & S_ISVTX))
			return (refuse("is reached through '" + path() +
			    "', which its group or others may write (mode " +
			    qin_mode(dst.st_mode) + ", owned by " +
			    qin_owner(dst.st_uid) + "), so they could make "
			    "it lead elsewhere: chmod go-w '" + path() + "'"));
		return (0);
	}

	int root() {
		int fd;

		names.clear();
		fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return (-1);
		return (enter(fd));
	}

	// One name of todo taken from dfd, a directory on the way: 1 when
	// the walk goes on, 0 when the name is the last and to be opened by
	// the caller (st is what it is), below 0 to end.
	int step(int nofollow, struct stat *st) {
		const std::string name = todo.front();
		const bool last = todo.size() == 1;
		char buf[PATH_MAX];
		ssize_t l;
		int fd, r;

		if (name == "..") {
			fd = openat(dfd, "..", O_PATH | O_DIRECTORY |
			    O_CLOEXEC);
			if (fd < 0)
				return (-1);
			todo.pop_front();
			if (!names.empty())
				names.pop_back();
			return (enter(fd) == 0 ? 1 : QIN_REFUSED);
		}
		if (fstatat(dfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW))
			return (-1);
		if (sticky_open() && !ours(st->st_uid))
			return (refuse("is reached through '" + path(name) +
			    "', owned by " + qin_owner(st->st_uid) + " in '" +
			    path() + "', which others may write, so that "
			    "user could make it lead elsewhere: rm" +
			    (S_ISDIR(st->st_mode) ? " -r" : "") + " '" +
			    path(name) + "'"));
		if (S_ISLNK(st->st_mode) && !(last && nofollow)) {
			if (++links > QIN_MAX_LINKS) {
				errno = ELOOP;
				return (-1);
			}
			l = readlinkat(dfd, name.c_str(), buf, sizeof buf);
			if (l < 0)
				return (-1);
			if ((size_t)l >= sizeof buf) {
				errno = ENAMETOOLONG;
				return (-1);
			}
			buf[l] = '\0';
			todo.pop_front();
			split(buf);
			if (buf[0] == '/' && (r = root()) != 0)
				return (r);
			return (1);
		}
		if (last)
			return (0);
		fd = openat(dfd, name.c_str(), O_PATH | O_DIRECTORY |
		    O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			return (-1);
		todo.pop_front();
		names.push_back(name);
		return (enter(fd) == 0 ? 1 : QIN_REFUSED);
	}

	int start(const char *p) {
		char *cwd;
		int r;

		QCHECK_NN(p);
		QCHECK_NN(why);
		QSB_clear(why);
		QCHECK_Z(QSB_finish(why));
		todo.clear();
		split(p);
		if (*p != '/') {
			cwd = getcwd(nullptr, 0);
			if (cwd == nullptr)
				return (-1);
			split(cwd);
			free(cwd);
		}
		r = root();
		return (r);
	}
};

} // namespace

int
QIN_Open(const char *path, int flags, uid_t uid, struct qsb *why)
{
	qin_walk w;
	struct stat st;
	int fd, r;

	w.uid = uid;
	w.why = why;
	if ((r = w.start(path)) != 0)
		return (r);
	while (!w.todo.empty() && (r = w.step(flags & O_NOFOLLOW, &st)) == 1)
		continue;
	if (r < 0)
		return (r);
	if (w.todo.empty()) {
		// The path ends in a directory the walk is in ("/", "..").
		fd = openat(w.dfd, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
	} else {
		fd = openat(w.dfd, w.todo.front().c_str(), flags | O_NOFOLLOW |
		    O_CLOEXEC);
		w.names.push_back(w.todo.front());
	}
	if (fd < 0 || !(flags & O_DIRECTORY))
		return (fd);
	QCHECK_Z(fstat(fd, &st));
	if (!w.ours(st.st_uid))
		r = w.refuse("is owned by " + qin_owner(st.st_uid) + ", who "
		    "could put anything in it: chown " + qin_user(uid) +
		    " '" + w.path() + "'");
	else if (st.st_mode & 022)
		r = w.refuse("may be written by its group or by others (mode " +
		    qin_mode(st.st_mode) + ", owned by " +
		    qin_owner(st.st_uid) + "): chmod go-w '" + w.path() + "'");
	if (r != 0) {
		(void)close(fd);
		return (r);
	}
	return (fd);
}

int
QIN_OpenParent(const char *path, uid_t uid, char **last, struct qsb *why)
{
	qin_walk w;
	struct stat st;
	int fd, r;

	QCHECK_NN(last);
	*last = nullptr;
	w.uid = uid;
	w.why = why;
	if ((r = w.start(path)) != 0)
		return (r);
	while (w.todo.size() > 1 || (w.todo.size() == 1 &&
	    w.todo.front() == "..")) {
		r = w.step(1, &st);
		if (r < 0)
			return (r);
		QCHECK(r == 1);
	}
	if (w.todo.empty()) {
		errno = EINVAL;
		return (-1);
	}
	*last = strdup(w.todo.front().c_str());
	QCHECK_NN(*last);
	fd = w.dfd;
	w.dfd = -1;
	return (fd);
}
