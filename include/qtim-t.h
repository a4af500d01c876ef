/*
 * Code: none
 *
 * Time, its types: real and monotonic times and durations as double
 * seconds. */
#ifndef QTIM_T_H
#define QTIM_T_H

/* Seconds since 1970-01-01 00:00:00 UTC. NaN means unset. */
typedef double qtim_real;
/* Seconds of the monotonic clock. NaN means unset. */
typedef double qtim_mono;
/* A duration in seconds; infinity means no limit. */
typedef double qtim_dur;

/* Bytes QTIM_format needs, the NUL included. */
#define QTIM_FORMAT_SIZE 30

#endif /* QTIM_T_H */
