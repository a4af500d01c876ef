// Log expectations: a named list of entries matched in order against a
// daemon instance's shared log, with skips, unordered alternatives, fail
// conditions and abort, on a thread of its own.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qsl_tags.h"
#include "qslr.h"
#include "qsm.h"
#include "qtc_logexp.h"
#include "qtim.h"

// Turns a script's expectation commands into a list of entries and checks log records against it.
// cmd_logexpect finds or creates the named object and passes the script to parse_string, which
// fills the list through logexp_cmds. Starting it opens a log query and a thread, whose dispatch
// callback sends records through logexp_record to logexp_match, while logexp_next moves the
// current entry. The list, position, last match and options are shared without a lock, so the
// command joins a running thread before it changes them. Negative skip_max values mark the kind of
// an entry, other values are its skip limit.
static QTAILQ_HEAD(, logexp) logexps = QTAILQ_HEAD_INITIALIZER(logexps);

static cmd_f cmd_logexp_expect;
static cmd_f cmd_logexp_fail;
static cmd_f cmd_logexp_abort;

// Given to the object's log in logexp_new_bare, so that parse_string can run these commands from a
// spec. The null row ends the table.
static const struct cmds logexp_cmds[] = {
	{ "expect",	cmd_logexp_expect },
	{ "fail",	cmd_logexp_fail },
	{ "abort",	cmd_logexp_abort },
	{ nullptr,	nullptr },
};

/* Entries --------------------------------------------------------------*/

static void
logexp_delete_tests(struct logexp *le)
{
	struct logexp_test *test;

	// Fail conditions are these same entries linked a second time through faillist. They are freed
	// once, here, and the fail list is only reset, as is the current entry, which would otherwise
	// dangle.
	while ((test = QTAILQ_FIRST(&le->tests)) != nullptr) {
		QTAILQ_REMOVE(&le->tests, test, list);
		free(test->str);
		if (test->qre != nullptr)
			QRE_free(&test->qre);
		test->magic = 0;
		free(test);
	}
	QTAILQ_INIT(&le->fail);
	le->test = nullptr;
}

static struct logexp *
logexp_of(void *priv)
{
	struct logexp *le;

	QCAST_OBJ_NN(le, static_cast<struct logexp *>(priv), LOGEXP_MAGIC);
	return (le);
}

// Reads a skip count from 0 to INT32_MAX, with "*" giving the caller's star value. Negative
// numbers must be refused because they would pass for the LE_ codes: "-3" would become LE_ALT.
static int
logexp_number(struct qtclog *vl, const char *word, int64_t star)
{
	char *end;
	long long n;

	if (!strcmp(word, "*"))
		return ((int)star);
	// strtoll reports overflow through errno and does not clear it on success, so a stale value
	// would reject a good number.
	errno = 0;
	n = strtoll(word, &end, 10);
	if (*word == '\0' || *end != '\0' || n < 0 || errno != 0 ||
	    n > INT32_MAX)
		qtc_fatal(vl, "Not a positive integer: '%s'", word);
	return ((int)n);
}

// Reads "skip qxid tag [regex]" from av[1..] (for fail add, av[2..]);
// skip is set by the caller.
static struct logexp_test *
logexp_add(struct logexp *le, char *const *av, char *const *w,
    struct qtclog *vl)
{
	// Builds one entry from w[0] (transaction), w[1] (tag) and the optional w[2] (regex). It goes
	// on the list with skip_max 0, and the caller stores the real value straight after. The
	// callers have checked that av[0] to av[3] exist, as the text kept for the log uses all four.
	struct logexp_test *test;
	char *end, err[256];
	struct qsb *qsb;
	long long n;
	int erroffset;

	QCHECK(w[0] != nullptr && w[1] != nullptr);
	test = static_cast<struct logexp_test *>(calloc(1, sizeof *test));
	QCHECK_NN(test);
	test->magic = LOGEXP_TEST_MAGIC;
	test->skip_max = 0;

