/* Declarations: backends with their endpoints and fields, probes (named or
 * written inside a backend) and ACLs with their resolved entries. */
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "qas.h"
#include "qct.h"
#include "qsa.h"
#include "qcc_tree.h"

/* A string literal's text, consumed. */
static const char *
string_val(struct qcc *tl)
{
	const char *p;

	if (qcc_Expect(tl, CSTR))
		return (NULL);
	// The text is read before qcc_NextToken moves tl->t on, since afterwards tl->t is the token
	// behind the string. Callers store this pointer as it is, so the field shares the token's
	// text.
	p = tl->t->dec;
	qcc_NextToken(tl);
	return (p);
}

static int
is_field(const struct token *t, const char *name)
{
	return (qcc_IdIs(t, name));
}

/*--------------------------------------------------------------------
 * Probes.
 */

static void
probe_body(struct qcc *tl, struct qcc_probe *pr)
{
	struct fld_spec *fs;
	// These remember where a field stood. The checks after the loop compare fields with each other
	// and run when tl->t has long moved on, so they need a saved token to point at.
	struct token *tf, *t_win = NULL, *t_thr = NULL, *t_url = NULL;
	struct qsb *sb;
	int64_t u;

	fs = qcc_FldSpec(tl, "?url", "?request", "?timeout", "?interval",
	    "?exp_status", "?window", "?threshold", "?initial", "?exp_close",
	    NULL);
	qcc_ExpectSkip(tl, '{');
	while (!tl->err && tl->t->tok != '}') {
		qcc_IsField(tl, &tf, fs);
		if (tl->err)
			return;
		if (is_field(tf, "url")) {
			t_url = tl->t;
			pr->url = string_val(tl);
		} else if (is_field(tf, "request")) {
			if (qcc_Expect(tl, CSTR))
				return;
			// Adjacent string literals are the lines of the request. "GET / HTTP/1.1" "Host: a"
			// becomes GET / HTTP/1.1, CRLF, Host: a, CRLF, and the CRLF added after the loop is
			// the blank line that ends the head.
			sb = QSB_new_auto();
			QMISSING_NN(sb);
			while (tl->t->tok == CSTR) {
				QSB_cat(sb, tl->t->dec);
				QSB_cat(sb, "\r\n");
				qcc_NextToken(tl);
				// Leaves the loop rather than the function, so that sb is still finished and
				// destroyed below.
				if (tl->err)
					break;
			}
			QSB_cat(sb, "\r\n");
			QCHECK(QSB_finish(sb) == 0);
			pr->request = TlDup(tl, QSB_data(sb));
			QSB_destroy(&sb);
		} else if (is_field(tf, "timeout")) {
			qcc_Duration(tl, &pr->timeout);
		} else if (is_field(tf, "interval")) {
			qcc_Duration(tl, &pr->interval);
		} else if (is_field(tf, "exp_close")) {
			pr->exp_close = (unsigned)qcc_BoolVal(tl);
		} else {
			u = qcc_UintVal(tl);
			if (!tl->err && u > 0xffffffffLL) {
				QSB_cat(tl->sb, "Value too large\n");
				// qcc_UintVal has already consumed the number, so the token to blame is the one
				// before tl->t. The limit keeps the casts below exact: 4294967296 would otherwise
				// be stored as 0.
				qcc_ErrWhere(tl, QTAILQ_PREV(tl->t, tokenhead,
				    list));
			}
			if (is_field(tf, "exp_status"))
				pr->exp_status = (unsigned)u;
			else if (is_field(tf, "window")) {
				pr->window = (unsigned)u;
				t_win = tf;
			} else if (is_field(tf, "threshold")) {
				pr->threshold = (unsigned)u;
				t_thr = tf;
			} else if (is_field(tf, "initial"))
				pr->initial = (unsigned)u;
			else
				QWRONG("probe field");
		}
		qcc_ExpectSkip(tl, ';');
	}
	if (tl->err)
		return;
	// Checked after the loop because the fields may come in either order.
	if (pr->url != NULL && pr->request != NULL) {
		QSB_cat(tl->sb, "Probe can have only one of '.url' and "
		    "'.request'\n");
		qcc_ErrWhere(tl, t_url);
		return;
	}
	if (pr->window > 64) {
		QSB_cat(tl->sb, "Probe window must be 64 or less\n");
		qcc_ErrWhere(tl, t_win);
		return;
	}
	// Zero stands for "not given" and is compared as 3 for the threshold and 8 for the window. A
	// window of 2 alone fails, as 3 > 2, and is reported at t_win. With neither field given 3 > 8
	// is false, so at least one of the two tokens is set when the error is reached.
	if ((pr->threshold != 0 ? pr->threshold : 3) >
	    (pr->window != 0 ? pr->window : 8)) {
		QSB_cat(tl->sb, "Probe threshold must not be greater than "
		    "its window (8 if not given)\n");
		qcc_ErrWhere(tl, t_thr != NULL ? t_thr : t_win);
		return;
	}
	qcc_ExpectSkip(tl, '}');
}

