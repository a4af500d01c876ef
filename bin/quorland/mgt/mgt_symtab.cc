// The symbol file of a compiled program: which labels it uses and which
// module files it imports, the copies of those modules in the module cache
// (shared by every program importing the same file), and the dump of the
// symbol tables for qcl.symtab.
//
// The file is written by the compiler from operator input (module paths
// go into it unescaped), so it is checked whole before anything is
// recorded or copied, and a bad one fails only that compilation.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qfil.h"
#include "qjsn.h"
#include "qmgt.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt_qcl.h"

static const char qmod_cache_pfx[] = "./qmod_cache/";

// A copy's path must stay one file directly in the module cache: the
// manager creates it and later removes it.
static int
mgt_qcl_dst_ok(const char *dst)
{
	const char *f;

	if (strncmp(dst, qmod_cache_pfx, sizeof qmod_cache_pfx - 1))
		return (0);
	f = dst + sizeof qmod_cache_pfx - 1;
	return (*f != '\0' && strchr(f, '/') == nullptr && strcmp(f, ".") &&
	    strcmp(f, ".."));
}

static const char *
mgt_qcl_str(const struct qjsn_val *ve, const char *key)
{
	const struct qjsn_val *v;

	v = qjsn_child(ve, key);
	return (qjsn_is_string(v) ? v->value : nullptr);
}

// The imports worth recording: null for entries to pass over, the type
// otherwise; *why says what is wrong with a bad entry.
static const char *
mgt_qcl_import(const struct qjsn_val *ve, const char **why)
{
	const struct qjsn_val *v;
	const char *type;

	*why = nullptr;
	if (!qjsn_is_object(ve)) {
		*why = "an element is not an object";
		return (nullptr);
	}
	v = qjsn_child(ve, "dir");
	if (v == nullptr)
		return (nullptr);
	if (!qjsn_is_string(v)) {
		*why = "\"dir\" is not a string";
		return (nullptr);
	}
	if (strcmp(v->value, "import"))
		return (nullptr);
	type = mgt_qcl_str(ve, "type");
	if (type == nullptr) {
		*why = "import without a \"type\" string";
		return (nullptr);
	}
	if (!strcmp(type, "$QMOD")) {
		v = qjsn_child(ve, "qext");
		if (v == nullptr) {
			*why = "$QMOD without \"qext\"";
			return (nullptr);
		}
		if (qjsn_is_true(v))
			return (nullptr);
		if (mgt_qcl_str(ve, "name") == nullptr ||
		    mgt_qcl_str(ve, "file") == nullptr ||
		    mgt_qcl_str(ve, "dst") == nullptr) {
			*why = "$QMOD without \"name\", \"file\" or \"dst\"";
			return (nullptr);
		}
		if (!mgt_qcl_dst_ok(mgt_qcl_str(ve, "dst"))) {
			*why = "$QMOD \"dst\" outside ./qmod_cache/";
			return (nullptr);
		}
		return (type);
	}
	if (!strcmp(type, "$QCL")) {
		const struct qclprog *qp;
		const char *n = mgt_qcl_str(ve, "name");

		qp = n != nullptr ? mcf_qcl_byname(n) : nullptr;
		// Programs use labels only; a label is never cold and never
		// the program being compiled.
		if (qp == nullptr || !mcf_is_label(qp)) {
			*why = "$QCL does not name a label";
			return (nullptr);
		}
		return (type);
	}
	*why = "unknown import type";
	return (nullptr);
}

static struct qmodfile *
mgt_qcl_qmodfile(const char *dst)
{
	struct qmodfile *mf;

	QTAILQ_FOREACH(mf, &qmodhead, list) {
		QCHECK_OBJ(mf, QMODFILE_MAGIC);
		if (!strcmp(mf->fname, dst))
			return (mf);
	}
	return (nullptr);
}

