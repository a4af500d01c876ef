// Writer half of the shared-log stress test: 16 threads write direct and
// buffered records with per-thread sequence numbers into a 1 MiB ring until
// the follower, in another process, has seen enough of it.
//
// Protocol: prints its segment directory and "ready", waits for a line on
// standard input, writes until the next line (or the end of standard
// input), prints "done", then tears down when standard input closes.  The
// amount written is the follower's to decide, however long a loaded machine
// takes to write it.
//
// The writers are paced.  A thread fills its ring slot after dropping the
// log lock, so a thread that is stalled between reserving and filling for
// as long as the ring takes to come round writes its record over newer
// ones; no reader can tell.  Flat out, 16 threads lap a 1 MiB ring every
// 25 ms or so, which an ordinary scheduling delay on a busy machine
// exceeds.  Paced, a lap takes about a second, the follower can keep
// up with the writer, and the longest stall of any ring-touching call is
// measured and printed beside the lap time, so the test can tell that the
// ring was always given time to be filled in.
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"

static const int NTHREADS = 16;
// Records a second, all threads together: some 25000 records fill a lap,
// so a thread may stall for half a second, as on a loaded machine, and
// still finish well within a lap.
static const long RATE = 25000;
// A thread sleeps to its schedule every PACE_STEP records.
static const int PACE_STEP = 25;

static struct params par;
static struct timespec t_start;
static int64_t longest_ns[NTHREADS];
static std::atomic<bool> stop_writing;

static int64_t
ns_of(const struct timespec *ts)
{
	return ((int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec);
}

static int64_t
now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (ns_of(&ts));
}

static void
sleep_until(int64_t ns)
{
	struct timespec ts;

	ts.tv_sec = ns / 1000000000;
	ts.tv_nsec = ns % 1000000000;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0)
		continue;
}

static void *
writer(void *priv)
{
	int t = (int)(intptr_t)priv;
	unsigned dseq = 0, bseq = 0;
	alignas(4) static thread_local char mem[4096];
	std::string fill(64, 'x');
	struct qsl_log log;
	qxid_t did = {(uint64_t)t + 1};
	int64_t t0, step, a, b, longest = 0;
	const uint32_t *wlp;
	bool ring;

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 1000 + (uint64_t)t;
	t0 = ns_of(&t_start);
	// Threads start out of phase so their sleeps spread evenly.
	step = 1000000000LL * NTHREADS / RATE;
	t0 += step * PACE_STEP * t / NTHREADS;
	for (int i = 0; !stop_writing.load(std::memory_order_relaxed); i++) {
		if (i % PACE_STEP == 0)
			sleep_until(t0 + step * i);
		a = now_ns();
		// Lengths vary so records end at every alignment.
		if (i % 3 == 0) {
			dseq++;
			QSL(SLT_Notice, did, "d%d %u %.*s", t, dseq,
			    (int)(dseq * 7 % 41), fill.c_str());
			ring = true;
		} else {
			bseq++;
			wlp = log.wlp;
			QSLb(&log, SLT_Notice, "b%d %u %.*s", t, bseq,
			    (int)(bseq * 5 % 37), fill.c_str());
			// The buffer shrank: it was flushed into the ring.
			ring = log.wlp < wlp;
			if (i % 50 == 0) {
				QSL_Flush(&log, 0);
				ring = true;
			}
		}
		b = now_ns();
		if (ring && b - a > longest)
			longest = b - a;
	}
	QSL_Flush(&log, 0);
	longest_ns[t] = longest;
	return (NULL);
}

int
main(void)
{
	char tmpl[] = "/tmp/qsl_stress.XXXXXX";
	pthread_t thr[NTHREADS];
	char line[64];
	int64_t elapsed, longest;
	uintmax_t cycles;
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
	clock_gettime(CLOCK_MONOTONIC, &t_start);
	for (i = 0; i < NTHREADS; i++)
		if (pthread_create(&thr[i], NULL, writer, (void *)(intptr_t)i))
			return (1);
	// Any line, or the end of the input: enough has been written.
	if (fgets(line, sizeof line, stdin) == NULL)
		clearerr(stdin);
	stop_writing = true;
	longest = 0;
	for (i = 0; i < NTHREADS; i++) {
		pthread_join(thr[i], NULL);
		if (longest_ns[i] > longest)
			longest = longest_ns[i];
	}
	elapsed = now_ns() - ns_of(&t_start);
	cycles = (uintmax_t)QSC_C_main->shm_cycles;
	fprintf(stderr, "writer: %ju wraps, %ju records, %ju contended in "
	    "%.1f s\n", cycles, (uintmax_t)QSC_C_main->shm_records,
	    (uintmax_t)QSC_C_main->shm_cont, elapsed / 1e9);
	// One "name value" pair a line, for the test to pick up.
	fprintf(stderr, "writer_records %ju\n",
	    (uintmax_t)QSC_C_main->shm_records);
	fprintf(stderr, "writer_lap_us %jd\n",
	    (intmax_t)(cycles > 0 ? elapsed / 1000 / (int64_t)cycles : 0));
	fprintf(stderr, "writer_longest_call_us %jd\n", (intmax_t)(longest / 1000));
	fflush(stderr);
	printf("done\n");
	fflush(stdout);
	while (fgets(line, sizeof line, stdin) != NULL)
		continue;
	std::string cmd = std::string("rm -rf '") + tmpl + "'";
	return (system(cmd.c_str()) == 0 ? 0 : 1);
}
