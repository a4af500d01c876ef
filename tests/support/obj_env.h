// Test bed for objects in real stores: the worker's segments, locks, object
// events and private head (once per process), stores made and opened as
// the worker makes them, and a worker with counters and a log buffer.
#ifndef OBJ_ENV_H
#define OBJ_ENV_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qban.h"
#include "qexp.h"
#include "qhsh.h"
#include "qlck.h"
#include "qobj.h"
#include "qsc.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qwrk.h"

#include "qsl_env.h"
#include "cache/cache_expire.h"
#include "cache/cache_pool.h"
#include "storage/storage.h"

// Set by a test bed that starts expiry itself once its parameters are
// final, since the expiry thread reads them.
static bool objenv_exp_later;

// Expiry starts once per process, whichever test bed gets there first
// (inline, not static: one flag for every translation unit).
inline void
objenv_exp_start(void)
{
	static bool started;

	if (started)
		return;
	started = true;
	EXP_Init();
}

// Stores live to the end of the process; held here so that leak checkers
// see them as reachable. The list itself is never destroyed: the leak check
// runs after static destructors, and once the list is gone its stores
// would count as leaked.
inline std::vector<struct stevedore *> &
objenv_stores(void)
{
	static auto *stores = new std::vector<struct stevedore *>;

	return (*stores);
}

static inline void
objenv_init(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	THR_InitKeys();
	// A test's own parameter block stays the live one.
	struct params *par = cache_param;
	qsl_test_init();
	if (par != nullptr)
		cache_param = par;
	// The defaults of what the layout and the stores read.
	qsl_test_params.fetch_chunksize = 16 * 1024;
	qsl_test_params.fetch_maxchunksize = 256 * 1024 * 1024;
	qsl_test_params.nuke_limit = 50;
	qsl_test_params.lru_interval = 2.0;
	LCK_Init();
	ObjInit();
	// The expiry thread adds its counters under the statistics lock
	// before it first sleeps.
	if (wstat_mtx.priv == nullptr)
		Lck_New(&wstat_mtx, lck_wstat);
	// Others get expiry without its thread: nothing here waits for it.
	if (!objenv_exp_later) {
		exp_no_thread = 1;
		objenv_exp_start();
	}
	HSH_Init(NULL);
	// Published cores go onto the newest ban. The start-up hold stays:
	// no lurker thread runs, tests run its passes themselves.
	BAN_Init();
}

// A store of a kind ("malloc", "debug", "file") with its back-end
// arguments, made and opened as the worker does; it lives to the end of
// the process.
static inline struct stevedore *
objenv_store(const char *kind, const char *ident,
    const std::vector<std::string> &args)
{
	struct stevedore *stv;
	std::vector<char *> av;
	char *qclname;

	objenv_init();
	stv = static_cast<struct stevedore *>(calloc(1, sizeof *stv));
	QCHECK_NN(stv);
	if (!strcmp(kind, "debug"))
		memcpy(stv, &smd_stevedore, sizeof *stv);
	else if (!strcmp(kind, "file"))
		memcpy(stv, &smf_stevedore, sizeof *stv);
	else
		memcpy(stv, &sma_stevedore, sizeof *stv);
	stv->ident = strdup(ident);
	for (const std::string &a : args)
		av.push_back(strdup(a.c_str()));
	av.push_back(nullptr);
	stv->init(stv, (int)args.size(), av.data());
	// The back-ends read their arguments and keep none of them.
	for (char *a : av)
		free(a);
	QCHECK(asprintf(&qclname, "storage.%s", ident) > 0);
	stv->qclname = qclname;
	stv->open(stv);
	objenv_stores().push_back(stv);
	return (stv);
}

// A worker as a thread has it: counters, a private part and a log buffer.
struct objenv_wrk {
	struct worker		wrk[1];
	struct worker_priv	wpriv[1];
	struct QSC_main_wrk	stats[1];
	std::vector<uint32_t>	qslmem;
	struct qsl_log		qsl[1];

	objenv_wrk() {
		objenv_init();
		memset(wrk, 0, sizeof wrk);
		memset(wpriv, 0, sizeof wpriv);
		memset(stats, 0, sizeof stats);
		wrk->magic = WORKER_MAGIC;
		wpriv->magic = WORKER_PRIV_MAGIC;
		wrk->wpriv = wpriv;
		wrk->stats = stats;
		wrk->lastused = 1e9;
		qslmem.assign(16 * 1024, 0);
		QSL_Setup(qsl, qslmem.data(), qslmem.size() * 4);
		qsl->wid.qxid = 1 | QXID_BACKENDMARKER;
		wrk->qsl = qsl;
	}
	objenv_wrk(const objenv_wrk &) = delete;
	objenv_wrk &operator=(const objenv_wrk &) = delete;
};

// A busy private object in a store, with room for variable attributes.
static inline struct objcore *
objenv_private(struct worker *wrk, const struct stevedore *stv,
    unsigned room = 256)
{
	struct objcore *oc = HSH_Private(wrk);

	QCHECK(STV_NewObject(wrk, oc, stv, room) == 1);
	return (oc);
}

#endif // OBJ_ENV_H
