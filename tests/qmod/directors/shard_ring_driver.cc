// The module's side of the ring oracle: builds a shard director for one
// table, with its ring logged by debug flag 2, and prints that ring as the
// log shows it ("POINT <hex> <host>") and the member it picks for each key
// read from standard input ("KEY <key> <ident>").
// Usage: shard_ring_driver IDENTS WEIGHTS REPLICAS ident|named
#include <stdio.h>
#include <stdlib.h>

#include <sstream>

#include "directors_env.h"

extern "C" {
#include "qmod_directors_shard_dir.h"
}

static std::vector<std::string>
split(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream is(s);
	std::string w;

	while (std::getline(is, w, ','))
		v.push_back(w);
	return (v);
}

int
main(int argc, char **argv)
{
	struct qmod_directors_shard *sh = nullptr;
	std::vector<QCL_BACKEND> leaves;
	std::vector<dleaf> health;
	unsigned long key;

	if (argc != 5) {
		fprintf(stderr, "usage: %s IDENTS WEIGHTS REPLICAS "
		    "ident|named\n", argv[0]);
		return (2);
	}
	std::vector<std::string> idents = split(argv[1]);
	std::vector<std::string> weights = split(argv[2]);
	bool named = !strcmp(argv[4], "named");
	if (weights.size() != idents.size())
		return (2);
	health.resize(idents.size());

	struct qcl *prog = dir_load_fixture();
	if (prog == nullptr)
		return (3);
	// The ring goes to the shared log as Debug records.
	memset(qsl_test_params.qsl_mask, 0, sizeof qsl_test_params.qsl_mask);
	{
		init_ctx i(prog);
		qmod_shard__init(i, &sh, "sh");
		qmod_shard_debug(i, sh, 2);
		for (size_t u = 0; u < idents.size(); u++) {
			std::string nm = named ? idents[u] :
			    "be" + std::to_string(u);
			QCL_BACKEND d = QRT_AddDirector(i, &dleaf_methods,
			    &health[u], "%s", nm.c_str());
			leaves.push_back(d);
			struct arg_directors_shard_add_backend a{};
			a.backend = d;
			a.valid_ident = !named;
			a.ident = idents[u].c_str();
			a.valid_weight = 1;
			a.weight = atof(weights[u].c_str());
			if (!qmod_shard_add_backend(i, sh, &a))
				return (4);
		}
		if (!qmod_shard_reconfigure(i, sh, atoi(argv[3])))
			return (5);
		if (i.end() != "")
			return (6);
	}
	qsl_snap snap;
	for (const std::string &t : snap.get(0, SLT_Debug)) {
		long idx;
		unsigned point, host;
		if (sscanf(t.c_str(), "qmod_directors: shard: hashcircle[%ld] = "
		    "{point = %x, host = %u}", &idx, &point, &host) == 3)
			printf("POINT %x %u\n", point, host);
	}
	task_ctx t;
	while (scanf("%lu", &key) == 1) {
		struct arg_directors_shard_backend a{};
		a.valid_by = 1;
		a.by = qmod_enum_KEY;
		a.valid_key = 1;
		a.key = (QCL_INT)key;
		QCL_BACKEND be = qmod_shard_backend(t, sh, &a);
		size_t u = 0;
		while (u < leaves.size() && leaves[u] != be)
			u++;
		printf("KEY %lu %s\n", key,
		    u < leaves.size() ? idents[u].c_str() : "(none)");
		t.clear_log();
	}
	t.end();
	qmod_shard__fini(&sh);
	for (QCL_BACKEND &d : leaves)
		QRT_DelDirector(&d);
	qcl_discard_all();
	return (0);
}
