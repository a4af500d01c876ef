// std.fileread and std.blobread: the process-wide file cache seen through
// call-site slots. What an entry holds shows whether it was read again, so
// a file rewritten on disk tells which entries the cache still has and
// which it freed when their last slot went.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qmod_env.h"
#include "std_cxx.h"

namespace {

class FileRead : public ::testing::Test {
protected:
	qmod_env env;
	char dir[32] = "/tmp/qmod_fr_XXXXXX";
	std::vector<std::string> files;

	void SetUp() override { ASSERT_NE(nullptr, mkdtemp(dir)); }
	void TearDown() override {
		for (const std::string &f : files)
			unlink(f.c_str());
		rmdir(dir);
	}

	std::string write(const std::string &name, const std::string &text) {
		std::string path = std::string(dir) + "/" + name;
		FILE *f = fopen(path.c_str(), "w");
		EXPECT_NE(nullptr, f);
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
		files.push_back(path);
		return (path);
	}

	const char *read(struct qmod_priv *slot, const std::string &path) {
		return (qmod_fileread(&env.ctx, slot, path.c_str()));
	}

	void fini(struct qmod_priv *slot) {
		QRT_priv_fini(&env.ctx, slot);
		memset(slot, 0, sizeof *slot);
	}
};

TEST_F(FileRead, TextAndBlobShareTheEntry)
{
	struct qmod_priv slot = {};
	std::string a = write("a", std::string("x\0y", 3));

	const char *t = read(&slot, a);
	ASSERT_NE(nullptr, t);
	EXPECT_STREQ("x", t);
	QCL_BLOB b = qmod_blobread(&env.ctx, &slot, a.c_str());
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(3u, b->len);
	EXPECT_EQ(0u, b->type);
	EXPECT_EQ(t, b->blob);
	EXPECT_EQ(0, memcmp("x\0y", b->blob, 3));
	// The slot's own entry is returned again as it is.
	EXPECT_EQ(t, read(&slot, a));
	EXPECT_STREQ("qmod_std_fileread", slot.methods->type);
	fini(&slot);
}

TEST_F(FileRead, EmptyMissingAndNull)
{
	struct qmod_priv slot = {};
	std::string e = write("empty", "");

	const char *t = read(&slot, e);
	ASSERT_NE(nullptr, t);
	EXPECT_STREQ("", t);
	QCL_BLOB b = qmod_blobread(&env.ctx, &slot, e.c_str());
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(0u, b->len);

	// Nothing is cached for a file that cannot be read, so it is read
	// once it is there.
	std::string m = std::string(dir) + "/missing";
	EXPECT_EQ(nullptr, read(&slot, m));
	EXPECT_EQ(nullptr, qmod_blobread(&env.ctx, &slot, m.c_str()));
	write("missing", "late");
	EXPECT_STREQ("late", read(&slot, m));
	EXPECT_EQ(nullptr, read(&slot, dir));
	EXPECT_EQ(nullptr, qmod_fileread(&env.ctx, &slot, NULL));
	EXPECT_EQ("", env.failure());
	fini(&slot);
}

TEST_F(FileRead, TwoNamesFromOneSlot)
{
	struct qmod_priv s1 = {}, s2 = {}, s3 = {};
	std::string a = write("a", "A1"), b = write("b", "B1");

	const char *a1 = read(&s1, a);
	EXPECT_STREQ("A1", a1);
	EXPECT_STREQ("B1", read(&s1, b));

	// a stays cached although no slot holds it: not read again.
	write("a", "A2");
	EXPECT_EQ(a1, read(&s2, a));
	EXPECT_STREQ("A1", read(&s2, a));
	// s1 let go of a when it took b, so s2 held the last count but for
	// the task's own, which goes with the task.
	fini(&s2);
	env.end_task();
	EXPECT_STREQ("A2", read(&s3, a));

	// b is still s1's.
	write("b", "B2");
	EXPECT_STREQ("B1", read(&s3, b));
	fini(&s1);
	fini(&s3);
	env.end_task();
	EXPECT_STREQ("B2", read(&s1, b));
	fini(&s1);
}

TEST_F(FileRead, FreedWithTheLastSlot)
{
	struct qmod_priv s1 = {}, s2 = {};
	std::string a = write("a", std::string(4096, 'a'));

	const char *t1 = read(&s1, a);
	const char *t2 = read(&s2, a);
	ASSERT_EQ(t1, t2);
	write("a", "new");
	fini(&s1);
	// Still held by s2: the bytes are there to read.
	EXPECT_EQ(std::string(4096, 'a'), std::string(t2));
	fini(&s2);
	// What the task was handed lives until the task ends.
	EXPECT_EQ(std::string(4096, 'a'), std::string(t2));
	env.end_task();
	EXPECT_STREQ("new", read(&s1, a));
	fini(&s1);
}

// Many threads at one call site, each name in turn. Threads that miss at
// once may each add an entry for a name; whatever the entries, the counts
// stay balanced: once the site is gone every entry of every name is freed
// by the last slot to let go of it, so probing a name with a slot of its
// own, once at a time, reaches the rewritten file within as many probes
// as there can be entries.
TEST_F(FileRead, OneSiteManyThreads)
{
	static const int NTHREAD = 16, NNAME = 4, ROUNDS = 2000;
	struct qmod_priv site = {};
	std::vector<std::string> path;
	std::atomic<int> bad{0};

	for (int i = 0; i < NNAME; i++)
		path.push_back(write("n" + std::to_string(i),
		    "old" + std::to_string(i)));

	std::vector<std::thread> th;
	for (int t = 0; t < NTHREAD; t++)
		th.emplace_back([&, t]() {
			qmod_env e;
			for (int r = 0; r < ROUNDS; r++) {
				int i = (t + r) % NNAME;
				const char *s = qmod_fileread(&e.ctx, &site,
				    path[i].c_str());
				if (s == NULL ||
				    "old" + std::to_string(i) != s)
					bad++;
			}
			e.end_task();
		});
	for (std::thread &t : th)
		t.join();
	EXPECT_EQ(0, bad.load());

	EXPECT_STREQ("old2", read(&site, path[2]));
	for (int i = 0; i < NNAME; i++)
		write("n" + std::to_string(i), "new" + std::to_string(i));
	fini(&site);
	env.end_task();

	for (int i = 0; i < NNAME; i++) {
		std::string got;
		int probes = 0;
		do {
			struct qmod_priv probe = {};
			got = read(&probe, path[i]);
			fini(&probe);
			env.end_task();
			// Each thread's task let go of what it was handed
			// as it ended, which freed most entries then; one
			// left at zero by a rebinding waits for a taker.
			probes++;
		} while (got != "new" + std::to_string(i) &&
		    probes <= NTHREAD + 1);
		EXPECT_EQ("new" + std::to_string(i), got) << i;
	}
}

}  // namespace
