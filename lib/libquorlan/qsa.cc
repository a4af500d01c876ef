// Socket addresses: build, compare, copy and inspect the opaque suckaddr.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "qas.h"
#include "qsa.h"

// Keeps one socket address in a tagged object whose layout is private here, so callers size their
// memory by qsa_suckaddr_len. QSA_BuildFAP makes a sockaddr from raw bytes and passes it to
// QSA_Build, which checks family against length before copying; sock_name instead lets the kernel
// write into the union. The readers check the magic, then choose the union member by family.
// QSA_Init has to run before bogo_ip or bogo_ip6 is used, as both are null until then.
struct suckaddr {
	unsigned		magic;
#define SUCKADDR_MAGIC		0x4b1e9335
	union {
		struct sockaddr		sa;
		struct sockaddr_in	sa4;
		struct sockaddr_in6	sa6;
	} u;
};

const size_t qsa_suckaddr_len = sizeof(struct suckaddr);

static struct suckaddr bogo_ip_s;
static struct suckaddr bogo_ip6_s;
const struct suckaddr *bogo_ip;
const struct suckaddr *bogo_ip6;

// Zero means an unknown family. The PF_UNIX length is larger than the union, so it must not serve
// as a copy length into a suckaddr.
static socklen_t
sua_len(int family)
{
	switch (family) {
	case PF_INET:
		return (sizeof(struct sockaddr_in));
	case PF_INET6:
		return (sizeof(struct sockaddr_in6));
	case PF_UNIX:
		return (sizeof(struct sockaddr_un));
	default:
		return (0);
	}
}

void
QSA_Init(void)
{
	struct suckaddr *sua;

	// With no address and no port given, the result is the wildcard address with port 0. Static
	// storage is passed in, so nothing is allocated.
	sua = QSA_BuildFAP(&bogo_ip_s, PF_INET, NULL, 0, NULL, 0);
	QCHECK(sua == &bogo_ip_s);
	bogo_ip = sua;
	sua = QSA_BuildFAP(&bogo_ip6_s, PF_INET6, NULL, 0, NULL, 0);
	QCHECK(sua == &bogo_ip6_s);
	bogo_ip6 = sua;
}

// Returns null for an unknown family or a length that is not exactly the family's, such as an IPv4
// address passed with the IPv6 size. A non-null d must have room for qsa_suckaddr_len bytes; a
// null d yields a heap object to release with QSA_free.
struct suckaddr *
QSA_Build(void *d, const struct sockaddr *sa, socklen_t len)
{
	struct suckaddr *sua;
	socklen_t l;

	QCHECK_NN(sa);
	l = sua_len(sa->sa_family);
	if (l == 0 || l != len)
		return (NULL);
	if (sa->sa_family == PF_UNIX)
		QWRONG("QSA protocol vs. size");
	if (d == NULL) {
		d = malloc(sizeof *sua);
		QCHECK_NN(d);
	}
	sua = static_cast<struct suckaddr *>(d);
	QINIT_OBJ(sua, SUCKADDR_MAGIC);
	memcpy(&sua->u, sa, l);
	return (sua);
}

struct suckaddr *
QSA_Malloc(const struct sockaddr *sa, socklen_t len)
{
	return (QSA_Build(NULL, sa, len));
}

// Address and port are copied as they stand, so both must be in network byte order: port 80 is the
// bytes 0x00 0x50. An address must be 4 or 16 bytes to suit the family and a port 2 bytes, else
// errno is EINVAL.
struct suckaddr *
QSA_BuildFAP(void *d, int family, const void *addr, unsigned alen,
    const void *port, unsigned plen)
{
	struct sockaddr_in sa4;
	struct sockaddr_in6 sa6;

	if (family != PF_INET && family != PF_INET6) {
		errno = EAFNOSUPPORT;
		return (NULL);
	}
	// A zero length counts as absent, so it gives the wildcard and not EINVAL.
	if (addr != NULL && alen == 0)
		addr = NULL;
	if (port != NULL && plen == 0)
		port = NULL;
	if (port != NULL && plen != 2) {
		errno = EINVAL;
		return (NULL);
	}
	switch (family) {
	case PF_INET:
		// Fields not supplied must be zero: QSA_Compare looks at every byte, and stack leftovers
		// would make equal addresses differ.
		memset(&sa4, 0, sizeof sa4);
		sa4.sin_family = PF_INET;
		if (addr != NULL) {
			if (alen != sizeof sa4.sin_addr) {
				errno = EINVAL;
				return (NULL);
			}
			memcpy(&sa4.sin_addr, addr, alen);
		}
		if (port != NULL)
			memcpy(&sa4.sin_port, port, plen);
		return (QSA_Build(d, reinterpret_cast<struct sockaddr *>(&sa4),
		    sizeof sa4));
	case PF_INET6:
		memset(&sa6, 0, sizeof sa6);
		sa6.sin6_family = PF_INET6;
		if (addr != NULL) {
			if (alen != sizeof sa6.sin6_addr) {
				errno = EINVAL;
				return (NULL);
			}
			memcpy(&sa6.sin6_addr, addr, alen);
		}
		if (port != NULL)
			memcpy(&sa6.sin6_port, port, plen);
		return (QSA_Build(d, reinterpret_cast<struct sockaddr *>(&sa6),
		    sizeof sa6));
	default:
		errno = EAFNOSUPPORT;
		return (NULL);
	}
}

