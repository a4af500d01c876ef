// SHA-256: the standard's vectors, and random messages fed in random pieces
// against libsodium's independent implementation.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "qsha256.h"

// Set: the library skips the SHA extensions, so both code paths get tested.
extern "C" bool qsha256_generic_only;

// The high nibble goes out first, so 0xba becomes "ba". The digits must stay lowercase because
// callers compare the result with lowercase text.
static std::string
hex(const unsigned char *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;

	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 0xf];
	}
	return (s);
}

static std::string
digest_whole(const std::string &m)
{
	QSHA256Context c;
	unsigned char o[QSHA256_LEN];

	QSHA256_Init(&c);
	QSHA256_Update(&c, m.data(), m.size());
	QSHA256_Final(o, &c);
	return (hex(o, sizeof o));
}

TEST(QSHA256, StandardVectors)
{
	// The lengths pick out different padding paths. 3 bytes and their padding fit in one block; 56
	// bytes leave no room for 0x80 and the 8-byte length, so padding spills into a second; 1000000
	// bytes are exactly 15625 blocks.
	static const struct {
		std::string msg;
		const char *want;
	} t[] = {
		{ "abc",
		  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
		{ std::string(1000000, 'a'),
		  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
		{ "",
		  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
	};

	for (const auto &v : t)
		EXPECT_EQ(digest_whole(v.msg), v.want) << "length " << v.msg.size();
}

TEST(QSHA256, OneMillionAInSmallPieces)
{
	QSHA256Context c;
	unsigned char o[QSHA256_LEN];
	// 997 shares no factor with the 64-byte block, so piece boundaries drift through the block
	// offsets. The loop feeds 1003 full pieces and a last one of 9 bytes.
	std::string a(997, 'a');
	size_t left = 1000000;

	QSHA256_Init(&c);
	while (left > 0) {
		size_t n = left < a.size() ? left : a.size();
		QSHA256_Update(&c, a.data(), n);
		left -= n;
	}
	QSHA256_Final(o, &c);
	EXPECT_EQ(hex(o, sizeof o),
	    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, each cut into
// random pieces (empty ones included), against libsodium.
static void
random_pieces(void)
{
	// The fixed seed makes a failure repeatable and gives both callers the same messages and cuts.
	std::mt19937_64 rng(20261212);
	std::vector<size_t> lens;

	// sodium_init returns 1 when already initialised, so the second caller passes too.
	ASSERT_GE(sodium_init(), 0);
	for (size_t n = 0; n <= 300; n++)
		lens.push_back(n);
	for (size_t n : { 1000, 4095, 4096, 4097, 65536, 100003 })
		lens.push_back(n);

	for (size_t len : lens) {
		std::vector<unsigned char> m(len);
		for (auto &b : m)
			b = (unsigned char)rng();
		unsigned char want[crypto_hash_sha256_BYTES];
		crypto_hash_sha256(want, m.data(), m.size());

		for (int round = 0; round < 3; round++) {
			QSHA256Context c;
			unsigned char o[QSHA256_LEN];
			size_t off = 0;

			QSHA256_Init(&c);
			while (off < len) {
				// 55 is the longest tail whose padding still fits in its block, and 56 the first
				// that does not. A pick of 0 makes no progress, and the loop simply draws again.
				static const size_t cuts[] =
				    { 0, 1, 55, 56, 63, 64, 65, 127, 200 };
				size_t n = (round == 0) ? len :
				    cuts[rng() % (sizeof cuts / sizeof cuts[0])];
				// The last piece is trimmed to what remains: with len 100, off 65 and a pick of
				// 64, n becomes 35.
				if (n > len - off)
					n = len - off;
				QSHA256_Update(&c, m.data() + off, n);
				off += n;
			}
			QSHA256_Final(o, &c);
			ASSERT_EQ(hex(o, sizeof o), hex(want, sizeof want))
			    << "length " << len << " round " << round;
		}
	}
}

TEST(QSHA256, RandomPiecesMatchLibsodium)
{
	random_pieces();
}

TEST(QSHA256, RandomPiecesMatchLibsodiumPortableCode)
{
	// The flag is global, so it must be cleared again for later tests. A failed ASSERT inside
	// random_pieces returns only from that function, so the reset below is still reached.
	qsha256_generic_only = true;
	random_pieces();
	EXPECT_EXIT({ QSHA256_Test(); exit(7); }, testing::ExitedWithCode(7), "");
	qsha256_generic_only = false;
}

TEST(QSHA256, FinalWipesContext)
{
	QSHA256Context c;
	unsigned char o[QSHA256_LEN];
	// The comparison spans the whole struct, so Final has to clear any padding bytes as well as
	// the fields.
	static const unsigned char zero[sizeof(QSHA256Context)] = {};

	// 40 bytes leaves message bytes in the partial block until Final.
	QSHA256_Init(&c);
	QSHA256_Update(&c, "secret secret secret secret secret secre", 40);
	QSHA256_Final(o, &c);
	EXPECT_EQ(memcmp(&c, zero, sizeof c), 0);
}

TEST(QSHA256, TransformOfOnePaddedBlock)
{
	// Transform works on a bare state, so the test supplies SHA-256's initial hash values itself.
	uint32_t st[8] = {
		0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
		0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
	};
	unsigned char blk[QSHA256_BLOCK_LEN] = { 'a', 'b', 'c', 0x80 };
	unsigned char o[QSHA256_LEN];

	// The length field is 64 bits, big-endian, in bytes 56 to 63. 3 bytes are 24 bits, so its
	// other bytes stay zero.
	blk[63] = 24;	// message length in bits
	QSHA256_Transform(st, blk);
	// The digest is big-endian whatever the host order: a first word of 0xba7816bf must give the
	// bytes ba 78 16 bf.
	for (int i = 0; i < 8; i++) {
		o[4 * i] = (unsigned char)(st[i] >> 24);
		o[4 * i + 1] = (unsigned char)(st[i] >> 16);
		o[4 * i + 2] = (unsigned char)(st[i] >> 8);
		o[4 * i + 3] = (unsigned char)st[i];
	}
	EXPECT_EQ(hex(o, sizeof o),
	    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(QSHA256, SelfTestPasses)
{
	// A mismatch would abort the program.
	EXPECT_EXIT({ QSHA256_Test(); exit(7); }, testing::ExitedWithCode(7), "");
}
