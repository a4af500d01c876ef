// How long a test waits for an event at most.  The time a test names is
// what an idle machine needs; a shared, loaded one may take many times
// longer, and a passing test returns at the event, never waiting this out.
#pragma once

static constexpr double TEST_WAIT_MIN = 60.;

static inline double
test_wait_cap(double tmo)
{
	return (tmo > TEST_WAIT_MIN ? tmo : TEST_WAIT_MIN);
}
