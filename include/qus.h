/*
 * Code: lib/libquorlan/qus.cc
 *
 * Unix-domain sockets: path ("/...") and abstract ("@...") names turned into
 * socket addresses, bound and connected. */
#ifndef QUS_H
#define QUS_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr_un;

typedef int qus_resolved_f(void *priv, const struct sockaddr_un *uds);

/* Non-zero if the name begins with "/" or "@". */
int QUS_is(const char *name);

/* Builds the address for name and calls func(priv, address) once; func's
 * result, 0 without func, or -1 with errno and *err set (name too long,
 * "@" alone, "/" alone). */
int QUS_resolver(const char *name, qus_resolved_f *func, void *priv,
    const char **err);

/* The address length to give the system. */
socklen_t QUS_socklen(const struct sockaddr_un *uds);

/* A bound stream socket (a file left at the path is removed first), or -1
 * with errno and *err (if err is given) naming the failed step. */
int QUS_bind(const struct sockaddr_un *uds, const char **err);

/* A connected socket, or -1 with errno; msec as for QTCP_connect. */
int QUS_connect(const char *name, int msec);

#ifdef __cplusplus
}
#endif

#endif /* QUS_H */