int
mgt_qcl_symtab(struct cli *cli, struct qclprog *qp, const char *text)
{
	const struct qjsn_val *ve;
	struct qmodfile *mf;
	struct qmoddep *md;
	struct qcldep *qd;
	const char *err, *type, *dst, *name, *file;
	struct qjsn *doc;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	QCHECK_NN(text);
	QCHECK(qp->symtab == nullptr);
	doc = qjsn_parse(text, &err);
	if (doc != nullptr && !qjsn_is_array(doc->value))
		err = "the root is not an array";
	if (doc != nullptr && err == nullptr) {
		QTAILQ_FOREACH(ve, &doc->value->children, list) {
			(void)mgt_qcl_import(ve, &err);
			if (err != nullptr)
				break;
		}
	}
	if (err != nullptr) {
		QCLI_Out(cli, "Symtab parse error: %s\n%s\n", err, text);
		if (doc != nullptr)
			qjsn_delete(&doc);
		return (-1);
	}

	qp->symtab = doc;
	QTAILQ_FOREACH(ve, &doc->value->children, list) {
		type = mgt_qcl_import(ve, &err);
		QCHECK(err == nullptr);
		if (type == nullptr)
			continue;
		name = mgt_qcl_str(ve, "name");
		if (!strcmp(type, "$QCL")) {
			qd = mgt_qcl_dep_add(qp, mcf_qcl_byname(name));
			qd->vj = ve;
			continue;
		}
		dst = mgt_qcl_str(ve, "dst");
		file = mgt_qcl_str(ve, "file");
		mf = mgt_qcl_qmodfile(dst);
		if (mf == nullptr) {
			if (mgt_qcl_cache_qmod(cli, name, file, dst)) {
				QCLI_Out(cli, "Cannot copy QMOD %s from %s\n",
				    name, file);
				return (-1);
			}
			mf = static_cast<struct qmodfile *>(
			    calloc(1, sizeof *mf));
			QCHECK_NN(mf);
			mf->magic = QMODFILE_MAGIC;
			mf->fname = strdup(dst);
			QCHECK_NN(mf->fname);
			QTAILQ_INIT(&mf->qcls);
			QTAILQ_INSERT_TAIL(&qmodhead, mf, list);
		}
		md = static_cast<struct qmoddep *>(calloc(1, sizeof *md));
		QCHECK_NN(md);
		md->magic = QMODDEP_MAGIC;
		md->to = mf;
		QTAILQ_INSERT_TAIL(&qp->qmods, md, lfrom);
		QTAILQ_INSERT_TAIL(&mf->qcls, md, lto);
	}
	return (0);
}

void
mgt_qcl_symtab_clean(struct qclprog *qp)
{
	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	if (qp->symtab != nullptr)
		qjsn_delete(&qp->symtab);
}

void
mgt_qcl_qmods_release(struct qclprog *qp)
{
	struct qmoddep *md;
	struct qmodfile *mf;

	QCHECK_OBJ_NN(qp, QCLPROG_MAGIC);
	while (!QTAILQ_EMPTY(&qp->qmods)) {
		md = QTAILQ_FIRST(&qp->qmods);
		QCHECK_OBJ_NN(md, QMODDEP_MAGIC);
		mf = md->to;
		QCHECK_OBJ_NN(mf, QMODFILE_MAGIC);
		QTAILQ_REMOVE(&qp->qmods, md, lfrom);
		QTAILQ_REMOVE(&mf->qcls, md, lto);
		md->magic = 0;
		free(md);
		if (!QTAILQ_EMPTY(&mf->qcls))
			continue;
		// A copy removed by hand is reported, not fatal.
		if (!QMGT_debug(&mgt_param, DBG_QMOD_SO_KEEP))
			QJ_unlink(mf->fname, 0);
		QTAILQ_REMOVE(&qmodhead, mf, list);
		free(mf->fname);
		mf->magic = 0;
		free(mf);
	}
}

// Whether fd is open on a file of /proc.
static int
mgt_qcl_procfs(int fd)
{
	struct statfs sfs;

	return (fstatfs(fd, &sfs) != 0 || sfs.f_type == PROC_SUPER_MAGIC);
}

struct qmod_copy {
	const char	*name;
	const char	*from;
	const char	*to;
};

[[noreturn]] static void
mgt_qcl_copy_exit(int status)
{
	(void)fflush(stdout);
	_exit(status);
}

