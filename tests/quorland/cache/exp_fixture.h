// Shared set-up of the expiry tests: published versions made as a fetch
// makes them, a record of object events, and the expiry records of a
// worker's log buffer.
#ifndef EXP_FIXTURE_H
#define EXP_FIXTURE_H

#include <math.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "qbh.h"

#include "support/hsh_fixture.h"
#include "cache/cache_expire.h"

// Once per process: expiry with or without its thread, expiry records
// unmasked.
static inline struct stevedore *
exp_env(bool thread)
{
	static struct stevedore *stv;
	unsigned t = (unsigned)SLT_ExpKill;

	if (stv != nullptr)
		return (stv);
	hsh_exp_thread = thread;
	stv = hsh_env(&hsl_slinger);
	// Without the thread nobody reads the mask meanwhile.
	if (!thread)
		qsl_test_params.qsl_mask[t >> 3] &=
		    (uint8_t)~(0x80U >> (t & 7));
	return (stv);
}

// The events sent for each core, in order.
struct exp_events {
	struct ev {
		struct objcore	*oc;
		unsigned	events;
		qtim_real	t;
	};
	pthread_mutex_t		mtx = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t		cv = PTHREAD_COND_INITIALIZER;
	std::vector<ev>		evs;
	uintptr_t		handle;
	// Called for OBJ_EV_INSERT before expiry takes the core.
	void			(*on_insert)(struct objcore *) = nullptr;

	exp_events() {
		handle = ObjSubscribeEvents(cb, this,
		    OBJ_EV_INSERT | OBJ_EV_TTL | OBJ_EV_EXPIRE);
	}
	~exp_events() {
		ObjUnsubscribeEvents(&handle);
	}
	exp_events(const exp_events &) = delete;
	exp_events &operator=(const exp_events &) = delete;

	static void cb(struct worker *, void *priv, struct objcore *oc,
	    unsigned events) {
		auto *e = static_cast<exp_events *>(priv);

		if ((events & OBJ_EV_INSERT) && e->on_insert != nullptr)
			e->on_insert(oc);
		pthread_mutex_lock(&e->mtx);
		e->evs.push_back({oc, events, QTIM_real()});
		pthread_cond_broadcast(&e->cv);
		pthread_mutex_unlock(&e->mtx);
	}

	// How many times the core got the event.
	unsigned count(const struct objcore *oc, unsigned event) {
		unsigned n = 0;

		pthread_mutex_lock(&mtx);
		for (auto &x : evs)
			if (x.oc == oc && (x.events & event))
				n++;
		pthread_mutex_unlock(&mtx);
		return (n);
	}

	// Waits until the core got the event; returns when it came, or NaN.
	qtim_real wait(const struct objcore *oc, unsigned event,
	    double tmo = 30) {
		qtim_real end = QTIM_real() + test_wait_cap(tmo), r = NAN;
		struct timespec ts;

		pthread_mutex_lock(&mtx);
		while (1) {
			for (auto &x : evs)
				if (x.oc == oc && (x.events & event))
					r = x.t;
			if (!isnan(r) || QTIM_real() > end)
				break;
			clock_gettime(CLOCK_REALTIME, &ts);
			ts.tv_nsec += 50 * 1000 * 1000;
			if (ts.tv_nsec >= 1000000000) {
				ts.tv_sec++;
				ts.tv_nsec -= 1000000000;
			}
			(void)pthread_cond_timedwait(&cv, &mtx, &ts);
		}
		pthread_mutex_unlock(&mtx);
		return (r);
	}
};

// The texts of a log buffer's records with the tag, and emptying it.
static inline std::vector<std::string>
exp_log(const struct qsl_log *qsl, enum QSL_tag_e tag = SLT_ExpKill)
{
	std::vector<std::string> out;
	const uint32_t *p = qsl->wlb;

	while (p < qsl->wlp) {
		if (QSL_TAG(p) == (unsigned)tag)
			out.push_back(std::string(QSL_DATA(p)));
		p += QSL_WORDS(QSL_LEN(p));
	}
	return (out);
}

static inline void
exp_log_clear(struct qsl_log *qsl)
{
	qsl->wlp = qsl->wlb;
	qsl->wlr = 0;
}

// Whether some record starts with the text.
static inline bool
exp_has(const std::vector<std::string> &recs, const std::string &start)
{
	for (auto &r : recs)
		if (r.compare(0, start.size(), start) == 0)
			return (true);
	return (false);
}

static inline uint64_t
exp_counter(uint64_t *c)
{
	return (__atomic_load_n(c, __ATOMIC_RELAXED));
}

static inline uint8_t
exp_flags_of(struct objcore *oc)
{
	return (__atomic_load_n(&oc->exp_flags, __ATOMIC_RELAXED));
}

#endif // EXP_FIXTURE_H
