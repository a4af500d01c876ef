// Counts the heap allocations of the test program while counting is on:
// malloc, calloc, realloc and aligned allocations of every thread, handed
// on to the C library's own. Include it in one source of a test program.
// A sanitizer build keeps the sanitizer's allocator: nothing is counted
// there (HEAP_COUNT_WORKS is 0) and tests of the count skip.
#ifndef HEAP_COUNT_H
#define HEAP_COUNT_H

#include <errno.h>
#include <stddef.h>

#include <atomic>

static std::atomic<bool> heap_counting;
static std::atomic<unsigned long> heap_allocs;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_COUNT_WORKS	0
#else
#define HEAP_COUNT_WORKS	1

extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t m);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t a, size_t n);

static inline void
heap_count_one(void)
{
	if (heap_counting.load(std::memory_order_relaxed))
		heap_allocs.fetch_add(1, std::memory_order_relaxed);
}

void *
malloc(size_t n) noexcept
{
	heap_count_one();
	return (__libc_malloc(n));
}

void *
calloc(size_t n, size_t m) noexcept
{
	heap_count_one();
	return (__libc_calloc(n, m));
}

void *
realloc(void *p, size_t n) noexcept
{
	heap_count_one();
	return (__libc_realloc(p, n));
}

void *
memalign(size_t a, size_t n) noexcept
{
	heap_count_one();
	return (__libc_memalign(a, n));
}

int
posix_memalign(void **pp, size_t a, size_t n) noexcept
{
	heap_count_one();
	*pp = __libc_memalign(a, n);
	return (*pp != NULL ? 0 : ENOMEM);
}

void *
aligned_alloc(size_t a, size_t n) noexcept
{
	heap_count_one();
	return (__libc_memalign(a, n));
}
}
#endif

// The allocations made by f.
template <class F>
static unsigned long
heap_allocs_of(F f)
{
	unsigned long before = heap_allocs.load();

	heap_counting = true;
	f();
	heap_counting = false;
	return (heap_allocs.load() - before);
}

#endif /* HEAP_COUNT_H */
