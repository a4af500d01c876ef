// Starts a program of tests/support as a child with pipes on its standard
// input and output, for tests that drive a writer from outside.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

// Runs tests/support/<name> with arg (or none); *in writes to its standard
// input, *out reads its standard output. Returns the child's pid.
static inline pid_t
support_child(const char *name, const char *arg, int *in, int *out)
{
	int pi[2], po[2];
	if (pipe(pi) || pipe(po))
		abort();
	pid_t pid = fork();
	if (pid == 0) {
		dup2(pi[0], 0);
		dup2(po[1], 1);
		close(pi[1]);
		close(po[0]);
		std::string prog = std::string(QUORLAN_BINARY_DIR) +
		    "/tests/support/" + name;
		execl(prog.c_str(), name, arg, (char *)nullptr);
		_exit(127);
	}
	close(pi[0]);
	close(po[1]);
	*in = pi[1];
	*out = po[0];
	return (pid);
}