	if (!strcmp(w[0], "*")) {
		test->qxid = LE_STAR;
	} else if (!strcmp(w[0], "=")) {
		test->qxid = LE_SAME;
	} else {
		errno = 0;
		n = strtoll(w[0], &end, 10);
		if (*w[0] == '\0' || *end != '\0' || n < 0 || errno != 0) {
			// The entry is not on the list yet, so nothing else would free it once qtc_fatal has
			// ended the command.
			free(test);
			qtc_fatal(vl, "Not a positive integer: '%s'", w[0]);
		}
		test->qxid = n;
	}
	if (!strcmp(w[1], "*")) {
		test->tag = LE_STAR;
	} else if (!strcmp(w[1], "=")) {
		test->tag = LE_SAME;
	} else {
		// A negative result is refused, which also keeps real tags apart from LE_STAR and LE_SAME.
		test->tag = QSL_Name2Tag(w[1], -1);
		if (test->tag < 0) {
			free(test);
			qtc_fatal(vl, "Unknown tag name: '%s'", w[1]);
		}
	}
	if (w[2] != nullptr) {
		test->qre = qtc_re_compile(w[2], err, sizeof err, &erroffset);
		if (test->qre == nullptr) {
			free(test);
			qtc_fatal(vl, "Regex error (%s): '%s' pos %d", err, w[2],
			    erroffset);
		}
	}

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	// Rebuilds the command for the "test", "cond" and "alt" log lines, with quotes put back around
	// the regex.
	QSB_printf(qsb, "%s %s %s %s ", av[0], av[1], av[2], av[3]);
	if (w[2] != nullptr)
		QSB_printf(qsb, "\"%s\"", w[2]);
	QCHECK_Z(QSB_finish(qsb));
	test->str = strdup(QSB_data(qsb));
	QCHECK_NN(test->str);
	QSB_destroy(&qsb);
	QTAILQ_INSERT_TAIL(&le->tests, test, list);
	return (test);
}

static void
cmd_logexp_expect(char *const *av, void *priv, struct qtclog *vl)
{
	struct logexp *le = logexp_of(priv);
	struct logexp_test *test;
	int skip;

	// Four or five words are accepted. The tests run from left to right, so av[5] is looked at
	// only when av[4] exists.
	if (av[1] == nullptr || av[2] == nullptr || av[3] == nullptr ||
	    (av[4] != nullptr && av[5] != nullptr))
		qtc_fatal(vl, "Syntax error");
	// "?" marks an unordered alternative. "*" gives -1, which never reaches the skip limit, and a
	// number is the count of other records tolerated before the match.
	if (!strcmp(av[1], "?"))
		skip = LE_ALT;
	else
		skip = logexp_number(vl, av[1], LE_STAR);
	test = logexp_add(le, av, av + 2, vl);
	test->skip_max = skip;
}

static void
cmd_logexp_fail(char *const *av, void *priv, struct qtclog *vl)
{
	struct logexp *le = logexp_of(priv);
	struct logexp_test *test;

	if (av[1] == nullptr)
		qtc_fatal(vl, "Syntax error");
	if (!strcmp(av[1], "clear")) {
		// This entry has no transaction, tag or regex. logexp_next acts on it and steps past, so
		// it is never compared with a record.
		test = static_cast<struct logexp_test *>(
		    calloc(1, sizeof *test));
		QCHECK_NN(test);
		test->magic = LOGEXP_TEST_MAGIC;
		test->skip_max = LE_CLEAR;
		test->str = nullptr;
		QCHECK(asprintf(&test->str, "%s %s", av[0], av[1]) > 0);
		QTAILQ_INSERT_TAIL(&le->tests, test, list);
		return;
	}
	if (strcmp(av[1], "add") != 0)
		qtc_fatal(vl, "Unknown fail argument '%s'", av[1]);
	if (av[2] == nullptr || av[3] == nullptr ||
	    (av[4] != nullptr && av[5] != nullptr))
		qtc_fatal(vl, "Syntax error");
	test = logexp_add(le, av, av + 2, vl);
	test->skip_max = LE_FAILADD;
}

