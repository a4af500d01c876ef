// The manager's records of QCL programs and labels, their dependencies and
// module copies: shared by program management (mgt_qcl), the symbol files
// (mgt_symtab), the compile pipeline (mgt_qcc) and their tests.
#ifndef MGT_QCL_H_INCLUDED
#define MGT_QCL_H_INCLUDED

#include "qqueue.h"
#include "qsub.h"

struct cli;
struct qjsn;
struct qjsn_val;
struct qsb;

// A state is compared by the address of its record.
struct qclstate {
	const char		*name;
};
extern const struct qclstate QCL_STATE_COLD[1];		// "cold"
extern const struct qclstate QCL_STATE_WARM[1];		// "warm"
extern const struct qclstate QCL_STATE_AUTO[1];		// "auto"
extern const struct qclstate QCL_STATE_LABEL[1];	// "label"

struct qclprog;
struct qmodfile;

// from depends on to; vj is the symbol-file entry that made the link (not
// owned), null for a label's link to its target.
struct qcldep {
	unsigned			magic;
#define QCLDEP_MAGIC			0xa9a17dc2
	struct qclprog			*from;
	QTAILQ_ENTRY(qcldep)		lfrom;
	struct qclprog			*to;
	QTAILQ_ENTRY(qcldep)		lto;
	const struct qjsn_val		*vj;
};

// A program's use of a module copy.
struct qmoddep {
	unsigned			magic;
#define QMODDEP_MAGIC			0xc1490542
	QTAILQ_ENTRY(qmoddep)		lfrom;	// in the program's qmods
	struct qmodfile			*to;
	QTAILQ_ENTRY(qmoddep)		lto;	// in the file's qcls
};

// One copy of a module in the module cache, shared by its users.
struct qmodfile {
	unsigned			magic;
#define QMODFILE_MAGIC			0xffa1a0d5
	char				*fname;
	QTAILQ_ENTRY(qmodfile)		list;
	QTAILQ_HEAD(, qmoddep)		qcls;
};

struct qclprog {
	unsigned			magic;
#define QCLPROG_MAGIC			0x9ac09fea
	QTAILQ_ENTRY(qclprog)		list;
	char				*name;
	char				*fname;	// "qcl_<name>.<time>/qgc.so"
	unsigned			warm;
	const struct qclstate		*state;
	// 0 unstamped, -1 never cools, else when idleness started.
	double				go_cold;
	struct qjsn			*symtab;
	QTAILQ_HEAD(, qcldep)		dfrom;
	QTAILQ_HEAD(, qcldep)		dto;
	int				nto;
	int				loaded;
	QTAILQ_HEAD(, qmoddep)		qmods;
	unsigned			discard;
	QTAILQ_ENTRY(qclprog)		discard_list;
};

QTAILQ_HEAD(qclprog_head, qclprog);
QTAILQ_HEAD(qmodfile_head, qmodfile);

extern struct qclprog_head qclhead;
extern struct qmodfile_head qmodhead;
extern struct qclprog *mgt_qcl_active;
extern int qcl_count;

// Where program management meets the rest of the manager; tests put fakes
// here.  compile: the compile pipeline (mgt_QccCompile); running: whether a
// worker runs (MCH_Running); ask: one command to the worker
// (mgt_cli_askchild); mono: the monotonic clock.
struct mgt_qcl_ops {
	char	*(*compile)(struct cli *cli, struct qclprog *qp,
		    const char *name, const char *qclsrc,
		    const char *qclsrcfile, int C_flag);
	int	(*running)(void);
	int	(*ask)(unsigned *status, char **resp, const char *fmt, ...)
		    __attribute__((__format__(__printf__, 3, 4)));
	double	(*mono)(void);
};
extern struct mgt_qcl_ops mgt_qcl_ops;

// The record of that exact name, or null.
struct qclprog *mcf_qcl_byname(const char *name);
int mcf_is_label(const struct qclprog *qp);
// Records that from depends on to (which is not cold); returns the link.
struct qcldep *mgt_qcl_dep_add(struct qclprog *from, struct qclprog *to);
// Loads a program under a new name: compiled, recorded and, with a worker,
// loaded there.  0 on success; the reply carries every message.  qclsrc
// lies in writable memory: the test load, a fork readable by the jail's
// user, wipes its copy of it.
int mgt_new_qcl(struct cli *cli, const char *name, const char *qclsrc,
    const char *qclsrcfile, const char *state, int C_flag);
// One round of the poker: stamps new records, cools idle auto programs.
void mgt_qcl_poke(void);
// Deletes every record, dependents first (the manager's exit).
void mgt_qcl_delete_all(void);

// Checks and records the symbol file of a compiled program: its label
// dependencies and module copies.  0, or -1 with the reason in the reply
// and nothing recorded or copied.
int mgt_qcl_symtab(struct cli *cli, struct qclprog *qp, const char *text);
void mgt_qcl_symtab_clean(struct qclprog *qp);
// Forgets one program's module copies, removing those no one uses now.
void mgt_qcl_qmods_release(struct qclprog *qp);
// Copies a module file into the module cache; 0, or 1 with the reason in
// the reply.  An existing copy counts as present.
int mgt_qcl_cache_qmod(struct cli *cli, const char *name, const char *from,
    const char *to);
// Prints one JSON value and its children, indent spaces in, to the reply.
void mcf_qcl_qjsn_dump(struct cli *cli, const struct qjsn_val *jv,
    int indent);

// The compile pipeline: the shared object's path (owned by the caller), or
// null after a failure (reply status 106) or with the dump flag.
char *mgt_QccCompile(struct cli *cli, struct qclprog *qp, const char *name,
    const char *qclsrc, const char *qclsrcfile, int C_flag);
// Runs func(priv) as a compile step runs: in a subprocess (which drops
// its privileges itself, QJ_subproc), killed after compile_timeout, its
// output into sb (at most maxlines lines, all when negative), while the
// manager watches the worker and greets CLI sessions.  As QSUB_run_wait.
int mgt_qcc_jailed(struct qsb *sb, qsub_func_f *func, void *priv,
    const char *name, int maxlines);
// Expands a cc_command text into sb; null, or an error text.
const char *mgt_cc_expand(struct qsb *sb, const char *cmd);

#endif // MGT_QCL_H_INCLUDED
