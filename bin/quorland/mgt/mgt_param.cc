// The manager's parameter engine: the sorted parameter list, start-up
// initialisation, set/reset/protect, the param.* CLI commands and the dump.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "qas.h"
#include "qav.h"
#include "qcli.h"
#include "qcls.h"
#include "qqueue.h"
#include "qsb.h"
#include "qtcp.h"
#include "qclicmd.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

// Holds the manager's parameters as table rows, a name-sorted list over those rows, and this
// master block of values. Start-up adds the rows, adjusts default and limit texts for the host and
// the install prefix, then runs the texts through the rows' tweak functions, which also leaves
// every implemented non-alias parameter at its default. Later sets and resets go through the same
// tweak functions and, once a shared segment exists, the whole block is copied there for the
// worker. The show commands render values through the tweaks and compare them with the default
// texts, so those texts must be in rendered form first.
struct params mgt_param;
char *mgt_cc_cmd;
char *mgt_cc_cmd_def;
char *mgt_cc_warn;
char *mgt_qcl_path;
char *mgt_qmod_path;
double mgt_compile_timeout;

// Every row names a field, a global or (aliases) nothing; the rows must be
// the kinds the block's field widths were laid out for.
#define PARAM_BITLINE(U, l, d)	"\n\t" #l "\t" d
// Rows are filled by position: the macro takes the default before the limits, while the struct
// wants minimum, maximum, then default. A change to the field order of struct parspec must be
// repeated here. The trailing nulls mean that no heap text is owned yet.
#define PARAM_ROW(nm, tw, pv, df, mn, mx, un, fl, mnr, mxr, dfr, ds)	\
	{ #nm, tw, pv, mn, mx, df, ds, fl, un, mnr, mxr, dfr,		\
	  nullptr, nullptr, nullptr },
