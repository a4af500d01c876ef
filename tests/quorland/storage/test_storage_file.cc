// File storage: the chunk allocator against an interval model, the
// mapping in pieces with chosen pieces failing, and the start-up messages.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/obj_env.h"
#include "cache/cache_expire.h"
#include "storage/storage_file.h"

namespace {

// Read from the system. Tests that spell out 4096 in their figures check this first, or pass that
// page size themselves.
const size_t PG = (size_t)getpagesize();

// The directory is made on the first call and shared by all tests of the process, so each store
// needs a file name of its own.
std::string
tmpdir()
{
	static std::string dir;
	char tmpl[] = "/tmp/smf_test.XXXXXX";

	if (dir.empty()) {
		QCHECK_NN(mkdtemp(tmpl));
		dir = tmpl;
		qsl_test_rm_on_death(dir);
		// The handler needs no capture because dir is static, which lets it convert to the plain
		// function pointer atexit() takes. It is registered after dir was constructed, so it runs
		// before dir is destroyed.
		atexit([] {
			std::string cmd = "rm -rf '" + dir + "'";
			if (system(cmd.c_str()) != 0)
				fprintf(stderr, "cannot remove %s\n",
				    dir.c_str());
		});
	}
	return (dir);
}

// A file store on a new file; the mapping's report is returned in *out.
struct stevedore *
smf_store(const std::string &ident, std::vector<std::string> args,
    std::string *out = nullptr)
{
	struct stevedore *stv;

	exp_no_thread = 1;
	objenv_init();
	// The path goes in front, so callers give only what follows it: size, granularity, advice.
	args.insert(args.begin(), tmpdir() + "/" + ident);
	testing::internal::CaptureStdout();
	stv = objenv_store("file", ident.c_str(), args);
	std::string o = testing::internal::GetCapturedStdout();
	if (out != nullptr)
		*out = o;
	return (stv);
}

struct smf_sc *
sc_of(const struct stevedore *stv)
{
	return (static_cast<struct smf_sc *>(stv->priv));
}

// A free chunk's bucket.
unsigned
bucket_of(const struct smf_sc *sc, const struct smf *sp)
{
	uint64_t n = (uint64_t)sp->size / sc->pagesize;

	return (n >= 32 ? 32 : (unsigned)n);
}

// What the store holds, read under its lock.
struct chunk {
	// The fields are copies, so they can be compared after the lock is released and the store has
	// moved on.
	unsigned char	*ptr;
	off_t		off;
	off_t		size;
	int		alloc;
};

// Takes a snapshot of the chunk list in its own order, with used and free chunks alike.
std::vector<chunk>
chunks(struct smf_sc *sc)
{
	std::vector<chunk> v;
	struct smf *sp;

	Lck_Lock(&sc->mtx);
	QTAILQ_FOREACH(sp, &sc->order, order)
		v.push_back({sp->ptr, sp->offset, sp->size, sp->alloc});
	Lck_Unlock(&sc->mtx);
	return (v);
}

// Every rule the buckets and the chunk list keep; an empty text when all
// hold.
std::string
check_invariants(struct smf_sc *sc, uint64_t mapped)
{
	// Faults are gathered in err instead of returning at the first one, so a failure shows
	// everything that is off and the lock is released in one place.
	struct smf *sp, *prev = nullptr;
	uint64_t nchunk = 0, nfrag = 0, nlarge = 0, freeb = 0, total = 0;
	std::string err;
	unsigned b, nfree = 0, nbucket = 0;

	Lck_Lock(&sc->mtx);
	QTAILQ_FOREACH(sp, &sc->order, order) {
		nchunk++;
		total += (uint64_t)sp->size;
		if (sp->size <= 0 || sp->size % sc->pagesize)
			err += "bad size;";
		if (prev != nullptr) {
			// This also requires the list to rise in address, since each chunk must start at or
			// after the end of the one before.
			if (prev->ptr + prev->size > sp->ptr)
				err += "overlap;";
			// Free neighbours must be joined only if they meet both in memory and in the file.
			// Pieces mapped separately may follow each other in one and not in the other, and then
			// have to stay apart.
			if (!prev->alloc && !sp->alloc &&
			    prev->ptr + prev->size == sp->ptr &&
			    prev->offset + prev->size == sp->offset)
				err += "unjoined neighbours;";
		}
		if (sp->alloc) {
			if (sp->flist != nullptr)
				err += "allocated on a bucket;";
		} else {
			nfree++;
			freeb += (uint64_t)sp->size;
			// A chunk keeps a pointer to the bucket it is on. It must match the chunk's present
			// size, so a split or a join has to move the chunk.
			if (sp->flist != &sc->free[bucket_of(sc, sp)])
				err += "wrong bucket;";
			// The counters divide at a different point from the buckets: a chunk of exactly 32
			// pages lies in bucket 32 but counts as a fragment, and only from 33 pages on is it
			// large.
			if ((uint64_t)sp->size / sc->pagesize > 32)
				nlarge++;
			else
				nfrag++;
		}
		prev = sp;
	}
	// No chunk is smaller than a page, so nothing can belong here.
	if (!QTAILQ_EMPTY(&sc->free[0]))
		err += "bucket 0 used;";
	for (b = 0; b < SMF_NBUCKET; b++) {
		// Starts below any offset, so that a chunk at offset 0 passes as the first. Within a
		// bucket the offsets must then rise strictly.
		off_t last = -1;
		QTAILQ_FOREACH(sp, &sc->free[b], status) {
			nbucket++;
			if (sp->offset <= last)
				err += "bucket out of order;";
			last = sp->offset;
			if (sp->alloc || bucket_of(sc, sp) != b)
				err += "bucket holds a stranger;";
		}
	}
	// Free chunks are counted once along the chunk list and once through the buckets. A difference
	// means that one is missing from its bucket or that a bucket holds something outside the list.
	if (nbucket != nfree)
		err += "bucket count;";
	if (total != mapped)
		err += "free plus used is not the mapped size;";
	if (sc->stats->g_smf != nchunk)
		err += "g_smf;";
	if (sc->stats->g_smf_frag != nfrag)
		err += "g_smf_frag;";
	if (sc->stats->g_smf_large != nlarge)
		err += "g_smf_large;";
	if (sc->stats->g_space != freeb)
		err += "g_space;";
	Lck_Unlock(&sc->mtx);
	return (err);
}

// One byte is rounded up to a page, which is cut from the front of the single 256-page chunk. The
// remaining 255 pages start at offset 4096 and are still in bucket 32; releasing the page must
// join both parts again.
TEST(Smf, MegabyteIsOneChunkAndOneByteTakesOnePage)
{
	std::string out;
	struct stevedore *stv = smf_store("one", {"1M"}, &out);
	struct smf_sc *sc = sc_of(stv);

	if (PG != 4096)
		GTEST_SKIP() << "the sizes assume 4096-byte pages";
	EXPECT_EQ(out, "SMF.one mmap'ed 1048576 bytes of 1048576\n");
	auto v = chunks(sc);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].size, 256 * 4096);
	EXPECT_EQ(QTAILQ_FIRST(&sc->free[32])->size, 256 * 4096);
	EXPECT_EQ(check_invariants(sc, 1 << 20), "");

	struct storage *s = stv->sml_alloc(stv, 1);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->space, 4096u);
	EXPECT_EQ(s->ptr, v[0].ptr);
	struct smf *rest = QTAILQ_FIRST(&sc->free[32]);
	ASSERT_NE(rest, nullptr);
	EXPECT_EQ(rest->size, 255 * 4096);
	EXPECT_EQ(rest->offset, 4096);
	EXPECT_EQ(check_invariants(sc, 1 << 20), "");

	stv->sml_free(s);
	v = chunks(sc);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].size, 256 * 4096);
	EXPECT_EQ(v[0].alloc, 0);
	EXPECT_EQ(check_invariants(sc, 1 << 20), "");
}

