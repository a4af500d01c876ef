// The directors each program owns: adding them (warm at once on a warm
// program), counted references from slots, static directors, retiring the
// last reference, lookups by name and the walk behind the backend commands.
#include <fnmatch.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qcl.h"
#include "qdi.h"
#include "qmgt.h"
#include "qrt.h"
#include "qsb.h"
#include "qwcli.h"

#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

static struct qcldir *
qcldir_of(const struct director *d)
{
	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	QCHECK_OBJ_NN(d->qdir, QCLDIR_MAGIC);
	return (d->qdir);
}

static inline bool
qcldir_is_static(const struct qcldir *cdir)
{
	return ((__atomic_load_n(&cdir->flags, __ATOMIC_ACQUIRE) &
	    QCLDIR_F_STATIC) != 0);
}

static void
qcldir_free(struct qcldir *cdir)
{
	struct director *d = cdir->dir;

	Lck_Delete(&cdir->dlck);
	free(cdir->cli_name);
	QFINI_OBJ(d);
	free(d);
	QFINI_OBJ(cdir);
	free(cdir);
}

// A record that never made it onto the list goes without its destroy.
static QCL_BACKEND
qcldir_drop_new(struct qcldir *cdir)
{
	QCHECK(cdir->refcnt == 1);
	cdir->refcnt = 0;
	qcldir_free(cdir);
	return (NULL);
}

// Counter-set names are built from director names later: a name must not
// carry what would break such a name or its quoting.
int
qcldir_name_ok(const char *name)
{
	return (strpbrk(name, " \t\r\n\"\\") == NULL);
}

QCL_BACKEND
QRT_AddDirector(const struct qrt_ctx *ctx, const struct qdi_methods *m,
    void *priv, const char *fmt, ...)
{
	const struct qcltemp *t;
	struct qcldir *cdir;
	struct director *d;
	struct qcl *qcl;
	struct qsb *sb;
	va_list ap;
	size_t pfx;
	int qtc;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	qcl = ctx->qcl;
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(m, QDI_METHODS_MAGIC);
	QCHECK_NN(fmt);

	qtc = DO_DEBUG(DBG_QTC_MODE);
	if (qcl_temp(qcl) == QCL_TEMP_COOLING && !qtc)
		return (NULL);

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QSB_printf(sb, "%s.", qcl->loaded_name);
	pfx = (size_t)QSB_len(sb);
	va_start(ap, fmt);
	QSB_vprintf(sb, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(sb));
	if (!qcldir_name_ok(QSB_data(sb) + pfx)) {
		QRT_fail(ctx, "Invalid director name '%s'", QSB_data(sb) + pfx);
		QSB_destroy(&sb);
		return (NULL);
	}

	cdir = static_cast<struct qcldir *>(calloc(1, sizeof *cdir));
	QMISSING_NN(cdir);
	d = static_cast<struct director *>(calloc(1, sizeof *d));
	QMISSING_NN(d);
	cdir->magic = QCLDIR_MAGIC;
	d->magic = DIRECTOR_MAGIC;
	cdir->dir = d;
	d->qdir = cdir;
	d->priv = priv;
	cdir->methods = m;
	cdir->cli_name = strdup(QSB_data(sb));
	QMISSING_NN(cdir->cli_name);
	QSB_destroy(&sb);
	d->qcl_name = cdir->cli_name + pfx;
	cdir->qcl = qcl;
	cdir->admin_health = QDI_AH_AUTO;
	cdir->refcnt = 1;
	cdir->health_changed = QTIM_real();
	Lck_New(&cdir->dlck, lck_director);
	d->mtx = &cdir->dlck;

	// The CLI thread holds the lock while it warms and cools directors:
	// on a warm program without users that may be for a while, so back
	// off and look again whether the program began to cool meanwhile.
	for (;;) {
		t = qcl_temp(qcl);
		if (t == QCL_TEMP_COOLING)
			return (qcldir_drop_new(cdir));
		if (__atomic_load_n(&qcl->busy, __ATOMIC_RELAXED) > 0 ||
		    !t->is_warm) {
			Lck_Lock(&qcl_mtx);
			break;
		}
		if (Lck_Trylock(&qcl_mtx) == 0)
			break;
		(void)usleep(10000);
	}
	t = qcl_temp(qcl);
	if (t == QCL_TEMP_COOLING) {
		Lck_Unlock(&qcl_mtx);
		return (qcldir_drop_new(cdir));
	}
	if (!t->is_warm && t != QCL_TEMP_INIT)
		QWRONG("Dynamic Backends can only be added to warm QCLs");
	QTAILQ_INSERT_TAIL(&qcl->director_list, cdir, list);
	if (t->is_warm)
		QDI_Event(d, QCL_EVENT_WARM);
	Lck_Unlock(&qcl_mtx);
	return (d);
}

