/* JSON reader: a strict parser that cuts a private copy of its input in place,
 * so every name, string and number is a pointer into that one buffer. */
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qct.h"
#include "qjsn.h"

// Turns JSON text into a tree of typed nodes and offers lookup, type tests and a debug dump on it.
// Parsing copies the input, adds a closing NUL and runs a state machine over the copy; each node
// is linked into the tree as soon as it is made, so a failed parse is cleaned up by the ordinary
// delete. Names and values belong to the document's buffer and die with it. A node's type is the
// address of one of these arrays, so types are compared as pointers, not as text.
const char QJSN_OBJECT[] = "object";
const char QJSN_ARRAY[] = "array";
const char QJSN_NUMBER[] = "number";
const char QJSN_STRING[] = "string";
const char QJSN_TRUE[] = "true";
const char QJSN_FALSE[] = "false";
const char QJSN_NULL[] = "null";

/*
 * Open containers, innermost last. Nesting depth is the input's to choose,
 * so it lives on the heap and never on the (small) thread stack.
 */
struct qjsn_stk {
	struct qjsn_val	**v;
	// Also the current nesting depth, which the dump uses for its indent.
	size_t		n;
	// Slots allocated; zero until the first push, so an all-zero struct is a valid empty stack.
	size_t		cap;
};

static void
stk_push(struct qjsn_stk *s, struct qjsn_val *v)
{
	// Capacity goes 32, 64, 128 and so on, which keeps the copying done by realloc proportional to
	// the final depth.
	if (s->n == s->cap) {
		s->cap = s->cap ? 2 * s->cap : 32;
		s->v = (struct qjsn_val **)realloc(s->v, s->cap * sizeof *s->v);
		QMISSING_NN(s->v);
	}
	s->v[s->n++] = v;
}

// NULL means no container is open: the parser is at the document's outermost value.
static struct qjsn_val *
stk_top(const struct qjsn_stk *s)
{
	return (s->n ? s->v[s->n - 1] : NULL);
}

/* Consumed white space becomes NUL: it is what ends numbers in place. */
static char *
skip_ws(char *p)
{
	// The NUL that closes the copy is not white space, so the loop needs no end pointer.
	while (qct_is(*p, QCT_CLS_LWS))
		*p++ = '\0';
	return (p);
}

// Gives 0 to 0xffff, or -1 at the first byte that is not a hex digit; stopping there keeps an
// escape cut short by the end of input from being read past the closing NUL.
static int
hex4(const char *p)
{
	int d, i, v = 0;

	for (i = 0; i < 4; i++) {
		d = qct_hexval(p[i]);
		if (d < 0)
			return (-1);
		v = v << 4 | d;
	}
	return (v);
}

