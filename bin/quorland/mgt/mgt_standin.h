// Stand-ins for manager and storage functions whose modules have not landed
// yet; each is replaced, and this file removed, when its module arrives.
#ifndef MGT_STANDIN_H_INCLUDED
#define MGT_STANDIN_H_INCLUDED

struct stevedore;
struct QCLS;
struct cli_cmd_desc;

// Advances the storage cursor; the stand-in knows no storages and returns 0.
int STV__iter(struct stevedore **cursor);
// Non-zero while a worker process exists (mgt_child.cc).
int MCH_Running(void);

// The manager's CLI server (mgt_cli.cc).
extern struct QCLS *mgt_cls;

// The command descriptors (common/qclicmd.cc).
#include "qclicmd.h"

#endif // MGT_STANDIN_H_INCLUDED
