// Modules in the worker: each shared object opened once for every program
// that imports it, checked against the build the compiler saw, counted by
// the imports that hold it; the "debug.qmod" listing and the panic dump.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qmod.h"
#include "qmod_abi.h"
#include "qpan.h"
#include "qpi.h"
#include "qqueue.h"
#include "qrt.h"
#include "qsb.h"
#include "qsc.h"
#include "qwcli.h"

#include "cache/cache_qcl.h"

// Keeps one list entry for each shared object in use and hands programs a copy of its function
// table. An import opens the object, looks its entry up by dlopen() handle or builds and checks a
// new one, copies the table out and takes a reference; an unload undoes one import, and the last
// one drops the entry. Imports, unloads and the listing assert that they run on the CLI thread, so
// the list needs no lock among them. A refused module leaves its reason in ctx->msg and no entry
// in the list.
struct qmod {
	uint32_t		magic;
#define QMOD_MAGIC		0xb750219c
	QTAILQ_ENTRY(qmod)	list;
	int			ref;
	char			*nm;
	unsigned		nbr;
	char			*path;
	char			*backup;
	void			*hdl;
	const void		*funcs;
	int			funclen;
	const char		*abi;
	unsigned		qrt_major;
	unsigned		qrt_minor;
};

// CLI thread only.
static QTAILQ_HEAD(, qmod) qmods = QTAILQ_HEAD_INITIALIZER(qmods);

static const char *
qmod_str(const char *s)
{
	return (s != NULL ? s : "(null)");
}

// n may be negative: widening -1 through int64_t gives the largest uint64_t, and the unsigned
// addition then wraps round to take one off.
static void
qmod_count(int n)
{
	struct QSC_main *m = QSC_C_main;

	QCHECK_NN(m);
	// Other programs read the counter while the CLI thread changes it.
	__atomic_add_fetch(&m->qmods, (uint64_t)(int64_t)n, __ATOMIC_RELAXED);
}

// Why the descriptor cannot be used, or null.
static const char *
qmod_check(const struct qmod_data *d, const char *nm, const char *file_id)
{
	static const char not_same[] =
	    "This is no longer the same file seen by the QCL-compiler.\n";
	static const char mangled[] = "QMOD data is mangled.\n";

	// A missing descriptor gets the same message as a differing build id.
	if (d == NULL || d->file_id == NULL || strcmp(d->file_id, file_id))
		return (not_same);
	// Version 0.0 binds a module to the exact ABI string; with other numbers both must equal the
	// worker's, so an older minor is refused just like a newer one.
	if (d->qrt_major == 0 && d->qrt_minor == 0) {
		if (d->abi == NULL || strcmp(d->abi, QMOD_ABI_STRING))
			return (mangled);
	} else if (d->qrt_major != QRT_MAJOR || d->qrt_minor != QRT_MINOR) {
		return (mangled);
	}
	if (d->name == NULL || strcmp(d->name, nm) || d->func == NULL ||
	    d->func_len <= 0 || d->proto != NULL || d->json == NULL)
		return (mangled);
	return (NULL);
}

