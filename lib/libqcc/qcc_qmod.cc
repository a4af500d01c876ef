/* Module imports: the description a module file carries, its checks, the
 * import statement and extension files, and the load, event, header and
 * symbol-table texts an import emits. The module file is only read, never
 * loaded: the program loads it when it is itself loaded. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "qas.h"
#include "qct.h"
#include "qfil.h"
#include "qjsn.h"
#include "qmod_abi.h"
#include "qcc_compile.h"

// The description in a module file starts after these 15 bytes, 14 letters and a 0x02, and runs to
// the next 0x03. The length macro leaves out the string's own NUL.
static const char qmod_marker[] = "QMOD_JSON_SPEC\x02";
#define QMOD_MARKER_LEN		(sizeof qmod_marker - 1)

/* The largest file name an import accepts, with its NUL. */
#define QMOD_FN_MAX		1024

const char *
QCC_QmodAbi(void)
{
	return (QMOD_ABI_STRING);
}

/*--------------------------------------------------------------------*/

static void qcc_qmod_fini(struct qcc *tl);

// Makes an empty record, with counters, flags and pointers at zero, and puts it on all_imports,
// which owns it. It joins tl->imports only when qcc_QmodLoad accepts it.
struct qmod_import *
qcc_qim_new(struct qcc *tl)
{
	struct qmod_import *im;

	/* The records outlive the import that made them: the instance frees
	 * what is left when it goes. */
	qcc_AddFini(tl, qcc_qmod_fini);
	im = (struct qmod_import *)calloc(1, sizeof *im);
	QMISSING_NN(im);
	im->magic = QCC_QMOD_IMPORT_MAGIC;
	im->json = QSB_new_auto();
	QMISSING_NN(im->json);
	QTAILQ_INSERT_TAIL(&tl->all_imports, im, all_list);
	return (im);
}

// Takes the record off its lists, frees it and clears the caller's pointer. The name, function
// table name, file id and ABI text point into the parsed description, so they go with it; a symbol
// that still uses this import must not be left behind.
void
qcc_qim_destroy(struct qcc *tl, struct qmod_import **pim)
{
	struct qmod_import *im;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(pim);
	im = *pim;
	*pim = NULL;
	QCHECK_OBJ_NN(im, QCC_QMOD_IMPORT_MAGIC);
	// A record that failed its checks, or repeated a listed module, was never put on this list.
	if (im->listed)
		QTAILQ_REMOVE(&tl->imports, im, list);
	QTAILQ_REMOVE(&tl->all_imports, im, all_list);
	free(im->path);
	if (im->qj != NULL)
		qjsn_delete(&im->qj);
	QSB_destroy(&im->json);
	im->magic = 0;
	free(im);
}

static void
qcc_qmod_fini(struct qcc *tl)
{
	struct qmod_import *im;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// Destroying a record takes it off all_imports, so the head is a new one each time round.
	while ((im = QTAILQ_FIRST(&tl->all_imports)) != NULL)
		qcc_qim_destroy(tl, &im);
}

/*--------------------------------------------------------------------
 * Extraction.
 */

int
qcc_Extract_JSON(struct qmod_import *im, const char *filename)
{
	// On success im->json holds the finished text and im->err is null; on failure im->err says
	// why. qcc_ParseImport later reads a null err after a failed search as a file that was not
	// found at all.
	FILE *f;
	size_t i = 0;
	int c, fd;

	QCHECK_OBJ_NN(im, QCC_QMOD_IMPORT_MAGIC);
	QCHECK_NN(filename);
	// Without blocking on a FIFO, and only a regular file: a device
	// would be read for ever.
	fd = QFIL_open_regular(filename);
	if (fd < 0) {
		im->err = errno == EINVAL ? "Not a regular file" :
		    strerror(errno);
		return (-1);
	}
	f = fdopen(fd, "rb");
	if (f == NULL) {
		// The error text is taken before close(), which may change errno. Once fdopen has worked
		// the stream owns the descriptor and fclose closes both.
		im->err = strerror(errno);
		(void)close(fd);
		return (-1);
	}
	// This is the message that stands if the file ends before the marker is complete.
	im->err = "No QMOD JSON found";
	while (i < QMOD_MARKER_LEN) {
		c = getc(f);
		if (c == EOF)
			break;
		if (c == (unsigned char)qmod_marker[i]) {
			i++;
			continue;
		}
		// The byte that broke a partial match may begin the marker
		// itself ("QQMOD_JSON_SPEC"); the marker repeats no prefix of
		// itself, so that one byte is all there is to look at again.
		i = c == (unsigned char)qmod_marker[0] ? 1 : 0;
	}
	if (i < QMOD_MARKER_LEN) {
		(void)fclose(f);
		return (-1);
	}
	// The same record may be tried on several files along a search path, so text from an earlier
	// attempt is thrown away first.
	QSB_clear(im->json);
	while ((c = getc(f)) != EOF && c != 0x03)
		(void)QSB_putc(im->json, c);
	(void)fclose(f);
	// Without the closing 0x03 the text cannot be known to be whole, so what was read is dropped.
	if (c == EOF) {
		QSB_clear(im->json);
		im->err = "Truncated QMOD JSON";
		return (-1);
	}
	QCHECK(QSB_finish(im->json) == 0);
	im->err = NULL;
	return (0);
}

// Fits qcc_Extract_JSON to the callback of QFIL_searchpath; priv is the import record to fill.
static int
qcc_path_open(void *priv, const char *fn)
{
	struct qmod_import *im;

	im = (struct qmod_import *)priv;
	QCHECK_OBJ_NN(im, QCC_QMOD_IMPORT_MAGIC);
	return (qcc_Extract_JSON(im, fn));
}

