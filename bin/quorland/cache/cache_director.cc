// Fetches and pipes name a director and let it resolve to a leaf that
// talks HTTP: the leaf's backend transaction, health with the operator's
// override, events and panic dumps, and the backend.list and
// backend.set_health commands.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qbo.h"
#include "qcl.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qdi.h"
#include "qpan.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qte.h"
#include "qtim.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"

// Follows a director to its leaf and calls the leaf's methods, most of which are optional and have
// a fallback here. For a fetch, QDI_GetHdr records the leaf in director_resp and opens the
// transaction in director_state, QDI_GetIP may look at it, and QDI_Finish ends it. Health combines
// the operator's setting with the director's own healthy method. The setting is a pointer to one
// of these four objects and is compared by address, so code must use them and not copies. The CLI
// commands reach the directors through QCL_IterDirector, with one callback per command form.
const struct qdi_ahealth QDI_AH_DELETED[1] = {{ "deleted", 0 }};
// The -1 is no verdict: QRT_Healthy settles auto before it looks at the health field.
const struct qdi_ahealth QDI_AH_AUTO[1] = {{ "auto", -1 }};
const struct qdi_ahealth QDI_AH_SICK[1] = {{ "sick", 0 }};
const struct qdi_ahealth QDI_AH_HEALTHY[1] = {{ "healthy", 1 }};

static struct qcldir *
qdi_cdir(const struct director *d)
{
	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	QCHECK_OBJ_NN(d->qdir, QCLDIR_MAGIC);
	return (d->qdir);
}

static const struct qdi_methods *
qdi_methods(const struct director *d)
{
	const struct qdi_methods *m = qdi_cdir(d)->methods;

	QCHECK_OBJ_NN(m, QDI_METHODS_MAGIC);
	return (m);
}

// The operator writes these from the CLI thread while fetches and probes
// read them: nothing else depends on their order, so relaxed is enough.
static const struct qdi_ahealth *
qdi_admin(const struct qcldir *cdir)
{
	return (__atomic_load_n(&cdir->admin_health, __ATOMIC_RELAXED));
}

static qtim_real
qdi_changed(const struct qcldir *cdir)
{
	qtim_real t;

	// The generic builtin is used because the time is a floating-point value, which the _n form
	// does not take.
	__atomic_load(&cdir->health_changed, &t, __ATOMIC_RELAXED);
	return (t);
}

/*--------------------------------------------------------------------
 * Resolution and the leaf's backend transaction.
 */

QCL_BACKEND
QRT_DirectorResolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	const struct qdi_methods *m;

	// Follows the resolve methods until a director has none, which makes it the leaf: if a picks b
	// and b has no resolve, d goes from a to b and stops. A resolve that picks nothing ends the
	// walk with null. Directors must not resolve in a circle, as nothing else ends the loop.
	while (d != NULL) {
		m = qdi_methods(d);
		if (m->resolve == NULL)
			break;
		d = m->resolve(ctx, d);
	}
	return (d);
}

const struct director *
QDI_Resolve(const struct qrt_ctx *ctx)
{
	const struct director *d;
	struct rerazad *bo;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	if (bo->director_req == NULL) {
		QSLb(bo->qsl, SLT_FetchError, "No backend");
		return (NULL);
	}
	d = QRT_DirectorResolve(ctx, bo->director_req);
	if (d == NULL)
		QSLb(bo->qsl, SLT_FetchError,
		    "Director %s returned no backend",
		    bo->director_req->qcl_name);
	return (d);
}

// The answering director with a transaction open: a leaf.
static const struct qdi_methods *
qdi_resp(const struct rerazad *bo)
{
	const struct qdi_methods *m;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	m = qdi_methods(bo->director_resp);
	QCHECK(m->resolve == NULL);
	return (m);
}

