// A loaded program as the worker keeps it; compiled programs and modules see
// it only as an opaque pointer.
#ifndef CACHE_QCL_H
#define CACHE_QCL_H

#include <stdint.h>

#include "qqueue.h"
#include "qrt.h"

struct qcldir;
struct qclref;
struct qfilter;

QTAILQ_HEAD(qfilter_head, qfilter);

// A temperature: five constant records, always compared by address.
struct qcltemp {
	const char		*name;
	uint32_t		is_warm;
	uint32_t		is_cold;
};

// One loaded program, or a label (no dlh and conf, state "label").
struct qcl {
	uint32_t			magic;
#define QCL_MAGIC			0x214188f2
	QTAILQ_ENTRY(qcl)		list;
	void				*dlh;
	const struct QCL_conf		*conf;
	char				state[8];
	char				*loaded_name;
	uint32_t			busy;
	uint32_t			discard;
	const struct qcltemp		*temp;
	QTAILQ_HEAD(, qcldir)		director_list;
	QTAILQ_HEAD(, qclref)		ref_list;
	int32_t				nrefs;
	struct qcl			*label;
	int32_t				nlabels;
	struct qfilter_head		filters;
};

#endif /* CACHE_QCL_H */