// Writes one to four bytes and returns the position after them. For example, 0xe9 becomes c3 a9:
// 0xc0 | 3, then 0x80 | 0x29.
static char *
put_utf8(char *w, unsigned cp)
{
	if (cp < 0x80) {
		*w++ = (char)cp;
	} else if (cp < 0x800) {
		*w++ = (char)(0xc0 | (cp >> 6));
		*w++ = (char)(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		*w++ = (char)(0xe0 | (cp >> 12));
		*w++ = (char)(0x80 | ((cp >> 6) & 0x3f));
		*w++ = (char)(0x80 | (cp & 0x3f));
	} else {
		*w++ = (char)(0xf0 | (cp >> 18));
		*w++ = (char)(0x80 | ((cp >> 12) & 0x3f));
		*w++ = (char)(0x80 | ((cp >> 6) & 0x3f));
		*w++ = (char)(0x80 | (cp & 0x3f));
	}
	return (w);
}

/*
 * Decodes the string at *pp (its opening quote) over its own bytes; no escape
 * is shorter than what it decodes to, so the writer never passes the reader.
 */
static const char *
parse_string(char **pp, const char *end, const char **b, const char **e)
{
	char *r = *pp, *w;
	int cp, lo;

	*r++ = '\0';
	w = r;
	*b = w;
	for (;;) {
		// Tells the copy's own closing NUL from a NUL inside the input, which the control
		// character test below rejects.
		if (r == end)
			return ("Unterminated string");
		if (*r == '"')
			break;
		if ((unsigned char)*r < 0x20)
			return ("Unescaped control char in string");
		if (*r != '\\') {
			*w++ = *r++;
			continue;
		}
		r++;
		switch (*r) {
		case '"': case '\\': case '/':
			*w++ = *r++;
			continue;
		case 'b': *w++ = '\b'; r++; continue;
		case 'f': *w++ = '\f'; r++; continue;
		case 'n': *w++ = '\n'; r++; continue;
		case 'r': *w++ = '\r'; r++; continue;
		case 't': *w++ = '\t'; r++; continue;
		case 'u':
			break;
		default:
			// A backslash was the last input byte, so r now stands on the closing NUL.
			if (r == end)
				return ("Unterminated string");
			return ("Bad string escape");
		}
		cp = hex4(r + 1);
		if (cp < 0)
			return ("Illegal \\uXXXX sequence");
		// Steps over the 'u' and its four digits.
		r += 5;
		if (cp >= 0xdc00 && cp <= 0xdfff)
			return ("Lone second UTF-16 Surrogate");
		if (cp >= 0xd800 && cp <= 0xdbff) {
			if (*r != '\\')
				return ("Expected '\\\\' not found.");
			r++;
			if (*r != 'u')
				return ("Expected 'u' not found.");
			lo = hex4(r + 1);
			if (lo < 0)
				return ("Illegal \\uXXXX sequence");
			r += 5;
			if (lo < 0xdc00 || lo > 0xdfff)
				return ("Bad UTF-16 Surrogate pair");
			cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
		}
		w = put_utf8(w, (unsigned)cp);
	}
	*w = '\0';
	*e = w;
	*r++ = '\0';
	*pp = r;
	return (NULL);
}

// Counts from zero in input order, and works on objects as well as arrays. Returns NULL past the
// end, and so for any scalar; each call walks the list from its head.
struct qjsn_val *
qjsn_nth(const struct qjsn_val *val, unsigned n)
{
	struct qjsn_val *c;

	QCHECK_OBJ_NN(val, QJSN_VAL_MAGIC);
	for (c = QTAILQ_FIRST(&val->children); c != NULL && n > 0;
	    c = QTAILQ_NEXT(c, list))
		n--;
	return (c);
}

/* Checks the number at *pp and steps over it; the delimiter that follows
 * is cut later, when it is consumed. */
static const char *
parse_number(char **pp)
{
	char *p = *pp;

	if (*p == '-')
		p++;
	// A leading zero must stand alone: "0.5" passes, "01" does not.
	if (*p == '0') {
		p++;
		if (qct_is(*p, QCT_CLS_DIGIT))
			return ("Bad number");
	} else if (qct_is(*p, QCT_CLS_DIGIT)) {
		while (qct_is(*p, QCT_CLS_DIGIT))
			p++;
	} else {
		return ("Bad number");
	}
	if (*p == '.') {
		p++;
		if (!qct_is(*p, QCT_CLS_DIGIT))
			return ("Bad number");
		while (qct_is(*p, QCT_CLS_DIGIT))
			p++;
	}
	if (*p == 'e' || *p == 'E') {
		p++;
		if (*p == '+' || *p == '-')
			p++;
		if (!qct_is(*p, QCT_CLS_DIGIT))
			return ("Bad number");
		while (qct_is(*p, QCT_CLS_DIGIT))
			p++;
	}
	*pp = p;
	return (NULL);
}

// Keeps the name pointers as given, without copying. Appending at the tail preserves input order,
// which qjsn_nth and qjsn_child depend on.
static struct qjsn_val *
new_val(struct qjsn *doc, struct qjsn_val *parent, const char *type,
    const char *name, const char *name_e)
{
	struct qjsn_val *v;

	v = (struct qjsn_val *)calloc(1, sizeof *v);
	QMISSING_NN(v);
	v->magic = QJSN_VAL_MAGIC;
	v->type = type;
	v->name = name;
	v->name_e = name_e;
	QTAILQ_INIT(&v->children);
	if (parent != NULL)
		QTAILQ_INSERT_TAIL(&parent->children, v, list);
	else
		doc->value = v;
	return (v);
}

/* Frees a tree breadth-first through one work queue, so depth costs nothing. */
static void
free_tree(struct qjsn_val *root)
{
	struct qjsn_vals work = QTAILQ_HEAD_INITIALIZER(work);
	struct qjsn_val *v;

	if (root == NULL)
		return;
	QCHECK_OBJ(root, QJSN_VAL_MAGIC);
	QTAILQ_INSERT_TAIL(&work, root, list);
	while ((v = QTAILQ_FIRST(&work)) != NULL) {
		QCHECK_OBJ(v, QJSN_VAL_MAGIC);
		QTAILQ_REMOVE(&work, v, list);
		// The children must leave v before it is freed. For [[1],2] the queue holds the root, then
		// [1] and 2, then 2 and 1.
		QTAILQ_CONCAT(&work, &v->children, list);
		QFINI_OBJ(v);
		free(v);
	}
}

// What the parser expects next: a value, a member's name, or a separator or closing bracket.
enum qjsn_state { S_VALUE, S_MEMBER, S_AFTER };

// Returns NULL or a constant error text. For {"a":[1]} it pushes the object, reads the name,
// pushes the array, adds the number, then pops twice in S_AFTER and stops with the stack empty.
static const char *
parse_doc(struct qjsn *doc, const char *end)
{
	struct qjsn_stk stk = { NULL, 0, 0 };
	struct qjsn_val *top, *v;
	const char *name = NULL, *name_e = NULL, *err = NULL;
	enum qjsn_state st = S_VALUE;
	char *p, *q;

	p = skip_ws(doc->raw);
	for (;;) {
		top = stk_top(&stk);
		if (st == S_MEMBER) {
			if (*p != '"') {
				err = "Expected '\"' not found.";
				break;
			}
			err = parse_string(&p, end, &name, &name_e);
			if (err != NULL)
				break;
			p = skip_ws(p);
			if (*p != ':') {
				err = "Expected ':' not found.";
				break;
			}
			*p++ = '\0';
			p = skip_ws(p);
			st = S_VALUE;
			continue;
		}
		if (st == S_AFTER) {
			p = skip_ws(p);
			if (top == NULL)
				break;
			if (*p == ',') {
				*p++ = '\0';
				p = skip_ws(p);
				st = top->type == QJSN_OBJECT ? S_MEMBER : S_VALUE;
			} else if ((*p == '}' && top->type == QJSN_OBJECT) ||
			    (*p == ']' && top->type == QJSN_ARRAY)) {
				*p++ = '\0';
				// The state stays S_AFTER, because the container just closed is itself a finished
				// value of its parent.
				stk.n--;
			} else {
				err = "Expected ',' not found.";
				break;
			}
			continue;
		}

		/* S_VALUE: a member's name is kept only up to its value. */
		if (top == NULL || top->type != QJSN_OBJECT)
			name = name_e = NULL;
		// Right for scalars and empty containers; a container with content overrides it below.
		st = S_AFTER;
		switch (*p) {
		case '{':
		case '[':
			v = new_val(doc, top, *p == '{' ? QJSN_OBJECT : QJSN_ARRAY,
			    name, name_e);
			*p++ = '\0';
			p = skip_ws(p);
			// An immediate close is accepted here and nowhere after a comma, so "[]" parses while
			// "[1,]" fails as an unrecognized value.
			if ((*p == '}' && v->type == QJSN_OBJECT) ||
			    (*p == ']' && v->type == QJSN_ARRAY)) {
				*p++ = '\0';
				break;
			}
			stk_push(&stk, v);
			st = v->type == QJSN_OBJECT ? S_MEMBER : S_VALUE;
			break;
		case '"':
			v = new_val(doc, top, QJSN_STRING, name, name_e);
			err = parse_string(&p, end, &v->value, &v->value_e);
			break;
		case '-': case '0': case '1': case '2': case '3': case '4':
		case '5': case '6': case '7': case '8': case '9':
			q = p;
			err = parse_number(&p);
			if (err == NULL) {
				// value_e stays NULL because the number's end is not yet marked: in "[12,3]" the
				// comma becomes NUL when S_AFTER consumes it. Until then the value must not be
				// read as a C string.
				v = new_val(doc, top, QJSN_NUMBER, name, name_e);
				v->value = q;
			}
			break;
		default:
			// What follows the word is not checked here; in "truex" the 'x' is refused after the
			// value, by S_AFTER or by the final end check.
			if (!strncmp(p, "true", 4)) {
				(void)new_val(doc, top, QJSN_TRUE, name, name_e);
				p += 4;
			} else if (!strncmp(p, "false", 5)) {
				(void)new_val(doc, top, QJSN_FALSE, name, name_e);
				p += 5;
			} else if (!strncmp(p, "null", 4)) {
				(void)new_val(doc, top, QJSN_NULL, name, name_e);
				p += 4;
			} else {
				err = "Unrecognized value";
			}
			break;
		}
		if (err != NULL)
			break;
	}
	free(stk.v);
	doc->ptr = p;
	// The outermost value must be followed by nothing but white space.
	if (err == NULL && p != end)
		err = "Garbage after value";
	return (err);
}

struct qjsn *
qjsn_parse_end(const char *from, const char *to, const char **err)
{
	struct qjsn *doc;
	size_t len;

	QCHECK_NN(from);
	QCHECK_NN(err);
	*err = NULL;
	// With an explicit end the input need not be NUL-terminated.
	if (to == NULL)
		to = from + strlen(from);
	len = pdiff(from, to);

	doc = (struct qjsn *)calloc(1, sizeof *doc);
	QMISSING_NN(doc);
	doc->magic = QJSN_MAGIC;
	doc->raw = (char *)malloc(len + 1);
	QMISSING_NN(doc->raw);
	memcpy(doc->raw, from, len);
	doc->raw[len] = '\0';
	doc->ptr = doc->raw;

	doc->err = parse_doc(doc, doc->raw + len);
	if (doc->err != NULL) {
		*err = doc->err;
		// The error text is a string literal, so *err stays valid after the document is gone.
		qjsn_delete(&doc);
		return (NULL);
	}
	return (doc);
}

struct qjsn *
qjsn_parse(const char *text, const char **err)
{
	return (qjsn_parse_end(text, NULL, err));
}

void
qjsn_delete(struct qjsn **pdoc)
{
	struct qjsn *doc;

	QTAKE_OBJ_NN(doc, pdoc, QJSN_MAGIC);
	free_tree(doc->value);
	free(doc->raw);
	QFINI_OBJ(doc);
	free(doc);
}

// Compares decoded names, and the first match wins: {"a":1,"a":2} yields 1. Array elements have no
// name and never match.
struct qjsn_val *
qjsn_child(const struct qjsn_val *val, const char *key)
{
	struct qjsn_val *c;

	QCHECK_OBJ_NN(val, QJSN_VAL_MAGIC);
	QCHECK_NN(key);
	QTAILQ_FOREACH(c, &val->children, list) {
		QCHECK_OBJ(c, QJSN_VAL_MAGIC);
		if (c->name != NULL && !strcmp(c->name, key))
			return (c);
	}
	return (NULL);
}

// A NULL value has no type and gives 0, so a lookup result can be tested without checking it
// first.
static int
is_type(const struct qjsn_val *val, const char *type)
{
	if (val == NULL)
		return (0);
	QCHECK_OBJ(val, QJSN_VAL_MAGIC);
	return (val->type == type);
}

int qjsn_is_object(const struct qjsn_val *val) { return (is_type(val, QJSN_OBJECT)); }
int qjsn_is_array(const struct qjsn_val *val) { return (is_type(val, QJSN_ARRAY)); }
int qjsn_is_number(const struct qjsn_val *val) { return (is_type(val, QJSN_NUMBER)); }
int qjsn_is_string(const struct qjsn_val *val) { return (is_type(val, QJSN_STRING)); }
int qjsn_is_true(const struct qjsn_val *val) { return (is_type(val, QJSN_TRUE)); }
int qjsn_is_false(const struct qjsn_val *val) { return (is_type(val, QJSN_FALSE)); }
int qjsn_is_null(const struct qjsn_val *val) { return (is_type(val, QJSN_NULL)); }

static void
dump_line(FILE *f, const struct qjsn_val *v, size_t depth)
{
	size_t len;

	QCHECK_OBJ_NN(v, QJSN_VAL_MAGIC);
	fprintf(f, "%*s", (int)(2 * depth), "");
	if (v->name != NULL)
		fprintf(f, "[\"%s\"]: ", v->name);
	fprintf(f, "{%s}", v->type);
	if (v->value != NULL) {
		len = v->value_e != NULL ? pdiff(v->value, v->value_e) :
		    strlen(v->value);
		fputs(" <", f);
		// Longer values show ten bytes and the count left out: 25 bytes end in "[...#15]".
		if (len < 20) {
			fwrite(v->value, 1, len, f);
		} else {
			fwrite(v->value, 1, 10, f);
			fprintf(f, "[...#%zu]", len - 10);
		}
		fputc('>', f);
	}
	fputc('\n', f);
}

/* Depth-first, with the open ancestors on the heap instead of the call stack. */
static void
dump_tree(FILE *f, const struct qjsn_val *root)
{
	struct qjsn_stk stk = { NULL, 0, 0 };
	struct qjsn_val *v = (struct qjsn_val *)root;

	QCHECK_NN(f);
	while (v != NULL) {
		dump_line(f, v, stk.n);
		if (!QTAILQ_EMPTY(&v->children)) {
			stk_push(&stk, v);
			v = QTAILQ_FIRST(&v->children);
			continue;
		}
		/* The root's link is not in any list: never follow it. */
		while (stk.n > 0 && QTAILQ_NEXT(v, list) == NULL)
			v = stk.v[--stk.n];
		// An empty stack means the climb came back to the root, so siblings of a value passed to
		// qjsn_dump_val are not printed.
		v = stk.n > 0 ? QTAILQ_NEXT(v, list) : NULL;
	}
	free(stk.v);
}

void
qjsn_dump(const struct qjsn *doc, FILE *stream)
{
	QCHECK_OBJ_NN(doc, QJSN_MAGIC);
	QCHECK_NN(stream);
	dump_tree(stream, doc->value);
}

void
qjsn_dump_val(const struct qjsn_val *val)
{
	QCHECK_OBJ_NN(val, QJSN_VAL_MAGIC);
	dump_tree(stdout, val);
}
