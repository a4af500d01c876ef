// Parameter value handlers: parse, range-check and store a parameter's text,
// or render its value as text or JSON, for every row kind of the table.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qav.h"
#include "qnum.h"
#include "qsb.h"
#include "qsl_tags.h"
#include "qclicmd.h"
#include "qstv.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

// Its own address: no argument text can ever compare equal to it.
const char * const JSON_FMT = reinterpret_cast<const char *>(&JSON_FMT);

// The largest value a 32-bit field holds; anything above would wrap.
static const char U32_MAX_TXT[] = "4294967295";
// The same limit as a size text. bytes_u32 hands it to generic_bytes as the cap, where it is both
// parsed and quoted in the refusal.
static const char U32_MAX_BYTES[] = "4294967295b";

/*--------------------------------------------------------------------
 * Parsers.
 */

static double
parse_decimal(const char *p, const char **err)
{
	double v;

	v = SF_Parse_Decimal(&p, 0, err);
	// Text left over after a good number is an error: "10x" stops at the x and becomes EINVAL.
	// When the number itself failed, its own errno and reason are kept. Callers judge success by
	// errno, not by the returned value.
	if (errno == 0 && *p != '\0') {
		errno = EINVAL;
		*err = "Invalid number";
	}
	return (v);
}

// Reads a number with an optional unit. The number comes first and leaves p at the unit, which
// then scales it; a failure at either stage is reported through errno and *err, as in
// parse_decimal.
static double
parse_duration(const char *p, const char **err)
{
	double r;

	r = SF_Parse_Decimal(&p, 0, err);
	if (errno)
		return (r);
	// A number without a unit is taken as it stands, so "2.5" gives 2.5.
	if (*p == '\0')
		return (r);
	r = QNUM_duration_unit(r, p, nullptr);
	if (isnan(r)) {
		errno = EINVAL;
		*err = "Invalid duration unit";
	}
	return (r);
}

// 0 or 1 into *dst; -1 with the reason in qsb for any other word.
static int
parse_boolean(struct qsb *qsb, const char *arg, unsigned *dst)
{
	static const char * const yes[] = { "on", "enable", "yes", "true" };
	static const char * const no[] = { "off", "disable", "no", "false" };

	for (const char *w : yes) {
		if (!strcasecmp(arg, w)) {
			*dst = 1;
			return (0);
		}
	}
	for (const char *w : no) {
		if (!strcasecmp(arg, w)) {
			*dst = 0;
			return (0);
		}
	}
	QSB_cat(qsb, "use \"on\" or \"off\"\n");
	return (-1);
}

// A complete unsigned number as strtoul reads it with base 0.  A minus sign
// makes strtoul wrap, so the caller's range check must see the raw value.
static int
parse_ulong(const char *s, unsigned long *dst)
{
	char *e;

	if (s == nullptr || *s == '\0')
		return (-1);
	// strtoul leaves errno alone on success, so a stale ERANGE from an earlier call would turn a
	// good number into ULONG_MAX below.
	errno = 0;
	*dst = strtoul(s, &e, 0);
	// Refuses text with no digits at all as well as trailing characters, such as "12x".
	if (e == s || *e != '\0')
		return (-1);
	// Overflow is not a failure here: the value saturates, and the caller's range check refuses it
	// with a message that names the limit.
	if (errno == ERANGE)
		*dst = ULONG_MAX;
	return (0);
}

/*--------------------------------------------------------------------
 * Doubles: plain numbers, durations, timeouts.
 */

