// What a director costs a fetch, as ratios to one uncontended read lock and
// unlock of a read-write lock measured in the same run: a round-robin
// resolve over 10 members and a shard pick over 100.
#include <pthread.h>
#include <stdio.h>

#include <chrono>

#include "directors_env.h"

extern "C" {
#include "qmod_directors_shard_dir.h"
}

namespace {

// Keeps the results, so that the loops are not optimised away.
volatile uintptr_t sink;

const long ROUNDS = 2000000;

double
per_op(const std::chrono::steady_clock::time_point &t0, long n)
{
	std::chrono::duration<double, std::nano> d =
	    std::chrono::steady_clock::now() - t0;
	return (d.count() / (double)n);
}

// The cheapest of three runs, against noise from other programs.
template <class F> double
best(F f)
{
	double b = 0;

	for (int k = 0; k < 3; k++) {
		auto t0 = std::chrono::steady_clock::now();
		for (long i = 0; i < ROUNDS; i++)
			f(i);
		double v = per_op(t0, ROUNDS);
		if (k == 0 || v < b)
			b = v;
	}
	return (b);
}

}  // namespace

int
main()
{
	struct qmod_directors_round_robin *rr = nullptr;
	struct qmod_directors_shard *sh = nullptr;
	std::vector<QCL_BACKEND> leaves;
	static dleaf health[100];
	pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;

	struct qcl *prog = dir_load_fixture();
	if (prog == nullptr)
		return (1);
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		qmod_shard__init(i, &sh, "sh");
		for (int n = 0; n < 100; n++) {
			QCL_BACKEND d = QRT_AddDirector(i, &dleaf_methods,
			    &health[n], "m%d", n);
			leaves.push_back(d);
			if (n < 10)
				qmod_round_robin_add_backend(i, rr, d);
			struct arg_directors_shard_add_backend a{};
			a.backend = d;
			qmod_shard_add_backend(i, sh, &a);
		}
		if (!qmod_shard_reconfigure(i, sh, 67) || i.end() != "")
			return (2);
	}
	task_ctx t;
	QCL_BACKEND drr = rr->ms->dir;

	double base = best([&](long) {
		pthread_rwlock_rdlock(&rw);
		pthread_rwlock_unlock(&rw);
	});
	double rrc = best([&](long) {
		sink = (uintptr_t)dir_resolve(t, drr);
	});
	double shc = best([&](long i) {
		sink = (uintptr_t)sharddir_pick_be(t, sh->shardd,
		    (uint32_t)i * 2654435761U, 0, -1, 1, qmod_enum_CHOSEN);
	});
	printf("read lock and unlock: %.1f ns (baseline)\n", base);
	printf("round-robin resolve, 10 members: %.2f x baseline\n",
	    rrc / base);
	printf("shard pick, 100 members: %.2f x baseline\n", shc / base);
	t.end();
	qmod_shard__fini(&sh);
	qmod_round_robin__fini(&rr);
	for (QCL_BACKEND &d : leaves)
		QRT_DelDirector(&d);
	qcl_discard_all();
	return (0);
}
