/* The debug module's objects obj and obj_opt: construction that can fail
 * as asked, optional arguments, and slots of every scope. */
#define _GNU_SOURCE

#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qreq.h"
#include "qws.h"

#include "qmod_debug.h"

/* Implements two test objects whose methods mostly check what they are handed and give it back.
   For obj, init fills a heap structure, the methods verify its magic number (some also that foobar
   still holds 42), and fini takes it down. Its task and top-request methods keep a text in a slot
   looked up by the object's address: a non-empty string stores, an empty or NULL one reads. For
   obj_opt, init keeps the optional arguments so that meth_opt can print them beside those of its
   own call. */
struct xyzzy_debug_obj {
	unsigned		magic;
#define QMOD_DEBUG_OBJ_MAGIC	0xccbd9b77
	int			foobar;
	/* Stored as given and not freed by fini, as number is too, so the text must outlive the
	   object; qcl_name is a private copy. */
	const char		*string;
	const char		*number;
	char			*qcl_name;
};

#define CHECK_OBJ(o)	QCHECK((o) != NULL && (o)->magic == QMOD_DEBUG_OBJ_MAGIC)
#define CHECK_OBJ42(o)	QCHECK((o) != NULL && \
			    (o)->magic == QMOD_DEBUG_OBJ_MAGIC && \
			    (o)->foobar == 42)

/* The object is made even when it fails the load, so that the discard
 * that follows has something to take down. */
void
xyzzy_obj__init(const struct qrt_ctx *ctx, struct xyzzy_debug_obj **op,
    const char *qcl_name, QCL_STRING s, QCL_ENUM e)
{
	struct xyzzy_debug_obj *o;

	QRT_CHECK_CTX(ctx);
	QCHECK(op != NULL && *op == NULL);
	QCHECK(qcl_name != NULL);
	/* The NULL test comes first because strcmp needs a real string. */
	if (s != NULL && !strcmp(s, "fail"))
		QRT_fail(ctx, "failing as requested");
	o = calloc(1, sizeof *o);
	QCHECK(o != NULL);
	o->magic = QMOD_DEBUG_OBJ_MAGIC;
	o->foobar = 42;
	o->string = s;
	o->number = e;
	o->qcl_name = strdup(qcl_name);
	QCHECK(o->qcl_name != NULL);
	*op = o;
}

/* Clears the caller's pointer before the teardown, so a second call finds NULL and returns; an
   object that was never made is accepted the same way. */
void
xyzzy_obj__fini(struct xyzzy_debug_obj **op)
{
	struct xyzzy_debug_obj *o;

	QCHECK(op != NULL);
	o = *op;
	*op = NULL;
	if (o == NULL)
		return;
	CHECK_OBJ(o);
	free(o->qcl_name);
	/* With the magic gone, a stale pointer is more likely to trip CHECK_OBJ than to pass as live. */
	o->magic = 0;
	free(o);
}

void
xyzzy_obj_enum(const struct qrt_ctx *ctx, struct xyzzy_debug_obj *o,
    QCL_ENUM e)
{
	QRT_CHECK_CTX(ctx);
	CHECK_OBJ(o);
	/* Enum values are compared by address, not by text: an equal string stored elsewhere would
	   fail here. */
	QCHECK(e == qmod_enum_one);
}

void
xyzzy_obj_obj(const struct qrt_ctx *ctx, struct xyzzy_debug_obj *o)
{
	QRT_CHECK_CTX(ctx);
	CHECK_OBJ(o);
}

QCL_STRING
xyzzy_obj_foo(const struct qrt_ctx *ctx, struct xyzzy_debug_obj *o,
    QCL_STRING s)
{
	(void)s;
	QRT_CHECK_CTX(ctx);
	CHECK_OBJ42(o);
	return ("BOO");
}

QCL_TIME
xyzzy_obj_date(const struct qrt_ctx *ctx, struct xyzzy_debug_obj *o)
{
	QRT_CHECK_CTX(ctx);
	CHECK_OBJ42(o);
	return (21.4);
}

QCL_STRING
xyzzy_obj_string(const struct qrt_ctx *ctx, struct xyzzy_debug_obj *o)
{
	QRT_CHECK_CTX(ctx);
	CHECK_OBJ42(o);
	return (o->string);
}

QCL_STRING
xyzzy_obj_number(const struct qrt_ctx *ctx, struct xyzzy_debug_obj *o)
{
	QRT_CHECK_CTX(ctx);
	CHECK_OBJ42(o);
	return (o->number);
}

void
xyzzy_obj_test_priv_call(const struct qrt_ctx *ctx,
    struct xyzzy_debug_obj *o, struct qmod_priv *priv)
{
	CHECK_OBJ(o);
	xyzzy_test_priv_call(ctx, priv);
}

void
xyzzy_obj_test_priv_qcl(const struct qrt_ctx *ctx,
    struct xyzzy_debug_obj *o, struct qmod_priv *priv)
{
	CHECK_OBJ(o);
	xyzzy_test_priv_qcl(ctx, priv);
}

