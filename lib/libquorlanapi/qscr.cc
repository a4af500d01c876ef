// Counter reader: pairs every "Stat" segment with its "StatDoc" description
// and keeps the named counters, with their mappings, from pass to pass.

#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qjsn.h"
#include "qqueue.h"
#include "qsc-t.h"
#include "qscr.h"
#include "qsig.h"
#include "qsm.h"
#include "qsm_guard.h"
#include "qsm_priv.h"
#include "qtim.h"

// Keeps a list of mapped segments in index order and brings it up to date on each QSC_Iter pass:
// matching entries stay, stale ones go, and new ones are mapped by qsc_add, with qsc_points
// building the counters. Filters and the raw flag set through QSC_Arg are read while points are
// built, so they belong before the first pass. The callbacks given to QSC_State are run by
// qsc_expose, which announces a segment's points and withdraws them before they are freed.
#define QSC_MAGIC		0x3373554aU
#define QSC_SF_MAGIC		0x558478ddU
#define QSC_SEG_MAGIC		0x801177d4U

extern "C" {
// QSC_ChangeLevel steps through this table by position and qsc_points looks levels up by name;
// both have the count 3 written out, so a new row means changing them too.
const struct QSC_level_desc QSC_levels[3] = {
	{"info", "INFO", "Informational counters",
	    "Counters giving runtime information"},
	{"diag", "DIAG", "Diagnostic counters",
	    "Counters giving diagnostic information"},
	{"debug", "DEBUG", "Debug counters",
	    "Counters giving Quorlan internals debug information"},
};
}

// include is the verdict when the pattern matches. fail, collected from patterns that did not
// match, rejects a name that reaches the end of the list. append chooses between the tail and the
// head of the list.
struct qsc_sf_mode {
	const char	*name;
	unsigned	include;
	unsigned	fail;
	unsigned	append;
};

static const struct qsc_sf_mode QSC_SF_INCLUDE[1] = {{"include", 1, 1, 1}};
static const struct qsc_sf_mode QSC_SF_EXCLUDE[1] = {{"exclude", 0, 0, 1}};
// Inserted at the head, a require pattern is tried before the includes and excludes already given,
// and can accept a name that an exclude would refuse.
static const struct qsc_sf_mode QSC_SF_REQUIRE[1] = {{"require", 1, 0, 0}};

struct qsc_sf {
	unsigned			magic;
	QTAILQ_ENTRY(qsc_sf)		list;
	char				*pattern;
	const struct qsc_sf_mode	*mode;
};

// A parsed description; "Stat" entries hold it too, since their points'
// texts live in it.
struct qsc_doc {
	// One reference for the "StatDoc" entry and one for each "Stat" entry using it, so either kind
	// may be removed first.
	unsigned		refs;
	struct qjsn		*doc;
};

// point.name is an alias of name, which is the owned copy. A NULL name marks a point that was
// filtered out or does not fit in the body, and the loops that hand out points skip it.
struct qsc_pt {
	struct QSC_point	point;
	char			*name;
};

// head, body and the points' value pointers all lead into the mapping held by fantom, so none of
// them may be read after the unmap.
struct qsc_kseg {
	unsigned		magic;
	QTAILQ_ENTRY(qsc_kseg)	list;
	struct qsm_fantom	fantom;
	const struct qsc_head	*head;
	const char		*body;
	int			is_doc;
	struct qsc_doc		*doc;
	unsigned		npoints;
	struct qsc_pt		*points;
	int			exposed;
};

QTAILQ_HEAD(qsc_sflist, qsc_sf);
QTAILQ_HEAD(qsc_seglist, qsc_kseg);

struct qsc {
	unsigned		magic;
	unsigned		raw;
	struct qsc_sflist	sf_list;
	struct qsc_seglist	segs;
	QSC_new_f		*fnew;
	QSC_destroy_f		*fdestroy;
	void			*priv;
};

extern "C" struct qsc *
QSC_New(void)
{
	struct qsc *qc;

	qc = static_cast<struct qsc *>(calloc(1, sizeof *qc));
	if (qc == NULL)
		return (NULL);
	qc->magic = QSC_MAGIC;
	QTAILQ_INIT(&qc->sf_list);
	QTAILQ_INIT(&qc->segs);
	return (qc);
}

