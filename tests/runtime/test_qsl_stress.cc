// Cross-process stress of the shared log: a follower in another process,
// written from the readers' rules, checks every record 16 writing threads
// leave in a 1 MiB ring that wraps at least 20 times.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

TEST(qsl_stress, FollowerSeesOnlyWellFormedRecords)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsl_follow.py' --timeout 100 --min-records 1000"
	    " --min-writer-wraps 20 --spawn '" QUORLAN_BINARY_DIR
	    "/tests/support/qsl_stress_writer' 2>&1";
	std::map<std::string, long> n;
	std::string out;
	char *line = NULL;
	size_t cap = 0;
	FILE *f;

	f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	while (getline(&line, &cap, f) > 0) {
		std::istringstream is(line);
		std::string k;
		long v;
		out += line;
		if (is >> k >> v)
			n[k] = v;
	}
	free(line);
	int st = pclose(f);
	printf("%s", out.c_str());
	printf("wraps %ld malformed %ld\n", n["writer_wraps"], n["malformed"]);
	EXPECT_EQ(st, 0) << out;
	EXPECT_GE(n["writer_wraps"], 20);
	EXPECT_EQ(n["malformed"], 0);
	EXPECT_EQ(n["backwards"], 0);
	EXPECT_GE(n["records"], 1000);
	EXPECT_GT(n["sequenced"], 0);
}
