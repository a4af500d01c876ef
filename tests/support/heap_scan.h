// Whether the process's main heap holds a run of bytes anywhere, freed
// memory included: what a fork made now would carry. Read through
// /proc/self/mem into a mapping of its own, outside the heap it reads.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// 1: found, 0: not found, -1: the heap could not be read.
static inline int
heap_holds(const void *needle, size_t n)
{
	char line[512];
	unsigned long lo = 0, hi = 0;
	FILE *fp = fopen("/proc/self/maps", "r");

	if (fp == nullptr)
		return (-1);
	while (fgets(line, sizeof line, fp) != nullptr) {
		if (strstr(line, "[heap]") != nullptr &&
		    sscanf(line, "%lx-%lx", &lo, &hi) == 2)
			break;
		lo = hi = 0;
	}
	fclose(fp);
	if (hi <= lo)
		return (-1);
	size_t len = hi - lo;
	void *buf = mmap(nullptr, len, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (buf == MAP_FAILED)
		return (-1);
	int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
	ssize_t got = fd < 0 ? -1 : pread(fd, buf, len, (off_t)lo);
	if (fd >= 0)
		close(fd);
	int r = got <= 0 ? -1 :
	    memmem(buf, (size_t)got, needle, n) != nullptr;
	munmap(buf, len);
	return (r);
}
