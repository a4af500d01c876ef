/* A director kind for tests that answers from a table instead of a backend:
 * "/len/N" (N bytes of the alphabet and a newline, repeated, with its
 * length), "/stream/N" (the same without), "/slow/N" (the same in chunks
 * at a pace, the last one held while a test asks for it), "/fail" (the
 * backend fails), "/status/NNN", "/cond" (validators; 304 to a conditional
 * request), "/vary/<name>" and, for anything else, 200 "hello\n". It fails
 * like a backend while its health says sick, and counts its calls. */
#ifndef CANNED_DIRECTOR_H
#define CANNED_DIRECTOR_H

#include <stdint.h>

#include "qrt.h"
#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rerazad;

struct canned_state {
	/* calls of each method (atomic) */
	unsigned	gethdrs;
	unsigned	finish;
	unsigned	healthy;
	unsigned	list;
	/* what the healthy method answers: 0 healthy, else sick */
	int		sick;
	qtim_real	changed;
	/* /slow: pause between chunks in microseconds; while hold is set
	 * the last chunk waits (up to hold_cap seconds) for release */
	unsigned	slow_pace_us;
	int		hold;
	int		release;
	double		hold_cap;
	/* set once a /slow body has been sent completely (atomic) */
	int		slow_done;
	/* close reason of the last connection finished (its name) */
	const char	*last_close;
	/* called first by gethdrs, for tests that look at the request */
	void		(*on_gethdrs)(struct rerazad *bo);
};

extern struct canned_state canned;
extern const struct qdi_methods canned_methods;

/* The body of n canned bytes from offset 0: the alphabet and a newline,
 * repeated. */
void canned_fill(uint8_t *p, uint64_t off, uint64_t n);

#ifdef __cplusplus
}
#endif

#endif /* CANNED_DIRECTOR_H */
