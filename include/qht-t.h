/*
 * Code: none
 *
 * HPACK header table, its types: the packed dynamic table of one HTTP/2
 * connection's receiving side and its entry records. */
#ifndef QHT_T_H
#define QHT_T_H

/* Fields, tables and values are aligned by hand (docs/style.md). */
/* clang-format off */

#include <stdint.h>

/* The per-entry overhead that the HPACK size counts besides the strings. */
#define QHT_ENTRY_SIZE		32

/* Indexes 1..QHT_STATIC_LEN name the static table, the next the newest
 * dynamic entry. */
#define QHT_STATIC_LEN		61

/*
 * The dynamic table.  Names and values grow from the front of buf, oldest
 * entry first, packed; the entry records grow from its back, the oldest in
 * the last slot.  HPACK size = size + QHT_ENTRY_SIZE * n <= maxsize <=
 * protomax, and bufsize is protomax rounded up to 8.
 */
struct qht_table {
	uint32_t		magic;
#define QHT_TABLE_MAGIC		0x6bbdc683
	uint32_t		n;
	uint32_t		size;
	uint32_t		maxsize;
	uint32_t		protomax;
	uint32_t		bufsize;
	char			*buf;
};

/* One dynamic entry's record at the back of the buffer. */
struct qht_entry {
	uint32_t		magic;
#define QHT_ENTRY_MAGIC		0xc06dd892
	uint32_t		offset;
	uint32_t		namelen;
	uint32_t		valuelen;
};

/* A static row: lower-case name and value with their lengths. */
struct qht_static {
	const char		*name;
	unsigned		namelen;
	const char		*value;
	unsigned		valuelen;
};

/* clang-format on */

#endif /* QHT_T_H */
