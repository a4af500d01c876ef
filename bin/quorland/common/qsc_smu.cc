// The "smu" counter set, generated from its table.
#define QSC_TBL "qsc_smu.tbl"
#include "qsc_gen.hh"
