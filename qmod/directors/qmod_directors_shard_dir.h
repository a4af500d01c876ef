/* The shard director's core: its record, the per-task change list, the
 * ring and the host choice, and the parameter sets its objects fill. */
#ifndef QMOD_DIRECTORS_SHARD_DIR_H
#define QMOD_DIRECTORS_SHARD_DIR_H

#include "qmod_directors.h"

/* A parameter set; its address is the data of the blob .use() returns,
 * whose length is the set's size. */
enum qmod_directors_shard_param_scope {
	SCOPE_INVALID = 0,
	SCOPE_QMOD = 1,
	SCOPE_QCL = 2,
	SCOPE_TASK = 3,
	SCOPE_STACK = 4
};

struct qmod_directors_shard_param {
	uint32_t				magic;
#define QMOD_SHARD_SHARD_PARAM_MAGIC		0xdf5ca117
	uint32_t				key;
	const char				*qcl_name;
	const struct qmod_directors_shard_param	*defaults;
	enum qmod_directors_shard_param_scope	scope;
	QCL_ENUM				by;
	QCL_ENUM				healthy;
	uint32_t				mask;
	QCL_BOOL				rampup;
	QCL_INT					alt;
	QCL_REAL				warmup;
};

#define QMOD_SHARD_PARAM_BLOB		0xdf5ca116
#define QMOD_SHARD_PARAM_SIZE		72
#define SHARD_ARG_BY			0x01
#define SHARD_ARG_KEY			0x02
#define SHARD_ARG_KEYBLOB		0x04
#define SHARD_ARG_ALT			0x08
#define SHARD_ARG_WARMUP		0x10
#define SHARD_ARG_RAMPUP		0x20
#define SHARD_ARG_HEALTHY		0x40
#define SHARD_ARG_MASK			0x79

/* Peers read the blob's bytes as this record: its size is part of the
 * blob's type. */
typedef char shard_param_size_check[
    sizeof(struct qmod_directors_shard_param) == QMOD_SHARD_PARAM_SIZE ?
    1 : -1];

extern const struct qmod_directors_shard_param shard_param_default[1];

struct shard_circlepoint {
	uint32_t			point;
	unsigned			host;
};

struct shard_backend {
	QCL_BACKEND			backend;
	const char			*ident;
	qtim_dur			rampup;
	uint32_t			replicas;
};

struct sharddir {
	uint32_t			magic;
#define SHARDDIR_MAGIC			0xdbb7d59f
	uint32_t			debug_flags;
	pthread_rwlock_t		mtx;
	unsigned			n_backend;
	unsigned			l_backend;
	struct shard_backend		*backend;
	char				*name;
	struct shard_circlepoint	*hashcircle;
	const struct qmod_directors_shard_param	*param;
	qtim_dur			rampup_duration;
	double				warmup;
	uint32_t			n_points;
	struct qmod_dir_reg		reg;
};

/* The shard object of the program; its director's private pointer is the
 * record above. */
struct qmod_directors_shard {
	uint32_t			magic;
#define QMOD_SHARD_SHARD_MAGIC		0x6e63e1bf
	struct sharddir			*shardd;
	QCL_BACKEND			dir;
};

#define SHARDD_DEBUG_LOOKUP		0x1
#define SHARDD_DEBUG_RING		0x2
#define SHARDD_DEBUG_RAMPWARM		0x4

/* Rings larger than this are refused: a few megabytes per director. */
#define SHARD_MAX_POINTS		(1U << 24)

void sharddir_new(struct sharddir **sharddp, const char *name,
    const struct qmod_directors_shard_param *param);
void sharddir_delete(struct sharddir **sharddp);
void sharddir_release(struct sharddir *shardd);
void sharddir_set_param(struct sharddir *shardd,
    const struct qmod_directors_shard_param *param);
const struct qmod_directors_shard_param *sharddir_param(
    const struct sharddir *shardd);
void sharddir_debug(struct sharddir *shardd, uint32_t flags);
void sharddir_rdlock(struct sharddir *shardd);
void sharddir_wrlock(struct sharddir *shardd);
void sharddir_unlock(struct sharddir *shardd);
QCL_BOOL sharddir_any_healthy(const struct qrt_ctx *ctx,
    struct sharddir *shardd, qtim_real *changed);
QCL_BACKEND sharddir_pick_be(const struct qrt_ctx *ctx,
    struct sharddir *shardd, uint32_t key, QCL_INT alt, QCL_REAL warmup,
    QCL_BOOL rampup, QCL_ENUM healthy);

/* Configuration: 1 on success, 0 on failure. */
QCL_BOOL shardcfg_add_backend(const struct qrt_ctx *ctx,
    struct sharddir *shardd, QCL_BACKEND be, QCL_STRING ident,
    QCL_DURATION rampup, QCL_REAL weight);
QCL_BOOL shardcfg_remove_backend(const struct qrt_ctx *ctx,
    struct sharddir *shardd, QCL_BACKEND be, QCL_STRING ident);
QCL_BOOL shardcfg_clear(const struct qrt_ctx *ctx, struct sharddir *shardd);
QCL_BOOL shardcfg_reconfigure(const struct qrt_ctx *ctx,
    struct sharddir *shardd, QCL_INT replicas);
void shardcfg_set_warmup(struct sharddir *shardd, double ratio);
void shardcfg_set_rampup(struct sharddir *shardd, qtim_dur duration);
qtim_dur shardcfg_get_rampup(const struct sharddir *shardd, unsigned host);
void shardcfg_delete(struct sharddir *shardd);
void shardcfg_backend_clear(struct sharddir *shardd);

#endif /* QMOD_DIRECTORS_SHARD_DIR_H */
