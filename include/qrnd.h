/*
 * Code: lib/libquorlan/qrnd.cc
 *
 * Random numbers: unguessable bytes from the kernel, and a small repeatable
 * generator that tests and "debug.srandom" seed to replay a run. */
#ifndef QRND_H
#define QRND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void qrnd_lock_f(void);

/* Process-wide hooks around every draw from the repeatable generator; a
 * program that draws sets both (seeding also uses them when they are set). */
extern qrnd_lock_f *QRND_Lock;
extern qrnd_lock_f *QRND_Unlock;

/* Accepts any 32-bit seed; restarts the repeatable generator's sequence. */
void QRND_SeedTestable(uint32_t seed);

/* Returns the repeatable generator's next value, 0 to 2^31 - 1. */
long QRND_RandomTestable(void);

/* Returns a double in [0, 1) made from two successive draws. */
double QRND_RandomTestableDouble(void);

/* Accepts a buffer (never null) and a length; fills it from /dev/urandom.
 * Returns 0, or -1 with errno set when the device cannot be opened or read. */
int QRND_RandomCrypto(void *buf, size_t len);

/* Seeds the C library's random() and 48-bit generators and the repeatable
 * generator from QRND_RandomCrypto; a failure there is a failed check. */
void QRND_SeedAll(void);

/* Accepts two draws r1, r2 (0 to 2^31 - 1); returns r1 * 2^-31 + r2 * 2^-62,
 * except that a sum rounded up to 1.0 becomes the largest double below 1. */
static inline double
QRND_Combine(long r1, long r2)
{
	double d;

	d = (double)r1 * 0x1p-31 + (double)r2 * 0x1p-62;
	if (d >= 1.0)
		d = 0x1.fffffffffffffp-1;
	return (d);
}

#ifdef __cplusplus
}
#endif

#endif /* QRND_H */