static int
tweak_generic_double(struct qsb *qsb, volatile double *dest, const char *arg,
    const char *min, const char *max, double (*parser)(const char *,
    const char **), const char *fmt)
{
	const char *err;
	double u, minv, maxv;

	// JSON_FMT is recognised by its address and does not point at argument text, so this test must
	// come before anything reads arg.
	if (arg == nullptr || arg == JSON_FMT) {
		QSB_printf(qsb, fmt, *dest);
		return (0);
	}
	minv = -QNUM_DECIMAL_MAX;
	maxv = QNUM_DECIMAL_MAX;
	err = nullptr;
	// The limits are texts read by the same parser as the argument, so a duration's limits may
	// carry units, and a refusal quotes them as the table writes them. A limit that does not parse
	// refuses every new value.
	if (min != nullptr) {
		minv = parser(min, &err);
		if (errno) {
			QSB_printf(qsb, "Min: %s (%s)\n", err, min);
			return (-1);
		}
	}
	if (max != nullptr) {
		maxv = parser(max, &err);
		if (errno) {
			QSB_printf(qsb, "Max: %s (%s)\n", err, max);
			return (-1);
		}
	}
	u = parser(arg, &err);
	if (errno) {
		QSB_printf(qsb, "%s (%s)\n", err, arg);
		return (-1);
	}
	// Both limits are inclusive. The field is written only after both tests, so a refused value
	// leaves the old one in force.
	if (u < minv) {
		QSB_printf(qsb, "Must be greater or equal to %s\n", min);
		return (-1);
	}
	if (u > maxv) {
		QSB_printf(qsb, "Must be less than or equal to %s\n", max);
		return (-1);
	}
	*dest = u;
	return (0);
}

int
tweak_double(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_double(qsb, (volatile double *)pp->priv, arg,
	    pp->min, pp->max, parse_decimal, "%g"));
}

int
tweak_duration(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_double(qsb, (volatile double *)pp->priv, arg,
	    pp->min, pp->max, parse_duration, "%.3f"));
}

// A duration that may also be infinite. Infinity is shown and set here as the word "never"; every
// other new value goes through tweak_duration with its limits.
int
tweak_timeout(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	volatile double *dest = (volatile double *)pp->priv;

	if (arg == nullptr || arg == JSON_FMT) {
		// JSON has no number for infinity, so it is given as the quoted string "never".
		if (isinf(*dest)) {
			QSB_cat(qsb, arg == JSON_FMT ? "\"never\"" : "never");
			return (0);
		}
		QSB_printf(qsb, "%.3f", *dest);
		return (0);
	}
	// The word is matched in exact case and stored without consulting pp->min or pp->max.
	if (!strcmp(arg, "never")) {
		*dest = INFINITY;
		return (0);
	}
	return (tweak_duration(qsb, pp, arg));
}

/*--------------------------------------------------------------------
 * Booleans.
 */

int
tweak_boolean(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	volatile unsigned *dest = (volatile unsigned *)pp->priv;
	unsigned v;

	if (arg == JSON_FMT) {
		QSB_cat(qsb, *dest ? "true" : "false");
		return (0);
	}
	// The text form uses words parse_boolean accepts, so a value shown can be set again.
	if (arg == nullptr) {
		QSB_cat(qsb, *dest ? "on" : "off");
		return (0);
	}
	if (parse_boolean(qsb, arg, &v))
		return (-1);
	*dest = v;
	return (0);
}

/*--------------------------------------------------------------------
 * Unsigned 32-bit counts.
 */

static void
range_msg(struct qsb *qsb, const char *what, const char *lim,
    const char *reason)
{
	QSB_printf(qsb, "%s %s", what, lim);
	if (reason != nullptr)
		QSB_printf(qsb, " (%s)", reason);
	QSB_cat(qsb, "\n");
}

