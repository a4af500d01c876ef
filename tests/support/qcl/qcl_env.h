// The CLI thread of a worker for the loaded-program tests: the runtime set
// up once per process, the program commands called as the CLI calls them,
// and the counters a fixture program keeps.
#ifndef QCL_ENV_H
#define QCL_ENV_H

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "qav.h"
#include "qcl.h"
#include "qcli.h"
#include "qlck.h"
#include "qmgt.h"
#include "qpi.h"
#include "qrt.h"
#include "qsb.h"
#include "qsc.h"
#include "qwcli.h"

#include "cache/cache_qcl.h"
#include "fixtures/qcl_fixture.h"
#include "support/qsl_env.h"

static inline void
qcl_env_init(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	qsl_test_init();
	qsl_test_params.workspace_client = 96 * 1024;
	LCK_Init();
	cli_thread = pthread_self();
	heritage.min_qcl_version = 40;
	heritage.max_qcl_version = 41;
	QCL_Init();
}

static inline std::string
qcl_fixture_path(const std::string &variant)
{
	return (std::string(QCL_FIXTURE_DIR) + "/qcl_" + variant + ".so");
}

struct qcl_reply {
	unsigned	status;
	std::string	body;
};

// One command line as the worker's CLI runs it: the poll first, then the
// handler (the JSON one for "-j" as the first argument).
static inline qcl_reply
qcl_cmd(const std::string &line)
{
	static volatile unsigned limit = 65536;
	struct cli cli;
	const struct cli_proto *row = NULL;
	qcl_reply r;
	char **av;
	int ac;

	av = QAV_Parse(line.c_str(), &ac, 0);
	if (av == NULL || av[0] != NULL || av[1] == NULL)
		abort();
	for (const struct cli_proto *p = qcl_cmds; p->desc != NULL; p++)
		if (!strcmp(p->desc->request, av[1]))
			row = p;
	if (row == NULL)
		abort();
	memset(&cli, 0, sizeof cli);
	cli.magic = CLI_MAGIC;
	cli.sb = QSB_new_auto();
	cli.result = CLIS_OK;
	cli.limit = &limit;
	QCL_Poll();
	if (av[2] != NULL && !strcmp(av[2], "-j") && row->jsonfunc != NULL)
		row->jsonfunc(&cli, av, NULL);
	else
		row->func(&cli, av, NULL);
	QSB_finish(cli.sb);
	r.status = cli.result;
	r.body = QSB_data(cli.sb);
	QSB_destroy(&cli.sb);
	QAV_Free(av);
	return (r);
}

// The loaded program or label of that name, null when there is none.
static inline struct qcl *
qcl_named(const std::string &name)
{
	return (qcl_find(name.c_str()));
}

// The fixture's own counters, through the program's handle.
static inline struct qcl_fixture *
qcl_counts(const struct qcl *qcl)
{
	if (qcl == NULL || qcl->dlh == NULL)
		return (NULL);
	return (static_cast<struct qcl_fixture *>(dlsym(qcl->dlh,
	    "qcl_fixture")));
}

static inline std::string
qcl_seq(const struct qcl *qcl)
{
	struct qcl_fixture *f = qcl_counts(qcl);

	return (f == NULL ? std::string("?") : std::string(f->seq, f->nseq));
}

static inline uint64_t
qcl_counter(uint64_t QSC_main::*f)
{
	return (__atomic_load_n(&(QSC_C_main->*f), __ATOMIC_RELAXED));
}

// Discards every program a test left behind, labels first and the active
// program too, and polls until they are gone.
static inline void
qcl_discard_all(void)
{
	struct qcl *q, *n;

	Lck_Lock(&qcl_mtx);
	qcl_active_set(NULL);
	Lck_Unlock(&qcl_mtx);
	QTAILQ_FOREACH_SAFE(q, &qcl_head, list, n)
		if (q->label != NULL)
			qcl_cmd("qcl.discard " + std::string(q->loaded_name));
	QTAILQ_FOREACH_SAFE(q, &qcl_head, list, n) {
		if (q->discard) {
			struct qsb *msg = NULL;
			if (qcl_set_state(q, "0", &msg) != 0)
				ADD_FAILURE() << "cannot cool " << q->loaded_name;
			if (msg != NULL)
				QSB_destroy(&msg);
			continue;
		}
		qcl_cmd("qcl.state " + std::string(q->loaded_name) + " 0");
		qcl_cmd("qcl.discard " + std::string(q->loaded_name));
	}
	QCL_Poll();
}

#endif /* QCL_ENV_H */
