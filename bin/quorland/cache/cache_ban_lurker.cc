// The ban lurker: one thread that applies the bans needing no request to
// cached objects in the background, completes them and frees the oldest
// bans nobody refers to any more.
//
// It holds ban_mtx while it needs an object's head lock, against the
// usual order, so it only ever tries that lock; objects held elsewhere go
// behind a retry marker and are tried again after the others.
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "qas.h"
#include "qhsh.h"
#include "qsc.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"
#include "qxid.h"

#include "cache/cache_ban.h"
#include "cache/cache_par.h"

static unsigned ban_generation;
static unsigned ban_batch;

// Markers on the object list of the ban being worked through: zero but
// for the magic, which every entry of such a list must pass.
static struct objcore oc_mark_cnt, oc_mark_end;
static const bool ban_marks_made = [] {
	oc_mark_cnt.magic = OBJCORE_MAGIC;
	oc_mark_end.magic = OBJCORE_MAGIC;
	return (true);
}();

// The most a pass waits for the next ban to come of age.
static const double ban_lurker_maxwait = 49.62;

void
ban_kick_lurker(void)
{
	Lck_AssertOwned(&ban_mtx);
	__atomic_store_n(&ban_generation, ban_generation + 1,
	    __ATOMIC_RELAXED);
	if (pthread_cond_signal(&ban_lurker_cond) != 0)
		QWRONG("pthread_cond_signal(&ban_lurker_cond) failed");
}

void
ban_cleantail(struct banhead_s *obans)
{
	struct banhead_s freelist = QTAILQ_HEAD_INITIALIZER(freelist);
	struct ban *b, *bt, *bt2;

	// Only the newest: it is never freed. Insertion at the head leaves
	// the newest ban's link alone, and only this thread unlinks bans.
	if (QTAILQ_NEXT(ban_start_load(), list) == NULL)
		return;

	Lck_Lock(&ban_mtx);
	while (1) {
		b = QTAILQ_LAST(&ban_head, banhead_s);
		if (b == QTAILQ_FIRST(&ban_head) || ban_refs(b) != 0)
			break;
		QCHECK(QTAILQ_EMPTY(&b->objcore));
		if (b->flags & BANS_FLAG_COMPLETED)
			QSC_C_main->bans_completed--;
		if (b->flags & BANS_FLAG_OBJ)
			QSC_C_main->bans_obj--;
		if (b->flags & BANS_FLAG_REQ)
			QSC_C_main->bans_req--;
		QSC_C_main->bans--;
		QSC_C_main->bans_deleted++;
		QTAILQ_REMOVE(&ban_head, b, list);
		QTAILQ_INSERT_TAIL(&freelist, b, list);
		bans_persisted_fragmentation += ban_len(b->spec);
		QSC_C_main->bans_persisted_fragmentation =
		    bans_persisted_fragmentation;
		ban_info_drop(b->spec, ban_len(b->spec));
	}
	Lck_Unlock(&ban_mtx);

	// Both lists run newest to oldest: each search goes on from the ban
	// found before.
	if (obans != NULL) {
		bt = QTAILQ_FIRST(&freelist);
		while ((b = QTAILQ_LAST(obans, banhead_s)) != NULL) {
			for (bt2 = bt; bt2 != NULL && bt2 != b;
			    bt2 = QTAILQ_NEXT(bt2, list))
				continue;
			if (bt2 == NULL)
				break;
			QTAILQ_REMOVE(obans, b, l_list);
			bt = bt2;
		}
	}

	QTAILQ_FOREACH_SAFE(b, &freelist, list, bt) {
		QTAILQ_REMOVE(&freelist, b, list);
		BAN_Free(b);
	}
}

