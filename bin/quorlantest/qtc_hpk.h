/* The test driver's HPACK layer: header tables with the static table and a
 * dynamic table per direction, and the field coder with integer, string
 * and Huffman coding. It encodes exactly the representation asked for, so
 * tests can produce unusual blocks. */
#ifndef QTC_HPK_H
#define QTC_HPK_H

#include <cstddef>
#include <cstdint>

enum hpk_result {
	hpk_more = 0,	/* the block goes on */
	hpk_done = 1,	/* exactly at the end of the block */
	hpk_err = 2,
};

enum hpk_indexed {
	hpk_unset = 0,
	hpk_idx = 1,	/* indexed field */
	hpk_inc = 2,	/* literal with incremental indexing */
	hpk_not = 3,	/* literal without indexing */
	hpk_never = 4,	/* literal never indexed */
};

struct hpk_txt {
	char		*ptr;	/* heap, NUL-terminated */
	int		len;
	int		huff;
};

struct hpk_hdr {
	struct hpk_txt		key;
	struct hpk_txt		value;
	enum hpk_indexed	t;
	uint32_t		i;	/* table index of the field or its name */
};

struct hpk_ctx;
struct hpk_iter;

struct hpk_ctx *HPK_NewCtx(uint32_t maxsize);
void HPK_FreeCtx(struct hpk_ctx *ctx);

struct hpk_iter *HPK_NewIter(struct hpk_ctx *ctx, void *buf, int size);
void HPK_FreeIter(struct hpk_iter *iter);
int gethpk_iterLen(const struct hpk_iter *iter);

/* key and value of hdr become heap texts the caller frees. */
enum hpk_result HPK_DecHdr(struct hpk_iter *iter, struct hpk_hdr *hdr);
enum hpk_result HPK_EncHdr(struct hpk_iter *iter, const struct hpk_hdr *hdr);
/* At the start of a block: the size updates HPK_LimitTbl asks for, none
 * when the limit did not change since the last call. */
enum hpk_result HPK_EncPending(struct hpk_iter *iter);
enum hpk_result HPK_ResizeTbl(struct hpk_ctx *ctx, uint32_t maxsize);
/* An encoder's limit set by the peer's settings: resizes, and the next
 * HPK_EncPending tells the peer's decoder (RFC 7541 4.2). */
void HPK_LimitTbl(struct hpk_ctx *ctx, uint32_t maxsize);

const struct hpk_hdr *HPK_GetHdr(struct hpk_ctx *ctx, uint32_t index);
const char *tbl_get_key(struct hpk_ctx *ctx, uint32_t index);
const char *tbl_get_value(struct hpk_ctx *ctx, uint32_t index);
void push_header(struct hpk_ctx *ctx, const struct hpk_hdr *h);

uint32_t HPK_GetTblSize(const struct hpk_ctx *ctx);
uint32_t HPK_GetTblMaxSize(const struct hpk_ctx *ctx);
uint32_t HPK_GetTblLength(const struct hpk_ctx *ctx);

/* Frees the texts of a decoded field. */
void HPK_FreeHdr(struct hpk_hdr *h);

/* Internal to the layer: the static table and the Huffman code. */
struct hpk_sym {
	uint32_t	code;
	uint8_t		len;
};
extern struct hpk_hdr hpk_static[62];
/* The code, loaded once on first use; the decoder's tree is built from it
 * while loading (hpk_tbl_init, which reads hpk_huff_code_table). */
const struct hpk_sym *hpk_huff_code(void);
const struct hpk_sym *hpk_huff_code_table(void);
void hpk_tbl_init(void);
/* Takes the limit change HPK_LimitTbl recorded: the smallest limit since
 * the last call and the limit now; 0 when there was none. */
int hpk_tbl_pending(struct hpk_ctx *ctx, uint32_t *low, uint32_t *now);

#endif /* QTC_HPK_H */
