// Compiled programs in the worker: opening them, their events and
// temperatures, the poll that finishes cooling and unloads, the CLI thread's
// runtime context and the panic dump of a program.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qclicmd.h"
#include "qdi.h"
#include "qmgt.h"
#include "qpan.h"
#include "qpi.h"
#include "qrt.h"
#include "qsb.h"
#include "qsc.h"
#include "qsl.h"
#include "qwcli.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

// Opens compiled programs as shared objects, delivers configuration events to them and moves each
// one between temperatures until it can be unloaded. A caller opens a file with QCL_Open, fills in
// the rest of the record and sends events through qcl_send_event, which borrows the single CLI
// context for the length of one event. qcl_set_state starts warming and cooling, and QCL_Poll
// retries cooling that had to wait for busy users or named holds, then unloads what is both cold
// and discarded. The temperature changes on the CLI thread, while busy counts, holds and director
// lists are protected by qcl_mtx. QCL_Init has to run first, because it creates that lock and the
// workspace behind the context.
const struct qcltemp QCL_TEMP_INIT[1] = {{ "init", 0, 1 }};
const struct qcltemp QCL_TEMP_COLD[1] = {{ "cold", 0, 1 }};
const struct qcltemp QCL_TEMP_WARM[1] = {{ "warm", 1, 0 }};
const struct qcltemp QCL_TEMP_BUSY[1] = {{ "busy", 1, 0 }};
const struct qcltemp QCL_TEMP_COOLING[1] = {{ "cooling", 0, 0 }};

struct qcl_list qcl_head = QTAILQ_HEAD_INITIALIZER(qcl_head);
struct lock qcl_mtx;
struct qrt_privs cli_task_privs;

// What each event sets in the CLI context: the method, and whether the
// context collects messages (else it writes to the CLI log).
static const struct {
	// Zero for WARM and COLD, which belong to no method; qcl_send_event has to tell these two
	// apart by the event itself.
	unsigned	method;
	int		msg;
} qcl_event_ctx[] = {
	{ QCL_MET_INIT, 1 },	// QCL_EVENT_LOAD
	{ 0, 1 },		// QCL_EVENT_WARM
	{ 0, 0 },		// QCL_EVENT_COLD
	{ QCL_MET_FINI, 0 },	// QCL_EVENT_DISCARD
};
static_assert(QCL_EVENT_LOAD == 0 && QCL_EVENT_WARM == 1 &&
    QCL_EVENT_COLD == 2 && QCL_EVENT_DISCARD == 3,
    "qcl_event_ctx is indexed by event");

// The CLI thread's one runtime context and what it points to.
static struct qrt_ctx cli_ctx_rec;
static struct wrk_qpi cli_qpi;
static struct ws cli_ws[1];
// The mark of the empty workspace, taken once in QCL_Init. Each release rolls back to it, so
// nothing allocated during an event outlives that event.
static uintptr_t cli_ws_snap;
static struct qsl_log cli_qsl;
// Non-zero while the context is taken. There is only one record, so a nested take would overwrite
// the outer user's state; the check in QCL_Get_CliCtx stops that.
static int cli_ctx_out;

// Negative deltas work through unsigned wrap-around: -1 is sign-extended to 2^64-1, and adding
// that to 5 gives 4. Without the step through int64_t the intent of the widening would be easy to
// miss.
void
qcl_count(int n_qcl, int n_avail, int n_discard)
{
	struct QSC_main *m = QSC_C_main;

	QCHECK_NN(m);
	// Other programs read these while the CLI thread changes them.
	__atomic_add_fetch(&m->n_qcl, (uint64_t)(int64_t)n_qcl,
	    __ATOMIC_RELAXED);
	__atomic_add_fetch(&m->n_qcl_avail, (uint64_t)(int64_t)n_avail,
	    __ATOMIC_RELAXED);
	__atomic_add_fetch(&m->n_qcl_discard, (uint64_t)(int64_t)n_discard,
	    __ATOMIC_RELAXED);
}

/*--------------------------------------------------------------------
 * Opening and closing compiled programs.
 */