// Shared by plain counts and by the two pool counts in tweak_poolparam, which passes a local copy
// as dest. The field changes only when every check has passed; a failure returns -1 with the
// reason in qsb.
int
tweak_generic_uint(struct qsb *qsb, volatile unsigned *dest, const char *arg,
    const char *min, const char *max, const char *min_reason,
    const char *max_reason)
{
	unsigned long u, minv, maxv;

	if (arg == JSON_FMT) {
		QSB_printf(qsb, "%u", *dest);
		return (0);
	}
	if (arg == nullptr) {
		// UINT_MAX stands for "unlimited" in the text form and is accepted back under that word;
		// the JSON form above keeps the plain number 4294967295.
		if (*dest == UINT_MAX)
			QSB_cat(qsb, "unlimited");
		else
			QSB_printf(qsb, "%u", *dest);
		return (0);
	}
	// Zero is only a filler: the tests below look at min and max themselves first, so a missing
	// limit is not taken as a limit of 0.
	minv = 0;
	maxv = 0;
	if (min != nullptr && parse_ulong(min, &minv)) {
		QSB_printf(qsb, "Illegal Min: %s\n", min);
		return (-1);
	}
	if (max != nullptr && parse_ulong(max, &maxv)) {
		QSB_printf(qsb, "Illegal Max: %s\n", max);
		return (-1);
	}
	// The word becomes 4294967295 and is held to the limits like any number: with a max of 1000 it
	// is refused.
	if (!strcasecmp(arg, "unlimited")) {
		u = UINT_MAX;
		if (max != nullptr && maxv < u) {
			range_msg(qsb, "Must be no more than", max, max_reason);
			return (-1);
		}
	} else if (parse_ulong(arg, &u)) {
		QSB_printf(qsb, "Not a number (%s)\n", arg);
		return (-1);
	}
	if (min != nullptr && u < minv) {
		range_msg(qsb, "Must be at least", min, min_reason);
		return (-1);
	}
	if (max != nullptr && u > maxv) {
		range_msg(qsb, "Must be no more than", max, max_reason);
		return (-1);
	}
	// The field is 32 bits: a larger value (or a wrapped "-1") must not
	// be truncated into something else.
	if (u > UINT_MAX) {
		range_msg(qsb, "Must be no more than", U32_MAX_TXT, nullptr);
		return (-1);
	}
	*dest = (unsigned)u;
	return (0);
}

int
tweak_uint(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_uint(qsb, (volatile unsigned *)pp->priv, arg,
	    pp->min, pp->max, pp->dyn_min_reason, pp->dyn_max_reason));
}

// Stores the value, then moves the limits of two related parameters: thread_pool_max may not go
// below the new minimum, and thread_pool_reserve may not exceed 95% of it. A minimum of 100 caps
// the reserve at 95, and 10 caps it at 9, as the division rounds down.
int
tweak_thread_pool_min(struct qsb *qsb, const struct parspec *pp,
    const char *arg)
{
	volatile unsigned *dest = (volatile unsigned *)pp->priv;
	uint64_t v;

	if (tweak_uint(qsb, pp, arg))
		return (-1);
	// tweak_uint also returns 0 after merely showing the value, and a read must not touch other
	// parameters' limits.
	if (arg == nullptr || arg == JSON_FMT)
		return (0);
	v = *dest;
	MCF_ParamConf(MCF_MINIMUM, "thread_pool_max", "%u", *dest);
	// 64-bit so a pool minimum near 2^32 does not wrap the product.
	MCF_ParamConf(MCF_MAXIMUM, "thread_pool_reserve", "%u",
	    (unsigned)(v * 950 / 1000));
	return (0);
}

// The counterpart of tweak_thread_pool_min: the new maximum becomes the upper limit of
// thread_pool_min, so neither can be set past the other.
int
tweak_thread_pool_max(struct qsb *qsb, const struct parspec *pp,
    const char *arg)
{
	if (tweak_uint(qsb, pp, arg))
		return (-1);
	if (arg == nullptr || arg == JSON_FMT)
		return (0);
	MCF_ParamConf(MCF_MAXIMUM, "thread_pool_min", "%u",
	    *(volatile unsigned *)pp->priv);
	return (0);
}

/*--------------------------------------------------------------------
 * Byte sizes.
 */

