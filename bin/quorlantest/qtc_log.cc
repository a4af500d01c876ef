// The test log: levelled lines of every actor, stamped and appended to the
// log buffer the job runner reads after the test child has ended; a level-0
// line fails the test.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qtc.h"
#include "qtim.h"

// Formats each log entry in its actor's own buffer, then appends it to one buffer shared by all
// actors. The actor's mutex is taken first and the shared one inside it, so entries from different
// threads do not mix. A time line goes in whenever the millisecond differs from that of the last
// entry. Failing entries are written and their locks released before the thread is ended. Failed
// assertions are routed to the log of the thread they occur in, so the log must be initialised
// before any actor opens one.
#define QTC_MAX_DUMP	8192

static const char *const lead[] = {
	"----",
	"*   ",
	"**  ",
	"*** ",
	"****"
};
#define NLEAD (sizeof lead / sizeof lead[0])

// Points at the next free byte, not the start; qtclog_left is the room from there, and both move
// together under qtclog_mtx.
static char *qtclog_buf;
static unsigned qtclog_left;
static pthread_mutex_t qtclog_mtx = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t log_key;
static double t0;
static int t_last = -1;

double (*qtc_log_clock)(void) = QTIM_mono;

static void qtc_log_QAS_Fail(const char *func, const char *file, int line,
    const char *cond, enum qas_e kind);

void
qtc_loginit(char *buf, unsigned buflen)
{
	QCHECK_NN(buf);
	QAS_Fail_Func = qtc_log_QAS_Fail;
	t0 = qtc_log_clock();
	// No entry can have time -1, so the first one gets a time line even at 0 ms.
	t_last = -1;
	qtclog_buf = buf;
	qtclog_left = buflen;
	QPTOK(pthread_key_create(&log_key, nullptr));
}

struct qtclog *
qtc_logopen(const char *fmt, ...)
{
	struct qtclog *vl;
	char buf[8192];
	va_list ap;

	va_start(ap, fmt);
	(void)vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);

	vl = static_cast<struct qtclog *>(calloc(1, sizeof *vl));
	QCHECK_NN(vl);
	vl->magic = QTCLOG_MAGIC;
	vl->id = strdup(buf);
	QCHECK_NN(vl->id);
	vl->qsb = QSB_new_auto();
	QCHECK_NN(vl->qsb);
	QPTOK(pthread_mutex_init(&vl->mtx, nullptr));
	vl->act = 0;
	// Binds the log to the opening thread, so a failed assertion there is reported under this id.
	// Opening another log in the same thread replaces the binding.
	QPTOK(pthread_setspecific(log_key, vl));
	return (vl);
}

void
qtc_logclose(struct qtclog *vl)
{
	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	// Clears the binding if it is this log, so a later assertion in the thread does not reach
	// freed memory.
	if (pthread_getspecific(log_key) == vl)
		QPTOK(pthread_setspecific(log_key, nullptr));
	QSB_destroy(&vl->qsb);
	QPTOK(pthread_mutex_destroy(&vl->mtx));
	free(vl->id);
	vl->magic = 0;
	free(vl);
}

qtc_log_holder::~qtc_log_holder()
{
	qtc_logclose(vl);
}

void
qtc_log_set_cmd(struct qtclog *vl, const struct cmds *cmds)
{
	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	QCHECK_NN(cmds);
	vl->cmds = cmds;
}

static void
qtc_log_emit(const struct qtclog *vl)
{
	ssize_t l;
	int n, t_this;

	l = QSB_len(vl->qsb);
	// A suppressed entry appends no text and so adds no time line either.
	if (l <= 0)
		return;
	t_this = (int)round((qtc_log_clock() - t0) * 1000);
	qtc_lock lk(&qtclog_mtx);
	if (t_this != t_last) {
		QCHECK(qtclog_left > 25);
		n = snprintf(qtclog_buf, qtclog_left, "**** dT    %d.%03d\n",
		    t_this / 1000, t_this % 1000);
		QCHECK(n > 0 && (unsigned)n < qtclog_left);
		qtclog_buf += n;
		qtclog_left -= (unsigned)n;
		t_last = t_this;
	}
	// Strictly greater, which leaves a byte for the terminator; the next entry overwrites that
	// terminator.
	QCHECK(qtclog_left > (size_t)l);
	memcpy(qtclog_buf, QSB_data(vl->qsb), (size_t)l);
	qtclog_buf += l;
	*qtclog_buf = '\0';
	qtclog_left -= (unsigned)l;
}

// Builds, emits and ends one line under the log's mutex; `body` appends
// the text after the lead.
template <typename F>
static void
qtc_log_line(struct qtclog *vl, F body)
{
	qtc_lock lk(&vl->mtx);
	// Marks the log as busy so that an assertion failing while the line is built does not try to
	// log through it.
	vl->act = 1;
	QSB_clear(vl->qsb);
	body(vl->qsb);
	QCHECK_Z(QSB_finish(vl->qsb));
	qtc_log_emit(vl);
	QSB_clear(vl->qsb);
	vl->act = 0;
}

