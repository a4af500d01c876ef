// Test bed for the directors module, called in-process: a loaded fixture
// program that owns the directors, leaves whose health the test sets, the
// CLI context of qcl_init, fetch and request contexts with their own logs,
// and the listing of a director as backend.list asks for it.
#ifndef DIRECTORS_ENV_H
#define DIRECTORS_ENV_H

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbo.h"
#include "qcl.h"
#include "qlck.h"
#include "qrnd.h"
#include "qrt.h"
#include "qsb.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"
#include "director_env.h"
#include "qcl_env.h"
#include "qrt_env.h"

extern "C" {
#include "qmod_directors_if.h"
}

// A leaf whose health the test sets; other threads read it.
struct dleaf {
	unsigned	healthy = 1;
	qtim_real	changed = 0.;

	void set(unsigned h) {
		__atomic_store_n(&healthy, h, __ATOMIC_RELAXED);
	}
};

static inline QCL_BOOL
dleaf_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d, qtim_real *changed)
{
	const struct dleaf *l = static_cast<const struct dleaf *>(d->priv);

	(void)ctx;
	if (changed != NULL)
		*changed = l->changed;
	return (__atomic_load_n(&l->healthy, __ATOMIC_RELAXED));
}

static const struct qdi_methods dleaf_methods = {
	QDI_METHODS_MAGIC, "leaf", NULL, dleaf_healthy, NULL, NULL, NULL,
	NULL, NULL, NULL, NULL, NULL, NULL
};

// The context qcl_init runs with: the CLI's, with a message buffer for
// failures and the CLI task's slots, whose end applies queued changes.
struct init_ctx {
	struct qrt_ctx	*ctx;
	std::string	msg;

	explicit init_ctx(struct qcl *prog, unsigned method = QCL_MET_INIT) {
		ctx = QCL_Get_CliCtx(1);
		ctx->qcl = prog;
		ctx->method = method;
		QCL_TaskEnter(&cli_task_privs);
	}
	// Ends the task; the failure message, "" when none.
	std::string end() {
		if (ctx == NULL)
			return (msg);
		unsigned h = ctx->qpi->handling;
		if (h != 0 && h != QCL_RET_FAIL)
			ctx->qpi->handling = 0;
		QCL_TaskLeave(ctx, &cli_task_privs);
		struct qsb *m = QCL_Rel_CliCtx(&ctx);
		msg = m != NULL ? QSB_data(m) : "";
		if (m != NULL)
			QSB_destroy(&m);
		ctx = NULL;
		while (!msg.empty() && msg.back() == '\n')
			msg.pop_back();
		return (msg);
	}
	~init_ctx() { (void)end(); }
	operator const struct qrt_ctx *() const { return (ctx); }
};

// A fetch or request task of its own, with a log buffer the test reads.
struct task_ctx {
	std::unique_ptr<qrt_env>	env = std::make_unique<qrt_env>();
	struct qrt_ctx			ctx;
	struct qsl_log			*log;
	struct qrt_privs		*privs;
	bool				ended = false;

	explicit task_ctx(unsigned method = QCL_MET_BACKEND_FETCH,
	    qtim_real now = 1000.) {
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		// The bed's messages are markers, not records: none here.
		env->req->http = env->req->resp = NULL;
		env->bo->bereq = env->bo->beresp = NULL;
		if (method & (QCL_MET_TASK_B)) {
			QCL_Bo2Ctx(&ctx, env->bo.get());
			log = env->bo->qsl;
			privs = env->bo->privs;
		} else {
			QCL_Req2Ctx(&ctx, env->req.get());
			log = env->req->qsl;
			privs = env->req->privs;
			if (method == QCL_MET_PIPE) {
				// In pipe the slots are the request's and the
				// log is the fetch's.
				ctx.bo = env->bo.get();
				ctx.qsl = env->bo->qsl;
				log = env->bo->qsl;
			}
		}
		ctx.method = method;
		ctx.now = now;
		QCL_TaskEnter(privs);
	}
	// Ends the task: slots' cleanups run (queued shard changes apply).
	void end() {
		if (ended)
			return;
		ended = true;
		if (ctx.qpi->handling != 0 && ctx.qpi->handling != QCL_RET_FAIL)
			ctx.qpi->handling = 0;
		QCL_TaskLeave(&ctx, privs);
	}
	~task_ctx() { end(); }
	operator const struct qrt_ctx *() const { return (&ctx); }

