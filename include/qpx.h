/*
 * Code: bin/quorland/proxy/proxy.cc
 *
 * PROXY protocol: the TLVs a load balancer sent ahead of a client connection,
 * and the headers this instance writes in front of its backend connections. */
#ifndef QPX_H
#define QPX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;
struct req;
struct sess;
struct suckaddr;

/* Longest address-and-TLV block a version 2 header may announce. */
#define QPX_MAX_LEN		1024

/* TLV types this instance gives a meaning to; all others are kept as sent. */
#define QPX_TLV_AUTHORITY	0x02
#define QPX_TLV_CRC32C		0x03
#define QPX_TLV_SSL		0x20

/* A walk over a list of TLVs (type byte, big-endian 16-bit length, value).
 * t, p and l describe the current TLV; e is null or why the walk stopped
 * early. The fields after e belong to the walk. */
struct qpx_tlv_iter {
	uint8_t			t;
	const void		*p;
	uint16_t		l;
	const char		*e;

	const unsigned char	*_p;
	uint16_t		_l;
};

/* Accepts an iterator, the first byte of a TLV list and its length (below
 * 65536); starts the walk before the first TLV. */
void qpx_tlv_iter0(struct qpx_tlv_iter *tli, const void *p, unsigned len);

/* Accepts a started iterator; returns 1 with t, p and l at the next TLV, or
 * 0 at the end or on a framing error ("Dribble bytes", "Length Error" in e). */
int qpx_tlv_itern(struct qpx_tlv_iter *tli);

/* Accepts a client request, a TLV type and out pointers; finds the first TLV
 * of that type the session's version 2 header carried, also among the SSL
 * TLV's sub-TLVs. Returns 0 with *dst and *len set, or -1 with *dst null
 * and *len 0 when absent. */
int QPX_tlv(const struct req *req, int typ, const void **dst, int *len);

/* Accepts an unfinished string buffer, version 1 or 2, client and server
 * addresses of one family (IPv4 or IPv6) and an authority (null or empty:
 * none; only version 2 sends it); appends the header and finishes the
 * buffer. */
void QPX_Format_Proxy(struct qsb *sb, int version,
    const struct suckaddr *sac, const struct suckaddr *sas,
    const char *authority);

/* Accepts a freshly connected descriptor, version 1 or 2 and the client
 * session; writes one header describing the session in one write. Returns
 * the result of the write (a short write is not retried). */
int QPX_Send_Proxy(int fd, int version, const struct sess *sp);

#ifdef __cplusplus
}
#endif

#endif /* QPX_H */
