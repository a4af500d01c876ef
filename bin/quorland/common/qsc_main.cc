// The "main" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_main.tbl"
#include "qsc_gen.hh"

// The partial blocks are summed under their owners' locks; the main block's
// counters are plain words that readers take as they find them.
void
QSC_main_Summ_wrk(struct QSC_main *dst, const struct QSC_main_wrk *src)
{
	QCHECK_NN(dst);
	QCHECK_NN(src);
#define QSC_SET QSC_GEN__NOSET
#define QSC_F(n, t, l, f, g, o, d)	QSC__WRK_##g(dst->n += src->n;)
#include "tbl/qsc_main.tbl"
#undef QSC_F
#undef QSC_SET
}

void
QSC_main_Summ_wrk_wrk(struct QSC_main_wrk *dst, const struct QSC_main_wrk *src)
{
	QCHECK_NN(dst);
	QCHECK_NN(src);
#define QSC_SET QSC_GEN__NOSET
#define QSC_F(n, t, l, f, g, o, d)	QSC__WRK_##g(dst->n += src->n;)
#include "tbl/qsc_main.tbl"
#undef QSC_F
#undef QSC_SET
}

void
QSC_main_Summ_pool(struct QSC_main *dst, const struct QSC_main_pool *src)
{
	QCHECK_NN(dst);
	QCHECK_NN(src);
#define QSC_SET QSC_GEN__NOSET
#define QSC_F(n, t, l, f, g, o, d)	QSC__POOL_##g(dst->n += src->n;)
#include "tbl/qsc_main.tbl"
#undef QSC_F
#undef QSC_SET
}