int
QDI_GetHdr(struct rerazad *bo)
{
	const struct qdi_methods *m;
	const struct director *d;
	struct qrt_ctx ctx[1];
	int i;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Bo2Ctx(ctx, bo);
	d = QDI_Resolve(ctx);
	if (d == NULL) {
		bo->director_state = DIR_S_NULL;
		return (-1);
	}
	m = qdi_methods(d);
	QCHECK_NN(m->gethdrs);
	// Assigned before gethdrs runs and left in place if it fails. It is director_state that says
	// whether a transaction is open, so after a failure QDI_Finish must not be called: its check
	// would stop the worker.
	QRT_Assign_Backend(&bo->director_resp, d);
	bo->director_state = DIR_S_HDRS;
	i = m->gethdrs(ctx, d);
	if (i != 0)
		bo->director_state = DIR_S_NULL;
	return (i);
}

QCL_IP
QDI_GetIP(const struct rerazad *bo)
{
	const struct qdi_methods *m;
	struct qrt_ctx ctx[1];

	m = qdi_resp(bo);
	QCHECK(bo->director_state == DIR_S_HDRS ||
	    bo->director_state == DIR_S_BODY);
	if (m->getip == NULL)
		return (NULL);
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Bo2Ctx(ctx, const_cast<struct rerazad *>(bo));
	return (m->getip(ctx, bo->director_resp));
}

void
QDI_Finish(struct rerazad *bo)
{
	const struct qdi_methods *m;
	struct qrt_ctx ctx[1];

	m = qdi_resp(bo);
	QCHECK_NN(m->finish);
	// The state is reset below, so each successful QDI_GetHdr allows one finish and a second would
	// fail here.
	QCHECK(bo->director_state != DIR_S_NULL);
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Bo2Ctx(ctx, bo);
	m->finish(ctx, bo->director_resp);
	bo->director_state = DIR_S_NULL;
}

const struct stream_close *
QDI_Http1Pipe(struct req *req, struct rerazad *bo)
{
	const struct qdi_methods *m;
	const struct director *d;
	struct qrt_ctx ctx[1];

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	// The pipe runs on the request's task: its program, log, workspace
	// and call state, with the fetch's backend request.
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Bo2Ctx(ctx, bo);
	// Must come after QCL_Bo2Ctx, so that the request's values stand where both calls fill the
	// same field.
	QCL_Req2Ctx(ctx, req);
	d = QDI_Resolve(ctx);
	if (d != NULL) {
		m = qdi_methods(d);
		if (m->http1pipe != NULL) {
			QRT_Assign_Backend(&bo->director_resp, d);
			return (m->http1pipe(ctx, d));
		}
	}
	// Reached both when no leaf was found, which QDI_Resolve has logged already, and when the leaf
	// has no http1pipe; director_resp is then unchanged.
	QSLb(bo->qsl, SLT_QCL_Error, "Backend does not support pipe");
	return (SC_TX_ERROR);
}

/*--------------------------------------------------------------------
 * Health, events and panic dumps.
 */

QCL_BOOL
QRT_Healthy(const struct qrt_ctx *ctx, QCL_BACKEND d, qtim_real *changed)
{
	const struct qdi_methods *m;
	const struct qdi_ahealth *ah;
	struct qcldir *cdir;

	if (d == NULL)
		return (0);
	cdir = qdi_cdir(d);
	m = qdi_methods(d);
	ah = qdi_admin(cdir);
	// Only under auto does the director's own method decide, and it then also has to fill in
	// changed. Under auto without such a method the answer is healthy; otherwise the operator's
	// setting decides, and deleted counts as sick.
	if (ah == QDI_AH_AUTO && m->healthy != NULL)
		return (m->healthy(ctx, d, changed));
	if (changed != NULL)
		*changed = qdi_changed(cdir);
	if (ah == QDI_AH_AUTO)
		return (1);
	return (ah->health != 0);
}

