/* quorlanncsa: one access-log line per client transaction (-b: per
 * backend fetch), in a format of Apache-style specifiers, from the
 * daemon's log live or from a log file. */

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qas.h"
#include "qenc.h"
#include "qesc.h"
#include "qfil.h"
#include "qsb.h"
#include "qut.h"
#include "tbl/qut_options.tbl"

// Turns each selected transaction of a dispatched set into one text line. main parses the format
// once into a list of items; the QUT loop then calls qncsa_dispatch, where collect() reads a
// transaction's records into a fresh qncsa_txn and render() takes each item's value from it.
// Values are escaped before they join the line, while the format's literal text goes in as it is.
// The static qncsa record carries items, options and stream, and is shared by the dispatch and
// SIGHUP callbacks, so it has to be filled before the loop runs.
#define QNCSA_ROWS(FLAG, OPTARG)					\
	QUT_FRAMEOPTS(FLAG, OPTARG)					\
	FLAG(b, "Backend transactions",					\
	    "One line per backend fetch instead of per client request.")	\
	FLAG(c, "Client transactions",					\
	    "One line per client request (the default); with -b, both.")	\
	QUT_DISPATCHOPTS(FLAG, OPTARG)					\
	OPTARG(F, "<format>", "Format string",				\
	    "The line's format; by default\n"				\
	    "%h %l %u %t \"%r\" %s %b \"%{Referer}i\" \"%{User-agent}i\"")	\
	OPTARG(f, "<formatfile>", "Read format from file",		\
	    "Read the format from the first line of this file.")	\
	OPTARG(w, "<filename>", "Output filename",			\
	    "Write the lines to this file instead of standard output;\n"	\
	    "SIGHUP reopens it, SIGUSR1 flushes it.")			\
	FLAG(a, "Append to the -w file",				\
	    "Append to the -w file rather than overwriting it.")	\
	FLAG(h, "Usage help", "Print the usage and exit.")

QUT_SPEC(qncsa_spec, QNCSA_ROWS);

static const char qncsa_default_format[] =
    "%h %l %u %t \"%r\" %s %b \"%{Referer}i\" \"%{User-agent}i\"";

/*--------------------------------------------------------------------
 * What a transaction's records say
 */

enum qncsa_side { QNCSA_CLIENT, QNCSA_BACKEND };

// The caller sets side before collect(), which chooses the tag table by it. Negative times, a zero
// t_start and false have_ flags mean that the log gave no value, which render() shows as "-".
struct qncsa_txn {
	enum qncsa_side				side;
	uint64_t				qxid;
	enum QSL_reason_e			reason;
	std::string				host;
	std::string				method, url, proto;
	bool					have_method = false;
	bool					have_url = false;
	bool					have_proto = false;
	// On the client side, once this is true reqfield() is no longer called, which keeps the
	// request as the client sent it.
	bool					programmed = false;
	std::vector<std::pair<std::string, std::string>> reqhdr;
	std::vector<std::pair<std::string, std::string>> resphdr;
	std::string				status;
	bool					have_status = false;
	uint64_t				acct[6] = {};
	bool					have_acct = false;
	double					t_start = 0;
	double					t_total = -1;
	double					t_firstbyte = -1;
	std::string				handling;
	// The first record of each tag, whole, for %{QSL:Tag}x; later records of the same tag are
	// ignored.
	std::map<unsigned, std::string>		first;
};

/* The tags of the side's messages. */
struct qncsa_tags {
	unsigned	method, url, proto, reqhdr, requnset;
	unsigned	status, resphdr, respunset, acct;
	// Timestamp event names, compared with the text before the record's colon.
	const char	*firstbyte, *total;
};

static const struct qncsa_tags client_tags = {
	SLT_ReqMethod, SLT_ReqURL, SLT_ReqProtocol, SLT_ReqHeader, SLT_ReqUnset,
	SLT_RespStatus, SLT_RespHeader, SLT_RespUnset, SLT_ReqAcct,
	"Process", "Resp"
};