// Writable on purpose: start-up replaces default and limit texts, alias rows get their target
// stored in priv, and protecting a parameter sets a flag in its row. The closing row's null name
// is what stops mcf_add_params.
struct parspec mgt_parspec[] = {
#include "mgt/mgt_param_tbl.h"
	{ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
	  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
};
#undef PARAM_ROW

// Compile-time check that each row's field has the width its tweak writes.
// The tweak is matched as a template argument: comparing function addresses
// is not a constant expression once the compiler may instrument them.
template <tweak_t *TW> constexpr size_t param_width = sizeof(unsigned);
// A tweak without a specialisation here counts as writing an unsigned. A new tweak that writes
// another type needs its own line, or the check below compares against the wrong width.
template <> constexpr size_t param_width<tweak_bytes> = sizeof(ssize_t);
template <> constexpr size_t param_width<tweak_double> = sizeof(double);
template <> constexpr size_t param_width<tweak_duration> = sizeof(double);
template <> constexpr size_t param_width<tweak_timeout> = sizeof(double);
template <> constexpr size_t param_width<tweak_poolparam> =
    sizeof(struct poolparam);
template <> constexpr size_t param_width<tweak_string> = sizeof(char *);
template <> constexpr size_t param_width<tweak_storage> = sizeof(char *);
// For bit sets the width is that of the whole array in the block, so a row that points at a
// different set of another size fails to compile.
template <> constexpr size_t param_width<tweak_debug> =
    sizeof mgt_param.debug_bits;
template <> constexpr size_t param_width<tweak_experimental> =
    sizeof mgt_param.experimental_bits;
template <> constexpr size_t param_width<tweak_feature> =
    sizeof mgt_param.feature_bits;
template <> constexpr size_t param_width<tweak_qcc_feature> =
    sizeof mgt_param.qcc_feature_bits;
template <> constexpr size_t param_width<tweak_qsl_mask> =
    sizeof mgt_param.qsl_mask;
// An alias row has no storage of its own and passes a null pointer, which the nullptr_t overload
// below also counts as zero bytes.
template <> constexpr size_t param_width<tweak_alias> = 0;
template <typename T> static constexpr size_t
param_sizeof(T *)
{
	return (sizeof(T));
}
static constexpr size_t
param_sizeof(std::nullptr_t)
{
	return (0);
}
// Expands the table a second time, now into one assertion per row; a mismatch stops the build with
// the parameter's name as the message.
#define PARAM_ROW(nm, tw, pv, df, mn, mx, un, fl, mnr, mxr, dfr, ds)	\
	static_assert(param_width<tw> == param_sizeof(pv), #nm);
#include "mgt/mgt_param_tbl.h"
#undef PARAM_ROW
#undef PARAM_BITLINE

// The note texts start with two newlines because they are printed straight after a description
// that has no trailing newline; mcf_wrap passes the newlines through, which gives a blank line
// between them.
static const char TYPE_TIMEOUT_TEXT[] =
    "\n\nNB: This parameter can be disabled with the value \"never\".";
static const char OBJ_STICKY_TEXT[] =
    "\n\nNB: This parameter is evaluated only when objects are created. "
    "To change it for all objects, restart or ban everything.";
static const char DELAYED_EFFECT_TEXT[] =
    "\n\nNB: This parameter may take quite some time to take (full) effect.";
static const char MUST_RESTART_TEXT[] =
    "\n\nNB: This parameter will not take any effect until the "
    "child process has been restarted.";
static const char MUST_RELOAD_TEXT[] =
    "\n\nNB: This parameter will not take any effect until the "
    "QCL programs have been reloaded.";
static const char EXPERIMENTAL_TEXT[] =
    "\n\nNB: We do not know yet if it is a good idea to change "
    "this parameter, or if the default value is even sensible. "
    "Caution is advised, and feedback is most welcome.";
static const char WIZARD_TEXT[] =
    "\n\nNB: Do not change this parameter, unless a developer tell "
    "you to do so.";
static const char PROTECTED_TEXT[] =
    "\n\nNB: This parameter is protected and can not be changed.";
static const char ONLY_ROOT_TEXT[] =
    "\n\nNB: This parameter only works if quorland is run as root.";
static const char NOT_IMPLEMENTED_TEXT[] =
    "\n\nNB: This parameter depends on a feature which is not available"
    " on this platform.";
// Used by the reST dump alone; it has no entry in mcf_notes, so long show and the JSON flags do
// not mention it.
static const char PLATFORM_DEPENDENT_TEXT[] =
    "\n\nNB: This parameter depends on a feature which is not available"
    " on all platforms.";
static const char BUILD_OPTIONS_TEXT[] =
    "\n\nNB: The actual default value for this parameter depends on the"
    " Quorlan build environment and options.";

// Notes of long show, in the order they are printed.
static const struct {
	// A row with several flags gets several notes, in table order rather than in flag value order.
	// The JSON output walks the same table and prints the short names.
	unsigned	flag;
	const char	*text;
	const char	*json;
} mcf_notes[] = {
	{ OBJ_STICKY,		OBJ_STICKY_TEXT,	"obj_sticky" },
	{ DELAYED_EFFECT,	DELAYED_EFFECT_TEXT,	"delayed_effect" },
	{ EXPERIMENTAL,		EXPERIMENTAL_TEXT,	"experimental" },
	{ MUST_RELOAD,		MUST_RELOAD_TEXT,	"must_reload" },
	{ MUST_RESTART,		MUST_RESTART_TEXT,	"must_restart" },
	{ WIZARD,		WIZARD_TEXT,		"wizard" },
	{ PROTECTED,		PROTECTED_TEXT,		"protected" },
	{ ONLY_ROOT,		ONLY_ROOT_TEXT,		"only_root" },
	{ BUILD_OPTIONS,	BUILD_OPTIONS_TEXT,	"build_options" },
};

// Flag names of the dump, in their order ("timeout" comes from the tweak).
static const struct {
	unsigned	flag;
	const char	*name;
} mcf_dump_flags[] = {
	{ DELAYED_EFFECT,	"delayed" },
	{ MUST_RESTART,		"must_restart" },
	{ MUST_RELOAD,		"must_reload" },
	{ EXPERIMENTAL,		"experimental" },
	{ WIZARD,		"wizard" },
	{ ONLY_ROOT,		"only_root" },
	{ OBJ_STICKY,		"obj_sticky" },
};

// A list node refers to its table row and does not copy it, so the rows must outlive the list, and
// a change made through mcf_findpar is seen by all the commands.
struct plist {
	unsigned		magic;
#define PLIST_MAGIC		0xbfc3ea16
	QTAILQ_ENTRY(plist)	list;
	struct parspec		*spec;
};

// Kept in strcmp order of the names by mcf_add_params; the show commands and the dump rely on that
// for their output order.
static QTAILQ_HEAD(, plist) phead = QTAILQ_HEAD_INITIALIZER(phead);
// Column where values start in the short listing: the longest name added so far plus one, so at
// least one space follows each name.
static int margin2;

// Layout of long show in columns: the left margin, the column that text is wrapped before, and the
// extra indent of tabbed item lists.
static const int margin1 = 8;
static const int wrap_at = 72;
static const int tab0 = 3;

/*--------------------------------------------------------------------*/

struct parspec *
mcf_findpar(const char *name)
{
	struct plist *pl;

	QCHECK_NN(name);
	QTAILQ_FOREACH(pl, &phead, list) {
		QCHECK_OBJ_NN(pl, PLIST_MAGIC);
		if (!strcmp(pl->spec->name, name))
			return (pl->spec);
	}
	return (nullptr);
}

// Returns null for an ordinary parameter. An alias row starts with a null priv and gets its target
// in mcf_wash_all, so before that step an alias also gives null here.
static const struct parspec *
mcf_alias_target(const struct parspec *pp)
{
	if (pp->func != tweak_alias)
		return (nullptr);
	return ((const struct parspec *)(const void *)pp->priv);
}

// Insertion sort into the shared list. Table mistakes (a description with trailing white space, or
// a name used twice) end the process at once, so they show on the first start after the table was
// edited.
void
mcf_add_params(struct parspec *ps)
{
	struct plist *pl, *pl2;
	size_t l;
	int i;

	QCHECK_NN(ps);
	for (; ps->name != nullptr; ps++) {
		QCHECK_NN(ps->func);
		QCHECK_NN(ps->descr);
		l = strlen(ps->descr);
		if (l > 0 && isspace((unsigned char)ps->descr[l - 1])) {
			fprintf(stderr,
			    "Param->descr has trailing space: %s\n", ps->name);
			exit(4);
		}
		pl = static_cast<struct plist *>(calloc(1, sizeof *pl));
		QCHECK_NN(pl);
		pl->magic = PLIST_MAGIC;
		pl->spec = ps;
		QTAILQ_FOREACH(pl2, &phead, list) {
			i = strcmp(pl2->spec->name, ps->name);
			if (i == 0) {
				fprintf(stderr, "Duplicate param: %s\n",
				    ps->name);
				exit(4);
			}
			// The first larger name marks the place: with "a" and "c" listed, "b" goes in before
			// "c". If the loop runs out, pl2 is null and the new name is the largest, so it goes
			// to the tail.
			if (i > 0) {
				QTAILQ_INSERT_BEFORE(pl2, pl, list);
				break;
			}
		}
		if (pl2 == nullptr)
			QTAILQ_INSERT_TAIL(&phead, pl, list);
		if ((int)strlen(ps->name) + 1 > margin2)
			margin2 = (int)strlen(ps->name) + 1;
	}
}

/*--------------------------------------------------------------------*/

static void
mcf_replace(struct parspec *pp, enum mcf_which_e which, char *txt)
{
	switch (which) {
	case MCF_DEFAULT:
		// The row owns its dyn text and def merely points at it. The table's own string literal is
		// never freed, because the dyn pointer is null until the first replacement.
		free(pp->dyn_def);
		pp->dyn_def = txt;
		pp->def = txt;
		break;
	case MCF_MINIMUM:
		free(pp->dyn_min);
		pp->dyn_min = txt;
		pp->min = txt;
		break;
	case MCF_MAXIMUM:
		free(pp->dyn_max);
		pp->dyn_max = txt;
		pp->max = txt;
		break;
	default:
		QWRONG("MCF_ParamConf which");
	}
}

// Changes the text of a default or limit, not the parameter's current value. The value follows
// when mcf_wash_all applies the default, so start-up makes these calls before washing. The
// parameter must exist.
void
MCF_ParamConf(enum mcf_which_e which, const char *param, const char *fmt, ...)
{
	struct parspec *pp;
	struct qsb *qsb;
	va_list ap;
	char *txt;

	pp = mcf_findpar(param);
	QCHECK_NN(pp);
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	va_start(ap, fmt);
	(void)QSB_vprintf(qsb, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(qsb));
	// Format before freeing: the arguments may point at the old text.
	txt = strdup(QSB_data(qsb));
	QCHECK_NN(txt);
	QSB_destroy(&qsb);
	mcf_replace(pp, which, txt);
}

/*--------------------------------------------------------------------
 * TCP keepalive defaults.  A host tuned beyond the rows' limits must not
 * stop start-up, so a probed value is clamped into the row's range.
 */

static double
mcf_limit(const char *txt, double dflt)
{
	char *e;
	double d;

	if (txt == nullptr)
		return (dflt);
	errno = 0;
	d = strtod(txt, &e);
	// Takes plain numbers only: "100" gives 100, while "10s" leaves the "s" unread and yields
	// dflt, as do an empty text and a number out of double's range.
	if (errno != 0 || e == txt || *e != '\0')
		return (dflt);
	return (d);
}

// The fallback covers a probe that failed or gave nothing positive, and it is not clamped. A
// positive probe is: with a row maximum of 100, a probed 200 becomes a default of 100. It runs
// before washing, so the limits are still the texts as the table spells them.
void
mcf_keepalive_default(const char *param, int probed, unsigned fallback)
{
	const struct parspec *pp;
	double lo, hi, v;

	pp = mcf_findpar(param);
	QCHECK_NN(pp);
	if (probed <= 0) {
		v = fallback;
	} else {
		v = probed;
		lo = mcf_limit(pp->min, 0);
		hi = mcf_limit(pp->max, (double)UINT_MAX);
		if (v < lo)
			v = lo;
		if (v > hi)
			v = hi;
	}
	MCF_ParamConf(MCF_DEFAULT, param, "%u", (unsigned)v);
}

static int
mcf_sockopt(int fd, int opt)
{
	socklen_t l;
	int i;

	i = 0;
	l = sizeof i;
	// Zero stands for failure, which mcf_keepalive_default answers with its fallback.
	if (getsockopt(fd, IPPROTO_TCP, opt, &i, &l) != 0)
		return (0);
	return (i);
}

void
MCF_TcpParams(void)
{
	const char *err = nullptr;
	int fd;

	// A fresh listening socket on a port the system picks carries the host's keepalive defaults;
	// it exists just to be asked for them and is closed afterwards.
	fd = QTCP_listen_on(":0", nullptr, 10, &err);
	if (fd < 0) {
		fprintf(stderr, "Error: Could not probe TCP keepalives: %s",
		    err != nullptr ? err : "");
		fprintf(stderr, "(-? gives usage)\n");
		exit(2);
	}
	mcf_keepalive_default("tcp_keepalive_time",
	    mcf_sockopt(fd, TCP_KEEPIDLE), 600);
	mcf_keepalive_default("tcp_keepalive_probes",
	    mcf_sockopt(fd, TCP_KEEPCNT), 5);
	mcf_keepalive_default("tcp_keepalive_intvl",
	    mcf_sockopt(fd, TCP_KEEPINTVL), 5);
	(void)close(fd);
}

/*--------------------------------------------------------------------
 * The block copy into the shared segment.  The worker reads the segment
 * while we write, so every aligned word is one relaxed atomic store.
 */

void
MCF_CopyParams(struct params *dst, const struct params *src)
{
	// The copy loop counts whole words, so a size that is no multiple of eight would leave the
	// last bytes uncopied, and the atomic stores need word alignment.
	static_assert(sizeof(struct params) % sizeof(uint64_t) == 0,
	    "params is a whole number of words");
	static_assert(alignof(struct params) >= alignof(uint64_t),
	    "params is word aligned");
	uint64_t *d;
	const uint64_t *s;
	size_t u;

	QCHECK_NN(dst);
	QCHECK_NN(src);
	d = reinterpret_cast<uint64_t *>(dst);
	s = reinterpret_cast<const uint64_t *>(src);
	// An aligned field of at most eight bytes is seen either old or new, never half written.
	// Nothing orders the words among themselves, so a reader may meet new and old parameters side
	// by side during a copy.
	for (u = 0; u < sizeof(struct params) / sizeof(uint64_t); u++)
		__atomic_store_n(&d[u], s[u], __ATOMIC_RELAXED);
}

/*--------------------------------------------------------------------*/

static void
mcf_wash_param(struct cli *cli, struct parspec *pp, enum mcf_which_e which,
    const char *what, struct qsb *qsb)
{
	const char *val;
	int err;

	switch (which) {
	case MCF_DEFAULT: val = pp->def; break;
	case MCF_MINIMUM: val = pp->min; break;
	case MCF_MAXIMUM: val = pp->max; break;
	default: QWRONG("wash which");
	}
	QCHECK_NN(val);

	// The failure text is put in the buffer first so that the tweak's own message lands behind it;
	// on success it is thrown away before the value is rendered.
	QSB_clear(qsb);
	(void)QSB_printf(qsb, "FAILED to set %s for param %s: %s\n",
	    what, pp->name, val);
	err = pp->func(qsb, pp, val);
	(void)QSB_finish(qsb);
	// A bad text is reported with CLIS_CANT and washing goes on with the remaining texts, so one
	// run reports every bad row.
	if (err) {
		QCLI_Out(cli, "%s\n", QSB_data(qsb));
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	QSB_clear(qsb);
	err = pp->func(qsb, pp, nullptr);
	QCHECK_Z(err);
	QCHECK_Z(QSB_finish(qsb));
	// Keeps the text as the tweak renders it, since mcf_is_default compares strings. If a default
	// spelled "81920b" renders as "80k", the row must hold "80k", or show would not mark the
	// parameter as default.
	if (strcmp(val, QSB_data(qsb))) {
		char *txt = strdup(QSB_data(qsb));
		QCHECK_NN(txt);
		mcf_replace(pp, which, txt);
	}
}

// Needs the complete list, because an alias may name a parameter that sorts after it. It is meant
// to run once: it clears the def of alias rows, and a second run would fail the check on it.
static void
mcf_wash_all(struct cli *cli)
{
	struct plist *pl;
	struct parspec *pp;
	struct qsb *qsb;

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	QTAILQ_FOREACH(pl, &phead, list) {
		QCHECK_OBJ_NN(pl, PLIST_MAGIC);
		pp = pl->spec;
		if (pp->flags & NOT_IMPLEMENTED)
			continue;
		if (pp->func == tweak_alias) {
			QCHECK_NN(pp->def);
			// Until now def held the name of the target. It is cleared afterwards so that show
			// does not print that name as a default value.
			pp->priv = mcf_findpar(pp->def);
			QCHECK_NN(pp->priv);
			pp->def = nullptr;
			continue;
		}
		if (pp->min != nullptr)
			mcf_wash_param(cli, pp, MCF_MINIMUM, "minimum", qsb);
		if (pp->max != nullptr)
			mcf_wash_param(cli, pp, MCF_MAXIMUM, "maximum", qsb);
		// Washing sets the parameter to each text in turn, so the default goes last; in any other
		// order the parameter would start at one of its limits.
		mcf_wash_param(cli, pp, MCF_DEFAULT, "default", qsb);
	}
	QSB_destroy(&qsb);
}

/*--------------------------------------------------------------------
 * Description wrapping for long show.
 */

static void
mcf_wrap_line(struct cli *cli, const char *b, const char *e, int tabs, int m)
{
	const char *w;
	int n, hadtabs;

	n = m;
	hadtabs = 0;
	QCLI_Out(cli, "%*s", m, "");
	for (; b < e; b++) {
		if (*b == '\t' && tabs > 0 && hadtabs < 2) {
			// Pads by at least one space up to the next column stop. With m 8 and tabs 20 the
			// stops are 11 and 31: the first tab moves from 8 to 11, and the second, after a name
			// of five letters, from 16 to 31.
			do {
				QCLI_Out(cli, " ");
				n++;
			} while ((n % tabs) != (m + tab0) % tabs);
			// Spaces inside the name take the plain character branch below, so a name is not
			// broken across lines.
			hadtabs++;
		} else if (*b == ' ' && hadtabs != 1) {
			for (w = b + 1; w < e; w++)
				if (isspace((unsigned char)*w))
					break;
			// The space and the word behind it are measured together and printed only if they end
			// before wrap_at. A single word longer than a line is therefore not split but runs
			// past the limit.
			if (n + (w - b) < wrap_at) {
				QCLI_Out(cli, "%.*s", (int)(w - b), b);
				n += (int)(w - b);
				b = w - 1;
			} else {
				QCLI_Out(cli, "\n");
				// The rest of the line continues by recursion without tab handling. In a tabbed
				// list the new margin is the description column, 8 + 3 + 20 = 31 in the case
				// above, so wrapped text lines up under its description.
				mcf_wrap_line(cli, b + 1, e, 0,
				    hadtabs ? m + tab0 + tabs : m);
				return;
			}
		} else {
			QCLI_Out(cli, "%c", *b);
			n++;
		}
	}
}

// Works in two passes: first it measures the names of all tabbed lines so that one column width
// fits the whole text, then it prints line by line, with newlines passed through as they are.
void
mcf_wrap(struct cli *cli, const char *text)
{
	const char *p, *q, *r;
	int tw;

	tw = 0;
	if (strchr(text, '\t') != nullptr) {
		for (p = strstr(text, "\n\t"); p != nullptr;
		    p = strstr(p, "\n\t")) {
			q = p + 2;
			r = strpbrk(q, "\t\n");
			// A line that begins with a tab must have a second one between name and description; a
			// table text that breaks this ends the process.
			if (r == nullptr || *r != '\t') {
				fprintf(stderr, "LINE with just one TAB: <%.*s>\n",
				    (int)strcspn(p + 1, "\n"), p + 1);
				exit(4);
			}
			if (r - q > tw)
				tw = (int)(r - q);
			p = r;
		}
		// Leaves two spaces behind the widest name, with 20 as the least width: a longest name of
		// 25 gives 27, one of 10 gives 20.
		tw += 2;
		if (tw < 20)
			tw = 20;
	}
	for (p = text; *p != '\0'; ) {
		if (*p == '\n') {
			QCLI_Out(cli, "\n");
			p++;
			continue;
		}
		q = strchr(p, '\n');
		if (q == nullptr)
			q = strchr(p, '\0');
		mcf_wrap_line(cli, p, q, tw, margin1);
		p = q;
	}
}

/*--------------------------------------------------------------------*/

static int
mcf_render(struct qsb *qsb, const struct parspec *pp)
{
	int err;

	QSB_clear(qsb);
	err = pp->func(qsb, pp, nullptr);
	QCHECK_Z(QSB_finish(qsb));
	return (err);
}

static int
mcf_is_default(const struct parspec *pp, const char *val)
{
	return (pp->def != nullptr && !strcmp(pp->def, val));
}

static void
mcf_show_long(struct cli *cli, const struct parspec *pp, const char *val)
{
	const struct parspec *tp;
	size_t u;

	QCLI_Out(cli, "%s\n", pp->name);
	if (pp->flags & NOT_IMPLEMENTED) {
		QCLI_Out(cli, "%-*sNot available\n\n", margin1, "");
		mcf_wrap(cli, NOT_IMPLEMENTED_TEXT);
		QCLI_Out(cli, "\n\n");
		return;
	}
	QCLI_Out(cli, "%-*sValue is: %s", margin1, "", val);
	if (pp->units != nullptr && *pp->units != '\0')
		QCLI_Out(cli, " [%s]", pp->units);
	if (mcf_is_default(pp, val))
		QCLI_Out(cli, " (default)");
	QCLI_Out(cli, "\n");
	// An alias has a null def by now, so its target is shown but neither a default nor the
	// "(default)" mark.
	tp = mcf_alias_target(pp);
	if (tp != nullptr)
		QCLI_Out(cli, "%-*sAlias of: %s\n", margin1, "", tp->name);
	if (pp->def != nullptr && strcmp(pp->def, val))
		QCLI_Out(cli, "%-*sDefault is: %s\n", margin1, "", pp->def);
	if (pp->min != nullptr)
		QCLI_Out(cli, "%-*sMinimum is: %s\n", margin1, "", pp->min);
	if (pp->max != nullptr)
		QCLI_Out(cli, "%-*sMaximum is: %s\n", margin1, "", pp->max);
	QCLI_Out(cli, "\n");
	mcf_wrap(cli, pp->descr);
	if (pp->func == tweak_timeout)
		mcf_wrap(cli, TYPE_TIMEOUT_TEXT);
	for (u = 0; u < sizeof mcf_notes / sizeof mcf_notes[0]; u++)
		if (pp->flags & mcf_notes[u].flag)
			mcf_wrap(cli, mcf_notes[u].text);
	QCLI_Out(cli, "\n\n");
}

static void
mcf_param_show(struct cli *cli, const char * const *av, void *priv)
{
	const struct parspec *pp;
	struct plist *pl;
	struct qsb *qsb;
	const char *name = nullptr;
	int lfmt = 0, chg = 0, n = 0, i;

	(void)priv;
	// Arguments start at index 2. Naming a parameter implies the long format, and "changed" is
	// taken as a keyword wherever it stands.
	for (i = 2; av[i] != nullptr; i++) {
		if (!strcmp(av[i], "-l")) {
			lfmt = 1;
		} else if (!strcmp(av[i], "changed")) {
			chg = 1;
		} else if (name != nullptr) {
			QCLI_Out(cli, "Too many parameters");
			QCLI_SetResult(cli, CLIS_TOOMANY);
			return;
		} else {
			name = av[i];
			lfmt = 1;
		}
	}
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	QTAILQ_FOREACH(pl, &phead, list) {
		QCHECK_OBJ_NN(pl, PLIST_MAGIC);
		pp = pl->spec;
		if (name != nullptr && strcmp(pp->name, name))
			continue;
		// Aliases stay out of full listings, where their target already appears, and are shown
		// when asked for by name.
		if (name == nullptr && pp->func == tweak_alias)
			continue;
		// Counted before the filters below, so a known parameter that "changed" leaves out is not
		// reported as unknown.
		n++;
		if (pp->flags & NOT_IMPLEMENTED) {
			if (chg)
				continue;
			if (lfmt)
				mcf_show_long(cli, pp, "");
			else
				QCLI_Out(cli, "%-*s-\n", margin2, pp->name);
			continue;
		}
		if (mcf_render(qsb, pp)) {
			QCLI_Out(cli, "%s", QSB_data(qsb));
			QCLI_SetResult(cli, CLIS_PARAM);
			continue;
		}
		if (chg && mcf_is_default(pp, QSB_data(qsb)))
			continue;
		if (lfmt) {
			mcf_show_long(cli, pp, QSB_data(qsb));
			continue;
		}
		QCLI_Out(cli, "%-*s%s", margin2, pp->name, QSB_data(qsb));
		if (pp->units != nullptr && *pp->units != '\0')
			QCLI_Out(cli, " [%s]", pp->units);
		if (mcf_is_default(pp, QSB_data(qsb)))
			QCLI_Out(cli, " (default)");
		QCLI_Out(cli, "\n");
	}
	QSB_destroy(&qsb);
	if (name != nullptr && n == 0) {
		QSB_clear(cli->sb);
		QCLI_Out(cli, "Unknown parameter \"%s\".", name);
		QCLI_SetResult(cli, CLIS_PARAM);
	}
}

// Ends with a comma, so another key must follow. The object stays valid JSON because it closes
// with "flags", or with "implemented" for an unavailable parameter.
static void
mcf_json_key(struct cli *cli, const char *key, const char *val)
{
	QCLI_Out(cli, "\"%s\": ", key);
	QCLI_JSON_str(cli, val);
	QCLI_Out(cli, ",\n");
}

static void
mcf_show_json_one(struct cli *cli, const struct parspec *pp)
{
	const struct parspec *tp;
	size_t u;
	int nf;

	QCLI_Out(cli, "{\n");
	QSB_indent(cli->sb, 2);
	QCLI_Out(cli, "\"name\": ");
	QCLI_JSON_str(cli, pp->name);
	QCLI_Out(cli, ",\n");
	tp = mcf_alias_target(pp);
	if (tp != nullptr)
		mcf_json_key(cli, "alias", tp->name);
	if (pp->flags & NOT_IMPLEMENTED) {
		QCLI_Out(cli, "\"implemented\": false\n");
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "}");
		return;
	}
	QCLI_Out(cli, "\"implemented\": true,\n");
	QCLI_Out(cli, "\"value\": ");
	// JSON_FMT in place of a value makes the tweak write the current value as JSON, here directly
	// into the reply.
	if (pp->func(cli->sb, pp, JSON_FMT))
		QCLI_SetResult(cli, CLIS_PARAM);
	QCLI_Out(cli, ",\n");
	if (pp->units != nullptr && *pp->units != '\0')
		mcf_json_key(cli, "units", pp->units);
	if (pp->def != nullptr)
		mcf_json_key(cli, "default", pp->def);
	if (pp->min != nullptr)
		mcf_json_key(cli, "minimum", pp->min);
	if (pp->max != nullptr)
		mcf_json_key(cli, "maximum", pp->max);
	mcf_json_key(cli, "description", pp->descr);
	QCLI_Out(cli, "\"flags\": [");
	QSB_indent(cli->sb, 2);
	nf = 0;
	for (u = 0; u < sizeof mcf_notes / sizeof mcf_notes[0]; u++) {
		if (!(pp->flags & mcf_notes[u].flag))
			continue;
		// The comma goes in front of each entry but the first, so the list has no trailing comma;
		// without any flags the result is an empty "[]".
		QCLI_Out(cli, "%s\n\"%s\"", nf ? "," : "", mcf_notes[u].json);
		nf++;
	}
	if (nf)
		QCLI_Out(cli, "\n");
	QSB_indent(cli->sb, -2);
	QCLI_Out(cli, "]\n");
	QSB_indent(cli->sb, -2);
	QCLI_Out(cli, "}");
}

static void
mcf_param_show_json(struct cli *cli, const char * const *av, void *priv)
{
	const struct parspec *pp;
	struct plist *pl;
	struct qsb *qsb;
	const char *name = nullptr;
	int chg = 0, n = 0, i;

	(void)priv;
	for (i = 2; av[i] != nullptr; i++) {
		if (!strcmp(av[i], "-l")) {
			QCLI_Out(cli, "-l not permitted with param.show -j");
			QCLI_SetResult(cli, CLIS_PARAM);
			return;
		}
		if (!strcmp(av[i], "-j"))
			continue;
		if (!strcmp(av[i], "changed")) {
			chg = 1;
			continue;
		}
		if (name != nullptr) {
			QCLI_Out(cli, "Too many parameters");
			QCLI_SetResult(cli, CLIS_TOOMANY);
			return;
		}
		name = av[i];
	}
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ",\n");
	QTAILQ_FOREACH(pl, &phead, list) {
		QCHECK_OBJ_NN(pl, PLIST_MAGIC);
		pp = pl->spec;
		if (name != nullptr && strcmp(pp->name, name))
			continue;
		if (name == nullptr && pp->func == tweak_alias)
			continue;
		if (chg && !(pp->flags & NOT_IMPLEMENTED) &&
		    mcf_render(qsb, pp) == 0 &&
		    mcf_is_default(pp, QSB_data(qsb)))
			continue;
		if (chg && (pp->flags & NOT_IMPLEMENTED))
			continue;
		if (n++)
			QCLI_Out(cli, ",\n");
		mcf_show_json_one(cli, pp);
	}
	QCLI_JSON_end(cli);
	QSB_destroy(&qsb);
	if (name != nullptr && n == 0) {
		// The opening of the JSON reply is already in the buffer and must go before the plain
		// error text.
		QSB_clear(cli->sb);
		QCLI_Out(cli, "Unknown parameter \"%s\".", name);
		QCLI_SetResult(cli, CLIS_PARAM);
	}
}

/*--------------------------------------------------------------------*/

void
MCF_ParamSet(struct cli *cli, const char *param, const char *val)
{
	const struct parspec *pp, *tp;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(param);
	pp = mcf_findpar(param);
	if (pp == nullptr) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "Unknown parameter \"%s\".", param);
		return;
	}
	if (pp->flags & NOT_IMPLEMENTED) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli,
		    "parameter \"%s\" is not available on this platform.",
		    param);
		return;
	}
	// Protection is checked on the row that was named and, for an alias, on its target too, both
	// for set and for reset; otherwise a protected parameter could be changed under its other
	// name.
	if (pp->flags & PROTECTED) {
		QCLI_SetResult(cli, CLIS_AUTH);
		QCLI_Out(cli, "parameter \"%s\" is protected.", param);
		return;
	}
	if (val == nullptr) {
		// An alias has no default of its own: reset its target.
		tp = mcf_alias_target(pp);
		if (tp != nullptr) {
			pp = tp;
			if (pp->flags & PROTECTED) {
				QCLI_SetResult(cli, CLIS_AUTH);
				QCLI_Out(cli, "parameter \"%s\" is protected.",
				    pp->name);
				return;
			}
		}
		// After washing this is the rendered default, so a reset takes the same path through the
		// tweak as a set to that text.
		val = pp->def;
		QCHECK_NN(val);
	} else if ((tp = mcf_alias_target(pp)) != nullptr &&
	    (tp->flags & PROTECTED)) {
		QCLI_SetResult(cli, CLIS_AUTH);
		QCLI_Out(cli, "parameter \"%s\" is protected.", tp->name);
		return;
	}
	if (pp->func(cli->sb, pp, val))
		QCLI_SetResult(cli, CLIS_PARAM);
	// Tests the result of the whole cli, so an error recorded there before this call also stops
	// the copy to the worker.
	if (cli->result != CLIS_OK) {
		QCLI_Out(cli, "\n(attempting to set param '%s' to '%s')",
		    pp->name, val);
		return;
	}
	// No segment exists early in start-up; until then the change stays in mgt_param.
	if (heritage.param != nullptr)
		MCF_CopyParams(heritage.param, &mgt_param);
	if (MCH_Running() && (pp->flags & MUST_RESTART))
		QCLI_Out(cli,
		    "\nChange will take effect when child is restarted");
	else if (pp->flags & MUST_RELOAD)
		QCLI_Out(cli,
		    "\nChange will take effect when QCL script is reloaded");
}

