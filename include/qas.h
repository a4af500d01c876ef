/*
 * Code: lib/libquorlan/qas.cc
 *
 * Assertion reporting: the one way every module reports a broken invariant,
 * a branch that must not be reached, a missing error path or failed call. */
#ifndef QAS_H
#define QAS_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum qas_e {
	QAS_WRONG = 0,		/* wrong turn, or a failed thread primitive */
	QAS_MISSING = 1,	/* a failure the code does not handle yet */
	QAS_ASSERT = 2,		/* a check that did not hold */
	QAS_INCOMPLETE = 3,	/* a path that was never written */
	QAS_QCL = 4		/* a panic asked for by a configuration program */
};

typedef void qas_f(const char *func, const char *file, int line,
    const char *cond, enum qas_e kind);

/* The process-wide hook, read afresh at every failure; set once at start. */
extern qas_f *volatile QAS_Fail_Func;

/* Calls the hook if set, then prints the report by kind (and errno when it
 * is not 0) to standard error and aborts. Never returns. */
void QAS_Fail(const char *func, const char *file, int line, const char *cond,
    enum qas_e kind) __attribute__((__noreturn__));

/* The system's text for an errno value; never null. */
const char *QAS_errtxt(int e);

/* Version texts by one-letter key: B, P, T, R, V, M. */
const char *VCS_String(const char *which);
/* Writes "progname" and the version banner to standard output: the version
 * asked for is the program's output. */
void VCS_Message(const char *progname);

#define QAS__STR(x) #x
#define QAS__XSTR(x) QAS__STR(x)
#define QAS__FAIL(cond, kind) QAS_Fail(__func__, __FILE__, __LINE__, cond, kind)

/* Check forms. The condition text is the check's own source text. */
#define QCHECK(e) do {							\
	if (__builtin_expect(!(e), 0))					\
		QAS__FAIL(#e, QAS_ASSERT);				\
} while (0)
#define QCHECK_NN(v) do {						\
	if (__builtin_expect(!(v), 0))					\
		QAS__FAIL("(" #v ") != 0", QAS_ASSERT);			\
} while (0)
#define QCHECK_Z(v) do {						\
	if (__builtin_expect((v) != 0, 0))				\
		QAS__FAIL("(" #v ") == 0", QAS_ASSERT);			\
} while (0)

/* The same, where the failure ought to be handled but is not. */
#define QMISSING(e) do {						\
	if (__builtin_expect(!(e), 0))					\
		QAS__FAIL(#e, QAS_MISSING);				\
} while (0)
#define QMISSING_NN(v) do {						\
	if (__builtin_expect(!(v), 0))					\
		QAS__FAIL("(" #v ") != 0", QAS_MISSING);		\
} while (0)
#define QMISSING_Z(v) do {						\
	if (__builtin_expect((v) != 0, 0))				\
		QAS__FAIL("(" #v ") == 0", QAS_MISSING);		\
} while (0)

#define QWRONG(expl) QAS__FAIL(expl, QAS_WRONG)
#define QINCOMPLETE() QAS__FAIL("", QAS_INCOMPLETE)

/* A thread primitive that returns an error number: errno takes it. */
#define QPTOK(call) do {						\
	int qas_rc_ = (call);						\
	if (__builtin_expect(qas_rc_ != 0, 0)) {			\
		errno = qas_rc_;					\
		QAS__FAIL(#call " failed", QAS_WRONG);			\
	}								\
} while (0)

/* Object checks: a structure that starts with a 32-bit magic number.
 * The magic is a #define'd hex literal, shown after expansion. */
#define QCHECK_OBJ(p, m) do {						\
	if (__builtin_expect((p)->magic != (m), 0))			\
		QAS__FAIL("(" #p ")->magic == " QAS__XSTR(m), QAS_ASSERT); \
} while (0)
#define QCHECK_OBJ_NN(p, m) do {					\
	if (__builtin_expect((p) == NULL, 0))				\
		QAS__FAIL("(" #p ") != NULL", QAS_ASSERT);		\
	QCHECK_OBJ(p, m);						\
} while (0)
#define QCHECK_OBJ_ORNULL(p, m) do {					\
	if ((p) != NULL)						\
		QCHECK_OBJ(p, m);					\
} while (0)
#define QCAST_OBJ(to, from, m) do {					\
	(to) = (from);							\
	if ((to) != NULL)						\
		QCHECK_OBJ(to, m);					\
} while (0)
#define QCAST_OBJ_NN(to, from, m) do {					\
	(to) = (from);							\
	QCHECK_OBJ_NN(to, m);						\
} while (0)
#define QTAKE_OBJ_NN(to, pfrom, m) do {					\
	QCHECK_NN(pfrom);						\
	(to) = *(pfrom);						\
	*(pfrom) = NULL;						\
	QCHECK_OBJ_NN(to, m);						\
} while (0)
#define QTAKE_OBJ_ORNULL(to, pfrom, m) do {				\
	QCHECK_NN(pfrom);						\
	(to) = *(pfrom);						\
	*(pfrom) = NULL;						\
	QCHECK_OBJ_ORNULL(to, m);					\
} while (0)
#define QINIT_OBJ(p, m) do {						\
	memset((p), 0, sizeof *(p));					\
	(p)->magic = (m);						\
} while (0)
/* Zero the magic before the memory goes back, so stale pointers fail checks. */
#define QFINI_OBJ(p) do {						\
	memset((p), 0, sizeof *(p));					\
} while (0)

/* Length of the span b..e. */
static inline size_t
pdiff(const void *b, const void *e)
{
	QCHECK_NN(b);
	QCHECK_NN(e);
	QCHECK(b <= e);
	return ((size_t)((const char *)e - (const char *)b));
}

#ifdef __cplusplus
}
#endif

#endif /* QAS_H */
