// Segment reader: one handle per instance follows the manager's and the
// worker's "_.index" files and maps the segments they list, read-only.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <inttypes.h>
#include <math.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qesc.h"
#include "qin.h"
#include "qlu.h"
#include "qqueue.h"
#include "qrnd.h"
#include "qsb.h"
#include "qsig.h"
#include "qsm.h"
#include "qsm_guard.h"
#include "qsm_priv.h"
#include "qtim.h"

#define QSM_MAGIC		0x6e3bd69bU
#define QSM_SET_MAGIC		0xdee401b8U
#define QSM_SEG_MAGIC		0xeb6c6dfdU

#define QSM_FLAG_STALE		(1U << 2)
#define QSM_FLAG_CLUSTER	(1U << 3)
#define QSM_FLAG_SHORT		(1U << 4)	// its file was too short to map

#define QSM_INDEX		"_.index"
// Far above what an instance writes (a line per segment and withdrawal,
// rewritten whole once withdrawals pile up): a longer index is no
// instance's, and reading one without end would hold the reader.
#define QSM_INDEX_MAX		((off_t)64 << 20)
// Lines, likewise: an instance writes one per segment it has (some dozens,
// a few per backend) and rewrites the index before withdrawals outnumber
// them.  Each line read costs an entry, and the tools walk the entries.
#define QSM_INDEX_LINES		100000

// The tables an index line is looked up in: live entries by all their
// words, and live clusters by their file's name.  Each line costs a lookup,
// not a walk of the entries, whatever the index holds.
#define QSM_H_WORDS		0
#define QSM_H_FILE		1

// Words of an index line: 0 unused, 1 file, 2 offset, 3 length,
// 4 category, 5 ident, 6 always null.
#define QSM_AV_FILE		1
#define QSM_AV_OFF		2
#define QSM_AV_LEN		3
#define QSM_AV_CAT		4
#define QSM_AV_IDENT		5
#define QSM_AV_SLOTS		7

extern "C" {
const struct qsm_valid QSM_valid[1] = {{"valid"}};
const struct qsm_valid QSM_invalid[1] = {{"invalid"}};
}

struct qsm_set;

struct qsm_stat {
	dev_t			dev;
	ino_t			ino;
	mode_t			mode;
	uid_t			uid;
};

struct qsm_seg {
	unsigned		magic;
	unsigned		flags;
	QTAILQ_ENTRY(qsm_seg)	list;
	QTAILQ_ENTRY(qsm_seg)	clist;
	struct qsm_set		*set;
	struct qsm_seg		*cluster;
	// In the set's tables while live (QSM_H_WORDS; a cluster also
	// QSM_H_FILE), with the hash each was filed under.
	QTAILQ_ENTRY(qsm_seg)	hl[2];
	uint64_t		h[2];
	// A cluster's live members; a member's place among them.
	QTAILQ_HEAD(, qsm_seg)	members;
	QTAILQ_ENTRY(qsm_seg)	mlist;
	unsigned		seen;		// the set's gen when seen
	char			*av[QSM_AV_SLOTS];
	int			nwords;
	unsigned		refs;
	void			*s;
	size_t			sz;
	struct qsm_stat		fst;		// of the file when mapped
	struct qsm_guard	*guard;
	char			*b;
	char			*e;
	uint64_t		serial;
};

QTAILQ_HEAD(qsm_seglist, qsm_seg);

// Chained hash table of entries; a chain keeps the order entries were
// filed in.
struct qsm_tbl {
	struct qsm_seglist	*b;
	size_t			nb;		// a power of two, or 0
	size_t			n;
	int			k;		// QSM_H_*
};

struct qsm_set {
	unsigned		magic;
	const char		*dname;
	struct qsm		*vd;
	struct qsm_seglist	segs;
	struct qsm_seglist	stale;
	struct qsm_seglist	clusters;
	// Made at the first lookup (a removal, a member, a line of a second
	// reading): an index of additions alone, read once, needs none.
	struct qsm_tbl		tbl[2];
	int			tables;
	// An entry is seen in this reading when its seen equals gen.
	unsigned		gen;
	// Whether a "+" line may take an unseen live entry of its words
	// (a whole reading of an index of the same instance) rather than
	// make a new one.
	int			match;
	int			dfd;
	struct qsm_stat		dst;
	int			fd;
	struct qsm_stat		fst;
	off_t			fpos;
	unsigned		nlines;		// read from the open index
	uint64_t		serial0;	// before this read's entries
	// The last index refused once read, and why: read again only when
	// it changed, or each status would cost the reading.
	struct stat		rst;
	char			*rwhy;
	uintmax_t		id1;
	uintmax_t		id2;
	struct qlu		*qlu;
	unsigned		retval;
	char			*badname;	// a segment file named by a path
	unsigned		bit_running;
	unsigned		bit_changed;
	unsigned		bit_restarted;
};

struct qsm {
	unsigned		magic;
	struct qsb		*diag;
	uint64_t		serial;
	uint64_t		seed;		// of the tables' hash
	int			wdfd;
	struct qsm_stat		wdst;
	char			*wdname;
	struct qsm_set		*mgt;
	struct qsm_set		*child;
	int			attached;
	double			patience;
	char			*refusal;	// of an index, by the last status
	int			denied;		// the refusal is the permissions'
	struct qsb		*wdrefusal;	// of the path, by the last status
};

/*--------------------------------------------------------------------*/

static int __attribute__((__format__(__printf__, 2, 3)))
qsm_diag(struct qsm *vd, const char *fmt, ...)
{
	struct qsb *sb;
	va_list ap;

	if (vd->diag == NULL) {
		vd->diag = QSB_new_auto();
		QCHECK_NN(vd->diag);
	}
	QSB_clear(vd->diag);
	// File names and words of an index the worker's user writes: the
	// tools print this to root's terminal.
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	va_start(ap, fmt);
	(void)QSB_vprintf(sb, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(sb));
	(void)QESC_Bcat(vd->diag, QSB_data(sb), (size_t)QSB_len(sb),
	    QESC_KEEP_TAB | QESC_KEEP_NL);
	QSB_destroy(&sb);
	QCHECK_Z(QSB_finish(vd->diag));
	return (-1);
}

static void
qsm_record(struct qsm_stat *st, const struct stat *sb)
{
	st->dev = sb->st_dev;
	st->ino = sb->st_ino;
	st->mode = sb->st_mode;
	st->uid = sb->st_uid;
}

static int
qsm_same(const struct qsm_stat *st, const struct stat *sb)
{
	return (st->dev == sb->st_dev && st->ino == sb->st_ino &&
	    st->mode == sb->st_mode && st->uid == sb->st_uid &&
	    sb->st_nlink > 0);
}

static void
qsm_close(int *fd)
{
	if (*fd >= 0) {
		QCHECK(close(*fd) == 0);
		*fd = -1;
	}
}

// A name from an index, for a message: control bytes escaped, since the
// index may be another user's. On the heap.
static char *
qsm_quoted(const char *name)
{
	struct qsb *sb;
	char *p;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	QSB_quote(sb, name, -1, 0);
	QCHECK_Z(QSB_finish(sb));
	p = strdup(QSB_data(sb));
	QCHECK_NN(p);
	QSB_destroy(&sb);
	return (p);
}