// Names are handled from left to right and the flag takes effect at once: with "a,b,nosuch,c", a
// and b are protected, the unknown name is reported, and c is not reached.
void
MCF_ParamProtect(struct cli *cli, const char *list)
{
	struct parspec *pp;
	char **av;
	int i;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(list);
	av = QAV_Parse(list, nullptr, ARGS_COMMA);
	QCHECK_NN(av);
	if (av[0] != nullptr) {
		QCLI_Out(cli, "Parse error: %s", av[0]);
		QCLI_SetResult(cli, CLIS_PARAM);
		QAV_Free(av);
		return;
	}
	// Element 0 of the parsed list carries the parse error, so the names start at 1.
	for (i = 1; av[i] != nullptr; i++) {
		pp = mcf_findpar(av[i]);
		if (pp == nullptr) {
			QCLI_Out(cli, "Unknown parameter %s", av[i]);
			QCLI_SetResult(cli, CLIS_PARAM);
			break;
		}
		pp->flags |= PROTECTED;
	}
	QAV_Free(av);
}

static void
mcf_param_set(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	MCF_ParamSet(cli, av[2], av[3]);
}

static void
mcf_param_set_json(struct cli *cli, const char * const *av, void *priv)
{
	// Poses as the argument list of "param.show -j" for this parameter, so the reply to a
	// successful set is its new state.
	const char *jav[] = { nullptr, "param.show", "-j", av[3], nullptr };

	(void)priv;
	MCF_ParamSet(cli, av[3], av[4]);
	if (cli->result != CLIS_OK)
		return;
	// Drops what the set wrote, such as the restart hint, which would spoil the JSON reply.
	QSB_clear(cli->sb);
	mcf_param_show_json(cli, jav, priv);
}