/*--------------------------------------------------------------------
 * The description check.
 */

/* The module as messages name it: the import's token, else the file. */
static void
qim_name(const struct qcc *tl, const struct qmod_import *im)
{
	// An import statement leaves a token, but an extension file is loaded before any statement
	// names it and has only its path.
	if (im->t_mod != NULL)
		QSB_bcat(tl->sb, im->t_mod->b, im->t_mod->e - im->t_mod->b);
	else
		QSB_cat(tl->sb, im->path != NULL ? im->path : "(extension)");
}

static const struct qjsn_val *
qj_first(const struct qjsn_val *v)
{
	return (QTAILQ_FIRST(&v->children));
}

static const struct qjsn_val *
qj_next(const struct qjsn_val *v)
{
	return (QTAILQ_NEXT(v, list));
}

static int
qj_str_is(const struct qjsn_val *v, const char *s)
{
	// Anything but a string is simply unequal, so callers need not test the type first.
	return (qjsn_is_string(v) && !strcmp(v->value, s));
}

/* A C identifier of at most max bytes that does not begin with '_'. */
static int
is_cname(const char *p, size_t max)
{
	size_t l;

	// An empty string fails here too, because its NUL is not a letter.
	if (p == NULL || !qct_is(*p, QCT_CLS_ALPHA))
		return (0);
	for (l = 0; p[l] != '\0'; l++)
		if (!qct_is(p[l], QCT_CLS_ALPHA | QCT_CLS_DIGIT) && p[l] != '_')
			return (0);
	return (l <= max);
}

/* Digits, optionally followed by 'U'. */
static int
abi_number(const char *p, unsigned *u)
{
	unsigned long ul;
	const char *q;

	// Takes "19" and "19U" but not "19UL" or "U". At most ten characters are allowed, the U
	// included, which keeps the digits within reach of strtoul; the range test then refuses values
	// such as 4294967296, which has ten digits but does not fit 32 bits.
	if (!qct_is(*p, QCT_CLS_DIGIT))
		return (-1);
	for (q = p; qct_is(*q, QCT_CLS_DIGIT); q++)
		continue;
	if (*q == 'U')
		q++;
	if (*q != '\0' || q - p > 10)
		return (-1);
	ul = strtoul(p, NULL, 10);
	if (ul > 0xffffffffUL)
		return (-1);
	*u = (unsigned)ul;
	return (0);
}

/* Letters, digits, '.', '_' and '-': safe in C text and in a file name. */
static int
file_id_ok(const char *p)
{
	if (*p == '\0')
		return (0);
	for (; *p != '\0'; p++)
		if (!qct_is(*p, QCT_CLS_ALPHA | QCT_CLS_DIGIT) &&
		    *p != '.' && *p != '_' && *p != '-')
			return (0);
	return (1);
}

// Types that stand for private state rather than a value. They are no language types, so
// spec_check asks for them before it tries QCC_Type.
static const char * const qmod_arg_privs[] = {
	"PRIV_CALL", "PRIV_QCL", "PRIV_TASK", "PRIV_TOP", NULL
};

int
qcc_Qmod_IsPriv(const char *type)
{
	for (const char * const *p = qmod_arg_privs; *p != NULL; p++)
		if (!strcmp(*p, type))
			return (1);
	return (0);
}

// True for an array that holds nothing but strings; whether an empty one will do is up to the
// caller.
static int
string_array(const struct qjsn_val *v, int may_be_empty)
{
	const struct qjsn_val *c;

	if (!qjsn_is_array(v))
		return (0);
	if (!may_be_empty && qj_first(v) == NULL)
		return (0);
	for (c = qj_first(v); c != NULL; c = qj_next(c))
		if (!qjsn_is_string(c))
			return (0);
	return (1);
}

/* Names that go into the generated C as they are: "<table>.<entry>" for
 * functions and events, "struct <tag>" for records and object types. */
static int
c_ref(const char *p)
{
	// Splits at the first dot, as in "table.entry", and copies the part before it because is_cname
	// needs a terminated string. The copy is made only when it fits the buffer. A second dot ends
	// up in the entry part, where is_cname refuses it.
	const char *dot = strchr(p, '.');
	char buf[512];

	if (dot == NULL || (size_t)(dot - p) >= sizeof buf)
		return (0);
	memcpy(buf, p, (size_t)(dot - p));
	buf[dot - p] = '\0';
	return (is_cname(buf, 255) && is_cname(dot + 1, 255));
}

static int
c_struct(const char *p)
{
	return (!strncmp(p, "struct ", 7) && is_cname(p + 7, 255));
}

/* Enum words become C names in the function table ("enum_<word>"). */
static int
enum_word(const char *p)
{
	// Unlike in is_cname a leading digit or '_' is allowed, since "enum_" is put in front.
	if (*p == '\0')
		return (0);
	for (; *p != '\0'; p++)
		if (!qct_is(*p, QCT_CLS_ALPHA | QCT_CLS_DIGIT) && *p != '_')
			return (0);
	return (1);
}

static int
enum_words(const struct qjsn_val *v)
{
	const struct qjsn_val *c;

	// An ENUM without words would accept no value, so an empty array is refused.
	if (!string_array(v, 0))
		return (0);
	for (c = qj_first(v); c != NULL; c = qj_next(c))
		if (!enum_word(c->value))
			return (0);
	return (1);
}

/*
 * A function specification as the binder reads it: [[RET, enum words...],
 * "C name", "argument record or empty", ARG...] with ARG = [TYPE, name,
 * default or null, [enum words] or null, optional]. Null when sound, else
 * what is wrong.
 */
