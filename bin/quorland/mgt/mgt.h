// The manager's internal interface: what its modules (start-up, CLI, jails,
// segments, child supervision) call of each other.  One section per module.
#ifndef MGT_H_INCLUDED
#define MGT_H_INCLUDED

#include <stdarg.h>
#include <sys/types.h>

#include "qca.h"
#include "qev.h"
#include "qmgt.h"

struct qsb;
struct cli;
struct qev_root;

/*====================================================================
 * Start-up, command line and the manager's small utilities (mgt_main)
 */

// Printed after every error in the command line's arguments, before the
// manager exits with status 2.
extern const char usage_hint[];		// "(-? gives usage)\n"

// Prints "Error: " and the formatted message, then the usage hint, on
// standard error and exits 2: the end of every bad argument.
#define ARGV_ERR(...)							\
	do {								\
		fprintf(stderr, "Error: " __VA_ARGS__);			\
		fputs(usage_hint, stderr);				\
		exit(2);						\
	} while (0)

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

// Starts an event in mgt_evb watching fd for fd_flags (fd -1: none) or
// firing after timeout seconds (0: none), calling cb with priv set; returns
// it. Failure asserts.
struct qev *MGT_EvStart(const char *name, int fd, unsigned fd_flags,
    double timeout, qev_cb_f *cb, void *priv);
