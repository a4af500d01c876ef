/* The unix module: the credentials of the process on the other end of a
 * connection accepted on a Unix-domain listening socket.
 *
 * Nothing here fails the call: a connection without credentials is an
 * answer (-1 or NULL), logged as QCL_Error so that the operator can see
 * why. */
#define _GNU_SOURCE

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>

#include "qas.h"
#include "qbo.h"
#include "qmgt.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qws.h"

#include "qmod_unix_if.h"

#define FAIL_CREDS	"qmod unix error: could not read peer credentials: %s"

static void
unix_err(const struct qrt_ctx *ctx, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

static void
unix_err(const struct qrt_ctx *ctx, const char *fmt, ...)
{
	static const qxid_t noxid = { 0 };
	va_list ap;

	va_start(ap, fmt);
	if (ctx->qsl != NULL)
		QSLbv(ctx->qsl, SLT_QCL_Error, fmt, ap);
	else
		QSLv(SLT_QCL_Error, noxid, fmt, ap);
	va_end(ap);
}

static struct sess *
unix_sess(const struct qrt_ctx *ctx)
{
	struct sess *sp;

	if (ctx->req != NULL) {
		QCHECK(ctx->req->magic == REQ_MAGIC);
		sp = ctx->req->sp;
	} else {
		QCHECK(ctx->bo != NULL && ctx->bo->magic == RERAZAD_MAGIC);
		sp = ctx->bo->sp;
	}
	QCHECK(sp != NULL && sp->magic == SESS_MAGIC);
	QCHECK(sp->listen_sock != NULL &&
	    sp->listen_sock->magic == LISTEN_SOCK_MAGIC);
	return (sp);
}

/* The peer's credentials, or -1 after logging why there are none. */
static int
unix_creds(const struct qrt_ctx *ctx, struct ucred *uc)
{
	struct sess *sp;
	socklen_t l = sizeof *uc;

	sp = unix_sess(ctx);
	if (!sp->listen_sock->uds) {
		unix_err(ctx, "qmod unix error: not listening on a Unix domain"
		    " socket");
		return (-1);
	}
	errno = 0;
	if (getsockopt(sp->fd, SOL_SOCKET, SO_PEERCRED, uc, &l) != 0) {
		unix_err(ctx, FAIL_CREDS, strerror(errno));
		return (-1);
	}
	return (0);
}

QCL_INT
qmod_uid(const struct qrt_ctx *ctx)
{
	struct ucred uc;

	QRT_CHECK_CTX(ctx);
	if (unix_creds(ctx, &uc) != 0)
		return (-1);
	return ((QCL_INT)uc.uid);
}

QCL_INT
qmod_gid(const struct qrt_ctx *ctx)
{
	struct ucred uc;

	QRT_CHECK_CTX(ctx);
	if (unix_creds(ctx, &uc) != 0)
		return (-1);
	return ((QCL_INT)uc.gid);
}

/* The name on the workspace, or NULL after logging why not. */
static QCL_STRING
unix_name(const struct qrt_ctx *ctx, const char *name)
{
	char *s;

	if (name == NULL) {
		/* Not found leaves errno 0: strerror then says "Success",
		 * which is what the lookup told. */
		unix_err(ctx, FAIL_CREDS, strerror(errno));
		return (NULL);
	}
	s = WS_Copy(ctx->ws, name, -1);
	if (s == NULL) {
		unix_err(ctx, "qmod unix error: out of space");
		return (NULL);
	}
	return (s);
}

QCL_STRING
qmod_user(const struct qrt_ctx *ctx)
{
	struct passwd *pw;
	QCL_INT uid;

	QRT_CHECK_CTX(ctx);
	uid = qmod_uid(ctx);
	if (uid == -1)
		return (NULL);
	errno = 0;
	pw = getpwuid((uid_t)uid);
	return (unix_name(ctx, pw == NULL ? NULL : pw->pw_name));
}

QCL_STRING
qmod_group(const struct qrt_ctx *ctx)
{
	struct group *gr;
	QCL_INT gid;

	QRT_CHECK_CTX(ctx);
	gid = qmod_gid(ctx);
	if (gid == -1)
		return (NULL);
	errno = 0;
	gr = getgrgid((gid_t)gid);
	return (unix_name(ctx, gr == NULL ? NULL : gr->gr_name));
}
