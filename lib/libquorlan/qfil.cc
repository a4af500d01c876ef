// Files: whole-file reading and writing, descriptor helpers, file-system
// space and size reservation, search paths.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qqueue.h"
#include "qsb.h"

#define QFIL_PATH_MAGIC	0x92dbcc31
#define QFIL_DIR_MAGIC	0x3e214967

struct qfil_dir {
	uint32_t			magic;
	char				*dir;	// points into qfil_path.str
	QTAILQ_ENTRY(qfil_dir)		list;
};

struct qfil_path {
	uint32_t			magic;
	char				*str;
	QTAILQ_HEAD(, qfil_dir)		paths;
};

// Closing after a failure must not hide the errno the caller reports.
static void
close_keep_errno(int fd)
{
	int e = errno;

	QCHECK_Z(close(fd));
	errno = e;
}

// Joins a relative name below a prefix into buf (PATH_MAX + 1 bytes); the
// name to use, or null with ENAMETOOLONG.
static const char *
join_name(char *buf, size_t bufsz, const char *pfx, const char *fn)
{
	int n;

	QCHECK_NN(fn);
	if (pfx == NULL || *fn == '/')
		return (fn);
	n = snprintf(buf, bufsz, "/%s/%s", pfx, fn);
	QCHECK(n >= 0);
	if ((size_t)n >= bufsz) {
		errno = ENAMETOOLONG;
		return (NULL);
	}
	return (buf);
}

char *
QFIL_readfd_max(int fd, size_t max, ssize_t *sz)
{
	struct stat st;
	size_t len = 0, room;
	char *buf, *p;
	ssize_t n;
	int e;

	QCHECK(fd >= 0);
	QCHECK(max < (size_t)SSIZE_MAX);
	if (fstat(fd, &st))
		return (NULL);
	if (!S_ISREG(st.st_mode)) {
		// No call failed, but callers print errno's text.
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return (NULL);
	}
	// The size is no more than a first guess (with a byte to find the end
	// in): whoever may write the file can change it between that look and
	// the reads, so the buffer grows with what is read, up to one byte
	// beyond the bound.
	room = 8192;
	if (st.st_size > 0 && (uintmax_t)st.st_size < (uintmax_t)max &&
	    (size_t)st.st_size + 1 > room)
		room = (size_t)st.st_size + 1;
	if (room > max + 1)
		room = max + 1;
	// The file may be a secret (a start file): no copy of what was read
	// is left in freed memory, for a later fork to carry. So the buffer
	// grows by a copy and a wipe, not realloc, and is wiped when dropped.
	buf = (char *)malloc(room + 1);
	QMISSING_NN(buf);
	while (len <= max) {
		if (len == room) {
			room = room > (max + 1) / 2 ? max + 1 : room * 2;
			p = (char *)malloc(room + 1);
			QMISSING_NN(p);
			memcpy(p, buf, len);
			explicit_bzero(buf, len);
			free(buf);
			buf = p;
		}
		n = pread(fd, buf + len, room - len, (off_t)len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			e = errno;
			explicit_bzero(buf, len);
			free(buf);
			errno = e;
			return (NULL);
		}
		if (n == 0)
			break;
		len += (size_t)n;
	}
	if (len > max) {
		explicit_bzero(buf, len);
		free(buf);
		errno = EFBIG;
		return (NULL);
	}
	buf[len] = '\0';
	if (sz != NULL)
		*sz = (ssize_t)len;
	return (buf);
}

char *
QFIL_readfd(int fd, ssize_t *sz)
{
	return (QFIL_readfd_max(fd, (size_t)SSIZE_MAX - 1, sz));
}

/*--------------------------------------------------------------------
 * POSIX ACLs in the kernel's extended-attribute form: a little-endian
 * version word (2), then entries of a 16-bit tag, 16-bit permissions and a
 * 32-bit id.
 */

#define QFIL_ACL_VERSION	2
#define QFIL_ACL_USER_OBJ	0x01
#define QFIL_ACL_USER		0x02
#define QFIL_ACL_GROUP_OBJ	0x04
#define QFIL_ACL_GROUP		0x08
#define QFIL_ACL_MASK		0x10
#define QFIL_ACL_OTHER		0x20