static struct qcc_probe *
new_probe(struct qcc *tl, const struct token *t)
{
	struct qcc_front *fe = qcc_Front(tl);
	struct qcc_probe *pr;

	pr = (struct qcc_probe *)TlAlloc(tl, sizeof *pr);
	pr->magic = QCC_PROBE_MAGIC;
	pr->t = t;
	// NAN marks a duration that was not given; the emitter tests for it with isnan. The fields not
	// set here are read later too, so this relies on TlAlloc returning zeroed memory.
	pr->timeout = NAN;
	pr->interval = NAN;
	// Zero is a value a program may write for .initial, so "not given" needs another mark.
	pr->initial = ~0U;
	*fe->prtail = pr;
	// prtail is the address of the last next pointer, which keeps the list in source order without
	// walking it. A probe written inside a backend joins the same list but keeps a null sym, by
	// which the emitter tells it from a named one.
	fe->prtail = &pr->next;
	return (pr);
}

void
qcc_ParseProbe(struct qcc *tl)
{
	struct qcc_probe *pr;
	struct symbol *sym;
	const struct token *t;

	qcc_NextToken(tl);
	if (tl->err)
		return;
	qcc_ExpectVid(tl, "probe");
	if (tl->err)
		return;
	t = tl->t;
	sym = QCC_HandleSymbol(tl, PROBE);
	if (sym == NULL || tl->err)
		return;
	pr = new_probe(tl, t);
	pr->sym = sym;
	// The name "default" is what makes a probe the default one. The emitter gives it to backends
	// that have no probe of their own.
	if (qcc_IdIs(t, "default"))
		qcc_Front(tl)->default_probe = sym;
	probe_body(tl, pr);
	// probe_body has consumed the closing brace, so def_e is the first token after the definition.
	if (!tl->err)
		sym->def_e = tl->t;
}

/*--------------------------------------------------------------------
 * Backends.
 */

static unsigned
hexval(char c)
{
	if (c >= '0' && c <= '9')
		return ((unsigned)(c - '0'));
	// The caller must have checked that c is a hex digit. Setting bit 0x20 folds upper case to
	// lower: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
	return ((unsigned)((c | 0x20) - 'a' + 10));
}

static void
preamble(struct qcc *tl, struct qcc_backend *be)
{
	const struct token *t = tl->t;
	const char *p;
	unsigned char *b;
	size_t l;

	p = string_val(tl);
	if (p == NULL)
		return;
	l = strlen(p);
	if (l == 0 || l % 2 != 0) {
		QSB_cat(tl->sb, "The .preamble must be an even number of "
		    "hex digits\n");
		qcc_ErrWhere(tl, t);
		return;
	}
	b = (unsigned char *)TlAlloc(tl, l / 2);
	for (size_t i = 0; i < l; i += 2) {
		if (!qct_is(p[i], QCT_CLS_HEX) ||
		    !qct_is(p[i + 1], QCT_CLS_HEX)) {
			QSB_cat(tl->sb, "The .preamble must hold only hex "
			    "digits\n");
			qcc_ErrWhere(tl, t);
			return;
		}
		// Two digits make one byte, the first being the high half: "1F" gives 1 << 4 | 15, which
		// is 0x1f.
		b[i / 2] = (unsigned char)(hexval(p[i]) << 4 |
		    hexval(p[i + 1]));
	}
	// The bytes may include zeros, so the preamble has to be used with plen and not as a C string.
	// Both are set only after the last digit has passed the check.
	be->preamble = (const char *)b;
	be->plen = l / 2;
}

