// The manager's internal interface: what its modules (start-up, CLI, jails,
// segments, child supervision) call of each other.  One section per module.
#ifndef MGT_H_INCLUDED
#define MGT_H_INCLUDED

#include <stdarg.h>
#include <sys/types.h>

#include "qmgt.h"

struct qsb;
struct cli;
struct qev_root;

/*====================================================================
 * Start-up, command line and the manager's small utilities (mgt_main)
 */

// Loudness of MGT_Complain: compared by address, printed as their text.
extern const char C_ERR[];		// "Error:"
extern const char C_INFO[];		// "Info:"
extern const char C_DEBUG[];		// "Debug:"
extern const char C_SECURITY[];		// "Security:"
extern const char C_CLI[];		// "Cli:"

// Number of -d options.
extern unsigned d_flag;
// Set with -d or -F: debug complaints also go to standard error.
extern int complain_to_stderr;
// The manager's final exit status (the child supervisor ORs bits in).
extern int exit_status;
// The manager's event loop.
extern struct qev_root *mgt_evb;
// The instance's working directory (QIN_n_Arg of -n).
extern char *workdir;
// The platform ident: comma-led pieces (",Linux,6.1,x86_64,-jnone,...").
extern struct qsb *qident;

// One row of a choice table, ended by a row with a null name.
struct choice {
	const char	*name;
	const void	*ptr;
};

// Logs a manager diagnostic at one of the five loudness levels: standard
// error ("%s %s\n") for error, info and security, for debug only with
// complain_to_stderr, never for CLI; syslog unless the qtc_mode debug bit.
// CLI messages are dropped unless syslog_cli_traffic is on.
void MGT_Complain(const char *loud, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

// The pointer of the row named exactly name; an unknown name prints
// "Error: Unknown <kind> method" and the usage hint and exits 2.
const void *MGT_Pick(const struct choice *tbl, const char *name,
    const char *kind);

// Splits "[name=]value[,value...]" into a QAV vector (slot 0 null, then the
// comma-separated words); *pname is a heap copy of the name or null.  A bad
// name, an empty named value or a parse error prints and exits 2.
char **MGT_NamedArg(const char *spec, const char **pname, const char *kind);

// The initial platform ident from uname: ",sysname,release,machine".
void mgt_BuildQident(void);
// The host name as a heap copy.
char *mgt_HostName(void);
// Sets the process title (nothing on this platform).
void mgt_ProcTitle(const char *title);
// Prints the reStructuredText reference of the log tags (-x qsl).
void mgt_DumpRstRoz(void);

/*
 * Stand-ins for modules that have not landed yet (mgt_main_standin.cc);
 * each goes when its module arrives.
 */

// Child supervision.  MCH_Running() is in mgt_standin.h.
void MCH_Init(void);
int MCH_Start_Child(void);
void MCH_Stop_Child(void);
void MCH_Cli_Fail(void);
void MCH_TrackHighFd(int fd);
void MCH_Fd_Inherit(int fd, const char *what);
// Stand-in bookkeeping of the descriptor marks, for the tests.
int mch_fd_marked(int fd);
extern int mgt_max_fd;

// Listen addresses: -a is recorded only; the count of recorded arguments.
void MAC_Arg(const char *spec);
unsigned mac_arg_count(void);
// Extensions: -E is refused.
void qext_argument(const char *arg);
void qext_copyin(struct qsb *qident);
void qext_cleanup(int do_unlink);
// Storage, hash, waiter and transport set-up: the argument is checked only
// as far as its kind and the kind is appended to qident.
void STV_Config(const char *spec);
void STV_Config_Final(void);
void HSH_config(const char *spec);
void Wait_config(const char *spec);
void XPORT_Init(void);
// QCL program management: no program can be compiled yet.
void mgt_qcl_init(void);
const char *mgt_has_qcl(void);
int mgt_push_qcls(struct cli *cli, unsigned *status, char **text);
void mgt_qcl_startup(struct cli *cli, const char *qclsrc, const char *name,
    const char *origin, int C_flag);
void mgt_DumpBuiltin(void);
// The compiler front end's language-version range (times ten).
void QCC_QCL_Range(unsigned *lo, unsigned *hi);

/*====================================================================
 * Management CLI (mgt_cli)
 */

/*====================================================================
 * Jails (mgt_jail, mgt_jail_unix) and the manager's segments (mgt_shmem)
 */

#endif // MGT_H_INCLUDED