// The size in the largest unit that keeps it whole (or in quarters of one).
// P is the largest unit a size is read back in, so it is the last one shown.
static void
fmt_bytes(struct qsb *qsb, uintmax_t t)
{
	const char *p;

	// Zero, and sizes that are not a multiple of 256, cannot be given in whole or quarter
	// kilobytes and are shown in bytes. Past this point t is a multiple of 256, a quarter of the
	// next unit.
	if (t == 0 || (t & 0xff) != 0) {
		QSB_printf(qsb, "%jub", t);
		return;
	}
	for (p = "kMGTP"; *p != '\0'; p++) {
		// Bits 8 and 9 hold the quarters of the next unit: 1536 is 0x600, which leaves 0x200 here
		// and prints as 1.50k.
		if (t & 0x300) {
			QSB_printf(qsb, "%.2f%c", (double)t / 1024.0, *p);
			return;
		}
		t /= 1024;
		// Stops at this unit unless t is again a multiple of 256. 81920 becomes 80 and prints as
		// 80k; 262144 becomes 256, goes round once more and prints as 0.25M. At P there is no
		// further unit, so whatever is left is printed.
		if ((t & 0x0ff) || p[1] == '\0') {
			QSB_printf(qsb, "%ju%c", t, *p);
			return;
		}
	}
	// Not reached: the pass for P returns in one of the two branches above.
	QWRONG("size form");
}

// A size whose shown form cannot be read back (more digits than a number
// may have, as a fractional size in P can give) is refused: the value
// shown must set the same value again.
static const char *
bytes_readback(uint64_t r)
{
	struct qsb *qsb;
	const char *err;
	uint64_t back = 0;

	// Renders the size just as a later read would show it, parses that text, and compares. Null
	// means that the size survives the round trip.
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	fmt_bytes(qsb, r);
	QCHECK_Z(QSB_finish(qsb));
	err = QNUM_2bytes(QSB_data(qsb), &back, 0);
	QSB_destroy(&qsb);
	if (err == nullptr && back != r)
		err = QNUM_err_fatnum;
	return (err);
}

// cap, when not null, is a size text beyond which the field cannot hold
// the value; it is checked as one more maximum.
static int
generic_bytes(struct qsb *qsb, volatile ssize_t *dest, const char *arg,
    const char *min, const char *max, const char *cap)
{
	uint64_t r, rmin, rmax, rcap;
	const char *p;

	if (arg == JSON_FMT) {
		QSB_printf(qsb, "%zd", *dest);
		return (0);
	}
	if (arg == nullptr) {
		fmt_bytes(qsb, (uintmax_t)*dest);
		return (0);
	}
	rmin = rmax = rcap = 0;
	if (min != nullptr && QNUM_2bytes(min, &rmin, 0) != nullptr) {
		QSB_printf(qsb, "Invalid min-val: %s\n", min);
		return (-1);
	}
	if (max != nullptr && QNUM_2bytes(max, &rmax, 0) != nullptr) {
		QSB_printf(qsb, "Invalid max-val: %s\n", max);
		return (-1);
	}
	// The cap is a constant of this program, not table or user text, so a failure to parse it is
	// asserted rather than reported.
	if (cap != nullptr)
		QCHECK(QNUM_2bytes(cap, &rcap, 0) == nullptr);
	// A parse error and a failed round trip share one message, with the specific reason on its
	// second line. r is used only once p is known to be null.
	p = QNUM_2bytes(arg, &r, 0);
	if (p == nullptr)
		p = bytes_readback(r);
	if (p != nullptr) {
		QSB_cat(qsb, "Could not convert to bytes.\n");
		QSB_printf(qsb, "%s\n", p);
		QSB_cat(qsb, "  Try something like '80k' or '120M'\n");
		return (-1);
	}
	if (max != nullptr && r > rmax) {
		QSB_printf(qsb, "Must be no more than %s\n", max);
		QSB_cat(qsb, "\n");
		return (-1);
	}
	if (cap != nullptr && r > rcap) {
		QSB_printf(qsb, "Must be no more than %s\n", cap);
		QSB_cat(qsb, "\n");
		return (-1);
	}
	if (min != nullptr && r < rmin) {
		QSB_printf(qsb, "Must be at least %s\n", min);
		return (-1);
	}
	*dest = (ssize_t)r;
	return (0);
}