struct qcl *
QCL_Open(const char *fn, struct qsb *msg)
{
	const struct QCL_conf *conf;
	struct qcl *qcl;
	void *dlh;

	QCHECK_NN(fn);
	QCHECK_OBJ_NN(msg, QSB_MAGIC);

	// The same file loaded twice would share one descriptor.
	dlh = dlopen(fn, RTLD_NOW | RTLD_NOLOAD);
	// RTLD_NOLOAD only reports an object that is already resident, so null is the expected answer
	// here and loads nothing.
	QCHECK(dlh == NULL);

	// RTLD_NOW resolves the functions at once: a missing symbol becomes a message for the caller
	// instead of a failure in the middle of a later call.
	dlh = dlopen(fn, RTLD_NOW);
	if (dlh == NULL) {
		QSB_cat(msg, "Could not load compiled QCL.\n");
		QSB_printf(msg, "\tdlopen() = %s\n", dlerror());
		QSB_cat(msg, "\thint: check for \"noexec\" mount\n");
		return (NULL);
	}
	conf = static_cast<const struct QCL_conf *>(dlsym(dlh, "QCL_conf"));
	// From here on the object is open, so each refusal has to close it again before returning
	// null.
	if (conf == NULL) {
		QSB_cat(msg, "Compiled QCL lacks metadata.\n");
		QCHECK_Z(dlclose(dlh));
		return (NULL);
	}
	if (conf->magic != QCL_CONF_MAGIC) {
		QSB_cat(msg, "Compiled QCL has mangled metadata.\n");
		QCHECK_Z(dlclose(dlh));
		return (NULL);
	}
	// Both limits are inclusive. The version is kept in tenths, so a syntax of 41 is printed as
	// 4.1 in the message.
	if (conf->syntax < heritage.min_qcl_version ||
	    conf->syntax > heritage.max_qcl_version) {
		QSB_printf(msg, "Compiled QCL version (%.1f) not supported.\n",
		    conf->syntax * .1);
		QCHECK_Z(dlclose(dlh));
		return (NULL);
	}
	// The name, temperature and list heads are still zero here. qcl_cli_load sets them before the
	// first event, while QCL_TestLoad closes the record without needing them.
	qcl = static_cast<struct qcl *>(calloc(1, sizeof *qcl));
	QMISSING_NN(qcl);
	qcl->magic = QCL_MAGIC;
	qcl->dlh = dlh;
	qcl->conf = conf;
	return (qcl);
}

// The descriptor, code and strings of the program live in the shared object and vanish with
// dlclose, so the last event must have been sent before. The caller frees loaded_name first, as
// this function does not.
void
QCL_Close(struct qcl **qclp)
{
	struct qcl *qcl;

	QTAKE_OBJ_NN(qcl, qclp, QCL_MAGIC);
	QCHECK(QTAILQ_EMPTY(&qcl->filters));
	QCHECK_NN(qcl->dlh);
	QCHECK_Z(dlclose(qcl->dlh));
	QFINI_OBJ(qcl);
	free(qcl);
}

// Checks that a file can be opened and has an acceptable descriptor. No event is sent, so the
// program's init code does not run; the reasons for a refusal go to stderr and the result is -1.
int
QCL_TestLoad(const char *fn)
{
	struct qsb *msg;
	struct qcl *qcl;

	msg = QSB_new_auto();
	QMISSING_NN(msg);
	qcl = QCL_Open(fn, msg);
	QCHECK_Z(QSB_finish(msg));
	if (qcl == NULL) {
		fputs(QSB_data(msg), stderr);
		QSB_destroy(&msg);
		return (-1);
	}
	QSB_destroy(&msg);
	QCL_Close(&qcl);
	return (0);
}

// Discarded programs are skipped, so a name can be loaded again while its old bearer is still
// waiting to cool down.
struct qcl *
qcl_find(const char *name)
{
	struct qcl *qcl;

	QCHECK(IS_CLI());
	QCHECK_NN(name);
	QTAILQ_FOREACH(qcl, &qcl_head, list) {
		QCHECK_OBJ(qcl, QCL_MAGIC);
		if (!qcl->discard && !strcmp(qcl->loaded_name, name))
			return (qcl);
	}
	return (NULL);
}

/*--------------------------------------------------------------------
 * The CLI thread's runtime context.
 */

struct qrt_ctx *
QCL_Get_CliCtx(int msg)
{
	struct qrt_ctx *ctx = &cli_ctx_rec;

	QCHECK(IS_CLI());
	QCHECK_Z(cli_ctx_out);
	cli_ctx_out = 1;
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QINIT_OBJ(&cli_qpi, WRK_QPI_MAGIC);
	// Read anew on each take, so a changed trace setting applies from the next event on.
	cli_qpi.trace = FEATURE(FEATURE_TRACE);
	ctx->qpi = &cli_qpi;
	ctx->now = QTIM_real();
	// Either msg or qsl is set, not both; QCL_Rel_CliCtx uses the presence of msg to decide
	// whether there is a buffer to hand back.
	if (msg) {
		ctx->msg = QSB_new_auto();
		QMISSING_NN(ctx->msg);
	} else {
		ctx->qsl = &cli_qsl;
	}
	ctx->ws = cli_ws;
	return (ctx);
}

