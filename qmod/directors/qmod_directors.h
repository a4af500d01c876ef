/* The directors module's shared parts: the weighted core of the four simple
 * directors, the list of this module's directors that the loop check
 * walks, and the log helper of the shard director. */
#ifndef QMOD_DIRECTORS_H
#define QMOD_DIRECTORS_H

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>

#include "qas.h"
#include "qrt.h"
#include "qsb.h"
#include "qsl.h"

#include "qmod_directors_if.h"

struct qsl_log;
struct sharddir;

enum qmod_dir_kind {
	QMOD_DIR_MSET = 1,
	QMOD_DIR_SHARD = 2
};

struct qmod_dir_reg {
	QCL_BACKEND			dir;
	enum qmod_dir_kind		kind;
	void				*core;
	struct qmod_dir_reg		*next;
};

/* The weighted core the four simple directors share; one per object. */
struct mset {
	uint32_t			magic;
#define MSET_MAGIC			0x99f4b726
	unsigned			n_backend;
	unsigned			l_backend;
	unsigned			n_healthy;
	pthread_rwlock_t		mtx;
	QCL_BACKEND			*backend;
	double				*weight;
	double				total_weight;
	QCL_BACKEND			dir;
	struct qbitmap			healthy;
	struct qmod_dir_reg		reg;
};

/* The four objects of the program, each around its core. */
struct qmod_directors_round_robin {
	uint32_t			magic;
#define QMOD_DIRECTORS_ROUND_ROBIN_MAGIC	0xa80970cf
	struct mset			*ms;
	unsigned			nxt;
};

struct qmod_directors_fallback {
	uint32_t			magic;
#define QMOD_DIRECTORS_FALLBACK_MAGIC	0xad4e26ba
	struct mset			*ms;
	QCL_BOOL			st;
	unsigned			cur;
};

struct qmod_directors_random {
	uint32_t			magic;
#define QMOD_DIRECTORS_RANDOM_MAGIC	0x4732d092
	struct mset			*ms;
};

struct qmod_directors_hash {
	uint32_t			magic;
#define QMOD_DIRECTORS_HASH_MAGIC	0xc08dd611
	struct mset			*ms;
};

void mset_new(const struct qrt_ctx *ctx, struct mset **msp, const char *name,
    const struct qdi_methods *m, void *priv);
void mset_delete(struct mset **msp);
/* An object's destruction: drops its registered director (whose destroy
 * method frees the object) and returns 0; an object that never got one is
 * deleted here, and 1 tells the caller to free it. */
int mset_retire(struct mset **msp);
void mset_rdlock(struct mset *ms);
void mset_wrlock(struct mset *ms);
void mset_unlock(struct mset *ms);
void mset_release(struct mset *ms);
void mset_add_backend(const struct qrt_ctx *ctx, struct mset *ms,
    QCL_BACKEND be, double weight);
void mset_remove_backend(const struct qrt_ctx *ctx, struct mset *ms,
    QCL_BACKEND be, unsigned *cur);
QCL_BOOL mset_any_healthy(const struct qrt_ctx *ctx, struct mset *ms,
    qtim_real *changed);
void mset_update_health(const struct qrt_ctx *ctx, struct mset *ms);
void mset_list_summary(const struct qrt_ctx *ctx, struct mset *ms,
    struct qsb *qsb, int jflag);
/* The list method's output: with the weight column, else with the
 * fallback's current member (cur given, and its stickiness), else with
 * neither. */
void mset_list(const struct qrt_ctx *ctx, struct mset *ms, struct qsb *qsb,
    int pflag, int jflag, int weight, const unsigned *cur, int sticky);
/* The end of every JSON detail block: the members' object, the block and
 * the separator backend.list expects. */
void qmod_list_json_close(struct qsb *qsb);
QCL_BACKEND mset_pick_be(const struct qrt_ctx *ctx, struct mset *ms,
    double x);
const char *mset_name(const struct mset *ms);
/* Refuses a weight that is not a finite number: fails the call and
 * returns 0, else 1. */
int mset_weight_ok(const struct qrt_ctx *ctx, const struct mset *ms,
    double weight);

