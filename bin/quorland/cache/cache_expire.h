// The expiry thread one pass at a time: what the thread runs between two
// sleeps, callable directly where no thread runs it.
#pragma once

#include <atomic>

#include "qobj.h"
#include "qtim.h"

struct worker;

// A rearm writes ttl, grace and keep without the head lock while others
// read them: every access goes through these.
static inline float
exp_getf(const float &f)
{
	return (std::atomic_ref<float>(const_cast<float &>(f)).load(
	    std::memory_order_relaxed));
}

static inline void
exp_setf(float &f, float v)
{
	std::atomic_ref<float>(f).store(v, std::memory_order_relaxed);
}

// Set before EXP_Init: no thread is started, passes run only when called.
extern int exp_no_thread;

// One pass without the sleep, logging into the worker's buffer: applies
// the first command of the inbox or, with an empty inbox, expires at most
// one core. Returns the time the thread would wake up next (0: at once).
qtim_real exp_pass(struct worker *wrk);

// The first half of a pass alone: applies the inbox's first command;
// returns 0 when the inbox was empty, else 1.
int exp_pass_inbox(struct worker *wrk);

// The second half of a pass alone, as the thread runs it when it finds
// the inbox empty: expires at most one core; returns the next wake-up.
qtim_real exp_pass_expire(struct worker *wrk);

// The core whose time comes first, or null with nothing under expiry.
struct objcore *exp_heap_top(void);
