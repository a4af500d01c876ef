// The compile pipeline: QCL source to a loadable shared object in a
// directory of its own, through three subprocesses run one after another:
// the QCL compiler, the C compiler (cc_command through the shell) and a
// test load of the result.  Their output becomes the CLI reply.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qcc.h"
#include "qcl.h"
#include "qcli.h"
#include "qesc.h"
#include "qfil.h"
#include "qmgt.h"
#include "qsb.h"
#include "qstv.h"
#include "qsub.h"
#include "qtim.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt_qcl.h"

struct qcc_priv {
	unsigned	magic;
#define QCC_PRIV_MAGIC	0x70080cb8
	const char	*qclsrc;
	const char	*qclsrcfile;
	struct qsb	*dir;
	struct qsb	*csrcfile;
	struct qsb	*libfile;
	struct qsb	*symfile;
};

/*--------------------------------------------------------------------
 * cc_command: "%s" the C source, "%o" the shared object, "%w"
 * cc_warnings, "%d" and "%D" the default command expanded, "%n" the
 * current directory, "%%" a percent sign.  The default as it stands would
 * leave its own placeholders to the shell, which knows none of them, so
 * "%d" is expanded like "%D".
 */

static const char *
cc_expand_one(struct qsb *sb, const char *cmd, int nested)
{
	const char *p, *err;
	char *cwd;

	QCHECK_NN(cmd);
	for (p = cmd; *p != '\0'; p++) {
		if (*p != '%') {
			(void)QSB_putc(sb, *p);
			continue;
		}
		if (p[1] == '\0') {
			(void)QSB_putc(sb, '%');
			break;
		}
		switch (*++p) {
		case 's':
			(void)QSB_cat(sb, "qgc.c");
			break;
		case 'o':
			(void)QSB_cat(sb, "qgc.so");
			break;
		case 'w':
			(void)QSB_cat(sb, mgt_cc_warn != nullptr ?
			    mgt_cc_warn : "");
			break;
		case 'd':
		case 'D':
			if (nested)
				return ("recursive expansion");
			err = cc_expand_one(sb, mgt_cc_cmd_def, 1);
			if (err != nullptr)
				return (err);
			break;
		case 'n':
			cwd = getcwd(nullptr, 0);
			if (cwd == nullptr)
				return ("cannot tell the current directory");
			(void)QSB_cat(sb, cwd);
			free(cwd);
			break;
		case '%':
			(void)QSB_putc(sb, '%');
			break;
		default:
			(void)QSB_putc(sb, '%');
			(void)QSB_putc(sb, *p);
			break;
		}
	}
	return (nullptr);
}

const char *
mgt_cc_expand(struct qsb *sb, const char *cmd)
{
	const char *err;

	QCHECK_NN(sb);
	err = cc_expand_one(sb, cmd, 0);
	QCHECK_Z(QSB_finish(sb));
	return (err);
}

/*--------------------------------------------------------------------
 * The subprocesses.
 */

static void
run_qcc_qext(const char *path, void *priv)
{
	struct qcc *qcc = static_cast<struct qcc *>(priv);
	char *p;

	// The compiler runs in the program's directory.
	QCHECK(asprintf(&p, "../%s", path) > 0);
	QCC_QEXT(qcc, p);
	free(p);
}

// Whether a name the compiler was given, or the file it leads to, is a
// program file the operator keeps.
static int
run_qcc_kept(const char *fn, const char *cand)
{
	char *real;
	int r;

	if (mgt_qcl_kept_file(fn) || mgt_qcl_kept_file(cand))
		return (1);
	real = realpath(cand, nullptr);
	r = real != nullptr && mgt_qcl_kept_file(real);
	free(real);
	return (r);
}