static void
backend_body(struct qcc *tl, struct qcc_backend *be)
{
	struct fld_spec *fs;
	struct token *tf, *t_host = NULL, *t_path = NULL, *t_port = NULL;
	struct token *t_ph = NULL;
	int64_t u;
	char buf[32];

	fs = qcc_FldSpec(tl, "?host", "?port", "?path", "?hosthdr",
	    "?authority", "?connect_timeout", "?first_byte_timeout",
	    "?between_bytes_timeout", "?max_connections", "?proxy_header",
	    "?probe", "?via", "?preamble", NULL);
	qcc_ExpectSkip(tl, '{');
	while (!tl->err && tl->t->tok != '}') {
		qcc_IsField(tl, &tf, fs);
		if (tl->err)
			return;
		if (is_field(tf, "host")) {
			t_host = tl->t;
			be->host = string_val(tl);
		} else if (is_field(tf, "port")) {
			t_port = tl->t;
			// A port may be a number or a string. A number is turned back into text, because
			// be->port is a string and is handed to Resolve_Sockaddr as one. TlDup is needed as
			// buf ends with this function.
			if (tl->t->tok == CNUM) {
				u = qcc_UintVal(tl);
				if (tl->err)
					return;
				if (u > 65535) {
					QSB_cat(tl->sb, "Port number out of "
					    "range\n");
					qcc_ErrWhere(tl, t_port);
					return;
				}
				(void)snprintf(buf, sizeof buf, "%u",
				    (unsigned)u);
				be->port = TlDup(tl, buf);
			} else {
				be->port = string_val(tl);
			}
		} else if (is_field(tf, "path")) {
			t_path = tl->t;
			be->path = string_val(tl);
			if (be->path != NULL && *be->path != '/' &&
			    *be->path != '@') {
				QSB_cat(tl->sb, "The .path must be an absolute "
				    "path ('/...') or an abstract socket "
				    "('@...')\n");
				qcc_ErrWhere(tl, t_path);
				return;
			}
		} else if (is_field(tf, "hosthdr")) {
			be->hosthdr = string_val(tl);
		} else if (is_field(tf, "authority")) {
			be->authority = string_val(tl);
		} else if (is_field(tf, "connect_timeout")) {
			qcc_Duration(tl, &be->connect_timeout);
		} else if (is_field(tf, "first_byte_timeout")) {
			qcc_Duration(tl, &be->first_byte_timeout);
		} else if (is_field(tf, "between_bytes_timeout")) {
			qcc_Duration(tl, &be->between_bytes_timeout);
		} else if (is_field(tf, "max_connections")) {
			u = qcc_UintVal(tl);
			if (!tl->err && u > 0xffffffffLL) {
				QSB_cat(tl->sb, "Value too large\n");
				qcc_ErrWhere(tl, tf);
				return;
			}
			be->max_connections = (unsigned)u;
		} else if (is_field(tf, "proxy_header")) {
			t_ph = tl->t;
			u = qcc_UintVal(tl);
			if (!tl->err && u != 1 && u != 2) {
				QSB_cat(tl->sb, "Only PROXY protocol versions "
				    "1 and 2 are supported\n");
				qcc_ErrWhere(tl, t_ph);
				return;
			}
			be->proxy_header = (unsigned)u;
		} else if (is_field(tf, "probe")) {
			if (tl->t->tok == '{') {
				// The block is parsed by the same code as a named probe, but without a symbol. The
				// backend reaches it through probe_inline, while be->probe below holds the symbol
				// of a probe referred to by name.
				be->probe_inline = new_probe(tl, tl->t);
				probe_body(tl, be->probe_inline);
				// The block ends the field; a ';' may follow.
				if (!tl->err && tl->t->tok == ';')
					qcc_NextToken(tl);
				// Skips the ';' demanded at the end of the loop body, which a block does not need.
				continue;
			}
			be->probe = qcc_HandleRef(tl, PROBE);
		} else if (is_field(tf, "via")) {
			be->t_via = tl->t;
			be->via = qcc_HandleRef(tl, BACKEND);
		} else if (is_field(tf, "preamble")) {
			preamble(tl, be);
		} else {
			QWRONG("backend field");
		}
		qcc_ExpectSkip(tl, ';');
	}
	if (tl->err)
		return;
	if (be->host == NULL && be->path == NULL) {
		QSB_printf(tl->sb, "Backend '%s' needs one of '.host' and "
		    "'.path'\n", be->sym->name);
		qcc_ErrWhere(tl, be->t);
		return;
	}
	if (be->host != NULL && be->path != NULL) {
		QSB_printf(tl->sb, "Backend '%s' can have only one of "
		    "'.host' and '.path'\n", be->sym->name);
		qcc_ErrWhere(tl, t_path);
		return;
	}
	// The check above has ruled out having both, so a backend with a path has no host here and its
	// port would have no use.
	if (be->path != NULL && be->port != NULL) {
		QSB_cat(tl->sb, "A '.port' only goes with '.host'\n");
		qcc_ErrWhere(tl, t_port);
		return;
	}
	if (be->host != NULL) {
		// Resolving waits until the whole body is read, since .port may follow .host. Without a
		// port "80" is used. The results are texts that the emitter puts into the endpoint as C
		// expressions.
		Resolve_Sockaddr(tl, be->host, be->port != NULL ? be->port :
		    "80", &be->ipv4, &be->ipv4_ascii, &be->ipv6,
		    &be->ipv6_ascii, NULL, 2, t_host, "Backend host");
		if (tl->err)
			return;
	}
	qcc_ExpectSkip(tl, '}');
}