static const char *
spec_check(const struct qjsn_val *spec)
{
	// An argument such as ["INT", "n", "5", null, false] passes: five elements, a known type, a C
	// name, a string default, no enum words and a plain flag. The order of the tests matters,
	// since later ones read elements that earlier ones have shown to be there.
	const struct qjsn_val *r, *a, *e;
	qcc_type_t t;

	if (!qjsn_is_array(spec))
		return ("Function without specification");
	r = qj_first(spec);
	if (!string_array(r, 0))
		return ("Function specification without return type");
	t = QCC_Type(qj_first(r)->value);
	if (t == NULL || t == STRINGS)
		return ("Unknown return type in function specification");
	// Further strings after the return type are enum words, so they make sense only behind ENUM.
	if (t != ENUM && qj_next(qj_first(r)) != NULL)
		return ("Enum words for a return that is not ENUM");
	for (e = qj_next(qj_first(r)); e != NULL; e = qj_next(e))
		if (!enum_word(e->value))
			return ("Bad enum words in function specification");
	if (!qjsn_is_string(qj_next(r)) || !c_ref(qj_next(r)->value))
		return ("Function specification without C name");
	// An empty string means that the function takes its arguments without a record.
	if (!qjsn_is_string(qjsn_nth(spec, 2)) ||
	    (qjsn_nth(spec, 2)->value[0] != '\0' &&
	    !c_struct(qjsn_nth(spec, 2)->value)))
		return ("Function specification without argument record");
	for (a = qjsn_nth(spec, 3); a != NULL; a = qj_next(a)) {
		// An optional argument needs the record, so a function without one cannot have any.
		if (qjsn_is_true(qjsn_nth(a, 4)) &&
		    qjsn_nth(spec, 2)->value[0] == '\0')
			return ("Optional argument without argument record");
		// Element 4 must exist and element 5 must not, which fixes the length at five.
		if (!qjsn_is_array(a) || !qjsn_is_string(qjsn_nth(a, 0)) ||
		    !qjsn_is_string(qjsn_nth(a, 1)) || qjsn_nth(a, 4) == NULL ||
		    qjsn_nth(a, 5) != NULL)
			return ("Malformed argument in function specification");
		if (!qcc_Qmod_IsPriv(qjsn_nth(a, 0)->value)) {
			t = QCC_Type(qjsn_nth(a, 0)->value);
			if (t == NULL || t == STRINGS || t == VOID)
				return ("Unknown argument type in function "
				    "specification");
		} else {
			// With no language type, t is null and so differs from ENUM; the enum test below then
			// demands null for the words.
			t = NULL;
		}
		if (!is_cname(qjsn_nth(a, 1)->value, QCC_QMOD_NAME_MAX))
			return ("Bad argument name in function specification");
		e = qjsn_nth(a, 2);
		if (!qjsn_is_null(e) && !qjsn_is_string(e))
			return ("Bad argument default in function "
			    "specification");
		e = qjsn_nth(a, 3);
		// Words are required for ENUM and forbidden for every other type, where the element must
		// be a JSON null.
		if (t == ENUM ? !enum_words(e) : !qjsn_is_null(e))
			return ("Bad enum words in function specification");
		e = qjsn_nth(a, 4);
		if (!qjsn_is_true(e) && !qjsn_is_false(e))
			return ("Bad optional flag in function specification");
	}
	return (NULL);
}

/* Is there a function or method stanza named nm in the array before end? */
static int
has_callable(const struct qjsn_val *first, const struct qjsn_val *end,
    const char *nm)
{
	// Looks only at the stanzas before end, so an alias has to come after the function it names.
	// The comparison is exact, unlike the one in name_taken.
	const struct qjsn_val *v, *tag;

	for (v = first; v != NULL && v != end; v = qj_next(v)) {
		if (!qjsn_is_array(v))
			continue;
		tag = qj_first(v);
		if ((qj_str_is(tag, "$FUNC") || qj_str_is(tag, "$METHOD")) &&
		    qj_str_is(qj_next(tag), nm))
			return (1);
	}
	return (0);
}

/* Is a stanza of the same level already named nm? */
static int
name_taken(const struct qjsn_val *first, const struct qjsn_val *end,
    const char *nm)
{
	// Compares without regard to case, so "Log" and "log" clash. Since the caller asks for each
	// stanza against those before it, every pair at one level is compared once.
	const struct qjsn_val *v, *tag;

	for (v = first; v != NULL && v != end; v = qj_next(v)) {
		if (!qjsn_is_array(v))
			continue;
		tag = qj_first(v);
		if ((qj_str_is(tag, "$FUNC") || qj_str_is(tag, "$METHOD") ||
		    qj_str_is(tag, "$OBJ") || qj_str_is(tag, "$ALIAS")) &&
		    qjsn_is_string(qj_next(tag)) &&
		    !strcasecmp(qj_next(tag)->value, nm))
			return (1);
	}
	return (0);
}

/*
 * The stanzas from first on, at top level or inside an object: what the
 * symbol declarations and the binder rely on. Null when sound.
 */