int
tweak_bytes(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (generic_bytes(qsb, (volatile ssize_t *)pp->priv, arg,
	    pp->min, pp->max, nullptr));
}

// The 32-bit size kinds work on a 64-bit copy, stored back only on success.
static int
bytes_u32(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	volatile unsigned *dest = (volatile unsigned *)pp->priv;
	// The copy starts with the current value because generic_bytes also serves reads and then
	// prints from it. After a read the same value is written back.
	ssize_t v = *dest;

	// The cap keeps v within 32 bits, so the narrowing cast below loses nothing.
	if (generic_bytes(qsb, &v, arg, pp->min, pp->max, U32_MAX_BYTES))
		return (-1);
	*dest = (unsigned)v;
	return (0);
}

int
tweak_bytes_u(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (bytes_u32(qsb, pp, arg));
}

// A log record's length field has 16 bits, so qsl_reclen stays below 64k
// however large the buffer grows.
#define QSL_RECLEN_LIMIT	65535U

// The buffer bounds the record length: each change sets the maximum of qsl_reclen to the buffer
// size less 12 bytes, held to the 16-bit limit. tweak_qsl_reclen applies the same 12 bytes in the
// other direction.
int
tweak_qsl_buffer(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	unsigned v;

	if (bytes_u32(qsb, pp, arg))
		return (-1);
	if (arg == nullptr || arg == JSON_FMT)
		return (0);
	v = *(volatile unsigned *)pp->priv;
	// A buffer of 4096 allows records of 4084; one of 100000 would allow 99988 and is cut to
	// 65535. At 12 or below the result is 0, as the unsigned subtraction would otherwise wrap to a
	// huge limit.
	v = v > 12 ? v - 12 : 0;
	if (v > QSL_RECLEN_LIMIT)
		v = QSL_RECLEN_LIMIT;
	MCF_ParamConf(MCF_MAXIMUM, "qsl_reclen", "%u", v);
	return (0);
}

int
tweak_qsl_reclen(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	if (bytes_u32(qsb, pp, arg))
		return (-1);
	if (arg == nullptr || arg == JSON_FMT)
		return (0);
	// The reverse of tweak_qsl_buffer: a record length of 4084 needs a buffer of at least 4096.
	MCF_ParamConf(MCF_MINIMUM, "qsl_buffer", "%u",
	    *(volatile unsigned *)pp->priv + 12);
	return (0);
}

/*--------------------------------------------------------------------
 * Texts kept in manager globals.
 */

static void
render_text(struct qsb *qsb, const char *s, const char *arg)
{
	// A text that was never set is shown as an empty one.
	if (s == nullptr)
		s = "";
	if (arg == JSON_FMT) {
		QSB_putc(qsb, '"');
		QSB_quote(qsb, s, -1, QSB_QUOTE_JSON);
		QSB_putc(qsb, '"');
	} else {
		QSB_quote(qsb, s, -1, 0);
	}
}

// The field owns its text, which must be null or come from malloc, since the old one is freed
// here. A pointer to the old text that was kept elsewhere is dead after this call.
static void
store_text(const struct parspec *pp, const char *arg)
{
	char * volatile *dest = (char * volatile *)pp->priv;
	char *s;

	// Copied before the old text is freed, so arg may be the current value itself.
	s = strdup(arg);
	QCHECK_NN(s);
	free(*dest);
	*dest = s;
}

int
tweak_string(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	if (arg == nullptr || arg == JSON_FMT) {
		render_text(qsb, *(char * volatile *)pp->priv, arg);
		return (0);
	}
	store_text(pp, arg);
	return (0);
}

