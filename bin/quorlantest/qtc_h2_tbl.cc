// Header tables of the test driver's HPACK layer: the static table, a
// dynamic table per direction with eviction by size, and the Huffman code
// read from the code table the tree keeps as a data file.
#include <cstdlib>
#include <cstring>

#include "qtc_hpk.h"
#include "qtc.h"

// Keeps the header tables that HPACK indices refer to and loads the Huffman code from its text.
// Indices below 62 name rows of the static array; from 62 on they count dynamic entries from the
// newest to older ones, so an entry's index grows as others are added. An entry costs its name and
// value lengths plus 32, and the oldest are dropped until the sum fits the limit. Creating a
// context triggers the one-time load, which also builds the decoder's tree. Contexts take no lock,
// so two threads must not use one at the same time.
extern "C" const char qtc_hpk_code_text[];

// A list entry owns its key and value texts, which pop_header frees together with it.
struct hpk_entry {
	struct hpk_hdr		hdr;
	struct hpk_entry	*newer;
	struct hpk_entry	*older;
};

struct hpk_ctx {
	uint32_t		magic;
#define HPK_CTX_MAGIC		0x47d19a63
	const struct hpk_hdr	*sttbl;
	struct hpk_entry	*newest;
	struct hpk_entry	*oldest;
	uint32_t		maxsize;
	// The summed cost of the entries, at or below maxsize between calls; push_header checks this
	// and relies on it.
	uint32_t		size;
	uint32_t		length;
	// A limit change the peer's decoder has not been told of yet.
	int			pending;
	// The smallest limit set since the last report, meaningful while pending is set.
	uint32_t		pending_low;
};

#define ST(n, v) { { (char *)(n), sizeof(n) - 1, 0 }, \
	{ (char *)(v), sizeof(v) - 1, 0 }, hpk_idx, 0 }
// A row's position is its index, so rows must not be reordered; row 0 is a placeholder. The texts
// are literals and must not be freed. tbl_load fills in the i members.
struct hpk_hdr hpk_static[62] = {
	ST("", ""),
	ST(":authority", ""),
	ST(":method", "GET"),
	ST(":method", "POST"),
	ST(":path", "/"),
	ST(":path", "/index.html"),
	ST(":scheme", "http"),
	ST(":scheme", "https"),
	ST(":status", "200"),
	ST(":status", "204"),
	ST(":status", "206"),
	ST(":status", "304"),
	ST(":status", "400"),
	ST(":status", "404"),
	ST(":status", "500"),
	ST("accept-charset", ""),
	ST("accept-encoding", "gzip, deflate"),
	ST("accept-language", ""),
	ST("accept-ranges", ""),
	ST("accept", ""),
	ST("access-control-allow-origin", ""),
	ST("age", ""),
	ST("allow", ""),
	ST("authorization", ""),
	ST("cache-control", ""),
	ST("content-disposition", ""),
	ST("content-encoding", ""),
	ST("content-language", ""),
	ST("content-length", ""),
	ST("content-location", ""),
	ST("content-range", ""),
	ST("content-type", ""),
	ST("cookie", ""),
	ST("date", ""),
	ST("etag", ""),
	ST("expect", ""),
	ST("expires", ""),
	ST("from", ""),
	ST("host", ""),
	ST("if-match", ""),
	ST("if-modified-since", ""),
	ST("if-none-match", ""),
	ST("if-range", ""),
	ST("if-unmodified-since", ""),
	ST("last-modified", ""),
	ST("link", ""),
	ST("location", ""),
	ST("max-forwards", ""),
	ST("proxy-authenticate", ""),
	ST("proxy-authorization", ""),
	ST("range", ""),
	ST("referer", ""),
	ST("refresh", ""),
	ST("retry-after", ""),
	ST("server", ""),
	ST("set-cookie", ""),
	ST("strict-transport-security", ""),
	ST("transfer-encoding", ""),
	ST("user-agent", ""),
	ST("vary", ""),
	ST("via", ""),
	ST("www-authenticate", ""),
};
#undef ST

/* The Huffman code ------------------------------------------------------*/

static struct hpk_sym huff_code[257];
// Guards the filling of huff_code and of the decoder's tree, which belong to the same load.
static pthread_once_t tbl_once = PTHREAD_ONCE_INIT;