static void
mcf_param_reset(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	MCF_ParamSet(cli, av[2], nullptr);
}

// Reset shares the JSON handler of set: with no value given, av[4] is the null that ends the
// arguments, and MCF_ParamSet takes a null value as a reset.
static struct cli_proto cli_params[] = {
	{ CLICMD_PARAM_SHOW, "", mcf_param_show, mcf_param_show_json,
	  nullptr, 0, { nullptr, nullptr } },
	{ CLICMD_PARAM_SET, "", mcf_param_set, mcf_param_set_json,
	  nullptr, 0, { nullptr, nullptr } },
	{ CLICMD_PARAM_RESET, "", mcf_param_reset, mcf_param_set_json,
	  nullptr, 0, { nullptr, nullptr } },
	{ nullptr, nullptr, nullptr, nullptr, nullptr, 0, { nullptr, nullptr } },
};

/*--------------------------------------------------------------------*/

/*--------------------------------------------------------------------
 * Install paths.  The defaults of qcl_path and qmod_path are where this
 * build installs its programs and modules.  An installed tree may have been
 * put under another prefix than the configured one (cmake --install
 * --prefix), so a daemon that runs from <prefix>/<sbindir> looks below its
 * own prefix; one run from the build tree keeps the configured paths.
 */

#ifndef QUORLAN_INSTALL_PREFIX
#define QUORLAN_INSTALL_PREFIX	"/usr/local"
// These depend on the one test of the prefix macro, so a build that defines the prefix must define
// the other three as well.
#define QUORLAN_INSTALL_SBINDIR	"sbin"
#define QUORLAN_QCL_PATH	"/usr/local/etc/quorlan:/usr/local/share/quorlan/qcl"
#define QUORLAN_QMOD_PATH	"/usr/local/lib/quorlan/qmods"
#endif
#ifndef QUORLAN_KEY_MAKER
#define QUORLAN_KEY_MAKER	"quorlan-make-defence-key"
#define QUORLAN_KEY_MAKER_SOURCE	"scripts/make-defence-key.sh"
#endif

