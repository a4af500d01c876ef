/* The debug module's dynamic backends: dyn over TCP, dyn_uds over a
 * Unix-domain socket, each made at load and replaced by .refresh while
 * worker threads may be reading the current one. */
#define _GNU_SOURCE

#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "qas.h"
#include "qsa.h"
#include "qss.h"

#include "qmod_debug.h"

/* Keeps one current backend per object and lets .refresh replace it. Both kinds build a new
   director first, from a resolved address or a socket path, and pass it to dyn_swap, which
   publishes it and then deletes the old one. A failed build does not reach the swap, so the
   current backend stays in use. The mutex orders the swaps; dyn reads the pointer under it, while
   dyn_uds reads it with an atomic load. An object is handed to the caller only once it has a
   backend. */
struct xyzzy_debug_dyn {
	unsigned		magic;
#define QMOD_DEBUG_DYN_MAGIC	0x9b77ccbd
	pthread_mutex_t		mtx;
	char			*qcl_name;
	QCL_BACKEND		dir;
};

/* Laid out like the TCP object, but the separate magic makes CHECK_DYN and CHECK_UDS reject the
   other kind. */
struct xyzzy_debug_dyn_uds {
	unsigned		magic;
#define QMOD_DEBUG_DYN_UDS_MAGIC	0x6c7370e6
	pthread_mutex_t		mtx;
	char			*qcl_name;
	/* Written through dyn_swap; NULL only until the first swap during init. */
	QCL_BACKEND		dir;
};

#define CHECK_DYN(o)	QCHECK((o) != NULL && (o)->magic == QMOD_DEBUG_DYN_MAGIC)
#define CHECK_UDS(o)	QCHECK((o) != NULL && \
			    (o)->magic == QMOD_DEBUG_DYN_UDS_MAGIC)

/* Swaps the new director in under the mutex; the old one is deleted
 * after, outside it, so readers never wait on a deletion. */
static void
dyn_swap(const struct qrt_ctx *ctx, pthread_mutex_t *mtx, QCL_BACKEND *slot,
    QCL_BACKEND dir)
{
	QCL_BACKEND old;

	/* The lock call sits inside QCHECK, here and elsewhere, so the macro has to evaluate its
	   argument in every build. */
	QCHECK(pthread_mutex_lock(mtx) == 0);
	old = *slot;
	/* The release store pairs with the acquire load in xyzzy_dyn_uds_backend, which does not take
	   the mutex: a reader that sees the new pointer also sees what was written to the director
	   before it. */
	__atomic_store_n(slot, dir, __ATOMIC_RELEASE);
	QCHECK(pthread_mutex_unlock(mtx) == 0);
	/* There is nothing to delete on the first swap, when calloc has left the slot NULL. */
	if (old != NULL)
		QRT_delete_backend(ctx, &old);
}

/* Returns nothing: failure shows as o->dir left as it was, which is NULL in init and the old
   director on refresh. */
static void
dyn_dir_init(const struct qrt_ctx *ctx, struct xyzzy_debug_dyn *o,
    QCL_STRING addr, QCL_STRING port, QCL_PROBE probe, QCL_BACKEND via)
{
	struct qrt_endpoint ep;
	struct qrt_backend be;
	struct suckaddr *sa;
	QCL_BACKEND dir;

	CHECK_DYN(o);
	QCHECK(addr != NULL && port != NULL);
	sa = QSS_ResolveOne(NULL, addr, port, AF_UNSPEC, SOCK_STREAM, 0);
	if (sa == NULL) {
		QRT_fail(ctx, "Cannot resolve %s:%s to one address", addr,
		    port);
		return;
	}
	memset(&ep, 0, sizeof ep);
	ep.magic = QRT_ENDPOINT_MAGIC;
	/* Anything but IPv4 goes into the IPv6 slot; the resolver was asked for either family. */
	if (QSA_Get_Proto(sa) == AF_INET)
		ep.ipv4 = sa;
	else
		ep.ipv6 = sa;
	memset(&be, 0, sizeof be);
	be.magic = QRT_BACKEND_MAGIC;
	be.endpoint = &ep;
	be.qcl_name = o->qcl_name;
	be.hosthdr = addr;
	be.authority = addr;
	be.connect_timeout = -1;
	be.first_byte_timeout = -1;
	be.between_bytes_timeout = -1;
	be.probe = probe;
	dir = QRT_new_backend(ctx, &be, via);
	if (dir != NULL)
		dyn_swap(ctx, &o->mtx, &o->dir, dir);
	/* ep points at sa, so it must live until the backend has been made. */
	free(sa);
}

