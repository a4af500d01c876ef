/* The checks that need the whole program: names used but never declared,
 * the default director, .via loops, recursion, what each method may do
 * along every chain of calls, and objects nothing refers to. */
#include <string.h>

#include <vector>

#include "qas.h"
#include "qcc_tree.h"

// Works on a parsed program: qcc_CheckSource lexes, parses and then calls qcc_CheckProgram, which
// runs the checks in a fixed order. Each stage starts only while tl->err is clear, so later ones
// can rely on what earlier ones proved. The symbol checks share the nref counts, which
// default_director raises before unused_cb reads them. The two call walks go depth first over the
// proc records: recursion covers each sub, then mask_walk starts from the subs that belong to a
// method.
static int
is_handle_kind(const struct kind *k)
{
	return (k == SYM_BACKEND || k == SYM_PROBE || k == SYM_ACL ||
	    k == SYM_SUB);
}

static void
undefined_cb(struct qcc *tl, const struct symbol *sym)
{
	// A symbol with nref of 0 is passed over because nothing asked for it, and there would be no
	// ref_b to point at.
	if (!is_handle_kind(sym->kind) || sym->ndef > 0 || sym->nref == 0)
		return;
	QSB_printf(tl->sb, "Undefined %s '", sym->kind->name);
	QCC_SymName(tl->sb, sym);
	QSB_cat(tl->sb, "', first reference:\n");
	QCHECK_NN(sym->ref_b);
	qcc_ErrWhere(tl, sym->ref_b);
}

static void
unused_cb(struct qcc *tl, const struct symbol *sym)
{
	if (!is_handle_kind(sym->kind) || sym->noref || sym->ndef == 0 ||
	    sym->nref > 0)
		return;
	// A sub with a method bit is an entry point, where the call walks begin, so having no caller
	// in the program is normal for it.
	if (sym->proc != NULL && sym->proc->method != 0)
		return;
	if (!tl->err_unref)
		QSB_cat(tl->sb, "Warning: ");
	QSB_printf(tl->sb, "Unused %s '", sym->kind->name);
	QCC_SymName(tl->sb, sym);
	QSB_cat(tl->sb, "', defined:\n");
	// The flag set here makes the next qcc_ErrWhere leave tl->err alone, so an unused object does
	// not fail the compile unless err_unref is set.
	if (!tl->err_unref)
		qcc_Warn(tl);
	QCHECK_NN(sym->def_b);
	qcc_ErrWhere(tl, sym->def_b);
	if (!tl->err_unref)
		qcc_WarnDone(tl);
}

static void
default_director(struct qcc *tl)
{
	struct qcc_front *fe = qcc_Front(tl);
	struct qcc_backend *be;

	fe->default_director = NULL;
	// The loop does not stop at a match, so the last backend called "default" would win; without
	// one, the first on the list is taken.
	for (be = fe->backends; be != NULL; be = be->next)
		if (qcc_IdIs(be->t, "default"))
			fe->default_director = be->sym;
	if (fe->default_director == NULL && fe->backends != NULL)
		fe->default_director = fe->backends->sym;
	// Counting the choice as a reference keeps unused_cb from reporting a backend that is used
	// only by being the default.
	if (fe->default_director != NULL)
		fe->default_director->nref++;
	if (fe->default_probe != NULL)
		fe->default_probe->nref++;
}

static struct qcc_backend *
backend_of(struct qcc *tl, const struct symbol *sym)
{
	struct qcc_backend *be;

	for (be = qcc_Front(tl)->backends; be != NULL; be = be->next)
		if (be->sym == sym)
			return (be);
	return (NULL);
}

static void
via_loops(struct qcc *tl)
{
	struct qcc_backend *be, *b2, *b3;
	struct qsb *sb = tl->sb;

	for (be = qcc_Front(tl)->backends; be != NULL; be = be->next) {
		if (be->via == NULL)
			continue;
		b2 = backend_of(tl, be->via);
		// Looking one hop ahead is enough, since every backend with a .via gets its own turn in
		// the outer loop.
		if (b2 != NULL && b2->none) {
			QSB_printf(sb, "Backend '%s' in .via has no endpoint\n",
			    b2->sym->name);
			qcc_ErrWhere(tl, be->t_via);
			return;
		}
		// The cap ends walks that enter a loop not containing be. With a -> b -> c -> b, the walk
		// from a never meets a and stops after 1000 steps; the loop is reported when be is b.
		for (unsigned n = 0; b2 != NULL && n < 1000; n++) {
			if (b2 == be) {
				QSB_printf(sb, "Backend '%s' reaches itself "
				    "through .via:", be->sym->name);
				b3 = be;
				// The walk above has just come back to be, so following the same links again must
				// end there and b3 cannot become null. For a and b this prints "a -> b -> a".
				do {
					QSB_printf(sb, " %s ->", b3->sym->name);
					b3 = backend_of(tl, b3->via);
				} while (b3 != be);
				QSB_printf(sb, " %s\n", be->sym->name);
				qcc_ErrWhere(tl, be->t_via);
				return;
			}
			if (b2->via == NULL)
				break;
			b2 = backend_of(tl, b2->via);
		}
	}
}

/*--------------------------------------------------------------------
 * Recursion.
 */

struct edge {
	struct proc		*caller;
	const struct proccall	*call;
};

