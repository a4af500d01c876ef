// Shared set-up of the object and storage tests: the live parameters the
// layout reads, a malloc store, and a few helpers that fill and read
// objects the way a fetch and a delivery do.
#ifndef OBJ_FIXTURE_H
#define OBJ_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhsh.h"
#include "qobj.h"
#include "qstv.h"

#include "obj_env.h"
#include "storage/storage_malloc.h"

static inline void
objfix_params(void)
{
	objenv_init();
	cache_param = &qsl_test_params;
	qsl_test_params.fetch_chunksize = 16 * 1024;
	qsl_test_params.fetch_maxchunksize = 256 * 1024 * 1024;
	qsl_test_params.nuke_limit = 50;
	qsl_test_params.lru_interval = 2.0;
	qsl_test_params.transit_buffer = 0;
}

// What an iteration handed on: the bytes and each call's flags and length.
struct objfix_seen {
	std::string		bytes;
	std::vector<unsigned>	flags;
	std::vector<ssize_t>	lens;
	int			stop_at = -1;	// call index that returns 1
};

static inline int
objfix_collect(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	auto *s = static_cast<objfix_seen *>(priv);

	s->flags.push_back(flags);
	s->lens.push_back(len);
	if (len > 0)
		s->bytes.append(static_cast<const char *>(ptr), (size_t)len);
	return ((int)s->flags.size() - 1 == s->stop_at ? 1 : 0);
}

// Writes the bytes through the object's space in pieces of at most piece
// bytes (0: as much as granted); the last extension is final.
static inline void
objfix_write(struct worker *wrk, struct objcore *oc, const std::string &b,
    ssize_t piece = 0)
{
	size_t done = 0;
	uint8_t *ptr;
	ssize_t sz;

	while (done < b.size()) {
		sz = piece > 0 ? piece : (ssize_t)(b.size() - done);
		ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &ptr));
		if (sz > (ssize_t)(b.size() - done))
			sz = (ssize_t)(b.size() - done);
		if (piece > 0 && sz > piece)
			sz = piece;
		memcpy(ptr, b.data() + done, (size_t)sz);
		done += (size_t)sz;
		ObjExtend(wrk, oc, sz, done == b.size());
	}
}

// Finishes a written object as a fetch does and drops the fetch's boc.
static inline void
objfix_finish(struct worker *wrk, struct objcore *oc, uint64_t len)
{
	ASSERT_EQ(0, ObjSetU64(wrk, oc, OA_LEN, len));
	ObjSetState(wrk, oc, BOS_FINISHED);
	HSH_DerefBoc(wrk, oc);
}

static inline std::string
objfix_pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');

	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + (i * 7 + seed) % 26);
	return (s);
}

static inline const struct QSC_sma *
objfix_stats(const struct stevedore *stv)
{
	return (static_cast<const struct sma_sc *>(stv->priv)->stats);
}

#endif // OBJ_FIXTURE_H
