// The log handle's inside, shared by the library's log files.
#ifndef QSL_PRIV_H
#define QSL_PRIV_H

#include <string.h>

#include "qqueue.h"
#include "qrt.h"
#include "qsig.h"
#include "qslr.h"

struct qre;
struct qsb;

#define QSL_MAGIC		0x8E6C92AAU
#define QSLF_MAGIC		0x08650B39U

// One -I or -X filter: the tags it applies to (null: all) and the pattern.
struct qslf {
	unsigned		magic;
	QTAILQ_ENTRY(qslf)	list;
	struct qbitmap		*tags;
	struct qre		*re;
};
QTAILQ_HEAD(qslf_list, qslf);

#define QSL_F_TAGSEL		0x1U	// -i -I -x -X seen

struct QSL_data {
	unsigned		magic;
	struct qsb		*diag;
	unsigned		flags;
	struct qbitmap		qbm_supress;
	struct qslf_list	qslf_select;
	struct qslf_list	qslf_suppress;
	int			b_opt;
	int			c_opt;
	int			C_opt;
	int			E_opt;
	int			L_opt;
	int			R_opt_l;
	double			R_opt_p;
	double			T_opt;
	int			v_opt;
	// The diagnostic is about a log that cannot be read on: a bad
	// record or offset, a file shrunk under the reader.
	int			broken;
};

/* Sets the diagnostic as qsl_diag does and marks the log broken; -1. */
int qsl_broken(struct QSL_data *qsl, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

// Words of the record at p: a batch covers its contents.
static inline size_t
qsl_recwords(const uint32_t *p)
{
	if (QSL_TAG(p) == SLT__Batch)
		return (QSL_BATCHWORDS(p));
	return (QSL_WORDS(QSL_LEN(p)));
}

// Copies n words a slice at a time: 0, or -1 when a stop (SIGTERM, SIGINT)
// was asked for before the copy was done. A record of a ring the worker's
// user lays out may be hundreds of megabytes: its copy yields to the stop.
static inline int
qsl_copy_words(uint32_t *dst, const uint32_t *src, size_t n)
{
	const size_t slice = (size_t)1 << 20;
	size_t k;

	while (n > 0) {
		k = n < slice ? n : slice;
		memcpy(dst, src, 4 * k);
		dst += k;
		src += k;
		n -= k;
		if (n > 0 && (QSIG_term || QSIG_int))
			return (-1);
	}
	return (0);
}

#endif