// The next object of bt to test, referenced, or null when none is left.
static struct objcore *
ban_lurker_getfirst(struct qsl_log *qsl, struct ban *bt)
{
	struct objhead *oh;
	struct objcore *oc, *noc;
	int move_oc = 1, locked;

	Lck_Lock(&ban_mtx);
	oc = QTAILQ_FIRST(&bt->objcore);
	while (1) {
		QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
		if (oc == &oc_mark_cnt) {
			if (QTAILQ_NEXT(oc, ban_list) == &oc_mark_end) {
				QTAILQ_REMOVE(&bt->objcore, &oc_mark_cnt,
				    ban_list);
				QTAILQ_REMOVE(&bt->objcore, &oc_mark_end,
				    ban_list);
				Lck_Unlock(&ban_mtx);
				return (NULL);
			}
			oc = QTAILQ_NEXT(oc, ban_list);
			QCHECK_NN(oc);
			QCHECK(oc != &oc_mark_cnt);
			move_oc = 0;
			continue;
		}
		if (oc == &oc_mark_end) {
			QCHECK(!move_oc);
			QSC_C_main->bans_lurker_contention++;
			Lck_Unlock(&ban_mtx);
			QSL_Flush(qsl, 0);
			QTIM_sleep(PAR(ban_lurker_holdoff));
			Lck_Lock(&ban_mtx);
			oc = QTAILQ_FIRST(&bt->objcore);
			QCHECK(oc == &oc_mark_cnt);
			continue;
		}
		oh = oc->objhead;
		QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
		noc = QTAILQ_NEXT(oc, ban_list);
		locked = !Lck_Trylock(&oh->mtx);
		if (!locked || (oc_flags(oc) & OC_F_BUSY)) {
			// Held elsewhere or busy: retried after the others.
			if (locked)
				Lck_Unlock(&oh->mtx);
			if (move_oc) {
				QTAILQ_REMOVE(&bt->objcore, oc, ban_list);
				QTAILQ_INSERT_BEFORE(&oc_mark_end, oc,
				    ban_list);
			}
			oc = noc;
			continue;
		}
		if (oc_refcnt(oc) == 0 ||
		    (oc_flags(oc) & (OC_F_FAILED | OC_F_DYING))) {
			// Being freed, or going: BAN_DestroyObj will find no
			// ban.
			QTAILQ_REMOVE(&bt->objcore, oc, ban_list);
			oc_ban_store(oc, NULL);
			ban_refs_add(bt, -1);
			Lck_Unlock(&oh->mtx);
			oc = noc;
			continue;
		}
		oc_refcnt_store(oc, oc_refcnt(oc) + 1);
		QTAILQ_REMOVE(&bt->objcore, oc, ban_list);
		QTAILQ_INSERT_TAIL(&bt->objcore, oc, ban_list);
		Lck_Unlock(&oh->mtx);
		Lck_Unlock(&ban_mtx);
		return (oc);
	}
}

struct lurk_counts {
	uint64_t	tested;
	uint64_t	tested_tests;
	uint64_t	lok;
	uint64_t	lokc;
};

// ban_mtx held.
static void
ban_lurker_addcounts(struct lurk_counts *c)
{
	QSC_C_main->bans_lurker_tested += c->tested;
	QSC_C_main->bans_lurker_tests_tested += c->tested_tests;
	QSC_C_main->bans_lurker_obj_killed += c->lok;
	QSC_C_main->bans_lurker_obj_killed_cutoff += c->lokc;
	*c = lurk_counts{};
}

static void
ban_lurker_test_ban(struct worker *wrk, struct qsl_log *qsl, struct ban *bt,
    struct banhead_s *obans, struct ban *bd, int kill)
{
	struct ban *bl, *bln;
	struct objcore *oc;
	struct lurk_counts c = {};
	unsigned tests;
	int i;

	Lck_Lock(&ban_mtx);
	if (QTAILQ_EMPTY(&bt->objcore)) {
		Lck_Unlock(&ban_mtx);
		return;
	}
	QTAILQ_INSERT_TAIL(&bt->objcore, &oc_mark_cnt, ban_list);
	QTAILQ_INSERT_TAIL(&bt->objcore, &oc_mark_end, ban_list);
	Lck_Unlock(&ban_mtx);