/*--------------------------------------------------------------------
 * Task and top-request slots keyed by the object.
 */

static void
obj_priv_task_fini(const struct qrt_ctx *ctx, void *ptr)
{
	QRT_CHECK_CTX(ctx);
	/* Logs only: the slot holds text that obj_priv_store did not allocate, so there is nothing to
	   free. */
	mylog(ctx->qsl, SLT_Debug, "obj_priv_task_fini(%p)", ptr);
}

static void
obj_priv_top_fini(const struct qrt_ctx *ctx, void *ptr)
{
	QRT_CHECK_CTX(ctx);
	mylog(ctx->qsl, SLT_Debug, "obj_priv_top_fini(%p)", ptr);
}

/* The address of this table also serves as identity: obj_priv_store compares it to tell which
   scope a filled slot belongs to. */
static const struct qmod_priv_methods xyzzy_obj_test_priv_task_methods[1] = {{
	.magic = QMOD_PRIV_METHODS_MAGIC,
	.type = "debug_obj_test_priv_task",
	.fini = obj_priv_task_fini,
}};

static const struct qmod_priv_methods xyzzy_obj_test_priv_top_methods[1] = {{
	.magic = QMOD_PRIV_METHODS_MAGIC,
	.type = "debug_obj_test_priv_top",
	.fini = obj_priv_top_fini,
}};

/* Stores s (not copied) in the slot with the methods its scope uses. */
static void
obj_priv_store(struct qmod_priv *p, const char *s,
    const struct qmod_priv_methods *m)
{
	/* A NULL priv marks a slot not yet filled, which takes the methods. A filled one must already
	   carry the same table, or the wrong fini would run at the end of the scope. */
	if (p->priv == NULL)
		p->methods = m;
	else
		QCHECK(p->methods == m);
	/* The detour through uintptr_t drops the const without a compiler warning; nothing here writes
	   through the pointer. */
	p->priv = (void *)(uintptr_t)s;
}

QCL_STRING
xyzzy_obj_test_priv_task(const struct qrt_ctx *ctx,
    struct xyzzy_debug_obj *o, QCL_STRING s)
{
	struct qmod_priv *p;

	QRT_CHECK_CTX(ctx);
	CHECK_OBJ(o);
	if (s == NULL || *s == '\0') {
		/* Reading uses the _get variant, where NULL simply means that nothing was stored; the
		   storing path below treats NULL as a failure. */
		p = QRT_priv_task_get(ctx, o);
		if (p == NULL) {
			mylog(ctx->qsl, SLT_Debug, "%s.priv_task() = NULL",
			    o->qcl_name);
			return ("");
		}
		mylog(ctx->qsl, SLT_Debug, "%s.priv_task() = %p .priv = %p"
		    " (\"%s\")", o->qcl_name, (void *)p, p->priv,
		    (const char *)p->priv);
		return (p->priv);
	}
	p = QRT_priv_task(ctx, o);
	if (p == NULL) {
		mylog(ctx->qsl, SLT_Debug, "%s.priv_task() = NULL [err]",
		    o->qcl_name);
		QRT_fail(ctx, "no priv task - out of ws?");
		return ("");
	}
	/* Logged before the store, because p->priv still shows the old state: storing \"a\" and then
	   \"b\" logs \"new\" and then \"update\". */
	mylog(ctx->qsl, SLT_Debug, "%s.priv_task() = %p .priv = %p (\"%s\")"
	    " [%s]", o->qcl_name, (void *)p, (const void *)s, s,
	    p->priv != NULL ? "update" : "new");
	obj_priv_store(p, s, xyzzy_obj_test_priv_task_methods);
	return (s);
}

QCL_STRING
xyzzy_obj_test_priv_top(const struct qrt_ctx *ctx,
    struct xyzzy_debug_obj *o, QCL_STRING s)
{
	struct qmod_priv *p;
	struct req *top;

	QRT_CHECK_CTX(ctx);
	CHECK_OBJ(o);
	/* The top request is reached through ctx->req, so without a client request there is nowhere to
	   keep the slot. */
	if (ctx->req == NULL) {
		QRT_fail(ctx, "%s.priv_top() can only be used in client QCL"
		    " context", o->qcl_name);
		return ("");
	}
	if (s == NULL || *s == '\0') {
		p = QRT_priv_top_get(ctx, o);
		if (p == NULL) {
			QSLb(ctx->qsl, SLT_Debug, "%s.priv_top() = NULL",
			    o->qcl_name);
			return ("");
		}
		QSLb(ctx->qsl, SLT_Debug, "%s.priv_top() = %p .priv = %p"
		    " (\"%s\")", o->qcl_name, (void *)p, p->priv,
		    (const char *)p->priv);
		return (p->priv);
	}
	p = QRT_priv_top(ctx, o);
	/* Only logged at this point; the QRT_fail below covers both a missing slot and a failed copy. */
	if (p == NULL)
		QSLb(ctx->qsl, SLT_Debug, "%s.priv_top() = NULL [err]",
		    o->qcl_name);
	/* The text must live as long as the top request: one on a
	 * sub-request's workspace goes with the sub-request. */
	QCHECK(ctx->req->magic == REQ_MAGIC);
	QCHECK(ctx->req->top != NULL);
	top = ctx->req->top->topreq;
	QCHECK(top != NULL && top->magic == REQ_MAGIC);
	/* Copies only text that lies on a workspace other than the top request's. On the top request
	   itself the workspaces are equal, and text from outside ctx->ws, such as a literal, is stored
	   as it is. */
	if (p != NULL && ctx->ws != top->ws && WS_Allocated(ctx->ws, s, -1))
		s = WS_Copy(top->ws, s, -1);
	if (p == NULL || s == NULL) {
		QRT_fail(ctx, "out of ws?");
		return ("");
	}
	QSLb(ctx->qsl, SLT_Debug, "%s.priv_top() = %p .priv = %p (\"%s\")"
	    " [%s]", o->qcl_name, (void *)p, (const void *)s, s,
	    p->priv != NULL ? "update" : "new");
	obj_priv_store(p, s, xyzzy_obj_test_priv_top_methods);
	return (s);
}

