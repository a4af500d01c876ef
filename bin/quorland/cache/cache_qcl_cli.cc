// The worker's side of the manager's program commands: load, list, state,
// discard, use, show and label. The manager checks names and order first,
// so a command that breaks its rules here is a broken invariant.
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qrt.h"
#include "qsb.h"
#include "qte.h"
#include "qwcli.h"

#include "cache/cache_qcl.h"

// Undoes a load whose LOAD or WARM event failed, and says so.
static void
qcl_cancel_load(struct cli *cli, struct qcl *qcl, const char *step,
    struct qsb **msgp)
{
	struct qsb *msg = NULL;

	// The program was neither listed nor counted yet, so there is nothing to unlink or subtract.
	QCLI_SetResult(cli, CLIS_CANT);
	QCLI_Out(cli, "QCL \"%s\" Failed %s", qcl->loaded_name, step);
	if (*msgp != NULL && QSB_len(*msgp) > 0)
		QCLI_Out(cli, "\nMessage:\n\t%s", QSB_data(*msgp));
	if (*msgp != NULL)
		QSB_destroy(msgp);
	// DISCARD is sent even after a failed LOAD, so that whatever part did initialise can be
	// undone. The order is that of QCL_Poll: event, directors, name, then the shared object.
	QCHECK_Z(qcl_send_event(qcl, QCL_EVENT_DISCARD, &msg));
	QCHECK(msg == NULL);
	qcl_KillBackends(qcl);
	free(qcl->loaded_name);
	qcl->loaded_name = NULL;
	QCL_Close(&qcl);
}

static void
qcl_cli_load(struct cli *cli, const char * const *av, void *priv)
{
	struct qsb *msg;
	struct qcl *qcl;

	(void)priv;
	QCHECK(IS_CLI());
	QCHECK_NN(av[2]);
	QCHECK_NN(av[3]);
	// A discarded program of the same name does not count, as qcl_find passes over it.
	QCHECK(qcl_find(av[2]) == NULL);
	// The manager always sends the state; without it there is nothing
	// to warm or cool to.
	if (av[4] == NULL)
		QWRONG("qcl.load without a state argument");

	msg = QSB_new_auto();
	QMISSING_NN(msg);
	qcl = QCL_Open(av[3], msg);
	// The buffer has to be finished before its text is read, so this is done whether or not the
	// open succeeded.
	QCHECK_Z(QSB_finish(msg));
	if (qcl == NULL) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "%s", QSB_data(msg));
		QSB_destroy(&msg);
		return;
	}
	QSB_destroy(&msg);

	qcl->loaded_name = strdup(av[2]);
	QMISSING_NN(qcl->loaded_name);
	QTAILQ_INIT(&qcl->director_list);
	QTAILQ_INIT(&qcl->ref_list);
	QTAILQ_INIT(&qcl->filters);
	qcl_temp_set(qcl, QCL_TEMP_INIT);

	// The program is still in INIT and not on qcl_head, so a lookup by name during its init code
	// does not find it.
	if (qcl_send_event(qcl, QCL_EVENT_LOAD, &msg)) {
		qcl_cancel_load(cli, qcl, "initialization", &msg);
		return;
	}
	// A successful LOAD also returns a buffer. Its text is dropped, and msg must be null again
	// before qcl_set_state accepts it.
	if (msg != NULL)
		QSB_destroy(&msg);
	// A state starting with '0' takes the program straight from INIT to COLD without events; one
	// starting with '1' sends WARM and may fail.
	if (qcl_set_state(qcl, av[4], &msg)) {
		qcl_cancel_load(cli, qcl, "warmup", &msg);
		return;
	}
	if (msg != NULL)
		QSB_destroy(&msg);
	QCLI_Out(cli, "Loaded \"%s\" as \"%s\"", av[3], av[2]);
	// Listed only when loading and the state change have succeeded, so commands never meet a
	// half-loaded program.
	QTAILQ_INSERT_TAIL(&qcl_head, qcl, list);
	qcl_count(1, 1, 0);
}

/*--------------------------------------------------------------------
 * Listing.
 */

