/*
 * Code: lib/libquorlan/qsha256.cc
 *
 * SHA-256 digests over data fed in pieces: object keys, the CLI
 * authentication answer and fingerprints of loaded modules. */
#ifndef QSHA256_H
#define QSHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QSHA256_LEN		32
#define QSHA256_BLOCK_LEN	64

typedef struct QSHA256Context {
	uint32_t	state[8];	/* running hash */
	uint64_t	count;		/* message bits so far */
	unsigned char	buf[QSHA256_BLOCK_LEN];	/* partial block */
} QSHA256Context;

/* Accepts a context; loads the initial hash value and zeroes the count. */
void QSHA256_Init(QSHA256Context *ctx);

/* Accepts an initialised context and len bytes at data (data may be null
 * only when len is 0); adds them to the digest. */
void QSHA256_Update(QSHA256Context *ctx, const void *data, size_t len);

/* Accepts a 32-byte output and the context; writes the digest and wipes the
 * whole context, which must be initialised again before reuse. */
void QSHA256_Final(unsigned char digest[QSHA256_LEN], QSHA256Context *ctx);

/* Accepts the eight state words and one 64-byte block; compresses the block
 * into the state. */
void QSHA256_Transform(uint32_t state[8], const unsigned char block[QSHA256_BLOCK_LEN]);

/* Checks the implementation against built-in vectors; a mismatch is a
 * failed check. Returns only when all match. */
void QSHA256_Test(void);

#ifdef __cplusplus
}
#endif

#endif /* QSHA256_H */
