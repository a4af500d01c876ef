// Bans inside the worker: the ban record and list, their stored
// layout, and what the builder, the list and the lurker share with each
// other and with tests.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "qban.h"
#include "qlck.h"
#include "qobj.h"
#include "qqueue.h"

struct http;
struct qsb;
struct qsl_log;

// The ban record's head.
#define BANS_TIMESTAMP		0
#define BANS_LENGTH		8
#define BANS_FLAGS		12
#define BANS_HEAD_LEN		16

#define BANS_FLAG_REQ		(1U << 0)
#define BANS_FLAG_OBJ		(1U << 1)
#define BANS_FLAG_COMPLETED	(1U << 2)
#define BANS_FLAG_HTTP		(1U << 3)
#define BANS_FLAG_DURATION	(1U << 4)
#define BANS_FLAG_NODEDUP	(1U << 5)

#define BAN_F_REQ		BANS_FLAG_REQ
#define BAN_F_OBJ		BANS_FLAG_OBJ
#define BAN_F_COMPLETED		BANS_FLAG_COMPLETED
#define BAN_F_HTTP		BANS_FLAG_HTTP
#define BAN_F_DURATION		BANS_FLAG_DURATION
#define BAN_F_NODEDUP		BANS_FLAG_NODEDUP

// Operator codes.
#define BANS_OPER_EQ		0x10
#define BANS_OPER_OFF_		BANS_OPER_EQ
#define BANS_OPER_NEQ		0x11
#define BANS_OPER_MATCH		0x12
#define BANS_OPER_NMATCH	0x13
#define BANS_OPER_GT		0x14
#define BANS_OPER_GTE		0x15
#define BANS_OPER_LT		0x16
#define BANS_OPER_LTE		0x17
#define BANS_OPER_LIM_		(BANS_OPER_LTE + 1)

// Field codes.
#define BANS_ARG_URL		0x18
#define BANS_ARG_OFF_		BANS_ARG_URL
#define BANS_ARG_REQHTTP	0x19
#define BANS_ARG_OBJHTTP	0x1a
#define BANS_ARG_OBJSTATUS	0x1b
#define BANS_ARG_OBJTTL		0x1c
#define BANS_ARG_OBJAGE		0x1d
#define BANS_ARG_OBJGRACE	0x1e
#define BANS_ARG_OBJKEEP	0x1f
#define BANS_ARG_LIM		(BANS_ARG_OBJKEEP + 1)

#define BANS_HAS_ARG1_SPEC(arg)	\
	((arg) == BANS_ARG_REQHTTP || (arg) == BANS_ARG_OBJHTTP)
#define BANS_HAS_ARG2_DOUBLE(arg)	\
	((arg) >= BANS_ARG_OBJTTL && (arg) <= BANS_ARG_OBJKEEP)
#define BANS_HAS_ARG2_SPEC(oper)	\
	((oper) == BANS_OPER_MATCH || (oper) == BANS_OPER_NMATCH)

// The largest duration argument in seconds, either sign: its milliseconds
// are still a whole number a double holds exactly, so a listing shows the
// value stored (2^53 ms).
#define BANS_DUR_MAX		9007199254740.991

// Names by field code - BANS_ARG_OFF_, operators by code - BANS_OPER_OFF_.
extern const char * const arg_name[BANS_ARG_LIM - BANS_ARG_OFF_];
extern const char * const ban_oper[BANS_OPER_LIM_ - BANS_OPER_OFF_];

struct ban {
	uint32_t		magic;
#define BAN_MAGIC		0x700b08ea
	// Read without the lock (atomic); COMPLETED is set under ban_mtx.
	uint32_t		flags;
	QTAILQ_ENTRY(ban)	list;
	QTAILQ_ENTRY(ban)	l_list;
	// Changed under ban_mtx, read by listings without it (atomic).
	int64_t			refcount;
	QTAILQ_HEAD(, objcore)	objcore;
	uint8_t			*spec;
	// The tests' length as committed. Completion shortens the length
	// field of the ban record to its head, which would read as "no
	// tests" (a match) to an evaluation already under way; evaluation
	// and rendering walk by this instead.
	unsigned		tests_len;
};

QTAILQ_HEAD(banhead_s, ban);