int
tweak_storage(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	struct stevedore *stv;

	if (arg == nullptr || arg == JSON_FMT)
		return (tweak_string(qsb, pp, arg));
	// "Transient" is accepted without a lookup; any other name must match the ident of a
	// configured stevedore exactly.
	if (strcmp(arg, "Transient")) {
		stv = nullptr;
		while (STV__iter(&stv))
			if (!strcmp(stv->ident, arg))
				break;
		// The loop leaves stv null when it runs out without a match; a break leaves it at the one
		// found.
		if (stv == nullptr) {
			QSB_printf(qsb, "unknown storage backend '%s'", arg);
			return (-1);
		}
	}
	store_text(pp, arg);
	return (0);
}

/*--------------------------------------------------------------------
 * Memory-pool triples.
 */

int
tweak_poolparam(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	volatile struct poolparam *dest = (volatile struct poolparam *)pp->priv;
	volatile struct poolparam px;
	char **av;
	int retval;

	// The text form has the same three comma-separated fields in the order that the parser below
	// expects.
	if (arg == nullptr) {
		QSB_printf(qsb, "%u,%u,%g", dest->min_pool, dest->max_pool,
		    dest->max_age);
		return (0);
	}
	if (arg == JSON_FMT) {
		QSB_cat(qsb, "{\n");
		QSB_indent(qsb, 8);
		QSB_printf(qsb, "\"min_pool\": %u,\n", dest->min_pool);
		QSB_printf(qsb, "\"max_pool\": %u,\n", dest->max_pool);
		QSB_printf(qsb, "\"max_age\": %g\n", dest->max_age);
		QSB_indent(qsb, -4);
		QSB_cat(qsb, "}");
		// Hand the buffer back with the indentation it came with, or
		// every later line of the reply drifts right.
		QSB_indent(qsb, -4);
		return (0);
	}
	av = QAV_Parse(arg, nullptr, ARGS_COMMA);
	QCHECK_NN(av);
	retval = -1;
	// The new values are built in a copy and moved over together at the end, so a bad third field
	// cannot leave the first two changed.
	px.min_pool = dest->min_pool;
	px.max_pool = dest->max_pool;
	px.max_age = dest->max_age;
	// The loop runs once; it lets each failed check break out to the single QAV_Free with retval
	// still -1.
	do {
		if (av[0] != nullptr) {
			QSB_printf(qsb, "Parse error: %s", av[0]);
			break;
		}
		// av[0] holds the parse error and the words start at av[1].
		if (av[1] == nullptr || av[2] == nullptr || av[3] == nullptr) {
			QSB_cat(qsb, "Three fields required: "
			    "min_pool, max_pool and max_age\n");
			break;
		}
		// The row's min and max apply to each of the two counts; max_age has its own fixed range
		// of 0 to 1000000.
		if (tweak_generic_uint(qsb, &px.min_pool, av[1], pp->min,
		    pp->max, pp->dyn_min_reason, pp->dyn_max_reason))
			break;
		if (tweak_generic_uint(qsb, &px.max_pool, av[2], pp->min,
		    pp->max, pp->dyn_min_reason, pp->dyn_max_reason))
			break;
		if (tweak_generic_double(qsb, &px.max_age, av[3], "0",
		    "1000000", parse_decimal, "%.0f"))
			break;
		// Each count can be within its range and the pair still be wrong: "10,5,30" is refused
		// here.
		if (px.min_pool > px.max_pool) {
			QSB_cat(qsb, "min_pool cannot be larger than max_pool\n");
			break;
		}
		dest->min_pool = px.min_pool;
		dest->max_pool = px.max_pool;
		dest->max_age = px.max_age;
		retval = 0;
	} while (0);
	QAV_Free(av);
	return (retval);
}

/*--------------------------------------------------------------------
 * Aliases.
 */