static const struct qncsa_tags backend_tags = {
	SLT_BereqMethod, SLT_BereqURL, SLT_BereqProtocol, SLT_BereqHeader,
	SLT_BereqUnset, SLT_BerespStatus, SLT_BerespHeader, SLT_BerespUnset,
	SLT_BereqAcct, "Beresp", "BerespBody"
};

/* "Name: value" into its two parts; false without a colon. */
static bool
split_header(const std::string &s, std::string &name, std::string &value)
{
	size_t i, j;

	i = s.find(':');
	// A record that begins with a colon would have an empty name and is refused as well.
	if (i == std::string::npos || i == 0)
		return (false);
	name = s.substr(0, i);
	j = i + 1;
	// Only leading blanks of the value go: "Host:  a.b" gives "Host" and "a.b", but trailing
	// blanks stay.
	while (j < s.size() && (s[j] == ' ' || s[j] == '\t'))
		j++;
	value = s.substr(j);
	return (true);
}

static void
unset_header(std::vector<std::pair<std::string, std::string>> &v,
    const std::string &rec)
{
	std::string name, value;

	if (!split_header(rec, name, value))
		return;
	// The name matches in any case, the value only exactly, so of two headers with one name just
	// the one logged as unset is removed. The return right after erase() is needed because erase()
	// invalidates the iterator.
	for (auto it = v.begin(); it != v.end(); it++) {
		if (strcasecmp(it->first.c_str(), name.c_str()) == 0 &&
		    it->second == value) {
			v.erase(it);
			return;
		}
	}
}

static const std::string *find_header(
    const std::vector<std::pair<std::string, std::string>> &v,
    const std::string &name, bool last);

/* The whitespace-separated field n (1-based) of s, or false. */
static bool
field(const std::string &s, unsigned n, std::string &out)
{
	size_t b = 0, e;

	// n must be at least 1, since it is decremented before the test and 0 would wrap. With " 10
	// 20" and n = 2, the first round finds "10" and leaves n at 1, the second finds "20" and
	// returns it.
	for (;;) {
		b = s.find_first_not_of(" \t", b);
		if (b == std::string::npos)
			return (false);
		e = s.find_first_of(" \t", b);
		if (e == std::string::npos)
			e = s.size();
		if (--n == 0) {
			out = s.substr(b, e - b);
			return (true);
		}
		b = e;
	}
}

/* "Event: absolute since-start since-last" */
static void
timestamp(struct qncsa_txn &t, const struct qncsa_tags &tg,
    const std::string &s)
{
	std::string ev, abs, since;
	size_t i;

	i = s.find(':');
	if (i == std::string::npos)
		return;
	ev = s.substr(0, i);
	// "Resp: 1700000000.5 0.25 0.01" gives abs "1700000000.5" and since "0.25"; a record short of
	// either field changes nothing.
	if (!field(s.substr(i + 1), 1, abs) || !field(s.substr(i + 1), 2, since))
		return;
	// Start supplies the absolute time for %t. The first-byte event counts only while t_firstbyte
	// is still negative, so a repeat does not move it.
	if (ev == "Start")
		t.t_start = strtod(abs.c_str(), NULL);
	else if (ev == tg.firstbyte && t.t_firstbyte < 0)
		t.t_firstbyte = strtod(since.c_str(), NULL);
	// A backend fetch takes every timestamp, so the last one logged gives the total even if the
	// fetch ended before its BerespBody event.
	if (ev == tg.total || t.side == QNCSA_BACKEND)
		t.t_total = strtod(since.c_str(), NULL);
}

static void
handling(struct qncsa_txn &t, const std::string &call)
{
	static const char * const calls[][2] = {
		{ "HIT", "hit" }, { "MISS", "miss" }, { "PASS", "pass" },
		{ "PIPE", "pipe" }, { "SYNTH", "synth" },
	};

	// A call that is not in the table leaves the value alone, and the last match wins: HIT
	// followed by PASS ends as "pass".
	for (auto &c : calls)
		if (call == c[0])
			t.handling = c[1];
}

/* One request field into the line. A client line shows the request as
 * the client sent it: the first value of each field. A backend line shows
 * the request the backend got: the copy of the client's request is logged
 * first, then what the daemon and the program changed (a HEAD or an HTTP/2
 * request goes out as GET over HTTP/1.1), so with `last` the last value of
 * each field holds. */