// One decoded test.
struct ban_test {
	uint8_t			oper;
	uint8_t			arg1;
	const char		*arg1_spec;
	const char		*arg2;
	double			arg2_double;
	const void		*arg2_spec;
};

extern struct lock ban_mtx;
extern std::atomic<int> ban_shutdown;
extern struct banhead_s ban_head;
extern struct ban *ban_start;
extern pthread_cond_t ban_lurker_cond;
extern pthread_t ban_thread;
extern uint64_t bans_persisted_bytes;
extern uint64_t bans_persisted_fragmentation;

static inline uint32_t
ban_flags(const struct ban *b)
{
	return (__atomic_load_n(&b->flags, __ATOMIC_ACQUIRE));
}

static inline int
ban_completed(const struct ban *b)
{
	return ((ban_flags(b) & BANS_FLAG_COMPLETED) != 0);
}

static inline int64_t
ban_refs(const struct ban *b)
{
	return (__atomic_load_n(&b->refcount, __ATOMIC_RELAXED));
}

// ban_mtx held.
static inline void
ban_refs_add(struct ban *b, int64_t d)
{
	(void)__atomic_add_fetch(&b->refcount, d, __ATOMIC_RELAXED);
}

static inline struct ban *
ban_start_load(void)
{
	return (__atomic_load_n(&ban_start, __ATOMIC_ACQUIRE));
}

static inline struct ban *
oc_ban(const struct objcore *oc)
{
	return (__atomic_load_n(&oc->ban, __ATOMIC_RELAXED));
}

// ban_mtx held.
static inline void
oc_ban_store(struct objcore *oc, struct ban *b)
{
	__atomic_store_n(&oc->ban, b, __ATOMIC_RELAXED);
}

// ban_mtx held: a core moves from its ban to a newer one.
void ban_move_core(struct objcore *oc, struct ban *to);

// Accepts a pointer to the next test (advanced past it) and where to put
// the test; decodes one test.
void ban_iter(const uint8_t **bs, struct ban_test *bt);

// Accepts a worker, a ban record and its tests' length, a core, the
// request's headers (null: none), a counter of tests evaluated and the log
// for regular-expression errors; returns 1 when every test matches.
int ban_evaluate(struct worker *wrk, const uint8_t *bs, unsigned tests_len,
    struct objcore *oc, const struct http *reqhttp, unsigned *tests,
    struct qsl_log *qsl);

double ban_time(const uint8_t *bs);
unsigned ban_len(const uint8_t *bs);
int ban_equal(const uint8_t *bs1, const uint8_t *bs2);

// Accepts a buffer, a ban record and its tests' length, and whether
// strings are quoted for JSON; appends the tests as text.
void ban_render(struct qsb *qsb, const uint8_t *bs, unsigned tests_len,
    int quote);

static inline void
u32_be(uint8_t *p, uint32_t u)
{
	p[0] = (uint8_t)(u >> 24);
	p[1] = (uint8_t)(u >> 16);
	p[2] = (uint8_t)(u >> 8);
	p[3] = (uint8_t)u;
}

static inline uint32_t
be_u32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	    (uint32_t)p[2] << 8 | (uint32_t)p[3]);
}

// ban_mtx held.
void ban_mark_completed(struct ban *b);
void ban_info_new(const uint8_t *bs, unsigned len);
void ban_info_drop(const uint8_t *bs, unsigned len);
void ban_kick_lurker(void);
void ban_cleantail(struct banhead_s *obans);

// The operators' help texts, at bans' start and shutdown.
void BAN_Build_Init(void);
void BAN_Build_Fini(void);

void BAN_Free(struct ban *b);
void BAN_Hold(void);
void BAN_Release(void);
struct ban *BAN_FindBan(double t0);
void BAN_Reload(const uint8_t *ptr, unsigned len);
double BAN_Time(const struct ban *b);

// The lurker's thread body and one pass of it: tests run passes directly
// (they keep the start-up hold, so no thread runs). Returns the time to
// wait before the next pass.
void *ban_lurker(struct worker *wrk, void *priv);
double ban_lurker_work(struct worker *wrk, struct qsl_log *qsl);

// Test seam: called by BAN_CheckObject right after it took its hold on the
// core's ban and released the lock, with the core and its head locked.
extern void (*ban_check_hook)(struct objcore *oc);
