// Stand-in for the object cache's start-up, attribute and buffer calls; replaced by the object cache.
// No objects, no bans, no stores.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qban.h"
#include "qexp.h"
#include "qhsh.h"
#include "qobj.h"
#include "qstv.h"
#include "stubs_obj.h"

static_assert(sizeof(struct stv_buffer) == STV_BUFFER_HEAD,
    "a buffer's data follows a 32-byte head");

struct stevedore *stv_h2_rxbuf;

void
ObjInit(void)
{
}

// Attributes a test hands in for a core; no object cache stores any yet.
static struct {
	const struct objcore	*oc;
	enum obj_attr		attr;
	const void		*ptr;
	ssize_t			len;
} stub_attr[16];

void
STUB_ObjSetAttr(const struct objcore *oc, enum obj_attr attr, const void *ptr,
    ssize_t len)
{
	size_t u, freeu = sizeof stub_attr / sizeof stub_attr[0];

	QCHECK(attr < OA__MAX);
	for (u = 0; u < sizeof stub_attr / sizeof stub_attr[0]; u++) {
		if (stub_attr[u].oc == oc && stub_attr[u].attr == attr)
			break;
		if (stub_attr[u].oc == NULL &&
		    freeu == sizeof stub_attr / sizeof stub_attr[0])
			freeu = u;
	}
	if (u == sizeof stub_attr / sizeof stub_attr[0])
		u = freeu;
	QCHECK(u < sizeof stub_attr / sizeof stub_attr[0]);
	stub_attr[u].oc = ptr != NULL ? oc : NULL;
	stub_attr[u].attr = attr;
	stub_attr[u].ptr = ptr;
	stub_attr[u].len = len;
}

const void *
ObjGetAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t *len)
{
	(void)wrk;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(attr < OA__MAX);
	for (const auto &a : stub_attr) {
		if (a.oc != oc || a.attr != attr)
			continue;
		if (len != NULL)
			*len = a.len;
		return (a.ptr);
	}
	return (NULL);
}

// A double attribute is its 64-bit pattern, big-endian, in 8 bytes.
int
ObjGetDouble(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    double *d)
{
	ssize_t len;
	const uint8_t *p;
	uint64_t u = 0;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(attr < OA__MAX);
	p = static_cast<const uint8_t *>(ObjGetAttr(wrk, oc, attr, &len));
	if (p == NULL || len != 8)
		return (-1);
	for (unsigned i = 0; i < 8; i++)
		u = u << 8 | p[i];
	if (d != NULL)
		memcpy(d, &u, sizeof *d);
	return (0);
}

int
ObjIterate(struct worker *wrk, struct objcore *oc, void *priv,
    objiterate_f *func, int final)
{
	(void)wrk;
	(void)final;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(func);
	// A stand-in body object keeps its bytes in the storage slot, with no
	// storage behind it; the whole body is one final piece.
	if (oc->stobj->stevedore != NULL || oc->stobj->priv == NULL)
		return (0);
	return (func(priv, 1, oc->stobj->priv, (ssize_t)oc->stobj->priv2));
}

void
HSH_Init(const struct hash_slinger *slinger)
{
	(void)slinger;
}

void
HSH_Cleanup(const struct worker *wrk)
{
	(void)wrk;
}

void
BAN_Init(void)
{
}

void
BAN_Compile(void)
{
}

void
BAN_Shutdown(void)
{
}

void
EXP_Init(void)
{
}

void
EXP_Shutdown(void)
{
}

void
STV_open(void)
{
}

void
STV_close(void)
{
}

struct stv_buffer *
STV_AllocBuf(struct worker *wrk, struct stevedore *stv, size_t size)
{
	(void)wrk;
	(void)size;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	return (NULL);
}

void *
STV_GetBufPtr(struct stv_buffer *buf, size_t *size)
{
	QCHECK_OBJ_NN(buf, STV_BUFFER_MAGIC);
	if (size != NULL)
		*size = buf->size;
	return ((char *)buf + STV_BUFFER_HEAD);
}

void
STV_FreeBuf(struct worker *wrk, struct stv_buffer **pbuf)
{
	struct stv_buffer *buf;

	QCHECK_NN(pbuf);
	buf = *pbuf;
	*pbuf = NULL;
	if (buf == NULL)
		return;
	QCHECK_OBJ_NN(buf, STV_BUFFER_MAGIC);
	QCHECK_OBJ_NN(buf->stv, STEVEDORE_MAGIC);
	QCHECK_NN(buf->stv->freebuf);
	buf->stv->freebuf(wrk, buf->stv, buf->priv);
}
