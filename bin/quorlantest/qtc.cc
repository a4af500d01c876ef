// The interpreter of the test child: set-up of one test, the tokenizer and
// dispatcher every actor's sub-language runs on, the macro store, and the
// reset that ends every test.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qav.h"
#include "qfil.h"
#include "qrnd.h"
#include "qtc.h"

// Runs one test script and returns its result. exec_file opens the log, defines the directory
// macros and passes the script to parse_string, which splits it into words, expands macro
// references and calls the handler from the log's own table or the global one; a loop block goes
// through parse_string again. Once qtc_error or qtc_stop is set, no further command starts.
// fail_out then calls the handlers in both tables to reset and settles the result.
std::atomic<int> qtc_error;
std::atomic<int> qtc_stop;
pthread_t qtc_thread;
std::atomic<int> ign_unknown_macro;
struct qtclog *vltop;
const char *tfn;

#define QTC_ROW(n) { #n, cmd_##n },
const struct cmds top_cmds[] = {
	QTC_TOP_CMDS(QTC_ROW)
	{ nullptr, nullptr }
};
const struct cmds global_cmds[] = {
	QTC_GLOBAL_CMDS(QTC_ROW)
	{ nullptr, nullptr }
};
#undef QTC_ROW

/* Macro store --------------------------------------------------------*/

struct macro {
	uint32_t	magic;
#define MACRO_MAGIC	0x803423e3
	struct macro	*next;
	char		*name;
	char		*val;
	macro_f		*func;
};

static struct macro *macro_list;
// Address of the pointer that ends the list: macro_list itself while empty, otherwise the last
// entry's next. Appending needs no walk, but removal must keep this up to date.
static struct macro **macro_tail = &macro_list;
static pthread_mutex_t macro_mtx = PTHREAD_MUTEX_INITIALIZER;

// Compares length and bytes, so b needs no NUL when e is given. With other threads running, the
// caller must hold macro_mtx for as long as it uses the result.
static struct macro *
macro_get(const char *b, const char *e)
{
	struct macro *m;
	size_t l = e == nullptr ? strlen(b) : pdiff(b, e);

	for (m = macro_list; m != nullptr; m = m->next) {
		QCHECK_OBJ_NN(m, MACRO_MAGIC);
		if (strlen(m->name) == l && !memcmp(m->name, b, l))
			return (m);
	}
	return (nullptr);
}

// Formats a value outside every lock: a value that is too long is an
// assertion failure, which must not happen with macro_mtx held.
static char *
macro_fmt(const char *fmt, va_list ap)
{
	char buf[2048], *val;
	int n;

	QCHECK_NN(fmt);
	// vsnprintf returns the full length even when it cuts the text, so a value of 2048 bytes or
	// more fails instead of being stored short.
	n = vsnprintf(buf, sizeof buf, fmt, ap);
	QCHECK(n >= 0 && n < (int)sizeof buf);
	val = strdup(buf);
	QCHECK_NN(val);
	return (val);
}

// Takes over val (heap text); exactly one of func and val is given.
static struct macro *
macro_def_int(const char *name, macro_f *func, char *val)
{
	struct macro *m;

	QCHECK((func == nullptr) != (val == nullptr));
	m = macro_get(name, nullptr);
	if (m == nullptr) {
		m = static_cast<struct macro *>(calloc(1, sizeof *m));
		QCHECK_NN(m);
		m->magic = MACRO_MAGIC;
		m->name = strdup(name);
		QCHECK_NN(m->name);
		*macro_tail = m;
		macro_tail = &m->next;
	}
	// A redefined macro keeps its place in the list. free accepts NULL, so it may also change
	// between text and function.
	free(m->val);
	m->val = val;
	m->func = func;
	return (m);
}

// Takes no lock, unlike macro_def, so it must run before other threads use the store.
void
extmacro_def(const char *name, macro_f *func, const char *fmt, ...)
{
	char *val = nullptr;
	va_list ap;

	if (func == nullptr) {
		va_start(ap, fmt);
		val = macro_fmt(fmt, ap);
		va_end(ap);
	} else {
		QCHECK(fmt == nullptr);
	}
	(void)macro_def_int(name, func, val);
}