static void
qsc_add_sf(struct qsc *qc, const char *pat, const struct qsc_sf_mode *mode)
{
	struct qsc_sf *sf;

	QCHECK_NN(pat);
	sf = static_cast<struct qsc_sf *>(calloc(1, sizeof *sf));
	QCHECK_NN(sf);
	sf->magic = QSC_SF_MAGIC;
	sf->pattern = strdup(pat);
	QCHECK_NN(sf->pattern);
	sf->mode = mode;
	if (mode->append)
		QTAILQ_INSERT_TAIL(&qc->sf_list, sf, list);
	else
		QTAILQ_INSERT_HEAD(&qc->sf_list, sf, list);
}

extern "C" int
QSC_Arg(struct qsc *qc, char opt, const char *arg)
{
	QCHECK_OBJ_NN(qc, QSC_MAGIC);
	switch (opt) {
	case 'f':
		QCHECK_NN(arg);
		if (arg[0] == '^')
			qsc_add_sf(qc, arg + 1, QSC_SF_EXCLUDE);
		else
			qsc_add_sf(qc, arg, QSC_SF_INCLUDE);
		return (1);
	case 'I':
		qsc_add_sf(qc, arg, QSC_SF_INCLUDE);
		return (1);
	case 'X':
		qsc_add_sf(qc, arg, QSC_SF_EXCLUDE);
		return (1);
	case 'R':
		qsc_add_sf(qc, arg, QSC_SF_REQUIRE);
		return (1);
	case 'r':
		qc->raw = !qc->raw;
		return (1);
	default:
		return (0);
	}
}

extern "C" unsigned
QSC_IsRaw(const struct qsc *qc)
{
	QCHECK_OBJ_NN(qc, QSC_MAGIC);
	return (qc->raw);
}

// The first matching pattern decides. Without a match, a single include in the list refuses the
// name, while an empty list or one of excludes only accepts it: given -I "A.*" and -X "B.*", the
// name "C.x" is refused; given the -X alone, it is kept.
static int
qsc_filter(const struct qsc *qc, const char *nm)
{
	const struct qsc_sf *sf;
	int fail = 0;

	QTAILQ_FOREACH(sf, &qc->sf_list, list) {
		if (!fnmatch(sf->pattern, nm, 0))
			return (sf->mode->include);
		fail |= sf->mode->fail;
	}
	return (!fail);
}

/*--------------------------------------------------------------------
 * Known segments
 */

static void
qsc_expose(struct qsc *qc, struct qsc_kseg *sg, int del)
{
	int ready;

	ready = __atomic_load_n(&sg->head->ready, __ATOMIC_ACQUIRE);
	// exposed keeps fnew from running twice for a mapped segment and fdestroy from seeing points
	// that were never announced. del forces the withdrawal whatever ready says.
	if (qc->fnew != NULL && !sg->exposed && !del &&
	    ready == QSC_READY_VISIBLE) {
		for (unsigned u = 0; u < sg->npoints; u++)
			if (sg->points[u].name != NULL)
				sg->points[u].point.priv = qc->fnew(qc->priv,
				    &sg->points[u].point);
		sg->exposed = 1;
	} else if (qc->fdestroy != NULL && sg->exposed &&
	    (del || ready == QSC_READY_HIDDEN)) {
		for (unsigned u = 0; u < sg->npoints; u++)
			if (sg->points[u].name != NULL)
				qc->fdestroy(qc->priv, &sg->points[u].point);
		sg->exposed = 0;
	}
}

static void
qsc_doc_rel(struct qsc_doc **pd)
{
	struct qsc_doc *d = *pd;

	*pd = NULL;
	if (d == NULL || --d->refs > 0)
		return;
	if (d->doc != NULL)
		qjsn_delete(&d->doc);
	free(d);
}

// Also cleans up half-built entries from qsc_add: calloc left the fields not yet reached at zero,
// and those are skipped or harmless to free.
static void
qsc_free_seg(struct qsm *vd, struct qsc_kseg *sg)
{
	for (unsigned u = 0; u < sg->npoints; u++)
		free(sg->points[u].name);
	free(sg->points);
	qsc_doc_rel(&sg->doc);
	if (sg->fantom.b != NULL)
		(void)QSM_Unmap(vd, &sg->fantom);
	sg->magic = 0;
	free(sg);
}

// The order matters: fdestroy is given points whose names, texts and mapped values must still
// exist, so freeing comes last.
static void
qsc_remove(struct qsc *qc, struct qsm *vd, struct qsc_kseg *sg)
{
	QTAILQ_REMOVE(&qc->segs, sg, list);
	qsc_expose(qc, sg, 1);
	qsc_free_seg(vd, sg);
}

static const char *
qsc_str(const struct qjsn_val *o, const char *key)
{
	const struct qjsn_val *v = qjsn_child(o, key);

	return (qjsn_is_string(v) ? v->value : NULL);
}

