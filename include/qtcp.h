/*
 * Code: lib/libquorlan/qtcp.cc
 *
 * TCP sockets: naming, binding, listening, connecting with a time-out,
 * options, and telling expected network failures from program errors. */
#ifndef QTCP_H
#define QTCP_H

#include <stddef.h>
#include <sys/types.h>

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct suckaddr;

/* 1 if the socket call's result r (with errno) is success or an expected
 * network failure (reset, timed out, unreachable, ...), else 0. */
int QTCP_Check(ssize_t r);

/* Numeric host and port texts of an address into abuf/pbuf (either may be
 * null); an IPv4-mapped IPv6 address shows as IPv4; "Conversion" and
 * "Failed" when the conversion fails. */
void QTCP_name(const struct suckaddr *sua, char *abuf, unsigned alen,
    char *pbuf, unsigned plen);

/* The same for the local and the peer address of a socket; the peer side
 * gives "<none>" in both buffers when it has no address to show. */
void QTCP_myname(int fd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen);
void QTCP_hisname(int fd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen);

/* A heap address object with the socket's local address. */
struct suckaddr *QTCP_my_suckaddr(int fd);

/* TCP_DEFER_ACCEPT 1 on a listen socket; the system call's result. */
int QTCP_filter_http(int fd);

/* TCP_FASTOPEN with the queue depth; the system call's result. */
int QTCP_fastopen(int fd, int depth);

/* A bound stream socket for the address, or -1 with errno and *err (if err
 * is given) naming the failed step. */
int QTCP_bind(const struct suckaddr *sua, const char **err);

/* A bound, listening socket, or -1 as QTCP_bind ("listen(2)"). */
int QTCP_listen(const struct suckaddr *sua, int depth, const char **err);

/* Resolves the address text (with def_port when it has none) and listens on
 * the first address that works; the socket, or -1 with *err set. */
int QTCP_listen_on(const char *addr, const char *def_port, int depth,
    const char **err);

/* A connected socket with TCP_NODELAY, or a negative value with errno.
 * msec 0: blocking connect; > 0: bounded wait (ETIMEDOUT), success leaves
 * errno 0; < 0: returns at once with the connect in progress. */
int QTCP_connect(const struct suckaddr *sua, int msec);

/* Finishes a non-blocking connect: the socket made blocking, or -1 with
 * errno from SO_ERROR (the socket closed). */
int QTCP_connected(int fd);

/* Resolves the address text and connects to the first address that answers
 * within timeout seconds (0: blocking); the socket, or -1 with *err set. */
int QTCP_open(const char *addr, const char *def_port, qtim_dur timeout,
    const char **err);

/* Switch the socket's blocking mode. */
void QTCP_blocking(int fd);
void QTCP_nonblocking(int fd);

/* Closes the socket and sets *fd to -1. */
void QTCP_close(int *fd);

/* SO_RCVTIMEO from a duration (infinite: none). */
void QTCP_set_read_timeout(int fd, qtim_dur d);

/* SO_LINGER with the on/off value and a linger time of 0; the call's
 * result. */
int QTCP_linger(int fd, int linger);

/* 1 if the socket shows a hang-up, else 0. */
int QTCP_check_hup(int fd);

/* One read, first waiting up to timeout seconds for input when timeout is
 * positive: bytes read (0 at end of input), -1 on an expected network
 * failure, -2 when the wait timed out. */
int QTCP_read(int fd, void *buf, size_t len, qtim_dur timeout);

#ifdef __cplusplus
}
#endif

#endif /* QTCP_H */
