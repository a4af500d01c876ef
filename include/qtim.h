/*
 * Code: lib/libquorlan/qtim.cc
 *
 * Time: the real and monotonic clocks as double seconds, durations converted
 * for system calls, sleeping, and HTTP dates written and read. */
#ifndef QTIM_H
#define QTIM_H

#include <sys/time.h>
#include <time.h>

#include "qtim-t.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero lets RFC 1123 dates have a one-digit day. Written by one thread
 * and read by all: use relaxed __atomic_load_n / __atomic_store_n. */
extern unsigned QTIM_postel;

/* Returns the monotonic clock in seconds. */
qtim_mono QTIM_mono(void);
/* Returns the real-time clock in seconds since the epoch. */
qtim_real QTIM_real(void);
/* Accepts a time and a buffer of at least 30 bytes; writes the HTTP date
 * "Sun, 06 Nov 1994 08:49:37 GMT", or the empty text when the time cannot be
 * written (NaN, beyond 2^63 s, or a year outside -999..9999). */
void QTIM_format(qtim_real t, char *p);
/* Accepts a text or NULL; returns the time of an RFC 1123, asctime, ISO 8601
 * or RFC 850 date, or 0 when the text is none of those. */
qtim_real QTIM_parse(const char *p);
/* Accepts a duration (not NaN); returns it as seconds and microseconds,
 * both truncated. */
struct timeval QTIM_timeval(qtim_dur d);
/* Accepts a duration or time (not NaN); returns it as seconds and
 * nanoseconds, both truncated. */
struct timespec QTIM_timespec(qtim_dur d);
/* Accepts a duration; sleeps once for that long (a signal cuts it short). */
void QTIM_sleep(qtim_dur d);
/* Accepts a duration; returns a socket time-out: 0 s (none) for infinity,
 * otherwise at least 1 ms (NaN also gives 1 ms). */
struct timeval QTIM_timeval_sock(qtim_dur d);
/* Accepts a duration (not NaN); returns a poll(2) time-out: -1 for infinity,
 * else its milliseconds truncated, within 0..INT_MAX. */
int QTIM_poll_tmo(qtim_dur d);

#ifdef __cplusplus
}
#endif

#endif /* QTIM_H */