// A segment file is a name in its set's directory: a path, "." or ".."
// would lead the reader (root's tools among them) to any file.
static int
qsm_name_ok(const char *name)
{
	return (name[0] != '\0' && strchr(name, '/') == NULL &&
	    strcmp(name, ".") != 0 && strcmp(name, "..") != 0);
}

/*--------------------------------------------------------------------
 * Tables
 */

// Seeded per handle: whoever writes the index cannot pick lines that all
// fall into one chain.
static uint64_t
qsm_hash_bytes(uint64_t h, const char *p)
{
	for (; *p != '\0'; p++) {
		h ^= (uint8_t)*p;
		h *= 0x100000001b3ULL;
	}
	// A separator, so that "ab" "c" and "a" "bc" differ.
	h ^= 0xff;
	h *= 0x100000001b3ULL;
	return (h);
}

static uint64_t
qsm_hash_words(const struct qsm *vd, char * const *av, int n)
{
	uint64_t h = vd->seed ^ (uint64_t)n;

	for (int i = 1; i <= n; i++)
		h = qsm_hash_bytes(h, av[i]);
	return (h ^ (h >> 29));
}

static uint64_t
qsm_hash_file(const struct qsm *vd, const char *file)
{
	uint64_t h = qsm_hash_bytes(vd->seed, file);

	return (h ^ (h >> 29));
}

static struct qsm_seglist *
qsm_chain(const struct qsm_tbl *t, uint64_t h)
{
	if (t->nb == 0)
		return (NULL);
	return (&t->b[h & (t->nb - 1)]);
}

// Twice the chains once entries outnumber them; each chain keeps its order,
// so equal entries keep theirs.
static void
qsm_tbl_grow(struct qsm_tbl *t)
{
	struct qsm_seglist *ob = t->b;
	struct qsm_seg *sg;
	size_t onb = t->nb, i;
	int k = t->k;

	t->nb = onb == 0 ? 64 : 2 * onb;
	t->b = static_cast<struct qsm_seglist *>(calloc(t->nb, sizeof *t->b));
	QCHECK_NN(t->b);
	for (i = 0; i < t->nb; i++)
		QTAILQ_INIT(&t->b[i]);
	for (i = 0; i < onb; i++) {
		while ((sg = QTAILQ_FIRST(&ob[i])) != NULL) {
			QTAILQ_REMOVE(&ob[i], sg, hl[k]);
			QTAILQ_INSERT_TAIL(qsm_chain(t, sg->h[k]), sg, hl[k]);
		}
	}
	free(ob);
}

static void
qsm_tbl_add(struct qsm_tbl *t, struct qsm_seg *sg, uint64_t h)
{
	if (t->n >= t->nb)
		qsm_tbl_grow(t);
	sg->h[t->k] = h;
	QTAILQ_INSERT_TAIL(qsm_chain(t, h), sg, hl[t->k]);
	t->n++;
}

static void
qsm_tbl_del(struct qsm_tbl *t, struct qsm_seg *sg)
{
	QCHECK(t->n > 0);
	QTAILQ_REMOVE(qsm_chain(t, sg->h[t->k]), sg, hl[t->k]);
	t->n--;
}

static void
qsm_tbl_free(struct qsm_tbl *t)
{
	free(t->b);
	t->b = NULL;
	t->nb = t->n = 0;
}

/*--------------------------------------------------------------------
 * Entries
 */

static void
qsm_file(struct qsm_set *set, struct qsm_seg *sg)
{
	qsm_tbl_add(&set->tbl[QSM_H_WORDS], sg,
	    qsm_hash_words(set->vd, sg->av, sg->nwords));
	if (sg->flags & QSM_FLAG_CLUSTER)
		qsm_tbl_add(&set->tbl[QSM_H_FILE], sg,
		    qsm_hash_file(set->vd, sg->av[QSM_AV_FILE]));
}

// The tables of the live entries, made once they are first looked in.
static void
qsm_tables(struct qsm_set *set)
{
	struct qsm_seg *sg;

	if (set->tables)
		return;
	set->tables = 1;
	QTAILQ_FOREACH(sg, &set->segs, list)
		qsm_file(set, sg);
}

// Files a new live entry: in the tables, and a member among its
// cluster's.
static void
qsm_enlist(struct qsm_set *set, struct qsm_seg *sg)
{
	if (set->tables)
		qsm_file(set, sg);
	QTAILQ_INIT(&sg->members);
	if (sg->cluster != NULL)
		QTAILQ_INSERT_TAIL(&sg->cluster->members, sg, mlist);
}

// The reverse, as an entry stops being live.
static void
qsm_delist(struct qsm_set *set, struct qsm_seg *sg)
{
	if (set->tables) {
		qsm_tbl_del(&set->tbl[QSM_H_WORDS], sg);
		if (sg->flags & QSM_FLAG_CLUSTER)
			qsm_tbl_del(&set->tbl[QSM_H_FILE], sg);
	}
	if (sg->cluster != NULL)
		QTAILQ_REMOVE(&sg->cluster->members, sg, mlist);
}

static void
qsm_free_words(struct qsm_seg *sg)
{
	for (int i = 0; i < QSM_AV_SLOTS; i++)
		free(sg->av[i]);
}

static void
qsm_unmap_own(struct qsm_seg *sg)
{
	if (sg->s != NULL) {
		qsm_guard_del(&sg->guard);
		QCHECK(munmap(sg->s, sg->sz) == 0);
		sg->s = NULL;
		sg->sz = 0;
		sg->b = sg->e = NULL;
	}
}

static void
qsm_free_seg(struct qsm *vd, struct qsm_seg *sg)
{
	qsm_unmap_own(sg);
	qsm_free_words(sg);
	sg->magic = 0;
	free(sg);
	// A handle resolved before this took the fast path onto the entry:
	// moving the serial on sends it through the search, which misses.
	vd->serial++;
}

static void
qsm_withdraw(struct qsm_set *set, struct qsm_seg *sg, int allow_stale)
{
	struct qsm_seg *m;

	QCHECK(sg->magic == QSM_SEG_MAGIC);
	QCHECK(!(sg->flags & QSM_FLAG_STALE));
	// Members cannot outlive their cluster's words and mapping.
	while ((m = QTAILQ_FIRST(&sg->members)) != NULL)
		qsm_withdraw(set, m, allow_stale);
	qsm_delist(set, sg);
	if (allow_stale && sg->refs > 0) {
		sg->flags |= QSM_FLAG_STALE;
		QTAILQ_REMOVE(&set->segs, sg, list);
		QTAILQ_INSERT_TAIL(&set->stale, sg, list);
		return;
	}
	if (sg->flags & QSM_FLAG_CLUSTER)
		QTAILQ_REMOVE(&set->clusters, sg, clist);
	QTAILQ_REMOVE(&set->segs, sg, list);
	qsm_free_seg(set->vd, sg);
}