// Returns 0 with *hdl set and the table at ptr filled, or 1 with a message in ctx->msg and both
// left untouched. *hdl must be null on entry.
int
QPI_Qmod_Init(const struct qrt_ctx *ctx, struct qmod **hdl, unsigned nbr,
    void *ptr, int len, const char *nm, const char *path,
    const char *file_id, const char *fn)
{
	const struct qmod_data *d = NULL;
	const char *err;
	struct qmod *qm;
	char buf[256];
	void *dlhdl;
	int n;

	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->msg, QSB_MAGIC);
	QCHECK_NN(hdl);
	QCHECK(*hdl == NULL);
	QCHECK_NN(ptr);
	QCHECK_NN(nm);
	QCHECK_NN(file_id);
	QCHECK_NN(fn);

	// RTLD_NOW resolves the symbols here, so an undefined function fails the load and not a later
	// call. Opening a loaded object again returns the same handle, which the search below relies
	// on.
	dlhdl = dlopen(fn, RTLD_NOW);
	if (dlhdl == NULL) {
		QSB_printf(ctx->msg, "Loading qmod %s from %s (%s):\n", nm, fn,
		    qmod_str(path));
		QSB_printf(ctx->msg, "dlopen() failed: %s\n", dlerror());
		return (1);
	}

	QTAILQ_FOREACH(qm, &qmods, list) {
		QCHECK_OBJ(qm, QMOD_MAGIC);
		if (qm->hdl == dlhdl)
			break;
	}

	if (qm == NULL) {
		qm = static_cast<struct qmod *>(calloc(1, sizeof *qm));
		QMISSING_NN(qm);
		qm->magic = QMOD_MAGIC;
		qm->backup = strdup(fn);
		QMISSING_NN(qm->backup);
		qm->hdl = dlhdl;

		// A name too long for the symbol cannot be the module's.
		n = snprintf(buf, sizeof buf, "Qmod_%s_Data", nm);
		if (n < 0 || (size_t)n >= sizeof buf)
			err = "QMOD data is mangled.\n";
		else {
			d = static_cast<const struct qmod_data *>(
			    dlsym(dlhdl, buf));
			err = qmod_check(d, nm, file_id);
		}
		// The entry is not in the list yet, so the close and the frees undo it completely.
		if (err != NULL) {
			QSB_printf(ctx->msg, "Loading qmod %s from %s (%s):\n",
			    nm, fn, qmod_str(path));
			QSB_cat(ctx->msg, err);
			QCHECK_Z(dlclose(dlhdl));
			free(qm->backup);
			QFINI_OBJ(qm);
			free(qm);
			return (1);
		}
		QCHECK_NN(d);
		// The table and the abi string stay in the loaded object and are valid only while it is
		// open; nm and path are copied, as the entry can outlast the program that first brought
		// them.
		qm->funcs = d->func;
		qm->funclen = d->func_len;
		qm->nbr = nbr;
		qm->abi = d->abi;
		qm->qrt_major = d->qrt_major;
		qm->qrt_minor = d->qrt_minor;
		qm->nm = strdup(nm);
		QMISSING_NN(qm->nm);
		if (path != NULL) {
			qm->path = strdup(path);
			QMISSING_NN(qm->path);
		}
		qmod_count(1);
		QTAILQ_INSERT_TAIL(&qmods, qm, list);
	}

	// A shorter table would be overrun by the copy and a longer one left partly unset, so the
	// lengths must agree exactly.
	QCHECK(len == qm->funclen);
	memcpy(ptr, qm->funcs, (size_t)len);
	qm->ref++;
	*hdl = qm;
	return (0);
}

void
QPI_Qmod_Unload(const struct qrt_ctx *ctx, struct qmod **hdl)
{
	struct qmod *qm;

	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(hdl);
	// The discard after a failed load reaches imports that never
	// completed.
	if (*hdl == NULL)
		return;
	QTAKE_OBJ_NN(qm, hdl, QMOD_MAGIC);
	QCHECK(qm->ref > 0);

	// Slots the discard code left behind are cleaned up while the
	// module's code is still there.
	QCL_TaskLeave(ctx, &cli_task_privs);
	QCL_TaskEnter(&cli_task_privs);

	// One close for each successful import.
	QCHECK_Z(dlclose(qm->hdl));
	// With two importing programs ref is 2: the first unload closes once and stops here at 1, the
	// second closes again and frees the entry.
	if (--qm->ref > 0)
		return;
	free(qm->nm);
	free(qm->path);
	free(qm->backup);
	QTAILQ_REMOVE(&qmods, qm, list);
	qmod_count(-1);
	QFINI_OBJ(qm);
	free(qm);
}

void
QMOD_Panic(struct qsb *qsb)
{
	const struct qmod *qm;

	QCHECK_NN(qsb);
	QSB_cat(qsb, "qmods = {\n");
	QSB_indent(qsb, 2);
	QTAILQ_FOREACH(qm, &qmods, list)
		QSB_printf(qsb, "%s = {%p, %s, %u.%u},\n", qmod_str(qm->nm),
		    static_cast<const void *>(qm), qmod_str(qm->abi),
		    qm->qrt_major, qm->qrt_minor);
	PAN_CloseStruct(qsb);
}

static void
qmod_cli_list(struct cli *cli, const char * const *av, void *priv)
{
	const struct qmod *qm;

	(void)av;
	(void)priv;
	QCHECK(IS_CLI());
	QTAILQ_FOREACH(qm, &qmods, list) {
		QCHECK_OBJ(qm, QMOD_MAGIC);
		QCLI_Out(cli, "%5d %s (%s)\n", qm->ref, qm->nm,
		    qmod_str(qm->path));
	}
}

// The row of nulls ends the table, which is registered without a count.
static struct cli_proto qmod_cmds[] = {
	{ CLICMD_DEBUG_QMOD, "d", qmod_cli_list, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

static void
qmod_pan_dump(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)ptr;
	(void)aux;
	(void)label;
	QMOD_Panic(qsb);
}

void
QMOD_Init(void)
{
	CLI_AddFuncs(qmod_cmds);
	PAN_AddDumper(PAN_DUMP_QMODS, qmod_pan_dump);
}
