// The "qbe" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_qbe.tbl"
#include "qsc_gen.hh"