static void
reqfield(struct qncsa_txn &t, const struct qncsa_tags &tg, unsigned tag,
    const std::string &s, bool last)
{
	std::string name, value;

	if (tag == tg.method) {
		if (last || !t.have_method) {
			t.method = s;
			t.have_method = true;
		}
	} else if (tag == tg.url) {
		if (last || !t.have_url) {
			t.url = s;
			t.have_url = true;
		}
	} else if (tag == tg.proto) {
		if (last || !t.have_proto) {
			t.proto = s;
			t.have_proto = true;
		}
	} else if (tag == tg.reqhdr && split_header(s, name, value)) {
		// Headers are collected whatever `last` says; which of several duplicates counts is
		// decided in find_header().
		t.reqhdr.emplace_back(name, value);
	} else if (tag == tg.requnset) {
		unset_header(t.reqhdr, s);
	}
}

// 0, or the cursor's status when it could not be read to its end (a
// stop asked for while it walked a huge transaction): no line then.
static int
collect(struct qncsa_txn &t, const struct QSL_transaction *tr)
{
	const struct qncsa_tags &tg = t.side == QNCSA_CLIENT ? client_tags :
	    backend_tags;
	std::string s, name, value;
	const uint32_t *p;
	unsigned tag;
	int i;

	t.qxid = static_cast<uint64_t>(tr->qxid);
	t.reason = tr->reason;
	// The backend side derives its handling from the transaction's reason, because program calls
	// are looked up for client transactions only.
	if (t.side == QNCSA_BACKEND) {
		if (tr->reason == QSL_r_pass)
			t.handling = "pass";
		else if (tr->reason == QSL_r_pipe)
			t.handling = "pipe";
		else
			t.handling = "miss";
	}
	while ((i = QSL_Next(tr->c)) == 1) {
		p = tr->c->rec.ptr;
		tag = QSL_TAG(p);
		// Bounded by the record length and ended at a NUL, so the string holds no terminator and a
		// record without one is not overrun.
		s.assign(QSL_DATA(p), strnlen(QSL_DATA(p), QSL_LEN(p)));
		if (!t.first.count(tag))
			t.first[tag] = s;
		/* The client's request is logged whole once, after
		 * ReqStart; the daemon's own changes follow it before the
		 * program runs: X-Forwarded-For unset and joined when the
		 * client sent one, else added with the client's address.
		 * Older logs repeat the whole request instead. */
		if ((tag == tg.method && t.have_method) ||
		    (tag == tg.url && t.have_url))
			t.programmed = true;
		// These tests come before the reqfield() call below, so the record that sets programmed is
		// itself left out of the request. A first X-Forwarded-For equal to the logged host is not
		// collected, one with another value is. t.host must therefore have been read from ReqStart
		// by then.
		if (t.side == QNCSA_CLIENT && t.have_method &&
		    (tag == tg.requnset || (tag == tg.reqhdr &&
		    split_header(s, name, value) &&
		    strcasecmp(name.c_str(), "X-Forwarded-For") == 0 &&
		    value == t.host &&
		    find_header(t.reqhdr, name, false) == NULL)))
			t.programmed = true;
		if (tag == SLT_QCL_call) {
			// Request fields after this are a program's changes.
			t.programmed = true;
			if (t.side == QNCSA_CLIENT)
				handling(t, s);
		} else if (tag == SLT_Timestamp) {
			timestamp(t, tg, s);
		} else if (tag == SLT_ReqStart && t.side == QNCSA_CLIENT) {
			(void)field(s, 1, t.host);
		} else if (tag == SLT_BackendOpen && t.side == QNCSA_BACKEND) {
			(void)field(s, 3, t.host);
		} else if (t.side == QNCSA_BACKEND) {
			// until the response begins
			if (!t.have_status)
				reqfield(t, tg, tag, s, true);
		} else if (!t.programmed) {
			// only the response side is taken once a program ran
			reqfield(t, tg, tag, s, false);
		}
		// A second chain that every record passes, separate from the one above, so that the
		// response is collected even when programmed is set. On the backend side the status also
		// closes the request: from the next record on reqfield() is skipped.
		if (tag == tg.status) {
			t.status = s;
			t.have_status = true;
		} else if (tag == tg.resphdr && split_header(s, name, value)) {
			t.resphdr.emplace_back(name, value);
		} else if (tag == tg.respunset) {
			unset_header(t.resphdr, s);
		} else if (tag == tg.acct) {
			// All six numbers must parse. After a short record acct may be partly filled, but
			// have_acct is false and render() does not look at it.
			t.have_acct = sscanf(s.c_str(),
			    "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
			    " %" SCNu64, &t.acct[0], &t.acct[1],
			    &t.acct[2], &t.acct[3], &t.acct[4], &t.acct[5]) == 6;
		}
	}
	(void)QSL_ResetCursor(tr->c);
	return (i < 0 ? i : 0);
}

