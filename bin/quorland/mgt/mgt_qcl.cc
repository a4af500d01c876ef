// QCL program management in the manager: the records of compiled programs
// and labels, their states and temperatures, the qcl.* commands, the poker
// that cools idle programs, and the push of every program to a new worker.
// Everything runs on the manager's one thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fnmatch.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcls.h"
#include "qct.h"
#include "qev.h"
#include "qjsn.h"
#include "qmgt.h"
#include "qsb.h"
#include "qte.h"
#include "qtim.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt_qcl.h"

// One-element arrays decay to pointers, so the names serve directly as state values: code compares
// addresses, as in qp->state == QCL_STATE_COLD, and reads the text through ->name. A copy of a
// record would compare unequal.
const struct qclstate QCL_STATE_COLD[1] = {{ "cold" }};
const struct qclstate QCL_STATE_WARM[1] = {{ "warm" }};
const struct qclstate QCL_STATE_AUTO[1] = {{ "auto" }};
const struct qclstate QCL_STATE_LABEL[1] = {{ "label" }};

struct qclprog_head qclhead = QTAILQ_HEAD_INITIALIZER(qclhead);
struct qmodfile_head qmodhead = QTAILQ_HEAD_INITIALIZER(qmodhead);
// Holds the records marked by one qcl.discard command. A record's discard flag mirrors its
// membership here, and the list is empty again when the command returns.
static struct qclprog_head discardhead =
    QTAILQ_HEAD_INITIALIZER(discardhead);
struct qclprog *mgt_qcl_active;
// Counts programs but not labels, so labels use up nothing of max_qcl.
int qcl_count;

static struct qev *e_poker;
// Numbers the startup programs given without a name: the first becomes boot0, the next boot1.
static unsigned boot_count;

static double
mgt_qcl_mono(void)
{
	return (QTIM_mono());
}

struct mgt_qcl_ops mgt_qcl_ops = {
	.compile =	mgt_QccCompile,
	.running =	MCH_Running,
	.ask =		mgt_cli_askchild,
	.mono =		mgt_qcl_mono,
};

/*--------------------------------------------------------------------
 * Names and records.
 */

// 0 for a valid name; otherwise the reply says why (status 106).
static int
mcf_invalid_qclname(struct cli *cli, const char *name)
{
	const char *bad;

	QCHECK_NN(name);
	if (*name == '\0') {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "Empty QCL name");
		return (1);
	}
	bad = QCT_invalid_name(name, nullptr);
	if (bad == nullptr)
		return (0);
	QCLI_SetResult(cli, CLIS_PARAM);
	QCLI_Out(cli, "Illegal character in QCL name ");
	// Printable characters are shown as they are, the rest in hex. A space gives (0x20); the mask
	// keeps a byte such as 0xe9 at two digits where char is signed and would be widened to a
	// negative int.
	if (*bad > 0x20 && *bad < 0x7f)
		QCLI_Out(cli, "('%c')", *bad);
	else
		QCLI_Out(cli, "(0x%02x)", *bad & 0xff);
	return (1);
}

struct qclprog *
mcf_qcl_byname(const char *name)
{
	struct qclprog *qp;

	// Programs and labels share this one list, hence one set of names: a label cannot take a
	// program's name, and the commands look both up the same way.
	QTAILQ_FOREACH(qp, &qclhead, list) {
		QCHECK_OBJ(qp, QCLPROG_MAGIC);
		if (!strcmp(name, qp->name))
			return (qp);
	}
	return (nullptr);
}

int
mcf_is_label(const struct qclprog *qp)
{
	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	return (qp->state == QCL_STATE_LABEL);
}

// Looks a name up for a command. On null the reply already holds the status and the reason, so
// callers simply return.
static struct qclprog *
mcf_find_qcl(struct cli *cli, const char *name)
{
	struct qclprog *qp;

	if (mcf_invalid_qclname(cli, name))
		return (nullptr);
	qp = mcf_qcl_byname(name);
	if (qp == nullptr) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "No QCL named %s known\n", name);
	}
	return (qp);
}

static struct qclprog *
mgt_qcl_add(const char *name, const struct qclstate *state)
{
	struct qclprog *qp;

	QCHECK(state == QCL_STATE_COLD || state == QCL_STATE_WARM ||
	    state == QCL_STATE_AUTO || state == QCL_STATE_LABEL);
	// The zeroed memory matters: fname stays null until the compile succeeds, which mgt_push_qcls
	// reads as still compiling, and go_cold 0 means unstamped, which the poker picks up on its
	// next round.
	qp = static_cast<struct qclprog *>(calloc(1, sizeof *qp));
	QCHECK_NN(qp);
	qp->magic = QCLPROG_MAGIC;
	qp->name = strdup(name);
	QCHECK_NN(qp->name);
	QTAILQ_INIT(&qp->dfrom);
	QTAILQ_INIT(&qp->dto);
	QTAILQ_INIT(&qp->qmods);
	qp->state = state;
	// An auto program starts warm, and so does a label; a program added as cold is the one
	// exception.
	qp->warm = state != QCL_STATE_COLD;
	if (state != QCL_STATE_LABEL)
		qcl_count++;
	QTAILQ_INSERT_TAIL(&qclhead, qp, list);
	return (qp);
}

// Stamps a record with t if it may cool by itself, otherwise marks it with -1. Call it after any
// change to the active program, the state, the temperature or the links, since it decides from
// their current values.
static void
mgt_qcl_set_cooldown(struct qclprog *qp, double t)
{
	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	// A link in either direction keeps a program warm: one that a label points to may be needed
	// through that label, and one that imports labels is held as well.
	if (qp != mgt_qcl_active && qp->state == QCL_STATE_AUTO &&
	    qp->warm && QTAILQ_EMPTY(&qp->dfrom) && QTAILQ_EMPTY(&qp->dto))
		qp->go_cold = t;
	else
		qp->go_cold = -1;
}

