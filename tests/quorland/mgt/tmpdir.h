// Scratch directories of the manager tests: made under /tmp, removed with
// everything in them. Failures end the test program at once.
#ifndef TESTS_MGT_TMPDIR_H
#define TESTS_MGT_TMPDIR_H

#include <stdlib.h>

#include <string>

// A new empty directory /tmp/<prefix>.XXXXXX; its path.
static inline std::string
tmpdir(const char *prefix)
{
	std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
	if (mkdtemp(&t[0]) == nullptr)
		abort();
	return (t);
}

// Removes d and everything below it.
static inline void
rm_rf(const std::string &d)
{
	std::string cmd = "rm -rf '" + d + "'";
	if (system(cmd.c_str()) != 0)
		abort();
}

#endif
