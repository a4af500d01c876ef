// The "lck" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_lck.tbl"
#include "qsc_gen.hh"