void
QRT_StaticDirector(QCL_BACKEND d)
{
	struct qcldir *cdir = qcldir_of(d);

	Lck_Lock(&cdir->dlck);
	QCHECK(cdir->refcnt == 1);
	QCHECK(!(cdir->flags & QCLDIR_F_STATIC));
	__atomic_store_n(&cdir->flags, cdir->flags | QCLDIR_F_STATIC,
	    __ATOMIC_RELEASE);
	Lck_Unlock(&cdir->dlck);
}

// Drops one reference of a counted director; the last one retires it.
static int
qcldir_deref(struct qcldir *cdir)
{
	struct qcl *qcl;
	int n, warm;

	Lck_Lock(&cdir->dlck);
	QCHECK(!(cdir->flags & QCLDIR_F_STATIC));
	QCHECK(cdir->refcnt > 0);
	n = --cdir->refcnt;
	Lck_Unlock(&cdir->dlck);
	if (n > 0)
		return (n);

	qcl = cdir->qcl;
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	QTAILQ_REMOVE(&qcl->director_list, cdir, list);
	warm = qcl_temp(qcl)->is_warm;
	Lck_Unlock(&qcl_mtx);
	if (warm)
		QDI_Event(cdir->dir, QCL_EVENT_COLD);
	if (cdir->methods->destroy != NULL)
		cdir->methods->destroy(cdir->dir);
	qcldir_free(cdir);
	return (0);
}

void
QRT_DelDirector(QCL_BACKEND *dp)
{
	struct qcldir *cdir;
	QCL_BACKEND d;
	int is_static;

	QCHECK_NN(dp);
	d = *dp;
	*dp = NULL;
	cdir = qcldir_of(d);
	if (cdir->methods->release != NULL)
		cdir->methods->release(d);
	Lck_Lock(&cdir->dlck);
	is_static = (cdir->flags & QCLDIR_F_STATIC) != 0;
	__atomic_store_n(&cdir->flags, cdir->flags & ~QCLDIR_F_STATIC,
	    __ATOMIC_RELEASE);
	Lck_Unlock(&cdir->dlck);
	if (is_static)
		QCHECK_Z(qcldir_deref(cdir));
	else
		(void)qcldir_deref(cdir);
}

void
QRT_Assign_Backend(QCL_BACKEND *dst, QCL_BACKEND src)
{
	struct qcldir *cdir;
	QCL_BACKEND old;
	int is_static;

	QCHECK_NN(dst);
	old = *dst;
	// Every request assigns the default director and lets go of it: a
	// static one is not counted, so it is done without its lock, which
	// all the threads would take in turn.  The flag only goes away when
	// the program deletes the director, which no request can then hold.
	if (src != NULL) {
		cdir = qcldir_of(src);
		if (!qcldir_is_static(cdir)) {
			Lck_Lock(&cdir->dlck);
			if (!(cdir->flags & QCLDIR_F_STATIC)) {
				QCHECK(cdir->refcnt > 0);
				cdir->refcnt++;
			}
			Lck_Unlock(&cdir->dlck);
		}
	}
	if (old != NULL) {
		cdir = qcldir_of(old);
		is_static = qcldir_is_static(cdir);
		if (!is_static) {
			Lck_Lock(&cdir->dlck);
			is_static = (cdir->flags & QCLDIR_F_STATIC) != 0;
			Lck_Unlock(&cdir->dlck);
		}
		if (!is_static)
			(void)qcldir_deref(cdir);
	}
	*dst = src;
}

