/*
 * Code: lib/libquorlan/qin.cc
 *
 * Instance names: where an instance ("-n") keeps its working directory, and
 * reaching it (or a file named by path) so that no other user can make the
 * path lead elsewhere. */
#ifndef QIN_H
#define QIN_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

/* The working directory of instance name in new heap memory: null or empty
 * gives "/var/run/quorland", an absolute name itself, any other name
 * "/var/run/<name>". Null if memory is short. */
char *QIN_n_Arg(const char *name);

/* What QIN_Open and QIN_OpenParent return for a path another user could
 * steer. */
#define QIN_REFUSED	(-2)

/* Opens path by a walk from "/" (a relative path from the current
 * directory's real path), one name at a time and never by the kernel's
 * resolution of the whole, trusting only root and uid:
 *  - every directory on the way belongs to root or uid, and neither its
 *    group nor others may write in it (an ACL's named entries are bounded
 *    by the group bits), or it is sticky (as /tmp), where others cannot
 *    rename or remove what is not theirs; in such a sticky directory the
 *    name taken must belong to root or uid;
 *  - a symbolic link is followed only there (40 at most), and the last
 *    name's only without O_NOFOLLOW in flags.
 * The last name is opened with flags | O_NOFOLLOW | O_CLOEXEC in the
 * directory that holds it; with O_DIRECTORY in flags it must itself belong
 * to root or uid and be writable by nobody else (sticky or not).
 * Returns the descriptor; -1 with errno set when a name cannot be looked
 * up or opened; QIN_REFUSED with why (cleared first) saying which name,
 * whose it is and the fix, worded to follow a name: "is reached through
 * '/srv/q', owned by user bob (uid 1000), who could make it lead
 * elsewhere: chown root '/srv/q'". */
int QIN_Open(const char *path, int flags, uid_t uid, struct qsb *why);

/* The walk of QIN_Open up to the directory holding path's last name, which
 * is checked as any directory on the way: that directory (O_PATH,
 * close-on-exec) and the last name, as a heap string, in *last. The last
 * name itself is not looked at. A path without a last name ("/", or one
 * ending in "..") gives -1 with errno EINVAL. */
int QIN_OpenParent(const char *path, uid_t uid, char **last,
    struct qsb *why);

#ifdef __cplusplus
}
#endif

#endif /* QIN_H */
