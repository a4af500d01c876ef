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
// Stand-in bookkeeping, for the tests: descriptor marks, the highest
// descriptor in use and the number of MCH_Cli_Fail calls.
int mch_fd_marked(int fd);
extern int mgt_max_fd;
extern unsigned mch_cli_fail_count;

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

struct QCLS;

// The manager's CLI server; the worker takes it over as heritage.cls.
extern struct QCLS *mgt_cls;

// A session's close callback (the CLI server's cls_cb_f).
typedef int mgt_cli_close_f(void *priv);

// Creates mgt_cls with the logging hooks and the manager's own tables.
void mgt_cli_init_cls(void);
// Opens a session on the two descriptors (which it then owns): level 16
// and the banner when auth is set or no secret file is configured, else a
// challenge (status 107); reads and runs commands from mgt_evb.
void mgt_cli_setup(int fdi, int fdo, int auth, const char *ident,
    mgt_cli_close_f *close_func, void *priv);
// -S: publishes the path as "Arg" "-S" and checks the file can be read;
// exits 2 with a message when not.
void mgt_cli_secret(const char *S_arg);
// -T: listens on every address the argument resolves to and publishes the
// sockets as "Arg" "-T"; exits 2 with a message when none works.
void mgt_cli_telnet(const char *T_arg);
// -M: keeps a reverse CLI connection to the address; exits 2 when the
// address does not resolve.
void mgt_cli_master(const char *M_arg);
// Sends one command (fmt must end in a newline) to the worker and waits
// for its reply: 0 for status 200 or 201, else the status (300 without a
// worker channel).  *resp, when resp is given, is a malloc'ed reply text
// or null.
int mgt_cli_askchild(unsigned *status, char **resp, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
// Adopts fd as the worker's CLI channel and reads its greeting: the
// greeting's status, or 400 when none came within tmo seconds.
unsigned mgt_cli_start_child(int fd, double tmo);
// Forgets the worker's CLI channel.
void mgt_cli_stop_child(void);
// Closes every session and destroys mgt_cls.
void mgt_cli_close_all(void);
// Prints the reStructuredText reference of the CLI commands (-x cli).
void mgt_DumpRstCli(void);

/*====================================================================
 * Jails (mgt_jail, mgt_jail_unix) and the manager's segments (mgt_shmem)
 */

#endif // MGT_H_INCLUDED