static void
cmd_logexp_abort(char *const *av, void *priv, struct qtclog *vl)
{
	struct logexp *le = logexp_of(priv);
	struct logexp_test *test;

	if (av[1] == nullptr || av[2] == nullptr || av[3] == nullptr ||
	    (av[4] != nullptr && av[5] != nullptr))
		qtc_fatal(vl, "Syntax error");
	test = logexp_add(le, av, av + 2, vl);
	test->skip_max = LE_HALT;
}

/* Matching ---------------------------------------------------------------*/

static void
logexp_legend(const struct logexp *le, const char *word, int64_t qxid,
    const char *tagname, char type, const char *data, int len)
{
	qtc_log(le->vl, 4, "%-5s| %10ju %-15s %c %.*s", word, (uintmax_t)qxid,
	    tagname, type, len, data);
}

// With no current entry this starts the list; otherwise it moves on one. It then carries out
// control entries on the way and stops at the first one that needs a record, or leaves le->test
// null at the end.
void
logexp_next(struct logexp *le)
{
	struct logexp_test *test;

	if (le->test == nullptr) {
		// An earlier run leaves matched alternatives as LE_SEEN and may leave fail conditions
		// linked. Both are undone so that the same list can be run again.
		QTAILQ_FOREACH(test, &le->tests, list)
			if (test->skip_max == LE_SEEN)
				test->skip_max = LE_ALT;
		QTAILQ_INIT(&le->fail);
		le->test = QTAILQ_FIRST(&le->tests);
	} else if (le->test->skip_max == LE_ALT) {
		// Another alternative of the group matched: this one is
		// still expected.
		qtc_log(le->vl, 3, "test | %s", le->test->str);
		// Take alternatives A and B. A record matching B marks B seen and A stays current here.
		// When A matches later it is LE_SEEN itself, so the code below moves on and passes over B.
		return;
	} else {
		le->test = QTAILQ_NEXT(le->test, list);
	}

	for (; le->test != nullptr; le->test = QTAILQ_NEXT(le->test, list)) {
		test = le->test;
		switch (test->skip_max) {
		case LE_FAILADD:
			qtc_log(le->vl, 3, "cond | %s", test->str);
			// The condition stays active for all later records until a clear entry empties the
			// list.
			QTAILQ_INSERT_TAIL(&le->fail, test, faillist);
			continue;
		case LE_CLEAR:
			qtc_log(le->vl, 3, "cond | fail clear");
			QTAILQ_INIT(&le->fail);
			continue;
		case LE_SEEN:
			continue;
		case LE_HALT:
			qtc_log(le->vl, 1, "abort | %s", test->str);
			abort();
		default:
			qtc_log(le->vl, 3, "test | %s", test->str);
			return;
		}
	}
}