/*--------------------------------------------------------------------
 * Dependencies.
 */

struct qcldep *
mgt_qcl_dep_add(struct qclprog *from, struct qclprog *to)
{
	struct qcldep *qd;

	QCHECK_OBJ_NN(from, QCLPROG_MAGIC);
	QCHECK_OBJ_NN(to, QCLPROG_MAGIC);
	QCHECK(to->state != QCL_STATE_COLD);
	// Linked records do not cool, so both ends lose any stamp they had.
	from->go_cold = -1;
	to->go_cold = -1;
	qd = static_cast<struct qcldep *>(calloc(1, sizeof *qd));
	QCHECK_NN(qd);
	qd->magic = QCLDEP_MAGIC;
	qd->from = from;
	qd->to = to;
	QTAILQ_INSERT_TAIL(&from->dfrom, qd, lfrom);
	QTAILQ_INSERT_TAIL(&to->dto, qd, lto);
	// nto repeats the length of the dto list so that listings need not count it; mgt_qcl_dep_del
	// keeps it in step.
	to->nto++;
	return (qd);
}

// Unlinks and frees one dependency. The target that loses its last dependent starts its idle time
// now. The from end is not restamped: it is either a label about to get a new target or a record
// being deleted.
static void
mgt_qcl_dep_del(struct qcldep *qd)
{
	struct qclprog *to;

	QCHECK_OBJ_NN(qd, QCLDEP_MAGIC);
	to = qd->to;
	QTAILQ_REMOVE(&qd->from->dfrom, qd, lfrom);
	QTAILQ_REMOVE(&to->dto, qd, lto);
	to->nto--;
	if (to->nto == 0)
		mgt_qcl_set_cooldown(to, mgt_qcl_ops.mono());
	qd->magic = 0;
	free(qd);
}

/*--------------------------------------------------------------------
 * Deleting a record, its files and its module copies.
 */

static void
mgt_qcl_del(struct qclprog *qp)
{
	char *p;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	// Links are freed from their from end, so a record that still has dependents would leave them
	// pointing at freed memory. Callers delete the dependents first.
	QCHECK(QTAILQ_EMPTY(&qp->dto));
	mgt_qcl_symtab_clean(qp);
	while (!QTAILQ_EMPTY(&qp->dfrom))
		mgt_qcl_dep_del(QTAILQ_FIRST(&qp->dfrom));
	QTAILQ_REMOVE(&qclhead, qp, list);
	if (!mcf_is_label(qp))
		qcl_count--;
	// fname is null when the compile failed, and then there is no shared object or directory to
	// remove here.
	if (qp->fname != nullptr) {
		// A file removed by hand is reported, not fatal.
		if (!QMGT_debug(&mgt_param, DBG_QCL_KEEP))
			QJ_unlink(qp->fname, 0);
		// Cuts the path in place: "qcl_x.1/qgc.so" becomes "qcl_x.1", the directory to remove. The
		// unlink above needs the whole path and so has to come first.
		p = strrchr(qp->fname, '/');
		if (p != nullptr) {
			*p = '\0';
			qj_level lvl(JAIL_MASTER_FILE);
			// With qcl_keep the directory is not empty and stays.
			(void)rmdir(qp->fname);
		}
		free(qp->fname);
	}
	mgt_qcl_qmods_release(qp);
	free(qp->name);
	qp->magic = 0;
	free(qp);
}

void
mgt_qcl_delete_all(void)
{
	struct qclprog *qp, *qp2;

	// Cleared first so that the pointer does not outlive its record. Each pass then deletes the
	// records without dependents, which releases their targets. With a list of program A and label
	// L pointing to A, the first pass skips A and deletes L, and the second deletes A. It ends
	// because dependencies form no loop.
	mgt_qcl_active = nullptr;
	while (!QTAILQ_EMPTY(&qclhead))
		QTAILQ_FOREACH_SAFE(qp, &qclhead, list, qp2)
			if (QTAILQ_EMPTY(&qp->dto))
				mgt_qcl_del(qp);
}

static void
mgt_qcl_atexit(void)
{
	// Forked children inherit exit handlers. Without the pid test, a child that exits normally
	// would delete the files of the manager's programs.
	if ((long)getpid() != heritage.mgt_pid)
		return;
	mgt_qcl_delete_all();
}

/*--------------------------------------------------------------------
 * States and temperatures.
 */

// The worker is told the temperature; 0, or the failing status.
static int
mgt_qcl_askchild(struct cli *cli, struct qclprog *qp, unsigned warm)
{
	unsigned status;
	char *p;
	int i;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	// Without a worker the new temperature is just recorded; mgt_push_qcls hands it to the next
	// worker along with the program.
	if (!mgt_qcl_ops.running()) {
		qp->warm = warm;
		return (0);
	}
	// Temperature and state travel as one word, a digit followed by the state's name: a warm auto
	// program foo gives "qcl.state foo 1auto". The state is read from the record, so callers set
	// it before they call.
	i = mgt_qcl_ops.ask(&status, &p, "qcl.state %s %d%s\n",
	    qp->name, warm, qp->state->name);
	if (i == 0) {
		// Recorded after the worker has agreed, so a refusal leaves the old temperature in place.
		qp->warm = warm;
	} else if (cli != nullptr) {
		QCLI_SetResult(cli, status);
		QCLI_Out(cli, "%s", p != nullptr ? p : "");
	} else {
		// The poker has no CLI session and passes a null cli, so its failures go to the log
		// instead of a reply.
		MGT_Complain(C_ERR, "Please file ticket: QCL poker problem: "
		    "'qcl.state %s %d%s' -> %03d '%s'", qp->name, warm,
		    qp->state->name, status, p != nullptr ? p : "");
	}
	free(p);
	return (i);
}

