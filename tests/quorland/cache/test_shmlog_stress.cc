// Cross-process stress of the shared log: a follower in another process,
// written from the readers' rules, checks every record 16 paced writing
// threads leave in a 1 MiB ring, following it through at least 20 wraps
// itself, and is made to fall behind a few times to show that being
// overtaken is reported as such.  The writers write until the follower has
// seen all that, however long a loaded machine takes.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

TEST(qsl_stress, FollowerSeesOnlyWellFormedRecords)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsl_follow.py' --timeout 280 --min-records 1000"
	    " --min-wraps 20 --min-writer-wraps 20 --force-overruns 3"
	    " --spawn '" QUORLAN_BINARY_DIR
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
	printf("follower wraps %ld, writer wraps %ld, records %ld of %ld, "
	    "overruns %ld (forced %ld), malformed %ld\n", n["wraps"],
	    n["writer_wraps"], n["records"], n["writer_records"],
	    n["overruns"], n["forced_overruns"], n["malformed"]);
	EXPECT_EQ(st, 0) << out;
	EXPECT_GE(n["wraps"], 20);
	EXPECT_GE(n["writer_wraps"], 20);
	EXPECT_EQ(n["malformed"], 0);
	EXPECT_EQ(n["backwards"], 0);
	EXPECT_GE(n["records"], 1000);
	EXPECT_GT(n["sequenced"], 0);
	EXPECT_EQ(n["forced_overruns"], 3);
	EXPECT_GE(n["overruns"], n["forced_overruns"]);
	// A thread fills its slot after leaving the log lock; one stalled
	// there for a whole lap of the ring writes over newer records, which
	// nothing can detect.  The run only means something when every call
	// that reached the ring finished well within a lap.
	ASSERT_GT(n["writer_lap_us"], 0);
	EXPECT_LT(n["writer_longest_call_us"], n["writer_lap_us"] / 2)
	    << "a writing thread stalled for half a lap of the ring";
}