static const char *
layout_check(const struct qjsn_val *first, int in_obj)
{
	// Called for the top level with in_obj 0 and once more for the inside of each object with 1.
	// Objects inside objects are refused, so it goes no deeper than that.
	const struct qjsn_val *v, *tag, *nm, *p;
	const char *r;

	for (v = first; v != NULL; v = qj_next(v)) {
		if (!qjsn_is_array(v))
			return ("Stanza is not an array");
		tag = qj_first(v);
		if (!qjsn_is_string(tag) || tag->value[0] != '$')
			return ("Stanza without tag");
		nm = qj_next(tag);
		if (qj_str_is(tag, "$FUNC") || qj_str_is(tag, "$METHOD")) {
			// Both sides are 0 or 1. At top level in_obj is 0, which equals the test for a
			// $METHOD; inside an object it is 1, which equals the test for a $FUNC. Equality
			// therefore means the wrong place.
			if (qj_str_is(tag, "$FUNC") == in_obj)
				return (in_obj ? "$FUNC inside $OBJ" :
				    "$METHOD outside $OBJ");
			if (!qjsn_is_string(nm) ||
			    !is_cname(nm->value, QCC_QMOD_NAME_MAX))
				return ("Bad function name");
			if (name_taken(first, v, nm->value))
				return ("Name declared twice");
			r = spec_check(qj_next(nm));
			if (r != NULL)
				return (r);
			// A function stanza is exactly the tag, the name and the specification.
			if (qjsn_nth(v, 3) != NULL)
				return ("Extra elements in function stanza");
			// A restriction belongs to the function directly before it, so it is looked for in the
			// next stanza. Its list may be empty but must hold strings only, with nothing after
			// it.
			p = qj_next(v);
			if (p != NULL && qjsn_is_array(p) &&
			    qj_str_is(qj_first(p), "$RESTRICT") &&
			    (!string_array(qj_next(qj_first(p)), 1) ||
			    qjsn_nth(p, 2) != NULL))
				return ("Bad $RESTRICT stanza");
		} else if (qj_str_is(tag, "$ALIAS")) {
			if (!qjsn_is_string(nm) ||
			    !is_cname(nm->value, QCC_QMOD_NAME_MAX) ||
			    !qjsn_is_string(qj_next(nm)) ||
			    qjsn_nth(v, 3) != NULL)
				return ("Bad $ALIAS stanza");
			if (name_taken(first, v, nm->value))
				return ("Name declared twice");
			// The target must be a function or method already seen at this same level.
			if (!has_callable(first, v, qj_next(nm)->value))
				return ("$ALIAS to a missing function");
		} else if (qj_str_is(tag, "$OBJ")) {
			if (in_obj)
				return ("$OBJ inside $OBJ");
			if (!qjsn_is_string(nm) ||
			    !is_cname(nm->value, QCC_QMOD_NAME_MAX))
				return ("Bad object name");
			if (name_taken(first, v, nm->value))
				return ("Name declared twice");
			// From here an object is read by position: flags at 2, the C type at 3, $INIT at 4,
			// $FINI at 5, and methods and aliases from 6 on.
			if (!qjsn_is_object(qjsn_nth(v, 2)))
				return ("Object without flags");
			p = qjsn_child(qjsn_nth(v, 2), "NULL_OK");
			if (p != NULL && !qjsn_is_true(p) && !qjsn_is_false(p))
				return ("Bad NULL_OK flag");
			if (!qjsn_is_string(qjsn_nth(v, 3)) ||
			    !c_struct(qjsn_nth(v, 3)->value))
				return ("Object without C type");
			p = qjsn_nth(v, 4);
			if (!qjsn_is_array(p) || !qj_str_is(qj_first(p), "$INIT"))
				return ("Object without $INIT");
			r = spec_check(qjsn_nth(p, 1));
			if (r != NULL)
				return (r);
			p = qjsn_nth(v, 5);
			if (!qjsn_is_array(p) || !qj_str_is(qj_first(p), "$FINI"))
				return ("Object without $FINI");
			r = spec_check(qjsn_nth(p, 1));
			if (r != NULL)
				return (r);
			// An object without methods has no element 6; the null makes the loop run zero times
			// and passes.
			r = layout_check(qjsn_nth(v, 6), 1);
			if (r != NULL)
				return (r);
		} else if (qj_str_is(tag, "$RESTRICT")) {
			// Checked with the function before it; one that
			// follows no function restricts nothing.
		} else if (in_obj) {
			return ("Unexpected stanza inside $OBJ");
		} else if (qj_str_is(tag, "$EVENT")) {
			// An event names one C function and nothing else.
			if (!qjsn_is_string(nm) || !c_ref(nm->value) ||
			    qjsn_nth(v, 2) != NULL)
				return ("Bad $EVENT stanza");
		} else if (qj_str_is(tag, "$CPROTO")) {
			// The stanza is the tag and at least one line of C, all strings; nm is null when only
			// the tag is there.
			if (!string_array(v, 0) || nm == NULL)
				return ("Bad $CPROTO stanza");
		}
	}
	return (NULL);
}

static void
bad_metadata(struct qcc *tl, const struct qmod_import *im, const char *why)
{
	QSB_cat(tl->sb, "QMOD ");
	qim_name(tl, im);
	QSB_printf(tl->sb, ": bad metadata\n\t(%s)\n\tFile name: %s\n", why,
	    im->path);
}

// The order is tied to cnt[] in qcc_QmodLoad: the position of a tag here picks its counter there.
static const char * const qmod_tags[] = {
	"$ALIAS", "$CPROTO", "$EVENT", "$FUNC", "$METHOD", "$OBJ", "$QMOD",
	"$RESTRICT", NULL
};

