/*
 * Code: none
 *
 * Counter segments, their types: the shared "Stat"/"StatDoc" layout other
 * programs read and the counter blocks of the eight built-in sets. */
#ifndef QSC_T_H
#define QSC_T_H

/* Fields, tables and values are aligned by hand (docs/style.md). */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#  define QSC__ASSERT(name, cond)	static_assert(cond, #name)
#else
#  define QSC__ASSERT(name, cond)	\
	typedef char qsc__assert_##name[(cond) ? 1 : -1]
#endif

/*
 * Head of every "Stat" and "StatDoc" segment; a contract with the readers.
 * ready is written last (release): 0 being built, 1 visible, 2 hidden.
 */
struct qsc_head {
	int32_t		ready;
	uint32_t	pad;
	uint64_t	body_offset;	/* always 24 */
	uint64_t	doc_id;		/* equal in a "Stat" and its "StatDoc" */
};
QSC__ASSERT(head_size, sizeof(struct qsc_head) == 24);
QSC__ASSERT(head_body_offset, offsetof(struct qsc_head, body_offset) == 8);
QSC__ASSERT(head_doc_id, offsetof(struct qsc_head, doc_id) == 16);

#define QSC_CLASS_STAT		"Stat"
#define QSC_CLASS_DOC		"StatDoc"
#define QSC_READY_BUILDING	0
#define QSC_READY_VISIBLE	1
#define QSC_READY_HIDDEN	2

/* Segment bytes for a block of sz bytes: sz rounded up to 8, plus the head. */
#define QSC_OVERHEAD(sz)	((((sz) + 7) & ~(size_t)7) + sizeof(struct qsc_head))

/*
 * Counter blocks, one uint64_t per QSC_F line of the set's table, in table
 * order. The tables sit beside this header (tbl/qsc_<set>.tbl), so plain C
 * users need nothing but include/.
 */
#define QSC__NOSET(set, NAME, oneliner, order, docs)
#define QSC__FIELD(n, t, l, f, g, o, d)	uint64_t n;
/* A module's block: #define QSC_SET QSC__NOSET and QSC_F QSC__FIELD, then
 * include its table inside the struct, as below. */

#define QSC_SET QSC__NOSET
#define QSC_F QSC__FIELD
struct QSC_main {
#include "tbl/qsc_main.tbl"
};
struct QSC_mgt {
#include "tbl/qsc_mgt.tbl"
};
struct QSC_mempool {
#include "tbl/qsc_mempool.tbl"
};
struct QSC_sma {
#include "tbl/qsc_sma.tbl"
};
struct QSC_smu {
#include "tbl/qsc_smu.tbl"
};
struct QSC_smf {
#include "tbl/qsc_smf.tbl"
};
struct QSC_qbe {
#include "tbl/qsc_qbe.tbl"
};
struct QSC_lck {
#include "tbl/qsc_lck.tbl"
};
#undef QSC_F

/* Group selectors: expand their argument only for counters of the group. */
#define QSC__WRK_none(x)
#define QSC__WRK_wrk(x)		x
#define QSC__WRK_pool(x)
#define QSC__WRK_ban_mtx(x)
#define QSC__POOL_none(x)
#define QSC__POOL_wrk(x)
#define QSC__POOL_pool(x)	x
#define QSC__POOL_ban_mtx(x)

/* The per-thread partial block of the main set (group "wrk"). */
#define QSC_F(n, t, l, f, g, o, d)	QSC__WRK_##g(uint64_t n;)
struct QSC_main_wrk {
#include "tbl/qsc_main.tbl"
};
#undef QSC_F

/* The per-pool partial block of the main set (group "pool"). */
#define QSC_F(n, t, l, f, g, o, d)	QSC__POOL_##g(uint64_t n;)
struct QSC_main_pool {
#include "tbl/qsc_main.tbl"
};
#undef QSC_F
#undef QSC_SET

QSC__ASSERT(main_size, sizeof(struct QSC_main) == 1216);
QSC__ASSERT(main_segment, QSC_OVERHEAD(sizeof(struct QSC_main)) == 1240);
QSC__ASSERT(main_wrk_size, sizeof(struct QSC_main_wrk) == 61 * 8);
QSC__ASSERT(main_pool_size, sizeof(struct QSC_main_pool) == 3 * 8);
QSC__ASSERT(mgt_size, sizeof(struct QSC_mgt) == 56);
QSC__ASSERT(mempool_size, sizeof(struct QSC_mempool) == 88);
QSC__ASSERT(sma_size, sizeof(struct QSC_sma) == 56);
QSC__ASSERT(smu_size, sizeof(struct QSC_smu) == 56);
QSC__ASSERT(smf_size, sizeof(struct QSC_smf) == 80);
QSC__ASSERT(qbe_size, sizeof(struct QSC_qbe) == 160);
QSC__ASSERT(lck_size, sizeof(struct QSC_lck) == 40);

/* clang-format on */

#endif /* QSC_T_H */
