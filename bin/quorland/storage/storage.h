// What the storage back-ends share inside the daemon: segments, the simple
// object layout, LRU lists and the lists of configured stores.
#ifndef STORAGE_STORAGE_H_INCLUDED
#define STORAGE_STORAGE_H_INCLUDED

#include <stddef.h>
#include <stdint.h>

#include "qlck.h"
#include "qobj.h"
#include "qqueue.h"
#include "qstv.h"

struct qsb;

// One piece of space from a back-end; the layout chains them.
struct storage {
	uint32_t		magic;
#define STORAGE_MAGIC		0x1a4e51c0
	QTAILQ_ENTRY(storage)	list;
	void			*priv;
	unsigned char		*ptr;
	uint32_t		len;
	uint32_t		space;
};

QTAILQ_HEAD(storagehead, storage);

// The object record at the start of its own segment: the fixed attributes
// inside, the variable ones after it in the same segment, ESI data in a
// segment of its own, the body newest segment first.
struct object {
	uint32_t		magic;
#define OBJECT_MAGIC		0x32851d42
	struct storage		*objstore;
	uint8_t			fa_len[8];
	uint8_t			fa_qxid[8];
	uint8_t			fa_flags[1];
	uint8_t			fa_gzipbits[32];
	uint8_t			fa_lastmodified[8];
	uint8_t			*va_vary;
	uint8_t			*va_headers;
	uint32_t		va_vary_len;
	uint32_t		va_headers_len;
	struct storage		*aa_esidata;
	struct storagehead	list;
};

// A store's least recently used list of finished objects.
struct lru {
	uint32_t		magic;
#define LRU_MAGIC		0x3fec7bb0
	QTAILQ_HEAD(, objcore)	lru_head;
	struct lock		mtx;
};

QTAILQ_HEAD(stevedore_head, stevedore);

// The simple object layout (storage_simple.cc).
extern const struct obj_methods SML_methods;
storage_allocobj_f SML_allocobj;
storage_panic_f SML_panic;
storage_allocbuf_f SML_AllocBuf;
storage_freebuf_f SML_FreeBuf;
// Accepts a store, a core and 8-aligned memory; lays out an empty object
// record there and attaches it to the core.
struct object *SML_MkObject(const struct stevedore *stv, struct objcore *oc,
    void *ptr);

// LRU lists (storage_lru.cc).
struct lru *LRU_Alloc(void);
void LRU_Free(struct lru **pp);
void LRU_Add(struct objcore *oc, qtim_real now);
void LRU_Remove(struct objcore *oc);
void LRU_Touch(struct worker *wrk, struct objcore *oc, qtim_real now);
// Returns 1 when an object was evicted to make room, else 0.
int LRU_NukeOne(struct worker *wrk, struct lru *lru);

// The back-end prototypes (storage_malloc.cc, storage_debug.cc,
// storage_file.cc).
extern const struct stevedore sma_stevedore;
extern const struct stevedore smd_stevedore;
extern const struct stevedore smf_stevedore;

// Store lists (stevedore.cc, mgt_stevedore.cc): the stores queued by -s in
// the manager, the instantiated ones in the worker (Transient last).
extern struct stevedore_head pre_stevedores;
extern struct stevedore_head stevedores;

// Accepts a prototype and an alias (or null for its name); registers a
// copy of it as a kind -s may name.
void STV_Register(const struct stevedore *proto, const char *alias);

// The largest segment the layout asks a back-end for: fetch_maxchunksize,
// but at most 2 GiB, so that sizes (also rounded up to pages) stay well
// inside a segment's 32 bits.
#define SML_MAX_SEGMENT		((size_t)1 << 31)

#endif // STORAGE_STORAGE_H_INCLUDED