static int
mgt_qcl_setstate(struct cli *cli, struct qclprog *qp,
    const struct qclstate *state)
{
	const struct qclstate *old;
	unsigned warm;
	int i;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	QCHECK(state != QCL_STATE_LABEL);
	// Labels keep their state for life, and asking for the present state succeeds without a
	// message to the worker.
	if (mcf_is_label(qp) || qp->state == state)
		return (0);
	old = qp->state;
	// Set before the worker is asked, because mgt_qcl_askchild sends the state found in the
	// record; the old one is put back if the worker refuses.
	qp->state = state;
	if (qp == mgt_qcl_active) {
		// The active program has to stay warm. mcf_qcl_state refuses this case with a reply before
		// it gets here, and mgt_qcl_discard is not called for the active program.
		QCHECK(state != QCL_STATE_COLD);
		warm = 1;
	} else if (state == QCL_STATE_WARM) {
		warm = 1;
	} else if (state == QCL_STATE_COLD) {
		warm = 0;
	} else {
		// Auto does not fix a temperature: a cold program set to auto stays cold until it is used
		// or labeled, and a warm one starts its idle time below.
		warm = qp->warm;
	}
	i = mgt_qcl_askchild(cli, qp, warm);
	if (i)
		qp->state = old;
	else
		mgt_qcl_set_cooldown(qp, mgt_qcl_ops.mono());
	return (i);
}

static int
mgt_qcl_settemp(struct cli *cli, struct qclprog *qp, unsigned warm)
{
	int i;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	if (qp->warm == warm)
		return (0);
	// In the warm and cold states the temperature follows from the state, so changing one means
	// changing the other. An auto program keeps its state and changes temperature alone.
	if (qp->state == QCL_STATE_WARM || qp->state == QCL_STATE_COLD)
		return (mgt_qcl_setstate(cli, qp,
		    warm ? QCL_STATE_WARM : QCL_STATE_COLD));
	qp->go_cold = -1;
	i = mgt_qcl_askchild(cli, qp, warm);
	// After a successful cooling this yields -1, as the program is no longer warm. If the worker
	// refused, the program is still warm and gets a fresh stamp, so the poker tries again after
	// another full qcl_cooldown.
	mgt_qcl_set_cooldown(qp, mgt_qcl_ops.mono());
	return (i);
}

// Turns the operator's word into the shared state record. The match is exact, and "label" is
// refused because that state belongs to records made by qcl.label.
static const struct qclstate *
mcf_qcl_parse_state(struct cli *cli, const char *s)
{
	if (!strcmp(s, QCL_STATE_COLD->name))
		return (QCL_STATE_COLD);
	if (!strcmp(s, QCL_STATE_WARM->name))
		return (QCL_STATE_WARM);
	if (!strcmp(s, QCL_STATE_AUTO->name))
		return (QCL_STATE_AUTO);
	QCLI_Out(cli, "State must be one of auto, cold or warm.");
	QCLI_SetResult(cli, CLIS_PARAM);
	return (nullptr);
}

/*--------------------------------------------------------------------
 * The poker: stamps records and cools auto programs that stayed idle for
 * qcl_cooldown, so one cools between 1 and 1.45 times that after it was
 * last stamped.
 */

void
mgt_qcl_poke(void)
{
	struct qclprog *qp;
	double now;

	now = mgt_qcl_ops.mono();
	QTAILQ_FOREACH(qp, &qclhead, list) {
		QCHECK_OBJ(qp, QCLPROG_MAGIC);
		// A program loaded while no worker ran was not stamped at load, so its idle time starts at
		// this round. Records that may not cool turn to -1 here and are passed over from then on.
		if (qp->go_cold == 0)
			mgt_qcl_set_cooldown(qp, now);
		else if (qp->go_cold > 0 &&
		    now > qp->go_cold + mgt_param.qcl_cooldown)
			(void)mgt_qcl_settemp(nullptr, qp, 0);
	}
}

static int
mgt_qcl_poker(struct qev *e, int what)
{
	(void)what;
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	// Set again on each run, so a changed qcl_cooldown takes effect from the next one. With 600
	// the rounds are 270 apart: a program stamped just after a round is passed over at about 270
	// and 540 and cooled at about 810.
	e->timeout = mgt_param.qcl_cooldown * .45;
	mgt_qcl_poke();
	return (0);
}

/*--------------------------------------------------------------------
 * Loading.
 */