// Parses the text in im->json and checks all that later steps rely on before the module is listed.
// Returns -1 when it is refused, and the caller then destroys im. After 0, im is on tl->imports
// unless a module of the same name and file id was there already; im->listed tells which.
int
qcc_QmodLoad(struct qcc *tl, struct qmod_import *im)
{
	const struct qjsn_val *top, *v, *q, *e[8];
	struct qmod_import *im2;
	const char *err = NULL, *p;
	char *ep;
	unsigned u;
	int *cnt[8];

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(im, QCC_QMOD_IMPORT_MAGIC);
	QCHECK(im->qj == NULL);

	im->qj = qjsn_parse(QSB_data(im->json), &err);
	if (im->qj == NULL) {
		QCHECK_NN(err);
		if (*err == '\0')
			return (-1);
		bad_metadata(tl, im, err);
		return (-1);
	}
	top = im->qj->value;
	if (!qjsn_is_array(top)) {
		bad_metadata(tl, im, "Not array[0]");
		return (-1);
	}
	q = qj_first(top);
	if (q == NULL) {
		bad_metadata(tl, im, "Empty description");
		return (-1);
	}
	if (!qjsn_is_array(q)) {
		bad_metadata(tl, im, "Not array[1]");
		return (-1);
	}
	if (!qjsn_is_string(qj_first(q))) {
		bad_metadata(tl, im, "Not string[2]");
		return (-1);
	}
	if (!qj_str_is(qj_first(q), "$QMOD")) {
		bad_metadata(tl, im, "Not $QMOD[3]");
		return (-1);
	}

	// The first stanza is exactly eight strings: the tag, description version, module name,
	// function table, file id, ABI text and the major and minor version. They are all checked here
	// so that the steps below can use them by index.
	for (u = 0; u < 8; u++) {
		e[u] = qjsn_nth(q, u);
		if (e[u] == NULL || !qjsn_is_string(e[u])) {
			bad_metadata(tl, im, "Malformed $QMOD stanza");
			return (-1);
		}
	}
	if (qjsn_nth(q, 8) != NULL) {
		bad_metadata(tl, im, "Malformed $QMOD stanza");
		return (-1);
	}
	p = e[1]->value;
	// The whole string must be a number equal to 1, so "1.0" and "1" pass while "1.0x" does not.
	im->qmod_syntax = strtod(p, &ep);
	if (ep == p || *ep != '\0' || im->qmod_syntax != 1.0) {
		bad_metadata(tl, im, "Description version is not 1.0");
		return (-1);
	}
	// This and the texts below point into the parsed tree and are not copied, so they live only as
	// long as im->qj.
	im->name = e[2]->value;
	// The length limit is lifted for this test, so that a name which is only too long gets its own
	// message just below.
	if (!is_cname(im->name, ~(size_t)0)) {
		bad_metadata(tl, im, "Bad QMOD name");
		return (-1);
	}
	if (strlen(im->name) > QCC_QMOD_NAME_MAX) {
		bad_metadata(tl, im, "QMOD name too long");
		return (-1);
	}
	im->func_name = e[3]->value;
	if (!is_cname(im->func_name, 255)) {
		bad_metadata(tl, im, "Bad function table name");
		return (-1);
	}
	im->file_id = e[4]->value;
	if (!file_id_ok(im->file_id)) {
		bad_metadata(tl, im, "Bad file id");
		return (-1);
	}
	im->abi = e[5]->value;
	if (abi_number(e[6]->value, &im->major) ||
	    abi_number(e[7]->value, &im->minor)) {
		bad_metadata(tl, im, "Bad ABI version");
		return (-1);
	}

	// Version 0.0 marks a module bound to one exact build, so its ABI text must equal this
	// program's own.
	if (im->major == 0 && im->minor == 0 &&
	    strcmp(im->abi, QCC_QmodAbi())) {
		QSB_cat(tl->sb, "Incompatible QMOD ");
		qim_name(tl, im);
		QSB_printf(tl->sb, "\n\tFile name: %s\n", im->path);
		QSB_printf(tl->sb, "\tABI mismatch, expected <%s>, got <%s>\n",
		    QCC_QmodAbi(), im->abi);
		return (-1);
	}
	// A module that states a major version must ask for 19.0; 18.0 and 19.1 are both refused.
	if (im->major != 0 && (im->major != 19 || im->minor != 0)) {
		QSB_cat(tl->sb, "Incompatible QMOD ");
		qim_name(tl, im);
		QSB_printf(tl->sb, "\n\tFile name: %s\n", im->path);
		QSB_printf(tl->sb, "\tQMOD wants ABI version %u.%u\n",
		    im->major, im->minor);
		QSB_printf(tl->sb, "\tquorland provides ABI version %u.%u\n",
		    19U, 0U);
		return (-1);
	}

	cnt[0] = &im->n_alias;
	cnt[1] = &im->n_cproto;
	cnt[2] = &im->n_event;
	cnt[3] = &im->n_func;
	cnt[4] = &im->n_method;
	cnt[5] = &im->n_obj;
	cnt[6] = &im->n_qmod;
	cnt[7] = &im->n_restrict;
	// The walk starts at the $QMOD stanza itself, so a sound description counts it once. An
	// unknown tag is refused here, which is why layout_check can let tags it does not handle pass
	// at top level.
	for (v = q; v != NULL; v = qj_next(v)) {
		if (!qjsn_is_array(v) || !qjsn_is_string(qj_first(v)) ||
		    qj_first(v)->value[0] != '$') {
			bad_metadata(tl, im, "Stanza is not an array with a tag");
			return (-1);
		}
		for (u = 0; qmod_tags[u] != NULL; u++)
			if (!strcmp(qj_first(v)->value, qmod_tags[u]))
				break;
		if (qmod_tags[u] == NULL) {
			bad_metadata(tl, im, "Unknown metadata stanza.");
			return (-1);
		}
		(*cnt[u])++;
	}
	if (im->n_cproto != 1) {
		bad_metadata(tl, im, "Bad cproto stanza(s)");
		return (-1);
	}
	if (im->n_qmod != 1) {
		bad_metadata(tl, im, "Bad qmod stanza(s)");
		return (-1);
	}
	// Starts after the $QMOD stanza, which has been checked above.
	p = layout_check(qj_next(q), 0);
	if (p != NULL) {
		bad_metadata(tl, im, p);
		return (-1);
	}

	// The same name with the same file id is a repeat: it succeeds but im stays unlisted, and the
	// caller drops it or shares the earlier one. The same name with another file id is reported
	// with both places, and im is listed all the same.
	QTAILQ_FOREACH(im2, &tl->imports, list) {
		QCHECK_OBJ_NN(im2, QCC_QMOD_IMPORT_MAGIC);
		if (strcmp(im2->name, im->name))
			continue;
		if (!strcmp(im2->file_id, im->file_id))
			return (0);
		QSB_cat(tl->sb, "Different version of QMOD ");
		qim_name(tl, im);
		QSB_cat(tl->sb, " already loaded\n");
		if (im->t_mod != NULL) {
			qcc_Warn(tl);
			qcc_ErrWhere(tl, im->t_mod);
		}
		QSB_cat(tl->sb, "Previous import at:\n");
		if (im2->t_mod != NULL) {
			qcc_Warn(tl);
			qcc_ErrWhere(tl, im2->t_mod);
		}
		break;
	}
	QTAILQ_INSERT_TAIL(&tl->imports, im, list);
	im->listed = 1;
	return (0);
}

