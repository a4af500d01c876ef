// Time: clocks as double seconds, duration conversions for system calls, and
// the HTTP date writer and reader (RFC 1123, asctime, ISO 8601, RFC 850).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include <sys/time.h>

#include "qas.h"
#include "qct.h"
#include "qtim.h"

unsigned QTIM_postel = 0;

static const char * const wday_name[7] = {
	"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"
};

// What follows the abbreviation in the full weekday name (RFC 850 dates).
static const char * const wday_rest[7] = {
	"day", "day", "sday", "nesday", "rsday", "day", "urday"
};

static const char * const month_name[12] = {
	"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	"Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};

// February has 29 here; the leap-year test refuses the 29th later.
static const int month_days[12] = {
	31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31
};

static const int days_before[12] = {
	0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334
};

static double
clock_seconds(clockid_t id)
{
	struct timespec ts;

	QCHECK_Z(clock_gettime(id, &ts));
	return ((double)ts.tv_sec + (double)ts.tv_nsec * 1e-9);
}

qtim_mono
QTIM_mono(void)
{
	return (clock_seconds(CLOCK_MONOTONIC));
}

qtim_real
QTIM_real(void)
{
	return (clock_seconds(CLOCK_REALTIME));
}

/*--------------------------------------------------------------------
 * Durations for system calls. Converting a double beyond the range of
 * time_t is undefined, so such values stop at the range's ends.
 */

static bool
whole_seconds(double d, time_t *sec)
{
	if (d >= 0x1p63) {
		*sec = std::numeric_limits<time_t>::max();
		return (false);
	}
	if (d <= -0x1p63) {
		*sec = std::numeric_limits<time_t>::min();
		return (false);
	}
	*sec = (time_t)d;
	return (true);
}

struct timeval
QTIM_timeval(qtim_dur d)
{
	struct timeval tv;

	QCHECK(!std::isnan(d));
	tv.tv_usec = 0;
	if (whole_seconds(d, &tv.tv_sec))
		tv.tv_usec = (suseconds_t)((d - (double)tv.tv_sec) * 1e6);
	return (tv);
}

struct timespec
QTIM_timespec(qtim_dur d)
{
	struct timespec ts;

	QCHECK(!std::isnan(d));
	ts.tv_nsec = 0;
	if (whole_seconds(d, &ts.tv_sec))
		ts.tv_nsec = (long)((d - (double)ts.tv_sec) * 1e9);
	return (ts);
}

void
QTIM_sleep(qtim_dur d)
{
	struct timespec ts = QTIM_timespec(d);

	(void)nanosleep(&ts, NULL);
}

struct timeval
QTIM_timeval_sock(qtim_dur d)
{
	struct timeval tv;

	if (std::isinf(d)) {
		tv.tv_sec = 0;
		tv.tv_usec = 0;
		return (tv);
	}
	// A zero socket time-out means none at all, so never hand one out.
	if (std::isnan(d) || d < 1e-3)
		d = 1e-3;
	return (QTIM_timeval(d));
}

int
QTIM_poll_tmo(qtim_dur d)
{
	double ms;

	QCHECK(!std::isnan(d));
	if (std::isinf(d))
		return (-1);
	ms = d * 1e3;
	if (ms <= 0)
		return (0);
	// Long waits are clamped: a wrapped negative int would poll forever
	// or, worse, turn into a busy loop.
	if (ms >= (double)INT_MAX)
		return (INT_MAX);
	return ((int)ms);
}

/*--------------------------------------------------------------------
 * Writing HTTP dates.
 */