int
mgt_new_qcl(struct cli *cli, const char *name, const char *qclsrc,
    const char *qclsrcfile, const char *statename, int C_flag)
{
	const struct qclstate *state = QCL_STATE_AUTO;
	struct qclprog *qp;
	unsigned status;
	char *p;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	// Handling 2 refuses before the record is added, handling 1 warns after it, hence >= here and
	// > below. With max_qcl 100 and 100 programs loaded, 2 rejects the next one, while 1 loads it
	// and reports 101.
	if (mgt_param.max_qcl_handling == 2 &&
	    qcl_count >= (int)mgt_param.max_qcl) {
		QCLI_Out(cli, "Too many (%d) QCLs already loaded\n",
		    qcl_count);
		QCLI_Out(cli, "(See max_qcl and max_qcl_handling parameters)");
		QCLI_SetResult(cli, CLIS_CANT);
		return (-1);
	}
	if (statename != nullptr) {
		state = mcf_qcl_parse_state(cli, statename);
		if (state == nullptr)
			return (-1);
	}

	// The record has to exist before the compile, which is handed qp to work on. Until fname is
	// set, a push to a new worker passes the record over.
	qp = mgt_qcl_add(name, state);
	p = mgt_qcl_ops.compile(cli, qp, name, qclsrc, qclsrcfile, C_flag);
	if (p == nullptr) {
		mgt_qcl_del(qp);
		return (-1);
	}
	// The record now owns the path, and mgt_qcl_del frees it; p is free to take the worker's
	// answer further down.
	qp->fname = p;

	if ((cli->result == CLIS_OK || cli->result == CLIS_TRUNCATED) &&
	    mgt_param.max_qcl_handling == 1 &&
	    qcl_count > (int)mgt_param.max_qcl) {
		QCLI_Out(cli, "%d QCLs loaded\n", qcl_count);
		QCLI_Out(cli, "Remember to qcl.discard the old/unused QCLs.\n");
		QCLI_Out(cli, "(See max_qcl and max_qcl_handling parameters)");
	}

	// With no worker the load is complete here: the program reaches the worker when mgt_push_qcls
	// runs.
	if (!mgt_qcl_ops.running())
		return (0);

	if (mgt_qcl_ops.ask(&status, &p, "qcl.load %s %s %d%s\n",
	    name, qp->fname, qp->warm, qp->state->name)) {
		// The worker refused the program, so its record and files go too and the name can be used
		// again. The worker's text and status become the reply.
		mgt_qcl_del(qp);
		QCLI_Out(cli, "%s", p != nullptr ? p : "");
		QCLI_SetResult(cli, status);
		free(p);
		return (-1);
	}
	free(p);
	mgt_qcl_set_cooldown(qp, mgt_qcl_ops.mono());
	return (0);
}

void
mgt_qcl_startup(struct cli *cli, const char *qclsrc, const char *name,
    const char *origin, int C_flag)
{
	char buf[20];
	struct qclprog *qp;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(qclsrc);
	QCHECK(!mgt_qcl_ops.running());
	if (name == nullptr) {
		// Room enough for any 32-bit number: "boot", ten digits and the terminator take 15 of the
		// 20 bytes.
		QCHECK(snprintf(buf, sizeof buf, "boot%u", boot_count++) <
		    (int)sizeof buf);
		name = buf;
	}
	if (mgt_new_qcl(cli, name, qclsrc, origin, nullptr, C_flag))
		return;
	if (C_flag)
		return;
	// mgt_new_qcl returns just a status, so the record is fetched by name. Each program loaded
	// this way becomes the active one, so the last of several stays active.
	qp = mcf_qcl_byname(name);
	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	mgt_qcl_active = qp;
	// With -1 as the time either branch stores -1, which replaces the unstamped 0 and keeps the
	// poker from stamping the program.
	mgt_qcl_set_cooldown(qp, -1);
}

// Null means there is an active program to run; otherwise the text says what is lacking.
const char *
mgt_has_qcl(void)
{
	if (QTAILQ_EMPTY(&qclhead))
		return ("No QCL loaded");
	if (mgt_qcl_active == nullptr)
		return ("No active QCL");
	return (nullptr);
}

/*--------------------------------------------------------------------
 * The push to a new worker: every record after what it depends on, then
 * the active program.
 */

int
mgt_push_qcls(struct cli *cli, unsigned *status, char **text)
{
	// On failure returns 1 and leaves the worker's status and text with the caller; on success
	// *text is null. The caller makes sure that a program is active.
	struct qclprog *qp;
	struct qcldep *qd;
	int done, pushed;

	(void)cli;
	QCHECK_NN(status);
	QCHECK_NN(text);
	QCHECK_OBJ_NN(mgt_qcl_active, QCLPROG_MAGIC);
	*text = nullptr;
	// loaded has meaning within one push. It is reset because a new worker knows none of the
	// programs, whatever an earlier one was given.
	QTAILQ_FOREACH(qp, &qclhead, list)
		qp->loaded = 0;
	// Repeats over the list until nothing had to wait. With B importing label L, then A, then L
	// pointing to A, the first pass puts B off and sends A and L, and the second sends B.
	do {
		done = 1;
		pushed = 0;
		QTAILQ_FOREACH(qp, &qclhead, list) {
			if (qp->loaded)
				continue;
			// Still compiling (a worker replaced during a compile
			// step): it goes to the worker once it is done, and
			// nothing depends on it yet.
			if (!mcf_is_label(qp) && qp->fname == nullptr) {
				qp->loaded = 1;
				continue;
			}
			QTAILQ_FOREACH(qd, &qp->dfrom, lfrom)
				if (!qd->to->loaded)
					break;
			// The loop variable is null when the list ran out, so a non-null qd is a dependency
			// that the worker does not have yet.
			if (qd != nullptr) {
				done = 0;
				continue;
			}
			if (mcf_is_label(qp)) {
				// A label has exactly one dependency, its target, which by now has been sent.
				qd = QTAILQ_FIRST(&qp->dfrom);
				QCHECK_OBJ_NN(qd, QCLDEP_MAGIC);
				if (mgt_qcl_ops.ask(status, text,
				    "qcl.label %s %s\n", qp->name,
				    qd->to->name))
					return (1);
			} else if (mgt_qcl_ops.ask(status, text,
			    "qcl.load \"%s\" %s %d%s\n", qp->name, qp->fname,
			    qp->warm, qp->state->name)) {
				return (1);
			}
			free(*text);
			*text = nullptr;
			qp->loaded = 1;
			pushed = 1;
		}
		// Dependencies never form a loop, so every pass gets further.
		QCHECK(done || pushed);
	} while (!done);
	if (mgt_qcl_ops.ask(status, text, "qcl.use \"%s\"\n",
	    mgt_qcl_active->name))
		return (1);
	free(*text);
	*text = nullptr;
	return (0);
}

