// The include processors of ESI delivery and their records, for the
// delivery code and its tests: "QED" hands an include's bytes on as they
// are, "PGZ" wraps a plain include in stored deflate blocks of a gzip'd
// parent, "QZZ" splices a gzip'd include by its bit positions.
#ifndef CACHE_ESI_H
#define CACHE_ESI_H

#include <stdint.h>
#include <sys/types.h>

struct objcore;
struct qdp;
struct req;

// A delivery of an object with ESI instructions: its walk, and for a
// gzip'd one the running CRC and length of the plain bytes sent.
struct ecx {
	uint32_t		magic;
#define ECX_MAGIC		0x0b0f9163
	const uint8_t		*p;
	const uint8_t		*e;
	int			state;
	ssize_t			l;
	int			isgzip;
	int			woken;
	int			abrt;
	struct req		*preq;
	struct ecx		*pecx;
	ssize_t			l_crc;
	uint32_t		crc;
	// The writer keeps pointers to what it is handed until the next
	// flush: bytes made here must outlive the call that sends them.
	uint8_t			tailbuf[13];
	uint8_t			pgzhdr[5];
	// Where the stack was when this object's last include started.
	uintptr_t		sp;
};

// A "QZZ" splice: the member's bit positions, how far its bytes have come,
// the bytes made for the parent and the member's trailer.
struct qed_foo {
	uint32_t		magic;
#define QED_FOO_MAGIC		0x6a5a262d
	struct ecx		*ecx;
	struct objcore		*objcore;
	uint64_t		start, last, stop, lpad;
	ssize_t			ll;
	uint64_t		olen;
	uint8_t			dbits[8];	// flag byte, then completion
	uint8_t			tailbuf[8];
};

extern const struct qdp qed_qed;
extern const struct qdp qed_gzgz;
extern const struct qdp qed_pretend_gz;

#endif /* CACHE_ESI_H */
