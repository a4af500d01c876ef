// The start-up check of the defence key file: each way the worker would fail
// to read the key is named, a good key passes.
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mgt/mgt.h"
#include "tmpdir.h"

namespace {

void
put(const std::string &path, size_t len, mode_t mode)
{
	FILE *f = fopen(path.c_str(), "w");

	ASSERT_NE(f, nullptr);
	for (size_t u = 0; u < len; u++)
		ASSERT_NE(fputc(static_cast<int>(u & 0xff), f), EOF);
	ASSERT_EQ(fclose(f), 0);
	ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(MgtDefenceKey, NamesWhatIsWrong)
{
	const std::string d = tmpdir("mgt_key");
	struct row {
		const char	*what;
		const char	*file;		// below d
		ssize_t		len;		// -1: not made
		mode_t		mode;
		const char	*want;		// null: usable
	} rows[] = {
		{ "32 bytes", "k32", 32, 0644, nullptr },
		{ "longer", "k40", 40, 0644, nullptr },
		{ "empty", "k0", 0, 0644, "short" },
		{ "31 bytes", "k31", 31, 0644, "short" },
		{ "missing", "nothere", -1, 0, "missing" },
		{ "missing directory", "nodir/key", -1, 0, "missing" },
		// A directory opens but cannot be read.
		{ "a directory", "adir", -1, 0, "unreadable" },
	};

	ASSERT_EQ(mkdir((d + "/adir").c_str(), 0755), 0);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		const std::string p = d + "/" + r.file;
		if (r.len >= 0)
			put(p, static_cast<size_t>(r.len), r.mode);
		const char *got = MGT_DefenceKeyProblem(p.c_str());
		if (r.want == nullptr)
			EXPECT_EQ(got, nullptr);
		else
			EXPECT_STREQ(got != nullptr ? got : "(usable)", r.want);
	}

	// Without read permission; root reads anything, so only as another user.
	put(d + "/knoperm", 32, 0);
	if (geteuid() != 0) {
		EXPECT_STREQ(MGT_DefenceKeyProblem((d + "/knoperm").c_str()),
		    "unreadable");
	}
	rm_rf(d);
}

}  // namespace