// Rows "[char] ( sym)  |bits|...  hexcode  [len]"; comment lines start
// with "#".
static void
tbl_load(void)
{
	const char *p, *b, *e;
	unsigned seen = 0;
	char *q;
	long sym;

	for (int u = 0; u < 62; u++)
		hpk_static[u].i = (uint32_t)u;
	for (p = qtc_hpk_code_text; *p != '\0'; p = e + (*e != '\0')) {
		// Set ahead of the comment test, because the loop's step uses e after a continue as well.
		e = strchr(p, '\n');
		if (e == nullptr)
			e = strchr(p, '\0');
		if (*p == '#')
			continue;
		// A printable symbol shows itself first, as in '(' ( 40):
		// the number is the one in parentheses, the length the last
		// bracketed number.
		sym = -1;
		for (b = p; b < e && sym < 0; b++) {
			if (*b != '(')
				continue;
			// In '(' ( 40) the quoted parenthesis is followed by no digits and is passed over; the
			// next one gives 40, as strtol skips the blank.
			sym = strtol(b + 1, &q, 10);
			if (q == b + 1 || *q != ')')
				sym = -1;
		}
		if (sym < 0)
			continue;
		QCHECK(sym <= 256);
		b = static_cast<const char *>(memrchr(p, '[', (size_t)(e - p)));
		QCHECK_NN(b);
		huff_code[sym].len = (uint8_t)strtoul(b + 1, nullptr, 10);
		// From the last bracket the scan goes back over blanks and then over the hex word: a row
		// ending in "1c  [ 6]" gives length 6 and code 0x1c.
		while (b > p && b[-1] == ' ')
			b--;
		while (b > p && b[-1] != ' ')
			b--;
		huff_code[sym].code = (uint32_t)strtoul(b, nullptr, 16);
		// huff_decode sizes its buffer by the minimum of 5, and the bit accumulator in str_encode
		// counts on a small maximum.
		QCHECK(huff_code[sym].len >= 5 && huff_code[sym].len <= 30);
		seen++;
	}
	QCHECK(seen == 257);
	hpk_tbl_init();
}

// For use during the load itself, when hpk_huff_code would enter pthread_once again.
const struct hpk_sym *
hpk_huff_code_table(void)
{
	return (huff_code);
}

const struct hpk_sym *
hpk_huff_code(void)
{
	QPTOK(pthread_once(&tbl_once, tbl_load));
	return (huff_code);
}

/* Contexts --------------------------------------------------------------*/

struct hpk_ctx *
HPK_NewCtx(uint32_t maxsize)
{
	// The load is started here for the decoder's sake, since huff_decode reads the tree without
	// asking for it.
	struct hpk_ctx *ctx;

	(void)hpk_huff_code();
	ctx = static_cast<struct hpk_ctx *>(calloc(1, sizeof *ctx));
	QCHECK_NN(ctx);
	ctx->magic = HPK_CTX_MAGIC;
	ctx->sttbl = hpk_static;
	ctx->maxsize = maxsize;
	return (ctx);
}

static void
pop_header(struct hpk_ctx *ctx)
{
	struct hpk_entry *e = ctx->oldest;

	QCHECK_NN(e);
	ctx->oldest = e->newer;
	if (ctx->oldest != nullptr)
		ctx->oldest->older = nullptr;
	else
		ctx->newest = nullptr;
	// Must subtract the same cost that push_header added, or size drifts away from the list.
	ctx->size -= (uint32_t)(e->hdr.key.len + e->hdr.value.len + 32);
	ctx->length--;
	free(e->hdr.key.ptr);
	free(e->hdr.value.ptr);
	free(e);
}

void
HPK_FreeCtx(struct hpk_ctx *ctx)
{
	QCHECK(ctx != nullptr && ctx->magic == HPK_CTX_MAGIC);
	while (ctx->oldest != nullptr)
		pop_header(ctx);
	ctx->magic = 0;
	free(ctx);
}

const struct hpk_hdr *
HPK_GetHdr(struct hpk_ctx *ctx, uint32_t index)
{
	struct hpk_entry *e;

	if (index < 62)
		return (&ctx->sttbl[index]);
	// Index 64 takes two steps and reaches the third newest entry; running off the list gives
	// NULL. The result points into the table and lasts until that entry is evicted.
	for (e = ctx->newest; e != nullptr && index > 62; e = e->older)
		index--;
	if (e == nullptr)
		return (nullptr);
	e->hdr.i = index;
	return (&e->hdr);
}

const char *
tbl_get_key(struct hpk_ctx *ctx, uint32_t index)
{
	const struct hpk_hdr *h = HPK_GetHdr(ctx, index);

	return (h != nullptr ? h->key.ptr : nullptr);
}

