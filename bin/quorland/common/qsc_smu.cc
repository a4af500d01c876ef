// The "smu" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_smu.tbl"
#include "qsc_gen.hh"