static unsigned
qfil_le(const unsigned char *p, int n)
{
	unsigned v = 0;

	while (n-- > 0)
		v = (v << 8) | p[n];
	return (v);
}

int
QFIL_acl_beyond(const void *x, size_t len, unsigned other,
    struct qfil_acl_grant *g)
{
	const unsigned char *p = static_cast<const unsigned char *>(x);
	unsigned mask = 7, tag;
	size_t u;

	QCHECK_NN(g);
	if (p == nullptr || len < 4 || (len - 4) % 8 != 0 ||
	    qfil_le(p, 4) != QFIL_ACL_VERSION) {
		errno = EINVAL;
		return (-1);
	}
	// The mask bounds every named entry, wherever it stands.
	for (u = 4; u < len; u += 8) {
		tag = qfil_le(p + u, 2);
		switch (tag) {
		case QFIL_ACL_MASK:
			mask = qfil_le(p + u + 2, 2) & 7;
			break;
		case QFIL_ACL_USER_OBJ:
		case QFIL_ACL_USER:
		case QFIL_ACL_GROUP_OBJ:
		case QFIL_ACL_GROUP:
		case QFIL_ACL_OTHER:
			break;
		default:
			errno = EINVAL;
			return (-1);
		}
	}
	for (u = 4; u < len; u += 8) {
		tag = qfil_le(p + u, 2);
		if (tag != QFIL_ACL_USER && tag != QFIL_ACL_GROUP)
			continue;
		if ((qfil_le(p + u + 2, 2) & mask & ~other & 7) == 0)
			continue;
		g->is_default = 0;
		g->group = tag == QFIL_ACL_GROUP;
		g->id = qfil_le(p + u + 4, 4);
		g->perm = qfil_le(p + u + 2, 2) & mask & ~other & 7;
		return (1);
	}
	return (0);
}

// One ACL of fd: 1 with *g, 0, or -1 with errno.
static int
qfil_acl_one(int fd, const char *name, unsigned other,
    struct qfil_acl_grant *g)
{
	unsigned char buf[4096];
	ssize_t l;

	l = fgetxattr(fd, name, buf, sizeof buf);
	if (l < 0 && (errno == ENODATA || errno == ENOTSUP))
		return (0);
	if (l < 0)
		return (-1);
	return (QFIL_acl_beyond(buf, (size_t)l, other, g));
}

int
QFIL_acl_fd(int fd, struct qfil_acl_grant *g)
{
	struct stat st;
	int r;

	QCHECK_NN(g);
	if (fstat(fd, &st))
		return (-1);
	r = qfil_acl_one(fd, "system.posix_acl_access", st.st_mode & 7, g);
	if (r != 0)
		return (r);
	r = qfil_acl_one(fd, "system.posix_acl_default", 0, g);
	if (r > 0)
		g->is_default = 1;
	return (r);
}

int
QFIL_open_regular(const char *path)
{
	struct stat st;
	int fd;

	QCHECK_NN(path);
	// A FIFO must not block the open (its reader would wait for a
	// writer for ever), nor a terminal become ours; neither is read.
	fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return (-1);
	if (fstat(fd, &st) != 0) {
		close_keep_errno(fd);
		return (-1);
	}
	if (!S_ISREG(st.st_mode)) {
		QCHECK_Z(close(fd));
		// No call failed, but callers print errno's text.
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return (-1);
	}
	return (fd);
}

char *
QFIL_readfile(const char *pfx, const char *fn, ssize_t *sz)
{
	char name[PATH_MAX + 1];
	const char *p;
	char *buf;
	int fd;

	p = join_name(name, sizeof name, pfx, fn);
	if (p == NULL)
		return (NULL);
	fd = QFIL_open_regular(p);
	if (fd < 0)
		return (NULL);
	buf = QFIL_readfd(fd, sz);
	if (buf == NULL)
		close_keep_errno(fd);
	else
		QCHECK_Z(close(fd));
	return (buf);
}