struct qsb *
QCL_Rel_CliCtx(struct qrt_ctx **ctxp)
{
	struct qrt_ctx *ctx;
	struct qsb *msg = NULL;

	QCHECK(IS_CLI());
	QTAKE_OBJ_NN(ctx, ctxp, QRT_CTX_MAGIC);
	QCHECK(ctx == &cli_ctx_rec);
	QCHECK(cli_ctx_out);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	// Ownership of the finished buffer passes to the caller, who has to destroy it even when it is
	// empty.
	if (ctx->msg != NULL) {
		msg = ctx->msg;
		QCHECK_Z(QSB_finish(msg));
	}
	if (cli_qsl.wlp != cli_qsl.wlb)
		QSL_Flush(&cli_qsl, 0);
	WS_Rollback(cli_ws, cli_ws_snap);
	// Drops the pointers to the buffer just given away and to workspace memory that the rollback
	// has released.
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	cli_ctx_out = 0;
	return (msg);
}

/*--------------------------------------------------------------------
 * Events.
 */

// Subroutines called from the init and fini code check and mark themselves
// in the call's bitmap, as they do in a request's methods: the CLI context
// gets one too, on its workspace, which its release rolls back.
static void
qcl_event_bitmap(struct qrt_ctx *ctx, unsigned nsub)
{
	struct qbitmap *called;
	unsigned words;
	size_t sz;

	// Without subroutines there is nothing to mark, and ctx->called stays null.
	if (nsub == 0)
		return;
	// Rounds up to whole 32-bit words: 33 subroutines give (33 + 31) / 32 = 2 words and thus 64
	// bits. The header and the words share one allocation.
	words = (nsub + 31) / 32;
	sz = sizeof *called + words * sizeof(uint32_t);
	called = static_cast<struct qbitmap *>(WS_Alloc(ctx->ws, sz));
	// A workspace too small for the bitmap stops the worker here, so workspace_client also limits
	// what a program may need.
	QCHECK_NN(called);
	// The rollback hands the same memory out again for the next event, so marks from the previous
	// one must be cleared.
	memset(called, 0, sz);
	called->bits = reinterpret_cast<uint32_t *>(called + 1);
	called->nbits = words * 32;
	ctx->called = called;
}

int
qcl_send_event(struct qcl *qcl, enum qcl_event_e ev, struct qsb **msgp)
{
	struct qrt_ctx *ctx;
	unsigned method;
	int r;

	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(qcl->conf, QCL_CONF_MAGIC);
	// The cast turns a negative value into a large one, so this single comparison keeps the table
	// index below within range.
	QCHECK((unsigned)ev <= QCL_EVENT_DISCARD);
	QCHECK_NN(msgp);
	QCHECK(*msgp == NULL);

	method = qcl_event_ctx[ev].method;
	ctx = QCL_Get_CliCtx(qcl_event_ctx[ev].msg);
	QCHECK(ctx->qpi->handling == 0);
	QCHECK_NN(ctx->ws);
	ctx->qcl = qcl;
	ctx->syntax = qcl->conf->syntax;
	ctx->method = method;
	qcl_event_bitmap(ctx, qcl->conf->nsub);

	// Private storage made by the event code lives in this scope; it is closed while the context
	// is still valid, since leaving needs ctx.
	QCL_TaskEnter(&cli_task_privs);
	r = qcl->conf->event_qcl(ctx, ev);
	// The init code may end with ok, like any method that allows it; the
	// task scope's end and the checks below know only "none" and "fail".
	if (ev == QCL_EVENT_LOAD && ctx->qpi->handling == QCL_RET_OK)
		ctx->qpi->handling = 0;
	QCL_TaskLeave(ctx, &cli_task_privs);

	switch (ctx->qpi->handling) {
	case 0:
		break;
	case QCL_RET_FAIL:
		// A fail during init makes the event fail even if event_qcl itself returned 0.
		if (method == QCL_MET_INIT) {
			r |= 1;
		} else if (method == QCL_MET_FINI) {
			ctx->qpi->handling = 0;
			QRT_fail(ctx, "QRT_fail() from qcl_fini{} has no effect");
		} else if (ev == QCL_EVENT_WARM) {
			// The documented way to fail a warm-up: the message
			// stays for the caller.
			r |= 1;
		} else {
			QWRONG("QRT_fail() in a COLD event");
		}
		break;
	default:
		QWRONG("Unexpected handling after a configuration event");
	}
	*msgp = QCL_Rel_CliCtx(&ctx);
	// Cooling and unloading cannot be refused, so a non-zero result is fatal. These events run
	// without a message buffer, which is why *msgp must still be null.
	if (ev == QCL_EVENT_COLD || ev == QCL_EVENT_DISCARD) {
		if (r != 0)
			QWRONG("A QMOD cannot fail COLD or DISCARD events");
		QCHECK(*msgp == NULL);
	}
	return (r);
}