void
QRT_SetChanged(QCL_BACKEND d, qtim_real t)
{
	struct qcldir *cdir;
	qtim_real cur;

	if (d == NULL)
		return;
	cdir = qdi_cdir(d);
	// Several members' probes may report at once: only ever raise it.
	cur = qdi_changed(cdir);
	// A failed exchange reloads cur, and the test runs again: with t at 100 and cur at 90, another
	// thread storing 110 makes the exchange fail, and the loop ends with 110 kept.
	while (t > cur && !__atomic_compare_exchange(&cdir->health_changed,
	    &cur, &t, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		continue;
}

const char *
QDI_Ahealth(const struct director *d)
{
	const struct qdi_ahealth *ah = qdi_admin(qdi_cdir(d));

	// Under auto this names the source of the verdict, not the verdict: a director with a healthy
	// method shows as probe even while it is sick.
	if (ah != QDI_AH_AUTO)
		return (ah->name);
	return (qdi_methods(d)->healthy != NULL ? "probe" : "healthy");
}

void
QDI_Event(const struct director *d, enum qcl_event_e ev)
{
	const struct qdi_methods *m = qdi_methods(d);

	if (m->event != NULL)
		m->event(d, ev);
}

void
QDI_Panic(const struct director *d, struct qsb *qsb, const char *nm)
{
	const struct qdi_methods *m;
	const struct qcldir *cdir;

	QCHECK_NN(qsb);
	QCHECK_NN(nm);
	if (d == NULL)
		return;
	// A panic dump must not fail on what it is dumping.
	cdir = d->magic == DIRECTOR_MAGIC ? d->qdir : NULL;
	m = cdir != NULL && cdir->magic == QCLDIR_MAGIC ? cdir->methods : NULL;
	// The magics are tested by hand, one pointer at a time, because a failing QCHECK would panic
	// again. Once they hold, QDI_Ahealth below can run its own checks without failing.
	if (m == NULL || m->magic != QDI_METHODS_MAGIC) {
		QSB_printf(qsb, "%s = %p (not a director),\n", nm,
		    (const void *)d);
		return;
	}
	QSB_printf(qsb, "%s = %p {\n", nm, (const void *)d);
	QSB_indent(qsb, 2);
	QSB_printf(qsb, "cli_name = %s,\n", cdir->cli_name);
	QSB_printf(qsb, "admin_health = %s, changed = %f,\n", QDI_Ahealth(d),
	    qdi_changed(cdir));
	QSB_printf(qsb, "type = %s {\n", m->type);
	QSB_indent(qsb, 2);
	if (m->panic != NULL)
		m->panic(d, qsb);
	PAN_CloseStruct(qsb);
	PAN_CloseStruct(qsb);
}

/*--------------------------------------------------------------------
 * backend.list
 */

struct list_args {
	uint32_t		magic;
#define LIST_ARGS_MAGIC		0x7e7cefeb
	int			p;
	int			j;
	// Written before each object: empty for the first, then a comma and newline, so none trails
	// the last.
	const char		*jsep;
	struct qsb		*qsb;
	struct qte		*qte;
};

// The list method's output on its own: it goes into a table cell.
static const char *
qdi_list_text(const struct qrt_ctx *ctx, const struct director *d,
    const struct qdi_methods *m, struct list_args *la, int pflag)
{
	// One buffer serves all directors, so the text returned lasts only until the next call.
	QSB_clear(la->qsb);
	m->list(ctx, d, la->qsb, pflag, 0);
	QCHECK_Z(QSB_finish(la->qsb));
	return (QSB_data(la->qsb));
}

static int
do_list(struct cli *cli, struct director *d, void *priv)
{
	char when[QTIM_FORMAT_SIZE];
	const struct qdi_methods *m;
	struct list_args *la;
	struct qcldir *cdir;
	struct qrt_ctx *ctx;

	(void)cli;
	QCAST_OBJ_NN(la, static_cast<struct list_args *>(priv),
	    LIST_ARGS_MAGIC);
	cdir = qdi_cdir(d);
	m = qdi_methods(d);
	if (qdi_admin(cdir) == QDI_AH_DELETED)
		return (0);

	ctx = QCL_Get_CliCtx(0);
	// A row has five cells split by tabs. The list method fills the third and fourth, so without
	// the details flag it must write its own tab between them, in the form of the fallback 0/0,
	// tab, healthy.
	QTE_printf(la->qte, "%s\t%s\t", cdir->cli_name, QDI_Ahealth(d));
	if (m->list != NULL)
		QTE_cat(la->qte, qdi_list_text(ctx, d, m, la, 0));
	else if (m->healthy != NULL)
		QTE_printf(la->qte, "0/0\t%s",
		    QRT_Healthy(ctx, d, NULL) ? "healthy" : "sick");
	else
		QTE_cat(la->qte, "0/0\thealthy");
	QTIM_format(qdi_changed(cdir), when);
	QTE_printf(la->qte, "\t%s", when);
	if (la->p && m->list != NULL)
		QTE_cat(la->qte, qdi_list_text(ctx, d, m, la, 1));
	QTE_cat(la->qte, "\n");
	QCHECK(QCL_Rel_CliCtx(&ctx) == NULL);
	return (0);
}

static int
do_list_json(struct cli *cli, struct director *d, void *priv)
{
	const struct qdi_methods *m;
	struct list_args *la;
	struct qcldir *cdir;
	struct qrt_ctx *ctx;

	QCAST_OBJ_NN(la, static_cast<struct list_args *>(priv),
	    LIST_ARGS_MAGIC);
	cdir = qdi_cdir(d);
	m = qdi_methods(d);
	if (qdi_admin(cdir) == QDI_AH_DELETED)
		return (0);

	ctx = QCL_Get_CliCtx(0);
	QCLI_Out(cli, "%s", la->jsep);
	la->jsep = ",\n";
	QCLI_JSON_str(cli, cdir->cli_name);
	QCLI_Out(cli, ": {\n");
	QSB_indent(cli->sb, 2);
	QCLI_Out(cli, "\"type\": \"%s\",\n", m->type);
	QCLI_Out(cli, "\"admin_health\": \"%s\",\n", QDI_Ahealth(d));
	QCLI_Out(cli, "\"probe_message\": ");
	// A list method asked for JSON must write one complete value, as the fallbacks do with their
	// three-element array; the comma after it comes from here.
	if (m->list != NULL)
		m->list(ctx, d, cli->sb, 0, 1);
	else if (m->healthy != NULL)
		QCLI_Out(cli, "[0, 0, \"%s\"]",
		    QRT_Healthy(ctx, d, NULL) ? "healthy" : "sick");
	else
		QCLI_Out(cli, "[0, 0, \"healthy\"]");
	QCLI_Out(cli, ",\n");
	if (la->p && m->list != NULL) {
		// The details end with their own separator.
		QCLI_Out(cli, "\"probe_details\": ");
		m->list(ctx, d, cli->sb, 1, 1);
	}
	QCLI_Out(cli, "\"last_change\": %.3f\n", qdi_changed(cdir));
	QSB_indent(cli->sb, -2);
	QCLI_Out(cli, "}");
	QCHECK(QCL_Rel_CliCtx(&ctx) == NULL);
	return (0);
}

static void
cli_backend_list(struct cli *cli, const char * const *av, void *priv)
{
	const char *pat = NULL;
	struct list_args la[1];
	const char *p;
	int i;

	(void)priv;
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(av);
	QINIT_OBJ(la, LIST_ARGS_MAGIC);
	la->jsep = "";
	// Arguments start at av[2]. Flags may be joined, as in -jp, and must come before the pattern:
	// with a pattern first, a following -p counts as one argument too many. A second p turns the
	// details off again, while j stays set.
	for (i = 2; av[i] != NULL; i++) {
		if (av[i][0] != '-') {
			pat = av[i];
			if (av[i + 1] != NULL) {
				QCLI_SetResult(cli, CLIS_PARAM);
				QCLI_Out(cli, "Too many arguments");
				return;
			}
			break;
		}
		for (p = av[i] + 1; *p != '\0'; p++) {
			switch (*p) {
			case 'j':
				la->j = 1;
				break;
			case 'p':
				la->p = !la->p;
				break;
			default:
				QCLI_SetResult(cli, CLIS_PARAM);
				QCLI_Out(cli, "Invalid flag %c", *p);
				return;
			}
		}
	}

	// Allocated only after parsing, so the error returns above have nothing to free.
	la->qsb = QSB_new_auto();
	QMISSING_NN(la->qsb);
	if (la->j) {
		QCLI_JSON_begin(cli, 3, av);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "{\n");
		QSB_indent(cli->sb, 2);
		(void)QCL_IterDirector(cli, pat, do_list_json, la);
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "\n");
		QCLI_Out(cli, "}");
		QCLI_JSON_end(cli);
	} else {
		la->qte = QTE_new(5, 80);
		QMISSING_NN(la->qte);
		QTE_printf(la->qte, "%s\t%s\t%s\t%s\t%s\n", "Backend name",
		    "Admin", "Probe", "Health", "Last change");
		(void)QCL_IterDirector(cli, pat, do_list, la);
		QCHECK_Z(QTE_finish(la->qte));
		QCHECK_Z(QTE_format(la->qte, QCLI_QTE_format, cli));
		QTE_destroy(&la->qte);
	}
	QSB_destroy(&la->qsb);
}

