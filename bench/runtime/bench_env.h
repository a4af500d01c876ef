// What the runtime benchmarks share: a scratch directory for shared-memory
// segments that stays until the program exits, and elapsed time.
#ifndef BENCH_ENV_H
#define BENCH_ENV_H

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <string>

// Makes /tmp/<prefix>.XXXXXX, removed with its contents at exit (segments
// are made in it as they come); returns an O_DIRECTORY descriptor of it.
static inline int
bench_scratch_dir(const char *prefix)
{
	static std::string dir;
	std::string t = std::string("/tmp/") + prefix + ".XXXXXX";

	if (!dir.empty() || mkdtemp(&t[0]) == nullptr)
		abort();
	dir = t;
	atexit([] {
		std::string cmd = "rm -rf '" + dir + "'";
		if (system(cmd.c_str()) != 0)
			abort();
	});
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		abort();
	return (fd);
}

// Seconds since t0.
static inline double
bench_since(std::chrono::steady_clock::time_point t0)
{
	return (std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - t0).count());
}

#endif
