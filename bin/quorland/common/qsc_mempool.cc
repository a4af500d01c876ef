// The "mempool" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_mempool.tbl"
#include "qsc_gen.hh"