static void
qsm_withdraw_all(struct qsm_set *set)
{
	while (!QTAILQ_EMPTY(&set->segs))
		qsm_withdraw(set, QTAILQ_FIRST(&set->segs), 1);
}

static int
qsm_words_eq(const struct qsm_seg *sg, char * const *av, int n)
{
	if (sg->nwords != n)
		return (0);
	for (int i = 1; i <= n; i++)
		if (strcmp(sg->av[i], av[i]))
			return (0);
	return (1);
}

// The first live cluster of the file.
static struct qsm_seg *
qsm_find_cluster(struct qsm_set *set, const char *file)
{
	struct qsm_seglist *ch;
	struct qsm_seg *sg;

	qsm_tables(set);
	ch = qsm_chain(&set->tbl[QSM_H_FILE], qsm_hash_file(set->vd, file));
	if (ch == NULL)
		return (NULL);
	QTAILQ_FOREACH(sg, ch, hl[QSM_H_FILE])
		if (!strcmp(sg->av[QSM_AV_FILE], file))
			return (sg);
	return (NULL);
}

// The first live entry of these words in its chain.  Equal entries keep
// the unseen before the seen: one seen is moved to its chain's end, a new
// one (seen) is filed there, and a new reading makes all unseen at once.
static struct qsm_seg *
qsm_find_words(struct qsm_set *set, char * const *av, int n)
{
	struct qsm_seglist *ch;
	struct qsm_seg *sg;

	qsm_tables(set);
	ch = qsm_chain(&set->tbl[QSM_H_WORDS],
	    qsm_hash_words(set->vd, av, n));
	if (ch == NULL)
		return (NULL);
	QTAILQ_FOREACH(sg, ch, hl[QSM_H_WORDS])
		if (qsm_words_eq(sg, av, n))
			return (sg);
	return (NULL);
}

// Decimal byte count; -1 for anything else.
static int64_t
qsm_num(const char *s)
{
	int64_t v = 0;

	if (*s == '\0')
		return (-1);
	for (; *s != '\0'; s++) {
		if (*s < '0' || *s > '9' || v > (INT64_MAX - 9) / 10)
			return (-1);
		v = v * 10 + (*s - '0');
	}
	return (v);
}

/*--------------------------------------------------------------------
 * Index lines
 */

// Splits the words after the first character; null and the diagnostic
// when the line cannot be an entry.
static char **
qsm_split(struct qsm_set *set, const char *b, const char *e,
    const char *who, int *pn)
{
	char **av;
	int ac = 0;

	av = QAV_ParseTxt(b + 1, e, &ac, 0);
	QCHECK_NN(av);
	if (av[0] != NULL || ac < 4 || ac > 6) {
		(void)qsm_diag(set->vd, "%s: bad index (%d/%s)", who,
		    av[0] != NULL ? 0 : ac, av[0] != NULL ? av[0] : "(null)");
		QAV_Free(av);
		return (NULL);
	}
	// Never sent by the instance's writer: offsets and lengths that
	// are no byte counts, or a cluster that is not at offset 0.
	if (qsm_num(av[QSM_AV_OFF]) < 0 || qsm_num(av[QSM_AV_LEN]) <= 0 ||
	    (ac == 4 && qsm_num(av[QSM_AV_OFF]) != 0)) {
		(void)qsm_diag(set->vd, "%s: bad index (%d/%s)", who, ac,
		    "bad offset or length");
		QAV_Free(av);
		return (NULL);
	}
	// No instance names a file outside its directory: the whole index
	// is refused once read (qsm_refresh), as one that is no file.
	if (!qsm_name_ok(av[QSM_AV_FILE])) {
		if (set->badname == NULL)
			set->badname = qsm_quoted(av[QSM_AV_FILE]);
		QAV_Free(av);
		return (NULL);
	}
	*pn = ac - 1;
	return (av);
}

static void
qsm_plus(struct qsm_set *set, const char *b, const char *e)
{
	struct qsm_seg *sg, *cl = NULL;
	struct qsm_seglist *ch;
	char **av;
	int n;

	av = qsm_split(set, b, e, "qsm_qlu_plus", &n);
	if (av == NULL)
		return;
	sg = set->match ? qsm_find_words(set, av, n) : NULL;
	if (sg != NULL && sg->seen != set->gen) {
		QAV_Free(av);
		sg->seen = set->gen;
		ch = qsm_chain(&set->tbl[QSM_H_WORDS], sg->h[QSM_H_WORDS]);
		QTAILQ_REMOVE(ch, sg, hl[QSM_H_WORDS]);
		QTAILQ_INSERT_TAIL(ch, sg, hl[QSM_H_WORDS]);
		return;
	}
	if (n > 3 && av[QSM_AV_OFF][0] != '0') {
		cl = qsm_find_cluster(set, av[QSM_AV_FILE]);
		if (cl == NULL) {
			(void)qsm_diag(set->vd,
			    "qsm_qlu_plus: bad index (%d/%s)", n + 1,
			    "no such cluster");
			QAV_Free(av);
			return;
		}
	}
	sg = static_cast<struct qsm_seg *>(calloc(1, sizeof *sg));
	QCHECK_NN(sg);
	sg->magic = QSM_SEG_MAGIC;
	sg->set = set;
	sg->nwords = n;
	for (int i = 1; i <= n; i++)
		sg->av[i] = av[i];
	free(av);	// the words now belong to the entry
	sg->serial = set->vd->serial;
	sg->seen = set->gen;
	sg->cluster = cl;
	QTAILQ_INSERT_TAIL(&set->segs, sg, list);
	if (n == 3) {
		sg->flags |= QSM_FLAG_CLUSTER;
		QTAILQ_INSERT_TAIL(&set->clusters, sg, clist);
	}
	qsm_enlist(set, sg);
}

static void
qsm_minus(struct qsm_set *set, const char *b, const char *e)
{
	struct qsm_seg *sg;
	char **av;
	int n;

	av = qsm_split(set, b, e, "qsm_qlu_minus", &n);
	if (av == NULL)
		return;
	sg = qsm_find_words(set, av, n);
	if (sg != NULL)
		qsm_withdraw(set, sg, 1);
	QAV_Free(av);
}

static int
qsm_hash_nums(const char *p, uintmax_t *a, uintmax_t *b)
{
	char *q;

	if (p[0] != '#' || p[1] != ' ' || p[2] < '0' || p[2] > '9')
		return (0);
	errno = 0;
	*a = strtoumax(p + 2, &q, 10);
	if (errno || *q != ' ' || q[1] < '0' || q[1] > '9')
		return (0);
	*b = strtoumax(q + 1, &q, 10);
	if (errno || *q != '\0')
		return (0);
	return (1);
}

static void
qsm_hash(struct qsm_set *set, const char *b)
{
	uintmax_t a, c;

	if (qsm_hash_nums(b, &a, &c)) {
		set->retval |= set->bit_running;
		if (a != set->id1 || c != set->id2) {
			set->id1 = a;
			set->id2 = c;
			set->retval |= set->bit_running | set->bit_changed |
			    set->bit_restarted;
		}
	} else {
		set->retval |= set->bit_changed | set->bit_restarted;
	}
	set->gen++;
	// Only an entry from before this line can be taken.
	set->match = !(set->retval & set->bit_restarted) &&
	    !QTAILQ_EMPTY(&set->segs);
}

