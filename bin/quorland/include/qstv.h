/*
 * Code: bin/quorland/storage/{mgt_stevedore,stevedore,stevedore_utils}.cc
 *
 * Storage back-ends (stevedores) as the worker uses them: the descriptor,
 * its open and close, and transient byte buffers taken from a store. */
#ifndef QSTV_H
#define QSTV_H

#include <stddef.h>
#include <stdint.h>

#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lru;
struct object;
struct objcore;
struct obj_methods;
struct qsb;
struct stevedore;
struct storage;
struct worker;

enum baninfo {
	BI_NEW = 0,
	BI_DROP = 1
};

typedef void storage_init_f(struct stevedore *, int ac, char * const *av);
typedef void storage_open_f(struct stevedore *);
typedef void storage_close_f(const struct stevedore *, int warn);
typedef int storage_allocobj_f(struct worker *, const struct stevedore *,
    struct objcore *, uint32_t wsl);
typedef int storage_baninfo_f(const struct stevedore *, enum baninfo event,
    const uint8_t *ban, uint32_t len);
typedef void storage_banexport_f(const struct stevedore *,
    const uint8_t *bans, uint32_t len);
typedef void storage_panic_f(struct qsb *, const struct objcore *);
typedef void *storage_allocbuf_f(struct worker *, const struct stevedore *,
    size_t size, uintptr_t *ppriv);
typedef void storage_freebuf_f(struct worker *, const struct stevedore *,
    uintptr_t priv);
typedef struct storage *sml_alloc_f(const struct stevedore *, size_t size);
typedef void sml_free_f(struct storage *);
typedef struct object *sml_getobj_f(struct worker *, struct objcore *);
typedef int64_t stv_var_free_space(const struct stevedore *);
typedef int64_t stv_var_used_space(const struct stevedore *);
typedef uint32_t stv_var_happy(const struct stevedore *);

/* A back-end's constant prototype; every configured store is a heap copy
 * of it. */
struct stevedore {
	uint32_t			magic;
#define STEVEDORE_MAGIC			0x4baf43db
	const char			*name;
	storage_init_f			*init;
	storage_open_f			*open;
	storage_close_f			*close;
	storage_allocobj_f		*allocobj;
	storage_baninfo_f		*baninfo;
	storage_banexport_f		*banexport;
	storage_panic_f			*panic;
	storage_allocbuf_f		*allocbuf;
	storage_freebuf_f		*freebuf;
	sml_alloc_f			*sml_alloc;
	sml_free_f			*sml_free;
	sml_getobj_f			*sml_getobj;
	const struct obj_methods	*methods;
	struct lru			*lru;
	stv_var_free_space		*var_free_space;
	stv_var_used_space		*var_used_space;
	stv_var_happy			*var_happy;
	void				*priv;
	QTAILQ_ENTRY(stevedore)		list;
	char				**av;
	const char			*ident;
	const char			*qclname;
};

/* Head of a transient buffer; the usable bytes follow it directly. */
struct stv_buffer {
	uint32_t		magic;
#define STV_BUFFER_MAGIC	0xf39cb6c2
	struct stevedore	*stv;
	size_t			size;
	uintptr_t		priv;
};

/* Bytes between a buffer handle and its data. */
#define STV_BUFFER_HEAD		32

/* The store of uncacheable and short-lived objects, set by STV_Init. */
extern struct stevedore *stv_transient;

/* The store for HTTP/2 request-body rings, set by STV_open. */
extern struct stevedore *stv_h2_rxbuf;

/* CLI thread at start-up: names every store "storage.<ident>", opens it
 * and picks stv_h2_rxbuf. */
void STV_open(void);

/* CLI thread at exit: closes every store twice, warning first. */
void STV_close(void);

/* Accepts a worker, a store and a usable size; returns a buffer, or null
 * when the size is 0, the store has no buffers or allocation fails. */
struct stv_buffer *STV_AllocBuf(struct worker *wrk, struct stevedore *stv,
    size_t size);

/* Accepts a buffer and where to store its usable size (or null); returns
 * its data, 8-byte aligned. */
void *STV_GetBufPtr(struct stv_buffer *buf, size_t *size);

/* Accepts a worker and the address of a buffer handle, which it clears;
 * gives the buffer back to its store. */
void STV_FreeBuf(struct worker *wrk, struct stv_buffer **pbuf);

/* Manager: queues one -s argument ("[name=]kind[,argument...]"); a missing
 * kind or a name used twice ends the process with status 2. */
void STV_Config(const char *spec);

/* Manager, after the last STV_Config: registers storage.list and queues
 * "Transient=default" unless a store is named Transient. */
void STV_Config_Final(void);

/* Forked worker, before it drops privileges: turns every queued argument
 * into a store; an unknown kind or bad arguments end it with status 2. */
void STV_Init(void);

/* Accepts the address of a cursor (null to start); steps it to the next
 * store (the worker's stores once they exist, else those queued by -s) and
 * returns 1, or 0 at the end. */
int STV__iter(struct stevedore **cursor);

/* Returns the store for the next cacheable object: the stores in turn,
 * never Transient unless it is the only one. */
struct stevedore *STV_next(void);

/* Accepts a worker, a core without storage, a store and the room for
 * variable attributes; returns 1 when the store made the object, else 0
 * (logged). */
int STV_NewObject(struct worker *wrk, struct objcore *oc,
    const struct stevedore *stv, unsigned wsl);

/* Accept a ban specification and its length, with the ban lock held; tell
 * every store of a new or a dropped ban and return the OR of the answers
 * (non-zero: export the list again). */
int STV_BanInfoNew(const uint8_t *ban, unsigned len);
int STV_BanInfoDrop(const uint8_t *ban, unsigned len);

/* Accepts the exported ban list and its length; hands it to every store. */
void STV_BanExport(const uint8_t *bans, unsigned len);

/* Accepts a path, where to store the descriptor and the name used, and the
 * context for messages; opens an existing file (0), creates one (1) or
 * makes an unlinked temporary file in a directory (2). Failures end the
 * process with status 2. */
int STV_GetFile(const char *fn, int *fdp, const char **fnp, const char *ctx);

/* Accepts a file's descriptor, a size text (or null: the file's size), the
 * granularity (raised to the file system's block size) and the context;
 * returns the usable size, a multiple of the granularity. Failures end the
 * process with status 2. */
uintmax_t STV_FileSize(int fd, const char *size, unsigned *granularity,
    const char *ctx);

#ifdef __cplusplus
}
#endif

#endif /* QSTV_H */
