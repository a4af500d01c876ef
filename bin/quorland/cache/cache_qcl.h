// A loaded program as the worker keeps it; compiled programs and modules see
// it only as an opaque pointer. Also the records behind holds and
// directors, and what the program, hold, director and command units share.
#ifndef CACHE_QCL_H
#define CACHE_QCL_H

#include <stdint.h>

#include "qlck.h"
#include "qqueue.h"
#include "qrt.h"

struct cli;
struct cli_proto;
struct qcldir;
struct qclref;
struct qdi_ahealth;
struct qfilter;
struct qsb;

QTAILQ_HEAD(qfilter_head, qfilter);

// A temperature: five constant records, always compared by address.
struct qcltemp {
	const char		*name;
	uint32_t		is_warm;
	uint32_t		is_cold;
};

// One loaded program, or a label (no dlh and conf, state "label").
struct qcl {
	uint32_t			magic;
#define QCL_MAGIC			0x214188f2
	QTAILQ_ENTRY(qcl)		list;
	void				*dlh;
	const struct QCL_conf		*conf;
	char				state[8];
	char				*loaded_name;
	uint32_t			busy;
	uint32_t			discard;
	const struct qcltemp		*temp;
	QTAILQ_HEAD(, qcldir)		director_list;
	QTAILQ_HEAD(, qclref)		ref_list;
	int32_t				nrefs;
	struct qcl			*label;
	int32_t				nlabels;
	struct qfilter_head		filters;
};

// One named hold on a program.
struct qclref {
	uint32_t			magic;
#define QCLREF_MAGIC			0x47fb6848
	struct qcl			*qcl;
	QTAILQ_ENTRY(qclref)		list;
	char				*desc;
};

// The registry record behind a director handle.
struct qcldir {
	uint32_t			magic;
#define QCLDIR_MAGIC			0xbf726c7d
	int32_t				refcnt;
	// Written under dlck, read without it too: atomics.
	uint32_t			flags;
#define QCLDIR_F_STATIC			0x1U
	struct lock			dlck;
	struct director			*dir;
	struct qcl			*qcl;
	const struct qdi_methods	*methods;
	QTAILQ_ENTRY(qcldir)		list;
	// Both read and written without a lock: atomics.
	const struct qdi_ahealth	*admin_health;
	qtim_real			health_changed;
	char				*cli_name;
};

extern const struct qcltemp QCL_TEMP_INIT[1];
extern const struct qcltemp QCL_TEMP_COLD[1];
extern const struct qcltemp QCL_TEMP_WARM[1];
extern const struct qcltemp QCL_TEMP_BUSY[1];
extern const struct qcltemp QCL_TEMP_COOLING[1];

QTAILQ_HEAD(qcl_list, qcl);

// Programs and labels in load order; CLI thread only.
extern struct qcl_list qcl_head;
// Guards qcl_active, every busy, director_list, ref_list and nrefs.
extern struct lock qcl_mtx;
// The task-private slots of what runs on the CLI thread.
extern struct qrt_privs cli_task_privs;

// The temperature is changed on the CLI thread and read anywhere.
static inline const struct qcltemp *
qcl_temp(const struct qcl *qcl)
{
	return (__atomic_load_n(&qcl->temp, __ATOMIC_ACQUIRE));
}

static inline void
qcl_temp_set(struct qcl *qcl, const struct qcltemp *t)
{
	__atomic_store_n(&qcl->temp, t, __ATOMIC_RELEASE);
}

// The active program or label; read without the lock on purpose.
struct qcl *qcl_active_get(void);
// Under qcl_mtx: makes a program or label the active one.
void qcl_active_set(struct qcl *qcl);

// Accepts a file name and a buffer for the reasons it cannot be used;
// returns a new record holding the opened program, or null.
struct qcl *QCL_Open(const char *fn, struct qsb *msg);
// Accepts the address of a record from QCL_Open; closes and frees it.
void QCL_Close(struct qcl **qclp);

// CLI thread: the first record of that name not discarded, or null.
struct qcl *qcl_find(const char *name);
// CLI thread: sends an event to the program; *msgp (null on entry) gets the
// message buffer of LOAD and WARM. Returns non-zero when the event failed.
int qcl_send_event(struct qcl *qcl, enum qcl_event_e ev, struct qsb **msgp);
// CLI thread: applies a state argument ('0' or '1', then an optional state
// word). 0 on success; otherwise *msgp (null on entry) says why.
int qcl_set_state(struct qcl *qcl, const char *state, struct qsb **msgp);
// CLI thread: a program's directors get DISCARD and must all leave.
void qcl_KillBackends(struct qcl *qcl);

// Whether a director's name may become part of a counter-set name.
int qcldir_name_ok(const char *name);

// CLI thread: the one CLI context, with a fresh message buffer when msg is
// non-zero, else writing to the CLI log. Released before taken again.
struct qrt_ctx *QCL_Get_CliCtx(int msg);
// Gives the CLI context back; returns its finished message buffer or null.
struct qsb *QCL_Rel_CliCtx(struct qrt_ctx **ctxp);

// The seven program commands.
extern struct cli_proto qcl_cmds[];

// Adds and removes the count of labels and programs mirrored in the main
// counters; the program units keep them in step.
void qcl_count(int n_qcl, int n_avail, int n_discard);

#endif /* CACHE_QCL_H */
