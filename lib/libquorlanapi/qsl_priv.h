// The log handle's inside, shared by the library's log files.
#ifndef QSL_PRIV_H
#define QSL_PRIV_H

#include "qqueue.h"
#include "qrt.h"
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
};

// Words of the record at p: a batch covers its contents.
static inline size_t
qsl_recwords(const uint32_t *p)
{
	if (QSL_TAG(p) == SLT__Batch)
		return (QSL_BATCHWORDS(p));
	return (QSL_WORDS(QSL_LEN(p)));
}

#endif