void
xyzzy_dyn__init(const struct qrt_ctx *ctx, struct xyzzy_debug_dyn **op,
    const char *qcl_name, struct arg_debug_dyn__init *args)
{
	struct xyzzy_debug_dyn *o;

	QRT_CHECK_CTX(ctx);
	QCHECK(op != NULL && *op == NULL);
	QCHECK(qcl_name != NULL && args != NULL);
	if (args->addr == NULL || *args->addr == '\0' ||
	    args->port == NULL || *args->port == '\0') {
		QRT_fail(ctx, "Missing dynamic backend address or port");
		return;
	}
	o = calloc(1, sizeof *o);
	QCHECK(o != NULL);
	o->magic = QMOD_DEBUG_DYN_MAGIC;
	o->qcl_name = strdup(qcl_name);
	QCHECK(o->qcl_name != NULL);
	/* Must come before dyn_dir_init, whose swap takes the mutex. */
	QCHECK(pthread_mutex_init(&o->mtx, NULL) == 0);
	/* An optional argument counts only if its valid flag is set; otherwise NULL is passed. */
	dyn_dir_init(ctx, o, args->addr, args->port,
	    args->valid_probe ? args->probe : NULL,
	    args->valid_via ? args->via : NULL);
	/* An unset director means the build failed. The object is undone and *op stays NULL, which
	   fini accepts. */
	if (o->dir == NULL) {
		QCHECK(pthread_mutex_destroy(&o->mtx) == 0);
		free(o->qcl_name);
		free(o);
		return;
	}
	*op = o;
}

/* The director belongs to the program, which takes it down. */
void
xyzzy_dyn__fini(struct xyzzy_debug_dyn **op)
{
	struct xyzzy_debug_dyn *o;

	QCHECK(op != NULL);
	o = *op;
	*op = NULL;
	if (o == NULL)
		return;
	CHECK_DYN(o);
	/* Destroying a mutex in use is undefined, so no backend or refresh call may still be running. */
	QCHECK(pthread_mutex_destroy(&o->mtx) == 0);
	free(o->qcl_name);
	o->magic = 0;
	free(o);
}

QCL_BACKEND
xyzzy_dyn_backend(const struct qrt_ctx *ctx, struct xyzzy_debug_dyn *o)
{
	QCL_BACKEND d;

	QRT_CHECK_CTX(ctx);
	CHECK_DYN(o);
	QCHECK(pthread_mutex_lock(&o->mtx) == 0);
	d = o->dir;
	QCHECK(pthread_mutex_unlock(&o->mtx) == 0);
	/* Holds because init publishes no object without a director and dyn_swap is only given
	   non-NULL ones. */
	QCHECK(d != NULL);
	return (d);
}

void
xyzzy_dyn_refresh(const struct qrt_ctx *ctx, struct xyzzy_debug_dyn *o,
    struct arg_debug_dyn_refresh *args)
{
	QRT_CHECK_CTX(ctx);
	CHECK_DYN(o);
	QCHECK(args != NULL);
	if (args->addr == NULL || *args->addr == '\0' ||
	    args->port == NULL || *args->port == '\0') {
		QRT_fail(ctx, "Missing dynamic backend address or port");
		return;
	}
	dyn_dir_init(ctx, o, args->addr, args->port,
	    args->valid_probe ? args->probe : NULL,
	    args->valid_via ? args->via : NULL);
}

/*--------------------------------------------------------------------
 * Over a Unix-domain socket.
 */

