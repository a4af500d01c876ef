/* The test driver's interpreter, test log, job-runner globals and shared
 * helpers: what every actor of a QTC test script builds on. */
#ifndef QTC_H
#define QTC_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

#include "qas.h"
#include "qsb.h"
#include "qtc_cmds.h"

struct qtclog;

/* A handler gets the command word and its arguments (NULL-terminated), the
 * caller's priv and the context's log; av NULL (priv and vl NULL) asks it to
 * stop and free every instance it owns. */
typedef void cmd_f(char *const *av, void *priv, struct qtclog *vl);

struct cmds {
	const char	*name;
	cmd_f		*cmd;
};

/* argv[0] is NULL, argv[1] the macro's name, then its arguments; returns
 * heap text, or NULL with *err set. */
typedef char *macro_f(int argc, char *const *argv, const char **err);

struct qtclog {
	uint32_t		magic;
#define QTCLOG_MAGIC		0x82731202
	char			*id;
	struct qsb		*qsb;
	pthread_mutex_t		mtx;
	/* 1 while a line is being built: the assertion hook must not try to
	 * log on this log then. */
	std::atomic<int>	act;
	const struct cmds	*cmds;
};

/* Lock held for a scope. Forced unwinding (pthread_exit, cancellation) runs
 * the destructor, so a failing thread never leaves a mutex locked. A thread
 * about to fail on the script's thread, where failing resets and exits
 * without unwinding, calls unlock() first. */
class qtc_lock {
public:
	explicit qtc_lock(pthread_mutex_t *m) : m_(m) { lock(); }
	~qtc_lock() {
		if (held_)
			(void)pthread_mutex_unlock(m_);
	}
	qtc_lock(const qtc_lock &) = delete;
	qtc_lock &operator=(const qtc_lock &) = delete;
	void lock() {
		QPTOK(pthread_mutex_lock(m_));
		held_ = true;
	}
	void unlock() {
		held_ = false;
		QPTOK(pthread_mutex_unlock(m_));
	}
	pthread_mutex_t *mutex() const { return (m_); }
private:
	pthread_mutex_t	*m_;
	bool		held_ = false;
};

/* Closes an actor thread's log however the thread ends, unwinding too. */
struct qtc_log_holder {
	struct qtclog	*vl;
	~qtc_log_holder();
};

/* Destroys a string buffer still held when the thread unwinds. */
struct qtc_qsb_holder {
	struct qsb	*qsb;
	~qtc_qsb_holder() {
		if (qsb != nullptr)
			QSB_destroy(&qsb);
	}
};

/* Interpreter --------------------------------------------------------*/

#define QTC_MAX_TOKENS		200

extern std::atomic<int> qtc_error;	/* 0, or 2 once a level-0 line was written */
extern std::atomic<int> qtc_stop;	/* 0 running, 1 resetting, 2 skip */
extern pthread_t qtc_thread;
extern std::atomic<int> ign_unknown_macro;
extern struct qtclog *vltop;
extern const char *tfn;
extern const struct cmds top_cmds[];
extern const struct cmds global_cmds[];

#define QTC_DECL_CMD(n) cmd_f cmd_##n;
QTC_TOP_CMDS(QTC_DECL_CMD)
QTC_GLOBAL_CMDS(QTC_DECL_CMD)
#undef QTC_DECL_CMD

int exec_file(const char *fn, const char *script, const char *tmpdir,
    char *logbuf, unsigned loglen);
void parse_string(struct qtclog *vl, void *priv, const char *spec);
int fail_out(void);

void extmacro_def(const char *name, macro_f *func, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
void macro_def(struct qtclog *vl, const char *instance, const char *name,
    const char *fmt, ...) __attribute__((__format__(__printf__, 4, 5)));
void macro_undef(struct qtclog *vl, const char *instance, const char *name);
int macro_isdef(const char *instance, const char *name);
struct qsb *macro_expand(struct qtclog *vl, const char *text);
struct qsb *macro_expandf(struct qtclog *vl, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));
void macro_cat(struct qtclog *vl, struct qsb *qsb, const char *b,
    const char *e);
/* Calls fn(name, value or NULL for a function macro) for every macro in
 * definition order, without taking the lock (before any thread exists). */
void macro_walk(void (*fn)(const char *name, const char *val));

/* Test log -----------------------------------------------------------*/

/* Fails on vl with "Missing argument for OPTION" unless av[1] .. av[n] are
 * there (av[0] is the option). */
void qtc_need_args(struct qtclog *vl, char *const *av, int n);
void qtc_loginit(char *buf, unsigned buflen);
struct qtclog *qtc_logopen(const char *fmt, ...)
    __attribute__((__format__(__printf__, 1, 2)));
void qtc_logclose(struct qtclog *vl);
void qtc_log_set_cmd(struct qtclog *vl, const struct cmds *cmds);
void qtc_log(struct qtclog *vl, int lvl, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
void qtc_fatal(struct qtclog *vl, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3), __noreturn__));
void qtc_dump(struct qtclog *vl, int lvl, const char *pfx, const char *str,
    int len);
void qtc_hexdump(struct qtclog *vl, int lvl, const char *pfx,
    const void *bytes, int len);
/* The clock the log stamps lines with; tests replace it. */
extern double (*qtc_log_clock)(void);

/* Job runner ---------------------------------------------------------*/

extern double qtc_maxdur;
extern int iflg;
extern int leave_temp;
extern char *qmod_path;
extern struct qsb *params_qsb;
extern char *default_listen_addr;

int qtc_main(int argc, char **argv);
char *macro_func_date(int argc, char *const *argv, const char **err);
char *macro_func_string(int argc, char *const *argv, const char **err);

/* Shared helpers -----------------------------------------------------*/

void qtc_expect(struct qtclog *vl, const char *olhs, const char *lhs,
    const char *cmp, const char *orhs, const char *rhs);
void qtc_wait4(struct qtclog *vl, pid_t pid, int expect_status,
    int expect_signal, int allow_core);
void *qtc_record(struct qtclog *vl, int fd, struct qsb *qsb);
struct qsb *qtc_hex_to_bin(struct qtclog *vl, const char *text);
/* Cancels an actor's thread (the caller joins it). */
void qtc_cancel(pthread_t tp);
/* A pattern compiled without options and with JIT, or NULL with the
 * engine's error text in err and the offset in *erroffset. */
struct qre *qtc_re_compile(const char *pattern, char *err, size_t errlen,
    int *erroffset);

#endif /* QTC_H */
