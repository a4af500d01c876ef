// Hits take nothing from the heap: after a warm-up, a thousand requests for
// one cached object run through the state machine on a worker thread while
// this program counts the thread's calls of malloc, calloc and realloc
// (interposed here).
#include <stdlib.h>

#include <thread>

#include "client_env.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HP_SANITIZED 1
#else
#define HP_SANITIZED 0

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

static __thread int hp_counting;
static unsigned long hp_allocs;

extern "C" void *
malloc(size_t n)
{
	if (hp_counting)
		hp_allocs++;
	return (__libc_malloc(n));
}

extern "C" void *
calloc(size_t n, size_t m)
{
	if (hp_counting)
		hp_allocs++;
	return (__libc_calloc(n, m));
}

extern "C" void *
realloc(void *p, size_t n)
{
	if (hp_counting)
		hp_allocs++;
	return (__libc_realloc(p, n));
}
#endif

namespace {

TEST(HitPath, NoMalloc)
{
#if HP_SANITIZED
	GTEST_SKIP() << "the sanitizer's allocator is not interposed here";
#else
	// The counter sees what this thread takes, and only while counting.
	hp_counting = 1;
	void *volatile p = malloc(64);
	hp_counting = 0;
	free(p);
	ASSERT_EQ(1ul, hp_allocs);
	hp_allocs = 0;

	ce_init();
	rp_pool pool("hit");
	unsigned delivered = 0, hits_before = 0, hits_after = 0;

	std::thread t([&] {
		ce_wrk w;
		ce_client c(pool);
		const std::string method = "GET", url = "/len/1000";
		const std::vector<std::string> hdrs = { "Host: a" };

		ce_trace_off = true;
		for (int i = 0; i < 20; i++) {
			c.head(w.wrk, method, url, hdrs);
			c.seen.quiet = true;
			(void)c.run(w.wrk);
			c.done(w.wrk);
		}
		hits_before = (unsigned)w.stats->cache_hit;
		hp_counting = 1;
		for (int i = 0; i < 1000; i++) {
			c.head(w.wrk, method, url, hdrs);
			c.seen.quiet = true;
			if (c.run(w.wrk) == REQ_FSM_DONE)
				delivered += c.seen.delivered;
			c.done(w.wrk);
		}
		hp_counting = 0;
		hits_after = (unsigned)w.stats->cache_hit;
	});
	t.join();
	EXPECT_EQ(1000u, delivered);
	EXPECT_EQ(1000u, hits_after - hits_before);
	EXPECT_EQ(0ul, hp_allocs);
#endif
}

}  // namespace