static const char *
qcl_status(const struct qcl *qcl)
{
	// Compares records, not targets: when a label is active, the label is shown as active and its
	// program as available.
	if (qcl == qcl_active_get())
		return ("active");
	if (qcl->discard)
		return ("discarded");
	return ("available");
}

static unsigned
qcl_busy(const struct qcl *qcl)
{
	// Worker threads change it under the lock; a listing may be stale.
	return (__atomic_load_n(&qcl->busy, __ATOMIC_RELAXED));
}

static void
qcl_cli_list(struct cli *cli, const char * const *av, void *priv)
{
	struct qcl *qcl;
	struct qte *qte;

	(void)av;
	(void)priv;
	QCHECK(IS_CLI());
	// Seven columns: status, state, temperature, busy, name, arrow, and the label's target or the
	// number of labels.
	qte = QTE_new(7, 80);
	QMISSING_NN(qte);
	QTAILQ_FOREACH(qcl, &qcl_head, list) {
		QCHECK_OBJ(qcl, QCL_MAGIC);
		QTE_printf(qte, "%s\t%s\t%s\t\v%u\t%s", qcl_status(qcl),
		    qcl->state, qcl_temp(qcl)->name, qcl_busy(qcl),
		    qcl->loaded_name);
		if (qcl->label != NULL) {
			QTE_printf(qte, "\t->\t%s", qcl->label->loaded_name);
			// One reference prints as "(1 return(qcl))" and two as "(2 return(qcl)'s)"; with none
			// the note is left out.
			if (qcl->nrefs != 0)
				QTE_printf(qte, " (%d return(qcl)%s)",
				    qcl->nrefs, qcl->nrefs > 1 ? "'s" : "");
		} else if (qcl->nlabels > 0) {
			QTE_printf(qte, "\t<-\t(%d label%s)", qcl->nlabels,
			    qcl->nlabels == 1 ? "" : "s");
		}
		QTE_cat(qte, "\n");
	}
	QCHECK_Z(QTE_finish(qte));
	QCHECK_Z(QTE_format(qte, QCLI_QTE_format, cli));
	QTE_destroy(&qte);
}

static void
qcl_cli_list_json(struct cli *cli, const char * const *av, void *priv)
{
	struct qcl *qcl;
	// Empty before the first object and a comma from then on, so the array has no trailing comma
	// and an empty list stays valid.
	const char *sep = "";

	(void)priv;
	QCHECK(IS_CLI());
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ",\n");
	QTAILQ_FOREACH(qcl, &qcl_head, list) {
		QCHECK_OBJ(qcl, QCL_MAGIC);
		QCLI_Out(cli, "%s{\n", sep);
		sep = ",\n";
		QSB_indent(cli->sb, 2);
		QCLI_Out(cli, "\"status\": \"%s\",\n", qcl_status(qcl));
		QCLI_Out(cli, "\"state\": \"%s\",\n", qcl->state);
		QCLI_Out(cli, "\"temperature\": \"%s\",\n",
		    qcl_temp(qcl)->name);
		QCLI_Out(cli, "\"busy\": %u,\n", qcl_busy(qcl));
		// Ends without a comma, because label and labels are optional; whichever follows writes
		// the comma itself.
		QCLI_Out(cli, "\"name\": \"%s\"", qcl->loaded_name);
		if (qcl->label != NULL) {
			QCLI_Out(cli, ",\n");
			QCLI_Out(cli, "\"label\": {\n");
			QSB_indent(cli->sb, 2);
			QCLI_Out(cli, "\"name\": \"%s\"",
			    qcl->label->loaded_name);
			if (qcl->nrefs != 0)
				QCLI_Out(cli, ",\n\"refs\": %d", qcl->nrefs);
			QCLI_Out(cli, "\n");
			QCLI_Out(cli, "}");
			QSB_indent(cli->sb, -2);
		} else if (qcl->nlabels > 0) {
			QCLI_Out(cli, ",\n");
			QCLI_Out(cli, "\"labels\": %d", qcl->nlabels);
		}
		// Undoes the indent from the start of the object; unbalanced, each further program would
		// shift to the right.
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "\n}");
	}
	QCLI_JSON_end(cli);
}