int
QFIL_writefile(const char *pfx, const char *fn, const char *buf, size_t len)
{
	char name[PATH_MAX + 1];
	const char *p;
	ssize_t n;
	int fd;

	QCHECK(buf != NULL || len == 0);
	p = join_name(name, sizeof name, pfx, fn);
	if (p == NULL)
		return (-1);
	fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0660);
	if (fd < 0)
		return (fd);
	while (len > 0) {
		n = write(fd, buf, len);
		if (n <= 0) {
			if (n == 0) {
				errno = EIO;
				n = -1;
			}
			close_keep_errno(fd);
			return ((int)n);
		}
		buf += n;
		len -= (size_t)n;
	}
	QCHECK_Z(close(fd));
	return (0);
}

void
QFIL_null_fd(int target)
{
	int fd;

	QCHECK(target >= 0);
	fd = open("/dev/null", O_RDWR);
	QCHECK(fd >= 0);
	QCHECK(dup2(fd, target) == target);
	// With target closed beforehand, open() hands out target itself.
	if (fd != target)
		QCHECK_Z(close(fd));
}

int
QFIL_nonblocking(int fd)
{
	int fl;

	fl = fcntl(fd, F_GETFL);
	QCHECK(fl != -1);
	QCHECK(fcntl(fd, F_SETFL, fl | O_NONBLOCK) != -1);
	return (0);
}

int
QFIL_fsinfo(int fd, unsigned *pbs, uintmax_t *psize, uintmax_t *pspace)
{
	struct statvfs fsst;

	if (fstatvfs(fd, &fsst))
		return (-1);
	if (pbs != NULL)
		*pbs = (unsigned)fsst.f_frsize;
	if (psize != NULL)
		*psize = (uintmax_t)fsst.f_frsize * fsst.f_blocks;
	if (pspace != NULL)
		*pspace = (uintmax_t)fsst.f_frsize * fsst.f_bavail;
	return (0);
}

// Read-only zeros for the insisting writer; too big for a thread stack.
static const char qfil_zeros[64 * 1024] = {0};

int
QFIL_allocate(int fd, off_t size, int insist)
{
	struct stat st;
	struct statfs fsst;
	uintmax_t space;
	off_t off, chunk;
	ssize_t n;

	if (ftruncate(fd, size) || fstat(fd, &st))
		return (-1);
	if (QFIL_fsinfo(fd, NULL, NULL, &space))
		return (-1);
	// Blocks the file already holds count as available to it.
	if ((uintmax_t)st.st_blocks * 512 + space < (uintmax_t)size) {
		errno = ENOSPC;
		return (-1);
	}
	if (!fstatfs(fd, &fsst) && fsst.f_type == EXT4_SUPER_MAGIC) {
		if (!fallocate(fd, 0, 0, size))
			return (0);
		if (errno == ENOSPC)
			return (-1);
	}
	if (!insist)
		return (0);
	QCHECK(lseek(fd, 0, SEEK_SET) == 0);
	chunk = size < (off_t)sizeof qfil_zeros ? size : (off_t)sizeof qfil_zeros;
	for (off = 0; off < size; off += n) {
		// The last piece stops at size, so the file does not grow past it.
		if (chunk > size - off)
			chunk = size - off;
		n = write(fd, qfil_zeros, (size_t)chunk);
		if (n != chunk) {
			if (n >= 0)
				errno = ENOSPC;
			return (-1);
		}
	}
	QCHECK(lseek(fd, 0, SEEK_SET) == 0);
	return (0);
}

