// Test bed for directors: a warm, active fixture program whose directors
// are of kinds the tests make up (a leaf that counts its calls, a kind
// that resolves to another director), a fetch context with a log of its
// own, and the records that log holds.
#ifndef DIRECTOR_ENV_H
#define DIRECTOR_ENV_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "qbo.h"
#include "qdi.h"
#include "qreq.h"
#include "qses.h"
#include "qwrk.h"

#include "support/qcl/qcl_env.h"

// What one test director does and what was asked of it.
struct tdir {
	QCL_BACKEND		next = nullptr;	// what resolve returns
	int			hdrs_ret = 0;
	unsigned		healthy = 1;
	qtim_real		probe_changed = 0.;
	std::string		summary;	// list, pflag 0
	std::string		jsummary;	// list, pflag 0, jflag 1
	std::string		details;	// list, pflag 1
	unsigned		n_resolve = 0, n_hdrs = 0, n_finish = 0;
	unsigned		n_healthy = 0, n_pipe = 0;
	struct qrt_ctx		last_ctx{};	// a copy: the layer's is gone
};

static inline struct tdir *
td_of(QCL_BACKEND d)
{
	return (static_cast<struct tdir *>(d->priv));
}

static inline QCL_BACKEND
td_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	td_of(d)->n_resolve++;
	td_of(d)->last_ctx = *ctx;
	return (td_of(d)->next);
}

static inline int
td_gethdrs(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct tdir *t = td_of(d);

	t->n_hdrs++;
	t->last_ctx = *ctx;
	// The state the layer promised before asking.
	QCHECK(ctx->bo->director_state == DIR_S_HDRS);
	QCHECK(ctx->bo->director_resp == d);
	return (t->hdrs_ret);
}

static inline void
td_finish(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	td_of(d)->n_finish++;
	td_of(d)->last_ctx = *ctx;
}

// Stands for the address the leaf would have connected to.
static const char td_addr[] = "addr";

static inline QCL_IP
td_getip(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	td_of(d)->last_ctx = *ctx;
	return (reinterpret_cast<QCL_IP>(td_addr));
}

static inline const struct stream_close *
td_pipe(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	td_of(d)->n_pipe++;
	td_of(d)->last_ctx = *ctx;
	return (SC_REM_CLOSE);
}

static inline QCL_BOOL
td_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d, qtim_real *changed)
{
	(void)ctx;
	// Fetch threads may ask at the same time.
	__atomic_fetch_add(&td_of(d)->n_healthy, 1U, __ATOMIC_RELAXED);
	if (changed != NULL)
		*changed = td_of(d)->probe_changed;
	return (td_of(d)->healthy);
}

static inline void
td_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb, int pflag,
    int jflag)
{
	(void)ctx;
	if (jflag && pflag)
		QSB_printf(qsb, "{\"details\": \"%s\"},\n",
		    td_of(d)->details.c_str());
	else if (jflag)
		QSB_cat(qsb, td_of(d)->jsummary.c_str());
	else
		QSB_cat(qsb, pflag ? td_of(d)->details.c_str() :
		    td_of(d)->summary.c_str());
}

static inline void
td_panic(QCL_BACKEND d, struct qsb *qsb)
{
	QSB_printf(qsb, "hdrs = %u,\n", td_of(d)->n_hdrs);
}

// A leaf that can do everything, one that judges its own health and does
// nothing else a listing would use, one with nothing of the kind, and a
// director that resolves to another.
static const struct qdi_methods td_full = {
	QDI_METHODS_MAGIC, "full", td_pipe, td_healthy, NULL, td_gethdrs,
	td_getip, td_finish, NULL, NULL, NULL, td_panic, td_list
};
static const struct qdi_methods td_probed = {
	QDI_METHODS_MAGIC, "probed", NULL, td_healthy, NULL, td_gethdrs,
	NULL, td_finish, NULL, NULL, NULL, NULL, NULL
};
static const struct qdi_methods td_plain = {
	QDI_METHODS_MAGIC, "plain", NULL, NULL, NULL, td_gethdrs, NULL,
	td_finish, NULL, NULL, NULL, NULL, NULL
};
static const struct qdi_methods td_resolver = {
	QDI_METHODS_MAGIC, "resolver", NULL, NULL, td_resolve, NULL, NULL,
	NULL, NULL, NULL, NULL, NULL, NULL
};

// A fetch context with only what the director layer reads: its worker,
// log and requested and answering directors.
struct td_fetch {
	struct worker	wrk{};
	struct rerazad	*bo;
	std::vector<uint32_t> logbuf = std::vector<uint32_t>(4096);

	td_fetch() {
		wrk.magic = WORKER_MAGIC;
		bo = static_cast<struct rerazad *>(calloc(1, sizeof *bo));
		QCHECK_NN(bo);
		bo->magic = RERAZAD_MAGIC;
		bo->wrk = &wrk;
		QSL_Setup(bo->qsl, logbuf.data(), logbuf.size() * 4);
	}
	~td_fetch() {
		QRT_Assign_Backend(&bo->director_req, NULL);
		QRT_Assign_Backend(&bo->director_resp, NULL);
		free(bo);
	}
	std::vector<std::string> texts(enum QSL_tag_e tag) const {
		std::vector<std::string> v;

		for (const uint32_t *p = bo->qsl->wlb; p < bo->qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p)))
			if (QSL_TAG(p) == tag)
				v.push_back(QSL_DATA(p));
		return (v);
	}
};

class DirectorBed : public ::testing::Test {
protected:
	struct qcl		*prog = nullptr;
	std::vector<QCL_BACKEND> made;

	void SetUp() override {
		qcl_env_init();
		ASSERT_EQ(200u, qcl_cmd("qcl.load dp " +
		    qcl_fixture_path("good") + " 1auto").status);
		ASSERT_EQ(200u, qcl_cmd("qcl.use dp").status);
		prog = qcl_named("dp");
		ASSERT_NE(nullptr, prog);
	}
	void TearDown() override {
		for (QCL_BACKEND &d : made)
			QRT_DelDirector(&d);
		Lck_Lock(&qcl_mtx);
		qcl_active_set(NULL);
		Lck_Unlock(&qcl_mtx);
		EXPECT_EQ(200u, qcl_cmd("qcl.state dp 0").status);
		EXPECT_EQ(200u, qcl_cmd("qcl.discard dp").status);
		QCL_Poll();
		EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	}

	// A director of the program, deleted when the test ends.
	QCL_BACKEND add(const struct qdi_methods *m, struct tdir *t,
	    const char *name) {
		struct qrt_ctx *ctx = QCL_Get_CliCtx(1);

		ctx->qcl = prog;
		QCL_BACKEND d = QRT_AddDirector(ctx, m, t, "%s", name);
		struct qsb *msg = QCL_Rel_CliCtx(&ctx);
		QSB_destroy(&msg);
		QCHECK_NN(d);
		made.push_back(d);
		return (d);
	}
};

#endif /* DIRECTOR_ENV_H */