/* 0 with the backend swapped in, -1 after failing the call or when the
 * runtime made no backend. An abstract name ("@...") has no file to
 * look at. */
static int
dyn_uds_init(const struct qrt_ctx *ctx, struct xyzzy_debug_dyn_uds *o,
    QCL_STRING path)
{
	struct qrt_endpoint ep;
	struct qrt_backend be;
	struct stat st;
	QCL_BACKEND dir;

	CHECK_UDS(o);
	if (path == NULL) {
		QRT_fail(ctx, "path is NULL");
		return (-1);
	}
	/* An empty path fails here too, as its first character is the NUL. */
	if (*path != '/' && *path != '@') {
		QRT_fail(ctx, "path must be an absolute path: %s", path);
		return (-1);
	}
	if (*path == '/') {
		errno = 0;
		if (stat(path, &st) != 0) {
			QRT_fail(ctx, "Cannot stat path %s: %s", path,
			    strerror(errno));
			return (-1);
		}
		if (!S_ISSOCK(st.st_mode)) {
			QRT_fail(ctx, "%s is not a socket", path);
			return (-1);
		}
	}
	memset(&ep, 0, sizeof ep);
	ep.magic = QRT_ENDPOINT_MAGIC;
	ep.uds_path = path;
	memset(&be, 0, sizeof be);
	be.magic = QRT_BACKEND_MAGIC;
	be.endpoint = &ep;
	be.qcl_name = o->qcl_name;
	be.hosthdr = "localhost";
	be.connect_timeout = -1;
	be.first_byte_timeout = -1;
	be.between_bytes_timeout = -1;
	dir = QRT_new_backend(ctx, &be, NULL);
	if (dir == NULL)
		return (-1);
	dyn_swap(ctx, &o->mtx, &o->dir, dir);
	return (0);
}

void
xyzzy_dyn_uds__init(const struct qrt_ctx *ctx,
    struct xyzzy_debug_dyn_uds **op, const char *qcl_name, QCL_STRING path)
{
	struct xyzzy_debug_dyn_uds *o;

	QRT_CHECK_CTX(ctx);
	QCHECK(op != NULL && *op == NULL);
	QCHECK(qcl_name != NULL);
	o = calloc(1, sizeof *o);
	QCHECK(o != NULL);
	o->magic = QMOD_DEBUG_DYN_UDS_MAGIC;
	o->qcl_name = strdup(qcl_name);
	QCHECK(o->qcl_name != NULL);
	QCHECK(pthread_mutex_init(&o->mtx, NULL) == 0);
	if (dyn_uds_init(ctx, o, path) != 0) {
		QCHECK(pthread_mutex_destroy(&o->mtx) == 0);
		free(o->qcl_name);
		free(o);
		return;
	}
	*op = o;
}

void
xyzzy_dyn_uds__fini(struct xyzzy_debug_dyn_uds **op)
{
	struct xyzzy_debug_dyn_uds *o;

	QCHECK(op != NULL);
	o = *op;
	*op = NULL;
	if (o == NULL)
		return;
	CHECK_UDS(o);
	QCHECK(pthread_mutex_destroy(&o->mtx) == 0);
	free(o->qcl_name);
	o->magic = 0;
	free(o);
}

/* Read without the mutex: the swap stores the pointer atomically. */
QCL_BACKEND
xyzzy_dyn_uds_backend(const struct qrt_ctx *ctx,
    struct xyzzy_debug_dyn_uds *o)
{
	QRT_CHECK_CTX(ctx);
	CHECK_UDS(o);
	return (__atomic_load_n(&o->dir, __ATOMIC_ACQUIRE));
}

/* The result is dropped: a bad path has already failed the call, and the object keeps its current
   backend. */
void
xyzzy_dyn_uds_refresh(const struct qrt_ctx *ctx,
    struct xyzzy_debug_dyn_uds *o, QCL_STRING path)
{
	QRT_CHECK_CTX(ctx);
	CHECK_UDS(o);
	(void)dyn_uds_init(ctx, o, path);
}