/*--------------------------------------------------------------------
 * Program files kept by the operator.  Few and long-lived: one entry per
 * file name, for the manager's life.
 */

static std::vector<std::string> kept_files;

void
mgt_qcl_keep_file(const char *path)
{
	QCHECK_NN(path);
	// Paths are compared as text, so two spellings of one file make two entries.
	if (!mgt_qcl_kept_file(path))
		kept_files.emplace_back(path);
}

int
mgt_qcl_kept_file(const char *path)
{
	QCHECK_NN(path);
	for (const std::string &k : kept_files)
		if (k == path)
			return (1);
	return (0);
}

/*--------------------------------------------------------------------
 * CLI commands.
 */

// A program that did not load is the manager's own news, not only the
// CLI's: logged with the reply that says why, which is not finished yet.
static void
mgt_qcl_complain_load(const struct cli *cli, const char *name,
    const char *qclsrcfile)
{
	const char *t = QSB_data(cli->sb);
	ssize_t l = QSB_len(cli->sb);

	// Trims the end of the reply so that the log line does not end in blanks. The length is passed
	// on with %.*s because the unfinished buffer need not be terminated.
	while (l > 0 && (t[l - 1] == '\n' || t[l - 1] == ' '))
		l--;
	MGT_Complain(C_ERR, "QCL %s (%s) failed to load, status %u: %.*s",
	    name, qclsrcfile != nullptr ? qclsrcfile : "-", cli->result,
	    (int)l, t);
}

static void
mcf_qcl_load_common(struct cli *cli, const char *name, const char *qclsrc,
    const char *qclsrcfile, const char *state)
{
	if (mcf_invalid_qclname(cli, name))
		return;
	// mgt_new_qcl does not look for duplicates itself; this test keeps names unique for commands,
	// and lookups by name depend on that.
	if (mcf_qcl_byname(name) != nullptr) {
		QCLI_Out(cli, "Already a QCL named %s", name);
		QCLI_SetResult(cli, CLIS_PARAM);
		return;
	}
	if (mgt_new_qcl(cli, name, qclsrc, qclsrcfile, state, 0) != 0) {
		mgt_qcl_complain_load(cli, name, qclsrcfile);
		return;
	}
	// A null source marks a load from a file. For qcl.inline the file name is a mere placeholder
	// and is not kept.
	if (qclsrc == nullptr)
		mgt_qcl_keep_file(qclsrcfile);
	if (!mgt_qcl_ops.running())
		QCLI_Out(cli, "QCL compiled.\n");
}

// The file is the jailed compiler's to find and read, whatever it is: a
// name that arrives over the CLI is never opened with more than the jail
// user's rights, not even one naming a -f file of the start.
static void
mcf_qcl_load(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	// The command's own arguments start at av[2]. The state is optional: when av[4] is null,
	// mgt_new_qcl takes auto.
	mcf_qcl_load_common(cli, av[2], nullptr, av[3], av[4]);
}

static void
mcf_qcl_inline(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	mcf_qcl_load_common(cli, av[2], av[3], "<qcl.inline>", av[4]);
}

