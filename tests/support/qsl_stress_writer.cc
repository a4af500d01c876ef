// Writer half of the shared-log stress test: 16 threads write direct and
// buffered records with per-thread sequence numbers into a 1 MiB ring until
// it has wrapped often, while a follower in another process reads along.
//
// Protocol: prints its segment directory and "ready", waits for a line on
// standard input, writes, prints "done", then tears down when standard
// input closes.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"

static const int NTHREADS = 16;
static const int PER_THREAD = 60000;
static struct params par;

static void *
writer(void *priv)
{
	int t = (int)(intptr_t)priv;
	unsigned dseq = 0, bseq = 0;
	alignas(4) static thread_local char mem[4096];
	std::string fill(64, 'x');
	struct qsl_log log;
	qxid_t did = {(uint64_t)t + 1};

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 1000 + (uint64_t)t;
	for (int i = 0; i < PER_THREAD; i++) {
		// Lengths vary so records end at every alignment.
		if (i % 3 == 0) {
			dseq++;
			QSL(SLT_Notice, did, "d%d %u %.*s", t, dseq,
			    (int)(dseq * 7 % 41), fill.c_str());
		} else {
			bseq++;
			QSLb(&log, SLT_Notice, "b%d %u %.*s", t, bseq,
			    (int)(bseq * 5 % 37), fill.c_str());
			if (i % 50 == 0)
				QSL_Flush(&log, 0);
		}
	}
	QSL_Flush(&log, 0);
	return (NULL);
}

int
main(void)
{
	char tmpl[] = "/tmp/qsl_stress.XXXXXX";
	pthread_t thr[NTHREADS];
	char line[64];
	int i;

	if (mkdtemp(tmpl) == NULL)
		return (1);
	memset(par.qsl_mask, 0, sizeof par.qsl_mask);
	par.qsl_space = 1024 * 1024;
	par.qsl_buffer = 4096;
	par.qsl_reclen = 255;
	cache_param = &par;
	heritage.qsm_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
	if (heritage.qsm_fd < 0)
		return (1);
	QSM_Init();
	printf("%s\nready\n", tmpl);
	fflush(stdout);
	if (fgets(line, sizeof line, stdin) == NULL)
		return (1);
	for (i = 0; i < NTHREADS; i++)
		if (pthread_create(&thr[i], NULL, writer, (void *)(intptr_t)i))
			return (1);
	for (i = 0; i < NTHREADS; i++)
		pthread_join(thr[i], NULL);
	fprintf(stderr, "writer: %ju wraps, %ju records, %ju contended\n",
	    (uintmax_t)QSC_C_main->shm_cycles,
	    (uintmax_t)QSC_C_main->shm_records,
	    (uintmax_t)QSC_C_main->shm_cont);
	printf("done\n");
	fflush(stdout);
	while (fgets(line, sizeof line, stdin) != NULL)
		continue;
	std::string cmd = std::string("rm -rf '") + tmpl + "'";
	return (system(cmd.c_str()) == 0 ? 0 : 1);
}
