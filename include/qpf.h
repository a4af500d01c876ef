/*
 * Code: lib/libquorlan/qpf.cc
 *
 * Pid files: one process at a time holds the file under a lock and keeps
 * its pid in it; others learn who holds it. */
#ifndef QPF_H
#define QPF_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qpf_fh;

/* Opens (creating with mode) and locks the pid file at path; the descriptor
 * is close-on-exec. A handle; or null with errno EEXIST and the holder's pid
 * in *pidptr (-1 if it cannot be read) when another process holds the file;
 * or null with errno from the failing call. pidptr may be null. */
struct qpf_fh *QPF_Open(const char *path, mode_t mode, pid_t *pidptr);

/* QPF_Open of name in the directory open on dfd, which must stay open
 * while the handle lives: the name is never followed as a link, and only
 * a regular file is taken (others: null with errno ELOOP or EINVAL). */
struct qpf_fh *QPF_OpenAt(int dfd, const char *name, mode_t mode,
    pid_t *pidptr);

/* Truncates the file and writes this process's pid and a newline; 0, or -1
 * with errno. */
int QPF_Write(struct qpf_fh *pfh);

/* Removes the file if the path still names the file we hold, closes and
 * frees the handle; 0, or -1 with errno when the removal failed (the handle
 * is freed all the same). */
int QPF_Remove(struct qpf_fh *pfh);

/* Reads the pid kept in the file at path into *pidptr; 0, or non-zero with
 * errno when the file cannot be read or holds no pid. */
int QPF_Read(const char *path, pid_t *pidptr);

#ifdef __cplusplus
}
#endif

#endif /* QPF_H */