/*--------------------------------------------------------------------
 * The format
 */

enum qncsa_item_e {
	QI_LITERAL, QI_b, QI_D, QI_H, QI_h, QI_I, QI_i, QI_l, QI_m, QI_o,
	QI_O, QI_q, QI_r, QI_s, QI_t, QI_tf, QI_T, QI_U, QI_u,
	QI_handling, QI_hitmiss, QI_side, QI_firstbyte, QI_qxid, QI_tag
};

// One piece of the output line. The list keeps the order of the format, and render() is called for
// the items that are not literals.
struct qncsa_item {
	enum qncsa_item_e	kind;
	std::string		arg;		/* literal, header or strftime */
	unsigned		tag = 0;
	unsigned		fld = 0;	/* %{QSL:Tag:n}x: 0 whole */
};

// The names accepted after the prefix in %{Quorlan:name}x.
static const struct {
	const char		*name;
	enum qncsa_item_e	kind;
} quorlan_x[] = {
	{ "handling",		QI_handling },
	{ "hitmiss",		QI_hitmiss },
	{ "side",		QI_side },
	{ "time_firstbyte",	QI_firstbyte },
	{ "qxid",		QI_qxid },
};

// Letters that are valid only without a braced argument; 'i', 'o', 'x' and the strftime form of
// 't' are handled apart in parse_format().
static const struct {
	char			letter;
	enum qncsa_item_e	kind;
} plain[] = {
	{ 'b', QI_b }, { 'D', QI_D }, { 'H', QI_H }, { 'h', QI_h },
	{ 'I', QI_I }, { 'l', QI_l }, { 'm', QI_m }, { 'O', QI_O },
	{ 'q', QI_q }, { 'r', QI_r }, { 's', QI_s }, { 't', QI_t },
	{ 'T', QI_T }, { 'U', QI_U }, { 'u', QI_u },
};

