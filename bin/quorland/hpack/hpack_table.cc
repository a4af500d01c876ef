// The HPACK header table of a connection's receiving side: the static rows
// and the dynamic entries, strings and records packed in one buffer so that
// an insertion or an eviction never allocates.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qas.h"
#include "qht.h"

#define QHT_S(n, v)	{n, sizeof(n) - 1, v, sizeof(v) - 1}

const struct qht_static qht_static_table[QHT_STATIC_LEN + 1] = {
	{NULL, 0, NULL, 0},
	QHT_S(":authority", ""),
	QHT_S(":method", "GET"),
	QHT_S(":method", "POST"),
	QHT_S(":path", "/"),
	QHT_S(":path", "/index.html"),
	QHT_S(":scheme", "http"),
	QHT_S(":scheme", "https"),
	QHT_S(":status", "200"),
	QHT_S(":status", "204"),
	QHT_S(":status", "206"),
	QHT_S(":status", "304"),
	QHT_S(":status", "400"),
	QHT_S(":status", "404"),
	QHT_S(":status", "500"),
	QHT_S("accept-charset", ""),
	QHT_S("accept-encoding", "gzip, deflate"),
	QHT_S("accept-language", ""),
	QHT_S("accept-ranges", ""),
	QHT_S("accept", ""),
	QHT_S("access-control-allow-origin", ""),
	QHT_S("age", ""),
	QHT_S("allow", ""),
	QHT_S("authorization", ""),
	QHT_S("cache-control", ""),
	QHT_S("content-disposition", ""),
	QHT_S("content-encoding", ""),
	QHT_S("content-language", ""),
	QHT_S("content-length", ""),
	QHT_S("content-location", ""),
	QHT_S("content-range", ""),
	QHT_S("content-type", ""),
	QHT_S("cookie", ""),
	QHT_S("date", ""),
	QHT_S("etag", ""),
	QHT_S("expect", ""),
	QHT_S("expires", ""),
	QHT_S("from", ""),
	QHT_S("host", ""),
	QHT_S("if-match", ""),
	QHT_S("if-modified-since", ""),
	QHT_S("if-none-match", ""),
	QHT_S("if-range", ""),
	QHT_S("if-unmodified-since", ""),
	QHT_S("last-modified", ""),
	QHT_S("link", ""),
	QHT_S("location", ""),
	QHT_S("max-forwards", ""),
	QHT_S("proxy-authenticate", ""),
	QHT_S("proxy-authorization", ""),
	QHT_S("range", ""),
	QHT_S("referer", ""),
	QHT_S("refresh", ""),
	QHT_S("retry-after", ""),
	QHT_S("server", ""),
	QHT_S("set-cookie", ""),
	QHT_S("strict-transport-security", ""),
	QHT_S("transfer-encoding", ""),
	QHT_S("user-agent", ""),
	QHT_S("vary", ""),
	QHT_S("via", ""),
	QHT_S("www-authenticate", ""),
};

#undef QHT_S

// The first dynamic index.
#define QHT_DYN0	(QHT_STATIC_LEN + 1)

static_assert(sizeof(struct qht_entry) == QHT_ENTRY_SIZE / 2,
    "a record takes half an entry's overhead, so the buffer always fits");

/* The record of dynamic position i (0 = newest) in a buffer of bufsize
 * bytes holding n records. */
static struct qht_entry *
qht_ent(const struct qht_table *tbl, uint32_t i)
{
	struct qht_entry *end;

	end = reinterpret_cast<struct qht_entry *>(tbl->buf + tbl->bufsize);
	return (end - tbl->n + i);
}