void
macro_walk(void (*fn)(const char *name, const char *val))
{
	for (struct macro *m = macro_list; m != nullptr; m = m->next)
		fn(m->name, m->val);
}

// Instance s1 and name port give s1_port. Defining, removing and testing share this, so they agree
// on the key.
static void
macro_name(char *buf, size_t len, const char *instance, const char *name)
{
	int n;

	if (instance != nullptr)
		n = snprintf(buf, len, "%s_%s", instance, name);
	else
		n = snprintf(buf, len, "%s", name);
	QCHECK(n >= 0 && n < (int)len);
}

void
macro_def(struct qtclog *vl, const char *instance, const char *name,
    const char *fmt, ...)
{
	char buf1[256], *val;
	struct macro *m;
	va_list ap;

	macro_name(buf1, sizeof buf1, instance, name);
	va_start(ap, fmt);
	val = macro_fmt(fmt, ap);
	va_end(ap);
	// Held through the log call, as another thread could otherwise redefine the macro and free
	// m->val while it is printed.
	qtc_lock lk(&macro_mtx);
	m = macro_def_int(buf1, nullptr, val);
	qtc_log(vl, 4, "macro def %s=%s", buf1, m->val);
}

void
macro_undef(struct qtclog *vl, const char *instance, const char *name)
{
	char buf1[256];
	struct macro *m, **pm;

	macro_name(buf1, sizeof buf1, instance, name);
	qtc_lock lk(&macro_mtx);
	for (pm = &macro_list; (m = *pm) != nullptr; pm = &m->next) {
		if (strcmp(m->name, buf1))
			continue;
		if (!qtc_stop)
			qtc_log(vl, 4, "macro undef %s", buf1);
		*pm = m->next;
		// When the last entry goes, pm becomes the end of the list. Otherwise the next definition
		// would be linked through freed memory.
		if (macro_tail == &m->next)
			macro_tail = pm;
		free(m->name);
		free(m->val);
		m->magic = 0;
		free(m);
		break;
	}
}

int
macro_isdef(const char *instance, const char *name)
{
	char buf1[256];

	macro_name(buf1, sizeof buf1, instance, name);
	qtc_lock lk(&macro_mtx);
	return (macro_get(buf1, nullptr) != nullptr);
}

// Appends the value for the text inside the braces. It is split at commas: av[0] is the parser's
// error slot, av[1] the name, and arguments follow.
void
macro_cat(struct qtclog *vl, struct qsb *qsb, const char *b, const char *e)
{
	struct macro *m;
	const char *err = nullptr;
	char **av, *retval = nullptr;
	int ac, found;

	QCHECK_NN(qsb);
	if (e == nullptr)
		e = strchr(b, '\0');
	av = QAV_ParseTxt(b, e, &ac, ARGS_COMMA);
	QCHECK_NN(av);
	if (av[0] != nullptr) {
		err = av[0];
		QAV_Free(av);
		qtc_fatal(vl, "Macro ${%.*s} parsing failed: %s",
		    (int)pdiff(b, e), b, err);
	}
	QCHECK(ac >= 2);

	{
		// A function macro runs under the lock: it must define nothing.
		qtc_lock lk(&macro_mtx);
		m = macro_get(av[1], nullptr);
		found = m != nullptr;
		if (m != nullptr && m->func != nullptr) {
			retval = m->func(ac, av, &err);
			if (retval == nullptr)
				QCHECK_NN(err);
		} else if (m != nullptr) {
			// ac includes av[0] and the name, so 2 means no arguments. The copy is made under the
			// lock because macro_undef may free the original later.
			if (ac == 2) {
				retval = strdup(m->val);
				QCHECK_NN(retval);
			} else {
				err = "macro does not take arguments";
			}
		}
	}
	QAV_Free(av);

	if (err != nullptr)
		qtc_fatal(vl, "Macro ${%.*s} failed: %s",
		    (int)pdiff(b, e), b, err);
	if (!found) {
		if (ign_unknown_macro) {
			QSB_printf(qsb, "${%.*s}", (int)pdiff(b, e), b);
			return;
		}
		qtc_fatal(vl, "Macro ${%.*s} not found", (int)pdiff(b, e), b);
	}
	QCHECK_NN(retval);
	QSB_cat(qsb, retval);
	free(retval);
}