/* The specifiers of fmt, or an error text naming the first bad one. */
static std::string
parse_format(const char *fmt, std::vector<struct qncsa_item> &items)
{
	struct qncsa_item it;
	std::string lit, arg, spec;
	const char *p, *e, *start;
	int i;

	// Plain text gathers in lit and becomes one item when the next specifier is accepted or the
	// format ends. "%h - %s%%" gives QI_h, the literal " - ", QI_s and the literal "%".
	for (p = fmt; *p != '\0'; p++) {
		if (*p != '%') {
			lit += *p;
			continue;
		}
		start = p;
		p++;
		if (*p == '%') {
			lit += '%';
			continue;
		}
		arg.clear();
		if (*p == '{') {
			e = strchr(p, '}');
			if (e == NULL)
				return ("Unterminated '{' in format at '" +
				    std::string(start) + "'");
			// In "{Referer}i" the closing brace is 8 bytes after p, so 8 - 1 = 7 bytes are copied,
			// and p moves on to the "i".
			arg.assign(p + 1, e - p - 1);
			p = e + 1;
		}
		// Without this check a format ending in "%" or "%{name}" would let the loop's p++ step
		// past the terminator.
		if (*p == '\0')
			return ("Incomplete format specifier at '" +
			    std::string(start) + "'");
		spec.assign(start, p + 1 - start);
		// A fresh item, so that no argument, tag or field number is left over from the specifier
		// before.
		it = qncsa_item();
		// Until a branch below recognizes the specifier, QI_LITERAL serves as the mark for
		// "unknown", which is tested after the branches.
		it.kind = QI_LITERAL;
		if (*p == 'i' || *p == 'o') {
			if (arg.empty())
				return ("Header name missing in format "
				    "specifier '" + spec + "'");
			it.kind = *p == 'i' ? QI_i : QI_o;
			it.arg = arg;
		} else if (*p == 't' && !arg.empty()) {
			it.kind = QI_tf;
			it.arg = arg;
		} else if (*p == 'x') {
			if (arg.compare(0, 8, "Quorlan:") == 0) {
				for (auto &q : quorlan_x)
					if (arg.substr(8) == q.name)
						it.kind = q.kind;
			} else if (arg.compare(0, 4, "QSL:") == 0) {
				std::string tn = arg.substr(4);
				size_t c = tn.find(':');
				char *fe;

				// "%{QSL:Timestamp:2}x" arrives here as "Timestamp:2": the colon is at 9, fld
				// becomes 2 and tn is cut to "Timestamp" for the tag lookup.
				if (c != std::string::npos) {
					it.fld = static_cast<unsigned>(strtoul(
					    tn.c_str() + c + 1, &fe, 10));
					// Zero is refused because fld 0 already means the whole record. That also
					// catches an empty number, for which strtoul returns 0.
					if (it.fld == 0 || *fe != '\0')
						return ("Bad field number in "
						    "format specifier '" +
						    spec + "'");
					tn.resize(c);
				}
				i = QSL_Name2Tag(tn.c_str(), -1);
				if (i < 0)
					return ("Unknown log tag in format "
					    "specifier '" + spec + "'");
				it.kind = QI_tag;
				it.tag = static_cast<unsigned>(i);
			}
		} else if (arg.empty()) {
			// "%{x}s" does not get here, keeps QI_LITERAL and is reported as unknown.
			for (auto &q : plain)
				if (*p == q.letter)
					it.kind = q.kind;
		}
		if (it.kind == QI_LITERAL)
			return ("Unknown format specifier '" + spec + "'");
		// The text before the specifier has to be pushed first to keep the order of the line.
		if (!lit.empty()) {
			struct qncsa_item l;
			l.kind = QI_LITERAL;
			l.arg = lit;
			items.push_back(l);
			lit.clear();
		}
		items.push_back(it);
	}
	if (!lit.empty()) {
		it = qncsa_item();
		it.kind = QI_LITERAL;
		it.arg = lit;
		items.push_back(it);
	}
	// An empty text means success. After an error text, items may already hold the specifiers
	// before the bad one.
	return ("");
}

static const std::string *
find_header(const std::vector<std::pair<std::string, std::string>> &v,
    const std::string &name, bool last)
{
	const std::string *r = NULL;

	for (auto &h : v) {
		if (strcasecmp(h.first.c_str(), name.c_str()) != 0)
			continue;
		// The result points into v, so it is valid only as long as the vector is not changed.
		r = &h.second;
		if (!last)
			break;
	}
	return (r);
}

/* The user of a Basic Authorization header. */
static bool
basic_user(const struct qncsa_txn &t, std::string &user)
{
	const std::string *h;
	struct qsb *sb;
	const char *s;
	bool ok = false;

	h = find_header(t.reqhdr, "Authorization", false);
	// The six bytes compared include the space, so a scheme that merely begins with "basic" does
	// not match.
	if (h == NULL || strncasecmp(h->c_str(), "basic ", 6) != 0)
		return (false);
	s = h->c_str() + 6;
	while (*s == ' ')
		s++;
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	// A NULL return from the decoder is the success case here.
	if (QENC_Decode_Base64(sb, s, NULL) == NULL && QSB_finish(sb) == 0) {
		user.assign(QSB_data(sb), static_cast<size_t>(QSB_len(sb)));
		// The user ends at the first colon: "alice:pw" gives "alice". Without a colon the whole
		// text is taken, and an empty user counts as none.
		user.resize(user.find(':') == std::string::npos ?
		    user.size() : user.find(':'));
		ok = !user.empty();
	}
	QSB_destroy(&sb);
	return (ok);
}

