// The "smf" counter set, generated from its table.
#define QSC_TBL "tbl/qsc_smf.tbl"
#include "qsc_gen.hh"