void
QTIM_format(qtim_real t, char *p)
{
	struct tm tm;
	time_t tt;
	long year;

	QCHECK_NN(p);
	*p = '\0';
	if (!(t >= -0x1p63 && t < 0x1p63))
		return;
	tt = (time_t)t;
	if (gmtime_r(&tt, &tm) == NULL)
		return;
	// "%4d" widens beyond four characters; 29 characters are all we have.
	year = (long)tm.tm_year + 1900;
	if (year < -999 || year > 9999)
		return;
	QCHECK(tm.tm_wday >= 0 && tm.tm_wday < 7);
	QCHECK(tm.tm_mon >= 0 && tm.tm_mon < 12);
	(void)snprintf(p, QTIM_FORMAT_SIZE, "%s, %02d %s %4ld %02d:%02d:%02d GMT",
	    wday_name[tm.tm_wday], tm.tm_mday, month_name[tm.tm_mon], year,
	    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/*--------------------------------------------------------------------
 * Reading HTTP dates. Each reader advances *pp over exactly what it
 * accepts and returns false at the first mismatch; a NUL mismatches
 * everything, so no reader runs past the end of the text.
 */

static bool
num(const char **pp, int n, int *v)
{
	const char *p = *pp;

	*v = 0;
	for (; n > 0; n--, p++) {
		if (!qct_is(*p, QCT_CLS_DIGIT))
			return (false);
		*v = *v * 10 + (*p - '0');
	}
	*pp = p;
	return (true);
}

static bool
lit(const char **pp, const char *s)
{
	const char *p = *pp;

	for (; *s != '\0'; s++, p++)
		if (*p != *s)
			return (false);
	*pp = p;
	return (true);
}

static bool
name3(const char **pp, const char * const *tbl, int n, int *idx)
{
	const char *p = *pp;

	for (int i = 0; i < n; i++) {
		if (p[0] == tbl[i][0] && p[1] == tbl[i][1] && p[2] == tbl[i][2]) {
			*idx = i;
			*pp = p + 3;
			return (true);
		}
	}
	return (false);
}

static bool
hms(const char **pp, int *hour, int *min, int *sec)
{
	return (num(pp, 2, hour) && lit(pp, ":") && num(pp, 2, min) &&
	    lit(pp, ":") && num(pp, 2, sec));
}

static bool
leap_year(long y)
{
	return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0));
}

// Days from 1970-01-01 to the first of January of year y (y >= 1).
static long
days_to_year(long y)
{
	long leaps = (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
	long leaps1970 = 1969 / 4 - 1969 / 100 + 1969 / 400;

	return ((y - 1970) * 365 + leaps - leaps1970);
}

qtim_real
QTIM_parse(const char *p)
{
	int wday = -1, mon = 0, day = 0, year = 0, hour = 0, min = 0, sec = 0;
	bool ok;
	long days;

	if (p == NULL)
		return (0);
	while (*p == ' ')
		p++;
	if (*p == '\0')
		return (0);

	if (qct_is(*p, QCT_CLS_DIGIT)) {
		ok = num(&p, 4, &year) && lit(&p, "-") && num(&p, 2, &mon) &&
		    lit(&p, "-") && num(&p, 2, &day) && lit(&p, "T") &&
		    hms(&p, &hour, &min, &sec);
	} else if (!name3(&p, wday_name, 7, &wday)) {
		ok = false;
	} else if (*p == ',') {
		ok = lit(&p, ", ");
		if (ok && qct_is(p[0], QCT_CLS_DIGIT) && p[1] == ' ' &&
		    __atomic_load_n(&QTIM_postel, __ATOMIC_RELAXED))
			ok = num(&p, 1, &day);
		else
			ok = ok && num(&p, 2, &day);
		ok = ok && lit(&p, " ") && name3(&p, month_name, 12, &mon) &&
		    lit(&p, " ") && num(&p, 4, &year) && lit(&p, " ") &&
		    hms(&p, &hour, &min, &sec) && lit(&p, " GMT");
		mon++;
	} else if (*p == ' ') {
		p++;
		ok = name3(&p, month_name, 12, &mon) && lit(&p, " ");
		if (ok && *p == ' ') {
			p++;
			ok = num(&p, 1, &day);
		} else {
			ok = ok && num(&p, 2, &day);
		}
		ok = ok && lit(&p, " ") && hms(&p, &hour, &min, &sec) &&
		    lit(&p, " ") && num(&p, 4, &year);
		mon++;
	} else {
		ok = lit(&p, wday_rest[wday]) && lit(&p, ", ") &&
		    num(&p, 2, &day) && lit(&p, "-") &&
		    name3(&p, month_name, 12, &mon) && lit(&p, "-") &&
		    num(&p, 2, &year) && lit(&p, " ") &&
		    hms(&p, &hour, &min, &sec) && lit(&p, " GMT");
		mon++;
		year += year < 69 ? 2000 : 1900;
	}
	if (!ok)
		return (0);
	while (*p == ' ')
		p++;
	if (*p != '\0')
		return (0);

	if (sec > 60 || min > 59 || hour > 23 || mon < 1 || mon > 12 ||
	    day < 1 || day > month_days[mon - 1] || year < 1899)
		return (0);
	if (mon == 2 && day == 29 && !leap_year(year))
		return (0);
	if (sec == 60)
		sec = 59;

	days = days_to_year(year) + days_before[mon - 1] + day - 1;
	if (mon > 2 && leap_year(year))
		days++;
	// 1970-01-01 was a Thursday.
	if (wday >= 0 && ((days % 7) + 7 + 4) % 7 != wday)
		return (0);
	return ((double)days * 86400.0 + hour * 3600.0 + min * 60.0 + sec);
}
