// Worker-internal side of the acceptor: the pace that accept failures raise
// and built sessions lower, shared by every accept task.
#pragma once

// Raise by acceptor_sleep_incr up to acceptor_sleep_max.
void qca_pace_raise(void);
// Multiply by acceptor_sleep_decay; below acceptor_sleep_incr it becomes 0.
void qca_pace_lower(void);
// The current pace in seconds.
double qca_pace_get(void);