TEST(Smf, SmallRequestSplitsTheNearestBucket)
{
	struct stevedore *stv = smf_store("split", {"1M"});
	struct smf_sc *sc = sc_of(stv);

	// A lone 5-page chunk, kept apart from the rest by a used page.
	struct storage *a = stv->sml_alloc(stv, 5 * PG);
	struct storage *b = stv->sml_alloc(stv, PG);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Leaves pages 0 to 4 free, page 5 used and a run of 250 pages after it.
	stv->sml_free(a);
	ASSERT_EQ(QTAILQ_FIRST(&sc->free[5])->size, (off_t)(5 * PG));
	ASSERT_TRUE(QTAILQ_EMPTY(&sc->free[3]));
	ASSERT_TRUE(QTAILQ_EMPTY(&sc->free[4]));

	// Buckets 3 and 4 are empty, so the search has to go up to 5 and not straight to the large
	// chunk. Taking 3 of its 5 pages puts a chunk of 2 into bucket 2.
	struct storage *c = stv->sml_alloc(stv, 3 * PG);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->ptr, a->ptr);
	EXPECT_TRUE(QTAILQ_EMPTY(&sc->free[5]));
	struct smf *two = QTAILQ_FIRST(&sc->free[2]);
	ASSERT_NE(two, nullptr);
	EXPECT_EQ(two->size, (off_t)(2 * PG));
	EXPECT_EQ(two->ptr, c->ptr + 3 * PG);
	EXPECT_EQ(check_invariants(sc, 1 << 20), "");
	stv->sml_free(c);
	// The last used page goes, with free chunks on both sides, so this release has to join three
	// chunks into one.
	stv->sml_free(b);
	EXPECT_EQ(chunks(sc).size(), 1u);
}