static void
mcf_qcl_use(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp, *prev;
	unsigned status;
	char *p = nullptr;
	double now;

	(void)priv;
	qp = mcf_find_qcl(cli, av[2]);
	if (qp == nullptr || qp == mgt_qcl_active)
		return;
	if (qp->state == QCL_STATE_COLD) {
		QCLI_Out(cli, "QCL '%s' is cold - set to auto or warm first",
		    qp->name);
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	// Warms the program before the worker is told to use it. If that fails, the reply is already
	// filled and the previous program stays active.
	if (mgt_qcl_settemp(cli, qp, 1))
		return;
	if (mgt_qcl_ops.running() &&
	    mgt_qcl_ops.ask(&status, &p, "qcl.use %s\n", av[2])) {
		QCLI_SetResult(cli, status);
		QCLI_Out(cli, "%s", p != nullptr ? p : "");
		free(p);
		return;
	}
	free(p);
	QCLI_Out(cli, "QCL '%s' now active", av[2]);
	prev = mgt_qcl_active;
	// Switched before the two stamps below, which test against mgt_qcl_active: the previous
	// program now counts as idle and may start to cool, while the new one gets -1.
	mgt_qcl_active = qp;
	now = mgt_qcl_ops.mono();
	if (prev != nullptr)
		mgt_qcl_set_cooldown(prev, now);
	mgt_qcl_set_cooldown(qp, now);
}

static void
mcf_qcl_state(struct cli *cli, const char * const *av, void *priv)
{
	const struct qclstate *state;
	struct qclprog *qp;

	(void)priv;
	qp = mcf_find_qcl(cli, av[2]);
	if (qp == nullptr)
		return;
	if (mcf_is_label(qp)) {
		QCLI_Out(cli, "Labels are always warm");
		QCLI_SetResult(cli, CLIS_PARAM);
		return;
	}
	state = mcf_qcl_parse_state(cli, av[3]);
	if (state == nullptr)
		return;
	if (state == QCL_STATE_COLD) {
		// What a label or program depends on has to stay warm; mgt_qcl_dep_add insists on the same
		// when a link is made.
		if (!QTAILQ_EMPTY(&qp->dto)) {
			QCLI_Out(cli, "A labeled QCL cannot be set cold");
			QCLI_SetResult(cli, CLIS_CANT);
			return;
		}
		if (qp == mgt_qcl_active) {
			QCLI_Out(cli, "Cannot set the active QCL cold.");
			QCLI_SetResult(cli, CLIS_CANT);
			return;
		}
	}
	(void)mgt_qcl_setstate(cli, qp, state);
}

// True when target is reachable from tree; the path is added to the reply
// from its deepest step outwards.
static int
mcf_qcl_check_dag(struct cli *cli, struct qclprog *tree,
    struct qclprog *target)
{
	struct qcldep *qd;

	// Depth-first walk along dfrom, which ends because existing links form no loop. If label L is
	// to move to program B and B imports L, the walk from B meets L, and "Qcl B uses Label L" is
	// added on the way back.
	if (tree == target)
		return (1);
	QTAILQ_FOREACH(qd, &tree->dfrom, lfrom) {
		if (!mcf_qcl_check_dag(cli, qd->to, target))
			continue;
		if (mcf_is_label(tree))
			QCLI_Out(cli, "Label %s points to qcl %s\n",
			    tree->name, qd->to->name);
		else
			QCLI_Out(cli, "Qcl %s uses Label %s\n",
			    tree->name, qd->to->name);
		return (1);
	}
	return (0);
}

static void
mcf_qcl_label(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *lbl, *tgt;
	struct qcldep *qd;
	unsigned status;
	char *p = nullptr;

	(void)priv;
	if (mcf_invalid_qclname(cli, av[2]))
		return;
	lbl = mcf_qcl_byname(av[2]);
	if (lbl != nullptr && !mcf_is_label(lbl)) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "%s is not a label", lbl->name);
		return;
	}
	tgt = mcf_find_qcl(cli, av[3]);
	if (tgt == nullptr)
		return;
	if (mcf_is_label(tgt)) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "QCL labels cannot point to labels");
		return;
	}
	if (lbl != nullptr) {
		qd = QTAILQ_FIRST(&lbl->dfrom);
		QCHECK_OBJ_NN(qd, QCLDEP_MAGIC);
		// Tested for existing labels alone: a new label has no dependents yet, so no path can lead
		// back to it.
		if (qd->to != tgt && mcf_qcl_check_dag(cli, tgt, lbl)) {
			QCLI_Out(cli,
			    "Pointing label %s at %s would create a loop",
			    lbl->name, tgt->name);
			QCLI_SetResult(cli, CLIS_PARAM);
			return;
		}
	}
	if (tgt->state == QCL_STATE_COLD) {
		QCLI_Out(cli, "QCL '%s' is cold - set to auto or warm first",
		    tgt->name);
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	// Has to come before the links change: if the worker cannot warm the target, the label still
	// points where it did.
	if (mgt_qcl_settemp(cli, tgt, 1))
		return;
	// Moving a label replaces its one link and keeps the record, so programs that import the label
	// stay linked to it. The old target may start to cool if this was its last dependent.
	if (lbl != nullptr)
		mgt_qcl_dep_del(QTAILQ_FIRST(&lbl->dfrom));
	else
		lbl = mgt_qcl_add(av[2], QCL_STATE_LABEL);
	(void)mgt_qcl_dep_add(lbl, tgt);
	if (mgt_qcl_ops.running() &&
	    mgt_qcl_ops.ask(&status, &p, "qcl.label %s %s\n", av[2], av[3])) {
		QCLI_SetResult(cli, status);
		QCLI_Out(cli, "%s", p != nullptr ? p : "");
	}
	free(p);
}

// Discards a record after everything that depends on it.
static void
mgt_qcl_discard(struct cli *cli, struct qclprog *qp)
{
	unsigned status;
	char *p = nullptr;
	int i;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	QCHECK(qp != mgt_qcl_active);
	// Each call deletes the dependent's record and with it the link at the head of dto, so the
	// loop gets shorter every time round.
	while (!QTAILQ_EMPTY(&qp->dto))
		mgt_qcl_discard(cli, QTAILQ_FIRST(&qp->dto)->from);
	// mgt_qcl_setstate ignores labels, so their temperature is cleared directly; a program is
	// first cooled through the worker.
	if (mcf_is_label(qp))
		qp->warm = 0;
	else
		(void)mgt_qcl_setstate(cli, qp, QCL_STATE_COLD);
	if (mgt_qcl_ops.running()) {
		i = mgt_qcl_ops.ask(&status, &p, "qcl.discard %s\n", qp->name);
		// A lost connection is accepted, since the worker's copy goes with the worker. Any other
		// refusal would mean that the two sides disagree about what exists, and trips the check.
		QCHECK(i == 0 || status == CLIS_COMMS);
		free(p);
	}
	// Has to leave the discard list before mgt_qcl_del frees the record, as the command's loop
	// still walks that list.
	if (qp->discard) {
		QTAILQ_REMOVE(&discardhead, qp, discard_list);
		qp->discard = 0;
	}
	mgt_qcl_del(qp);
}

// Drops the marks of a refused command, so that nothing is discarded by halves and the next
// command finds the list empty.
static void
mcf_qcl_discard_clear(void)
{
	struct qclprog *qp;

	while (!QTAILQ_EMPTY(&discardhead)) {
		qp = QTAILQ_FIRST(&discardhead);
		QTAILQ_REMOVE(&discardhead, qp, discard_list);
		qp->discard = 0;
	}
}

