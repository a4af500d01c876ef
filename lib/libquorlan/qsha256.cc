// SHA-256 (FIPS 180-4) over data fed in pieces, and the start-up self-test
// that proves the implementation before anything is keyed with it.
#include <cstdint>
#include <cstring>
#include <cstddef>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "qas.h"
#include "qsha256.h"

// Computes SHA-256 digests incrementally: Init sets the starting state, Update takes any number of
// pieces, and Final pads, writes the digest and wipes the context, which then needs Init again
// before reuse. Partial blocks wait in the context's buffer while whole ones go to transform,
// which picks the x86 SHA instructions or the portable rounds. Both leave the state in the same
// word order, so either can continue what the other began. QSHA256_Test runs known messages
// through this same path and panics on a mismatch.
static_assert(offsetof(QSHA256Context, state) == 0);
// The asserts pin the layout: 32 bytes of state, 8 of bit count and 64 of buffer make 104 with no
// padding, so a changed header stops the build.
static_assert(offsetof(QSHA256Context, count) == 32);
static_assert(offsetof(QSHA256Context, buf) == 40);
static_assert(sizeof(QSHA256Context) == 104);

// Indexed by round, and also loaded four words at a time by transform_shani, so the order matters
// to both transforms.
static const uint32_t K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5,
	0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
	0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
	0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
	0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
	0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3,
	0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5,
	0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
	0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
};

// The chaining value before any message block; QSHA256_Init copies it into each new context.
static const uint32_t H0[8] = {
	0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
	0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
};