void
qcc_ParseBackend(struct qcc *tl)
{
	struct qcc_front *fe = qcc_Front(tl);
	struct qcc_backend *be;
	struct symbol *sym;
	const struct token *t;

	qcc_NextToken(tl);
	if (tl->err)
		return;
	qcc_ExpectVid(tl, "backend");
	if (tl->err)
		return;
	t = tl->t;
	sym = QCC_HandleSymbol(tl, BACKEND);
	if (sym == NULL || tl->err)
		return;
	be = (struct qcc_backend *)TlAlloc(tl, sizeof *be);
	be->magic = QCC_BACKEND_MAGIC;
	be->sym = sym;
	be->t = t;
	// NAN means "not given" here too, but the emitter writes it as -1.0 for a backend, where a
	// probe gets 0.0.
	be->connect_timeout = NAN;
	be->first_byte_timeout = NAN;
	be->between_bytes_timeout = NAN;
	*fe->btail = be;
	fe->btail = &be->next;
	// HandleSymbol has consumed the name, so tl->t is now either "none" or the opening brace. A
	// "none" backend gets a variable in the C program but no definition and no load step, so the
	// variable stays null.
	if (qcc_IdIs(tl->t, "none")) {
		be->none = 1;
		qcc_NextToken(tl);
		qcc_ExpectSkip(tl, ';');
	} else {
		backend_body(tl, be);
	}
	if (!tl->err)
		sym->def_e = tl->t;
}

/*--------------------------------------------------------------------
 * ACLs.
 */

struct acl_res {
	// What acl_entry hands to acl_callback through the resolver's private pointer: the entry's
	// flags go in, and the number of added addresses comes back in n.
	struct qcc		*tl;
	struct qcc_acl		*acl;
	const struct token	*t;
	unsigned		neg;
	int			mask;	/* -1: the whole address */
	unsigned		n;
};

static void
addr_text(char *buf, size_t len, unsigned family, const unsigned char *a)
{
	QCHECK(inet_ntop(family == AF_INET ? AF_INET : AF_INET6, a, buf,
	    (socklen_t)len) != NULL);
}

static int
acl_callback(void *priv, const struct suckaddr *sa)
{
	struct acl_res *ar = (struct acl_res *)priv;
	struct qcc *tl = ar->tl;
	struct qcc_acl_entry *ae;
	const unsigned char *p;
	unsigned bits, len;
	int fam;
	char a1[64], a2[64];

	fam = QSA_GetPtr(sa, &p);
	// Other address families are passed over without an error. If nothing else turns up, n stays 0
	// and acl_entry reports it.
	if (fam != AF_INET && fam != AF_INET6)
		return (0);
	len = fam == AF_INET ? 4 : 16;
	bits = len * 8;
	// The family is known only here, so this is where the exact limit is applied. A name with /64
	// that yields an IPv4 address fails, as 64 > 32.
	if (ar->mask >= 0 && (unsigned)ar->mask > bits) {
		QSB_printf(tl->sb, "Prefix /%d is too long for an %s "
		    "address\n", ar->mask, fam == AF_INET ? "IPv4" : "IPv6");
		qcc_ErrWhere(tl, ar->t);
		return (-1);
	}
	ae = (struct qcc_acl_entry *)TlAlloc(tl, sizeof *ae);
	ae->family = (unsigned)fam;
	memcpy(ae->addr, p, len);
	ae->mask = ar->mask >= 0 ? (unsigned)ar->mask : bits;
	ae->neg = ar->neg;
	ae->t = ar->t;
	for (unsigned i = ae->mask; i < bits; i++)
		ae->addr[i / 8] &= (unsigned char)~(0x80U >> (i % 8));
	// A difference from the resolver's bytes means that host bits were set. This only warns: the
	// entry is still added with the cleared address.
	if (memcmp(ae->addr, p, len)) {
		addr_text(a1, sizeof a1, ae->family, p);
		addr_text(a2, sizeof a2, ae->family, ae->addr);
		QSB_printf(tl->sb, "Warning: %s/%u has host bits set beyond "
		    "its prefix; using %s/%u\n", a1, ae->mask, a2, ae->mask);
		qcc_Warn(tl);
		qcc_ErrWhere(tl, ar->t);
		qcc_WarnDone(tl);
	}
	addr_text(a1, sizeof a1, ae->family, ae->addr);
	ae->text = TlDup(tl, a1);
	*ar->acl->etail = ae;
	ar->acl->etail = &ae->next;
	ar->n++;
	return (0);
}