const char *
tbl_get_value(struct hpk_ctx *ctx, uint32_t index)
{
	const struct hpk_hdr *h = HPK_GetHdr(ctx, index);

	return (h != nullptr ? h->value.ptr : nullptr);
}

// Adds a copy of h as the newest entry. A field larger than the whole limit empties the table and
// is not stored, which is no error. The value is copied after eviction, so h->value must not point
// into this table.
void
push_header(struct hpk_ctx *ctx, const struct hpk_hdr *h)
{
	const struct hpk_hdr *ref;
	struct hpk_entry *e;
	const char *name;
	uint32_t size;
	int nlen;

	QCHECK(ctx->size <= ctx->maxsize);
	if (ctx->maxsize == 0)
		return;
	if (h->key.ptr != nullptr) {
		name = h->key.ptr;
		nlen = h->key.len;
	} else {
		// Without a name of its own, the field takes the name of the entry that h->i refers to.
		QCHECK(h->i != 0);
		ref = HPK_GetHdr(ctx, h->i);
		QCHECK_NN(ref);
		name = ref->key.ptr;
		nlen = ref->key.len;
	}
	size = (uint32_t)(h->value.len + 32 + nlen);
	// The name is copied first: evicting may free the entry it is
	// taken from.
	e = static_cast<struct hpk_entry *>(calloc(1, sizeof *e));
	QCHECK_NN(e);
	e->hdr.key.ptr = static_cast<char *>(malloc((size_t)nlen + 1));
	QCHECK_NN(e->hdr.key.ptr);
	memcpy(e->hdr.key.ptr, name, (size_t)nlen);
	e->hdr.key.ptr[nlen] = '\0';
	e->hdr.key.len = nlen;
	// With a limit of 100, 60 in use and 50 to add, 40 are free, so the oldest entries go until 50
	// fit. The subtraction cannot wrap, as size was checked against maxsize above.
	while (ctx->oldest != nullptr && ctx->maxsize - ctx->size < size)
		pop_header(ctx);
	if (ctx->maxsize - ctx->size < size) {
		free(e->hdr.key.ptr);
		free(e);
		return;
	}
	e->hdr.value.ptr = static_cast<char *>(malloc((size_t)h->value.len +
	    1));
	QCHECK_NN(e->hdr.value.ptr);
	memcpy(e->hdr.value.ptr, h->value.ptr, (size_t)h->value.len);
	e->hdr.value.ptr[h->value.len] = '\0';
	e->hdr.value.len = h->value.len;
	e->hdr.t = hpk_idx;
	e->older = ctx->newest;
	if (ctx->newest != nullptr)
		ctx->newest->newer = e;
	else
		ctx->oldest = e;
	ctx->newest = e;
	ctx->size += size;
	ctx->length++;
}

// Applies a limit without marking it as pending, which suits an update read from the peer in
// HPK_DecHdr. A limit of 0 empties the table.
enum hpk_result
HPK_ResizeTbl(struct hpk_ctx *ctx, uint32_t maxsize)
{
	ctx->maxsize = maxsize;
	while (ctx->size > ctx->maxsize)
		pop_header(ctx);
	return (hpk_done);
}

// Changes the limit and notes it for HPK_EncPending to announce. Going from 4096 to 1000 and then
// to 2000 leaves a low of 1000 and a current limit of 2000.
void
HPK_LimitTbl(struct hpk_ctx *ctx, uint32_t maxsize)
{
	if (maxsize == ctx->maxsize)
		return;
	if (!ctx->pending || maxsize < ctx->pending_low)
		ctx->pending_low = maxsize;
	ctx->pending = 1;
	(void)HPK_ResizeTbl(ctx, maxsize);
}

int
hpk_tbl_pending(struct hpk_ctx *ctx, uint32_t *low, uint32_t *now)
{
	if (!ctx->pending)
		return (0);
	*low = ctx->pending_low;
	*now = ctx->maxsize;
	// A change is reported once. When nothing is pending, low and now are left untouched.
	ctx->pending = 0;
	return (1);
}

// Includes the 32 added per entry, so this is more than the bytes of text.
uint32_t
HPK_GetTblSize(const struct hpk_ctx *ctx)
{
	return (ctx->size);
}

uint32_t
HPK_GetTblMaxSize(const struct hpk_ctx *ctx)
{
	return (ctx->maxsize);
}

uint32_t
HPK_GetTblLength(const struct hpk_ctx *ctx)
{
	return (ctx->length);
}
