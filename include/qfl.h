/*
 * Code: lib/libquorlan/qfl.cc
 *
 * Lock files: open a file and hold an exclusive lock on the very file that
 * is at the path, even while others replace it. */
#ifndef QFL_H
#define QFL_H

#include <fcntl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path with flags (a third argument, the mode, is read only with
 * O_CREAT) and takes an exclusive flock on it, failing at once with
 * EWOULDBLOCK under O_NONBLOCK. O_TRUNC truncates only after the lock is
 * held. Returns the locked descriptor, which refers to the file at path at
 * that moment, or -1 with errno set. */
int QFL_Open(const char *path, int flags, ...);

/* QFL_Open of name in the directory open on dfd (AT_FDCWD: the current
 * one); with O_NOFOLLOW the name is checked as the link it may be, never
 * through it. */
int QFL_OpenAt(int dfd, const char *name, int flags, ...);

#ifdef __cplusplus
}
#endif

#endif /* QFL_H */