// Random allocations and releases, each step compared with a model of the
// file as intervals: the store's chunks must be exactly the allocated
// intervals and the maximal free runs between them, and no allocation may
// disturb the bytes of another.
TEST(Smf, AllocatorAgreesWithIntervalModel)
{
	const uint64_t mapped = 2 << 20;
	struct stevedore *stv = smf_store("model", {"2M"});
	struct smf_sc *sc = sc_of(stv);
	// A fixed seed, so a step number in a failure message can be reached again.
	std::mt19937 rnd(2312);
	// Keyed by file offset, with the rounded size and the storage as value. The map's order lets
	// the free runs be read off as the gaps between entries.
	std::map<off_t, std::pair<off_t, struct storage *>> used;
	// Valid as the origin for all offsets only while the store is one mapping, which the assertion
	// below makes sure of.
	unsigned char *base = chunks(sc).front().ptr;
	unsigned fails = 0;

	ASSERT_EQ(chunks(sc).size(), 1u);
	for (unsigned step = 0; step < 100000; step++) {
		// Slightly more allocations than releases, so the store gradually fills and refusals
		// occur. With nothing allocated there is nothing to release.
		bool alloc = used.empty() || (rnd() % 100) < 52;
		if (alloc) {
			// Three requests in four are up to 8 pages and the rest up to 48, so that both the
			// exact buckets and the shared last one are used.
			size_t sz = 1 + rnd() % (rnd() % 4 ? 8 * PG : 48 * PG);
			// Rounds up to whole pages: with 4096-byte pages, 1 byte gives one page and 4097 bytes
			// give two.
			off_t want = (off_t)((sz + PG - 1) / PG * PG);
			// The largest free run in the model.
			off_t at = 0, biggest = 0;
			for (auto &u : used) {
				biggest = std::max(biggest, u.first - at);
				at = u.first + u.second.first;
			}
			// The run after the last allocation has no entry to end it, so it is measured against
			// the end of the mapping.
			biggest = std::max(biggest, (off_t)mapped - at);

			struct storage *s = stv->sml_alloc(stv, sz);
			if (s == nullptr) {
				// A refusal is right only when no single free run is long enough, however much
				// space is free in total.
				ASSERT_LT(biggest, want) << "step " << step;
				fails++;
			} else {
				off_t off = s->ptr - base;
				ASSERT_EQ((off_t)s->space, want);
				// Only the two neighbours can overlap the new interval. An entry at the very same
				// offset is found here as well and fails the next check, as want is above zero.
				auto nx = used.lower_bound(off);
				if (nx != used.end()) {
					ASSERT_LE(off + want, nx->first);
				}
				if (nx != used.begin()) {
					auto pv = std::prev(nx);
					ASSERT_LE(pv->first + pv->second.first,
					    off);
				}
				used[off] = {want, s};
				// Marks the first and last byte with the page number, cut to 8 bits. If chunks
				// overlap or the store writes into used space, the mark is found damaged at
				// release.
				memset(s->ptr, (int)(off / (off_t)PG), 1);
				s->ptr[want - 1] = (unsigned char)(off / PG);
			}
		} else {
			auto it = used.begin();
			std::advance(it, rnd() % used.size());
			struct storage *s = it->second.second;
			unsigned char tag = (unsigned char)(it->first / PG);
			ASSERT_EQ(s->ptr[0], tag);
			ASSERT_EQ(s->ptr[it->second.first - 1], tag);
			stv->sml_free(s);
			used.erase(it);
		}

		// The store's chunk list from the model.
		std::vector<chunk> want;
		off_t at = 0;
		for (auto &u : used) {
			// The gap before an entry becomes one free chunk, so two free runs the store had left
			// unjoined would show up as a wrong count. Pointers stay null here and are checked
			// from base below.
			if (u.first > at)
				want.push_back({nullptr, at, u.first - at, 0});
			want.push_back({nullptr, u.first, u.second.first, 1});
			at = u.first + u.second.first;
		}
		if ((off_t)mapped > at)
			want.push_back({nullptr, at, (off_t)mapped - at, 0});
		auto got = chunks(sc);
		ASSERT_EQ(got.size(), want.size()) << "step " << step;
		for (size_t i = 0; i < got.size(); i++) {
			ASSERT_EQ(got[i].off, want[i].off) << "step " << step;
			ASSERT_EQ(got[i].size, want[i].size) << "step " << step;
			ASSERT_EQ(got[i].alloc, want[i].alloc) << "step " << step;
			ASSERT_EQ(got[i].ptr, base + got[i].off);
		}
		ASSERT_EQ(check_invariants(sc, mapped), "") << "step " << step;
	}
	// Shows that the run did reach a full store; without refusals the check on them would have
	// tested nothing.
	EXPECT_GT(fails, 0u);
	for (auto &u : used)
		stv->sml_free(u.second.second);
	EXPECT_EQ(chunks(sc).size(), 1u);
	EXPECT_EQ(sc->stats->g_alloc, 0u);
	EXPECT_EQ(sc->stats->g_bytes, 0u);
	// With everything released, the bytes ever handed out equal the bytes ever given back.
	EXPECT_EQ(sc->stats->c_bytes, sc->stats->c_freed);
	EXPECT_EQ(sc->stats->c_fail, fails);
}