/*--------------------------------------------------------------------
 * What an import emits.
 */

static void
json_str(struct qsb *sb, const char *s)
{
	QSB_quote(sb, s, -1, QSB_QUOTE_JSON);
}

// Writes all that the generated program needs for one module. It is called once for a module,
// however many names it is imported under. The C names use the module's own name, not the one
// given with "as", so symbols sharing the module refer to the same variables.
static void
qcc_emit_import(struct qcc *tl, const struct qmod_import *im,
    const struct symbol *msym)
{
	const struct token *mod = im->t_mod;
	const struct qjsn_val *v, *c;
	struct inifin *ifp;
	int ml = (int)(mod->e - mod->b);

	// One record holds matching pieces: ini to load the module, fin to give up its private state
	// and final to unload it.
	ifp = New_IniFin(tl);
	QSB_cat(ifp->ini, "\tif (QPI_Qmod_Init(ctx,\n");
	QSB_printf(ifp->ini, "\t    &QGC_qmod_%.*s,\n", ml, mod->b);
	// Each emitted module gets the next number, so the order of imports decides it.
	QSB_printf(ifp->ini, "\t    %u,\n", tl->qmod_count++);
	QSB_printf(ifp->ini, "\t    &%s,\n", im->func_name);
	QSB_printf(ifp->ini, "\t    sizeof(%s),\n", im->func_name);
	QSB_printf(ifp->ini, "\t    \"%.*s\",\n", ml, mod->b);
	QSB_cat(ifp->ini, "\t    ");
	QSB_quote(ifp->ini, im->path, -1, QSB_QUOTE_CSTR);
	QSB_cat(ifp->ini, ",\n");
	QSB_printf(ifp->ini, "\t    \"%s\",\n", im->file_id);
	// An extension's module is loaded from the extension file itself. Any other is loaded from a
	// copy named after module and file id: std with id abc gives "./qmod_cache/_qmod_std.abc". The
	// "dst" entry in the symbol table below spells the same name and must change with it.
	if (im->from_qext) {
		QSB_cat(ifp->ini, "\t    ");
		QSB_quote(ifp->ini, im->path, -1, QSB_QUOTE_CSTR);
		QSB_cat(ifp->ini, "\n");
	} else {
		QSB_printf(ifp->ini, "\t    \"./qmod_cache/_qmod_%.*s.%s\"\n",
		    ml, mod->b, im->file_id);
	}
	QSB_cat(ifp->ini, "\t    ))\n");
	QSB_cat(ifp->ini, "\t\treturn(1);");
	QSB_printf(ifp->fin, "\t\tQRT_priv_fini(ctx, &qmod_priv_%.*s);", ml,
	    mod->b);
	QSB_printf(ifp->final, "\t\tQPI_Qmod_Unload(ctx, &QGC_qmod_%.*s);",
	    ml, mod->b);

	// Names and paths go through JSON escaping: the manager parses this.
	QSB_cat(tl->symtab, ",\n    {\n");
	QSB_cat(tl->symtab, "\t\"dir\": \"import\",\n");
	QSB_cat(tl->symtab, "\t\"type\": \"$QMOD\",\n");
	QSB_cat(tl->symtab, "\t\"name\": \"");
	QSB_quote(tl->symtab, mod->b, ml, QSB_QUOTE_JSON);
	QSB_cat(tl->symtab, "\",\n");
	QSB_printf(tl->symtab, "\t\"qext\": %s,\n",
	    im->from_qext ? "true" : "false");
	QSB_cat(tl->symtab, "\t\"file\": \"");
	json_str(tl->symtab, im->path);
	QSB_cat(tl->symtab, "\",\n");
	QSB_cat(tl->symtab, "\t\"dst\": \"./qmod_cache/_qmod_");
	QSB_quote(tl->symtab, mod->b, ml, QSB_QUOTE_JSON);
	QSB_cat(tl->symtab, ".");
	json_str(tl->symtab, im->file_id);
	QSB_cat(tl->symtab, "\"\n");
	QSB_cat(tl->symtab, "    }");

	for (v = qj_first(im->qj->value); v != NULL; v = qj_next(v)) {
		if (!qj_str_is(qj_first(v), "$EVENT"))
			continue;
		c = qj_next(qj_first(v));
		// Each event function gets a record of its own, added after the module's. It is called on
		// load, where a nonzero result fails the load, and on discard, where the result is
		// ignored; other events go through the event text with ev.
		ifp = New_IniFin(tl);
		QSB_printf(ifp->ini, "\tif (%s(ctx, &qmod_priv_%s, "
		    "QCL_EVENT_LOAD))\n\t\treturn(1);", c->value,
		    msym->qmod_name);
		QSB_printf(ifp->fin, "\t\t(void)%s(ctx, &qmod_priv_%s,\n"
		    "\t\t\t    QCL_EVENT_DISCARD);", c->value,
		    msym->qmod_name);
		QSB_printf(ifp->event, "%s(ctx, &qmod_priv_%s, ev)",
		    c->value, msym->qmod_name);
	}

	Fh(tl, 0, "\n/* --- BEGIN QMOD %.*s --- */\n\n", ml, mod->b);
	Fh(tl, 0, "static struct qmod *QGC_qmod_%.*s;\n", ml, mod->b);
	Fh(tl, 0, "static struct qmod_priv qmod_priv_%.*s;\n", ml, mod->b);
	// The module's own C declarations are copied as they stand, one string to a line. They declare
	// the function table that the load text refers to.
	for (v = qj_first(im->qj->value); v != NULL; v = qj_next(v)) {
		if (!qj_str_is(qj_first(v), "$CPROTO"))
			continue;
		for (c = qj_next(qj_first(v)); c != NULL; c = qj_next(c))
			Fh(tl, 0, "%s\n", c->value);
	}
	Fh(tl, 0, "\n/* --- END QMOD %.*s --- */\n\n", ml, mod->b);
}