// Replaces references from left to right. Values are not scanned again, so a reference inside a
// value stays as text. The caller owns the result.
struct qsb *
macro_expand(struct qtclog *vl, const char *text)
{
	// Freed if a failing reference ends the thread.
	qtc_qsb_holder h{ QSB_new_auto() };
	struct qsb *qsb = h.qsb;
	const char *p, *q;

	QCHECK_NN(qsb);
	while (*text != '\0') {
		p = strstr(text, "${");
		if (p == nullptr) {
			QSB_cat(qsb, text);
			break;
		}
		QSB_bcat(qsb, text, p - text);
		// The first closing brace ends the reference, so references cannot nest; without one the
		// rest is plain text.
		q = strchr(p, '}');
		if (q == nullptr) {
			QSB_cat(qsb, p);
			break;
		}
		macro_cat(vl, qsb, p + 2, q);
		text = q + 1;
	}
	QCHECK_Z(QSB_finish(qsb));
	// Passes ownership to the caller; otherwise the holder would free the buffer on return.
	h.qsb = nullptr;
	return (qsb);
}

struct qsb *
macro_expandf(struct qtclog *vl, const char *fmt, ...)
{
	struct qsb *qsb, *r;
	va_list ap;

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	va_start(ap, fmt);
	QSB_vprintf(qsb, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(qsb));
	r = macro_expand(vl, QSB_data(qsb));
	QSB_destroy(&qsb);
	return (r);
}

/* Tokenizer and dispatcher -------------------------------------------*/

// Spec copies and expanded tokens stay until the test child exits, since
// handlers keep pointers into them; the list keeps them reachable.
struct kept {
	struct kept	*next;
	void		*p;
};
static std::atomic<struct kept *> kept_list;

static void *
keep(void *p)
{
	struct kept *k;

	QCHECK_NN(p);
	k = static_cast<struct kept *>(malloc(sizeof *k));
	QCHECK_NN(k);
	k->p = p;
	k->next = kept_list.load();
	// A failed exchange loads the current head into k->next, so the retry links to what another
	// thread has just added.
	while (!kept_list.compare_exchange_weak(k->next, k))
		continue;
	return (p);
}

static const struct cmds *
find_cmd(const struct cmds *tbl, const char *name)
{
	if (tbl == nullptr)
		return (nullptr);
	for (; tbl->name != nullptr; tbl++)
		if (!strcmp(tbl->name, name))
			return (tbl);
	return (nullptr);
}

// parse_string has expanded the block together with the count, so a macro in it keeps its value
// from before the first round.
static void
run_loop(struct qtclog *vl, void *priv, char *const *av)
{
	unsigned n, m;

	if (av[1] == nullptr || av[2] == nullptr)
		qtc_fatal(vl, "loop needs a count and a block");
	n = (unsigned)strtoul(av[1], nullptr, 0);
	for (m = 0; m < n && !qtc_error && !qtc_stop; m++) {
		qtc_log(vl, 4, "Loop #%u", m);
		parse_string(vl, priv, av[2]);
	}
}

