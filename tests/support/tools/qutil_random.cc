// qutil random: replays the repeatable generator from a seed, so tests can
// compare its sequence with an independent implementation.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "qas.h"
#include "qrnd.h"
#include "qutil.h"

// Seeds the generator and prints count values, one per line, with this mutex installed through the
// generator's lock hooks.
static pthread_mutex_t rnd_mtx = PTHREAD_MUTEX_INITIALIZER;

static void
rnd_lock(void)
{
	QPTOK(pthread_mutex_lock(&rnd_mtx));
}

static void
rnd_unlock(void)
{
	QPTOK(pthread_mutex_unlock(&rnd_mtx));
}

static int
parse_u(const char *s, unsigned long long max, unsigned long long *v)
{
	char *end;

	// strtoull would accept blanks and a sign, so the first character must be a digit. Base 0 also
	// reads hexadecimal and octal: 0x10 is 16 and 010 is 8.
	if (*s < '0' || *s > '9')
		return (-1);
	errno = 0;
	*v = strtoull(s, &end, 0);
	if (errno != 0 || *end != '\0' || *v > max)
		return (-1);
	return (0);
}

static int
cmd_random(int argc, char **argv)
{
	unsigned long long seed, count, i;

	if (argc != 3 || parse_u(argv[1], 0xffffffffULL, &seed) ||
	    parse_u(argv[2], ~0ULL, &count)) {
		fprintf(stderr, "usage: qutil random <seed 0..4294967295> <count>\n");
		return (2);
	}
	QRND_Lock = rnd_lock;
	QRND_Unlock = rnd_unlock;
	QRND_SeedTestable((uint32_t)seed);
	for (i = 0; i < count; i++)
		printf("%ld\n", QRND_RandomTestable());
	// Buffered output may fail only when flushed, so the flush decides the exit status.
	return (fflush(stdout) == 0 ? 0 : 1);
}

QUTIL_COMMAND("random", "<seed> <count>", cmd_random);