/*--------------------------------------------------------------------
 * Mapping in pieces.
 */

struct piece {
	off_t	off;
	size_t	len;
};

// Every mapping attempt in order, failed ones included; tests clear it before they open a store.
std::vector<piece> tried;
// A piece covering this file offset fails; negative: none fails.
off_t bad_off = -1;

void *
fake_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	// Recorded before the decision, so that refused attempts are listed too.
	tried.push_back({off, len});
	// The piece covers its start but not its end: one of 4096 bytes at offset 0 fails for bad_off
	// 4095 and maps for 4096.
	if (bad_off >= 0 && off <= bad_off && bad_off < off + (off_t)len)
		return (MAP_FAILED);
	return (mmap(addr, len, prot, flags, fd, off));
}

// A store opened on a file made beforehand, without sizing it again.
struct stevedore *
smf_store_on(const std::string &ident, int fd, uint64_t filesize,
    unsigned pagesize)
{
	struct stevedore *stv;
	struct smf_sc *sc;

	exp_no_thread = 1;
	objenv_init();
	stv = static_cast<struct stevedore *>(calloc(1, sizeof *stv));
	// A copy of the template, so that the identifier and private data set below belong to this
	// store alone.
	memcpy(stv, &smf_stevedore, sizeof *stv);
	stv->ident = strdup(ident.c_str());
	sc = static_cast<struct smf_sc *>(calloc(1, sizeof *sc));
	sc->magic = SMF_SC_MAGIC;
	sc->fd = fd;
	sc->pagesize = pagesize;
	sc->filesize = filesize;
	sc->advice = 1;
	QTAILQ_INIT(&sc->order);
	// Zeroed memory is not an empty tail queue: the head has to point at itself before anything
	// can be appended.
	for (unsigned u = 0; u < SMF_NBUCKET; u++)
		QTAILQ_INIT(&sc->free[u]);
	QTAILQ_INIT(&sc->used);
	stv->priv = sc;
	return (stv);
}

// ftruncate() sets the length without writing data, so on file systems with sparse files even 10
// GiB takes next to no disk space.
int
sparse_file(const std::string &name, off_t size)
{
	std::string path = tmpdir() + "/" + name;
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);

	QCHECK(fd >= 0);
	QCHECK_Z(ftruncate(fd, size));
	return (fd);
}