// The target row under the alias's name.  The copy keeps the target's field,
// so the target's tweak works on the target's value.
int
tweak_alias(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	const struct parspec *orig;
	struct parspec alias;

	// For an alias row, priv points to the target's row, not to a value.
	orig = (const struct parspec *)pp->priv;
	QCHECK_NN(orig);
	// A copy on the stack, so the target's row in the table keeps its own name. The alias's name
	// matters to the handler called: tweak_qcc_feature picks the bit from it.
	alias = *orig;
	alias.name = pp->name;
	return (alias.func(qsb, &alias, arg));
}

/*--------------------------------------------------------------------
 * Bit sets.
 */

static void
bits_render(struct qsb *qsb, const volatile uint8_t *p, unsigned l,
    const char * const *tags, const char *all, char sign)
{
	unsigned j;

	// The list opens with the word that clears the set, so feeding the output back gives the same
	// bits whatever was set before, as in "none,+a,+b".
	QSB_cat(qsb, all);
	for (j = 0; j < l; j++) {
		// Numbers without a name have no word to print and are left out.
		if (QMGT_bit(p, j) && tags[j] != nullptr)
			QSB_printf(qsb, ",%c%s", sign, tags[j]);
	}
}

// Shows or edits a bit set through a table of names, where bit j belongs to tags[j]. The sign says
// what a set bit means: with '+' it switches something on, with '-' it takes something out of a
// full set.
static int
tweak_generic_bits(struct qsb *qsb, const struct parspec *pp, const char *arg,
    volatile uint8_t *p, unsigned l, const char * const *tags,
    const char *desc, char sign)
{
	const char *all = sign == '+' ? "none" : "all";
	const char *s;
	char **av;
	unsigned j;
	int i, retval;

	// "default" is replaced by the row's default text, which then goes through the same parser as
	// typed input.
	if (arg != nullptr && arg != JSON_FMT && !strcmp(arg, "default")) {
		QCHECK_NN(pp->def);
		arg = pp->def;
	}
	if (arg == nullptr || arg == JSON_FMT) {
		if (arg == JSON_FMT)
			QSB_putc(qsb, '"');
		bits_render(qsb, p, l, tags, all, sign);
		if (arg == JSON_FMT)
			QSB_putc(qsb, '"');
		return (0);
	}
	av = QAV_Parse(arg, nullptr, ARGS_COMMA);
	QCHECK_NN(av);
	if (av[0] != nullptr) {
		QSB_printf(qsb, "Cannot parse: %s\n", av[0]);
		QAV_Free(av);
		return (-1);
	}
	retval = 0;
	// Words apply in order, so a later one overrides an earlier one: "+a,-a" ends with the bit as
	// "-a" leaves it.
	for (i = 1; av[i] != nullptr; i++) {
		s = av[i];
		// Both base words mean that no bit is set: nothing is on for '+', nothing is taken out for
		// '-'. The byte count rounds up, so 10 bits clear 2 bytes.
		if (!strcmp(s, all)) {
			for (j = 0; j < (l + 7) / 8; j++)
				p[j] = 0;
			continue;
		}
		if (*s != '-' && *s != '+') {
			QSB_printf(qsb, "Missing '+' or '-' (%s)\n", s);
			retval = -1;
			break;
		}
		for (j = 0; j < l; j++) {
			if (tags[j] != nullptr && !strcasecmp(s + 1, tags[j]))
				break;
		}
		if (j == l) {
			QSB_printf(qsb, "Unknown %s (%s)\n", desc, s);
			retval = -1;
			break;
		}
		// The set's own sign sets the bit and the other clears it, so in the QSL mask "-" followed
		// by a tag sets that tag's bit. Bits count from the top of each byte: j = 10 is byte 1,
		// mask 0x80 >> 2 = 0x20.
		if (*s == sign)
			p[j >> 3] = (uint8_t)(p[j >> 3] | (0x80U >> (j & 7)));
		else
			p[j >> 3] = (uint8_t)(p[j >> 3] & ~(0x80U >> (j & 7)));
	}
	QAV_Free(av);
	return (retval);
}

