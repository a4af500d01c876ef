// Random numbers: kernel randomness for secrets, and a repeatable
// additive-feedback generator (x^31 + x^3 + 1) whose sequences tests replay.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "qas.h"
#include "qrnd.h"

qrnd_lock_f *QRND_Lock = nullptr;
qrnd_lock_f *QRND_Unlock = nullptr;

#define QRND_TYPE	3
#define QRND_DEG	31
#define QRND_SEP	3

struct qrnd_state {
	uint32_t	tbl[QRND_DEG + 1];	/* word 0: generator type */
	int		front;			/* index into words 1..31 */
	int		rear;
};

static constexpr uint32_t
good_rand(uint32_t w)
{
	int32_t v, hi, lo;

	// Minimal-standard step (Park-Miller) by Schrage's method, so the
	// products stay within 32 signed bits.
	v = (int32_t)(w % 0x7ffffffeU) + 1;
	hi = v / 127773;
	lo = v % 127773;
	v = 16807 * lo - 2836 * hi;
	if (v < 0)
		v += 0x7fffffff;
	return ((uint32_t)(v - 1));
}

static constexpr uint32_t
step(qrnd_state &s)
{
	uint32_t r;

	s.tbl[s.front] += s.tbl[s.rear];
	r = s.tbl[s.front] >> 1;
	if (++s.front > QRND_DEG) {
		s.front = 1;
		++s.rear;
	} else if (++s.rear > QRND_DEG) {
		s.rear = 1;
	}
	return (r);
}

static constexpr void
seed(qrnd_state &s, uint32_t x)
{
	int i;

	s.tbl[0] = QRND_TYPE;
	s.tbl[1] = x;
	for (i = 2; i <= QRND_DEG; i++)
		s.tbl[i] = good_rand(s.tbl[i - 1]);
	s.front = 1 + QRND_SEP;
	s.rear = 1;
	for (i = 0; i < 10 * QRND_DEG; i++)
		(void)step(s);
}

static constexpr qrnd_state
seeded(uint32_t x)
{
	qrnd_state s{};

	seed(s, x);
	return (s);
}

// Before any seeding the generator stands where seeding with 1 leaves it:
// the discarded steps are a whole number of turns, so the pointers are back
// at words 4 and 1.
static constinit qrnd_state qrnd = seeded(1);

static_assert(seeded(1).front == 4 && seeded(1).rear == 1);

void
QRND_SeedTestable(uint32_t x)
{
	qrnd_lock_f *lk = QRND_Lock, *ul = QRND_Unlock;

	// The manager and the test driver seed before they install the hooks;
	// a half-installed pair is a broken program.
	QCHECK((lk == nullptr) == (ul == nullptr));
	if (lk != nullptr)
		lk();
	seed(qrnd, x);
	if (ul != nullptr)
		ul();
}

long
QRND_RandomTestable(void)
{
	uint32_t r;

	QCHECK_NN(QRND_Lock);
	QCHECK_NN(QRND_Unlock);
	QRND_Lock();
	r = step(qrnd);
	QRND_Unlock();
	return ((long)r);
}

double
QRND_RandomTestableDouble(void)
{
	long r1, r2;

	r1 = QRND_RandomTestable();
	r2 = QRND_RandomTestable();
	return (QRND_Combine(r1, r2));
}

int
QRND_RandomCrypto(void *buf, size_t len)
{
	unsigned char *p;
	ssize_t n;
	int fd, e;

	QCHECK_NN(buf);
	p = static_cast<unsigned char *>(buf);
	fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return (-1);
	while (len > 0) {
		n = read(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// End of input would otherwise loop for ever.
			e = (n == 0) ? EIO : errno;
			(void)close(fd);
			errno = e;
			return (-1);
		}
		p += n;
		len -= (size_t)n;
	}
	QCHECK_Z(close(fd));
	return (0);
}

void
QRND_SeedAll(void)
{
	uint64_t u;

	QCHECK_Z(QRND_RandomCrypto(&u, sizeof u));
	srandom((unsigned)u);
	QCHECK_Z(QRND_RandomCrypto(&u, sizeof u));
	QRND_SeedTestable((uint32_t)u);
	QCHECK_Z(QRND_RandomCrypto(&u, sizeof u));
	srand48((long)u);
}