// Works on a copy because words are unescaped and ended in place. A quoted word must close on its
// line, while a brace block may span several.
void
parse_string(struct qtclog *vl, void *priv, const char *spec)
{
	char *token_s[QTC_MAX_TOKENS], *token_e[QTC_MAX_TOKENS];
	char *buf, *e, *p, *q, *f, c;
	const struct cmds *cp;
	struct qsb *exp;
	int nest, tn, i;

	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	QCHECK_NN(spec);
	buf = static_cast<char *>(keep(strdup(spec)));
	e = strchr(buf, '\0');
	for (p = buf; p < e; p++) {
		if (qtc_error || qtc_stop)
			break;
		if (isspace((unsigned char)*p))
			continue;
		if (*p == '#') {
			for (; *p != '\0' && *p != '\n'; p++)
				continue;
			if (*p == '\0')
				break;
			continue;
		}

		q = strchr(p, '\n');
		if (q == nullptr)
			q = e;
		if (q - p > 60)
			qtc_log(vl, 2, "=== %.60s...", p);
		else
			qtc_log(vl, 2, "=== %.*s", (int)(q - p), p);

		f = p;
		tn = 0;
		while (p < e) {
			QCHECK(tn < QTC_MAX_TOKENS);
			if (*p == '\n')
				break;
			if (isspace((unsigned char)*p)) {
				p++;
				continue;
			}
			if (*p == '\\' && p[1] == '\n') {
				p += 2;
				continue;
			}
			if (*p == '"') {
				// q writes while p reads, so escapes shrink the word in place.
				token_s[tn] = ++p;
				q = p;
				for (; *p != '"'; p++) {
					QCHECK(*p != '\0');
					if (*p == '\n')
						qtc_fatal(vl, "Unterminated quoted "
						    "string in line: %*.*s",
						    (int)(p - f), (int)(p - f), f);
					if (*p != '\\') {
						*q++ = *p;
						continue;
					}
					i = QAV_BackSlash(p, &c);
					if (i == 0)
						qtc_fatal(vl, "Invalid backslash "
						    "escape in line: %*.*s",
						    (int)(p - f + 1),
						    (int)(p - f + 1), f);
					p += i - 1;
					*q++ = c;
				}
				token_e[tn++] = q;
				p++;
			} else if (*p == '{') {
				// The depth over {a {b} c} goes 1, 2, 1, 0, and the word is the text between the
				// outer braces. Quotes in a block do not hide braces from the count.
				nest = 0;
				token_s[tn] = p + 1;
				for (; p < e; p++) {
					if (*p == '{')
						nest++;
					else if (*p == '}' && --nest == 0)
						break;
				}
				QCHECK(*p == '}');
				token_e[tn++] = p++;
			} else {
				token_s[tn] = p;
				for (; p < e && !isspace((unsigned char)*p); p++)
					continue;
				token_e[tn++] = p;
			}
		}
		QCHECK(tn < QTC_MAX_TOKENS);
		token_s[tn] = nullptr;
		// A lone line continuation leaves a line without a word.
		if (tn == 0) {
			if (p >= e)
				break;
			continue;
		}
		// Words are ended after the whole line is split, since the NUL may replace the newline
		// that stopped the scan. The outer loop steps over it because it is bounded by e, not by a
		// NUL.
		for (i = 0; token_s[i] != nullptr; i++) {
			*token_e[i] = '\0';
			if (strstr(token_s[i], "${") == nullptr)
				continue;
			exp = static_cast<struct qsb *>(
			    keep(macro_expand(vl, token_s[i])));
			if (qtc_error)
				return;
			token_s[i] = QSB_data(exp);
			token_e[i] = strchr(token_s[i], '\0');
		}

		if (!strcmp(token_s[0], "loop")) {
			run_loop(vl, priv, token_s);
			continue;
		}
		// The log's own command wins over a global one of the same name, and loop is taken before
		// both.
		cp = find_cmd(vl->cmds, token_s[0]);
		if (cp == nullptr)
			cp = find_cmd(global_cmds, token_s[0]);
		if (cp == nullptr)
			qtc_fatal(vl, "Unknown command: \"%s\"", token_s[0]);
		cp->cmd(token_s, priv, vl);
	}
}

/* One test -----------------------------------------------------------*/

static void
reset_cmds(const struct cmds *cmd)
{
	// Null arguments ask a handler to reset, so every handler in these tables must accept them.
	for (; cmd->name != nullptr; cmd++)
		cmd->cmd(nullptr, nullptr, nullptr);
}

