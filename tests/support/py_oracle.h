// Python as a test's oracle: a script (or "-c" program) run over input
// bytes fed on its standard input, its output read back as lines.
#ifndef PY_ORACLE_H
#define PY_ORACLE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The lines (without their LF) python3 writes when run with args (already
// quoted for the shell) and input on its standard input; a failed run is
// a failure of the calling test.
static inline std::vector<std::string>
py_oracle(const std::string &args, const std::string &input)
{
	char path[] = "/tmp/py_oracle_XXXXXX";
	std::vector<std::string> v;
	int fd = mkstemp(path);

	EXPECT_GE(fd, 0);
	if (fd < 0)
		return (v);
	EXPECT_EQ((ssize_t)input.size(), write(fd, input.data(), input.size()));
	close(fd);
	std::string cmd = "python3 " + args + " < " + path;
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(nullptr, p);
	std::string out;
	if (p != NULL) {
		char buf[65536];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, p)) > 0)
			out.append(buf, n);
		EXPECT_EQ(0, pclose(p)) << cmd;
	}
	unlink(path);
	size_t b = 0, e;
	while ((e = out.find('\n', b)) != std::string::npos) {
		v.push_back(out.substr(b, e - b));
		b = e + 1;
	}
	return (v);
}

// The path of a script in the source tree.
static inline std::string
py_script(const std::string &rel)
{
	return (std::string(QUORLAN_SOURCE_DIR) + "/" + rel);
}

#endif /* PY_ORACLE_H */
