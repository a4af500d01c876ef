/*
 * Code: lib/libquorlan/qfil.cc
 *
 * Whole-file reading and writing, descriptor helpers, file-system size and
 * space, file-size reservation and colon-separated search paths. */
#ifndef QFIL_H
#define QFIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A search path; made and rebuilt only by QFIL_setpath. */
struct qfil_path;

/* Tries one candidate file: 0 or below accepts it and ends the search, above
 * 0 goes on to the next directory. */
typedef int qfil_path_func_f(void *priv, const char *fn);

/* Reads the whole regular file fn (joined below pfx unless fn is absolute or
 * pfx is null) into new heap memory with a NUL after it; stores its length
 * in *sz unless sz is null. Null with errno set if it cannot be opened or
 * read, is not a regular file, or the joined name is too long
 * (ENAMETOOLONG). The name is opened without blocking: a FIFO or a device
 * there is refused (EINVAL), never waited for. */
char *QFIL_readfile(const char *pfx, const char *fn, ssize_t *sz);

/* The same for the file open on fd (read from its start to its end, the
 * offset left as it was); fd stays open. */
char *QFIL_readfd(int fd, ssize_t *sz);

/* QFIL_readfd of at most max bytes (below SSIZE_MAX): a file that holds
 * more is refused with EFBIG. The file's size as fstat gives it is never
 * trusted: the memory taken grows with what is read, to max + 1 bytes at
 * most, whatever another process does to the file meanwhile. */
char *QFIL_readfd_max(int fd, size_t max, ssize_t *sz);

/* Opens path for reading without blocking and without taking a terminal,
 * and keeps it only if it is a regular file: a FIFO is not waited for and
 * a device never read without end. The descriptor (close-on-exec,
 * O_NONBLOCK), or -1 with errno set (EISDIR, EINVAL for anything else that
 * is not a regular file). */
int QFIL_open_regular(const char *path);

/* An entry of a POSIX ACL that gives someone more than the file's mode
 * would: a named user (group 0) or group (group 1), its id, and what it
 * allows beyond the others' bits (4 read, 2 write, 1 search or execute). */
struct qfil_acl_grant {
	int		is_default;	/* of the default ACL */
	int		group;
	unsigned	id;
	unsigned	perm;
};

/* Looks through an ACL as the kernel gives it in the extended attributes
 * system.posix_acl_access and system.posix_acl_default (len bytes at x)
 * for a named user or group whose entry, bounded by the mask, allows more
 * than other (the others' bits, 0 to 7). 1 with *g set for the first such
 * entry (is_default 0), 0 when there is none, -1 with errno EINVAL when the
 * bytes are no such ACL. */
int QFIL_acl_beyond(const void *x, size_t len, unsigned other,
    struct qfil_acl_grant *g);

/* The same for the file open on fd (not an O_PATH descriptor): its access
 * ACL against its mode's bits for others, then its default ACL (which a
 * directory gives to what is made in it, whatever mode it is made with)
 * against nothing. 1 with *g set, 0 when neither grants anything (or the
 * file system keeps no ACLs), -1 with errno set. */
int QFIL_acl_fd(int fd, struct qfil_acl_grant *g);

/* Writes len bytes of buf to fn (named as for QFIL_readfile), created with
 * mode 0660 or truncated. 0, or a negative value with errno set. */
int QFIL_writefile(const char *pfx, const char *fn, const char *buf,
    size_t len);

/* Points descriptor target (0 or more) at /dev/null; failures are failed
 * checks. */
void QFIL_null_fd(int target);

/* Sets O_NONBLOCK on fd; returns 0 (a failing fcntl is a failed check). */
int QFIL_nonblocking(int fd);

/* The fragment size, total size and space available to unprivileged users
 * of the file system holding fd, in bytes; each pointer may be null.
 * 0, or -1 with errno set. */
int QFIL_fsinfo(int fd, unsigned *pbs, uintmax_t *psize, uintmax_t *pspace);

/* Makes the file exactly size bytes after checking the free space (ENOSPC
 * when short) and tries to make the space real; with insist, zeros are
 * written over the whole file. 0, or -1 with errno set. */
int QFIL_allocate(int fd, off_t size, int insist);

/* Creates *vp on first use, then rebuilds it from the colon-separated path;
 * an empty piece is a directory with the empty name. */
void QFIL_setpath(struct qfil_path **vp, const char *path);

/* Frees *vp (null allowed) and sets it to null. */
void QFIL_freepath(struct qfil_path **vp);

/* Finds name along vp and sets *found (null first) to a heap copy of the
 * accepted candidate. An absolute name goes to func directly; a relative one
 * is tried as "dir/name" in each directory where it exists. Returns func's
 * result for the accepted candidate, a positive result of func for an
 * absolute name, or -1 when none was accepted. Without func, priv is a
 * char ** that receives the file's content (QFIL_readfile). */
int QFIL_searchpath(const struct qfil_path *vp, qfil_path_func_f *func,
    void *priv, const char *name, char **found);

/* The names QFIL_searchpath tries for a relative name, in order and
 * separated by ", " (an empty path: "no directories"); a heap string. */
char *QFIL_candidates(const struct qfil_path *vp, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* QFIL_H */
