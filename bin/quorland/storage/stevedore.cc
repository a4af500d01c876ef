// Stores in the worker: opening and closing them, the choice of store for
// a new object, objects and transient buffers taken from a store, and the
// fan-out of ban information.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qobj.h"
#include "qrt.h"
#include "qsl.h"
#include "qstv.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "mgt/mgt_param.h"
#include "storage/storage.h"

// Runs the worker's stores through the function pointers in each stevedore, testing the optional
// ones before use. STV_open has to come first: it creates the mutex STV_next locks and sets the
// names QRT_STEVEDORE_string returns. Objects and buffers are then requested from a store the
// caller passes in, while ban calls go to the whole stevedores list. Lookup by name and the round
// robin both step through STV__iter.
static_assert(sizeof(struct stv_buffer) == STV_BUFFER_HEAD,
    "a buffer's data follows a 32-byte head");

struct stevedore_head stevedores = QTAILQ_HEAD_INITIALIZER(stevedores);
struct stevedore_head pre_stevedores = QTAILQ_HEAD_INITIALIZER(pre_stevedores);
struct stevedore *stv_transient;
struct stevedore *stv_h2_rxbuf;
// The h2_rxbuf_storage parameter: set in the manager, read by STV_open in
// the worker, which inherits it across the fork.
char *mgt_stv_h2_rxbuf;

// Guards the round-robin cursor of STV_next.
static pthread_mutex_t stv_mtx;
static struct stevedore *stv_next_cursor;

// Steps a cursor: NULL starts at the head, and the end leaves NULL and returns 0, so a further
// call starts over. The queue is walked only while stevedores is empty.
int
STV__iter(struct stevedore **pp)
{
	QCHECK_NN(pp);
	if (*pp != NULL)
		*pp = QTAILQ_NEXT(*pp, list);
	else if (!QTAILQ_EMPTY(&stevedores))
		*pp = QTAILQ_FIRST(&stevedores);
	else
		*pp = QTAILQ_FIRST(&pre_stevedores);
	return (*pp != NULL);
}

void
STV_open(void)
{
	struct stevedore *stv;
	pthread_mutexattr_t ma;

	QCHECK(IS_CLI());
	QPTOK(pthread_mutexattr_init(&ma));
	// With this type a relock by the owner or an unlock by another thread returns an error instead
	// of hanging or passing unnoticed.
	QPTOK(pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK));
	QPTOK(pthread_mutex_init(&stv_mtx, &ma));
	QPTOK(pthread_mutexattr_destroy(&ma));
	QCHECK_NN(mgt_stv_h2_rxbuf);
	stv_h2_rxbuf = NULL;
	QTAILQ_FOREACH(stv, &stevedores, list) {
		char *qclname;

		QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
		// Named at its own length: an identifier has no limit.
		QCHECK(asprintf(&qclname, "storage.%s", stv->ident) > 0);
		// Set before the store's open hook runs, so the hook can already use it.
		stv->qclname = qclname;
		if (stv->open != NULL)
			stv->open(stv);
		if (!strcmp(stv->ident, mgt_stv_h2_rxbuf))
			stv_h2_rxbuf = stv;
	}
	// The parameter must match the identifier of a store exactly; Transient counts, as it is on
	// the list too.
	QCHECK_OBJ_NN(stv_h2_rxbuf, STEVEDORE_MAGIC);
}

void
STV_close(void)
{
	struct stevedore *stv;

	QCHECK(IS_CLI());
	// Two rounds: each store with a close hook gets the warning call before the first one gets the
	// final call with warn 0.
	for (int warn = 1; warn >= 0; warn--)
		QTAILQ_FOREACH(stv, &stevedores, list)
			if (stv->close != NULL)
				stv->close(stv, warn);
}

struct stevedore *
STV_next(void)
{
	struct stevedore *stv;

	QPTOK(pthread_mutex_lock(&stv_mtx));
	// A cursor on the last store runs off the end and becomes NULL; the second call then wraps to
	// the head.
	if (!STV__iter(&stv_next_cursor))
		(void)STV__iter(&stv_next_cursor);
	// Transient is passed over unless it is the only store. With s0, s1 and Transient, successive
	// calls give s0, s1, s0; with Transient alone the restart lands on it again.
	if (stv_next_cursor == stv_transient) {
		stv_next_cursor = NULL;
		(void)STV__iter(&stv_next_cursor);
	}
	// Copied under the lock, since another thread may move the cursor right after the unlock.
	stv = stv_next_cursor;
	QPTOK(pthread_mutex_unlock(&stv_mtx));
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	return (stv);
}

int
STV_NewObject(struct worker *wrk, struct objcore *oc,
    const struct stevedore *stv, unsigned wsl)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_NN(stv->allocobj);

	// The nuke budget spans the whole request.
	wrk->strangelove = (int32_t)PAR(nuke_limit);
	if (stv->allocobj(wrk, stv, oc, wsl) == 0) {
		QSLb(wrk->qsl, SLT_Error,
		    "Failed to create object object from %s %s",
		    stv->name, stv->ident);
		return (0);
	}
	// Reached only on success, so a failed allocation leaves both this field and the object count
	// untouched.
	oc->oa_present = 0;
	wrk->stats->n_object++;
	QSLb(wrk->qsl, SLT_Storage, "%s %s",
	    oc->stobj->stevedore->name, oc->stobj->stevedore->ident);
	return (1);
}