/*--------------------------------------------------------------------
 * What the four objects have alike, for the object type
 * struct qmod_directors_<ln>, its methods' short name sn and its magic:
 * <sn>_of (the object behind a director), the release and destroy methods,
 * <sn>_new (the constructor's part after its checks) and the destructor
 * qmod_<ln>__fini.
 */
#define MSET_OBJECT(sn, ln, MAGIC)					\
static struct qmod_directors_##ln *					\
sn##_of(QCL_BACKEND d)							\
{									\
	struct qmod_directors_##ln *o;					\
									\
	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);				\
	o = d->priv;							\
	QCHECK_OBJ_NN(o, MAGIC);					\
	return (o);							\
}									\
									\
static void								\
qmod_##sn##_release(QCL_BACKEND d)					\
{									\
	mset_release(sn##_of(d)->ms);					\
}									\
									\
static void								\
qmod_##sn##_destroy(QCL_BACKEND d)					\
{									\
	struct qmod_directors_##ln *o = sn##_of(d);			\
									\
	mset_delete(&o->ms);						\
	o->magic = 0;							\
	free(o);							\
}									\
									\
static struct qmod_directors_##ln *					\
sn##_new(const struct qrt_ctx *ctx, struct qmod_directors_##ln **op,	\
    const char *name, const struct qdi_methods *m)			\
{									\
	struct qmod_directors_##ln *o;					\
									\
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);				\
	QCHECK_NN(op);							\
	QCHECK(*op == NULL);						\
	o = calloc(1, sizeof *o);					\
	QMISSING_NN(o);							\
	o->magic = MAGIC;						\
	*op = o;							\
	mset_new(ctx, &o->ms, name, m, o);				\
	return (o);							\
}									\
									\
void									\
qmod_##ln##__fini(struct qmod_directors_##ln **op)			\
{									\
	struct qmod_directors_##ln *o;					\
									\
	QCHECK_NN(op);							\
	o = *op;							\
	*op = NULL;							\
	if (o == NULL)							\
		return;							\
	QCHECK_OBJ(o, MAGIC);						\
	if (mset_retire(&o->ms)) {					\
		o->magic = 0;						\
		free(o);						\
	}								\
}

/* The healthy method and the backend method (the object's own director)
 * of the three directors that fetches resolve. */
#define MSET_RESOLVED(sn, ln, MAGIC)					\
static QCL_BOOL								\
qmod_##sn##_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d,		\
    qtim_real *changed)							\
{									\
	return (mset_any_healthy(ctx, sn##_of(d)->ms, changed));	\
}									\
									\
QCL_BACKEND								\
qmod_##ln##_backend(const struct qrt_ctx *ctx,				\
    struct qmod_directors_##ln *o)					\
{									\
	(void)ctx;							\
	QCHECK_OBJ_NN(o, MAGIC);					\
	return (o->ms->dir);						\
}

/*--------------------------------------------------------------------
 * This module's directors by their handles: a director that holds others
 * must never come to hold itself, and only the module knows which handles
 * are its own containers.
 */

/* Accepts a registration record whose dir, kind and core are filled. */
void qmod_dir_register(struct qmod_dir_reg *r);
/* Takes it off the list; a record never registered is ignored. */
void qmod_dir_unregister(struct qmod_dir_reg *r);
/* Accepts the director being added to and the one to add; 1 when the
 * member is that director or holds it through directors of this module,
 * walked under each one's read lock, outer to inner. */
int qmod_dir_reaches(QCL_BACKEND target, QCL_BACKEND member);
/* The member walk of a shard director for the loop check (read-locked
 * inside). */
int sharddir_reaches(QCL_BACKEND target, struct sharddir *shardd);

/* Refuses an addition that would make a loop: fails the call and returns
 * 1, else 0. */
int qmod_dir_loop(const struct qrt_ctx *ctx, QCL_BACKEND self,
    const char *selfname, QCL_BACKEND member);

/* One log record into the task's buffer, else straight into the shared log
 * without a transaction. */
void sharddir_log(struct qsl_log *qsl, enum QSL_tag_e tag, const char *fmt,
    ...) QRT__PRINTF(3, 4);

#endif /* QMOD_DIRECTORS_H */
