/* std.fileread and std.blobread: a file read once per process and kept
 * while any call site holds it.
 *
 * One process-wide list under frmtx. A call site's slot (PRIV_CALL) is
 * shared by every thread running that call, so the slot's binding and the
 * counts of the entry it leaves and the entry it takes change together
 * under frmtx. What a call returns lives until its task ends, while
 * another thread may rebind the call site and a discarded program's
 * finaliser drop the entry: so the task holds a count of its own on every
 * entry it was handed (a task slot keyed by the entry, whose finaliser
 * lets go of it), taken under frmtx. The unlocked fast path is only for an
 * entry the task already holds. An entry whose count drops to zero through
 * a rebinding stays on the list for the next taker; the last finaliser to
 * let go of it frees it. The file itself is read outside the lock, and a
 * file that changes on disk is not read again while an entry for its name
 * is held. */
#define _GNU_SOURCE

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qfil.h"
#include "qqueue.h"

#include "qmod_std_if.h"

struct frfile {
	unsigned		magic;
#define FRFILE_MAGIC		0xa8e9d87aU
	char			*file_name;
	char			*contents;
	struct qrt_blob		blob[1];
	int			refcount;
	QLIST_ENTRY(frfile)	list;
};

static QLIST_HEAD(, frfile) frlist = QLIST_HEAD_INITIALIZER(frlist);
static pthread_mutex_t frmtx = PTHREAD_MUTEX_INITIALIZER;

static void
fr_lock(void)
{
	if (pthread_mutex_lock(&frmtx) != 0)
		QWRONG("pthread_mutex_lock(&frmtx) failed");
}

static void
fr_unlock(void)
{
	if (pthread_mutex_unlock(&frmtx) != 0)
		QWRONG("pthread_mutex_unlock(&frmtx) failed");
}

static void
fr_free(struct frfile *fr)
{
	fr->magic = 0;
	free(fr->contents);
	free(fr->file_name);
	free(fr);
}

/* The finaliser of a slot, when its program goes. */
static void
fr_release(const struct qrt_ctx *ctx, void *priv)
{
	struct frfile *fr = priv;

	(void)ctx;
	QCHECK(fr != NULL && fr->magic == FRFILE_MAGIC);
	fr_lock();
	if (--fr->refcount > 0) {
		fr_unlock();
		return;
	}
	QLIST_REMOVE(fr, list);
	fr_unlock();
	fr_free(fr);
}

static const struct qmod_priv_methods frfile_methods[1] = {{
	.magic = QMOD_PRIV_METHODS_MAGIC,
	.type = "qmod_std_fileread",
	.fini = fr_release,
}};

static struct frfile *
fr_slot(const struct qmod_priv *slot)
{
	return (__atomic_load_n(&slot->priv, __ATOMIC_ACQUIRE));
}

/* Under frmtx: the slot lets go of its entry, if any, and holds fr. */
static void
fr_bind(struct qmod_priv *slot, struct frfile *fr)
{
	struct frfile *old;

	old = slot->priv;
	if (old == fr)
		return;
	if (old != NULL) {
		QCHECK(old->magic == FRFILE_MAGIC);
		old->refcount--;
	}
	fr->refcount++;
	slot->methods = frfile_methods;
	__atomic_store_n(&slot->priv, fr, __ATOMIC_RELEASE);
}

/* Under frmtx: the task holds fr until it ends. */
static void
fr_hold(const struct qrt_ctx *ctx, struct frfile *fr)
{
	struct qmod_priv *task;

	task = QRT_priv_task(ctx, fr);
	QCHECK_NN(task);
	if (task->priv != NULL) {
		QCHECK(task->priv == fr);
		return;
	}
	fr->refcount++;
	task->methods = frfile_methods;
	task->priv = fr;
}

static struct frfile *
fr_lookup(const struct qrt_ctx *ctx, struct qmod_priv *slot,
    const char *file_name)
{
	struct qmod_priv *task;
	struct frfile *fr;
	ssize_t sz;
	char *buf;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(slot);
	if (file_name == NULL)
		return (NULL);
	// The entry is only looked at once the task's own count on it is
	// known: until then another thread may be freeing it.
	fr = fr_slot(slot);
	if (fr != NULL) {
		task = QRT_priv_task_get(ctx, fr);
		if (task != NULL && task->priv == fr &&
		    !strcmp(fr->file_name, file_name))
			return (fr);
	}

	fr_lock();
	QLIST_FOREACH(fr, &frlist, list) {
		QCHECK(fr->magic == FRFILE_MAGIC);
		if (!strcmp(fr->file_name, file_name)) {
			fr_bind(slot, fr);
			fr_hold(ctx, fr);
			fr_unlock();
			return (fr);
		}
	}
	fr_unlock();

	buf = QFIL_readfile(NULL, file_name, &sz);
	if (buf == NULL)
		return (NULL);
	fr = calloc(1, sizeof *fr);
	QMISSING_NN(fr);
	fr->magic = FRFILE_MAGIC;
	fr->file_name = strdup(file_name);
	QMISSING_NN(fr->file_name);
	fr->contents = buf;
	fr->blob->type = 0;
	fr->blob->len = (size_t)sz;
	fr->blob->blob = buf;

	fr_lock();
	QLIST_INSERT_HEAD(&frlist, fr, list);
	fr_bind(slot, fr);
	fr_hold(ctx, fr);
	fr_unlock();
	return (fr);
}

QCL_STRING
qmod_fileread(const struct qrt_ctx *ctx, struct qmod_priv *call,
    QCL_STRING file_name)
{
	struct frfile *fr;

	fr = fr_lookup(ctx, call, file_name);
	return (fr != NULL ? fr->contents : NULL);
}

QCL_BLOB
qmod_blobread(const struct qrt_ctx *ctx, struct qmod_priv *call,
    QCL_STRING file_name)
{
	struct frfile *fr;

	fr = fr_lookup(ctx, call, file_name);
	return (fr != NULL ? fr->blob : NULL);
}
