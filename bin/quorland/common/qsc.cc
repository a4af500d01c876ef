// Counter segments: each counter block in a "Stat" segment, pointing by doc_id
// at its set's JSON description, published once per set in a "StatDoc".

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qmgt.h"
#include "qqueue.h"
#include "qsc.h"
#include "qsmw.h"

struct qsc_seg {
	unsigned			magic;
#define QSC_SEG_MAGIC			0x9b355991
	struct qsmw			*qsm;
	const char			*nm;
	QTAILQ_ENTRY(qsc_seg)		link;
	void				*seg;
	struct qsc_head			*head;
	void				*ptr;
	struct qsc_seg			*doc;
	const void			*jp;
	int				refs;
};

static void qsc_nop(void) {}

qsc_lock_f *qsc_lock = qsc_nop;
qsc_lock_f *qsc_unlock = qsc_nop;

struct QSC_main *QSC_C_main;
struct QSC_mgt *QSC_C_mgt;

// Descriptions at the front, counter blocks at the back, so that the search
// for a description stops at the first counter handle.
static QTAILQ_HEAD(, qsc_seg) qsc_all = QTAILQ_HEAD_INITIALIZER(qsc_all);

#define QSC_IDENT_MAX	1024

static void
qsc_publish(struct qsc_head *head, int32_t ready)
{
	__atomic_store_n(&head->ready, ready, __ATOMIC_RELEASE);
}

static struct qsc_seg *
qsc_mkseg(const char *category, size_t payload, struct qsmw_cluster *qc,
    const char *fmt, va_list va)
{
	struct qsc_seg *sg;

	sg = (struct qsc_seg *)calloc(1, sizeof *sg);
	QCHECK_NN(sg);
	sg->magic = QSC_SEG_MAGIC;
	sg->qsm = heritage.proc_qsmw;
	sg->seg = QSMW_Allocv(sg->qsm, qc, category, QRT_QSC_Overhead(payload),
	    fmt, va);
	QCHECK_NN(sg->seg);
	sg->head = (struct qsc_head *)sg->seg;
	// Readers wait for ready; fields before it need only be in place when
	// its release store happens.
	sg->head->body_offset = sizeof(struct qsc_head);
	sg->ptr = (char *)sg->seg + sizeof(struct qsc_head);
	return (sg);
}

static struct qsc_seg *
qsc_mkseg_f(const char *category, size_t payload, struct qsmw_cluster *qc,
    const char *fmt, ...) __attribute__((__format__(__printf__, 4, 5)));

static struct qsc_seg *
qsc_mkseg_f(const char *category, size_t payload, struct qsmw_cluster *qc,
    const char *fmt, ...)
{
	struct qsc_seg *sg;
	va_list ap;

	va_start(ap, fmt);
	sg = qsc_mkseg(category, payload, qc, fmt, ap);
	va_end(ap);
	return (sg);
}

static void
qsc_delseg(struct qsc_seg *sg)
{
	QTAILQ_REMOVE(&qsc_all, sg, link);
	QSMW_Free(sg->qsm, &sg->seg);
	QFINI_OBJ(sg);
	free(sg);
}

void *
QRT_QSC_Alloc(struct qsmw_cluster *qc, struct qsc_seg **psg, const char *nm,
    size_t size, const char *json, size_t json_size, const char *fmt,
    va_list va)
{
	struct qsc_seg *sg, *dg;
	char buf[QSC_IDENT_MAX];
	int n;

	QCHECK_NN(nm);
	QCHECK_NN(json);
	QCHECK(json_size > 0 && json[json_size - 1] == '\0');
	QCHECK_NN(fmt);
	QCHECK(size > 0);

	qsc_lock();
	QCHECK_NN(heritage.proc_qsmw);

	// After the fork the worker still lists the manager's handles; they
	// belong to another writer and are never ours to share.
	QTAILQ_FOREACH(dg, &qsc_all, link) {
		QCHECK_OBJ_NN(dg, QSC_SEG_MAGIC);
		if (dg->qsm != heritage.proc_qsmw)
			continue;
		if (dg->jp == json || dg->jp == NULL)
			break;
	}
	if (dg == NULL || dg->jp == NULL) {
		dg = qsc_mkseg_f(QSC_CLASS_DOC, json_size, NULL, "%jx",
		    (uintmax_t)(uintptr_t)json);
		dg->jp = json;
		dg->head->doc_id = (uint64_t)(uintptr_t)json;
		memcpy(dg->ptr, json, json_size);
		qsc_publish(dg->head, QSC_READY_VISIBLE);
		QTAILQ_INSERT_HEAD(&qsc_all, dg, link);
	}
	dg->refs++;

	// The caller's format goes in literally and is expanded with the
	// arguments afterwards, behind the NAME.
	if (*fmt != '\0')
		n = snprintf(buf, sizeof buf, "%s.%s", nm, fmt);
	else
		n = snprintf(buf, sizeof buf, "%s", nm);
	QCHECK(n >= 0 && n < QSC_IDENT_MAX);

	sg = qsc_mkseg(QSC_CLASS_STAT, size, qc, buf, va);
	sg->nm = nm;
	sg->doc = dg;
	sg->head->doc_id = (uint64_t)(uintptr_t)json;
	QTAILQ_INSERT_TAIL(&qsc_all, sg, link);
	qsc_publish(sg->head, QSC_READY_VISIBLE);
	qsc_unlock();

	if (psg != NULL)
		*psg = sg;
	return (sg->ptr);
}

void
QRT_QSC_Destroy(const char *nm, struct qsc_seg *sg)
{
	struct qsc_seg *dg;

	qsc_lock();
	QCHECK_NN(heritage.proc_qsmw);
	QCHECK_OBJ_NN(sg, QSC_SEG_MAGIC);
	dg = sg->doc;
	QCHECK_OBJ_NN(dg, QSC_SEG_MAGIC);
	QCHECK(sg->jp == NULL);
	QCHECK(sg->qsm == heritage.proc_qsmw);
	QCHECK(sg->nm == nm);

	qsc_delseg(sg);
	QCHECK(dg->refs > 0);
	// The description goes after its last block, so no reader ever sees
	// a block without one.
	if (--dg->refs == 0)
		qsc_delseg(dg);
	qsc_unlock();
}

static struct qsc_head *
qsc_ready_head(struct qsc_seg *sg)
{
	QCHECK_OBJ_NN(sg, QSC_SEG_MAGIC);
	QCHECK_NN(sg->head);
	QCHECK(__atomic_load_n(&sg->head->ready, __ATOMIC_RELAXED) > 0);
	return (sg->head);
}

void
QRT_QSC_Hide(struct qsc_seg *sg)
{
	qsc_publish(qsc_ready_head(sg), QSC_READY_HIDDEN);
}

void
QRT_QSC_Reveal(struct qsc_seg *sg)
{
	qsc_publish(qsc_ready_head(sg), QSC_READY_VISIBLE);
}

size_t
QRT_QSC_Overhead(size_t size)
{
	QCHECK(size <= SIZE_MAX - sizeof(struct qsc_head) - 7);
	return (QSC_OVERHEAD(size));
}
