/*
 * Code: bin/quorland/hpack/hpack_table.cc
 *
 * HPACK header table of one HTTP/2 connection's receiving side: the static
 * table and the dynamic table, packed into one buffer per connection. */
#ifndef QHT_H_INCLUDED
#define QHT_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qht-t.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The static table; row 0 is unused so that an index is its subscript. */
extern const struct qht_static qht_static_table[QHT_STATIC_LEN + 1];

/* Accepts a record and a protocol maximum; returns 0 with maxsize equal to
 * protomax, or -1 (magic cleared) when protomax is above 4294967295 or the
 * buffer cannot be had.  A protomax of 0 allocates nothing. */
int QHT_Init(struct qht_table *tbl, uint64_t protomax);
/* Accepts an initialised record; frees the buffer and zeroes the record. */
void QHT_Fini(struct qht_table *tbl);
/* Accepts a table and a new protocol maximum (at most 4294967295); lowers
 * maxsize to it when above, evicts and moves to a buffer of the new size.
 * Returns 0, or -1 when that buffer cannot be had (evictions kept). */
int QHT_SetProtoMax(struct qht_table *tbl, uint64_t protomax);
/* Accepts a table and a dynamic table size update; returns 0 after evicting
 * down to it, or -1 without change when it exceeds protomax. */
int QHT_SetMaxTableSize(struct qht_table *tbl, uint32_t maxsize);
/* Accepts a table; starts a new empty newest entry (none when maxsize is
 * below QHT_ENTRY_SIZE). */
void QHT_NewEntry(struct qht_table *tbl);
/* Accepts a table and an index; returns 0 after starting a new entry named
 * as the index, or -1 for index 0 or a dynamic index without entry. */
int QHT_NewEntry_Indexed(struct qht_table *tbl, uint32_t idx);
/* Accept a table and len bytes (len < 0: up to the NUL); append them to the
 * name, respectively the value, of the newest entry.  An entry that outgrows
 * maxsize empties the table and drops the rest of its bytes. */
void QHT_AppendName(struct qht_table *tbl, const char *bytes, ssize_t len);
void QHT_AppendValue(struct qht_table *tbl, const char *bytes, ssize_t len);
/* Accept a table (null: static indexes only) and an index; return the name,
 * respectively the value, not NUL-terminated, with its length in *len, or
 * null and 0 when the index names nothing.  Valid until the table changes. */
const char *QHT_LookupName(const struct qht_table *tbl, uint32_t idx,
    size_t *len);
const char *QHT_LookupValue(const struct qht_table *tbl, uint32_t idx,
    size_t *len);

/* Accepts a table; its HPACK size (strings plus QHT_ENTRY_SIZE each). */
static inline uint32_t
QHT_HpackSize(const struct qht_table *tbl)
{
	return (tbl->size + QHT_ENTRY_SIZE * tbl->n);
}

#ifdef __cplusplus
}
#endif

#endif /* QHT_H_INCLUDED */