static std::string
strftime_at(double t, const char *fmt)
{
	struct tm tm;
	time_t tt;
	char buf[256];
	size_t n;

	tt = static_cast<time_t>(t);
	if (localtime_r(&tt, &tm) == NULL)
		return ("-");
	n = strftime(buf, sizeof buf, fmt, &tm);
	// strftime returns 0 when the result does not fit, and buf is then indeterminate, so it must
	// not be used. An empty expansion gives "-" too.
	return (n == 0 ? std::string("-") : std::string(buf, n));
}

static std::string
num(uint64_t u)
{
	return (std::to_string(u));
}

static std::string
or_dash(bool have, const std::string &s)
{
	// An empty value and a missing one look the same, which keeps a field from vanishing out of a
	// space-separated line.
	return (have && !s.empty() ? s : std::string("-"));
}

static std::string
render(const struct qncsa_item &it, const struct qncsa_txn &t)
{
	const std::string *h;
	std::string s;
	size_t q;
	char buf[64];
	bool sent = t.side == QNCSA_CLIENT;

	switch (it.kind) {
	case QI_LITERAL:
		return (it.arg);
	case QI_b:
		return (t.have_acct && t.acct[4] > 0 ? num(t.acct[4]) : "-");
	case QI_D:
		// Whole microseconds, rounded: 0.0123456 s is 12345.6, plus .5 is 12346.1, printed as
		// 12346. %T below cuts off instead, so 1.9 s prints 1.
		return (t.t_total >= 0 ?
		    num(static_cast<uint64_t>(t.t_total * 1e6 + .5)) : "-");
	case QI_T:
		return (t.t_total >= 0 ?
		    num(static_cast<uint64_t>(t.t_total)) : "-");
	case QI_H:
		return (or_dash(t.have_proto, t.proto));
	case QI_h:
		return (or_dash(true, t.host));
	case QI_I:	/* received: the request, or the backend's response */
		// What one side receives is at the other index for the other side: 2 for a client, 5 for a
		// backend. %O mirrors this.
		return (t.have_acct ? num(t.acct[sent ? 2 : 5]) : "-");
	case QI_O:
		return (t.have_acct ? num(t.acct[sent ? 5 : 2]) : "-");
	case QI_i:
		// Of repeated request headers the first is shown; for the response, %o below takes the
		// last.
		h = find_header(t.reqhdr, it.arg, false);
		return (h != NULL ? or_dash(true, *h) : "-");
	case QI_o:
		h = find_header(t.resphdr, it.arg, true);
		return (h != NULL ? or_dash(true, *h) : "-");
	case QI_l:
		return ("-");
	case QI_m:
		return (or_dash(t.have_method, t.method));
	case QI_q:
		// The question mark is kept: "/a?x=1" gives "?x=1". A URL without a query gives an empty
		// string, not "-".
		q = t.url.find('?');
		return (q == std::string::npos ? "" : t.url.substr(q));
	case QI_U:
		// Without a '?' find() returns npos and substr() takes the whole URL; "/a?x=1" gives "/a".
		return (or_dash(t.have_url, t.url.substr(0, t.url.find('?'))));
	case QI_r:
		// Each part gets its own dash, so the request still has its three parts when nothing was
		// logged.
		return (or_dash(t.have_method, t.method) + " " +
		    or_dash(t.have_url, t.url) + " " +
		    or_dash(t.have_proto, t.proto));
	case QI_s:
		return (or_dash(t.have_status, t.status));
	case QI_t:
		return (t.t_start > 0 ?
		    strftime_at(t.t_start, "[%d/%b/%Y:%H:%M:%S %z]") : "-");
	case QI_tf:
		return (t.t_start > 0 ?
		    strftime_at(t.t_start, it.arg.c_str()) : "-");
	case QI_u:
		return (basic_user(t, s) ? s : "-");
	case QI_handling:
		return (or_dash(true, t.handling));
	case QI_hitmiss:
		if (t.handling.empty())
			return ("-");
		// Everything known but a hit counts as a miss, including pass, pipe and synth.
		return (t.handling == "hit" ? "hit" : "miss");
	case QI_side:
		return (sent ? "c" : "b");
	case QI_firstbyte:
		if (t.t_firstbyte < 0)
			return ("-");
		(void)snprintf(buf, sizeof buf, "%.6f", t.t_firstbyte);
		return (buf);
	case QI_qxid:
		return (num(t.qxid));
	case QI_tag:
		if (!t.first.count(it.tag))
			return ("-");
		if (it.fld == 0)
			return (or_dash(true, t.first.at(it.tag)));
		return (field(t.first.at(it.tag), it.fld, s) ? s : "-");
	}
	// Each kind returns in the switch; a new enumerator needs a case there or ends up here.
	QWRONG("format item");
}