/*--------------------------------------------------------------------
 * Transient buffers.
 */

struct stv_buffer *
STV_AllocBuf(struct worker *wrk, struct stevedore *stv, size_t size)
{
	struct stv_buffer *buf;
	uintptr_t priv = 0;
	void *p;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	if (size == 0 || stv->allocbuf == NULL)
		return (NULL);
	// Keeps the sum below from wrapping: a size of SIZE_MAX - 31 plus the 32-byte head would come
	// out as 0.
	if (size > SIZE_MAX - STV_BUFFER_HEAD)
		return (NULL);
	wrk->strangelove = (int32_t)PAR(nuke_limit);
	// A request for 100 bytes asks the store for 132, while buf->size records the 100. The store's
	// own handle comes back in priv and is needed again to free the buffer.
	p = stv->allocbuf(wrk, stv, size + STV_BUFFER_HEAD, &priv);
	if (p == NULL)
		return (NULL);
	QCHECK(((uintptr_t)p & 7) == 0);
	buf = static_cast<struct stv_buffer *>(p);
	buf->magic = STV_BUFFER_MAGIC;
	buf->stv = stv;
	buf->size = size;
	buf->priv = priv;
	return (buf);
}

void *
STV_GetBufPtr(struct stv_buffer *buf, size_t *size)
{
	QCHECK_OBJ_NN(buf, STV_BUFFER_MAGIC);
	if (size != NULL)
		*size = buf->size;
	// Points into the buffer's own allocation, so it is valid only until STV_FreeBuf.
	return ((char *)buf + STV_BUFFER_HEAD);
}

void
STV_FreeBuf(struct worker *wrk, struct stv_buffer **pbuf)
{
	struct stv_buffer *buf;
	struct stevedore *stv;
	uintptr_t priv;

	QTAKE_OBJ_NN(buf, pbuf, STV_BUFFER_MAGIC);
	stv = buf->stv;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	// Read before the wipe below, which clears the head that holds it.
	priv = buf->priv;
	// A stale handle must fail its magic check from now on.
	explicit_bzero(buf, sizeof *buf);
	QCHECK_NN(stv->freebuf);
	stv->freebuf(wrk, stv, priv);
}

/*--------------------------------------------------------------------
 * Bans.
 */

int
STV_BanInfoNew(const uint8_t *ban, unsigned len)
{
	struct stevedore *stv;
	int r = 0;

	// A nonzero answer does not stop the loop; the results are ORed, and 0 also covers the case
	// where no store has the hook.
	QTAILQ_FOREACH(stv, &stevedores, list)
		if (stv->baninfo != NULL)
			r |= stv->baninfo(stv, BI_NEW, ban, len);
	return (r);
}

int
STV_BanInfoDrop(const uint8_t *ban, unsigned len)
{
	struct stevedore *stv;
	int r = 0;

	QTAILQ_FOREACH(stv, &stevedores, list)
		if (stv->baninfo != NULL)
			r |= stv->baninfo(stv, BI_DROP, ban, len);
	return (r);
}

void
STV_BanExport(const uint8_t *bans, unsigned len)
{
	struct stevedore *stv;

	QTAILQ_FOREACH(stv, &stevedores, list)
		if (stv->banexport != NULL)
			stv->banexport(stv, bans, len);
}

/*--------------------------------------------------------------------
 * Stores as compiled programs see them.
 */

static struct stevedore *
stv_find(const char *nm)
{
	struct stevedore *stv = NULL;

	if (nm == NULL)
		return (NULL);
	// While stevedores is still empty this searches the queued stores, so names can be looked up
	// before STV_Init.
	while (STV__iter(&stv))
		if (!strcmp(stv->ident, nm))
			return (stv);
	return (NULL);
}

int
QRT_Stv(const char *nm)
{
	return (stv_find(nm) != NULL);
}

QCL_STEVEDORE
QRT_stevedore(const char *nm)
{
	return (stv_find(nm));
}

QCL_STRING
QRT_STEVEDORE_string(QCL_STEVEDORE stv)
{
	if (stv == NULL)
		return (NULL);
	QCHECK_OBJ(stv, STEVEDORE_MAGIC);
	return (stv->qclname);
}

QCL_BYTES
QRT_stevedore_free_space(QCL_STEVEDORE stv)
{
	if (stv == NULL)
		return (0);
	QCHECK_OBJ(stv, STEVEDORE_MAGIC);
	// A store without the hook reports 0, the same as no store at all.
	return (stv->var_free_space != NULL ? stv->var_free_space(stv) : 0);
}

QCL_BYTES
QRT_stevedore_used_space(QCL_STEVEDORE stv)
{
	if (stv == NULL)
		return (0);
	QCHECK_OBJ(stv, STEVEDORE_MAGIC);
	return (stv->var_used_space != NULL ? stv->var_used_space(stv) : 0);
}

QCL_BOOL
QRT_stevedore_happy(QCL_STEVEDORE stv)
{
	if (stv == NULL)
		return (0);
	QCHECK_OBJ(stv, STEVEDORE_MAGIC);
	// Here the two cases differ: a store without the hook counts as happy, a NULL store does not.
	return (stv->var_happy != NULL ? stv->var_happy(stv) : 1);
}