// Number or string text; 0 when it is neither or does not read whole.
static int
qsc_numtext(const struct qjsn_val *o, const char *key, int base,
    long long *res, unsigned long long *ures)
{
	const struct qjsn_val *v = qjsn_child(o, key);
	char *ep;

	if (!qjsn_is_number(v) && !qjsn_is_string(v))
		return (0);
	if (v->value == NULL || v->value[0] == '\0')
		return (0);
	// strtoll and strtoull set errno on overflow but do not clear it on success. Text left over at
	// ep, as in "12x", fails the test below. The caller passes either res or ures and leaves the
	// other NULL.
	errno = 0;
	if (res != NULL)
		*res = strtoll(v->value, &ep, base);
	else
		*ures = strtoull(v->value, &ep, base);
	return (errno == 0 && *ep == '\0');
}

// names and codes run in parallel: "gauge" is at position 1 of types, so "cgb" yields 'g'. Unknown
// text gives '?' and does not reject the point.
static int
qsc_pick(const char *s, const char * const *names, const char *codes)
{
	for (unsigned u = 0; names[u] != NULL; u++)
		if (!strcmp(s, names[u]))
			return (codes[u]);
	return ('?');
}

// Builds the points of a "Stat" entry from its description; -1 when the
// description cannot describe it (the entry is skipped for this pass).
static int
qsc_points(struct qsc *qc, struct qsc_kseg *sg, const struct qsc_doc *d,
    const char *ident, size_t bodylen)
{
	static const char * const types[] = {"counter", "gauge", "bitmap",
	    NULL};
	static const char * const formats[] = {"integer", "bytes", "bitmap",
	    "duration", NULL};
	const struct qjsn_val *root = d->doc->value, *elem, *el;
	unsigned long long n;
	long long idx;
	unsigned u = 0, nmemb = 0, lv;
	const char *nm, *ctype, *sdesc, *ldesc, *type, *format, *level;
	struct qsc_pt *pt;

	if (!qjsn_is_object(root) ||
	    !qsc_numtext(root, "elements", 0, NULL, &n))
		return (-1);
	elem = qjsn_child(root, "elem");
	if (!qjsn_is_object(elem))
		return (-1);
	QTAILQ_FOREACH(el, &elem->children, list)
		nmemb++;
	if (nmemb > n)
		return (-1);
	// Set before any point is filled, so that qsc_free_seg finds the names made so far when a
	// later member ends this with -1.
	sg->npoints = nmemb;	// points past the members stay unnamed
	// The extra element avoids a request for zero bytes, which may return NULL and would then trip
	// the check below.
	sg->points = static_cast<struct qsc_pt *>(calloc(nmemb + 1,
	    sizeof *sg->points));
	QCHECK_NN(sg->points);
	QTAILQ_FOREACH(el, &elem->children, list) {
		pt = &sg->points[u++];
		nm = qsc_str(el, "name");
		ctype = qsc_str(el, "ctype");
		sdesc = qsc_str(el, "oneliner");
		ldesc = qsc_str(el, "docs");
		type = qsc_str(el, "type");
		format = qsc_str(el, "format");
		level = qsc_str(el, "level");
		if (!qjsn_is_object(el) || nm == NULL || ctype == NULL ||
		    sdesc == NULL || ldesc == NULL || type == NULL ||
		    format == NULL || level == NULL ||
		    !qsc_numtext(el, "index", 10, &idx, NULL))
			return (-1);
		for (lv = 0; lv < 3; lv++)
			if (!strcmp(level, QSC_levels[lv].name))
				break;
		if (lv == 3)
			return (-1);
		// A value that is not wholly inside the body stays unnamed:
		// the pointer would reach outside the mapping.
		if (idx < 0 || idx % 8 != 0 || (unsigned long long)idx + 8 >
		    bodylen)
			continue;
		// Filters see the full name, so a pattern has to cover the ident as well: ident "A" and
		// name "b" are matched as "A.b".
		if (asprintf(&pt->name, "%s.%s", ident, nm) < 0)
			QWRONG("out of memory");
		if (!qsc_filter(qc, pt->name)) {
			free(pt->name);
			pt->name = NULL;
			continue;
		}
		pt->point.name = pt->name;
		// ctype and the two description texts are borrowed from the parsed tree; the reference in
		// sg->doc has to last as long as the points.
		pt->point.ctype = ctype;
		pt->point.semantics = qsc_pick(type, types, "cgb");
		pt->point.format = qsc_pick(format, formats, "iBbd");
		pt->point.level = &QSC_levels[lv];
		pt->point.sdesc = sdesc;
		pt->point.ldesc = ldesc;
		// With a body of 24 bytes the highest index to get here is 16, as 16 + 8 = 24 still fits.
		pt->point.ptr = reinterpret_cast<const volatile uint64_t *>(
		    sg->body + idx);
		pt->point.raw = qc->raw;
	}
	return (0);
}