/*--------------------------------------------------------------------
 * Temperature, discard, use.
 */

static void
qcl_cli_state(struct cli *cli, const char * const *av, void *priv)
{
	struct qsb *msg = NULL;
	struct qcl *qcl;

	(void)priv;
	QCHECK(IS_CLI());
	QCHECK_NN(av[2]);
	QCHECK_NN(av[3]);
	qcl = qcl_find(av[2]);
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	// Labels have no conf, so they cannot be given a state.
	QCHECK_NN(qcl->conf);
	if (qcl_set_state(qcl, av[3], &msg)) {
		QCLI_SetResult(cli, CLIS_CANT);
		// Skips the leading digit: for "1auto" the message shows only "auto".
		QCLI_Out(cli, "Failed <qcl.state %s %s>", qcl->loaded_name,
		    av[3] + 1);
		if (msg != NULL && QSB_len(msg) > 0)
			QCLI_Out(cli, "\nMessage:\n\t%s", QSB_data(msg));
	}
	if (msg != NULL)
		QSB_destroy(&msg);
}

static void
qcl_discard_one(const char *name)
{
	struct qcl *qcl;
	int is_label;

	qcl = qcl_find(name);
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	// Neither the active record nor a program that labels still point to may go, since both would
	// leave a pointer to freed memory.
	QCHECK(qcl != qcl_active_get());
	QCHECK_Z(qcl->nlabels);
	qcl->discard = 1;
	// Noted before the pointer is cleared, because a non-null label is what tells a label from a
	// program here.
	is_label = qcl->label != NULL;
	if (is_label) {
		// A program still naming the label would keep a pointer to it.
		QCHECK_Z(qcl->nrefs);
		qcl->label->nlabels--;
		qcl->label = NULL;
	} else {
		// Labels are left out of these counters both here and when they are made, so only programs
		// are counted.
		qcl_count(0, -1, 1);
	}
	Lck_Unlock(&qcl_mtx);

	// A label has no shared object, events or directors, so it is freed at once. QCL_Close would
	// fail on its null dlh.
	if (is_label) {
		QTAILQ_REMOVE(&qcl_head, qcl, list);
		free(qcl->loaded_name);
		QFINI_OBJ(qcl);
		free(qcl);
	} else if (qcl_temp(qcl) == QCL_TEMP_COLD) {
		// An already cold program is unloaded right away; one that is BUSY or COOLING is left to
		// later polls.
		QCL_Poll();
	}
}

static void
qcl_cli_discard(struct cli *cli, const char * const *av, void *priv)
{
	(void)cli;
	(void)priv;
	QCHECK(IS_CLI());
	QCHECK_NN(av[2]);
	// Names are handled in the order given, so a label has to come before its program: discarding
	// the label first brings nlabels down to 0.
	for (unsigned u = 2; av[u] != NULL; u++)
		qcl_discard_one(av[u]);
}

static void
qcl_cli_use(struct cli *cli, const char * const *av, void *priv)
{
	struct qcl *qcl;

	(void)cli;
	(void)priv;
	QCHECK(IS_CLI());
	QCHECK_NN(av[2]);
	qcl = qcl_find(av[2]);
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	// Labels pass too, as they are created WARM and keep that temperature.
	QCHECK(qcl_temp(qcl) == QCL_TEMP_WARM);
	Lck_Lock(&qcl_mtx);
	qcl_active_set(qcl);
	Lck_Unlock(&qcl_mtx);
}

/*--------------------------------------------------------------------
 * Sources and labels.
 */

