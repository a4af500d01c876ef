// What a request pays for its program when its thread's cached reference is
// current (QCL_Refresh plus QCL_Recache), as a ratio to one lock and unlock
// of an uncontended counted lock, with 1 and with 8 threads at once.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qas.h"
#include "qcl.h"
#include "qlck.h"
#include "qmgt.h"
#include "qsl.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"

namespace {

const long ROUNDS = 2000000;

struct params bench_params;
struct QCL_conf bench_conf;
struct qcl bench_qcl;
char bench_name[] = "bench";

double
per_op(const std::chrono::steady_clock::time_point &t0, long n)
{
	std::chrono::duration<double, std::nano> d =
	    std::chrono::steady_clock::now() - t0;
	return (d.count() / (double)n);
}

// Nanoseconds per round of the cached-reference path.
double
run_refs(void)
{
	struct worker_priv wpriv;
	struct worker wrk;
	struct qcl *req = NULL;

	memset(&wpriv, 0, sizeof wpriv);
	wpriv.magic = WORKER_PRIV_MAGIC;
	memset(&wrk, 0, sizeof wrk);
	wrk.magic = WORKER_MAGIC;
	wrk.wpriv = &wpriv;
	// The first request of the thread moves the reference into its cache.
	QCL_Refresh(&req);
	QCL_Recache(&wrk, &req);

	auto t0 = std::chrono::steady_clock::now();
	for (long i = 0; i < ROUNDS; i++) {
		req = wpriv.qcl;
		wpriv.qcl = NULL;
		QCL_Refresh(&req);
		QCL_Recache(&wrk, &req);
	}
	double r = per_op(t0, ROUNDS);
	QCL_Rel(&wpriv.qcl);
	return (r);
}

// Nanoseconds per lock and unlock of a lock only this thread uses.
double
run_lock(void)
{
	struct lock l;

	memset(&l, 0, sizeof l);
	Lck_New(&l, lck_qcl);
	auto t0 = std::chrono::steady_clock::now();
	for (long i = 0; i < ROUNDS; i++) {
		Lck_Lock(&l);
		Lck_Unlock(&l);
	}
	double r = per_op(t0, ROUNDS);
	Lck_Delete(&l);
	return (r);
}

double
in_threads(unsigned n, double (*f)(void))
{
	std::vector<std::thread> th;
	std::vector<double> r(n);
	double sum = 0;

	for (unsigned u = 0; u < n; u++)
		th.emplace_back([&r, u, f] { r[u] = f(); });
	for (auto &t : th)
		t.join();
	for (double v : r)
		sum += v;
	return (sum / n);
}

} // namespace

int
main(void)
{
	char tmpl[] = "/tmp/qcl_bench.XXXXXX";

	if (mkdtemp(tmpl) == NULL)
		return (1);
	bench_params.qsl_space = 1024 * 1024;
	bench_params.qsl_buffer = 16 * 1024;
	bench_params.qsl_reclen = 255;
	bench_params.workspace_client = 96 * 1024;
	cache_param = &bench_params;
	heritage.qsm_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
	QCHECK(heritage.qsm_fd > 0);
	QSM_Init();
	LCK_Init();
	cli_thread = pthread_self();
	QCL_Init();

	// An active program as qcl.load and qcl.use leave it.
	bench_conf.magic = QCL_CONF_MAGIC;
	QINIT_OBJ(&bench_qcl, QCL_MAGIC);
	bench_qcl.conf = &bench_conf;
	bench_qcl.loaded_name = bench_name;
	strcpy(bench_qcl.state, "auto");
	QTAILQ_INIT(&bench_qcl.director_list);
	QTAILQ_INIT(&bench_qcl.ref_list);
	qcl_temp_set(&bench_qcl, QCL_TEMP_WARM);
	Lck_Lock(&qcl_mtx);
	qcl_active_set(&bench_qcl);
	Lck_Unlock(&qcl_mtx);

	for (unsigned n : { 1u, 8u }) {
		double lock = in_threads(n, run_lock);
		double refs = in_threads(n, run_refs);
		printf("threads %u: QCL_Refresh+QCL_Recache %.1f ns, "
		    "lock+unlock %.1f ns, ratio %.3f\n", n, refs, lock,
		    refs / lock);
	}
	std::string cmd = std::string("rm -rf '") + tmpl + "'";
	return (system(cmd.c_str()) == 0 ? 0 : 1);
}
