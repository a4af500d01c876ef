// Pid files, kept under the lock-file function so that a second instance
// learns at once that one runs and which pid it has.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qfl.h"
#include "qpf.h"

struct qpf_fh {
	unsigned		magic;
#define QPF_FH_MAGIC		0x1b2e7c54
	char			*path;
	// The directory the path is relative to (AT_FDCWD, or a descriptor of
	// our own), and O_NOFOLLOW when the name is never followed.
	int			dfd;
	int			nofollow;
	int			fd;
	dev_t			dev;
	ino_t			ino;
};

static int
qpf_read(int dfd, const char *path, int nofollow, pid_t *pidptr)
{
	char buf[32], *end;
	ssize_t n;
	long long v;
	int fd, e;

	QCHECK_NN(path);
	QCHECK_NN(pidptr);
	// Non-blocking: a FIFO at the name must not hold the reader.
	fd = openat(dfd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow);
	if (fd < 0)
		return (-1);
	n = read(fd, buf, sizeof buf - 1);
	e = errno;
	QCHECK(close(fd) == 0);
	errno = e;
	if (n < 0)
		return (-1);
	buf[n] = '\0';
	if (n > 0 && buf[n - 1] == '\n')
		buf[--n] = '\0';
	if (n == 0 || strspn(buf, "0123456789") != (size_t)n) {
		errno = EINVAL;
		return (-1);
	}
	errno = 0;
	v = strtoll(buf, &end, 10);
	if (errno != 0 || v <= 0 || v > INT_MAX) {
		errno = EINVAL;
		return (-1);
	}
	*pidptr = static_cast<pid_t>(v);
	return (0);
}

int
QPF_Read(const char *path, pid_t *pidptr)
{
	return (qpf_read(AT_FDCWD, path, 0, pidptr));
}

static struct qpf_fh *
qpf_open(int dfd, const char *path, int nofollow, mode_t mode,
    pid_t *pidptr)
{
	struct qpf_fh *pfh;
	struct stat st;
	pid_t pid;
	int fd, e;

	QCHECK_NN(path);
	fd = QFL_OpenAt(dfd, path, O_WRONLY | O_CREAT | O_NONBLOCK |
	    O_CLOEXEC | nofollow, mode);
	if (fd < 0) {
		if (errno != EWOULDBLOCK)
			return (NULL);
		if (pidptr != NULL) {
			if (qpf_read(dfd, path, nofollow, &pid) != 0)
				pid = -1;
			*pidptr = pid;
		}
		errno = EEXIST;
		return (NULL);
	}
	e = 0;
	if (fstat(fd, &st) != 0)
		e = errno;
	else if (nofollow && !S_ISREG(st.st_mode))
		e = EINVAL;
	if (e != 0) {
		QCHECK(close(fd) == 0);
		errno = e;
		return (NULL);
	}
	pfh = static_cast<struct qpf_fh *>(calloc(1, sizeof *pfh));
	QCHECK_NN(pfh);
	pfh->magic = QPF_FH_MAGIC;
	pfh->path = strdup(path);
	QCHECK_NN(pfh->path);
	pfh->dfd = dfd;
	pfh->nofollow = nofollow;
	pfh->fd = fd;
	pfh->dev = st.st_dev;
	pfh->ino = st.st_ino;
	return (pfh);
}

struct qpf_fh *
QPF_Open(const char *path, mode_t mode, pid_t *pidptr)
{
	return (qpf_open(AT_FDCWD, path, 0, mode, pidptr));
}

struct qpf_fh *
QPF_OpenAt(int dfd, const char *name, mode_t mode, pid_t *pidptr)
{
	QCHECK(dfd >= 0);
	return (qpf_open(dfd, name, O_NOFOLLOW, mode, pidptr));
}

int
QPF_Write(struct qpf_fh *pfh)
{
	char buf[32];
	ssize_t n;
	size_t l, o;

	QCHECK_OBJ_NN(pfh, QPF_FH_MAGIC);
	if (ftruncate(pfh->fd, 0) != 0)
		return (-1);
	l = (size_t)snprintf(buf, sizeof buf, "%jd\n", (intmax_t)getpid());
	QCHECK(l < sizeof buf);
	for (o = 0; o < l; o += (size_t)n) {
		n = pwrite(pfh->fd, buf + o, l - o, (off_t)o);
		if (n < 0)
			return (-1);
		if (n == 0) {
			errno = EIO;
			return (-1);
		}
	}
	return (0);
}

int
QPF_Remove(struct qpf_fh *pfh)
{
	struct stat st;
	int r = 0, e = 0;

	QCHECK_OBJ_NN(pfh, QPF_FH_MAGIC);
	// Remove before closing: while we hold the lock nobody else can have
	// put a file of their own at the path through the lock.
	if (fstatat(pfh->dfd, pfh->path, &st,
	    pfh->nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
	    st.st_dev == pfh->dev && st.st_ino == pfh->ino &&
	    unlinkat(pfh->dfd, pfh->path, 0) != 0) {
		r = -1;
		e = errno;
	}
	QCHECK(close(pfh->fd) == 0);
	free(pfh->path);
	QFINI_OBJ(pfh);
	free(pfh);
	if (r != 0)
		errno = e;
	return (r);
}
