/*
 * Code: none
 *
 * Text span: a begin and an end pointer into memory someone else owns, the
 * shape every parsed field, capture group and header slot is passed around in. */
#ifndef QTXT_H
#define QTXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* b is the first byte, e one past the last; an empty slot has b null. */
typedef struct txt {
	const char *b;
	const char *e;
} txt;

#ifdef __cplusplus
}
#endif

#endif /* QTXT_H */