// The result points into sua and lives only as long as it does. On a null return *len is left
// alone.
const struct sockaddr *
QSA_Get_Sockaddr(const struct suckaddr *sua, socklen_t *len)
{
	socklen_t l;

	QCHECK_OBJ_NN(sua, SUCKADDR_MAGIC);
	QCHECK_NN(len);
	// A Unix-domain object holds only a cut-off name: never hand it out.
	if (sua->u.sa.sa_family == PF_UNIX)
		return (NULL);
	l = sua_len(sua->u.sa.sa_family);
	if (l == 0)
		return (NULL);
	*len = l;
	return (&sua->u.sa);
}

int
QSA_Get_Proto(const struct suckaddr *sua)
{
	QCHECK_OBJ_NN(sua, SUCKADDR_MAGIC);
	return (sua->u.sa.sa_family);
}

// Takes null and answers false, where most readers here would panic. A PF_UNIX object passes.
int
QSA_Sane(const struct suckaddr *sua)
{
	return (sua != NULL && sua->magic == SUCKADDR_MAGIC &&
	    sua_len(sua->u.sa.sa_family) != 0);
}

// Compares whole objects, so the same IP with ports 80 and 81 differs; QSA_Compare_IP ignores the
// port.
int
QSA_Compare(const struct suckaddr *a, const struct suckaddr *b)
{
	QCHECK_OBJ_NN(a, SUCKADDR_MAGIC);
	QCHECK_OBJ_NN(b, SUCKADDR_MAGIC);
	return (memcmp(a, b, sizeof *a));
}

// Only zero means equal. An IPv4 address never equals its IPv6-mapped form, because the families
// differ.
int
QSA_Compare_IP(const struct suckaddr *a, const struct suckaddr *b)
{
	QCHECK(QSA_Sane(a));
	QCHECK(QSA_Sane(b));
	if (a->u.sa.sa_family != b->u.sa.sa_family)
		return (-1);
	switch (a->u.sa.sa_family) {
	case PF_INET:
		return (memcmp(&a->u.sa4.sin_addr, &b->u.sa4.sin_addr,
		    sizeof a->u.sa4.sin_addr));
	case PF_INET6:
		return (memcmp(&a->u.sa6.sin6_addr, &b->u.sa6.sin6_addr,
		    sizeof a->u.sa6.sin6_addr));
	default:
		QWRONG("Just plain insane");
	}
}

// Returns the family, which also tells the caller how many bytes *dst points at, or -1. A null sua
// leaves *dst untouched, while an unsupported family sets it to null.
int
QSA_GetPtr(const struct suckaddr *sua, const unsigned char **dst)
{
	QCHECK_NN(dst);
	if (sua == NULL)
		return (-1);
	QCHECK_OBJ(sua, SUCKADDR_MAGIC);
	switch (sua->u.sa.sa_family) {
	case PF_INET:
		*dst = reinterpret_cast<const unsigned char *>(
		    &sua->u.sa4.sin_addr);
		return (PF_INET);
	case PF_INET6:
		*dst = reinterpret_cast<const unsigned char *>(
		    &sua->u.sa6.sin6_addr);
		return (PF_INET6);
	default:
		*dst = NULL;
		return (-1);
	}
}

// The port is in host byte order; 0 stands both for an unset port and for a family without one.
unsigned
QSA_Port(const struct suckaddr *sua)
{
	QCHECK_OBJ_NN(sua, SUCKADDR_MAGIC);
	switch (sua->u.sa.sa_family) {
	case PF_INET:
		return (ntohs(sua->u.sa4.sin_port));
	case PF_INET6:
		return (ntohs(sua->u.sa6.sin6_port));
	default:
		return (0);
	}
}

struct suckaddr *
QSA_Clone(const struct suckaddr *sua)
{
	struct suckaddr *sua2;

	QCHECK(QSA_Sane(sua));
	sua2 = static_cast<struct suckaddr *>(calloc(1, qsa_suckaddr_len));
	QMISSING_NN(sua2);
	memcpy(sua2, sua, qsa_suckaddr_len);
	return (sua2);
}

static struct suckaddr *
sock_name(int fd, void *d, size_t len, int peer)
{
	struct suckaddr *sua;
	socklen_t sl;
	int r;

	QCHECK_NN(d);
	// The exact size is required, not merely enough room.
	if (len != qsa_suckaddr_len) {
		errno = EINVAL;
		return (NULL);
	}
	sua = static_cast<struct suckaddr *>(d);
	QINIT_OBJ(sua, SUCKADDR_MAGIC);
	// On entry this is the room in the union; the kernel cuts a longer name to fit.
	sl = sizeof sua->u;
	if (peer)
		r = getpeername(fd, &sua->u.sa, &sl);
	else
		r = getsockname(fd, &sua->u.sa, &sl);
	if (r != 0) {
		// The call may have written part of the union before failing.
		QINIT_OBJ(sua, SUCKADDR_MAGIC);
		return (NULL);
	}
	return (sua);
}

struct suckaddr *
QSA_getsockname(int fd, void *d, size_t len)
{
	return (sock_name(fd, d, len, 0));
}

struct suckaddr *
QSA_getpeername(int fd, void *d, size_t len)
{
	return (sock_name(fd, d, len, 1));
}

// For heap objects only: one built in caller memory must not come here.
void
QSA_free(struct suckaddr **p)
{
	struct suckaddr *sua;

	QTAKE_OBJ_NN(sua, p, SUCKADDR_MAGIC);
	free(sua);
}