// Depth-first search with two flags: active marks subs on the current chain, done marks subs whose
// calls are all cleared. Meeting an active sub closes a cycle; a done one need not be entered
// again. After an error active stays set, which is harmless because tl->err ends every loop.
static void
recursion(struct qcc *tl, struct proc *p, std::vector<struct edge> &path)
{
	const struct proccall *pc;
	struct proc *q;
	size_t i;

	p->active = 1;
	for (pc = p->calls; pc != NULL && !tl->err; pc = pc->next) {
		q = pc->sym->proc;
		if (q == NULL)
			continue;
		if (q->active) {
			QSB_cat(tl->sb, "Subroutine recurses on\n");
			// Skips the calls that lead up to the cycle. If a calls b, b calls c and c calls b,
			// path holds a->b and b->c; the scan stops at b->c, and the closing call c->b is
			// printed from p and q.
			for (i = 0; i < path.size() && path[i].caller != q; i++)
				continue;
			for (; i < path.size(); i++) {
				QSB_printf(tl->sb, "...sub '%s' calls sub "
				    "'%s' at:\n", path[i].caller->sym->name,
				    path[i].call->sym->name);
				qcc_ErrWhere(tl, path[i].call->t);
			}
			QSB_printf(tl->sb, "...sub '%s' calls sub '%s' at:\n",
			    p->sym->name, q->sym->name);
			qcc_ErrWhere(tl, pc->t);
			return;
		}
		if (q->done)
			continue;
		path.push_back({ p, pc });
		recursion(tl, q, path);
		path.pop_back();
	}
	p->active = 0;
	p->done = 1;
}

/*--------------------------------------------------------------------
 * What each method may do, along every chain of calls from it.
 */

static void
mask_report(struct qcc *tl, const struct procuse *pu,
    const struct qcc_method_def *md, const std::vector<struct edge> &chain)
{
	QSB_printf(tl->sb, "%s in method '%s'.\nAt: ", pu->what, md->name);
	qcc_ErrWhere2(tl, pu->t1, pu->t2);
	// Goes from the innermost call outwards, so the trace reads from the offending use back to the
	// method. The decrement sits in the test because i is unsigned.
	for (size_t i = chain.size(); i-- > 0; ) {
		QSB_printf(tl->sb, "...in sub '%s', called from '%s' at:\n",
		    chain[i].call->sym->name, chain[i].caller->sym->name);
		qcc_ErrWhere(tl, chain[i].call->t);
	}
}

static void
mask_walk(struct qcc *tl, struct proc *p, const struct qcc_method_def *md,
    std::vector<struct edge> &chain)
{
	const struct procuse *pu;
	const struct proccall *pc;
	struct proc *q;

	for (pu = p->uses; pu != NULL; pu = pu->next) {
		// A use is allowed when its mask holds the method's bit: with bit 4, a mask of 6 passes
		// and a mask of 3 is refused.
		if (!(pu->mask & md->bit)) {
			mask_report(tl, pu, md, chain);
			return;
		}
	}
	for (pc = p->calls; pc != NULL && !tl->err; pc = pc->next) {
		q = pc->sym->proc;
		// Marks need no clearing between methods: one left by another method holds a different
		// bit, and an equal one means the sub has been visited for this bit already.
		if (q == NULL || q->mark == md->bit)
			continue;
		q->mark = md->bit;
		chain.push_back({ p, pc });
		mask_walk(tl, q, md, chain);
		chain.pop_back();
	}
}

void
qcc_CheckProgram(struct qcc *tl)
{
	struct qcc_front *fe = qcc_Front(tl);
	std::vector<struct edge> path;
	struct proc *p;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	if (tl->err)
		return;
	QCC_WalkSymbols(tl, undefined_cb, SYM_MAIN, SYM_NONE);
	if (tl->err)
		return;
	default_director(tl);
	via_loops(tl);
	if (tl->err)
		return;
	for (p = fe->procs; p != NULL && !tl->err; p = p->next)
		if (!p->done)
			recursion(tl, p, path);
	if (tl->err)
		return;
	for (p = fe->procs; p != NULL && !tl->err; p = p->next) {
		if (p->method == 0)
			continue;
		// Marks are per method: a sub reached twice is checked once.
		p->mark = p->method;
		// path is empty again here, since recursion pops whatever it pushes, so it can serve as
		// the chain.
		mask_walk(tl, p, qcc_MethodByBit(p->method), path);
	}
	if (tl->err)
		return;
	// Comes last, so unused objects are reported only for a program that passed the other checks.
	QCC_WalkSymbols(tl, unused_cb, SYM_MAIN, SYM_NONE);
}

/*--------------------------------------------------------------------*/

void
qcc_FrontTables(struct qcc *tl)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	qcc_Type_Init(tl);
	qcc_Var_Init(tl);
	qcc_Front_Init(tl);
}

// Returns 0 or -1, with the messages in tl->sb. The instance takes over sp on both paths, so the
// caller must not free it even after a failure.
int
qcc_CheckSource(struct qcc *tl, struct source *sp)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(sp, QCC_SOURCE_MAGIC);
	if (tl->err) {
		// The instance owns the unit all the same.
		tl->units->push_back(sp);
		return (-1);
	}
	qcc_lex_source(tl, sp, 1);
	if (!tl->err)
		qcc_Parse(tl);
	if (!tl->err)
		qcc_CheckProgram(tl);
	return (tl->err ? -1 : 0);
}
