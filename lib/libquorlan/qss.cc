// Address resolution: splits an address text into host and port and walks
// getaddrinfo's answers as temporary address objects.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include "qas.h"
#include "qsa.h"
#include "qss.h"

// Turns an address text into address objects. resolve cuts a copy of the text with split, asks
// getaddrinfo, and rebuilds each answer in one stack buffer for the callback, until the callback
// returns nonzero. That buffer is reused for the next answer, so a callback must copy what it
// wants to keep. pick does so through pick_cb, then either insists on a single answer or takes the
// first.
union sua_buf {
	struct sockaddr_storage	ss;
	unsigned char		b[sizeof(struct sockaddr_storage)];
};

// Returns null if the port is acceptable, else a constant message that needs no freeing.
static const char *
check_port(const char *p)
{
	const char *q;
	unsigned long v;

	if (*p == '\0')
		return ("Missing port number");
	for (q = p; *q != '\0'; q++)
		if (*q == ' ' || *q == '\t' || *q == ':')
			return ("Invalid port");
	if (strspn(p, "0123456789") != strlen(p))
		return (NULL);		// a service name: getaddrinfo judges it
	// Leading zeros count, so 000080 is refused here; 65536 has five digits and falls to the range
	// test below.
	if (strlen(p) > 5)
		return ("Port number out of range");
	v = strtoul(p, NULL, 10);
	if (v > 65535)
		return ("Port number out of range");
	return (NULL);
}

/*
 * Cuts the copy s in place; *host is null for an empty host, *port null when
 * the text has none.
 */
static const char *
split(char *s, char **host, char **port)
{
	char *p, *q;

	*host = NULL;
	*port = NULL;
	// "[::1]:80" gives host ::1 and port 80; a space may replace the colon.
	if (*s == '[') {
		q = strchr(s, ']');
		if (q == NULL)
			return ("IPv6 address lacks ']'");
		*q++ = '\0';
		*host = s + 1;
		if (*q == ':' || *q == ' ')
			*port = q + 1;
		else if (*q != '\0')
			return ("IPv6 address has wrong port separator");
	} else {
		// The space is looked for first, so "::1 80" still splits into host and port.
		p = strchr(s, ' ');
		if (p == NULL) {
			p = strchr(s, ':');
			// Two colons or more: a bare IPv6 literal, no port.
			if (p != NULL && strchr(p + 1, ':') != NULL)
				p = NULL;
		}
		if (p != NULL) {
			*p = '\0';
			*port = p + 1;
		}
		*host = s;
	}
	if (**host == '\0')
		*host = NULL;
	if (*port != NULL)
		return (check_port(*port));
	return (NULL);
}

// Returns -1 with *err set on failure, 0 when the walk ends, or the callback's nonzero value with
// *err null.
static int
resolve(const char *addr, const char *def_port, int family, int socktype,
    int flags, qss_resolved_f *func, void *priv, const char **err)
{
	struct addrinfo hints, *res, *ai;
	union sua_buf ub;
	struct suckaddr *sua;
	char *s, *host, *port;
	int ret;

	QCHECK_NN(addr);
	QCHECK_NN(err);
	QCHECK(qsa_suckaddr_len <= sizeof ub.b);
	*err = NULL;
	s = strdup(addr);
	QCHECK_NN(s);
	*err = split(s, &host, &port);
	// A port in the text wins over def_port.
	if (*err == NULL && port == NULL && def_port != NULL) {
		*err = check_port(def_port);
		port = const_cast<char *>(def_port);
	}
	if (*err != NULL) {
		free(s);
		return (-1);
	}

	memset(&hints, 0, sizeof hints);
	hints.ai_family = family;
	hints.ai_socktype = socktype;
	hints.ai_flags = flags;
	ret = getaddrinfo(host, port, &hints, &res);
	// host and port may point into s, so it must outlive the getaddrinfo call.
	free(s);
	if (ret != 0) {
		*err = gai_strerror(ret);
		return (-1);
	}
	ret = 0;
	for (ai = res; ai != NULL && ret == 0; ai = ai->ai_next) {
		sua = QSA_Build(ub.b, ai->ai_addr, ai->ai_addrlen);
		if (sua == NULL)
			continue;	// a family we do not keep
		if (func != NULL)
			ret = func(priv, sua);
	}
	freeaddrinfo(res);
	return (ret);
}

// AI_PASSIVE makes an empty host, as in ":80", resolve to the wildcard address.
int
QSS_resolver_socktype(const char *addr, const char *def_port,
    qss_resolved_f *func, void *priv, const char **err, int socktype)
{
	return (resolve(addr, def_port, AF_UNSPEC, socktype, AI_PASSIVE,
	    func, priv, err));
}

int
QSS_resolver(const char *addr, const char *def_port, qss_resolved_f *func,
    void *priv, const char **err)
{
	return (QSS_resolver_socktype(addr, def_port, func, priv, err,
	    SOCK_STREAM));
}

struct pick {
	unsigned		magic;
#define PICK_MAGIC		0x5a1c93e2
	unsigned		n;
	int			first_only;
	union sua_buf		ub;
};

static int
pick_cb(void *priv, const struct suckaddr *sua)
{
	struct pick *pk;

	QCAST_OBJ_NN(pk, static_cast<struct pick *>(priv), PICK_MAGIC);
	// Only the first answer is stored; n goes on counting.
	if (pk->n++ == 0)
		memcpy(pk->ub.b, sua, qsa_suckaddr_len);
	if (pk->first_only)
		return (1);
	// A second address already rules the text out.
	return (pk->n > 1);
}

static struct suckaddr *
pick(void *dst, const char *host, const char *port, int family,
    int socktype, int flags, int first_only)
{
	struct pick pk;
	const char *err;
	void *p;

	QINIT_OBJ(&pk, PICK_MAGIC);
	pk.first_only = first_only;
	if (resolve(host, port, family, socktype, flags, pick_cb, &pk,
	    &err) < 0)
		return (NULL);
	// n is also 0 when QSA_Build refused every answer. Without first_only, a name with both an
	// IPv4 and an IPv6 address yields null.
	if (pk.n == 0 || (!first_only && pk.n != 1))
		return (NULL);
	// A null dst gives a heap copy for QSA_free; otherwise dst must hold qsa_suckaddr_len bytes.
	if (dst == NULL)
		return (QSA_Clone(reinterpret_cast<struct suckaddr *>(pk.ub.b)));
	p = memcpy(dst, pk.ub.b, qsa_suckaddr_len);
	return (static_cast<struct suckaddr *>(p));
}

struct suckaddr *
QSS_ResolveOne(void *dst, const char *host, const char *port, int family,
    int socktype, int flags)
{
	return (pick(dst, host, port, family, socktype, flags, 0));
}

struct suckaddr *
QSS_ResolveFirst(void *dst, const char *host, const char *port, int family,
    int socktype, int flags)
{
	return (pick(dst, host, port, family, socktype, flags, 1));
}