static int
qsm_line(void *priv, const char *b, const char *e)
{
	struct qsm_set *set = static_cast<struct qsm_set *>(priv);

	QCHECK(set->magic == QSM_SET_MAGIC);
	if (++set->nlines > QSM_INDEX_LINES)
		return (1);
	set->vd->serial++;
	switch (*b) {
	case '+':
		qsm_plus(set, b, e);
		break;
	case '-':
		qsm_minus(set, b, e);
		break;
	case '#':
		qsm_hash(set, b);
		break;
	default:
		break;
	}
	return (0);
}

/*--------------------------------------------------------------------
 * Refresh and status
 */

// A file of the instance this user may not read (EACCES): said at once
// with who may, since waiting does not change it, where "not running"
// would send the reader looking for a fault that is not there.
static void
qsm_denied(struct qsm *vd, const char *path)
{
	const struct passwd *pw;
	const struct group *gr;
	char who[4][300], *msg;
	struct qsb *sb;
	struct stat st;
	unsigned m;
	int i, n = 0;

	if (vd->refusal != NULL)
		return;
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	if (lstat(path, &st) != 0) {
		QSB_cat(sb, "a directory above it is closed to this user");
	} else {
		m = (unsigned)st.st_mode;
		(void)snprintf(who[n++], sizeof who[0], "root");
		pw = getpwuid(st.st_uid);
		if (m & S_IRUSR && st.st_uid != 0 && pw != NULL)
			(void)snprintf(who[n++], sizeof who[0], "the user %s",
			    pw->pw_name);
		else if (m & S_IRUSR && st.st_uid != 0)
			(void)snprintf(who[n++], sizeof who[0], "uid %ju",
			    (uintmax_t)st.st_uid);
		gr = getgrgid(st.st_gid);
		if (m & S_IRGRP && gr != NULL)
			(void)snprintf(who[n++], sizeof who[0], "the members "
			    "of the group %s", gr->gr_name);
		else if (m & S_IRGRP)
			(void)snprintf(who[n++], sizeof who[0], "the members "
			    "of gid %ju", (uintmax_t)st.st_gid);
		if (lgetxattr(path, "system.posix_acl_access", NULL, 0) > 0)
			(void)snprintf(who[n++], sizeof who[0],
			    "whom its access list names");
		QSB_cat(sb, "it may be read by ");
		for (i = 0; i < n; i++)
			QSB_printf(sb, "%s%s", i == 0 ? "" : i == n - 1 ?
			    " and " : ", ", who[i]);
		QSB_printf(sb, " (mode %04o); run the tool as one of them",
		    m & 07777);
	}
	QCHECK_Z(QSB_finish(sb));
	if (asprintf(&msg, "Cannot read the instance in %s: %s: %s: %s (the "
	    "tools' manual pages say who may run which)", vd->wdname, path,
	    strerror(EACCES), QSB_data(sb)) < 0)
		QWRONG("out of memory");
	QSB_destroy(&sb);
	vd->refusal = msg;
	vd->denied = 1;
}

// The same for a name in a set's directory, or the directory itself.
static void
qsm_set_denied(struct qsm_set *set, const char *name)
{
	char *path;

	if (asprintf(&path, "%s/%s%s%s", set->vd->wdname, set->dname,
	    name != NULL ? "/" : "", name != NULL ? name : "") < 0)
		QWRONG("out of memory");
	qsm_denied(set->vd, path);
	free(path);
}

// The index is another process's file, read by root's tools among
// others: one that is no file an instance writes (a link, a FIFO, a
// device, a file past any instance's size) is closed unread, with the
// reason, and the set reads as gone (its live entries stay, as for an
// index that cannot be opened).
static unsigned
qsm_refuse_index(struct qsm_set *set, const char *why)
{
	char *w;

	// why may be the remembered reason itself.
	w = strdup(why);
	QCHECK_NN(w);
	why = w;
	free(set->rwhy);
	set->rwhy = NULL;
	if (set->fd >= 0 && fstat(set->fd, &set->rst) == 0 &&
	    S_ISREG(set->rst.st_mode)) {
		set->rwhy = strdup(why);
		QCHECK_NN(set->rwhy);
	}
	qsm_close(&set->fd);
	set->match = 0;
	(void)qsm_diag(set->vd, "%s/%s/%s: %s; not read", set->vd->wdname,
	    set->dname, QSM_INDEX, why);
	free(set->vd->refusal);
	set->vd->refusal = strdup(QSM_Error(set->vd));
	QCHECK_NN(set->vd->refusal);
	free(w);
	// Whatever its head line said.
	return ((set->retval & ~set->bit_running) | set->bit_restarted);
}

static unsigned
qsm_refuse_badname(struct qsm_set *set)
{
	unsigned r;
	char *why;

	if (asprintf(&why, "names the segment file \"%s\", which is no "
	    "name in its directory", set->badname) < 0)
		QWRONG("out of memory");
	free(set->badname);
	set->badname = NULL;
	r = qsm_refuse_index(set, why);
	free(why);
	return (r);
}

// Feeds the index to the line splitter up to its end: 0; -1 when it grew
// past what an instance writes meanwhile, -3 past its lines; -2 when a stop
// was asked for first: a device or a huge file there would otherwise hold a
// tool that was told to quit.
static int
qsm_read(struct qsm_set *set)
{
	int i;

	set->serial0 = set->vd->serial;
	do {
		if (QSIG_int || QSIG_term)
			return (-2);
		i = QLU_Fd(set->qlu, set->fd);
		if (set->nlines > QSM_INDEX_LINES)
			return (-3);
		set->fpos = lseek(set->fd, 0, SEEK_CUR);
		QCHECK(set->fpos >= 0);
		if (set->fpos > QSM_INDEX_MAX)
			return (-1);
	} while (i == 0);
	return (0);
}

// The entries a refused read made go with it: none was mapped yet, and
// members follow their cluster, so the walk from the end drops them without
// searching.
static void
qsm_drop_new(struct qsm_set *set)
{
	struct qsm_seg *sg;

	while ((sg = QTAILQ_LAST(&set->segs, qsm_seglist)) != NULL &&
	    sg->serial > set->serial0) {
		QCHECK(sg->refs == 0);
		qsm_delist(set, sg);
		if (sg->flags & QSM_FLAG_CLUSTER)
			QTAILQ_REMOVE(&set->clusters, sg, clist);
		QTAILQ_REMOVE(&set->segs, sg, list);
		qsm_free_seg(set->vd, sg);
	}
}

// A read cut short leaves the index half-known: the next refresh reads it
// again in full, and nothing is withdrawn meanwhile.
static unsigned
qsm_read_stopped(struct qsm_set *set)
{
	qsm_close(&set->fd);
	set->match = 0;
	return (set->retval | set->bit_restarted);
}