/* Values come from clients and backends: a quote, a backslash or a control
 * byte in one must not end a quoted field or the line, nor reach a terminal
 * the log is read on (a C1 control or a stray byte of no UTF-8 character). */
static void
append_escaped(std::string &line, const std::string &v)
{
	const char *p = v.data();
	size_t len = v.size(), n;
	char buf[8];

	while (len > 0) {
		// n is the number of leading bytes that can go out as text; the byte that stopped the span
		// is written in hex. The bytes a, quote, b, newline become a\"b\x0a. That byte is always
		// consumed, so the loop advances even when n is 0.
		n = QESC_Span(p, len, 0);
		for (size_t u = 0; u < n; u++) {
			if (p[u] == '"' || p[u] == '\\')
				line += '\\';
			line += p[u];
		}
		p += n;
		len -= n;
		if (len == 0)
			break;
		(void)snprintf(buf, sizeof buf, "\\x%02x",
		    static_cast<unsigned char>(*p));
		line += buf;
		p++;
		len--;
	}
}

/*--------------------------------------------------------------------*/

struct qncsa {
	unsigned			magic;
#define QNCSA_MAGIC			0x6c7a11e3
	std::vector<struct qncsa_item>	items;
	int				b_opt;
	int				c_opt;
	const char			*w_arg;
	int				a_opt;
	FILE				*fo;
	int				last_usr1;
};

static struct qncsa qncsa;

static int
qncsa_dispatch(struct QSL_data *qsl, struct QSL_transaction * const trans[],
    void *priv)
{
	struct qncsa *qn;
	const struct QSL_transaction *tr;
	std::string line;
	int i;

	(void)qsl;
	qn = static_cast<struct qncsa *>(priv);
	QCHECK_OBJ_NN(qn, QNCSA_MAGIC);
	for (; (tr = *trans) != NULL; trans++) {
		// Constructed anew for each transaction, so that no header, flag or time carries over to
		// the next line.
		struct qncsa_txn t;

		/* An ESI include is part of its client request's line. */
		if (tr->type == QSL_t_req && qn->c_opt &&
		    tr->reason != QSL_r_esi)
			t.side = QNCSA_CLIENT;
		else if (tr->type == QSL_t_bereq && qn->b_opt)
			t.side = QNCSA_BACKEND;
		else
			continue;
		if ((i = collect(t, tr)) != 0)
			return (i);
		line.clear();
		for (auto &it : qn->items) {
			if (it.kind == QI_LITERAL)
				line += it.arg;
			else
				append_escaped(line, render(it, t));
		}
		// The line is complete before it is written, so a transaction that collect() gives up on
		// leaves no partial line behind.
		line += '\n';
		if (fwrite(line.data(), 1, line.size(), qn->fo) != line.size())
			return (qsl_e_write);
	}
	// Flushed once per set, so a reader sees the lines promptly and a write error is returned from
	// the set where it shows.
	if (fflush(qn->fo) != 0)
		return (qsl_e_write);
	return (0);
}

static void
qncsa_open(struct QUT *qut, struct qncsa *qn)
{
	if (qn->w_arg == NULL) {
		qn->fo = stdout;
		return;
	}
	qn->fo = fopen(qn->w_arg, qn->a_opt ? "a" : "w");
	if (qn->fo == NULL)
		QUT_Error(qut, 1, "Cannot open output file %s: %s",
		    qn->w_arg, strerror(errno));
}