// The prefix the running program was installed under, or "" when it does
// not run from an installed tree.
static std::string
mcf_running_prefix(void)
{
	char buf[PATH_MAX];
	ssize_t l;
	std::string d, sbin = std::string("/") + QUORLAN_INSTALL_SBINDIR;

	// One byte is held back because readlink does not terminate the string.
	l = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (l <= 0)
		return ("");
	buf[l] = '\0';
	d = buf;
	// Cuts the program name and then the sbin directory: "/opt/q/sbin/quorland" becomes
	// "/opt/q/sbin" and then "/opt/q". A program directly in "/sbin" would leave nothing and
	// counts as not installed.
	d.erase(d.find_last_of('/') == std::string::npos ? 0 :
	    d.find_last_of('/'));
	if (d.size() <= sbin.size() ||
	    d.compare(d.size() - sbin.size(), sbin.size(), sbin))
		return ("");
	return (d.substr(0, d.size() - sbin.size()));
}

// A colon-separated path list with every entry below the configured
// prefix moved below the running one.
std::string
MCF_RelocatePath(const char *list, const char *from, const char *to)
{
	std::string r, e, pfx = std::string(from) + "/";
	const char *p, *q;

	QCHECK_NN(list);
	for (p = list; ; p = q + 1) {
		q = strchr(p, ':');
		e.assign(p, q != nullptr ? (size_t)(q - p) : strlen(p));
		// The prefix is compared with its slash, so with "/usr/local" an entry "/usr/local2/x"
		// stays as it is. The substr starts at that slash: with "/opt/q" as the new prefix,
		// "/usr/local/etc/quorlan" becomes "/opt/q/etc/quorlan". Empty entries are kept.
		if (!e.compare(0, pfx.size(), pfx))
			e = std::string(to) + e.substr(pfx.size() - 1);
		if (p != list)
			r += ':';
		r += e;
		if (q == nullptr)
			break;
	}
	return (r);
}