TEST(Smf, TenGigabyteFileMapsAsSixteenPieces)
{
	// The cast comes before the shift, because 10 << 30 does not fit in an int.
	const off_t ten = (off_t)10 << 30;
	int fd = sparse_file("ten", ten);
	struct stevedore *stv = smf_store_on("ten", fd, (uint64_t)ten, 4096);

	tried.clear();
	bad_off = -1;
	smf_mmap = fake_mmap;
	testing::internal::CaptureStdout();
	stv->open(stv);
	std::string out = testing::internal::GetCapturedStdout();
	// Put back at once, so that later tests in this process map with the real call.
	smf_mmap = mmap;

	ASSERT_EQ(tried.size(), 16u);
	// 10 GiB is 10240 MiB, and a sixteenth of it is 640 MiB. The pieces must follow each other
	// without a gap, piece i starting at i times that size.
	for (size_t i = 0; i < tried.size(); i++) {
		EXPECT_EQ(tried[i].len, (size_t)640 << 20);
		EXPECT_EQ(tried[i].off, (off_t)i * (640 << 20));
	}
	EXPECT_EQ(out, "SMF.ten mmap'ed 10737418240 bytes of 10737418240\n");
	EXPECT_EQ(check_invariants(sc_of(stv), (uint64_t)ten), "");
}

// A failing piece is halved; once a piece below 128 pages has failed,
// nothing more is tried, and only what was mapped counts as space.
TEST(Smf, FailingPieceIsHalvedAndOnlyMappedSpaceCounts)
{
	int fd = sparse_file("holey", 1 << 20);
	struct stevedore *stv = smf_store_on("holey", fd, 1 << 20, 4096);

	tried.clear();
	// The first byte of the last page, so whichever piece reaches the end of the file fails.
	bad_off = 255 * 4096;
	smf_mmap = fake_mmap;
	testing::internal::CaptureStdout();
	stv->open(stv);
	std::string out = testing::internal::GetCapturedStdout();
	smf_mmap = mmap;

	// 256 fails, 128 maps, 128 fails, 64 maps, 64 fails: that is below
	// 128 pages, so the last 32-page halves are not tried.
	std::vector<std::pair<off_t, size_t>> want = {
		{0, 256 * 4096}, {0, 128 * 4096}, {128 * 4096, 128 * 4096},
		{128 * 4096, 64 * 4096}, {192 * 4096, 64 * 4096},
	};
	ASSERT_EQ(tried.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(tried[i].off, want[i].first);
		EXPECT_EQ(tried[i].len, want[i].second);
	}
	EXPECT_EQ(out, "SMF.holey mmap'ed 786432 bytes of 1048576\n");
	// 128 + 64 pages were mapped, and 192 pages of 4096 bytes are the 786432 in the report. That
	// is above the 128-page minimum, so the store opens although a quarter of the file is missing.
	EXPECT_EQ(sc_of(stv)->stats->g_space, 192u * 4096);
	EXPECT_EQ(check_invariants(sc_of(stv), 192 * 4096), "");
}

/*--------------------------------------------------------------------
 * Start-up messages: each ends the worker with status 2.
 */

struct smf_msg_case {
	// Names the case in the trace of a failure; re is the pattern for the child's stderr.
	const char			*what;
	std::vector<std::string>	args;	// "@" is the file's path
	const char			*re;
};

// Runs only the argument handling. Arguments that are accepted lead to status 0, which a case
// expecting 2 reports as a failure.
void
smf_init_only(std::vector<std::string> args)
{
	struct stevedore stv;
	std::vector<char *> av;

	memcpy(&stv, &smf_stevedore, sizeof stv);
	// The strings are duplicated because the path is a temporary that is gone when the statement
	// ends, while smf_init() needs the pointers afterwards.
	for (auto &a : args)
		av.push_back(strdup(a == "@" ? (tmpdir() + "/msg").c_str() :
		    a.c_str()));
	// Ends the vector as an argv does; the count passed below leaves it out.
	av.push_back(nullptr);
	smf_init(&stv, (int)args.size(), av.data());
	exit(0);
}