/*--------------------------------------------------------------------
 * The import statement.
 */

void
qcc_ParseImport(struct qcc *tl)
{
	struct token *t1, *mod, *t;
	struct symbol *msym, *osym;
	struct qmod_import *im = NULL, *im2;
	char fn[QMOD_FN_MAX];
	char *found = NULL;
	const char *p;
	int i;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// Kept for the range of the whole statement, which marks the symbol's definition and the
	// message about a clash.
	t1 = tl->t;
	if (qcc_ExpectSkip(tl, ID))
		return;
	if (tl->err)
		return;
	if (qcc_Expect(tl, ID))
		return;
	mod = tl->t;
	// This limit is also what makes the default file name below fit its buffer.
	if (mod->e - mod->b > QCC_QMOD_NAME_MAX) {
		QSB_cat(tl->sb, "QMOD name too long\n");
		qcc_ErrWhere(tl, mod);
		return;
	}
	t = qcc_PeekToken(tl);
	// In "import std as s" mod stays at std while the parser moves on to s, so the symbol is made
	// under the new name and the file is found under the module's own.
	if (t != NULL && qcc_IdIs(t, "as")) {
		qcc_NextToken(tl);
		qcc_NextToken(tl);
		if (tl->err)
			return;
		if (qcc_Expect(tl, ID))
			return;
	}

	msym = QCC_SymbolGet(tl, SYM_MAIN, SYM_QMOD, SYMTAB_CREATE, XREF_NONE);
	if (tl->err)
		return;
	QCHECK_NN(msym);

	i = snprintf(fn, sizeof fn, "libqmod_%.*s.so",
	    (int)(mod->e - mod->b), mod->b);
	QCHECK(i > 0 && (size_t)i < sizeof fn);

	if (tl->t->tok == ID) {
		if (!qcc_IdIs(tl->t, "from")) {
			QSB_cat(tl->sb, "Expected 'from path ...'\n");
			qcc_ErrWhere(tl, tl->t);
			return;
		}
		qcc_NextToken(tl);
		if (tl->err)
			return;
		if (qcc_Expect(tl, CSTR))
			return;
		p = tl->t->dec;
		QCHECK_NN(p);
		// Unless unsafe_path is on, only a bare file name is taken, which is then looked up along
		// qmod_path.
		if (!tl->unsafe_path && strchr(p, '/') != NULL) {
			QSB_cat(tl->sb,
			    "'import ... from path ...' is unsafe.\nAt:");
			qcc_ErrToken(tl, tl->t);
			qcc_ErrWhere(tl, tl->t);
			return;
		}
		// A path ending in '/' is a directory and gets the default file name: "/opt/m/" for std
		// gives "/opt/m/libqmod_std.so". Anything else is the file name itself.
		if (*p != '\0' && p[strlen(p) - 1] == '/')
			i = snprintf(fn, sizeof fn, "%slibqmod_%.*s.so", p,
			    (int)(mod->e - mod->b), mod->b);
		else
			i = snprintf(fn, sizeof fn, "%s", p);
		if (i < 0 || (size_t)i >= sizeof fn) {
			QSB_printf(tl->sb, "QMOD file name too long "
			    "(%d bytes at most)\n", QMOD_FN_MAX - 1);
			qcc_ErrWhere(tl, tl->t);
			return;
		}
		qcc_NextToken(tl);
		if (tl->err)
			return;
	} else {
		// Without "from", a module that came with an extension is preferred and no file is
		// searched. The flag is cleared when the import claims it, so a later import of the same
		// module takes the ordinary path.
		QTAILQ_FOREACH(im2, &tl->imports, list) {
			QCHECK_OBJ_NN(im2, QCC_QMOD_IMPORT_MAGIC);
			if (!im2->unimported_qext ||
			    strlen(im2->name) != (size_t)(mod->e - mod->b) ||
			    memcmp(im2->name, mod->b, (size_t)(mod->e - mod->b)))
				continue;
			fprintf(stderr, "IMPORT %s from QEXT\n", im2->name);
			im2->unimported_qext = 0;
			im2->t_mod = mod;
			im2->sym = msym;
			im = im2;
			break;
		}
	}

	if (qcc_ExpectSkip(tl, ';'))
		return;
	if (tl->err)
		return;

	if (im == NULL) {
		im = qcc_qim_new(tl);
		im->t_mod = mod;
		im->sym = msym;
		i = QFIL_searchpath(tl->qmod_path, qcc_path_open, im, fn,
		    &found);
		if (i != 0) {
			// A reason in im->err means that a file was tried and failed; without one no candidate
			// was found.
			if (im->err != NULL) {
				QSB_printf(tl->sb, "Could not open QMOD %.*s\n",
				    (int)(mod->e - mod->b), mod->b);
				QSB_printf(tl->sb, "\tFile name: %s\n",
				    found != NULL ? found : fn);
				QSB_printf(tl->sb, "\tError: %s\n", im->err);
			} else {
				QSB_printf(tl->sb, "Could not find QMOD %.*s\n",
				    (int)(mod->e - mod->b), mod->b);
			}
			// On failure the path still belongs to this function; on success im takes it over and
			// frees it when destroyed.
			free(found);
			qcc_ErrWhere(tl, mod);
			qcc_qim_destroy(tl, &im);
			return;
		}
		im->path = found;
		if (qcc_QmodLoad(tl, im) || tl->err) {
			qcc_ErrWhere(tl, mod);
			qcc_qim_destroy(tl, &im);
			return;
		}
	}

	// The module's description, not its file name, decides what it is. Lengths are compared first
	// because the token has no NUL.
	if (strlen(im->name) != (size_t)(mod->e - mod->b) ||
	    memcmp(im->name, mod->b, (size_t)(mod->e - mod->b))) {
		qcc_ErrWhere(tl, mod);
		QSB_printf(tl->sb, "Wrong file for QMOD %.*s\n",
		    (int)(mod->e - mod->b), mod->b);
		QSB_printf(tl->sb, "\tFile name: %s\n", im->path);
		QSB_printf(tl->sb, "\tContains qmod \"%s\"\n", im->name);
		if (!im->from_qext)
			qcc_qim_destroy(tl, &im);
		return;
	}

	// The name is already bound to a module. The same file id makes the statement a harmless
	// repeat, another one an error; either way the first binding stays and a freshly loaded record
	// is dropped.
	if (msym->import != NULL) {
		QCHECK_OBJ_NN(msym->import, QCC_QMOD_IMPORT_MAGIC);
		if (strcmp(msym->import->file_id, im->file_id)) {
			QSB_cat(tl->sb, "Another module already imported as ");
			QSB_bcat(tl->sb, msym->name, strlen(msym->name));
			QSB_cat(tl->sb, ".\n");
			qcc_ErrWhere2(tl, t1, tl->t);
		}
		if (im != msym->import && !im->from_qext)
			qcc_qim_destroy(tl, &im);
		return;
	}
	msym->def_b = t1;
	msym->def_e = tl->t;

	// sym_qmods holds one symbol for each distinct file id. After "import std;" the statement
	// "import std as s;" finds it here: s shares the first import and its description, gets its
	// own symbols, and nothing is emitted again. The new record is then no longer needed.
	QTAILQ_FOREACH(osym, &tl->sym_qmods, sideways) {
		QCHECK_OBJ_NN(osym, QCC_SYMBOL_MAGIC);
		QCHECK_OBJ_NN(osym->import, QCC_QMOD_IMPORT_MAGIC);
		if (strcmp(osym->import->file_id, im->file_id))
			continue;
		msym->import = osym->import;
		msym->eval_priv = osym->eval_priv;
		msym->qmod_name = osym->qmod_name;
		qcc_QmodSymbols(tl, msym);
		QCHECK(!tl->err);
		if (im != osym->import && !im->from_qext)
			qcc_qim_destroy(tl, &im);
		return;
	}

	QTAILQ_INSERT_TAIL(&tl->sym_qmods, msym, sideways);
	msym->import = im;
	// The symbol keeps pointing at the parsed description, so from here on im has to live as long
	// as the symbol.
	msym->eval_priv = im->qj;
	msym->qmod_name = TlDup(tl, im->name);
	qcc_QmodSymbols(tl, msym);
	if (tl->err)
		return;
	qcc_emit_import(tl, im, msym);
}

