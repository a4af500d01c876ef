// The "mgt" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_mgt.tbl"
#include "qsc_gen.hh"