std::string
MCF_DefenceKeyMaker(void)
{
	std::string pfx = mcf_running_prefix();

	// Outside an installed tree the answer is a path relative to the source tree.
	if (pfx.empty())
		return (QUORLAN_KEY_MAKER_SOURCE);
	return (pfx + "/" + QUORLAN_INSTALL_SBINDIR + "/" +
	    QUORLAN_KEY_MAKER);
}

static void
mcf_install_paths(void)
{
	std::string pfx = mcf_running_prefix();
	const char *from = QUORLAN_INSTALL_PREFIX;

	// With both prefixes equal the relocation changes nothing, so a program that is not installed
	// keeps the configured paths.
	if (pfx.empty())
		pfx = from;
	MCF_ParamConf(MCF_DEFAULT, "qcl_path", "%s",
	    MCF_RelocatePath(QUORLAN_QCL_PATH, from, pfx.c_str()).c_str());
	MCF_ParamConf(MCF_DEFAULT, "qmod_path", "%s",
	    MCF_RelocatePath(QUORLAN_QMOD_PATH, from, pfx.c_str()).c_str());
}

// The order matters: the rows must be listed before their texts can be adjusted, and all the
// adjustments must be made before mcf_wash_all turns the texts into values. The list must be empty
// on entry, so this runs once per process.
void
MCF_InitParams(struct cli *cli)
{
	long stk;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK(QTAILQ_EMPTY(&phead));
	mcf_add_params(mgt_parspec);

	MCF_TcpParams();

	stk = sysconf(_SC_THREAD_STACK_MIN);
	// sysconf gives -1 when it has no limit to report; 16384 bytes is assumed then.
	if (stk <= 0)
		stk = 16384;
	MCF_ParamConf(MCF_MINIMUM, "thread_pool_stack", "%jdb", (intmax_t)stk);
	// The default must not fall below the minimum set just above: a system minimum of 16384 gives
	// 81920, one of 131072 gives 131072.
	MCF_ParamConf(MCF_DEFAULT, "thread_pool_stack", "%jdb",
	    (intmax_t)(stk > 81920 ? stk : 81920));
	MCF_ParamConf(MCF_MAXIMUM, "thread_pools", "%d", 32);
	MCF_ParamConf(MCF_DEFAULT, "accept_filter", "off");
	mcf_install_paths();

	QCHECK_NN(mgt_cls);
	QCLS_AddFunc(mgt_cls, 16, cli_params);

	mcf_wash_all(cli);

	QCHECK_NN(mgt_cc_cmd);
	free(mgt_cc_cmd_def);
	// A private copy of the start-up command, which stays the same when the parameter is changed
	// later.
	mgt_cc_cmd_def = strdup(mgt_cc_cmd);
	QCHECK_NN(mgt_cc_cmd_def);
}