/*--------------------------------------------------------------------
 * obj_opt: optional arguments beside three slots of different scopes.
 */

struct xyzzy_debug_obj_opt {
	unsigned			magic;
#define QMOD_DEBUG_OBJ_OPT_MAGIC	0xccbd9b78
	char				*name;
	struct arg_debug_obj_opt__init	args;
	/* Owns the copy that args.s points to, or is NULL when no s was given; fini can free it
	   untested, since free ignores NULL. */
	char				*freeptr;
};

/* All three slots must exist and be pairwise different; two scopes sharing one slot would
   overwrite each other's data. */
#define CHECK_SLOTS(a) do {						\
	QCHECK((a)->arg1 != NULL && (a)->arg2 != NULL &&		\
	    (a)->arg3 != NULL);						\
	QCHECK((a)->arg1 != (a)->arg2 && (a)->arg1 != (a)->arg3 &&	\
	    (a)->arg2 != (a)->arg3);					\
} while (0)

void
xyzzy_obj_opt__init(const struct qrt_ctx *ctx,
    struct xyzzy_debug_obj_opt **op, const char *qcl_name,
    struct arg_debug_obj_opt__init *args)
{
	struct xyzzy_debug_obj_opt *o;

	QRT_CHECK_CTX(ctx);
	QCHECK(op != NULL && *op == NULL);
	QCHECK(qcl_name != NULL);
	QCHECK(args != NULL);
	CHECK_SLOTS(args);
	o = calloc(1, sizeof *o);
	QCHECK(o != NULL);
	o->magic = QMOD_DEBUG_OBJ_OPT_MAGIC;
	o->name = strdup(qcl_name);
	QCHECK(o->name != NULL);
	/* A shallow copy, so it has to come before args.s is redirected to the private duplicate; in
	   the other order it would put the caller's pointer back. */
	o->args = *args;
	if (args->valid_s) {
		QCHECK(args->s != NULL);
		o->freeptr = strdup(args->s);
		QCHECK(o->freeptr != NULL);
		o->args.s = o->freeptr;
	}
	*op = o;
}

void
xyzzy_obj_opt__fini(struct xyzzy_debug_obj_opt **op)
{
	struct xyzzy_debug_obj_opt *o;

	QCHECK(op != NULL);
	o = *op;
	*op = NULL;
	if (o == NULL)
		return;
	QCHECK(o->magic == QMOD_DEBUG_OBJ_OPT_MAGIC);
	free(o->name);
	free(o->freeptr);
	o->magic = 0;
	free(o);
}

static const char *
opt_s(char valid, const char *s)
{
	return (valid ? s : "*undef*");
}

static const char *
opt_b(char valid, QCL_BOOL b)
{
	return (valid ? (b ? "true" : "false") : "*undef*");
}

QCL_STRING
xyzzy_obj_opt_meth_opt(const struct qrt_ctx *ctx,
    struct xyzzy_debug_obj_opt *o, struct arg_debug_obj_opt_meth_opt *args)
{
	char *r;

	QRT_CHECK_CTX(ctx);
	QCHECK(o != NULL && o->magic == QMOD_DEBUG_OBJ_OPT_MAGIC);
	QCHECK(args != NULL);
	CHECK_SLOTS(args);
	/* An object \"o\" made with s \"a\" and no b, called with only b true, gives \"obj o obj_s a
	   obj_b *undef* met_s *undef* met_b true\". The valid flags decide, so an omitted boolean
	   differs from a false one. */
	r = WS_Printf(ctx->ws, "obj %s obj_s %s obj_b %s met_s %s met_b %s",
	    o->name, opt_s(o->args.valid_s, o->args.s),
	    opt_b(o->args.valid_b, o->args.b),
	    opt_s(args->valid_s, args->s), opt_b(args->valid_b, args->b));
	if (r == NULL)
		QRT_fail(ctx, "debug.obj_opt.meth_opt: out of workspace");
	return (r);
}
