// Worker threads using whatever program is active, taking and dropping
// busy references and adding and deleting directors, while the CLI thread
// loads, activates, cools and discards one program after another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qwrk.h"

#include "support/qcl/qcl_env.h"

namespace {

const unsigned NTHREADS = 8;
const unsigned NPROGRAMS = 50;

// One dynamic director's life as its events tell it.
struct dir_life {
	std::atomic<unsigned>	warm{0};
	std::atomic<unsigned>	cold{0};
	std::atomic<unsigned>	cold_before_warm{0};
	std::atomic<unsigned>	destroyed{0};
};

void
life_event(QCL_BACKEND d, enum qcl_event_e ev)
{
	auto *l = static_cast<dir_life *>(d->priv);

	if (ev == QCL_EVENT_WARM)
		l->warm++;
	if (ev == QCL_EVENT_COLD) {
		if (l->warm.load() == 0)
			l->cold_before_warm++;
		l->cold++;
	}
}

void
life_destroy(QCL_BACKEND d)
{
	static_cast<dir_life *>(d->priv)->destroyed++;
}

const struct qdi_methods life_methods = {
	QDI_METHODS_MAGIC, "life", NULL, NULL, NULL, NULL, NULL, NULL,
	life_event, NULL, life_destroy, NULL, NULL
};

struct tally {
	std::atomic<unsigned long>	loops{0};
	std::atomic<unsigned long>	dirs{0};
	std::atomic<unsigned long>	bad{0};
};

void
worker_loop(unsigned no, std::atomic<bool> *stop, tally *t)
{
	struct worker_priv wpriv;
	struct worker wrk;
	struct qcl *req = NULL, *second;
	struct qrt_ctx ctx;

	memset(&wpriv, 0, sizeof wpriv);
	wpriv.magic = WORKER_PRIV_MAGIC;
	memset(&wrk, 0, sizeof wrk);
	wrk.magic = WORKER_MAGIC;
	wrk.wpriv = &wpriv;

	for (unsigned long n = 0; !stop->load(); n++) {
		// A request takes over the thread's cached reference.
		req = wpriv.qcl;
		wpriv.qcl = NULL;
		QCL_Refresh(&req);

		// A second task on the same program.
		second = req;
		QCL_Ref(second);
		QCL_Rel(&second);

		// A director of the program for the length of the task.
		dir_life life;
		QINIT_OBJ(&ctx, QRT_CTX_MAGIC);
		ctx.qcl = req;
		QCL_BACKEND d = QRT_AddDirector(&ctx, &life_methods, &life,
		    "t%u_%lu", no, n);
		if (d == NULL || life.warm.load() != 1 ||
		    life.cold.load() != 0)
			t->bad++;
		if (d != NULL) {
			QRT_DelDirector(&d);
			if (life.warm.load() != 1 || life.cold.load() != 1 ||
			    life.cold_before_warm.load() != 0 ||
			    life.destroyed.load() != 1)
				t->bad++;
			t->dirs++;
		}

		QCL_Recache(&wrk, &req);
		t->loops++;
	}
	if (wpriv.qcl != NULL)
		QCL_Rel(&wpriv.qcl);
}

TEST(LoadedThreads, ProgramsCycleUnderLoad)
{
	qcl_env_init();

	// One copy of the fixture per program: a file is loaded once at a
	// time, and each copy keeps its own counters.
	std::vector<std::string> files;
	for (unsigned i = 0; i < NPROGRAMS; i++) {
		std::string f = qsl_test_dir + "/prog" + std::to_string(i) +
		    ".so";
		std::string cmd = "cp '" + qcl_fixture_path("good") + "' '" +
		    f + "'";
		ASSERT_EQ(0, system(cmd.c_str()));
		files.push_back(f);
	}
	std::vector<void *> handles(NPROGRAMS, nullptr);

	auto load = [&](unsigned i) {
		qcl_reply r = qcl_cmd("qcl.load p" + std::to_string(i) + " " +
		    files[i] + " 1auto");
		ASSERT_EQ(200u, r.status) << r.body;
		// Our own handle keeps the counters readable after unloading.
		handles[i] = dlopen(files[i].c_str(), RTLD_NOW | RTLD_NOLOAD);
		ASSERT_NE(nullptr, handles[i]);
		ASSERT_EQ(200u, qcl_cmd("qcl.use p" + std::to_string(i)).status);
	};

	load(0);
	std::atomic<bool> stop{false};
	tally t;
	std::vector<std::thread> threads;
	for (unsigned u = 0; u < NTHREADS; u++)
		threads.emplace_back(worker_loop, u, &stop, &t);

	for (unsigned i = 1; i < NPROGRAMS; i++) {
		load(i);
		std::string old = "p" + std::to_string(i - 1);
		EXPECT_EQ(200u, qcl_cmd("qcl.state " + old + " 0auto").status);
		EXPECT_EQ(200u, qcl_cmd("qcl.discard " + old).status);
		EXPECT_EQ(200u, qcl_cmd("qcl.list").status);
	}
	// Let every thread run a few rounds on the last program.
	unsigned long seen = t.loops.load();
	while (t.loops.load() < seen + 10 * NTHREADS)
		std::this_thread::yield();
	stop = true;
	for (auto &th : threads)
		th.join();

	// The polls before the next commands finish what the users held up.
	EXPECT_EQ(200u, qcl_cmd("qcl.list").status);
	EXPECT_EQ(200u, qcl_cmd("qcl.list").status);

	EXPECT_EQ(0u, t.bad.load());
	EXPECT_GT(t.dirs.load(), 0u);
	struct qcl *last = QTAILQ_FIRST(&qcl_head);
	ASSERT_NE(nullptr, last);
	EXPECT_EQ(nullptr, QTAILQ_NEXT(last, list));
	EXPECT_STREQ(("p" + std::to_string(NPROGRAMS - 1)).c_str(),
	    last->loaded_name);
	EXPECT_EQ(0u, last->busy);
	EXPECT_EQ(1u, qcl_counter(&QSC_main::n_qcl));
	EXPECT_EQ(1u, qcl_counter(&QSC_main::n_qcl_avail));
	EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl_discard));

	for (unsigned i = 0; i < NPROGRAMS; i++) {
		SCOPED_TRACE(i);
		auto *f = static_cast<struct qcl_fixture *>(dlsym(handles[i],
		    "qcl_fixture"));
		ASSERT_NE(nullptr, f);
		bool retired = i + 1 < NPROGRAMS;
		EXPECT_EQ(1u, f->events[QCL_EVENT_LOAD]);
		EXPECT_EQ(1u, f->events[QCL_EVENT_WARM]);
		EXPECT_EQ(retired ? 1u : 0u, f->events[QCL_EVENT_COLD]);
		EXPECT_EQ(retired ? 1u : 0u, f->events[QCL_EVENT_DISCARD]);
		// Its static director: warm, then cold, then discarded.
		EXPECT_EQ(retired ? "LWwcCDdx" : "LWw",
		    std::string(f->seq, f->nseq));
	}

	Lck_Lock(&qcl_mtx);
	qcl_active_set(NULL);
	Lck_Unlock(&qcl_mtx);
	qcl_cmd("qcl.state " + std::string(last->loaded_name) + " 0");
	qcl_cmd("qcl.discard p" + std::to_string(NPROGRAMS - 1));
	EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	for (void *h : handles)
		EXPECT_EQ(0, dlclose(h));
}

} // namespace