static void
qht_check(const struct qht_table *tbl)
{
	QCHECK_OBJ_NN(tbl, QHT_TABLE_MAGIC);
	QCHECK(tbl->maxsize <= tbl->protomax);
	QCHECK(QHT_HpackSize(tbl) <= tbl->maxsize);
	QCHECK((uint64_t)tbl->bufsize == (((uint64_t)tbl->protomax + 7) & ~7ULL));
	QCHECK((tbl->buf == NULL) == (tbl->bufsize == 0));
	QCHECK((uint64_t)tbl->size + sizeof(struct qht_entry) * tbl->n <=
	    tbl->bufsize);
	if (tbl->n > 0) {
		QCHECK_OBJ(qht_ent(tbl, 0), QHT_ENTRY_MAGIC);
		QCHECK_OBJ(qht_ent(tbl, tbl->n - 1), QHT_ENTRY_MAGIC);
		QCHECK(qht_ent(tbl, tbl->n - 1)->offset == 0);
	}
}

static uint32_t
qht_free(const struct qht_table *tbl)
{
	return (tbl->maxsize - QHT_HpackSize(tbl));
}

/* Evicts the oldest entries until the HPACK size is at most limit. */
static void
qht_trim(struct qht_table *tbl, int64_t limit)
{
	struct qht_entry *e, *end;
	uint32_t u = 0, v = 0, i, hs;

	if (limit < 0)
		limit = 0;
	hs = QHT_HpackSize(tbl);
	if (hs <= limit)
		return;
	for (i = tbl->n; i > 0; i--) {
		e = qht_ent(tbl, i - 1);
		QCHECK_OBJ(e, QHT_ENTRY_MAGIC);
		if ((int64_t)hs - (u + (int64_t)QHT_ENTRY_SIZE * v) <= limit)
			break;
		// the strings are contiguous in age order
		QCHECK(e->offset == u);
		e->magic = 0;
		u += e->namelen + e->valuelen;
		v++;
	}
	for (; i > 0; i--) {
		e = qht_ent(tbl, i - 1);
		QCHECK_OBJ(e, QHT_ENTRY_MAGIC);
		QCHECK(e->offset >= u);
		e->offset -= u;
	}
	if (v == 0)
		return;
	memmove(tbl->buf, tbl->buf + u, tbl->size - u);
	end = reinterpret_cast<struct qht_entry *>(tbl->buf + tbl->bufsize);
	memmove(end - (tbl->n - v), end - tbl->n,
	    (tbl->n - v) * sizeof(struct qht_entry));
	tbl->n -= v;
	tbl->size -= u;
	QCHECK(QHT_HpackSize(tbl) <= limit);
}

/* Appends a record for an entry whose strings start at size. */
static struct qht_entry *
qht_push(struct qht_table *tbl)
{
	struct qht_entry *e;

	QCHECK(qht_free(tbl) >= QHT_ENTRY_SIZE);
	tbl->n++;
	e = qht_ent(tbl, 0);
	e->magic = QHT_ENTRY_MAGIC;
	e->offset = tbl->size;
	e->namelen = 0;
	e->valuelen = 0;
	return (e);
}

int
QHT_Init(struct qht_table *tbl, uint64_t protomax)
{
	QCHECK_NN(tbl);
	memset(tbl, 0, sizeof *tbl);
	tbl->magic = QHT_TABLE_MAGIC;
	if (protomax > UINT32_MAX || QHT_SetProtoMax(tbl, protomax) != 0) {
		free(tbl->buf);
		memset(tbl, 0, sizeof *tbl);
		return (-1);
	}
	tbl->maxsize = tbl->protomax;
	qht_check(tbl);
	return (0);
}

void
QHT_Fini(struct qht_table *tbl)
{
	QCHECK_OBJ_NN(tbl, QHT_TABLE_MAGIC);
	free(tbl->buf);
	memset(tbl, 0, sizeof *tbl);
}

