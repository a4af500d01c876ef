/*
 * Code: lib/libqcc/qcc_types.cc
 *
 * Runtime type descriptors: the C representation of each QCL value type,
 * exported read-only by the daemon for modules and tools. */
#ifndef QRT_TYPE_H
#define QRT_TYPE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QRT_TYPE_MAGIC	0xa943bc32

struct qrt_type {
	uint32_t	magic;
	const char	*lname;		/* "string" */
	const char	*uname;		/* "STRING" */
	const char	*ctype;		/* C type of a value */
	size_t		szof;		/* its size in bytes, 0 for void */
};

extern const struct qrt_type QCL_TYPE_ACL[1];
extern const struct qrt_type QCL_TYPE_BACKEND[1];
extern const struct qrt_type QCL_TYPE_BLOB[1];
extern const struct qrt_type QCL_TYPE_BODY[1];
extern const struct qrt_type QCL_TYPE_BOOL[1];
extern const struct qrt_type QCL_TYPE_BYTES[1];
extern const struct qrt_type QCL_TYPE_DURATION[1];
extern const struct qrt_type QCL_TYPE_ENUM[1];
extern const struct qrt_type QCL_TYPE_HEADER[1];
extern const struct qrt_type QCL_TYPE_HTTP[1];
extern const struct qrt_type QCL_TYPE_INSTANCE[1];
extern const struct qrt_type QCL_TYPE_INT[1];
extern const struct qrt_type QCL_TYPE_IP[1];
extern const struct qrt_type QCL_TYPE_PROBE[1];
extern const struct qrt_type QCL_TYPE_REAL[1];
extern const struct qrt_type QCL_TYPE_REGEX[1];
extern const struct qrt_type QCL_TYPE_STEVEDORE[1];
extern const struct qrt_type QCL_TYPE_STRANDS[1];
extern const struct qrt_type QCL_TYPE_STRING[1];
extern const struct qrt_type QCL_TYPE_SUB[1];
extern const struct qrt_type QCL_TYPE_TIME[1];
extern const struct qrt_type QCL_TYPE_QCL[1];
extern const struct qrt_type QCL_TYPE_VOID[1];

#ifdef __cplusplus
}
#endif

#endif /* QRT_TYPE_H */