// Returns an entry that the caller still has to put on the list, or NULL with the mapping and
// memory given back.
static struct qsc_kseg *
qsc_add(struct qsc *qc, struct qsm *vd, const struct qsm_fantom *vf)
{
	struct qsc_kseg *sg, *ds;
	const char *b, *e, *z;
	uint64_t bo;
	int ready;

	sg = static_cast<struct qsc_kseg *>(calloc(1, sizeof *sg));
	QCHECK_NN(sg);
	sg->magic = QSC_SEG_MAGIC;
	sg->fantom = *vf;
	if (QSM_Map(vd, &sg->fantom)) {
		free(sg);
		return (NULL);
	}
	b = static_cast<const char *>(sg->fantom.b);
	e = static_cast<const char *>(sg->fantom.e);
	if ((size_t)(e - b) < sizeof(struct qsc_head))
		goto skip;
	sg->head = reinterpret_cast<const struct qsc_head *>(b);
	ready = __atomic_load_n(&sg->head->ready, __ATOMIC_ACQUIRE);
	// The segment may still be being filled: wait once for a tenth of a second, then leave it to a
	// later pass rather than hold up the others.
	if (ready == QSC_READY_BUILDING) {
		QTIM_sleep(0.1);
		ready = __atomic_load_n(&sg->head->ready, __ATOMIC_ACQUIRE);
	}
	if (ready == QSC_READY_BUILDING)
		goto skip;
	// Copied once so that the value checked is the value used, even if the segment changes
	// meanwhile. An offset equal to the segment's length passes and gives an empty body.
	bo = sg->head->body_offset;
	if (bo < sizeof(struct qsc_head) || bo > (uint64_t)(e - b))
		goto skip;
	sg->body = b + bo;
	if (!strcmp(vf->category, QSC_CLASS_DOC)) {
		sg->is_doc = 1;
		// The text may fill the segment without a terminating zero; parsing then stops at the end
		// of the mapping.
		z = static_cast<const char *>(memchr(sg->body, '\0',
		    (size_t)(e - sg->body)));
		sg->doc = static_cast<struct qsc_doc *>(
		    calloc(1, sizeof *sg->doc));
		QCHECK_NN(sg->doc);
		sg->doc->refs = 1;
		sg->doc->doc = qjsn_parse_end(sg->body, z != NULL ? z : e, &z);
		if (sg->doc->doc == NULL)
			goto skip;
		return (sg);
	}
	// The description is looked up by doc_id among entries already listed, so a "Stat" segment
	// that comes before its "StatDoc" in the index is skipped in this pass.
	QTAILQ_FOREACH(ds, &qc->segs, list)
		if (ds->is_doc && ds->head->doc_id == sg->head->doc_id)
			break;
	if (ds == NULL)
		goto skip;
	sg->doc = ds->doc;
	// Counted before qsc_points runs, since the cleanup after a failure drops one reference.
	sg->doc->refs++;
	if (qsc_points(qc, sg, sg->doc, vf->ident != NULL ? vf->ident : "",
	    (size_t)(e - sg->body)) == 0)
		return (sg);
skip:
	qsc_free_seg(vd, sg);
	return (NULL);
}

// Two missing idents count as equal; a missing one never equals a text, not even an empty one.
static int
qsc_same_ident(const char *a, const char *b)
{
	if (a == NULL || b == NULL)
		return (a == b);
	return (!strcmp(a, b));
}

static void
qsc_remove_from(struct qsc *qc, struct qsm *vd, struct qsc_kseg *sg)
{
	struct qsc_kseg *sg2;

	for (; sg != NULL; sg = sg2) {
		// Fetched first because qsc_remove frees sg.
		sg2 = QTAILQ_NEXT(sg, list);
		qsc_remove(qc, vd, sg);
	}
}

