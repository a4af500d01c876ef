// Lock files: an exclusively locked descriptor of whatever file is at a
// path, surviving replacement of that file while we wait for the lock.
#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qfl.h"

static void
close_keep_errno(int fd)
{
	int e = errno;

	QCHECK_Z(close(fd));
	errno = e;
}

static int
qfl_open(int dfd, const char *path, int flags, mode_t mode)
{
	struct stat st, st2;
	int fd, op;

	QCHECK_NN(path);
	op = LOCK_EX | ((flags & O_NONBLOCK) ? LOCK_NB : 0);
	for (;;) {
		// Truncating before the lock would destroy the holder's data.
		fd = openat(dfd, path, flags & ~O_TRUNC, mode);
		if (fd < 0)
			return (-1);
		if (flock(fd, op)) {
			close_keep_errno(fd);
			return (-1);
		}
		// What is at the name now, looked at as it was opened.
		if (fstatat(dfd, path, &st,
		    (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0)) {
			if (errno == ENOENT) {
				// Removed while we waited: lock the next one.
				QCHECK_Z(close(fd));
				continue;
			}
			close_keep_errno(fd);
			return (-1);
		}
		if (fstat(fd, &st2)) {
			close_keep_errno(fd);
			return (-1);
		}
		if (st.st_dev != st2.st_dev || st.st_ino != st2.st_ino) {
			// Replaced while we waited: our lock guards a stale file.
			QCHECK_Z(close(fd));
			continue;
		}
		if ((flags & O_TRUNC) && ftruncate(fd, 0)) {
			close_keep_errno(fd);
			return (-1);
		}
		return (fd);
	}
}

int
QFL_Open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	va_list ap;

	if (flags & O_CREAT) {
		va_start(ap, flags);
		mode = (mode_t)va_arg(ap, int);
		va_end(ap);
	}
	return (qfl_open(AT_FDCWD, path, flags, mode));
}

int
QFL_OpenAt(int dfd, const char *name, int flags, ...)
{
	mode_t mode = 0;
	va_list ap;

	if (flags & O_CREAT) {
		va_start(ap, flags);
		mode = (mode_t)va_arg(ap, int);
		va_end(ap);
	}
	return (qfl_open(dfd, name, flags, mode));
}