	// Records of one tag in the buffer, in order.
	std::vector<std::string> texts(unsigned tag) const {
		std::vector<std::string> v;

		for (const qrt_logrec &r : qrt_buffered(log))
			if (r.tag == tag)
				v.push_back(r.text);
		return (v);
	}
	// The failure of the call, "" when none; taken back.
	std::string failure() {
		return (qrt_failure(ctx.qpi, log));
	}
	void clear_log() { log->wlp = log->wlb; }
};

// The repeatable generator wants its lock hooks set, as the worker sets
// them.
static pthread_mutex_t dir_rnd_mtx = PTHREAD_MUTEX_INITIALIZER;

static inline void
dir_rnd_init(void)
{
	if (QRND_Lock != NULL)
		return;
	QRND_Lock = [] { (void)pthread_mutex_lock(&dir_rnd_mtx); };
	QRND_Unlock = [] { (void)pthread_mutex_unlock(&dir_rnd_mtx); };
}

// The fixture program loaded and active, for programs without the test
// bed; null when it does not load.
static inline struct qcl *
dir_load_fixture(void)
{
	qcl_env_init();
	dir_rnd_init();
	if (qcl_cmd("qcl.load dp " + qcl_fixture_path("good") +
	    " 1auto").status != 200 || qcl_cmd("qcl.use dp").status != 200)
		return (NULL);
	return (qcl_named("dp"));
}

// The directors' bed with leaves whose health the test sets.
class DirectorsBed : public DirectorBed {
protected:
	std::vector<std::unique_ptr<dleaf>> leaves;

	void SetUp() override {
		dir_rnd_init();
		DirectorBed::SetUp();
	}

	// A leaf of the program, healthy, deleted when the test ends.
	QCL_BACKEND leaf(const char *name, dleaf **lp = nullptr) {
		leaves.push_back(std::make_unique<dleaf>());
		if (lp != nullptr)
			*lp = leaves.back().get();
		// add() hands its record on as the private pointer only.
		return (add(&dleaf_methods, reinterpret_cast<struct tdir *>(
		    leaves.back().get()), name));
	}
};

static inline const struct qdi_methods *
dir_methods(QCL_BACKEND d)
{
	return (d->qdir->methods);
}

// What a director's list method writes for these flags.
static inline std::string
dir_list(QCL_BACKEND d, int pflag, int jflag, qtim_real now = NAN)
{
	struct qrt_ctx *ctx = QCL_Get_CliCtx(0);

	if (!isnan(now))
		ctx->now = now;
	struct qsb *qsb = QSB_new_auto();
	std::string s;

	dir_methods(d)->list(ctx, d, qsb, pflag, jflag);
	QCHECK_Z(QSB_finish(qsb));
	s = QSB_data(qsb);
	QSB_destroy(&qsb);
	QCHECK(QCL_Rel_CliCtx(&ctx) == NULL);
	return (s);
}

// The director a fetch would resolve this one to, one step.
static inline QCL_BACKEND
dir_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	return (dir_methods(d)->resolve(ctx, d));
}

static inline const char *
dname(QCL_BACKEND d)
{
	return (d != NULL ? d->qcl_name : "(null)");
}

// A director's entry as backend.list -j writes it around its list method.
static inline std::string
dir_list_json(QCL_BACKEND d, qtim_real now = NAN)
{
	return ("{\"" + std::string(d->qcl_name) + "\": {\n\"type\": \"" +
	    dir_methods(d)->type + "\",\n\"probe_message\": " +
	    dir_list(d, 0, 1, now) + ",\n\"probe_details\": " +
	    dir_list(d, 1, 1, now) + "\"last_change\": 1.000\n}}");
}

// Python's json module's verdict on a text: "" when it parses.
static inline std::string
py_json_error(const std::string &text)
{
	char path[] = "/tmp/dirjson.XXXXXX";
	int fd = mkstemp(path);
	std::string out;
	char buf[512];

	if (fd < 0)
		return ("mkstemp failed");
	if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
		out = "write failed";
	close(fd);
	std::string cmd = "/usr/bin/python3 -c 'import json,sys; "
	    "json.load(open(sys.argv[1]))' " + std::string(path) + " 2>&1";
	FILE *f = popen(cmd.c_str(), "r");
	while (f != NULL && fgets(buf, sizeof buf, f) != NULL)
		out += buf;
	if (f == NULL || pclose(f) != 0)
		out += " (python3 json refused it)";
	unlink(path);
	return (out);
}

#endif /* DIRECTORS_ENV_H */