// cur is the first known entry this pass has not reached. Since the list follows the index,
// entries passed over in the search for a match are stale and removed: with A, B, C known and A, C
// in the index, B goes and C stays mapped. A nonzero result from func ends the pass and is
// returned.
extern "C" int
QSC_Iter(struct qsc *qc, struct qsm *vd, QSC_iter_f *func, void *priv)
{
	struct qsm_fantom vf;
	struct qsc_kseg *cur, *sg, *sg2;
	int i;

	QCHECK_OBJ_NN(qc, QSC_MAGIC);
	cur = QTAILQ_FIRST(&qc->segs);
	QSM_FOREACH(&vf, vd) {
		// However many segments an index lists, a stop is a stop.
		if (QSIG_int || QSIG_term)
			return (0);
		if (strcmp(vf.category, QSC_CLASS_STAT) &&
		    strcmp(vf.category, QSC_CLASS_DOC))
			continue;
		// A file shrunk under its mapping reads as zeros: it is
		// dropped, and mapped again only once it holds its size.
		for (sg = cur; sg != NULL; sg = sg2) {
			sg2 = QTAILQ_NEXT(sg, list);
			if (qsc_same_ident(sg->fantom.ident, vf.ident) &&
			    QSM_StillValid(vd, &sg->fantom) == QSM_valid &&
			    !qsm_guard_shrunk(qsm_seg_guard(vd, &sg->fantom)))
				break;
			qsc_remove(qc, vd, sg);
		}
		if (sg == NULL) {
			sg = qsc_add(qc, vd, &vf);
			// The search has already removed the entries from cur onwards, so inserting at the
			// tail keeps the list in index order.
			cur = NULL;
			if (sg == NULL)
				continue;
			QTAILQ_INSERT_TAIL(&qc->segs, sg, list);
		}
		// Run for kept entries too, as ready may have changed since the last pass.
		qsc_expose(qc, sg, 0);
		cur = QTAILQ_NEXT(sg, list);
		// A hidden segment stays listed and mapped, but its points are not passed to func.
		if (func == NULL || __atomic_load_n(&sg->head->ready,
		    __ATOMIC_ACQUIRE) >= QSC_READY_HIDDEN)
			continue;
		for (unsigned u = 0; u < sg->npoints; u++) {
			if (sg->points[u].name == NULL)
				continue;
			i = func(priv, &sg->points[u].point);
			if (i) {
				// The entries after this one were not confirmed in this pass; they are dropped and
				// mapped afresh by the next.
				qsc_remove_from(qc, vd, cur);
				return (i);
			}
		}
	}
	qsc_remove_from(qc, vd, cur);
	return (0);
}

extern "C" void
QSC_State(struct qsc *qc, QSC_new_f *fnew, QSC_destroy_f *fdestroy,
    void *priv)
{
	struct qsc_kseg *sg;

	QCHECK_OBJ_NN(qc, QSC_MAGIC);
	QCHECK((fnew == NULL) == (fdestroy == NULL));
	// Points already announced are withdrawn with the old callback and the old priv, so this has
	// to come before the assignments below. Clearing exposed lets a later pass announce them to
	// new callbacks.
	if (fnew == NULL && qc->fdestroy != NULL) {
		QTAILQ_FOREACH(sg, &qc->segs, list) {
			if (!sg->exposed)
				continue;
			for (unsigned u = 0; u < sg->npoints; u++)
				if (sg->points[u].name != NULL)
					qc->fdestroy(qc->priv,
					    &sg->points[u].point);
			sg->exposed = 0;
		}
	}
	qc->fnew = fnew;
	qc->fdestroy = fdestroy;
	qc->priv = priv;
}

// The result is clamped to the table: from "diag" at position 1, a change of -5 gives "info" and
// +5 gives "debug". A pointer from outside the table counts as position 0.
extern "C" const struct QSC_level_desc *
QSC_ChangeLevel(const struct QSC_level_desc *old, int chg)
{
	long pos = 0;

	for (int i = 0; i < 3; i++)
		if (old == &QSC_levels[i])
			pos = i;
	pos += chg;
	if (pos < 0)
		pos = 0;
	if (pos > 2)
		pos = 2;
	return (&QSC_levels[pos]);
}

extern "C" void
QSC_Destroy(struct qsc **pvsc, struct qsm *vd)
{
	struct qsc *qc;
	struct qsc_sf *sf;

	QTAKE_OBJ_NN(qc, pvsc, QSC_MAGIC);
	while ((sf = QTAILQ_FIRST(&qc->sf_list)) != NULL) {
		QTAILQ_REMOVE(&qc->sf_list, sf, list);
		free(sf->pattern);
		free(sf);
	}
	// vd must still be usable, as each removal unmaps through it, and a registered fdestroy is
	// still called for exposed points.
	qsc_remove_from(qc, vd, QTAILQ_FIRST(&qc->segs));
	qc->magic = 0;
	free(qc);
}