// Judges one record in a fixed order: match, other alternatives, fail condition, skip limit, end
// of transaction, skip. The one thing it changes is a matched alternative, marked LE_SEEN;
// counting and stepping are left to logexp_record.
enum le_match_e
logexp_match(struct logexp *le, struct logexp_test *test, int64_t qxid,
    int tag, char type, const char *data, int len)
{
	const char *legend = nullptr;
	const char *tagname;
	struct logexp_test *alt;
	enum le_match_e r;
	bool ok_qxid, exact, ok_tag;

	QCHECK_OBJ_NN(le, LOGEXP_MAGIC);
	QCHECK_OBJ_NN(test, LOGEXP_TEST_MAGIC);
	// The mask keeps the index within 256 entries, and a tag without a name is shown as "?".
	tagname = QSL_tags[tag & 0xff] != nullptr ? QSL_tags[tag & 0xff] :
	    "?";

	if (test->qxid == LE_SAME) {
		// "=" means the transaction of the last matched record, not of the last one seen. Before
		// the first match that is -1, which equals no record's identifier.
		ok_qxid = qxid == le->qxid_last;
		exact = true;
	} else if (test->qxid == LE_STAR) {
		ok_qxid = true;
		exact = false;
	} else {
		ok_qxid = qxid == test->qxid;
		exact = true;
	}

	if (test->tag == LE_SAME) {
		ok_tag = tag == le->tag_last;
	} else if (test->tag == LE_STAR) {
		ok_tag = true;
	} else {
		ok_tag = tag == test->tag;
		if (ok_tag && test->qre != nullptr)
			ok_tag = QRE_match(test->qre, data, (size_t)len, 0,
			    nullptr) >= 0;
	}

	if (ok_tag && ok_qxid) {
		// For a fail condition LEM_OK also just means that the record matched; logexp_record turns
		// it into a failure.
		if (test->skip_max == LE_FAILADD) {
			legend = "fail";
		} else {
			legend = "match";
			if (test->skip_max == LE_ALT)
				test->skip_max = LE_SEEN;
		}
		r = LEM_OK;
	} else if (test->skip_max == LE_ALT) {
		// The alternatives that follow, none skipping a record.
		for (alt = QTAILQ_NEXT(test, list); alt != nullptr;
		    alt = QTAILQ_NEXT(alt, list)) {
			if (alt->skip_max == LE_SEEN)
				continue;
			if (alt->skip_max != LE_ALT)
				break;
			qtc_log(le->vl, 3, "alt  | %s", alt->str);
			// Each call starts from a later entry, so the recursion ends. The group stops at the
			// first entry that is neither LE_ALT nor LE_SEEN, and a record matching none of its
			// open alternatives is an error at once.
			return (logexp_match(le, alt, qxid, tag, type, data,
			    len));
		}
		legend = "err";
		r = LEM_FAIL;
	} else if (test->skip_max == LE_FAILADD) {
		// Not matching a fail condition is the normal case: logexp_record ignores this LEM_FAIL,
		// and it is logged only with -m.
		if (le->m_arg)
			legend = "fmiss";
		r = LEM_FAIL;
	} else if (test->skip_max >= 0 && le->skip_cnt >= test->skip_max) {
		// With a limit of 2, two other records pass at counts 0 and 1 and the third fails here. A
		// limit of 0 fails on the first, and "*" (-1) never gets here.
		legend = "err";
		r = LEM_FAIL;
	} else if (tag == SLT_End && ok_qxid && exact) {
		// The transaction ended without the record expected.
		legend = "end";
		// Only for entries that name a transaction. With "*" the wait goes on, since another
		// transaction may still bring the record.
		tagname = "End";
		r = LEM_FAIL;
	} else {
		if (le->m_arg)
			legend = "miss";
		r = LEM_SKIP;
	}
	if (legend != nullptr)
		logexp_legend(le, legend, qxid, tagname, type, data, len);
	return (r);
}

// Fail conditions are tried first, so a record that meets both one of them and the current entry
// counts as a failure.
int
logexp_record(struct logexp *le, int64_t qxid, int tag, char type,
    const char *data, int len)
{
	struct logexp_test *test;

	QTAILQ_FOREACH(test, &le->fail, faillist)
		if (logexp_match(le, test, qxid, tag, type, data, len) ==
		    LEM_OK)
			return (2);
	// The list is done but fail conditions are still active. Records are then held against those
	// alone, and no later entry can clear them.
	if (le->test == nullptr)
		return (0);
	switch (logexp_match(le, le->test, qxid, tag, type, data, len)) {
	case LEM_FAIL:
		return (2);
	case LEM_SKIP:
		le->skip_cnt++;
		return (0);
	case LEM_OK:
		// Only a match moves the values that "=" refers to; skipped records leave them alone. The
		// skip count restarts so that each entry has its full allowance.
		le->qxid_last = qxid;
		le->tag_last = tag;
		le->skip_cnt = 0;
		logexp_next(le);
		if (le->test == nullptr && QTAILQ_EMPTY(&le->fail))
			return (1);
		return (0);
	}
	QWRONG("match result");
}