// Ends the failing thread: an actor's thread unwinds (its locks are held
// by guards), the script's thread resets and leaves the child at once.
[[noreturn]] static void
qtc_logfail(void)
{
	qtc_error = 2;
	// Ending an actor's thread leaves the process running, and qtc_error carries the failure.
	if (!pthread_equal(qtc_thread, pthread_self()))
		pthread_exit(nullptr);
	_exit(fail_out());
}

// A negative level writes nothing, 0 writes the line and ends the thread, and 1 to 4 select the
// lead.
void
qtc_log(struct qtclog *vl, int lvl, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	QCHECK(lvl < (int)NLEAD);
	va_start(ap, fmt);
	qtc_log_line(vl, [&](struct qsb *sb) {
		if (lvl < 0)
			return;
		QSB_printf(sb, "%s %-5s ", lead[lvl], vl->id);
		QSB_vprintf(sb, fmt, ap);
		QSB_putc(sb, '\n');
	});
	va_end(ap);
	if (lvl == 0)
		qtc_logfail();
}

void
qtc_fatal(struct qtclog *vl, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	va_start(ap, fmt);
	qtc_log_line(vl, [&](struct qsb *sb) {
		QSB_printf(sb, "%s %-5s ", lead[0], vl->id);
		QSB_vprintf(sb, fmt, ap);
		QSB_putc(sb, '\n');
	});
	va_end(ap);
	qtc_logfail();
}

// A negative len means str is NUL-terminated. Unlike in qtc_log, a negative level still writes,
// with the lead of level 1.
void
qtc_dump(struct qtclog *vl, int lvl, const char *pfx, const char *str, int len)
{
	char buf[64];
	int n;

	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	QCHECK(lvl < (int)NLEAD);
	n = snprintf(buf, sizeof buf, "%s %-5s %s|",
	    lead[lvl < 0 ? 1 : lvl], vl->id, pfx);
	QCHECK(n > 0 && n < (int)sizeof buf);
	qtc_log_line(vl, [&](struct qsb *sb) {
		if (str == nullptr) {
			QSB_printf(sb, "%s(null)\n", buf);
			return;
		}
		if (len < 0)
			len = (int)strlen(str);
		// 1f 8b is the gzip signature; compressed data is shown as hex.
		if (len >= 2 && (unsigned char)str[0] == 0x1f &&
		    (unsigned char)str[1] == 0x8b) {
			QSB_quote_pfx(sb, buf, str,
			    len > QTC_MAX_DUMP ? QTC_MAX_DUMP : len,
			    QSB_QUOTE_HEX);
			QSB_putc(sb, '\n');
		} else {
			QSB_quote_pfx(sb, buf, str,
			    len > QTC_MAX_DUMP ? QTC_MAX_DUMP : len,
			    QSB_QUOTE_UNSAFE | QSB_QUOTE_ESCHEX);
		}
		// The number is the count of bytes left out: a dump of 10000 bytes ends with 1808.
		if (len > QTC_MAX_DUMP)
			QSB_printf(sb, "%s [...] (%d)\n", buf,
			    len - QTC_MAX_DUMP);
	});
	if (lvl == 0)
		qtc_logfail();
}

void
qtc_hexdump(struct qtclog *vl, int lvl, const char *pfx, const void *bytes,
    int len)
{
	const unsigned char *p = static_cast<const unsigned char *>(bytes);

	QCHECK_OBJ_NN(vl, QTCLOG_MAGIC);
	QCHECK(lvl >= 0 && lvl < (int)NLEAD);
	qtc_log_line(vl, [&](struct qsb *sb) {
		int l, nl = 1;

		if (p == nullptr) {
			QSB_printf(sb, "%s %-5s %s| (null)\n", lead[lvl],
			    vl->id, pfx);
			return;
		}
		for (l = 0; l < len; l++) {
			// Bytes 0 to 512 are printed before this stops, so 600 bytes give 32 full lines and a
			// last line with one byte and the dots.
			if (l > 512) {
				QSB_cat(sb, "...");
				break;
			}
			if (nl) {
				QSB_printf(sb, "%s %-5s %s| ", lead[lvl],
				    vl->id, pfx);
				nl = 0;
			}
			QSB_printf(sb, " %02x", p[l]);
			if ((l & 0xf) == 0xf) {
				QSB_putc(sb, '\n');
				nl = 1;
			}
		}
		if (!nl)
			QSB_putc(sb, '\n');
	});
	if (lvl == 0)
		qtc_logfail();
}

static void
qtc_log_QAS_Fail(const char *func, const char *file, int line,
    const char *cond, enum qas_e kind)
{
	struct qtclog *vl;
	// Saved first, because later calls may change errno before it is reported.
	int e = errno;

	(void)kind;
	vl = static_cast<struct qtclog *>(pthread_getspecific(log_key));
	// With no log, or one whose mutex this thread already holds, logging is impossible or would
	// deadlock, so the message goes to stderr.
	if (vl == nullptr || vl->act) {
		fprintf(stderr,
		    "Assert error in %s(), %s line %d:\n"
		    "  Condition(%s) not true. (errno=%d %s)\n",
		    func, file, line, cond, e, strerror(e));
		abort();
	}
	qtc_fatal(vl, "Assert error in %s(), %s line %d:"
	    "  Condition(%s) not true.  Errno=%d %s",
	    func, file, line, cond, e, strerror(e));
}
