/*
 * Code: lib/libquorlan/qsa.cc
 *
 * Socket addresses: the one opaque IPv4/IPv6 address object (`suckaddr`)
 * that sessions, backends, access lists and tests build, compare and copy. */
#ifndef QSA_H
#define QSA_H

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct suckaddr;

/* Size in bytes of one address object, for callers that carve objects out
 * of their own memory; the raw bytes of equal addresses are equal. */
extern const size_t qsa_suckaddr_len;

/* Placeholders IPv4 0.0.0.0 port 0 and IPv6 :: port 0, set by QSA_Init. */
extern const struct suckaddr *bogo_ip;
extern const struct suckaddr *bogo_ip6;

/* Builds the two placeholders; call once at start. */
void QSA_Init(void);

/* Builds an object at d (fresh heap memory when d is null) from an IPv4 or
 * IPv6 system address of exactly its family's length; the object, or null. */
struct suckaddr *QSA_Build(void *d, const struct sockaddr *sa, socklen_t len);

/* QSA_Build into fresh heap memory. */
struct suckaddr *QSA_Malloc(const struct sockaddr *sa, socklen_t len);

/* Builds from family (2 or 10), raw address bytes (alen 4 or 16, network
 * order) and raw port bytes (plen 2); absent bytes stay zero. The object, or
 * null with errno EINVAL (wrong length) or EAFNOSUPPORT (other family). */
struct suckaddr *QSA_BuildFAP(void *d, int family, const void *addr,
    unsigned alen, const void *port, unsigned plen);

/* The system address inside the object and its length in *len; null for a
 * family without a length, and for Unix-domain objects. */
const struct sockaddr *QSA_Get_Sockaddr(const struct suckaddr *sua,
    socklen_t *len);

/* The address family. */
int QSA_Get_Proto(const struct suckaddr *sua);

/* 1 for a non-null object with the right magic and a family with a length. */
int QSA_Sane(const struct suckaddr *sua);

/* Byte comparison of two whole objects, as memcmp. */
int QSA_Compare(const struct suckaddr *a, const struct suckaddr *b);

/* Comparison of the address bytes only (ports ignored); -1 when the
 * families differ. */
int QSA_Compare_IP(const struct suckaddr *a, const struct suckaddr *b);

/* Points *dst at the raw address bytes; returns 2, 10, or -1 (null object:
 * *dst untouched; other family: *dst null). */
int QSA_GetPtr(const struct suckaddr *sua, const unsigned char **dst);

/* The port in host order; 0 for a family without ports. */
unsigned QSA_Port(const struct suckaddr *sua);

/* A heap copy of a sane object. */
struct suckaddr *QSA_Clone(const struct suckaddr *sua);

/* The local or the peer address of socket fd into the caller's memory d of
 * len (== qsa_suckaddr_len) bytes; d, or null with errno set. */
struct suckaddr *QSA_getsockname(int fd, void *d, size_t len);
struct suckaddr *QSA_getpeername(int fd, void *d, size_t len);

/* Frees a heap object and clears the caller's pointer. */
void QSA_free(struct suckaddr **p);

#ifdef __cplusplus
}
#endif

#endif /* QSA_H */