static int
qncsa_sighup(struct QUT *qut)
{
	// Installed only with -w, so the stream closed here is not stdout.
	struct qncsa *qn = &qncsa;

	QCHECK_OBJ_NN(qn, QNCSA_MAGIC);
	(void)fclose(qn->fo);
	// Later opens append; truncating would lose the lines already written if the file was not
	// renamed before the signal.
	qn->a_opt = 1;
	qncsa_open(qut, qn);
	return (0);
}

int
main(int argc, char * const *argv)
{
	struct qncsa *qn = &qncsa;
	struct QUT *qut;
	std::string format = qncsa_default_format, err;
	char *text;
	int opt, i;
	bool g_given = false;

	qut = QUT_Init("quorlanncsa", argc, argv, &qncsa_spec);
	qn->magic = QNCSA_MAGIC;
	while ((opt = getopt(argc, argv, qncsa_spec.qopt_optstring)) != -1) {
		switch (opt) {
		case 'a':
			qn->a_opt = 1;
			break;
		case 'b':
			qn->b_opt = 1;
			break;
		case 'c':
			qn->c_opt = 1;
			break;
		case 'F':
			// -F and -f set the same string, so the later one on the command line wins.
			format = optarg;
			break;
		case 'f':
			text = QFIL_readfile(NULL, optarg, NULL);
			if (text == NULL)
				QUT_Error(qut, 1, "Cannot read format file %s: %s",
				    optarg, strerror(errno));
			// The string takes a copy, after which the buffer can be freed.
			format = text;
			free(text);
			format.resize(format.find('\n') == std::string::npos ?
			    format.size() : format.find('\n'));
			break;
		case 'g':
			g_given = true;
			(void)QUT_Arg(qut, opt, optarg);
			if (qut->g_arg == QSL_g_raw)
				QUT_Error(qut, 1, "-g raw has no transactions "
				    "to make lines of");
			break;
		case 'h':
			QUT_Usage(qut, &qncsa_spec, 0);
		case 'w':
			qn->w_arg = optarg;
			break;
		case '?':
			QUT_Usage(qut, &qncsa_spec, 1);
		default:
			if (QUT_Arg(qut, opt, optarg) == 0)
				QUT_Usage(qut, &qncsa_spec, 1);
		}
	}
	if (optind != argc)
		QUT_Error(qut, 1, "Unexpected argument '%s'", argv[optind]);
	// -b alone gives backend lines only; client lines need -c next to it, or no -b at all.
	if (!qn->b_opt)
		qn->c_opt = 1;
	/* A set per request holds its fetches; by id, -k would count
	 * sessions too. */
	if (!g_given)
		qut->g_arg = QSL_g_request;
	// Parsed before qncsa_open(), so that a bad format ends the program without truncating an
	// existing -w file.
	err = parse_format(format.c_str(), qn->items);
	if (!err.empty())
		QUT_Error(qut, 1, "%s", err.c_str());
	if (qn->a_opt && qn->w_arg == NULL)
		QUT_Error(qut, 1, "-a appends to the -w file: give -w as well");
	if (qn->w_arg == NULL && qut->D_opt)
		QUT_Error(qut, 1, "Daemon has no terminal to print to: "
		    "give -w <file>");

	qncsa_open(qut, qn);
	if (qn->w_arg != NULL)
		qut->sighup_f = qncsa_sighup;
	qut->dispatch_f = qncsa_dispatch;
	qut->dispatch_priv = qn;
	QUT_Setup(qut);
	i = QUT_Main(qut);
	QUT_Fini(&qut);
	if (QUT_FlushOut(qn->fo) != 0) {
		fprintf(stderr, "quorlanncsa: writing output: %s\n",
		    strerror(errno));
		return (i == QUT_EXIT_TERM ? i : 1);
	}
	// -1 becomes 0, a positive result is passed on, and anything else becomes 2.
	return (i == -1 ? 0 : (i > 0 ? i : 2));
}