// In the copy's subprocess; exits 0 when the copy is there.
static void
mgt_qcl_copy_child(void *priv)
{
	const struct qmod_copy *qc = static_cast<struct qmod_copy *>(priv);
	char buf[8192];
	ssize_t sz, w, o;
	int fi, fo, e;

	// Holding the manager's image, it is no one's to look into: left
	// not dumpable.
	QJ_subproc(JAIL_SUBPROC_QCC);
	fo = open(qc->to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
	    O_CLOEXEC, 0744);
	if (fo < 0 && errno == EEXIST)
		mgt_qcl_copy_exit(0);
	if (fo < 0) {
		printf("While creating copy of qmod %s:\n\t%s: %s\n",
		    qc->name, qc->to, strerror(errno));
		mgt_qcl_copy_exit(1);
	}
	// Not blocking on a FIFO, and only a regular file: a device could be
	// read without end.
	fi = QFIL_open_regular(qc->from);
	e = errno;
	// /proc shows what it is read by (here, a process that holds nothing
	// but its output); no module lives there.
	if (fi >= 0 && mgt_qcl_procfs(fi)) {
		(void)close(fi);
		fi = -1;
		e = EPERM;
	}
	if (fi < 0) {
		printf("Opening qmod %s from %s: %s\n", qc->name, qc->from,
		    strerror(e));
		(void)unlink(qc->to);
		mgt_qcl_copy_exit(1);
	}
	e = 0;
	while ((sz = read(fi, buf, sizeof buf)) != 0) {
		if (sz < 0 && errno == EINTR)
			continue;
		if (sz < 0) {
			e = errno;
			break;
		}
		for (o = 0; o < sz; o += w) {
			w = write(fo, buf + o, (size_t)(sz - o));
			if (w < 0 && errno == EINTR) {
				w = 0;
				continue;
			}
			if (w <= 0) {
				e = w < 0 ? errno : EIO;
				break;
			}
		}
		if (e != 0)
			break;
	}
	if (e == 0 && fchmod(fo, 0444) < 0)
		e = errno;
	if (e == 0 && close(fo) < 0)
		e = errno;
	if (e != 0) {
		printf("Copying qmod %s: %s\n", qc->name, strerror(e));
		(void)unlink(qc->to);
		mgt_qcl_copy_exit(1);
	}
	mgt_qcl_copy_exit(0);
}

// The module's name comes from the compiler, and the symbol file the
// jail's user may rewrite: a CLI user names it.  So the copy is the
// jail's work, done as a compile step is: in a subprocess with the jail
// user's whole identity, which holds none of the manager's descriptors
// (/dev/fd/N, /proc/self/fd/N and /dev/stdout are its own), writes the
// copy into the module cache (the jail's directory) itself, and is killed
// when it takes longer than compile_timeout (a file that never answers).
int
mgt_qcl_cache_qmod(struct cli *cli, const char *name, const char *from,
    const char *to)
{
	struct qmod_copy qc;
	struct qsb *sb;
	int i;

	qc.name = name;
	qc.from = from;
	qc.to = to;
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	i = mgt_qcc_jailed(sb, mgt_qcl_copy_child, &qc, "qmod copy", 10);
	QCHECK_Z(QSB_finish(sb));
	if (QSB_len(sb) > 0)
		QCLI_Out(cli, "%s", QSB_data(sb));
	QSB_destroy(&sb);
	return (i != 0);
}

void
mcf_qcl_qjsn_dump(struct cli *cli, const struct qjsn_val *jv, int indent)
{
	const struct qjsn_val *jv2;

	QCHECK_NN(jv);
	QCLI_Out(cli, "%*s", indent, "");
	if (jv->name != nullptr)
		QCLI_Out(cli, "[\"%s\"]: ", jv->name);
	QCLI_Out(cli, "{%s}", jv->type);
	if (jv->value != nullptr)
		QCLI_Out(cli, " <%s>", jv->value);
	QCLI_Out(cli, "\n");
	QTAILQ_FOREACH(jv2, &jv->children, list)
		mcf_qcl_qjsn_dump(cli, jv2, indent + 2);
}