TEST(SmfDeathTest, StartMessages)
{
	// In this style the child starts the test program afresh and runs this test up to the death
	// check, so the setup above each check is repeated there.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const smf_msg_case cases[] = {
		{"too many arguments", {"@", "1M", "4k", "random", "x"},
		    "^Error: \\(-sfile\\) too many arguments\n"
		    "\\(-\\? gives usage\\)\n$"},
		{"no path", {}, "^Error: \\(-sfile\\) path is mandatory\n"
		    "\\(-\\? gives usage\\)\n$"},
		{"empty path", {"", "1M"}, "^Error: \\(-sfile\\) path is "
		    "mandatory\n\\(-\\? gives usage\\)\n$"},
		{"granularity not a power of two", {"@", "1M", "6000"},
		    "^Error: \\(-sfile\\) granularity \"6000\": not a power "
		    "of two\n\\(-\\? gives usage\\)\n$"},
		{"granularity unreadable", {"@", "1M", "lots"},
		    "^Error: \\(-sfile\\) granularity \"lots\": .+\n"
		    "\\(-\\? gives usage\\)\n$"},
		{"advice with a capital", {"@", "1M", "", "Random"},
		    "^Error: \\(-s file\\) invalid advice: \"Random\""
		    "\\(-\\? gives usage\\)\n$"},
		{"size below a megabyte", {"@", "1000k"},
		    "^Error: \\(-sfile\\) size \"1000k\": too small, did you "
		    "forget to specify M or G\\?\n\\(-\\? gives usage\\)\n$"},
		{"size beyond the file system", {"@", "1000T"},
		    "^Error: \\(-sfile\\) size \"1000T\": larger than file "
		    "system\n\\(-\\? gives usage\\)\n$"},
	};

	exp_no_thread = 1;
	objenv_init();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The file is removed before each case, so none of them meets one left by an earlier case.
		std::string path = tmpdir() + "/msg";
		(void)unlink(path.c_str());
		EXPECT_EXIT(smf_init_only(c.args), testing::ExitedWithCode(2),
		    c.re);
	}
}

// Too little mapped to run with: a single granule whose mapping fails is
// abandoned, not halved, and the minimum is 128 pages in whole MiB.
TEST(SmfDeathTest, TooSmallWhenNothingCouldBeMapped)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	int fd = sparse_file("small", 1 << 20);

	// The granule is as large as the file, so there is one piece and it fails at offset 0. The
	// minimum follows from the granule: 128 times 1 MiB is the 128 MB in the message. The hook and
	// bad_off are set inside the statement and so change only the child.
	EXPECT_EXIT({
		struct stevedore *stv = smf_store_on("small", fd, 1 << 20,
		    1 << 20);
		bad_off = 0;
		smf_mmap = fake_mmap;
		stv->open(stv);
		exit(0);
	}, testing::ExitedWithCode(2),
	    "^Error: -sfile too small for this architecture, minimum size is "
	    "128 MB\n\\(-\\? gives usage\\)\n$");

	if (PG != 4096)
		return;
	// With 4096-byte pages the pieces at offset 0 fail at 256, 128 and 64 pages, and then nothing
	// more is tried. 128 pages are 512 KiB, which the message rounds up to 1 MB.
	EXPECT_EXIT({
		struct stevedore *stv = smf_store_on("small", fd, 1 << 20,
		    4096);
		bad_off = 0;
		smf_mmap = fake_mmap;
		stv->open(stv);
		exit(0);
	}, testing::ExitedWithCode(2),
	    "^Error: -sfile too small for this architecture, minimum size is "
	    "1 MB\n\\(-\\? gives usage\\)\n$");
}

TEST(Smf, GranularityIsAtLeastASystemPage)
{
	struct stevedore *stv = smf_store("gran", {"1M", "1k"});

	// The 1k asked for is below a system page, and mapping offsets must be multiples of one, so
	// the value has to be raised.
	EXPECT_GE(sc_of(stv)->pagesize, (unsigned)PG);
	// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 6000
	// & 5999 is not.
	EXPECT_EQ(sc_of(stv)->pagesize & (sc_of(stv)->pagesize - 1), 0u);
	struct storage *s = stv->sml_alloc(stv, 1);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->space, sc_of(stv)->pagesize);
	stv->sml_free(s);
}

// The words map to 0 for normal and 2 for sequential; a store given only a size gets 1.
TEST(Smf, AdviceWordsAreAccepted)
{
	EXPECT_EQ(sc_of(smf_store("adv0", {"1M", "", "normal"}))->advice, 0);
	EXPECT_EQ(sc_of(smf_store("adv1", {"1M"}))->advice, 1);
	EXPECT_EQ(sc_of(smf_store("adv2", {"1M", "", "sequential"}))->advice,
	    2);
}

}  // namespace