// Directors follow their program's WARM and COLD; nobody may hold the
// program busy meanwhile. Under qcl_mtx, so that a director retired by a
// worker thread either is still on the list or saw the old temperature.
static void
qcl_director_event(struct qcl *qcl, enum qcl_event_e ev)
{
	struct qcldir *cdir;

	Lck_AssertOwned(&qcl_mtx);
	QCHECK(ev == QCL_EVENT_WARM || ev == QCL_EVENT_COLD);
	QCHECK_Z(qcl->busy);
	// The plain loop needs each director to stay on the list during its event, unlike the one in
	// qcl_KillBackends.
	QTAILQ_FOREACH(cdir, &qcl->director_list, list) {
		QCHECK_OBJ(cdir, QCLDIR_MAGIC);
		QDI_Event(cdir->dir, ev);
	}
}

// Takes the lock for the warm-up path. qcl_set_cold calls qcl_director_event directly, because it
// already holds the lock from the temperature change.
static void
qcl_BackendEvent(struct qcl *qcl, enum qcl_event_e ev)
{
	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	qcl_director_event(qcl, ev);
	Lck_Unlock(&qcl_mtx);
}

void
qcl_KillBackends(struct qcl *qcl)
{
	struct qcldir *cdir, *next;
	const struct qcltemp *t;

	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	t = qcl_temp(qcl);
	// INIT is seen when a load is cancelled after a failed LOAD event, COLD after a failed warm-up
	// or when QCL_Poll unloads.
	QCHECK(t == QCL_TEMP_COLD || t == QCL_TEMP_INIT);
	// Each director leaves the list in its own event method.
	QTAILQ_FOREACH_SAFE(cdir, &qcl->director_list, list, next) {
		QCHECK_OBJ(cdir, QCLDIR_MAGIC);
		QDI_Event(cdir->dir, QCL_EVENT_DISCARD);
	}
	// A director left behind would keep pointing to a program that is about to be freed.
	QCHECK(QTAILQ_EMPTY(&qcl->director_list));
}

/*--------------------------------------------------------------------
 * Temperatures.
 */

static void
qcl_send_cold(struct qcl *qcl)
{
	struct qsb *msg = NULL;

	QCHECK_Z(qcl_send_event(qcl, QCL_EVENT_COLD, &msg));
	QCHECK(msg == NULL);
}

// Can be called repeatedly until the program is cold. With busy at 2 a WARM program becomes BUSY
// and gets no event; once busy is 0 but one hold remains, it becomes COOLING and the COLD events
// go out; when the hold is gone, the next call only changes COOLING to COLD.
static int
qcl_set_cold(struct qcl *qcl)
{
	const struct qcltemp *t = qcl_temp(qcl);

	if (t == QCL_TEMP_COLD)
		return (0);
	Lck_Lock(&qcl_mtx);
	if (qcl->busy > 0) {
		qcl_temp_set(qcl, QCL_TEMP_BUSY);
		Lck_Unlock(&qcl_mtx);
		return (0);
	}
	qcl_temp_set(qcl, QTAILQ_EMPTY(&qcl->ref_list) ?
	    QCL_TEMP_COLD : QCL_TEMP_COOLING);
	// t is the temperature from before the change. COOLING has already had its COLD events, and
	// INIT was never warmed, so neither gets them now.
	if (!t->is_warm) {
		Lck_Unlock(&qcl_mtx);
		return (0);
	}
	qcl_director_event(qcl, QCL_EVENT_COLD);
	Lck_Unlock(&qcl_mtx);
	// Sent after the lock is released, when the directors have already been told.
	qcl_send_cold(qcl);
	return (0);
}