void
QFIL_setpath(struct qfil_path **vp, const char *path)
{
	struct qfil_path *pp;
	struct qfil_dir *dp, *dp2;
	char *p, *q;

	QCHECK_NN(vp);
	QCHECK_NN(path);
	pp = *vp;
	if (pp == NULL) {
		pp = (struct qfil_path *)calloc(1, sizeof *pp);
		QMISSING_NN(pp);
		pp->magic = QFIL_PATH_MAGIC;
		QTAILQ_INIT(&pp->paths);
		*vp = pp;
	}
	QCHECK_OBJ(pp, QFIL_PATH_MAGIC);
	QTAILQ_FOREACH_SAFE(dp, &pp->paths, list, dp2) {
		QCHECK_OBJ(dp, QFIL_DIR_MAGIC);
		QTAILQ_REMOVE(&pp->paths, dp, list);
		QFINI_OBJ(dp);
		free(dp);
	}
	free(pp->str);
	pp->str = strdup(path);
	QMISSING_NN(pp->str);
	for (p = pp->str; p != NULL; p = q) {
		q = strchr(p, ':');
		if (q != NULL)
			*q++ = '\0';
		dp = (struct qfil_dir *)calloc(1, sizeof *dp);
		QMISSING_NN(dp);
		dp->magic = QFIL_DIR_MAGIC;
		dp->dir = p;
		QTAILQ_INSERT_TAIL(&pp->paths, dp, list);
	}
}

void
QFIL_freepath(struct qfil_path **vp)
{
	struct qfil_path *pp;

	QCHECK_NN(vp);
	pp = *vp;
	*vp = NULL;
	if (pp == NULL)
		return;
	QFIL_setpath(&pp, "");
	free(QTAILQ_FIRST(&pp->paths));
	free(pp->str);
	QFINI_OBJ(pp);
	free(pp);
}

// The reader used without a function: priv is where the content goes.
static int
qfil_path_read(void *priv, const char *fn)
{
	char **pp = (char **)priv;

	*pp = QFIL_readfile(NULL, fn, NULL);
	return (*pp == NULL ? 1 : 0);
}

int
QFIL_searchpath(const struct qfil_path *vp, qfil_path_func_f *func,
    void *priv, const char *name, char **found)
{
	const struct qfil_dir *dp;
	char *cand;
	size_t len;
	int i, e = 0, tried = 0;

	QCHECK_OBJ_NN(vp, QFIL_PATH_MAGIC);
	QCHECK_NN(name);
	QCHECK_NN(found);
	*found = NULL;
	if (func == NULL) {
		QCHECK_NN(priv);
		func = qfil_path_read;
	}
	if (*name == '/') {
		i = func(priv, name);
		if (i <= 0) {
			e = errno;
			*found = strdup(name);
			QMISSING_NN(*found);
			errno = e;
		}
		return (i);
	}
	QTAILQ_FOREACH(dp, &vp->paths, list) {
		QCHECK_OBJ_NN(dp, QFIL_DIR_MAGIC);
		len = strlen(dp->dir) + strlen(name) + 2;
		cand = (char *)malloc(len);
		QMISSING_NN(cand);
		QCHECK(snprintf(cand, len, "%s/%s", dp->dir, name) ==
		    (int)len - 1);
		if (access(cand, F_OK)) {
			free(cand);
			continue;
		}
		i = func(priv, cand);
		if (i <= 0) {
			*found = cand;
			return (i);
		}
		e = errno;
		tried = 1;
		free(cand);
	}
	// Callers report errno: the last candidate's failure, else "not
	// found", never what a later access() left behind.
	errno = tried ? e : ENOENT;
	return (-1);
}

char *
QFIL_candidates(const struct qfil_path *vp, const char *name)
{
	const struct qfil_dir *dp;
	struct qsb *sb;
	const char *sep = "";
	char *r;

	QCHECK_OBJ_NN(vp, QFIL_PATH_MAGIC);
	QCHECK_NN(name);
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QTAILQ_FOREACH(dp, &vp->paths, list) {
		QCHECK_OBJ_NN(dp, QFIL_DIR_MAGIC);
		QSB_printf(sb, "%s%s/%s", sep, dp->dir, name);
		sep = ", ";
	}
	if (*sep == '\0')
		QSB_cat(sb, "no directories");
	QCHECK_Z(QSB_finish(sb));
	r = strdup(QSB_data(sb));
	QMISSING_NN(r);
	QSB_destroy(&sb);
	return (r);
}