	while (1) {
		if (++ban_batch > PAR(ban_lurker_batch)) {
			QTIM_sleep(PAR(ban_lurker_sleep));
			ban_batch = 0;
		}
		oc = ban_lurker_getfirst(qsl, bt);
		if (oc == NULL) {
			if (c.lokc != 0 || c.tested != 0) {
				Lck_Lock(&ban_mtx);
				ban_lurker_addcounts(&c);
				Lck_Unlock(&ban_mtx);
			}
			QCHECK(c.tested_tests == 0 || c.tested != 0);
			return;
		}
		i = 0;
		QTAILQ_FOREACH_REVERSE_SAFE(bl, obans, banhead_s, l_list,
		    bln) {
			if (oc_ban(oc) != bt)
				break;
			if (ban_completed(bl)) {
				QTAILQ_REMOVE(obans, bl, l_list);
				continue;
			}
			if (kill) {
				QSLb(qsl, SLT_ExpBan,
				    "%ju killed for lurker cutoff",
				    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)));
				c.lokc++;
				i = 1;
				break;
			}
			QCHECK(!(ban_flags(bl) & BANS_FLAG_REQ));
			tests = 0;
			i = ban_evaluate(wrk, bl->spec, bl->tests_len, oc,
			    NULL, &tests, qsl);
			c.tested++;
			c.tested_tests += tests;
			if (i) {
				QSLb(qsl, SLT_ExpBan, "%ju banned by lurker",
				    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)));
				c.lok++;
				break;
			}
		}
		if (i) {
			HSH_Kill(oc);
		} else if (oc_ban(oc) == bt) {
			Lck_Lock(&ban_mtx);
			ban_lurker_addcounts(&c);
			if (oc->ban == bt && bt != bd) {
				ban_move_core(oc, bd);
				Lck_Unlock(&ban_mtx);
				ObjSendEvent(wrk, oc, OBJ_EV_BAN);
			} else {
				Lck_Unlock(&ban_mtx);
			}
		}
		(void)HSH_DerefObjCore(wrk, &oc, 0);
	}
}

double
ban_lurker_work(struct worker *wrk, struct qsl_log *qsl)
{
	struct banhead_s obans = QTAILQ_HEAD_INITIALIZER(obans);
	struct ban *b, *bd = NULL;
	double d, dt, n;
	unsigned count = 0, cutoff;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	if (PAR(ban_lurker_sleep) == 0.0) {
		ban_cleantail(NULL);
		return (ban_lurker_maxwait);
	}
	cutoff = PAR(ban_cutoff);
	if (cutoff == 0)
		cutoff = UINT32_MAX;

	Lck_Lock(&ban_mtx);
	b = ban_start;
	Lck_Unlock(&ban_mtx);
	d = QTIM_real() - PAR(ban_lurker_age);
	dt = ban_lurker_maxwait;

	for (; b != NULL; b = QTAILQ_NEXT(b, list), count++) {
		QCHECK_OBJ(b, BAN_MAGIC);
		if (bd != NULL)
			ban_lurker_test_ban(wrk, qsl, b, &obans, bd,
			    count > cutoff);
		if (ban_completed(b))
			continue;
		if ((ban_flags(b) & BANS_FLAG_REQ) && count <= cutoff) {
			// Objects below a request ban are tested against
			// the bans above it but stay under it, for a lookup:
			// each is its own destination.
			if (bd != NULL)
				bd = QTAILQ_NEXT(b, list);
			continue;
		}
		n = ban_time(b->spec) - d;
		if (n < 0) {
			QTAILQ_INSERT_TAIL(&obans, b, l_list);
			if (bd == NULL)
				bd = b;
		} else if (n < dt) {
			dt = n;
		}
	}

	ban_cleantail(&obans);

	if (!QTAILQ_EMPTY(&obans)) {
		Lck_Lock(&ban_mtx);
		QTAILQ_FOREACH(b, &obans, l_list)
			ban_mark_completed(b);
		Lck_Unlock(&ban_mtx);
	}
	return (dt);
}

void *
ban_lurker(struct worker *wrk, void *priv)
{
	struct qsl_log qsl[1];
	double dt;
	unsigned gen;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK(priv == NULL);
	QSL_Setup(qsl, NULL, 0);
	// Whatever the thread's calls log goes into its own buffer too.
	wrk->qsl = qsl;
	// One more than the current count: the first pass is never
	// followed by a wait.
	gen = __atomic_load_n(&ban_generation, __ATOMIC_RELAXED) + 1;

	while (!ban_shutdown.load()) {
		dt = ban_lurker_work(wrk, qsl);
		if (DO_DEBUG(DBG_LURKER))
			QSLb(qsl, SLT_Debug, "lurker: sleep = %lf", dt);
		Lck_Lock(&ban_mtx);
		if (gen == ban_generation) {
			Pool_Sumstat(wrk);
			(void)Lck_CondWaitTimeout(&ban_lurker_cond, &ban_mtx,
			    dt);
			ban_batch = 0;
		}
		gen = ban_generation;
		Lck_Unlock(&ban_mtx);
	}
	QSL_Flush(qsl, 0);
	wrk->qsl = NULL;
	free(qsl->wlb);
	return (NULL);
}