// The first directory on the way to path that the caller may not search
// (malloc'ed), or null.
static char *
run_qcc_closed_dir(const char *path)
{
	const char *p;
	char *dir;

	for (p = strchr(path + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
		dir = strndup(path, (size_t)(p - path));
		QCHECK_NN(dir);
		if (access(dir, X_OK) != 0 && errno == EACCES)
			return (dir);
		free(dir);
	}
	return (nullptr);
}

void
mgt_qcc_read_hint(const char *fn)
{
	const struct group *gr;
	const char *user, *grp, *p, *q;
	char *cand, *dir, gid_txt[24];
	gid_t gid;

	QCHECK_NN(fn);
	if (!QJ_compiler_ids(&user, &gid))
		return;
	// Refused by name, not read.
	if (!QMGT_qcc_feature(&mgt_param, QCC_FEATURE_UNSAFE_PATH) &&
	    strchr(fn, '/') != nullptr)
		return;
	gr = getgrgid(gid);
	(void)snprintf(gid_txt, sizeof gid_txt, "%ju", (uintmax_t)gid);
	grp = gr != nullptr ? gr->gr_name : gid_txt;
	// The names the compiler tries, as it tries them: an absolute one
	// alone, a relative one below each directory of qcl_path.
	p = mgt_qcl_path != nullptr ? mgt_qcl_path : "";
	for (;;) {
		q = *fn == '/' ? nullptr : strchr(p, ':');
		if (*fn == '/')
			cand = strdup(fn);
		else if (asprintf(&cand, "%.*s/%s", q != nullptr ?
		    (int)(q - p) : (int)strlen(p), p, fn) < 0)
			cand = nullptr;
		QCHECK_NN(cand);
		if (access(cand, F_OK) == 0) {
			// The one the compiler took.
			if (access(cand, R_OK) != 0 && errno == EACCES &&
			    run_qcc_kept(fn, cand))
				printf("The QCL compiler reads program files "
				    "as user %s: give '%s' the group %s and "
				    "mode 0640 (chgrp %s '%s'; chmod 0640 "
				    "'%s')\n", user, cand, grp, grp, cand,
				    cand);
			free(cand);
			return;
		}
		if (errno == EACCES && run_qcc_kept(fn, cand)) {
			dir = run_qcc_closed_dir(cand);
			if (dir != nullptr)
				printf("The QCL compiler reads program files "
				    "as user %s, who may not search the "
				    "directory '%s' on the way to '%s': open "
				    "it to that user (chmod o+x '%s', or "
				    "chgrp %s '%s'; chmod g+x '%s')\n", user,
				    dir, cand, dir, grp, dir, dir);
			free(dir);
			free(cand);
			return;
		}
		free(cand);
		if (q == nullptr)
			return;
		p = q + 1;
	}
}

static void
run_qcc(void *priv)
{
	struct qcc_priv *qcp;
	struct qsb *sb = nullptr;
	struct stevedore *stv = nullptr;
	struct qclprog *qp;
	struct qcc *qcc;
	int i;

	QCAST_OBJ_NN(qcp, static_cast<struct qcc_priv *>(priv),
	    QCC_PRIV_MAGIC);
	QJ_subproc(JAIL_SUBPROC_QCC);
	if (chdir(QSB_data(qcp->dir))) {
		fprintf(stderr, "Cannot change to %s: %s\n",
		    QSB_data(qcp->dir), strerror(errno));
		_exit(2);
	}
	qcc = QCC_New();
	QCHECK_NN(qcc);
	QCC_Builtin_QCL(qcc, builtin_qcl);
	QCC_QCL_path(qcc, mgt_qcl_path);
	QCC_QMOD_path(qcc, mgt_qmod_path);
	QCC_Opt_err_unref(qcc,
	    QMGT_qcc_feature(&mgt_param, QCC_FEATURE_ERR_UNREF));
	QCC_Opt_allow_inline_c(qcc,
	    QMGT_qcc_feature(&mgt_param, QCC_FEATURE_ALLOW_INLINE_C));
	QCC_Opt_unsafe_path(qcc,
	    QMGT_qcc_feature(&mgt_param, QCC_FEATURE_UNSAFE_PATH));
	qext_iter(run_qcc_qext, qcc);
	while (STV__iter(&stv))
		QCC_Predef(qcc, "QCL_STEVEDORE", stv->ident);
	QTAILQ_FOREACH(qp, &qclhead, list)
		if (mcf_is_label(qp))
			QCC_Predef(qcc, "QCL_QCL", qp->name);
	i = QCC_Compile(qcc, &sb, qcp->qclsrc, qcp->qclsrcfile, "qgc.c",
	    "qgc.sym");
	if (sb != nullptr) {
		(void)QSB_finish(sb);
		if (QSB_len(sb) > 0)
			fputs(QSB_data(sb), stdout);
	}
	if (i != 0 && qcp->qclsrc == nullptr)
		mgt_qcc_read_hint(qcp->qclsrcfile);
	(void)fflush(stdout);
	_exit(i == 0 ? 0 : 2);
}

static void
run_cc(void *priv)
{
	struct qcc_priv *qcp;
	const char *err;
	struct qsb *sb;

	QCAST_OBJ_NN(qcp, static_cast<struct qcc_priv *>(priv),
	    QCC_PRIV_MAGIC);
	QJ_subproc(JAIL_SUBPROC_CC);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	err = mgt_cc_expand(sb, mgt_cc_cmd);
	if (err != nullptr) {
		fprintf(stderr, "cc_command: %s\n", err);
		_exit(1);
	}
	if (chdir(QSB_data(qcp->dir))) {
		fprintf(stderr, "Cannot change to %s: %s\n",
		    QSB_data(qcp->dir), strerror(errno));
		_exit(1);
	}
	(void)umask(027);
	(void)execl("/bin/sh", "/bin/sh", "-c", QSB_data(sb),
	    static_cast<char *>(nullptr));
	fprintf(stderr, "Cannot run /bin/sh: %s\n", strerror(errno));
	_exit(1);
}

static void
run_dlopen(void *priv)
{
	struct qcc_priv *qcp;
	int i;

	QCAST_OBJ_NN(qcp, static_cast<struct qcc_priv *>(priv),
	    QCC_PRIV_MAGIC);
	// The program's source (a start file only root may read, among
	// others) is the compiler's business, not the loader's: its copy of
	// the manager's memory, readable by its user, keeps none of it.
	if (qcp->qclsrc != nullptr)
		explicit_bzero(const_cast<char *>(qcp->qclsrc),
		    strlen(qcp->qclsrc));
	QJ_subproc(JAIL_SUBPROC_QCLLOAD);
	i = QCL_TestLoad(QSB_data(qcp->libfile));
	(void)fflush(stderr);
	_exit(i == 0 ? 0 : 1);
}

/*--------------------------------------------------------------------
 * One compilation.
 */

// While a step runs the manager answers no command, but a worker that
// dies is still replaced as soon as at other times, and a CLI session
// opened meanwhile is greeted; both at level LOW, as in the event loop.
static void
mgt_qcc_wait(void *priv)
{
	(void)priv;
	QJ_master(JAIL_MASTER_LOW);
	MCH_Watch();
	mgt_cli_greet_waiting();
	QJ_master(JAIL_MASTER_SYSTEM);
}

// What a step says quotes files the jail's user may write (the generated
// source the C compiler reads among them) and reaches root's terminal and
// log: with its control characters escaped.
int
mgt_qcc_jailed(struct qsb *sb, qsub_func_f *func, void *priv,
    const char *name, int maxlines)
{
	struct qsb *out;
	int r;

	out = QSB_new_auto();
	QCHECK_NN(out);
	{
		qj_level lvl(JAIL_MASTER_SYSTEM);
		r = QSUB_run_wait(out, func, priv, name, maxlines,
		    mgt_compile_timeout, "compile_timeout", mgt_qcc_wait,
		    nullptr);
	}
	QCHECK_Z(QSB_finish(out));
	(void)QESC_Bcat(sb, QSB_data(out), (size_t)QSB_len(out),
	    QESC_KEEP_TAB | QESC_KEEP_NL);
	QSB_destroy(&out);
	return (r);
}

static struct qsb *
mgt_qcc_name(const char *fmt, const char *a, const char *b)
{
	struct qsb *sb;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	(void)QSB_printf(sb, fmt, a, b);
	QCHECK_Z(QSB_finish(sb));
	return (sb);
}

// Removes what the compilation left (files as the jail's user, whose
// directory it is by now); status 1 after a failure also takes the shared
// object and the directory.  made 0: there is no directory.
static void
mgt_qcc_fini(struct qcc_priv *qcp, int status, int made = 1)
{
	QCHECK_OBJ_NN(qcp, QCC_PRIV_MAGIC);
	if (made && !QMGT_debug(&mgt_param, DBG_QCL_KEEP)) {
		QJ_unlink(QSB_data(qcp->csrcfile), status);
		QJ_unlink(QSB_data(qcp->symfile), status);
		if (status) {
			QJ_unlink(QSB_data(qcp->libfile), 1);
			QJ_rmdir(QSB_data(qcp->dir));
		}
	}
	QSB_destroy(&qcp->dir);
	QSB_destroy(&qcp->csrcfile);
	QSB_destroy(&qcp->libfile);
	QSB_destroy(&qcp->symfile);
	qcp->magic = 0;
}

static void
mgt_qcc_failed(struct cli *cli)
{
	QCLI_Out(cli, "QCL compilation failed");
	QCLI_SetResult(cli, CLIS_PARAM);
}

// The most of a generated file the manager reads: far beyond any program,
// and no sparse file of the jail's makes it ask for all its memory.
#define QCC_READ_MAX	(64 << 20)

// A file of the compilation, whole, or null with errno set.  The jail's
// user owns the directory and may have put anything under the name: a
// link (to /proc/self/fd/N, the manager's own descriptors) is not
// followed, a FIFO or a device not read.
static char *
mgt_qcc_read(const char *fn)
{
	char *p;
	int fd, e;

	QJ_master(JAIL_MASTER_LOW);
	fd = open(fn, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
	    O_CLOEXEC);
	if (fd < 0)
		return (nullptr);
	// The jail's user may change its size while it is read.
	p = QFIL_readfd_max(fd, QCC_READ_MAX, nullptr);
	e = errno;
	(void)close(fd);
	errno = e;
	return (p);
}

// Appends a file of the compilation whole; 0, or 1 with a message.
static int
mgt_qcc_cat(struct qsb *sb, const char *fn)
{
	char *p;

	p = mgt_qcc_read(fn);
	if (p == nullptr) {
		(void)QSB_printf(sb, "Cannot read %s: %s\n", fn,
		    strerror(errno));
		return (1);
	}
	(void)QESC_Bcat(sb, p, strlen(p), QESC_KEEP_TAB | QESC_KEEP_NL);
	explicit_bzero(p, strlen(p));
	free(p);
	return (0);
}

char *
mgt_QccCompile(struct cli *cli, struct qclprog *qp, const char *name,
    const char *qclsrc, const char *qclsrcfile, int C_flag)
{
	struct qcc_priv qcp[1];
	struct qsb *sb;
	char *p, *r;
	int status = 0;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	QCHECK_NN(name);
	QCHECK_NN(qclsrcfile);
	memset(qcp, 0, sizeof qcp);
	qcp->magic = QCC_PRIV_MAGIC;
	qcp->qclsrc = qclsrc;
	qcp->qclsrcfile = qclsrcfile;
	qcp->dir = QSB_new_auto();
	QCHECK_NN(qcp->dir);
	(void)QSB_printf(qcp->dir, "qcl_%s.%.6f", name, QTIM_real());
	QCHECK_Z(QSB_finish(qcp->dir));
	qcp->csrcfile = mgt_qcc_name("%s/%s", QSB_data(qcp->dir), "qgc.c");
	qcp->libfile = mgt_qcc_name("%s/%s", QSB_data(qcp->dir), "qgc.so");
	qcp->symfile = mgt_qcc_name("%s/%s", QSB_data(qcp->dir), "qgc.sym");

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	// The empty files the jailed steps write, made with the directory.
	static const char * const files[] = { "qgc.c", "qgc.so", nullptr };
	if (QJ_make_progdir(QSB_data(qcp->dir), "QCL", files, sb)) {
		mgt_qcc_fini(qcp, 1, 0);
		QCHECK_Z(QSB_finish(sb));
		QCLI_Out(cli, "%s", QSB_data(sb));
		QSB_destroy(&sb);
		mgt_qcc_failed(cli);
		return (nullptr);
	}

	if (status == 0)
		status = mgt_qcc_jailed(sb, run_qcc, qcp, "QCC-compiler", -1);

	// -C shows the source; --check (MGT_C_CHECK) only the messages.
	if (status == 0 && C_flag == MGT_C_DUMP) {
		if (mgt_qcc_cat(sb, QSB_data(qcp->csrcfile)) == 0) {
			(void)QSB_cat(sb, "/* EXTERNAL SYMBOL TABLE\n");
			(void)mgt_qcc_cat(sb, QSB_data(qcp->symfile));
			(void)QSB_cat(sb, "*/\n");
		}
	}

	if (status == 0)
		status = mgt_qcc_jailed(sb, run_cc, qcp, "C-compiler", 10);

	if (status == 0)
		status = mgt_qcc_jailed(sb, run_dlopen, qcp, "dlopen", 10);

	// One call: the generated source of -C arrives whole, even beyond
	// the reply limit.
	QCHECK_Z(QSB_finish(sb));
	if (QSB_len(sb) > 0)
		QCLI_Out(cli, "%s", QSB_data(sb));
	QSB_destroy(&sb);

	if (status != 0 || C_flag) {
		mgt_qcc_fini(qcp, 1);
		if (status != 0)
			mgt_qcc_failed(cli);
		return (nullptr);
	}

	p = mgt_qcc_read(QSB_data(qcp->symfile));
	if (p == nullptr) {
		QCLI_Out(cli, "Cannot read %s: %s\n", QSB_data(qcp->symfile),
		    strerror(errno));
		status = 1;
	} else if (mgt_qcl_symtab(cli, qp, p)) {
		status = 1;
	}
	free(p);
	if (status != 0) {
		mgt_qcc_fini(qcp, 1);
		mgt_qcc_failed(cli);
		return (nullptr);
	}
	r = strdup(QSB_data(qcp->libfile));
	QCHECK_NN(r);
	mgt_qcc_fini(qcp, 0);
	return (r);
}

void
mgt_DumpBuiltin(void)
{
	printf("%s\n", builtin_qcl);
}