static void
mcf_qcl_discard(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp;
	struct qcldep *qd;
	int i, n, matched;

	(void)priv;
	// Works in three steps: mark all matches, check them as a whole, then discard. A refusal in
	// the first two leaves every record as it was.
	QCHECK(QTAILQ_EMPTY(&discardhead));
	for (i = 2; av[i] != nullptr; i++) {
		matched = 0;
		QTAILQ_FOREACH(qp, &qclhead, list) {
			if (fnmatch(av[i], qp->name, 0))
				continue;
			matched = 1;
			if (qp == mgt_qcl_active) {
				QCLI_SetResult(cli, CLIS_CANT);
				QCLI_Out(cli,
				    "Cannot discard active QCL program %s\n",
				    qp->name);
				mcf_qcl_discard_clear();
				return;
			}
			// A record matched by two patterns is queued once; a second insert would corrupt the
			// list.
			if (!qp->discard) {
				qp->discard = 1;
				QTAILQ_INSERT_TAIL(&discardhead, qp,
				    discard_list);
			}
		}
		if (!matched) {
			QCLI_SetResult(cli, CLIS_PARAM);
			QCLI_Out(cli, "No QCL name matches %s\n", av[i]);
			mcf_qcl_discard_clear();
			return;
		}
	}
	QTAILQ_FOREACH(qp, &discardhead, discard_list) {
		// Dependents that are marked too are no obstacle. With label L pointing to A, discarding A
		// alone is refused, but A and L together pass, in either order.
		QTAILQ_FOREACH(qd, &qp->dto, lto)
			if (!qd->from->discard)
				break;
		if (qd == nullptr)
			continue;
		QCLI_SetResult(cli, CLIS_CANT);
		if (mcf_is_label(qp))
			QCLI_Out(cli, "Cannot discard QCL label %s, other QCLs "
			    "depend on it:\n", qp->name);
		else
			QCLI_Out(cli, "Cannot discard labeled QCL program "
			    "%s:\n", qp->name);
		n = 0;
		QTAILQ_FOREACH(qd, &qp->dto, lto) {
			// Five dependents are named; a sixth shows up as [...].
			if (n++ == 5) {
				QCLI_Out(cli, "\t[...]");
				break;
			}
			QCLI_Out(cli, "\t%s\n", qd->from->name);
		}
		mcf_qcl_discard_clear();
		return;
	}
	// Starts from the head each time, because one call may also remove dependents queued further
	// on, and a saved next pointer could then be stale.
	while (!QTAILQ_EMPTY(&discardhead))
		mgt_qcl_discard(cli, QTAILQ_FIRST(&discardhead));
}

/*--------------------------------------------------------------------
 * Listings.  A running worker knows the busy counts and answers itself.
 */

// 1 when the worker answered the listing into the reply.
static int
mcf_qcl_list_child(struct cli *cli, const char *cmd)
{
	unsigned status;
	char *p = nullptr;

	if (!mgt_qcl_ops.running())
		return (0);
	// If the worker fails to answer, its text is dropped and the caller prints the manager's own
	// listing instead.
	if (mgt_qcl_ops.ask(&status, &p, "%s\n", cmd)) {
		free(p);
		return (0);
	}
	QCLI_SetResult(cli, status);
	QCLI_Out(cli, "%s", p != nullptr ? p : "");
	free(p);
	return (1);
}

static void
mcf_qcl_list(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp;
	struct qcldep *qd;
	struct qte *qte;

	(void)av;
	(void)priv;
	if (mcf_qcl_list_child(cli, "qcl.list"))
		return;
	// Five columns are common to all rows; the other two hold the arrow and the label's target or
	// label count. The manager prints "-" where the busy count would stand.
	qte = QTE_new(7, 80);
	QCHECK_NN(qte);
	QTAILQ_FOREACH(qp, &qclhead, list) {
		QTE_printf(qte, "%s\t%s\t%s\t%s\t%s",
		    qp == mgt_qcl_active ? "active" : "available",
		    qp->state->name, qp->warm ? "warm" : "cold", "-",
		    qp->name);
		if (mcf_is_label(qp)) {
			qd = QTAILQ_FIRST(&qp->dfrom);
			QCHECK_OBJ_NN(qd, QCLDEP_MAGIC);
			QTE_printf(qte, "\t->\t%s", qd->to->name);
			if (qp->nto > 0)
				QTE_printf(qte, " (%d return(qcl)%s)",
				    qp->nto, qp->nto > 1 ? "'s" : "");
		} else if (qp->nto > 0) {
			QTE_printf(qte, "\t<-\t(%d label%s)", qp->nto,
			    qp->nto > 1 ? "s" : "");
		}
		QTE_cat(qte, "\n");
	}
	QCHECK_Z(QTE_finish(qte));
	QCHECK_Z(QTE_format(qte, QCLI_QTE_format, cli));
	QTE_destroy(&qte);
}

static void
mcf_qcl_list_json(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp;
	struct qcldep *qd;

	(void)priv;
	if (mcf_qcl_list_child(cli, "qcl.list -j"))
		return;
	QCLI_JSON_begin(cli, 2, av);
	QTAILQ_FOREACH(qp, &qclhead, list) {
		// The leading comma relies on QCLI_JSON_begin having written elements before the first
		// record.
		QCLI_Out(cli, ",\n{\n");
		QSB_indent(cli->sb, 2);
		QCLI_Out(cli, "\"status\": \"%s\",\n",
		    qp == mgt_qcl_active ? "active" : "available");
		QCLI_Out(cli, "\"state\": \"%s\",\n", qp->state->name);
		QCLI_Out(cli, "\"temperature\": \"%s\",\n",
		    qp->warm ? "warm" : "cold");
		QCLI_Out(cli, "\"name\": \"%s\"", qp->name);
		if (mcf_is_label(qp)) {
			qd = QTAILQ_FIRST(&qp->dfrom);
			QCHECK_OBJ_NN(qd, QCLDEP_MAGIC);
			QCLI_Out(cli, ",\n\"label\": {\n");
			QSB_indent(cli->sb, 2);
			QCLI_Out(cli, "\"name\": \"%s\"", qd->to->name);
			if (qp->nto > 0)
				QCLI_Out(cli, ",\n\"refs\": %d", qp->nto);
			QSB_indent(cli->sb, -2);
			QCLI_Out(cli, "\n}");
		} else if (qp->nto > 0) {
			QCLI_Out(cli, ",\n\"labels\": %d", qp->nto);
		}
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "\n}");
	}
	QCLI_JSON_end(cli);
}