void
QRT_DisableDirector(QCL_BACKEND d)
{
	struct qcldir *cdir = qcldir_of(d);
	const struct qdi_ahealth *ah = QDI_AH_DELETED;
	qtim_real now = QTIM_real();

	// Listings read both without a lock.
	__atomic_store(&cdir->health_changed, &now, __ATOMIC_RELEASE);
	__atomic_store_n(&cdir->admin_health, ah, __ATOMIC_RELEASE);
}

QCL_BACKEND
QRT_LookupDirector(const struct qrt_ctx *ctx, const char *name)
{
	struct qcldir *cdir;
	QCL_BACKEND d = NULL;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(ctx->method == QCL_MET_INIT || ctx->method == QCL_MET_FINI);
	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	QCHECK_NN(name);
	Lck_Lock(&qcl_mtx);
	QTAILQ_FOREACH(cdir, &ctx->qcl->director_list, list) {
		QCHECK_OBJ(cdir, QCLDIR_MAGIC);
		if (!strcmp(cdir->dir->qcl_name, name)) {
			d = cdir->dir;
			break;
		}
	}
	Lck_Unlock(&qcl_mtx);
	return (d);
}

/*--------------------------------------------------------------------
 * Walking directors by name.
 */

static int
qcl_iter_one(struct cli *cli, struct qcl *qcl, const char *pat,
    qcl_iterdir_f *func, void *priv)
{
	struct qcldir *cdir;
	int found = 0, i;

	QTAILQ_FOREACH(cdir, &qcl->director_list, list) {
		QCHECK_OBJ(cdir, QCLDIR_MAGIC);
		if (fnmatch(pat, cdir->cli_name, 0))
			continue;
		i = func(cli, cdir->dir, priv);
		if (i < 0)
			return (i);
		found += 1 + i;
	}
	return (found);
}

int
QCL_IterDirector(struct cli *cli, const char *pat, qcl_iterdir_f *func,
    void *priv)
{
	struct qcl *qcl, *active;
	struct qsb *sb;
	int found = 0, i;

	QCHECK(IS_CLI());
	QCHECK_NN(func);
	active = qcl_active_get();
	QCHECK(active == NULL || qcl_temp(active) == QCL_TEMP_WARM);
	// Directors belong to programs: an active label stands for its
	// program.
	if (active != NULL && active->label != NULL)
		active = active->label;

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	if (pat != NULL && strchr(pat, '.') != NULL) {
		QSB_cat(sb, pat);
		active = NULL;
	} else if (active == NULL) {
		QSB_destroy(&sb);
		return (0);
	} else if (pat == NULL || *pat == '\0' || !strcmp(pat, "*")) {
		QSB_printf(sb, "%s.*", active->loaded_name);
	} else {
		QSB_printf(sb, "%s.%s", active->loaded_name, pat);
	}
	QCHECK_Z(QSB_finish(sb));

	Lck_Lock(&qcl_mtx);
	if (active != NULL) {
		found = qcl_iter_one(cli, active, QSB_data(sb), func, priv);
	} else {
		QTAILQ_FOREACH(qcl, &qcl_head, list) {
			i = qcl_iter_one(cli, qcl, QSB_data(sb), func, priv);
			if (i < 0) {
				found = i;
				break;
			}
			found += i;
		}
	}
	Lck_Unlock(&qcl_mtx);
	QSB_destroy(&sb);
	return (found);
}

/*--------------------------------------------------------------------
 * A program's defaults and name.
 */

const char *
QCL_Name(const struct qcl *qcl)
{
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	return (qcl->loaded_name);
}

const struct director *
QCL_DefaultDirector(const struct qcl *qcl)
{
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(qcl->conf, QCL_CONF_MAGIC);
	if (qcl->conf->default_director == NULL)
		return (NULL);
	return (*qcl->conf->default_director);
}

const struct qrt_backend_probe *
QCL_DefaultProbe(const struct qcl *qcl)
{
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(qcl->conf, QCL_CONF_MAGIC);
	return (qcl->conf->default_probe);
}