static int
qcl_set_warm(struct qcl *qcl, struct qsb **msgp)
{
	const struct qcltemp *t = qcl_temp(qcl);
	struct qclref *ref;
	struct qsb *msg;
	int r;

	if (t == QCL_TEMP_WARM)
		return (0);
	// A BUSY program has not been sent COLD, so changing the temperature back is enough and a
	// second WARM event would be wrong.
	if (t == QCL_TEMP_BUSY) {
		// Nothing was cooled yet.
		qcl_temp_set(qcl, QCL_TEMP_WARM);
		return (0);
	}
	// The COLD events are out but holds remain, so warming is refused and the message lists the
	// description of each holder.
	if (t == QCL_TEMP_COOLING) {
		msg = QSB_new_auto();
		QMISSING_NN(msg);
		QSB_printf(msg, "QCL %s is waiting for:", qcl->loaded_name);
		Lck_Lock(&qcl_mtx);
		QTAILQ_FOREACH(ref, &qcl->ref_list, list) {
			QCHECK_OBJ(ref, QCLREF_MAGIC);
			QSB_printf(msg, "\n\t- %s",
			    ref->desc != NULL ? ref->desc : "(null)");
		}
		Lck_Unlock(&qcl_mtx);
		QCHECK_Z(QSB_finish(msg));
		*msgp = msg;
		return (-1);
	}
	QCHECK(t == QCL_TEMP_INIT || t == QCL_TEMP_COLD);
	// Set before the event, so code that runs during the warm-up already sees a warm program.
	qcl_temp_set(qcl, QCL_TEMP_WARM);
	r = qcl_send_event(qcl, QCL_EVENT_WARM, msgp);
	if (r == 0) {
		qcl_BackendEvent(qcl, QCL_EVENT_WARM);
		return (0);
	}
	// COLD undoes what part of the program had warmed before the failure. Directors get no event,
	// since they are told WARM only after success.
	qcl_send_cold(qcl);
	qcl_temp_set(qcl, QCL_TEMP_COLD);
	return (r);
}

// The argument "1auto" warms the program and stores "auto" as its state word; a bare "0" or "1"
// leaves the stored word alone. The word is also stored when cooling has only got as far as BUSY
// or COOLING.
int
qcl_set_state(struct qcl *qcl, const char *state, struct qsb **msgp)
{
	int r;

	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK_NN(state);
	QCHECK_NN(msgp);
	QCHECK(*msgp == NULL);

	switch (state[0]) {
	case '0':
		r = qcl_set_cold(qcl);
		break;
	case '1':
		r = qcl_set_warm(qcl, msgp);
		break;
	default:
		QWRONG("Wrong enum state");
	}
	if (r == 0 && state[1] != '\0') {
		// The field has 8 bytes, so a word may have at most 7 characters before its terminating
		// null.
		QCHECK(strlen(state + 1) < sizeof qcl->state);
		strcpy(qcl->state, state + 1);
	}
	return (r);
}

/*--------------------------------------------------------------------
 * Housekeeping before every command.
 */

void
QCL_Poll(void)
{
	struct qcl *qcl, *next;
	const struct qcltemp *t;
	struct qsb *msg;

	QCHECK(IS_CLI());
	QTAILQ_FOREACH_SAFE(qcl, &qcl_head, list, next) {
		QCHECK_OBJ(qcl, QCL_MAGIC);
		t = qcl_temp(qcl);
		// A program that waited for users or holds gets another try on each poll. The bare "0"
		// keeps its state word.
		if (t == QCL_TEMP_BUSY || t == QCL_TEMP_COOLING) {
			msg = NULL;
			QCHECK_Z(qcl_set_state(qcl, "0", &msg));
			QCHECK(msg == NULL);
		}
		if (!qcl->discard || qcl_temp(qcl) != QCL_TEMP_COLD)
			continue;
		Lck_Lock(&qcl_mtx);
		QCHECK_Z(qcl->busy);
		QCHECK(qcl != qcl_active_get());
		QCHECK(QTAILQ_EMPTY(&qcl->ref_list));
		Lck_Unlock(&qcl_mtx);
		// Unlinked before the final event, so a lookup by name or a listing no longer meets the
		// record while it is taken apart.
		QTAILQ_REMOVE(&qcl_head, qcl, list);
		msg = NULL;
		QCHECK_Z(qcl_send_event(qcl, QCL_EVENT_DISCARD, &msg));
		QCHECK(msg == NULL);
		// Has to come before QCL_Close, since the directors' event methods may need the program's
		// code still mapped.
		qcl_KillBackends(qcl);
		free(qcl->loaded_name);
		qcl->loaded_name = NULL;
		QCL_Close(&qcl);
		// Together the three steps cancel out: loading counts (1, 1, 0), discarding (0, -1, 1) and
		// unloading (-1, 0, -1).
		qcl_count(-1, 0, -1);
	}
}