static void
qcl_cli_show(struct cli *cli, const char * const *av, void *priv)
{
	const struct QCL_conf *conf;
	const char *name, *extra;
	struct qcl *qcl;
	int verbose;

	(void)priv;
	QCHECK(IS_CLI());
	verbose = av[2] != NULL && !strcmp(av[2], "-v");
	// With "-v" present av[2] is not null, so av[3] can be read and is either the name or the end
	// of the list.
	name = verbose ? av[3] : av[2];
	if (name != NULL) {
		extra = verbose ? NULL : av[3];
		if (extra != NULL) {
			QCLI_SetResult(cli, CLIS_PARAM);
			QCLI_Out(cli, "Too many parameters: '%s'", extra);
			return;
		}
		qcl = qcl_find(name);
		if (qcl == NULL) {
			QCLI_SetResult(cli, CLIS_PARAM);
			QCLI_Out(cli, "No QCL named '%s'", name);
			return;
		}
	} else {
		qcl = qcl_active_get();
	}
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	// One step is enough, because qcl_cli_label refuses a label as target. Sources are in conf,
	// which only programs have.
	if (qcl->label != NULL)
		qcl = qcl->label;
	conf = qcl->conf;
	QCHECK_OBJ_NN(conf, QCL_CONF_MAGIC);
	if (!verbose) {
		QCHECK(conf->nsrc > 0);
		QCLI_Out(cli, "%s", conf->srcbody[0]);
		return;
	}
	// Each source follows a header line with its index, length in bytes and name, so a reader can
	// cut out a body by length even if it contains similar lines.
	for (unsigned u = 0; u < conf->nsrc; u++)
		QCLI_Out(cli, "// QCL.SHOW %u %zd %s\n%s\n", u,
		    (ssize_t)strlen(conf->srcbody[u]), conf->srcname[u],
		    conf->srcbody[u]);
}

static void
qcl_cli_label(struct cli *cli, const char * const *av, void *priv)
{
	struct qcl *lbl, *target;

	(void)cli;
	(void)priv;
	QCHECK(IS_CLI());
	QCHECK_NN(av[2]);
	QCHECK_NN(av[3]);
	target = qcl_find(av[3]);
	QCHECK_OBJ_NN(target, QCL_MAGIC);
	// A label points to a program, never to another label.
	QCHECK_NN(target->conf);
	lbl = qcl_find(av[2]);
	// An unknown name makes a new label, while an existing label is kept and only pointed
	// elsewhere.
	if (lbl == NULL) {
		lbl = static_cast<struct qcl *>(calloc(1, sizeof *lbl));
		QMISSING_NN(lbl);
		lbl->magic = QCL_MAGIC;
		strcpy(lbl->state, "label");
		// A plain store is enough while no other thread can reach the record.
		lbl->temp = QCL_TEMP_WARM;
		lbl->loaded_name = strdup(av[2]);
		QMISSING_NN(lbl->loaded_name);
		QTAILQ_INIT(&lbl->director_list);
		QTAILQ_INIT(&lbl->ref_list);
		QTAILQ_INIT(&lbl->filters);
		QTAILQ_INSERT_TAIL(&qcl_head, lbl, list);
	}
	// Stops the worker if the name belongs to a program, whose record must not be turned into a
	// label.
	QCHECK(!strcmp(lbl->state, "label"));
	// Worker threads follow a label's target under the lock.
	Lck_Lock(&qcl_mtx);
	// Moving a label from one program to another lowers the first count and raises the second;
	// choosing the same target again leaves its count unchanged.
	if (lbl->label != NULL)
		lbl->label->nlabels--;
	lbl->label = target;
	target->nlabels++;
	Lck_Unlock(&qcl_mtx);
}

// The second handler produces JSON; a command that passes NULL for it has only the plain one.
#define QCL_CMD(sym, fn, jfn)	{ CLICMD_##sym, "", fn, jfn, NULL, 0, {} }

struct cli_proto qcl_cmds[] = {
	QCL_CMD(QCL_LOAD, qcl_cli_load, NULL),
	QCL_CMD(QCL_LIST, qcl_cli_list, qcl_cli_list_json),
	QCL_CMD(QCL_STATE, qcl_cli_state, NULL),
	QCL_CMD(QCL_DISCARD, qcl_cli_discard, NULL),
	QCL_CMD(QCL_USE, qcl_cli_use, NULL),
	QCL_CMD(QCL_SHOW, qcl_cli_show, NULL),
	QCL_CMD(QCL_LABEL, qcl_cli_label, NULL),
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};