static int
logexp_dispatch(struct QSL_data *qsl, struct QSL_transaction * const pt[],
    void *priv)
{
	// Called by QSLQ_Dispatch with a null-terminated array of transactions. A non-zero result from
	// logexp_record leaves the rest unread and is returned to the thread.
	struct logexp *le = logexp_of(priv);
	const struct QSL_transaction *t;
	const uint32_t *p;
	unsigned tag;
	char type;
	int i, r;

	for (; (t = *pt) != nullptr; pt++) {
		while ((i = QSL_Next(t->c)) == qsl_more) {
			if (!QSL_Match(qsl, t->c))
				continue;
			p = t->c->rec.ptr;
			tag = QSL_TAG(p);
			// Dropped before matching, so these records neither use up a skip allowance nor break
			// a group of alternatives.
			if (tag == 255 || tag == SLT_Witness)
				continue;
			type = QSL_CLIENT(p) ? 'c' : QSL_BACKEND(p) ? 'b' : '-';
			// The last byte of the payload is left out, so length 6 is passed on as 5; a length of
			// 0 stays 0 instead of becoming -1.
			r = logexp_record(le, (int64_t)QSL_IDENT(p), (int)tag,
			    type, QSL_DATA(p),
			    QSL_LEN(p) > 0 ? (int)QSL_LEN(p) - 1 : 0);
			if (r != 0)
				return (r);
		}
		if (i < 0)
			return (i);
	}
	return (0);
}

/* The thread -------------------------------------------------------------*/

static void *
logexp_thread(void *priv)
{
	struct logexp *le = logexp_of(priv);
	int i;

	qtc_log(le->vl, 4, "begin|");
	if (le->query != nullptr)
		qtc_log(le->vl, 4, "qry  | %s", le->query);
	// logexp_next starts from the first entry only when none is current. An empty list leaves it
	// null, and the loop is never entered.
	QCHECK(le->test == nullptr);
	logexp_next(le);
	while (le->test != nullptr || !QTAILQ_EMPTY(&le->fail)) {
		// Looked at before each dispatch, so a stop request is noticed after at most one dispatch
		// and one 10 ms sleep.
		if (qtc_stop || qtc_error || le->stop)
			qtc_fatal(le->vl, "bad  | outstanding expectations");
		i = QSLQ_Dispatch(le->qslq, logexp_dispatch, le);
		if (i == 2) {
			// With -err a failed expectation is the wanted result, and the thread ends normally.
			if (le->err_arg) {
				qtc_log(le->vl, 4, "done | failed as expected");
				return (nullptr);
			}
			qtc_fatal(le->vl, "bad  | expectation failed");
		}
		if (i < 0)
			qtc_fatal(le->vl, "bad  | dispatch failed (%d)", i);
		// Nothing was decided, so it pauses briefly instead of spinning on a quiet log. Once all
		// is matched the loop ends without the pause.
		if (i == 0 && (le->test != nullptr ||
		    !QTAILQ_EMPTY(&le->fail)))
			QTIM_sleep(0.01);
	}
	qtc_log(le->vl, 4, "done |");
	return (nullptr);
}

static void
logexp_start(struct logexp *le)
{
	struct QSL_cursor *c;

	QCHECK(le->run == 0);
	(void)QSM_Status(le->qsm);
	// Without -d reading begins at the tail of the log, so records written before the start are
	// not seen.
	c = QSL_CursorQSM(le->qsl, le->qsm,
	    le->d_arg ? QSL_CURSOR_BATCH : QSL_CURSOR_TAIL | QSL_CURSOR_BATCH);
	if (c == nullptr)
		qtc_fatal(le->vl, "QSL_CursorQSM: %s", QSL_Error(le->qsl));
	le->qslq = QSLQ_New(le->qsl, &c,
	    static_cast<enum QSL_grouping_e>(le->g_arg), le->query);
	if (le->qslq == nullptr) {
		// The cursor is passed by address so that the query can take it over. If it is still set
		// after a failure, it has to be deleted here.
		if (c != nullptr)
			QSL_DeleteCursor(c);
		qtc_fatal(le->vl, "QSLQ_New: %s", QSL_Error(le->qsl));
	}
	// The thread reads these fields as soon as it exists, so they must be set before
	// pthread_create.
	le->test = nullptr;
	le->skip_cnt = 0;
	le->qxid_last = -1;
	le->tag_last = -1;
	le->stop = 0;
	le->run = 1;
	QPTOK(pthread_create(&le->tp, nullptr, logexp_thread, le));
}