/*--------------------------------------------------------------------
 * Start-up.
 */

// The runtime's parts of a panic report: programs, call states, private
// storage.
static void
qcl_pan_qcl(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)aux;
	QCL_Panic(qsb, label, static_cast<const struct qcl *>(ptr));
}

static void
qcl_pan_qpi(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)label;
	QPI_Panic(qsb, static_cast<const struct wrk_qpi *>(ptr),
	    static_cast<const struct qcl *>(aux));
}

static void
qcl_pan_privs(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)aux;
	(void)label;
	pan_privs(qsb, static_cast<const struct qrt_privs *>(ptr));
}

void
QCL_PanInit(void)
{
	PAN_AddDumper(PAN_DUMP_QCL, qcl_pan_qcl);
	PAN_AddDumper(PAN_DUMP_QPI, qcl_pan_qpi);
	PAN_AddDumper(PAN_DUMP_PRIVS, qcl_pan_privs);
}

void
QCL_Init(void)
{
	unsigned sz;
	void *space;

	QCHECK(IS_CLI());
	QCHECK_NN(cache_param);
	// Read once: a later change of the parameter does not resize the CLI workspace.
	sz = PAR(workspace_client);
	QCHECK(sz > 0);
	space = malloc(sz);
	QMISSING_NN(space);
	WS_Init(cli_ws, "cli", space, sz);
	cli_ws_snap = WS_Snapshot(cli_ws);
	// Commands run on this same thread, so none can start before the lock, log and context below
	// are ready.
	CLI_AddFuncs(qcl_cmds);
	CLI_SetPoll(QCL_Poll);
	QCL_PanInit();
	Lck_New(&qcl_mtx, lck_qcl);
	QSL_Setup(&cli_qsl, NULL, 0);
	QINIT_OBJ(&cli_ctx_rec, QRT_CTX_MAGIC);
}

/*--------------------------------------------------------------------
 * Panic dump.
 */

void
QCL_Panic(struct qsb *qsb, const char *nm, const struct qcl *qcl)
{
	const struct QCL_conf *conf;
	const struct qcltemp *t;
	const struct qpi_ii *ii;

	QCHECK_NN(qsb);
	// A non-zero answer means there is no structure to go on with, so neither fields nor a closing
	// brace are printed.
	if (PAN__DumpStruct(qsb, 1, 1, qcl, "QCL_MAGIC", QCL_MAGIC, "qcl[%s]",
	    nm) != 0)
		return;
	t = qcl_temp(qcl);
	QSB_printf(qsb, "name = \"%s\",\n",
	    qcl->loaded_name != NULL ? qcl->loaded_name : "(null)");
	QSB_printf(qsb, "busy = %u,\n", qcl->busy);
	QSB_printf(qsb, "discard = %u,\n", qcl->discard);
	QSB_printf(qsb, "state = %s,\n", qcl->state);
	// A record fresh from QCL_Open has no temperature yet, hence the null case.
	QSB_printf(qsb, "temp = %s,\n", t != NULL ? t->name : "(null)");
	conf = qcl->conf;
	if (PAN__DumpStruct(qsb, 1, 1, conf, "QCL_CONF_MAGIC", QCL_CONF_MAGIC,
	    "conf") == 0) {
		QSB_printf(qsb, "syntax = \"%u\",\n", conf->syntax);
		QSB_cat(qsb, "srcname = {\n");
		QSB_indent(qsb, 2);
		for (unsigned u = 0; u < conf->nsrc; u++)
			QSB_printf(qsb, "[%u] = \"%s\",\n", u,
			    conf->srcname[u]);
		PAN_CloseStruct(qsb);
		QSB_cat(qsb, "instances = {\n");
		QSB_indent(qsb, 2);
		// The table ends at the entry whose p is null. p is the address of a variable, and the
		// value printed is the instance pointer held there.
		for (ii = conf->instance_info; ii != NULL && ii->p != NULL;
		    ii++)
			QSB_printf(qsb, "\"%s\" = %p,\n", ii->name,
			    *static_cast<void * const *>(ii->p));
		PAN_CloseStruct(qsb);
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}