/*--------------------------------------------------------------------*/

void
qcc_ImportQext(struct qcc *tl, const char *filename)
{
	// Loads the module inside an extension file before the program is parsed. It stays listed but
	// unused until an import statement without "from" names it; only then is any code emitted for
	// it.
	struct qmod_import *im;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(filename);
	im = qcc_qim_new(tl);
	if (qcc_Extract_JSON(im, filename)) {
		qcc_qim_destroy(tl, &im);
		return;
	}
	fprintf(stderr, "FOUND QMOD in QEXT %s\n", filename);
	// A copy, because the record frees its path when it is destroyed and the path is altered
	// below.
	im->path = strdup(filename);
	QMISSING_NN(im->path);
	if (qcc_QmodLoad(tl, im)) {
		tl->err = 1;
		qcc_qim_destroy(tl, &im);
		return;
	}
	// from_qext is permanent and makes the generated code load the extension's own file;
	// unimported_qext lasts until an import claims the module.
	im->from_qext = 1;
	im->unimported_qext = 1;
	// "../qext_cache/x" from the compile directory is "./qext_cache/x"
	// from the working directory, where the worker loads it.
	memmove(im->path, im->path + 1, strlen(im->path));
	fprintf(stderr, "GOOD QMOD %s in QEXT %s\n", im->name, filename);
}