static void
logexp_wait(struct logexp *le)
{
	void *res;

	qtc_log(le->vl, 2, "Waiting for logexp");
	// The thread uses the query until it ends, so the join must come before the delete. Clearing
	// run then allows a new start.
	QPTOK(pthread_join(le->tp, &res));
	QSLQ_Delete(&le->qslq);
	le->run = 0;
	if (res != nullptr && !qtc_stop)
		qtc_fatal(le->vl, "logexp returned \"%p\"", res);
}

/* Creation and reset -----------------------------------------------------*/

struct logexp *
logexp_new_bare(const char *name)
{
	struct logexp *le;

	// The parentheses zero the fields, so logexp_delete finds null handles and skips them. The
	// object is not put on logexps: whoever calls this directly must delete it.
	le = new struct logexp();
	le->magic = LOGEXP_MAGIC;
	le->name = strdup(name);
	QCHECK_NN(le->name);
	le->vl = qtc_logopen("%s", name);
	QCHECK_NN(le->vl);
	qtc_log_set_cmd(le->vl, logexp_cmds);
	QTAILQ_INIT(&le->tests);
	QTAILQ_INIT(&le->fail);
	le->g_arg = QSL_g_qxid;
	le->qxid_last = -1;
	le->tag_last = -1;
	return (le);
}

void
logexp_spec(struct logexp *le, const char *spec)
{
	// A new spec replaces the old list rather than adding to it. The thread must not be running,
	// since it may hold a pointer into that list.
	logexp_delete_tests(le);
	parse_string(le->vl, le, spec);
}

void
logexp_delete(struct logexp *le)
{
	QCHECK_OBJ_NN(le, LOGEXP_MAGIC);
	if (le->run) {
		// Told to stop and joined: a thread is never cancelled
		// inside the log library.
		le->stop = 1;
		(void)pthread_join(le->tp, nullptr);
		le->run = 0;
	}
	// Taken down in reverse order of creation: the query uses the QSL handle, and its cursor reads
	// through the QSM one.
	if (le->qslq != nullptr)
		QSLQ_Delete(&le->qslq);
	if (le->qsl != nullptr)
		QSL_Delete(le->qsl);
	if (le->qsm != nullptr)
		QSM_Destroy(&le->qsm);
	logexp_delete_tests(le);
	qtc_logclose(le->vl);
	free(le->name);
	free(le->vname);
	free(le->query);
	le->magic = 0;
	delete le;
}

static struct logexp *
logexp_new(const char *name, const char *vname)
{
	struct logexp *le;
	struct qsb *n;

	le = logexp_new_bare(name);
	le->vname = strdup(vname);
	QCHECK_NN(le->vname);
	// Listed before the steps that can fail, so the reset finds and frees a half-made object.
	QTAILQ_INSERT_TAIL(&logexps, le, list);

	le->qsl = QSL_New();
	QCHECK_NN(le->qsl);
	le->qsm = QSM_New();
	QCHECK_NN(le->qsm);
	n = macro_expandf(le->vl, "${tmpdir}/%s", vname);
	if (n == nullptr)
		qtc_fatal(le->vl, "-v argument problems");
	if (QSM_Arg(le->qsm, 'n', QSB_data(n)) <= 0) {
		QSB_destroy(&n);
		qtc_fatal(le->vl, "-v argument error: %s", QSM_Error(le->qsm));
	}
	QSB_destroy(&n);
	if (QSM_Attach(le->qsm, -1) != 0)
		qtc_fatal(le->vl, "QSM_Attach: %s", QSM_Error(le->qsm));
	return (le);
}