// n must stay within 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
static inline uint32_t
ror(uint32_t x, int n)
{
	return ((x >> n) | (x << (32 - n)));
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
static inline uint32_t
be32dec(const unsigned char *p)
{
	return (((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) |
	    ((uint32_t)p[2] << 8) | (uint32_t)p[3]);
}

static inline void
be32enc(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

#define S0(x)	(ror(x, 2) ^ ror(x, 13) ^ ror(x, 22))
#define S1(x)	(ror(x, 6) ^ ror(x, 11) ^ ror(x, 25))
#define s0(x)	(ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define s1(x)	(ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// Each bit of x selects the bit of y when set and of z when clear.
#define CH(x, y, z)	((((y) ^ (z)) & (x)) ^ (z))
// Each result bit is the value that at least two of the three inputs share.
#define MAJ(x, y, z)	(((x) & ((y) | (z))) | ((y) & (z)))

/* One round with the working variables renamed instead of shifted. */
#define RND(a, b, c, d, e, f, g, h, i) do {				\
	uint32_t t1_ = h + S1(e) + CH(e, f, g) + K[i] + W[i];		\
	uint32_t t2_ = S0(a) + MAJ(a, b, c);				\
	d += t1_;							\
	h = t1_ + t2_;							\
} while (0)

static void
transform_generic(uint32_t state[8], const unsigned char *block)
{
	uint32_t W[64];
	uint32_t a, b, c, d, e, f, g, h;
	int i;

	// The first 16 schedule words are the block itself; the other 48 each depend on words 2, 7, 15
	// and 16 places back, so they must be filled in ascending order.
	for (i = 0; i < 16; i++)
		W[i] = be32dec(block + 4 * i);
#pragma GCC unroll 48
	for (; i < 64; i++)
		W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];

	a = state[0]; b = state[1]; c = state[2]; d = state[3];
	e = state[4]; f = state[5]; g = state[6]; h = state[7];
	// Fully unrolled, the round constants become immediates.
#pragma GCC unroll 8
	for (i = 0; i < 64; i += 8) {
		// Each round leaves its new a in the variable passed as h and its new e in the one passed
		// as d, so the next call shifts the argument list by one. After eight rounds every name is
		// back in its place, which is why the loop steps by 8.
		RND(a, b, c, d, e, f, g, h, i + 0);
		RND(h, a, b, c, d, e, f, g, i + 1);
		RND(g, h, a, b, c, d, e, f, i + 2);
		RND(f, g, h, a, b, c, d, e, i + 3);
		RND(e, f, g, h, a, b, c, d, i + 4);
		RND(d, e, f, g, h, a, b, c, i + 5);
		RND(c, d, e, f, g, h, a, b, i + 6);
		RND(b, c, d, e, f, g, h, a, i + 7);
	}
	// The working variables are added to the old state, not stored over it; this chains one block
	// to the next.
	state[0] += a; state[1] += b; state[2] += c; state[3] += d;
	state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

#if defined(__x86_64__)
/* The x86 SHA extensions keep the state as ABEF and CDGH and do two rounds
 * per instruction; four to five times the portable code's speed. */
__attribute__((target("sha,sse4.1")))
static void
transform_shani(uint32_t state[8], const unsigned char *data, size_t nblk)
{
	// Reverses the bytes within each 32-bit lane, turning big-endian message words into native
	// ones.
	const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL,
	    0x0405060700010203ULL);
	__m128i st0, st1, tmp, msg, q[4], abef, cdgh;
	int i;

	tmp = _mm_loadu_si128((const __m128i *)(const void *)&state[0]);
	st1 = _mm_loadu_si128((const __m128i *)(const void *)&state[4]);
	tmp = _mm_shuffle_epi32(tmp, 0xb1);		/* CDAB */
	st1 = _mm_shuffle_epi32(st1, 0x1b);		/* EFGH */
	st0 = _mm_alignr_epi8(tmp, st1, 8);		/* ABEF */
	st1 = _mm_blend_epi16(st1, tmp, 0xf0);		/* CDGH */

	for (; nblk > 0; nblk--, data += QSHA256_BLOCK_LEN) {
		abef = st0;
		cdgh = st1;
#pragma GCC unroll 16
		for (i = 0; i < 16; i++) {
			// q is a ring of the last 16 schedule words. Passes 0 to 3 load the block; later ones
			// replace the oldest four. At i = 4, q[0] holds W0-3 and becomes W16-19, using W4-7
			// from q[1], W9-12 straddling q[2] and q[3], and W12-15 from q[3].
			if (i < 4)
				q[i] = _mm_shuffle_epi8(_mm_loadu_si128(
				    (const __m128i *)(const void *)(data + 16 * i)),
				    mask);
			else
				q[i & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(
				    _mm_sha256msg1_epu32(q[i & 3], q[(i + 1) & 3]),
				    _mm_alignr_epi8(q[(i + 3) & 3], q[(i + 2) & 3], 4)),
				    q[(i + 3) & 3]);
			msg = _mm_add_epi32(q[i & 3], _mm_loadu_si128(
			    (const __m128i *)(const void *)&K[4 * i]));
			// Two rounds turn the old ABEF into the new CDGH, so only one register is computed and
			// the two swap roles. The second call, fed the upper two words of msg, swaps them
			// back, so each pass does four rounds.
			st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
			msg = _mm_shuffle_epi32(msg, 0x0e);
			st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
		}
		st0 = _mm_add_epi32(st0, abef);
		st1 = _mm_add_epi32(st1, cdgh);
	}

	tmp = _mm_shuffle_epi32(st0, 0x1b);		/* FEBA */
	st1 = _mm_shuffle_epi32(st1, 0xb1);		/* DCHG */
	st0 = _mm_blend_epi16(tmp, st1, 0xf0);		/* DCBA */
	st1 = _mm_alignr_epi8(st1, tmp, 8);		/* HGFE */
	_mm_storeu_si128((__m128i *)(void *)&state[0], st0);
	_mm_storeu_si128((__m128i *)(void *)&state[4], st1);
}

// The SHA bit alone is not enough: transform_shani also uses byte shuffle and align from SSSE3 and
// blend from SSE4.1.
static bool
have_shani(void)
{
	unsigned a, b, c, d;

	if (!__get_cpuid(1, &a, &b, &c, &d))
		return (false);
	if (!(c & bit_SSSE3) || !(c & bit_SSE4_1))
		return (false);
	if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
		return (false);
	return ((b & bit_SHA) != 0);
}
#endif

/* Not in the header: lets the tests run the portable code on machines that
 * have the SHA extensions. */
extern "C" { bool qsha256_generic_only = false; }

static void
transform(uint32_t state[8], const unsigned char *data, size_t nblk)
{
#if defined(__x86_64__)
	// The processor is probed once, on first use, whereas the override flag is read on every call
	// and can be flipped at run time.
	static const bool ni = have_shani();

	if (ni && !qsha256_generic_only) {
		transform_shani(state, data, nblk);
		return;
	}
#endif
	for (; nblk > 0; nblk--, data += QSHA256_BLOCK_LEN)
		transform_generic(state, data);
}

void
QSHA256_Transform(uint32_t state[8], const unsigned char block[QSHA256_BLOCK_LEN])
{
	QCHECK_NN(state);
	QCHECK_NN(block);
	transform(state, block, 1);
}

void
QSHA256_Init(QSHA256Context *ctx)
{
	QCHECK_NN(ctx);
	memcpy(ctx->state, H0, sizeof ctx->state);
	ctx->count = 0;
	memset(ctx->buf, 0, sizeof ctx->buf);
}

// May be called with any split of the message; a null data is accepted only when len is 0.
void
QSHA256_Update(QSHA256Context *ctx, const void *data, size_t len)
{
	const unsigned char *src;
	size_t fill, n;

	QCHECK_NN(ctx);
	if (len == 0)
		return;
	QCHECK_NN(data);
	src = static_cast<const unsigned char *>(data);
	// count is in bits, so this is the number of bytes waiting in buf. With 10 waiting and 60
	// arriving, 54 complete the block and the last 6 start the next.
	fill = (size_t)((ctx->count >> 3) & 0x3f);
	ctx->count += (uint64_t)len << 3;

	if (fill > 0) {
		n = QSHA256_BLOCK_LEN - fill;
		if (len < n) {
			memcpy(ctx->buf + fill, src, len);
			return;
		}
		memcpy(ctx->buf + fill, src, n);
		transform(ctx->state, ctx->buf, 1);
		src += n;
		len -= n;
	}
	// Whole blocks straight from the caller's memory, no copy.
	if (len >= QSHA256_BLOCK_LEN) {
		n = len / QSHA256_BLOCK_LEN;
		transform(ctx->state, src, n);
		src += n * QSHA256_BLOCK_LEN;
		len -= n * QSHA256_BLOCK_LEN;
	}
	if (len > 0)
		memcpy(ctx->buf, src, len);
}

void
QSHA256_Final(unsigned char digest[QSHA256_LEN], QSHA256Context *ctx)
{
	size_t fill;
	int i;

	QCHECK_NN(digest);
	QCHECK_NN(ctx);
	fill = (size_t)((ctx->count >> 3) & 0x3f);
	ctx->buf[fill++] = 0x80;
	// The length takes the last 8 bytes. A 55-byte message plus the 0x80 marker ends at 56 and
	// fits; one of 56 bytes reaches 57 and needs a second block.
	if (fill > QSHA256_BLOCK_LEN - 8) {
		memset(ctx->buf + fill, 0, QSHA256_BLOCK_LEN - fill);
		transform(ctx->state, ctx->buf, 1);
		fill = 0;
	}
	memset(ctx->buf + fill, 0, QSHA256_BLOCK_LEN - 8 - fill);
	be32enc(ctx->buf + 56, (uint32_t)(ctx->count >> 32));
	be32enc(ctx->buf + 60, (uint32_t)ctx->count);
	transform(ctx->state, ctx->buf, 1);
	for (i = 0; i < 8; i++)
		be32enc(digest + 4 * i, ctx->state[i]);
	// The context held message bytes; a plain memset here is a dead store.
	explicit_bzero(ctx, sizeof *ctx);
}

struct sha256test {
	const char		*input;
	const unsigned char	output[QSHA256_LEN];
};

// The lengths are 0, 14 and 62 bytes; the last one makes Final pad into an extra block.
static const struct sha256test sha256test[] = {
	{ "",
	  { 0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
	    0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
	    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c,
	    0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55 } },
	{ "message digest",
	  { 0xf7, 0x84, 0x6f, 0x55, 0xcf, 0x23, 0xe1, 0x4e,
	    0xeb, 0xea, 0xb5, 0xb4, 0xe1, 0x55, 0x0c, 0xad,
	    0x5b, 0x50, 0x9e, 0x33, 0x48, 0xfb, 0xc4, 0xef,
	    0xa3, 0xa1, 0x41, 0x3d, 0x39, 0x3c, 0xb6, 0x50 } },
	{ "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
	  { 0xdb, 0x4b, 0xfc, 0xbd, 0x4d, 0xa0, 0xcd, 0x85,
	    0xa6, 0x0c, 0x3c, 0x37, 0xd3, 0xfb, 0xd8, 0x80,
	    0x5c, 0x77, 0xf1, 0x5f, 0xc6, 0xb1, 0xfd, 0xfe,
	    0x61, 0x4e, 0xe0, 0xa7, 0xc8, 0xfd, 0xb4, 0xc0 } },
};

void
QSHA256_Test(void)
{
	QSHA256Context c;
	unsigned char o[QSHA256_LEN];

	for (const struct sha256test *p = sha256test;
	    p < sha256test + sizeof sha256test / sizeof sha256test[0]; p++) {
		QSHA256_Init(&c);
		QSHA256_Update(&c, p->input, strlen(p->input));
		QSHA256_Final(o, &c);
		QCHECK_Z(memcmp(o, p->output, 32));
	}
}