/*--------------------------------------------------------------------
 * backend.set_health
 */

struct set_health {
	uint32_t			magic;
#define SET_HEALTH_MAGIC		0x0c46b9fb
	const struct qdi_ahealth	*ah;
};

static int
do_set_health(struct cli *cli, struct director *d, void *priv)
{
	const struct qdi_ahealth *cur;
	struct set_health *sh;
	struct qcldir *cdir;
	qtim_real now;

	(void)cli;
	QCAST_OBJ_NN(sh, static_cast<struct set_health *>(priv),
	    SET_HEALTH_MAGIC);
	cdir = qdi_cdir(d);
	cur = qdi_admin(cdir);
	// Setting the state a director already has leaves its time of last change alone, and a deleted
	// director is never brought back.
	if (cur == QDI_AH_DELETED || cur == sh->ah)
		return (0);
	now = QTIM_real();
	__atomic_store_n(&cdir->admin_health, sh->ah, __ATOMIC_RELAXED);
	__atomic_store(&cdir->health_changed, &now, __ATOMIC_RELAXED);
	return (0);
}

static void
cli_backend_set_health(struct cli *cli, const char * const *av, void *priv)
{
	// Deleted is left out, so an operator cannot set it; the names match in full but in either
	// case.
	static const struct qdi_ahealth * const states[] = {
		QDI_AH_HEALTHY, QDI_AH_SICK, QDI_AH_AUTO
	};
	struct set_health sh[1];

	(void)priv;
	QCHECK_NN(av[2]);
	QCHECK_NN(av[3]);
	QINIT_OBJ(sh, SET_HEALTH_MAGIC);
	for (const struct qdi_ahealth *ah : states)
		if (!strcasecmp(av[3], ah->name))
			sh->ah = ah;
	if (sh->ah == NULL) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "Invalid state %s", av[3]);
		return;
	}
	if (QCL_IterDirector(cli, av[2], do_set_health, sh) == 0) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "No Backends matches");
	}
}

// backend.list has the same function in both the plain and the JSON slot, because it looks for -j
// itself. The table is static, as the CLI server links its rows into a list.
static struct cli_proto backend_cmds[] = {
	{ CLICMD_BACKEND_LIST, "", cli_backend_list, cli_backend_list,
	    NULL, 0, {} },
	{ CLICMD_BACKEND_SET_HEALTH, "", cli_backend_set_health, NULL,
	    NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

static void
qdi_pan_dump(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)aux;
	QDI_Panic(static_cast<const struct director *>(ptr), qsb, label);
}

// Has to run before CLI_Run, after which CLI_AddFuncs refuses new tables. If CLI_Init has not run
// yet, the table is only kept for a server attached through CLI_AttachKept and does not reach the
// worker's own.
void
QDI_Init(void)
{
	CLI_AddFuncs(backend_cmds);
	PAN_AddDumper(PAN_DUMP_DIRECTOR, qdi_pan_dump);
}