int
QHT_SetProtoMax(struct qht_table *tbl, uint64_t protomax)
{
	struct qht_entry *rec;
	uint64_t nbuf;
	char *b;

	qht_check(tbl);
	QCHECK(protomax <= UINT32_MAX);
	if (protomax == tbl->protomax)
		return (0);
	if (protomax < tbl->maxsize)
		tbl->maxsize = (uint32_t)protomax;
	qht_trim(tbl, tbl->maxsize);
	nbuf = (protomax + 7) & ~7ULL;
	// the largest protocol maximum rounds up past what bufsize can hold
	if (nbuf > UINT32_MAX)
		return (-1);
	if (nbuf != tbl->bufsize) {
		b = NULL;
		if (nbuf > 0) {
			b = static_cast<char *>(malloc(nbuf));
			if (b == NULL)
				return (-1);
			// a table that never had a buffer has nothing to move
			if (tbl->buf != NULL) {
				memcpy(b, tbl->buf, tbl->size);
				rec = reinterpret_cast<struct qht_entry *>(
				    b + nbuf);
				memcpy(rec - tbl->n, qht_ent(tbl, 0),
				    tbl->n * sizeof(struct qht_entry));
			}
		} else
			QCHECK(tbl->n == 0 && tbl->size == 0);
		free(tbl->buf);
		tbl->buf = b;
		tbl->bufsize = (uint32_t)nbuf;
	}
	tbl->protomax = (uint32_t)protomax;
	qht_check(tbl);
	return (0);
}

int
QHT_SetMaxTableSize(struct qht_table *tbl, uint32_t maxsize)
{
	qht_check(tbl);
	if (maxsize > tbl->protomax)
		return (-1);
	qht_trim(tbl, maxsize);
	tbl->maxsize = maxsize;
	qht_check(tbl);
	return (0);
}

void
QHT_NewEntry(struct qht_table *tbl)
{
	qht_check(tbl);
	// below 32 the limit wraps to a huge one: nothing is evicted for
	// an entry that cannot be kept anyway
	qht_trim(tbl, (uint32_t)(tbl->maxsize - QHT_ENTRY_SIZE));
	if (qht_free(tbl) >= QHT_ENTRY_SIZE)
		(void)qht_push(tbl);
	qht_check(tbl);
}

static void
qht_append(struct qht_table *tbl, const char *bytes, ssize_t len, int value)
{
	struct qht_entry *e;

	qht_check(tbl);
	if (len < 0) {
		QCHECK_NN(bytes);
		len = (ssize_t)strlen(bytes);
	}
	if (len == 0)
		return;
	QCHECK_NN(bytes);
	qht_trim(tbl, (int64_t)tbl->maxsize - len);
	if (tbl->n == 0)
		return;
	e = qht_ent(tbl, 0);
	QCHECK_OBJ(e, QHT_ENTRY_MAGIC);
	if (value) {
		QCHECK(e->offset + e->namelen + e->valuelen == tbl->size);
	} else {
		QCHECK(e->valuelen == 0);
		QCHECK(e->offset + e->namelen == tbl->size);
	}
	QCHECK(qht_free(tbl) >= (uint64_t)len);
	memcpy(tbl->buf + tbl->size, bytes, len);
	if (value)
		e->valuelen += (uint32_t)len;
	else
		e->namelen += (uint32_t)len;
	tbl->size += (uint32_t)len;
	qht_check(tbl);
}

void
QHT_AppendName(struct qht_table *tbl, const char *bytes, ssize_t len)
{
	qht_append(tbl, bytes, len, 0);
}

void
QHT_AppendValue(struct qht_table *tbl, const char *bytes, ssize_t len)
{
	qht_append(tbl, bytes, len, 1);
}

/* Moves the first l bytes of the string region behind the rest, through
 * a fixed buffer instead of an allocation. */
static void
qht_rotate(struct qht_table *tbl, uint32_t l)
{
	char tmp[48];
	uint32_t c;

	QCHECK(l <= tbl->size);
	while (l > 0) {
		c = std::min<uint32_t>(l, sizeof tmp);
		memcpy(tmp, tbl->buf, c);
		memmove(tbl->buf, tbl->buf + c, tbl->size - c);
		memcpy(tbl->buf + tbl->size - c, tmp, c);
		l -= c;
	}
}