int
fail_out(void)
{
	static std::atomic<int> once;
	int old_err, z = 0;

	// A failure in a reset handler can lead back here, and the resets must not start again.
	if (once++) {
		qtc_log(vltop, 1, "failure during reset");
		return (qtc_error);
	}
	// Merged back below, so a handler that clears qtc_error while resetting cannot hide an earlier
	// failure.
	old_err = qtc_error;
	(void)qtc_stop.compare_exchange_strong(z, 1);
	qtc_log(vltop, 1, "RESETTING after %s", tfn);
	reset_cmds(global_cmds);
	reset_cmds(top_cmds);
	qtc_error |= old_err;
	if (qtc_error)
		qtc_log(vltop, 1, "TEST %s FAILED", tfn);
	else
		qtc_log(vltop, 1, "TEST %s completed", tfn);
	// The exchange above changes qtc_stop just from 0 to 1, so a higher value survives and gives 1
	// here.
	if (qtc_stop > 1)
		return (1);
	return (qtc_error);
}

static pthread_mutex_t qtc_qrnd_mtx = PTHREAD_MUTEX_INITIALIZER;

static void
qtc_qrnd_lock(void)
{
	QPTOK(pthread_mutex_lock(&qtc_qrnd_mtx));
}

static void
qtc_qrnd_unlock(void)
{
	QPTOK(pthread_mutex_unlock(&qtc_qrnd_mtx));
}

static void
log_extmacro(const char *name, const char *val)
{
	if (val != nullptr)
		qtc_log(vltop, 4, "extmacro def %s=%s", name, val);
	else
		qtc_log(vltop, 4, "extmacro def %s(...)", name);
}

// Changes the signal handling, working directory and globals of the process, and fail_out resets
// once, so a process can run one test.
int
exec_file(const char *fn, const char *script, const char *tmpdir,
    char *logbuf, unsigned loglen)
{
	struct qsb *qsb;
	const char *p;
	FILE *f;

	(void)signal(SIGPIPE, SIG_IGN);

	QRND_Lock = qtc_qrnd_lock;
	QRND_Unlock = qtc_qrnd_unlock;
	QRND_SeedAll();

	tfn = fn;
	qtc_loginit(logbuf, loglen);
	vltop = qtc_logopen("top");
	QCHECK_NN(vltop);
	qtc_log_set_cmd(vltop, top_cmds);
	qtc_log(vltop, 1, "TEST %s starting", fn);

	macro_walk(log_extmacro);

	// Builds the directory of fn before the chdir below. With pwd /src, tests/a gives /src/tests
	// and a gives /src; /t/a gives /t, and /a leaves nothing, which becomes /. A relative fn needs
	// the pwd macro defined beforehand.
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	if (*fn != '/')
		macro_cat(vltop, qsb, "pwd", nullptr);
	p = strrchr(fn, '/');
	// An absolute name brings its own leading "/".
	if (p != nullptr) {
		if (*fn != '/')
			QSB_putc(qsb, '/');
		QSB_bcat(qsb, fn, p - fn);
	}
	if (QSB_len(qsb) == 0)
		QSB_putc(qsb, '/');
	QCHECK_Z(QSB_finish(qsb));
	macro_def(vltop, nullptr, "testdir", "%s", QSB_data(qsb));
	QSB_destroy(&qsb);

	QCHECK_Z(chdir(tmpdir));
	macro_def(vltop, nullptr, "tmpdir", "%s", tmpdir);
	// The id is the last part of tmpdir, which must therefore contain a slash and not end in one.
	p = strrchr(tmpdir, '/');
	QCHECK_NN(p);
	p++;
	QCHECK(*p != '\0');
	macro_def(vltop, nullptr, "qtcid", "%s", p);

	f = fopen("INFO", "w");
	QCHECK_NN(f);
	QCHECK(fprintf(f, "Test case: %s\n", fn) > 0);
	QCHECK_Z(fclose(f));

	qtc_stop = 0;
	qtc_thread = pthread_self();
	parse_string(vltop, nullptr, script);
	return (fail_out());
}