// A null av is the reset call, which deletes every object. Otherwise av[0] is the command, av[1]
// the name, and the rest are options carried out from left to right.
void
cmd_logexpect(char *const *av, void *priv, struct qtclog *vl)
{
	struct logexp *le;
	int i;

	(void)priv;
	if (av == nullptr) {
		while ((le = QTAILQ_FIRST(&logexps)) != nullptr) {
			QTAILQ_REMOVE(&logexps, le, list);
			logexp_delete(le);
		}
		return;
	}
	QCHECK(!strcmp(av[0], "logexpect"));
	av++;
	if (*av == nullptr)
		qtc_fatal(vl, "logexpect: missing name");
	if (**av != 'l')
		qtc_fatal(vl, "Logexpect name must start with '%c' (got %s)",
		    'l', *av);
	QTAILQ_FOREACH(le, &logexps, list)
		if (!strcmp(le->name, *av))
			break;
	if (le == nullptr) {
		if (av[1] == nullptr || strcmp(av[1], "-v") != 0 ||
		    av[2] == nullptr)
			qtc_fatal(vl, "new logexp lacks -v");
		// "-v" is not consumed here. The option loop meets it again and accepts it, as it equals
		// the name just stored.
		le = logexp_new(av[0], av[2]);
	}
	av++;

	for (; *av != nullptr; av++) {
		if (qtc_error)
			break;
		if (!strcmp(*av, "-wait")) {
			if (!le->run)
				qtc_fatal(le->vl, "logexp not -started '%s'",
				    *av);
			logexp_wait(le);
			continue;
		}
		// Every option but -wait joins a running thread first, because the thread reads the
		// options and the list without a lock.
		if (le->run)
			logexp_wait(le);
		QCHECK(!le->run);

		if (!strcmp(*av, "-v")) {
			if (av[1] == nullptr || strcmp(av[1], le->vname))
				qtc_fatal(le->vl, "-v argument cannot change");
			av++;
		} else if (!strcmp(*av, "-d")) {
			if (av[1] == nullptr)
				qtc_fatal(le->vl, "Missing -d argument");
			le->d_arg = (int)strtol(av[1], nullptr, 10);
			av++;
		} else if (!strcmp(*av, "-g")) {
			if (av[1] == nullptr)
				qtc_fatal(le->vl, "Missing -g argument");
			i = QSLQ_Name2Grouping(av[1], -1);
			if (i < 0)
				qtc_fatal(le->vl, "Unknown grouping '%s'",
				    av[1]);
			le->g_arg = i;
			av++;
		} else if (!strcmp(*av, "-q")) {
			if (av[1] == nullptr)
				qtc_fatal(le->vl, "Missing -q argument");
			free(le->query);
			le->query = strdup(av[1]);
			QCHECK_NN(le->query);
			av++;
		} else if (!strcmp(*av, "-m")) {
			le->m_arg = !le->m_arg;
		} else if (!strcmp(*av, "-err")) {
			le->err_arg = !le->err_arg;
		} else if (!strcmp(*av, "-start")) {
			logexp_start(le);
		} else if (!strcmp(*av, "-run")) {
			logexp_start(le);
			logexp_wait(le);
		} else if (**av == '-') {
			// Exactly a dash and one letter, followed by a value, goes to the log library. The
			// driver's own options were compared earlier and take precedence over it.
			if (av[1] == nullptr || (*av)[1] == '\0' ||
			    (*av)[2] != '\0')
				qtc_fatal(le->vl, "Unknown logexp argument: %s",
				    *av);
			i = QSL_Arg(le->qsl, (*av)[1], av[1]);
			if (i < 0)
				qtc_fatal(le->vl, "%s", QSL_Error(le->qsl));
			if (i == 0)
				qtc_fatal(le->vl,
				    "Log option %s is not one of this log's",
				    *av);
			av++;
		} else {
			// A word without a leading dash is a spec, and it replaces the list at once.
			logexp_spec(le, *av);
		}
	}
}