// The instance's working directory (QIN_n_Arg of -n).
extern char *workdir;
// A descriptor of it, once it was found to be the manager's own (before:
// AT_FDCWD).  Root reaches every name in it through this, never by path.
extern int workdir_fd;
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
// CLI messages are dropped unless syslog_cli_traffic is on. When standard
// error is the journal's stream (JOURNAL_STREAM) and the message goes to
// syslog, it does not go to standard error as well: the journal records
// both.
void MGT_Complain(const char *loud, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

// Why the worker could not use the defence key file at path: "missing",
// "short" (under its 32 bytes) or "unreadable"; nullptr when it can.
const char *MGT_DefenceKeyProblem(const char *path);

// The pointer of the row named exactly name; an unknown name prints
// "Error: Unknown <kind> method" and the usage hint and exits 2.
const void *MGT_Pick(const struct choice *tbl, const char *name,
    const char *kind);

// Splits "[name=]value[,value...]" into a QAV vector (slot 0 null, then the
// comma-separated words); *pname is a heap copy of the name or null.  A bad
// name, an empty named value or a parse error prints and exits 2.
char **MGT_NamedArg(const char *spec, const char **pname, const char *kind);

// Ends one operation on the start-up reply record: a failure prints
// "Error:\n%s\n" and exits 2, anything else said is printed as
// "Warnings:\n%s\n"; the record is then empty for the next operation.
void mgt_cli_check(struct cli *cli);

// The initial platform ident from uname: ",sysname,release,machine".
void mgt_BuildQident(void);
// The host name as a heap copy.
char *mgt_HostName(void);
// Sets the process title (nothing on this platform).
void mgt_ProcTitle(const char *title);
// The environment every subprocess that runs as a jail's user (the
// worker, the test load, the compilers, the removal of a tree, the checks
// of files) starts with (QJ_subproc): PATH as below, TZ and every variable whose name begins with
// MGT_ENV_PASS_PREFIX, as the manager has them; nothing else.
#define MGT_ENV_PATH \
	"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
#define MGT_ENV_PASS_PREFIX	"QUORLAN_"
// Notes where the environment the manager was started with lies; called
// first thing in main.
void MGT_EnvironNote(void);
// In a forked subprocess: wipes every string of the manager's environment
// and sets the one above.
void MGT_ChildEnviron(void);
// Prints the reStructuredText reference of the log tags (-x qsl).
void mgt_DumpRstRoz(void);

/*
 * Hash set-up (hash/mgt_hash.cc).
 */

// Hash set-up from the -h argument: picks the hash method (heritage.hash),
// hands it the arguments after the kind and appends the kind to qident.
// Bad input is reported on stderr and exits 2.
void HSH_config(const char *spec);

/*====================================================================
 * QCL programs (mgt_qcl) and the compile pipeline (mgt_qcc); their records
 * are in mgt_qcl.h.
 */

// Once, after storage set-up: the poker timer, the exit clean-up and the
// qcl.* commands.
void mgt_qcl_init(void);
// Why no worker can start ("No QCL loaded", "No active QCL"), or null.
const char *mgt_has_qcl(void);
// Loads every program and label into a worker that has just greeted, in
// dependency order, then names the active program: 0, or 1 with the
// failing command's status and malloc'ed reply text.
int mgt_push_qcls(struct cli *cli, unsigned *status, char **text);
// The C_flag of a start-up compile: -C (the reply gets the C source) or
// --check (only the compilers' messages); either way nothing is kept.
#define MGT_C_DUMP	1
#define MGT_C_CHECK	2
// Before any worker runs: compiles a -f or -b program under name (null:
// "boot<n>") and makes it active; with C_flag (MGT_C_DUMP or MGT_C_CHECK)
// the program is compiled as for a start and not kept.  origin names the
// source in messages.
void mgt_qcl_startup(struct cli *cli, const char *qclsrc, const char *name,
    const char *origin, int C_flag);
// Prints the built-in program (-x builtin).
void mgt_DumpBuiltin(void);
// The program files an operator keeps: the start's -f files (as found and
// resolved) and the names qcl.load loaded from.  Only for these does a
// refused read get advice on opening them to the compiler's user.
void mgt_qcl_keep_file(const char *path);
int mgt_qcl_kept_file(const char *path);
// In a process with the compiler's ids: when fn (a name as qcl.load takes
// it) is a kept program file the compiler's user may not read, or whose
// directory it may not search, prints how to open it on standard output.
void mgt_qcc_read_hint(const char *fn);

/*====================================================================
 * Waiter choice (waiter/mgt_waiter)
 */

// Takes the -W argument (null: the default, epoll) and sets the waiter the
// worker's pools use; an unknown name prints and exits 2.
void Wait_config(const char *spec);

/*====================================================================
 * Listening sockets (mgt_acceptor)
 */

// Parses one -a argument ("[name=]address[,protocol][,user=..,group=..,
// mode=..]"), binds a socket per address it resolves to and appends them
// to heritage.socks, marked for the worker; any error prints and exits 2.
void MAC_Arg(const char *spec);
// The number of -a arguments taken so far.
unsigned mac_arg_count(void);
// Closes and binds again every socket of heritage.socks, in order, after a
// worker has gone; failures are logged.  0, or the largest error number.
int MAC_reopen_sockets(void);

/*====================================================================
 * Extensions (mgt_extension)
 */

// Takes one -E argument ("path[,...]") and opens the file; a bad argument
// or a file that cannot be opened prints and exits 2.
void qext_argument(const char *arg);
// Once, in the working directory with "qext_cache" made: copies every
// extension to "qext_cache/<base name>,<8 random letters>.so" and appends
// ",-E<base name>" to the ident.
void qext_copyin(struct qsb *ident);
// Calls func with each cached copy's path, in -E order.
typedef void qext_iter_f(const char *path, void *priv);
void qext_iter(qext_iter_f *func, void *priv);
// In a freshly forked worker: loads every copy with global symbols; one
// that does not load prints "Error: Cannot load -E <path>: <reason>" and
// ends the worker with status 1.
void qext_load(void);
// Forgets the copies, removing them when do_unlink is set.
void qext_cleanup(int do_unlink);

/*====================================================================
 * Child supervision (mgt_child)
 */

// Registers status, start, stop, pid, panic.show and panic.clear.
void MCH_Init(void);
// Launches the worker without a CLI caller: 0 when it runs afterwards,
// else 2.
int MCH_Start_Child(void);
// Stops a starting or running worker and reaps it; nothing otherwise.
void MCH_Stop_Child(void);
// Non-zero while a worker process exists.
int MCH_Running(void);
// The worker did not answer on its CLI: a starting or running one is sent
// SIGQUIT, which makes it write a panic report and end.
void MCH_Cli_Fail(void);
// For a manager held up by something else (a compile step): logs what the
// worker wrote, and reaps a worker that has gone, starting another when
// auto_restart is on, as the worker's output listener does.
void MCH_Watch(void);
// Raises mgt_max_fd to fd (> 0).
void MCH_TrackHighFd(int fd);
// With what (a marker name) marks fd to stay open in the worker, without
// unmarks it.
void MCH_Fd_Inherit(int fd, const char *what);
// Whether fd is marked; the highest descriptor the manager knows of; the
// number of MCH_Cli_Fail calls (for the tests).
int mch_fd_marked(int fd);
extern int mgt_max_fd;
extern unsigned mch_cli_fail_count;
// In a new worker: every open descriptor above 2 that is not marked is
// pointed at /dev/null, so it keeps its number but not the manager's file.
void mch_child_fds(void);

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
// exits 2 with a message when not.  wd_name is the file's name in the
// working directory when it is the manager's own (opened through
// workdir_fd, never through a link), null for a file -S named.  No byte
// read from it stays in the manager's memory.
void mgt_cli_secret(const char *S_arg, const char *wd_name);
// The name of the secret the manager makes without -S.
#define MGT_SECRET_NAME		"_.secret"
// The largest -S file read: a secret is a line or a few hundred bytes.
#define MGT_SECRET_MAX		(1 << 20)
// -T: listens on every address the argument resolves to and publishes the
// sockets as "Arg" "-T"; exits 2 with a message when none works.
void mgt_cli_telnet(const char *T_arg);
// For a manager busy with one command (a compile step): accepts what waits
// on the -T sockets and greets each new session (banner or challenge); its
// commands are read once the manager is back in its event loop.
void mgt_cli_greet_waiting(void);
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

// Privilege levels of the manager (QJ_master).
enum jail_master_e {
	JAIL_MASTER_LOW = 0,		// the normal state
	JAIL_MASTER_SYSTEM = 1,		// subprocesses and system commands
	JAIL_MASTER_FILE = 2,		// files of the working directory
	JAIL_MASTER_STORAGE = 3,	// storage files
	JAIL_MASTER_PRIVPORT = 4,	// binding listening sockets
	JAIL_MASTER_KILL = 5,		// signalling the worker
};

// What a forked subprocess becomes for good (QJ_subproc).
enum jail_subproc_e {
	JAIL_SUBPROC_QCC = 6,		// configuration compiler
	JAIL_SUBPROC_CC = 7,		// C compiler
	JAIL_SUBPROC_QCLLOAD = 8,	// test load of a compiled program
	JAIL_SUBPROC_WORKER = 9,	// the worker
};

// Purposes of an open file whose mode and owner the jail sets (QJ_fix_fd).
enum jail_fixfd_e {
	JAIL_FIXFD_FILE = 0,
	JAIL_FIXFD_QSMMGT = 1,		// manager segment directory (root's)
	JAIL_FIXFD_QSMWRK = 2,		// worker segment files
	JAIL_FIXFD_DIR = 3,		// a program directory, handed over
};

// init gets the sub-arguments after the jail's name (a null-terminated word
// list) or null for the automatic choice; 0 accepts the jail.
typedef int jail_init_f(char **args);
typedef void jail_master_f(enum jail_master_e level);
typedef void jail_subproc_f(enum jail_subproc_e kind);
// Creates a directory; 0 on success; msg, when given, receives the
// failure text.
typedef int jail_make_dir_f(const char *dname, const char *what,
    struct qsb *msg);
// Gives the working directory, open on dfd and found to be the manager's
// own, what the jail's users need of it; at level FILE.  0, or the errno
// of what the directory refused (an immutable one, a read-only mount).
typedef int jail_workdir_f(int dfd);
typedef void jail_fixfd_f(int fd, enum jail_fixfd_e what);
// Which of the jail's users uid is, as the kind of subprocess that runs
// with its ids; 0 when it is none of them.
typedef int jail_owner_kind_f(uid_t uid, enum jail_subproc_e *kind);

// One jail implementation; the last four slots are optional.
struct jail_tech {
	unsigned		magic;
#define JAIL_TECH_MAGIC		0x4d00fa4d
	const char		*name;
	jail_init_f		*init;
	jail_master_f		*master;
	jail_subproc_f		*subproc;
	jail_workdir_f		*make_workdir;
	jail_make_dir_f		*make_subdir;
	jail_fixfd_f		*fixfd;
	jail_owner_kind_f	*owner_kind;
};

extern const struct jail_tech jail_tech_unix;
extern const struct jail_tech jail_tech_none;
// The unix jail's worker user (the jail user when there is no other).
const char *qju_worker_user(void);
// Makes the worker dumpable again, for its cores.
void qju_worker_cores(void);
// The unix jail's user and its login group: the QCL compiler's identity.
void qju_reader(const char **user, gid_t *gid);

// Chooses the jail once: arg is the last -j value ("name[,sub,...]") or
// null for the first jail that accepts; bad arguments print and exit 2.
// Appends ",-j<name>" to qident.
void QJ_Init(const char *arg);
// Sets the manager's privileges to a level through the active jail.
void QJ_master(enum jail_master_e level);
// Drops privileges for good in a forked subprocess of a kind: every
// forked subprocess that runs as a jail's user goes through here.  It
// starts with an environment of its own (MGT_ChildEnviron) and, holding a
// copy of the manager's memory, is left not dumpable, so its user can
// neither attach to it nor read its memory or environment; a subprocess
// that execs gets a fresh image, dumpable again.
void QJ_subproc(enum jail_subproc_e kind);
// In the worker, once it holds nothing of root's (the manager keeps no
// secret where a fork copies it): dumpable again, for its cores.
void QJ_worker_cores(void);
// Creates the working directory, or takes an existing one only when it is
// a directory (not a link) of the manager's own user that nobody else may
// write; changes into it, keeps it open in workdir_fd and checks that it
// can hold executable files; returns 0; every failure prints and exits 2.
// Ends at level LOW.
int QJ_make_workdir(const char *dname);
// What the manager's exit does last, after the drain of trees set aside
// (and before the jail's word to a sanitizer); one, set after QJ_Init.
typedef void qj_last_exit_f(void);
void QJ_AtLastExit(qj_last_exit_f *func);
// Creates a subdirectory of the working directory for a purpose (a text
// for messages); 0 on success, 1 with the reason in msg (or logged when msg
// is null).  Ends at level LOW.
int QJ_make_subdir(const char *dname, const char *what, struct qsb *msg);
// Creates a program directory of the working directory afresh (an existing
// one is refused) with the empty files named in the null-terminated list,
// and only then hands it to the jail's user: until that moment only root
// may write in it, so no name in it can lead root elsewhere.  0; 1 when
// the directory, 2 when a file could not be made, with the reason in msg
// and nothing left behind.  Ends at level LOW.
int QJ_make_progdir(const char *dname, const char *what,
    const char * const *files, struct qsb *msg);
// Removes a file of a directory the jail's user owns (a program directory,
// the module cache), as the jail's user: root never removes a name where
// the jail may have put something else.  Failures (a missing file too,
// unless ignore_missing) are printed on standard error.
void QJ_unlink(const char *path, int ignore_missing);
// Removes an empty directory of the working directory at level FILE;
// failures are printed.
void QJ_rmdir(const char *dname);
// Removes a name of the working directory, a directory with all it
// holds.  A directory is renamed aside ("_.removing.<pid>.<n>") at once,
// so the name is free when this returns; what is inside is removed by a
// subprocess with the ids of the directory's owner (the jail's or the
// worker's user; root only for a directory only root could ever write,
// left by a manager without a jail), the emptied directory by root.  In
// the manager, once its event loop exists, that runs beside the loop, one
// tree at a time, and at exit for all that remain; elsewhere before this
// returns.  A tree not emptied within compile_timeout stays aside, logged,
// and is tried again at the next removal and by the next manager (the
// first removal of each manager looks for them).  A missing name is fine.
// 0, or 1 with the reason logged when the name could not be freed.
int QJ_remove_tree(const char *dname);
// Sets mode and owner of an open file for a purpose, when the jail does.
void QJ_fix_fd(int fd, enum jail_fixfd_e what);
// Under a jail that drops privileges: the user the QCL compiler reads
// program files as and its group, and 1; else 0.
int QJ_compiler_ids(const char **user, gid_t *gid);
// Tells the operator at start which user the worker will run as, and why
// it keeps the manager's own user when no jail drops it.
void QJ_ReportWorkerUser(void);

#ifdef __cplusplus
// Holds the manager at a jail level for one scope and returns to LOW when
// the scope ends, whichever way it ends.
struct qj_level {
	explicit qj_level(enum jail_master_e level) noexcept
	{
		QJ_master(level);
	}
	~qj_level() noexcept
	{
		QJ_master(JAIL_MASTER_LOW);
	}
	qj_level(const qj_level &) = delete;
	qj_level &operator=(const qj_level &) = delete;
};
#endif

// Creates the manager's segment directory "_.qsm_mgt" in the working
// directory afresh and its segment writer (heritage.proc_qsmw); the
// directories are removed at the manager's exit unless qtc_mode is set.
void mgt_SHM_Init(void);
// Publishes a copy of size bytes of data as a segment of a category with
// ident as its id; returns the segment.
void *mgt_SHM_static_alloc(const void *data, ssize_t size,
    const char *category, const char *ident);
// Before each worker launch: a fresh worker segment directory
// "_.qsm_child" (heritage.qsm_fd, marked for the worker), and the "Params"
// (a copy of mgt_param, heritage.param) and "Panic" (heritage.panic_str)
// segments.  0, or -1 with the reason logged when the old directory could
// not be set aside or the new one made.
int mgt_SHM_ChildNew(void);
// After a worker has gone: closes heritage.qsm_fd, removes "_.qsm_child"
// unless the qtc_mode debug bit is set, frees "Params" and "Panic".
void mgt_SHM_ChildDestroy(void);

#endif // MGT_H_INCLUDED