/*--------------------------------------------------------------------*/

void
MCF_DumpRstParam(void)
{
	const struct parspec *pp;
	struct plist *pl;
	const char *p, *q, *t1, *t2;
	size_t u;
	int nf;

	printf("\n.. The following is the autogenerated output from "
	    "quorland -x parameter\n");
	QTAILQ_FOREACH(pl, &phead, list) {
		QCHECK_OBJ_NN(pl, PLIST_MAGIC);
		pp = pl->spec;
		if (!strcmp(pp->name, "deprecated_dummy"))
			continue;
		printf(".. _ref_param_%s:\n\n", pp->name);
		printf("%s\n", pp->name);
		// reST wants the underline at least as long as the title, so it is drawn to the length of
		// the name.
		for (u = 0; u < strlen(pp->name); u++)
			(void)putchar('~');
		printf("\n\n");
		if (pp->flags & PLATFORM_DEPENDENT)
			printf("\n%s\n\n", PLATFORM_DEPENDENT_TEXT);
		if (pp->flags & BUILD_OPTIONS)
			printf("\n%s\n\n", BUILD_OPTIONS_TEXT);
		if (pp->units != nullptr && *pp->units != '\0')
			printf("\t* Units: %s\n", pp->units);
		// A reason text takes precedence over the value, so the manual describes how a default is
		// found instead of printing what this host came up with; the limits below follow the same
		// rule.
		if (pp->dyn_def_reason != nullptr)
			printf("\t* Default: %s\n", pp->dyn_def_reason);
		else if (pp->def != nullptr)
			printf("\t* Default: %s\n", pp->def);
		if (pp->dyn_min_reason != nullptr)
			printf("\t* Minimum: %s\n", pp->dyn_min_reason);
		else if (pp->min != nullptr)
			printf("\t* Minimum: %s\n", pp->min);
		if (pp->dyn_max_reason != nullptr)
			printf("\t* Maximum: %s\n", pp->dyn_max_reason);
		else if (pp->max != nullptr)
			printf("\t* Maximum: %s\n", pp->max);
		nf = 0;
		if (pp->func == tweak_timeout) {
			printf("\t* Flags: timeout");
			nf++;
		}
		for (u = 0; u < sizeof mcf_dump_flags / sizeof mcf_dump_flags[0];
		    u++) {
			if (!(pp->flags & mcf_dump_flags[u].flag))
				continue;
			printf("%s%s", nf ? ", " : "\t* Flags: ",
			    mcf_dump_flags[u].name);
			nf++;
		}
		if (nf)
			printf("\n");
		printf("\n");
		for (p = pp->descr; *p != '\0'; p = q) {
			q = strchr(p, '\n');
			if (q == nullptr)
				q = strchr(p, '\0');
			// The searches stop at the end of the line, so a tab further down the description is
			// not taken for this line's.
			t1 = static_cast<const char *>(memchr(p, '\t',
			    (size_t)(q - p)));
			t2 = t1 == nullptr ? nullptr :
			    static_cast<const char *>(memchr(t1 + 1, '\t',
			    (size_t)(q - t1 - 1)));
			// A line with two tabs becomes a definition list item: tab, "name", tab, "text" is
			// printed as an indented "*name*" with the text one level deeper on the next line.
			if (t2 != nullptr)
				printf("\n\t*%.*s*\n\t\t%.*s",
				    (int)(t2 - t1 - 1), t1 + 1,
				    (int)(q - t2 - 1), t2 + 1);
			else
				printf("%.*s", (int)(q - p), p);
			printf("\n");
			if (*q == '\n')
				q++;
		}
		printf("\n\n");
	}
}
