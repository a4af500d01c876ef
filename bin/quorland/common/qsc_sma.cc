// The "sma" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_sma.tbl"
#include "qsc_gen.hh"
