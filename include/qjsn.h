/*
 * Code: lib/libquorlan/qjsn.cc
 *
 * JSON reader: turns one strict JSON text into a tree of values whose texts
 * point into a private copy of the input; numbers stay as written. */
#ifndef QJSN_H
#define QJSN_H

#include <stdint.h>
#include <stdio.h>

#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QJSN_VAL_MAGIC	0x08a06b80U
#define QJSN_MAGIC	0x86a7f02bU

/* Value types; a value's `type` is one of these pointers, compared by address. */
extern const char QJSN_OBJECT[];
extern const char QJSN_ARRAY[];
extern const char QJSN_NUMBER[];
extern const char QJSN_STRING[];
extern const char QJSN_TRUE[];
extern const char QJSN_FALSE[];
extern const char QJSN_NULL[];

/* A list of values; declared outside the record so C and C++ name it alike. */
QTAILQ_HEAD(qjsn_vals, qjsn_val);

struct qjsn_val {
	uint32_t			magic;
	const char			*type;
	/* Member name inside an object, decoded like a string; else null. */
	const char			*name;
	const char			*name_e;
	QTAILQ_ENTRY(qjsn_val)		list;
	/* Members or elements, in input order. */
	struct qjsn_vals			children;
	/* A string's decoded bytes (NUL at value_e), or a number's text as
	 * written (NUL-terminated, value_e null); null for the other types. */
	const char			*value;
	const char			*value_e;
};

struct qjsn {
	uint32_t			magic;
	char				*raw;	/* private copy, cut in place */
	char				*ptr;	/* parse position */
	struct qjsn_val			*value;	/* the root */
	const char			*err;
};

/* Parses from..to (to null: up to the NUL). Returns the document, or null with
 * *err pointing at a constant text; *err is cleared first. */
struct qjsn *qjsn_parse_end(const char *from, const char *to, const char **err);
/* As qjsn_parse_end for a NUL-terminated text. */
struct qjsn *qjsn_parse(const char *text, const char **err);
/* Frees the document and its tree and clears *doc. */
void qjsn_delete(struct qjsn **doc);
/* Returns the first member of val named key, or null (array elements never match). */
struct qjsn_val *qjsn_child(const struct qjsn_val *val, const char *key);
/* Returns the element or member at index n (from 0) of val, or null. */
struct qjsn_val *qjsn_nth(const struct qjsn_val *val, unsigned n);

/* Each returns 1 when val has that type, 0 otherwise or for a null val. */
int qjsn_is_object(const struct qjsn_val *val);
int qjsn_is_array(const struct qjsn_val *val);
int qjsn_is_number(const struct qjsn_val *val);
int qjsn_is_string(const struct qjsn_val *val);
int qjsn_is_true(const struct qjsn_val *val);
int qjsn_is_false(const struct qjsn_val *val);
int qjsn_is_null(const struct qjsn_val *val);

/* Writes the tree, one line per value, to stream (which must be given). */
void qjsn_dump(const struct qjsn *doc, FILE *stream);
/* Writes the tree below val to standard output. */
void qjsn_dump_val(const struct qjsn_val *val);

#ifdef __cplusplus
}
#endif

#endif /* QJSN_H */