// Reads the index through: 0 when what it says may be taken, else -1 with
// what the refresh returns in *r (a stop asked for, an index grown past any
// instance's or naming no file of its directory).
static int
qsm_read_whole(struct qsm_set *set, unsigned *r)
{
	char *why;

	switch (qsm_read(set)) {
	case -2:
		*r = qsm_read_stopped(set);
		return (-1);
	case -1:
		qsm_drop_new(set);
		*r = qsm_refuse_index(set, "grew past any instance's index");
		return (-1);
	case -3:
		qsm_drop_new(set);
		if (asprintf(&why, "longer than any instance's index (over "
		    "%d lines)", QSM_INDEX_LINES) < 0)
			QWRONG("out of memory");
		*r = qsm_refuse_index(set, why);
		free(why);
		return (-1);
	}
	if (set->badname != NULL) {
		*r = qsm_refuse_badname(set);
		return (-1);
	}
	return (0);
}

static unsigned
qsm_refresh(struct qsm *vd, struct qsm_set *set)
{
	struct qsm_seg *sg, *sg2;
	struct stat st;
	unsigned r;

	set->retval = 0;
	if (set->dfd >= 0 && (fstatat(vd->wdfd, set->dname, &st,
	    AT_SYMLINK_NOFOLLOW) || !qsm_same(&set->dst, &st)))
		qsm_close(&set->dfd);
	if (set->dfd < 0) {
		qsm_close(&set->fd);
		set->dfd = openat(vd->wdfd, set->dname,
		    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (set->dfd < 0) {
			if (errno == EACCES)
				qsm_set_denied(set, NULL);
			set->id1 = set->id2 = 0;
			qsm_withdraw_all(set);
			return (set->retval | set->bit_restarted);
		}
	}
	QCHECK(fstat(set->dfd, &st) == 0);
	qsm_record(&set->dst, &st);

	if (set->fd >= 0) {
		if (fstatat(set->dfd, QSM_INDEX, &st, AT_SYMLINK_NOFOLLOW) ||
		    !qsm_same(&set->fst, &st) || st.st_size < set->fpos) {
			qsm_close(&set->fd);
		} else if (st.st_size > QSM_INDEX_MAX) {
			return (qsm_refuse_index(set,
			    "larger than any instance's index"));
		} else {
			set->match = 0;
			if (qsm_read_whole(set, &r))
				return (r);
			return (set->retval | set->bit_running);
		}
	}

	set->gen++;
	set->match = !QTAILQ_EMPTY(&set->segs);
	// Neither waiting for a FIFO's writer nor following a link.
	set->fd = openat(set->dfd, QSM_INDEX,
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (set->fd < 0) {
		set->match = 0;
		if (errno == ELOOP)
			return (qsm_refuse_index(set, "a symbolic link"));
		if (errno == EACCES)
			qsm_set_denied(set, QSM_INDEX);
		return (set->retval | set->bit_restarted);
	}
	QCHECK(fstat(set->fd, &st) == 0);
	if (!S_ISREG(st.st_mode))
		return (qsm_refuse_index(set, "not a regular file"));
	if (st.st_size > QSM_INDEX_MAX)
		return (qsm_refuse_index(set,
		    "larger than any instance's index"));
	if (set->rwhy != NULL && st.st_dev == set->rst.st_dev &&
	    st.st_ino == set->rst.st_ino && st.st_size == set->rst.st_size &&
	    st.st_mtim.tv_sec == set->rst.st_mtim.tv_sec &&
	    st.st_mtim.tv_nsec == set->rst.st_mtim.tv_nsec &&
	    st.st_ctim.tv_sec == set->rst.st_ctim.tv_sec &&
	    st.st_ctim.tv_nsec == set->rst.st_ctim.tv_nsec)
		return (qsm_refuse_index(set, set->rwhy));
	QLU_Reset(set->qlu);
	set->nlines = 0;
	qsm_record(&set->fst, &st);
	if (qsm_read_whole(set, &r))
		return (r);
	set->match = 0;
	// What the index no longer lists goes: first the entries that are no
	// cluster, then the clusters (each with its members), walked on
	// their own list, which a withdrawal changes only at the cluster.
	QTAILQ_FOREACH_SAFE(sg, &set->segs, list, sg2)
		if (sg->seen != set->gen && !(sg->flags & QSM_FLAG_CLUSTER))
			qsm_withdraw(set, sg, 1);
	QTAILQ_FOREACH_SAFE(sg, &set->clusters, clist, sg2)
		if (sg->seen != set->gen && !(sg->flags & QSM_FLAG_STALE))
			qsm_withdraw(set, sg, 1);
	return (set->retval | set->bit_running);
}

extern "C" unsigned
QSM_Status(struct qsm *vd)
{
	struct stat st;
	unsigned r;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	free(vd->refusal);
	vd->refusal = NULL;
	vd->denied = 0;
	if (vd->wdfd >= 0) {
		QCHECK(fstat(vd->wdfd, &st) == 0);
		if (!qsm_same(&vd->wdst, &st)) {
			qsm_close(&vd->wdfd);
			qsm_close(&vd->mgt->fd);
			qsm_close(&vd->mgt->dfd);
			qsm_close(&vd->child->fd);
			qsm_close(&vd->child->dfd);
			qsm_withdraw_all(vd->mgt);
			qsm_withdraw_all(vd->child);
		}
	}
	if (vd->wdfd < 0) {
		// Reached so that nobody but root and the caller can make the
		// path lead elsewhere: what the tools then read (as root, the
		// CLI's address and secret) is that instance's.
		if (vd->wdrefusal != NULL)
			QSB_destroy(&vd->wdrefusal);
		vd->wdrefusal = QSB_new_auto();
		QCHECK_NN(vd->wdrefusal);
		vd->wdfd = QIN_Open(vd->wdname != NULL ? vd->wdname : "",
		    O_RDONLY | O_DIRECTORY, geteuid(), vd->wdrefusal);
		if (vd->wdfd == QIN_REFUSED) {
			vd->wdfd = -1;
			(void)qsm_diag(vd, "Working directory '%s' (-n "
			    "argument) %s, or give -n another directory",
			    vd->wdname, QSB_data(vd->wdrefusal));
			return (QSM_S_MGT_CHANGED | QSM_S_MGT_RESTARTED |
			    QSM_S_WRK_RESTARTED);
		}
		QSB_destroy(&vd->wdrefusal);
		if (vd->wdfd < 0) {
			if (errno == EACCES && vd->wdname != NULL)
				qsm_denied(vd, vd->wdname);
			(void)qsm_diag(vd, "QSM_Status: Cannot open workdir");
			return (QSM_S_MGT_CHANGED | QSM_S_MGT_RESTARTED |
			    QSM_S_WRK_RESTARTED);
		}
		QCHECK(fstat(vd->wdfd, &st) == 0);
		qsm_record(&vd->wdst, &st);
		r = QSM_S_MGT_CHANGED | QSM_S_MGT_RESTARTED |
		    QSM_S_WRK_RESTARTED;
	} else {
		r = 0;
	}
	r |= qsm_refresh(vd, vd->mgt);
	if (r & QSM_S_MGT_RUNNING)
		r |= qsm_refresh(vd, vd->child);
	return (r);
}

/*--------------------------------------------------------------------
 * Handle, options, attach
 */

static struct qsm_set *
qsm_newset(struct qsm *vd, const char *dname, unsigned shift)
{
	struct qsm_set *set;

	set = static_cast<struct qsm_set *>(calloc(1, sizeof *set));
	QCHECK_NN(set);
	set->magic = QSM_SET_MAGIC;
	set->dname = dname;
	set->vd = vd;
	QTAILQ_INIT(&set->segs);
	QTAILQ_INIT(&set->stale);
	QTAILQ_INIT(&set->clusters);
	set->dfd = -1;
	set->fd = -1;
	set->tbl[QSM_H_WORDS].k = QSM_H_WORDS;
	set->tbl[QSM_H_FILE].k = QSM_H_FILE;
	set->qlu = QLU_New(qsm_line, set, 0);
	QCHECK_NN(set->qlu);
	set->bit_running = 0x2U << shift;
	set->bit_changed = 0x4U << shift;
	set->bit_restarted = 0x8U << shift;
	return (set);
}

extern "C" struct qsm *
QSM_New(void)
{
	struct qsm *vd;

	vd = static_cast<struct qsm *>(calloc(1, sizeof *vd));
	QCHECK_NN(vd);
	vd->magic = QSM_MAGIC;
	QCHECK_Z(QRND_RandomCrypto(&vd->seed, sizeof vd->seed));
	vd->wdfd = -1;
	vd->patience = 5.0;
	vd->mgt = qsm_newset(vd, "_.qsm_mgt", 0);
	vd->child = qsm_newset(vd, "_.qsm_child", 8);
	return (vd);
}

extern "C" int
QSM_Arg(struct qsm *vd, char opt, const char *arg)
{
	char *ep;
	double d;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	if (arg == NULL)
		return (1);
	switch (opt) {
	case 'n':
		free(vd->wdname);
		vd->wdname = QIN_n_Arg(arg);
		if (vd->wdname == NULL)
			return (qsm_diag(vd, "Invalid instance name: %s",
			    strerror(errno)));
		return (1);
	case 't':
		if (!strcasecmp(arg, "off")) {
			vd->patience = -1;
			return (1);
		}
		errno = 0;
		d = strtod(arg, &ep);
		if (ep == arg || *ep != '\0' || errno || !isfinite(d) ||
		    d < 0)
			return (qsm_diag(vd, "-t: Invalid argument: %s", arg));
		vd->patience = d;
		return (1);
	default:
		return (qsm_diag(vd, "Unknown QSM_Arg('%c')", opt));
	}
}

static void
qsm_progress(int fd, const char *s)
{
	ssize_t r;

	r = write(fd, s, strlen(s));
	(void)r;	// progress dots are a courtesy
}

extern "C" int
QSM_Attach(struct qsm *vd, int fd)
{
	double deadline;
	unsigned n = 0;
	const char *why;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(!vd->attached);
	deadline = vd->patience < 0 ? INFINITY : QTIM_mono() + vd->patience;
	if (vd->wdname == NULL && QSM_Arg(vd, 'n', "") < 0)
		return (-1);
	if (QSIG_int)
		return (qsm_diag(vd, "Attach interrupted"));
	while (1) {
		if (QSIG_term)
			return (qsm_diag(vd, "Attach interrupted"));
		if (QSM_Status(vd) & QSM_S_MGT_RUNNING) {
			QSM_ResetError(vd);
			if (fd >= 0 && n > 4)
				qsm_progress(fd, "\n");
			vd->attached = 1;
			return (0);
		}
		if (vd->denied) {
			if (fd >= 0 && n > 4)
				qsm_progress(fd, "\n");
			return (qsm_diag(vd, "%s", vd->refusal));
		}
		// Waiting does not make the path safe: said at once.
		if (vd->wdrefusal != NULL) {
			if (fd >= 0 && n > 4)
				qsm_progress(fd, "\n");
			return (-1);
		}
		if (QTIM_mono() > deadline) {
			if (fd >= 0 && n > 4)
				qsm_progress(fd, "\n");
			// An index refused as no instance's says so.
			why = vd->refusal;
			return (qsm_diag(vd, "Could not get hold of quorland, "
			    "is it running? (looked in %s; -n names another "
			    "instance)%s%s", vd->wdname, why != NULL ? "\n" : "",
			    why != NULL ? why : ""));
		}
		QSM_ResetError(vd);
		if (fd >= 0 && ++n % 4 == 0)
			qsm_progress(fd, ".");
		QTIM_sleep(0.25);
		if (QSIG_int)
			return (qsm_diag(vd, "Attach interrupted"));
	}
}

/*--------------------------------------------------------------------
 * Handles on segments
 */

static struct qsm_seg *
qsm_search(struct qsm_seglist *l, uint32_t ser)
{
	struct qsm_seg *sg;

	QTAILQ_FOREACH(sg, l, list)
		if ((uint32_t)sg->serial == ser)
			return (sg);
	return (NULL);
}

static struct qsm_seg *
qsm_resolve(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg;
	uint32_t ser = QSM_PRIV_LOW(vf->priv);

	if (QSM_PRIV_HIGH(vf->priv) == (uint32_t)vd->serial) {
		sg = reinterpret_cast<struct qsm_seg *>(vf->priv2);
		if (sg == NULL || sg->magic != QSM_SEG_MAGIC ||
		    (uint32_t)sg->serial != ser)
			QAS_Fail(__func__, __FILE__, __LINE__,
			    "Corrupt fantom", QAS_WRONG);
		return (sg);
	}
	sg = qsm_search(&vd->mgt->segs, ser);
	if (sg == NULL)
		sg = qsm_search(&vd->mgt->stale, ser);
	if (sg == NULL)
		sg = qsm_search(&vd->child->segs, ser);
	if (sg == NULL)
		sg = qsm_search(&vd->child->stale, ser);
	if (sg == NULL)
		return (NULL);
	vf->priv = ((uint64_t)(uint32_t)vd->serial << 32) | ser;
	vf->priv2 = reinterpret_cast<uintptr_t>(sg);
	return (sg);
}

extern "C" void
QSM__iter0(const struct qsm *vd, struct qsm_fantom *vf)
{
	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(vd->attached);
	memset(vf, 0, sizeof *vf);
}

static struct qsm_seg *
qsm_next_live(struct qsm *vd, struct qsm_seg *sg)
{
	while (sg != NULL && (sg->flags & QSM_FLAG_CLUSTER)) {
		if (QTAILQ_NEXT(sg, list) == NULL && sg->set == vd->mgt)
			sg = QTAILQ_FIRST(&vd->child->segs);
		else
			sg = QTAILQ_NEXT(sg, list);
	}
	return (sg);
}

extern "C" int
QSM__itern(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(vd->attached);
	if (vf->priv == 0) {
		sg = QTAILQ_FIRST(&vd->mgt->segs);
		if (sg == NULL)
			return (0);
	} else {
		sg = qsm_resolve(vd, vf);
		if (sg == NULL)
			return (qsm_diag(vd, "QSM_FOREACH: inconsistency"));
		if (sg->flags & QSM_FLAG_STALE)
			return (qsm_diag(vd, "QSM_FOREACH: inconsistency"));
		if (QTAILQ_NEXT(sg, list) == NULL && sg->set == vd->mgt)
			sg = QTAILQ_FIRST(&vd->child->segs);
		else
			sg = QTAILQ_NEXT(sg, list);
	}
	sg = qsm_next_live(vd, sg);
	if (sg == NULL)
		return (0);
	memset(vf, 0, sizeof *vf);
	vf->priv = ((uint64_t)(uint32_t)vd->serial << 32) |
	    (uint32_t)sg->serial;
	vf->priv2 = reinterpret_cast<uintptr_t>(sg);
	vf->category = sg->av[QSM_AV_CAT];
	vf->ident = sg->av[QSM_AV_IDENT];
	return (1);
}

extern "C" int
QSM_Get(struct qsm *vd, struct qsm_fantom *vf, const char *category,
    const char *ident)
{
	QSM_FOREACH(vf, vd) {
		if (strcmp(vf->category, category))
			continue;
		if (ident != NULL && (vf->ident == NULL ||
		    strcmp(vf->ident, ident)))
			continue;
		return (1);
	}
	memset(vf, 0, sizeof *vf);
	return (0);
}

// Maps the entry's own file: the whole payload must lie in the file.
// The file is reached through the set's directory as it was opened: a
// link, a FIFO or a device in its place is not mapped, nor waited for.
static int
qsm_mapfile(struct qsm *vd, struct qsm_seg *sg)
{
	long pg = sysconf(_SC_PAGESIZE);
	int64_t of, sz;
	size_t off, len;
	struct stat st = {};
	const char *why;
	char *q;
	void *s;
	int fd;

	if (sg->s != NULL)
		return (0);
	of = qsm_num(sg->av[QSM_AV_OFF]);
	sz = qsm_num(sg->av[QSM_AV_LEN]);
	if (of < 0 || sz <= 0 || ((sg->flags & QSM_FLAG_CLUSTER) && of != 0))
		return (qsm_diag(vd, "Could not mmap segment"));
	why = NULL;
	fd = -1;
	if (sg->set->dfd < 0 || !qsm_name_ok(sg->av[QSM_AV_FILE])) {
		why = "not a name in its directory";
	} else {
		fd = openat(sg->set->dfd, sg->av[QSM_AV_FILE],
		    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0 && errno != ELOOP)
			return (qsm_diag(vd, "Could not open segment"));
		if (fd < 0)
			why = "a symbolic link";
		else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
			why = "not a regular file";
	}
	if (why != NULL) {
		if (fd >= 0)
			QCHECK(close(fd) == 0);
		q = qsm_quoted(sg->av[QSM_AV_FILE]);
		(void)qsm_diag(vd, "Could not open segment %s/%s/%s: %s",
		    vd->wdname, sg->set->dname, q, why);
		free(q);
		return (-1);
	}
	// Touching a page past the end of a file raises SIGBUS.
	if (of > INT64_MAX - sz || st.st_size < of + sz) {
		QCHECK(close(fd) == 0);
		sg->flags |= QSM_FLAG_SHORT;
		return (qsm_diag(vd, "Could not mmap segment"));
	}
	off = (size_t)of - (size_t)of % (size_t)pg;
	len = (size_t)of - off + (size_t)sz;
	len = (len + (size_t)pg - 1) / (size_t)pg * (size_t)pg;
	s = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, (off_t)off);
	QCHECK(close(fd) == 0);
	if (s == MAP_FAILED)
		return (qsm_diag(vd, "Could not mmap segment"));
	sg->flags &= ~QSM_FLAG_SHORT;
	sg->s = s;
	sg->sz = len;
	qsm_record(&sg->fst, &st);
	sg->guard = qsm_guard_add(s, len);
	sg->b = static_cast<char *>(s) + ((size_t)of - off);
	sg->e = sg->b + sz;
	return (0);
}

extern "C" int
QSM_Map(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg, *cl;
	int64_t of, sz;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(vd->attached);
	sg = qsm_resolve(vd, vf);
	if (sg == NULL)
		return (qsm_diag(vd, "QSM_Map: bad fantom"));
	QCHECK(vf->category == sg->av[QSM_AV_CAT]);
	QCHECK(vf->ident == sg->av[QSM_AV_IDENT]);
	if (sg->b != NULL) {
		vf->b = sg->b;
		vf->e = sg->e;
		sg->refs++;
		return (0);
	}
	cl = sg->cluster;
	if (cl == NULL) {
		if (qsm_mapfile(vd, sg))
			return (-1);
	} else {
		of = qsm_num(sg->av[QSM_AV_OFF]);
		sz = qsm_num(sg->av[QSM_AV_LEN]);
		if (qsm_mapfile(vd, cl))
			return (-1);
		if (of > (int64_t)(cl->e - cl->b) ||
		    sz > (int64_t)(cl->e - cl->b) - of) {
			if (cl->refs == 0)
				qsm_unmap_own(cl);
			return (qsm_diag(vd, "Could not mmap segment"));
		}
		cl->refs++;
		sg->b = cl->b + of;
		sg->e = sg->b + sz;
	}
	sg->refs++;
	vf->b = sg->b;
	vf->e = sg->e;
	return (0);
}

static void
qsm_free_stale(struct qsm_seg *sg)
{
	QTAILQ_REMOVE(&sg->set->stale, sg, list);
	if (sg->flags & QSM_FLAG_CLUSTER)
		QTAILQ_REMOVE(&sg->set->clusters, sg, clist);
	qsm_free_seg(sg->set->vd, sg);
}

extern "C" int
QSM_Unmap(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg, *cl;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(vd->attached);
	QCHECK(vf->b != NULL);
	sg = qsm_resolve(vd, vf);
	if (sg == NULL)
		return (qsm_diag(vd, "QSM_Unmap: bad fantom"));
	QCHECK(sg->refs > 0);
	sg->refs--;
	vf->b = NULL;
	vf->e = NULL;
	if (sg->refs > 0)
		return (0);
	cl = sg->cluster;
	if (cl != NULL) {
		QCHECK(cl->refs > 0);
		if (--cl->refs == 0) {
			qsm_unmap_own(cl);
			cl->b = cl->e = NULL;
			if (cl->flags & QSM_FLAG_STALE)
				qsm_free_stale(cl);
		}
		sg->b = sg->e = NULL;
	} else {
		qsm_unmap_own(sg);
		sg->b = sg->e = NULL;
	}
	if (sg->flags & QSM_FLAG_STALE)
		qsm_free_stale(sg);
	return (0);
}

extern "C" const struct qsm_valid *
QSM_StillValid(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	sg = qsm_resolve(vd, vf);
	if (sg == NULL || (sg->flags & QSM_FLAG_STALE))
		return (QSM_invalid);
	return (QSM_valid);
}

// A copy of the mapped payload with a NUL after it: a text segment
// whose writer left its NUL out still ends inside the copy.
static char *
qsm_copy(const struct qsm_fantom *vf)
{
	size_t l;
	char *p;

	l = (size_t)(static_cast<char *>(vf->e) - static_cast<char *>(vf->b));
	p = static_cast<char *>(malloc(l + 1));
	QCHECK_NN(p);
	memcpy(p, vf->b, l);
	p[l] = '\0';
	return (p);
}

extern "C" void *
QSM_Dup(struct qsm *vd, const char *category, const char *ident)
{
	struct qsm_fantom vf;
	char *p;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(vd->attached);
	if (!QSM_Get(vd, &vf, category, ident))
		return (NULL);
	if (QSM_Map(vd, &vf))
		return (NULL);
	p = qsm_copy(&vf);
	QCHECK(QSM_Unmap(vd, &vf) == 0);
	return (p);
}

// Only the caller and root could have written a file of st (as long as
// its directory is theirs as well): 0, else -1 with the reason.
static int
qsm_trust(struct qsm *vd, const struct qsm_stat *st, const char *path)
{
	if (st->uid != 0 && geteuid() == 0)
		return (qsm_diag(vd, "%s is owned by uid %ju, not by root",
		    path, (uintmax_t)st->uid));
	if (st->uid != 0 && st->uid != geteuid())
		return (qsm_diag(vd, "%s is owned by uid %ju, neither root nor "
		    "uid %ju, who runs this", path, (uintmax_t)st->uid,
		    (uintmax_t)geteuid()));
	if (st->mode & (S_IWGRP | S_IWOTH))
		return (qsm_diag(vd, "%s may be written by its group or others "
		    "(mode %04jo)", path, (uintmax_t)(st->mode & 07777)));
	return (0);
}

extern "C" int
QSM_DupTrusted(struct qsm *vd, const char *category, const char *ident,
    char **pp)
{
	struct qsm_fantom vf;
	struct qsm_seg *sg, *file;
	struct qsm_set *set;
	struct qsm_stat qs;
	struct stat st;
	char *path, *q;
	int r;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	QCHECK(vd->attached);
	QCHECK_NN(pp);
	*pp = NULL;
	if (!QSM_Get(vd, &vf, category, ident))
		return (0);
	if (QSM_Map(vd, &vf))
		return (-1);
	sg = qsm_resolve(vd, &vf);
	QCHECK_NN(sg);
	set = sg->set;
	file = sg->cluster != NULL ? sg->cluster : sg;
	// The directory and index that named the file, as they are open now,
	// and the file as it was opened for the mapping.
	if (asprintf(&path, "%s/%s", vd->wdname, set->dname) < 0)
		QWRONG("out of memory");
	if (set->dfd < 0) {
		r = qsm_diag(vd, "%s is not open", path);
	} else {
		QCHECK(fstat(set->dfd, &st) == 0);
		qsm_record(&qs, &st);
		r = qsm_trust(vd, &qs, path);
	}
	free(path);
	if (r == 0 && set->fd < 0)
		r = qsm_diag(vd, "%s/%s/%s is not open", vd->wdname,
		    set->dname, QSM_INDEX);
	if (r == 0) {
		QCHECK(fstat(set->fd, &st) == 0);
		qsm_record(&qs, &st);
		if (asprintf(&path, "%s/%s/%s", vd->wdname, set->dname,
		    QSM_INDEX) < 0)
			QWRONG("out of memory");
		r = qsm_trust(vd, &qs, path);
		free(path);
	}
	if (r == 0) {
		q = qsm_quoted(file->av[QSM_AV_FILE]);
		if (asprintf(&path, "%s/%s/%s", vd->wdname, set->dname, q) < 0)
			QWRONG("out of memory");
		free(q);
		r = qsm_trust(vd, &file->fst, path);
		free(path);
	}
	if (r == 0)
		*pp = qsm_copy(&vf);
	QCHECK(QSM_Unmap(vd, &vf) == 0);
	return (r == 0 ? 1 : -1);
}

extern "C" const char *
QSM_Refused(const struct qsm *vd)
{
	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	return (vd->refusal);
}

/*--------------------------------------------------------------------
 * What the library's readers ask of a mapped segment
 */

const struct qsm_guard *
qsm_seg_guard(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	sg = qsm_resolve(vd, vf);
	if (sg == NULL || sg->b == NULL)
		return (NULL);
	if (sg->cluster != NULL)
		sg = sg->cluster;
	return (sg->guard);
}

char *
qsm_seg_path(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg;
	char *p;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	sg = qsm_resolve(vd, vf);
	if (sg == NULL)
		p = strdup("(gone)");
	else if (asprintf(&p, "%s/%s/%s", vd->wdname, sg->set->dname,
	    sg->av[QSM_AV_FILE]) < 0)
		p = NULL;
	QCHECK_NN(p);
	return (p);
}

int
qsm_seg_short(struct qsm *vd, struct qsm_fantom *vf)
{
	struct qsm_seg *sg;

	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	sg = qsm_resolve(vd, vf);
	if (sg == NULL)
		return (0);
	if (sg->cluster != NULL)
		sg = sg->cluster;
	return ((sg->flags & QSM_FLAG_SHORT) != 0);
}

extern "C" const char *
QSM_Error(const struct qsm *vd)
{
	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	if (vd->diag == NULL)
		return ("No QSM error");
	return (QSB_data(vd->diag));
}

extern "C" void
QSM_ResetError(struct qsm *vd)
{
	QCHECK_OBJ_NN(vd, QSM_MAGIC);
	if (vd->diag != NULL)
		QSB_destroy(&vd->diag);
}

static void
qsm_destroy_set(struct qsm_set *set)
{
	struct qsm_seg *sg;

	qsm_close(&set->fd);
	qsm_close(&set->dfd);
	// Members borrow their cluster's mapping; only owners unmap.
	while ((sg = QTAILQ_FIRST(&set->stale)) != NULL) {
		QTAILQ_REMOVE(&set->stale, sg, list);
		qsm_unmap_own(sg);
		qsm_free_words(sg);
		sg->magic = 0;
		free(sg);
	}
	while ((sg = QTAILQ_FIRST(&set->segs)) != NULL) {
		QTAILQ_REMOVE(&set->segs, sg, list);
		qsm_unmap_own(sg);
		qsm_free_words(sg);
		sg->magic = 0;
		free(sg);
	}
	qsm_tbl_free(&set->tbl[QSM_H_WORDS]);
	qsm_tbl_free(&set->tbl[QSM_H_FILE]);
	set->tables = 0;
	QLU_Destroy(&set->qlu);
	free(set->badname);
	free(set->rwhy);
	set->magic = 0;
	free(set);
}

extern "C" void
QSM_Destroy(struct qsm **pvd)
{
	struct qsm *vd;

	QTAKE_OBJ_NN(vd, pvd, QSM_MAGIC);
	QSM_ResetError(vd);
	free(vd->wdname);
	free(vd->refusal);
	if (vd->wdrefusal != NULL)
		QSB_destroy(&vd->wdrefusal);
	qsm_close(&vd->wdfd);
	qsm_destroy_set(vd->mgt);
	qsm_destroy_set(vd->child);
	vd->magic = 0;
	free(vd);
}