static void
acl_entry(struct qcc *tl, struct qcc_acl *acl)
{
	struct acl_res ar[1];
	const char *err = NULL;
	double d;

	memset(ar, 0, sizeof ar);
	ar->tl = tl;
	ar->acl = acl;
	// -1 rather than 0, because /0 is a valid prefix.
	ar->mask = -1;
	if (tl->t->tok == '!') {
		ar->neg = 1;
		qcc_NextToken(tl);
		if (tl->err)
			return;
	}
	if (qcc_Expect(tl, CSTR))
		return;
	ar->t = tl->t;
	qcc_NextToken(tl);
	if (tl->err)
		return;
	if (tl->t->tok == '/') {
		qcc_NextToken(tl);
		if (tl->err)
			return;
		if (qcc_Expect(tl, CNUM))
			return;
		d = tl->t->num;
		// 128 is the limit for the longer family; acl_callback narrows it to 32 for IPv4.
		if (d < 0 || d > 128) {
			QSB_cat(tl->sb, "Prefix length out of range\n");
			qcc_ErrWhere(tl, tl->t);
			return;
		}
		ar->mask = (int)d;
		qcc_NextToken(tl);
		if (tl->err)
			return;
	}
	(void)qcc_resolver(ar->t->dec, "80", acl_callback, ar, &err);
	// Tested first because acl_callback may have reported an error of its own, and a second
	// message for the same entry would only confuse.
	if (tl->err)
		return;
	if (err != NULL) {
		QSB_printf(tl->sb, "ACL entry \"%s\" could not be resolved: "
		    "%s\n", ar->t->dec, err);
		qcc_ErrWhere(tl, ar->t);
		return;
	}
	if (ar->n == 0) {
		QSB_printf(tl->sb, "ACL entry \"%s\" resolves to no IPv4 or "
		    "IPv6 address\n", ar->t->dec);
		qcc_ErrWhere(tl, ar->t);
		return;
	}
	qcc_ExpectSkip(tl, ';');
}

void
qcc_ParseAcl(struct qcc *tl)
{
	struct qcc_front *fe = qcc_Front(tl);
	struct qcc_acl *acl;
	struct symbol *sym;
	const struct token *t, *tf;
	int r;

	qcc_NextToken(tl);
	if (tl->err)
		return;
	qcc_ExpectVid(tl, "acl");
	if (tl->err)
		return;
	t = tl->t;
	sym = QCC_HandleSymbol(tl, ACL);
	if (sym == NULL || tl->err)
		return;
	acl = (struct qcc_acl *)TlAlloc(tl, sizeof *acl);
	acl->magic = QCC_ACL_MAGIC;
	acl->sym = sym;
	acl->t = t;
	// An empty list's tail is the head pointer itself, so the first entry lands in acl->entries
	// with no special case.
	acl->etail = &acl->entries;
	*fe->atail = acl;
	fe->atail = &acl->next;
	while (tl->t->tok == '+' || tl->t->tok == '-') {
		r = qcc_IsFlag(tl);
		if (r < 0)
			return;
		tf = tl->t;
		if (!qcc_IdIs(tf, "log")) {
			QSB_cat(tl->sb, "Unknown ACL flag: ");
			qcc_ErrToken(tl, tf);
			QSB_cat(tl->sb, "\n");
			qcc_ErrWhere(tl, tf);
			return;
		}
		// The value from qcc_IsFlag is stored as it is, so with repeated flags the last one
		// counts.
		acl->log = (unsigned)r;
		qcc_NextToken(tl);
		if (tl->err)
			return;
	}
	qcc_ExpectSkip(tl, '{');
	// An ACL without entries is accepted; the emitter then writes a match function that returns 0.
	while (!tl->err && tl->t->tok != '}')
		acl_entry(tl, acl);
	qcc_ExpectSkip(tl, '}');
	if (!tl->err)
		sym->def_e = tl->t;
}
