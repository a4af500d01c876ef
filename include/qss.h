/*
 * Code: lib/libquorlan/qss.cc
 *
 * Address resolution: turns an address text into socket address objects.
 *
 * Accepted texts:
 *	"host"			the default port applies
 *	"host:port"
 *	"host port"
 *	"[v6]"			the default port applies
 *	"[v6]:port", "[v6] port"
 *	"::1", "fe80::1"	a bare IPv6 literal (more than one colon): no port
 *	":port", ""		empty host: every local (wildcard) address of both
 *				families, e.g. ":0" gives 0.0.0.0 and ::
 * A host is a name or a numeric address; a port is a number up to 65535 or a
 * service name. */
#ifndef QSS_H
#define QSS_H

#ifdef __cplusplus
extern "C" {
#endif

struct suckaddr;

/* Called once per address; the object lives only for the call (clone what
 * you keep). A non-zero result ends the walk. */
typedef int qss_resolved_f(void *priv, const struct suckaddr *sua);

/* Resolves addr (def_port when it has no port; may be null) for sockets of
 * type socktype and calls func(priv, address) per address in the C
 * library's order. Returns the first non-zero result of func, 0 if none, or
 * a negative value with *err set to a constant text when the text is
 * malformed or does not resolve. *err is cleared first. */
int QSS_resolver_socktype(const char *addr, const char *def_port,
    qss_resolved_f *func, void *priv, const char **err, int socktype);

/* QSS_resolver_socktype for stream sockets. */
int QSS_resolver(const char *addr, const char *def_port,
    qss_resolved_f *func, void *priv, const char **err);

/* Resolves host (which may carry a port; port is the default) with
 * getaddrinfo's family, socktype and flags into dst (qsa_suckaddr_len bytes)
 * or fresh heap memory when dst is null. The object, or null unless exactly
 * one address results (dst untouched then). */
struct suckaddr *QSS_ResolveOne(void *dst, const char *host,
    const char *port, int family, int socktype, int flags);

/* The same, taking the first address when there are several. */
struct suckaddr *QSS_ResolveFirst(void *dst, const char *host,
    const char *port, int family, int socktype, int flags);

#ifdef __cplusplus
}
#endif

#endif /* QSS_H */