// Keeps the second argument of each list entry as a string, so the tables follow the order of the
// bit lists, which the index j relies on.
#define BIT_NAME(U, l, d)	#l,
static const char * const debug_tags[] = { QMGT_DEBUG_BITS(BIT_NAME) };
static const char * const experimental_tags[] = {
	QMGT_EXPERIMENTAL_BITS(BIT_NAME)
};
static const char * const feature_tags[] = { QMGT_FEATURE_BITS(BIT_NAME) };
static const char * const qcc_feature_tags[] = {
	QMGT_QCC_FEATURE_BITS(BIT_NAME)
};
#undef BIT_NAME

// tweak_generic_bits reads tags[j] for every j below the count, so the table may not be shorter
// than the enum.
static_assert(sizeof debug_tags / sizeof *debug_tags == DBG__COUNT);
// The handler clears and sets bits up to the count without knowing the field's size; these checks
// keep it inside each field.
static_assert(DBG__COUNT <= 8 * sizeof mgt_param.debug_bits);
static_assert(EXPERIMENT__COUNT <= 8 * sizeof mgt_param.experimental_bits);
static_assert(FEATURE__COUNT <= 8 * sizeof mgt_param.feature_bits);
static_assert(QCC_FEATURE__COUNT <= 8 * sizeof mgt_param.qcc_feature_bits);
static_assert(QMGT_QSL_MASK_BITS <= 8 * sizeof mgt_param.qsl_mask);

int
tweak_debug(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_bits(qsb, pp, arg, (volatile uint8_t *)pp->priv,
	    DBG__COUNT, debug_tags, "debug bit", '+'));
}

int
tweak_experimental(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_bits(qsb, pp, arg, (volatile uint8_t *)pp->priv,
	    EXPERIMENT__COUNT, experimental_tags, "experimental bit", '+'));
}

int
tweak_feature(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_bits(qsb, pp, arg, (volatile uint8_t *)pp->priv,
	    FEATURE__COUNT, feature_tags, "feature bit", '+'));
}

// The only set here with sign '-': a set bit hides a tag, and an empty mask reads "all".
int
tweak_qsl_mask(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	return (tweak_generic_bits(qsb, pp, arg, (volatile uint8_t *)pp->priv,
	    QMGT_QSL_MASK_BITS, QSL_tag_names, "QSL tag", '-'));
}

// The old per-behaviour booleans (qcc_err_unref, ...) map onto one bit of
// qcc_feature, named by the alias less its "qcc_" prefix.
int
tweak_qcc_feature(struct qsb *qsb, const struct parspec *pp, const char *arg)
{
	char word[64];
	unsigned v;

	// Under its own name the parameter takes a bit list. A read through one of the old names also
	// comes here and shows the whole set, not a single boolean.
	if (arg == nullptr || arg == JSON_FMT ||
	    !strcmp(pp->name, "qcc_feature"))
		return (tweak_generic_bits(qsb, pp, arg,
		    (volatile uint8_t *)pp->priv, QCC_FEATURE__COUNT,
		    qcc_feature_tags, "qcc_feature bit", '+'));
	QCHECK(strlen(pp->name) > 4);
	if (parse_boolean(qsb, arg, &v))
		return (-1);
	// The name qcc_err_unref with "off" gives "-err_unref". A name too long for the buffer is
	// asserted, as a cut word could not match its bit.
	QCHECK(snprintf(word, sizeof word, "%c%s", v ? '+' : '-',
	    pp->name + 4) < (int)sizeof word);
	// The built word takes the same path as a typed list, so only the named bit changes and the
	// others stay as they are.
	return (tweak_generic_bits(qsb, pp, word,
	    (volatile uint8_t *)pp->priv, QCC_FEATURE__COUNT,
	    qcc_feature_tags, "qcc_feature bit", '+'));
}