int
QHT_NewEntry_Indexed(struct qht_table *tbl, uint32_t idx)
{
	struct qht_entry *e, *w, *end;
	uint32_t i, j, lname, sum, l;

	qht_check(tbl);
	if (idx == 0)
		return (-1);
	if (idx < QHT_DYN0) {
		QHT_NewEntry(tbl);
		QHT_AppendName(tbl, qht_static_table[idx].name,
		    qht_static_table[idx].namelen);
		return (0);
	}
	i = idx - QHT_DYN0;
	if (i >= tbl->n)
		return (-1);
	e = qht_ent(tbl, i);
	QCHECK_OBJ(e, QHT_ENTRY_MAGIC);
	lname = e->namelen;

	// Make room by evicting the entries older than the one named, as
	// far as needed.
	sum = 0;
	for (j = tbl->n - 1; j > i &&
	    (uint64_t)qht_free(tbl) + sum < (uint64_t)lname + QHT_ENTRY_SIZE;
	    j--) {
		w = qht_ent(tbl, j);
		sum += w->namelen + w->valuelen + QHT_ENTRY_SIZE;
	}
	qht_trim(tbl, (int64_t)QHT_HpackSize(tbl) - sum);
	e = qht_ent(tbl, i);
	QCHECK_OBJ(e, QHT_ENTRY_MAGIC);

	if (qht_free(tbl) >= (uint64_t)lname + QHT_ENTRY_SIZE) {
		w = qht_push(tbl);
		memcpy(tbl->buf + tbl->size, tbl->buf + e->offset, lname);
		w->namelen = lname;
		tbl->size += lname;
		qht_check(tbl);
		return (0);
	}

	// The entry named must go itself: it is the oldest now. Its bytes
	// are rotated behind the live strings, where its name becomes the
	// new entry's name in place.
	QCHECK(i == tbl->n - 1);
	QCHECK(e->offset == 0);
	l = e->namelen + e->valuelen;
	e->magic = 0;
	end = reinterpret_cast<struct qht_entry *>(tbl->buf + tbl->bufsize);
	memmove(end - (tbl->n - 1), end - tbl->n,
	    (tbl->n - 1) * sizeof(struct qht_entry));
	tbl->n--;
	qht_rotate(tbl, l);
	tbl->size -= l;
	for (j = 0; j < tbl->n; j++) {
		w = qht_ent(tbl, j);
		QCHECK_OBJ(w, QHT_ENTRY_MAGIC);
		QCHECK(w->offset >= l);
		w->offset -= l;
	}
	QCHECK(qht_free(tbl) >= (uint64_t)lname + QHT_ENTRY_SIZE);
	w = qht_push(tbl);
	w->namelen = lname;
	tbl->size += lname;
	qht_check(tbl);
	return (0);
}

static const struct qht_entry *
qht_lookup(const struct qht_table *tbl, uint32_t idx)
{
	const struct qht_entry *e;

	if (tbl == NULL)
		return (NULL);
	qht_check(tbl);
	if (idx - QHT_DYN0 >= tbl->n)
		return (NULL);
	e = qht_ent(tbl, idx - QHT_DYN0);
	QCHECK_OBJ(e, QHT_ENTRY_MAGIC);
	QCHECK((uint64_t)e->offset + e->namelen + e->valuelen <= tbl->size);
	return (e);
}

/* The name, or with value set the value, at idx. */
static const char *
qht_lookup_str(const struct qht_table *tbl, uint32_t idx, size_t *len,
    bool value)
{
	const struct qht_static *st;
	const struct qht_entry *e;

	QCHECK_NN(len);
	*len = 0;
	if (idx == 0)
		return (NULL);
	if (idx < QHT_DYN0) {
		st = &qht_static_table[idx];
		*len = value ? st->valuelen : st->namelen;
		return (value ? st->value : st->name);
	}
	e = qht_lookup(tbl, idx);
	if (e == NULL)
		return (NULL);
	*len = value ? e->valuelen : e->namelen;
	return (tbl->buf + e->offset + (value ? e->namelen : 0));
}

const char *
QHT_LookupName(const struct qht_table *tbl, uint32_t idx, size_t *len)
{
	return (qht_lookup_str(tbl, idx, len, false));
}

const char *
QHT_LookupValue(const struct qht_table *tbl, uint32_t idx, size_t *len)
{
	return (qht_lookup_str(tbl, idx, len, true));
}