static void
mcf_qcl_deps(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp;
	struct qcldep *qd;
	struct qte *qte;

	(void)av;
	(void)priv;
	qte = QTE_new(2, 80);
	QCHECK_NN(qte);
	QTAILQ_FOREACH(qp, &qclhead, list) {
		// A record without dependencies gets a row with its name alone, so that every record shows
		// up in the listing.
		if (QTAILQ_EMPTY(&qp->dfrom))
			QTE_printf(qte, "%s\n", qp->name);
		QTAILQ_FOREACH(qd, &qp->dfrom, lfrom)
			QTE_printf(qte, "%s\t%s\n", qp->name, qd->to->name);
	}
	QCHECK_Z(QTE_finish(qte));
	QCHECK_Z(QTE_format(qte, QCLI_QTE_format, cli));
	QTE_destroy(&qte);
}

static void
mcf_qcl_deps_json(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp;
	struct qcldep *qd;
	const char *sep;

	(void)priv;
	QCLI_JSON_begin(cli, 1, av);
	QTAILQ_FOREACH(qp, &qclhead, list) {
		QCLI_Out(cli, ",\n{\n");
		QSB_indent(cli->sb, 2);
		QCLI_Out(cli, "\"name\": \"%s\",\n", qp->name);
		QCLI_Out(cli, "\"deps\": [");
		sep = "";
		QTAILQ_FOREACH(qd, &qp->dfrom, lfrom) {
			QCLI_Out(cli, "%s\"%s\"", sep, qd->to->name);
			sep = ", ";
		}
		QCLI_Out(cli, "]");
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "\n}");
	}
	QCLI_JSON_end(cli);
}

static void
mcf_qcl_symtab(struct cli *cli, const char * const *av, void *priv)
{
	struct qclprog *qp;
	struct qcldep *qd;

	(void)av;
	(void)priv;
	QTAILQ_FOREACH(qp, &qclhead, list) {
		QCLI_Out(cli, "%s: %s\n", mcf_is_label(qp) ? "Label" : "Qcl",
		    qp->name);
		if (!QTAILQ_EMPTY(&qp->dfrom)) {
			QCLI_Out(cli, "  imports from:\n");
			QTAILQ_FOREACH(qd, &qp->dfrom, lfrom) {
				QCLI_Out(cli, "    %s\n", qd->to->name);
				// A label's link to its target comes from no symbol file and has no entry to
				// print.
				if (qd->vj != nullptr)
					mcf_qcl_qjsn_dump(cli, qd->vj, 6);
			}
		}
		if (!QTAILQ_EMPTY(&qp->dto)) {
			QCLI_Out(cli, "  exports to:\n");
			// The same links seen from the other end, so each one is printed twice over the whole
			// output, once under each of its records.
			QTAILQ_FOREACH(qd, &qp->dto, lto) {
				QCLI_Out(cli, "    %s\n", qd->from->name);
				if (qd->vj != nullptr)
					mcf_qcl_qjsn_dump(cli, qd->vj, 6);
			}
		}
		if (qp->symtab != nullptr) {
			QCLI_Out(cli, "  symtab:\n");
			mcf_qcl_qjsn_dump(cli, qp->symtab->value, 4);
		}
	}
}

static struct cli_proto cli_qcl[] = {
	{ CLICMD_QCL_LOAD, "", mcf_qcl_load, nullptr, nullptr, 0, {} },
	{ CLICMD_QCL_INLINE, "", mcf_qcl_inline, nullptr, nullptr, 0, {} },
	{ CLICMD_QCL_USE, "", mcf_qcl_use, nullptr, nullptr, 0, {} },
	{ CLICMD_QCL_STATE, "", mcf_qcl_state, nullptr, nullptr, 0, {} },
	{ CLICMD_QCL_DISCARD, "", mcf_qcl_discard, nullptr, nullptr, 0, {} },
	{ CLICMD_QCL_LIST, "", mcf_qcl_list, mcf_qcl_list_json, nullptr,
	    0, {} },
	{ CLICMD_QCL_DEPS, "", mcf_qcl_deps, mcf_qcl_deps_json, nullptr,
	    0, {} },
	{ CLICMD_QCL_LABEL, "", mcf_qcl_label, nullptr, nullptr, 0, {} },
	{ CLICMD_DEBUG_QCL_SYMTAB, "d", mcf_qcl_symtab, nullptr, nullptr,
	    0, {} },
	{ nullptr, nullptr, nullptr, nullptr, nullptr, 0, {} }
};

void
mgt_qcl_init(void)
{
	// The interval given here holds until the first run, when mgt_qcl_poker sets its own from
	// qcl_cooldown.
	e_poker = MGT_EvStart("qcl poker", -1, 0, 3.0, mgt_qcl_poker,
	    nullptr);
	QCHECK_Z(atexit(mgt_qcl_atexit));
	QCLS_AddFunc(mgt_cls, 16, cli_qcl);
}
