// The records the manager hands the worker: the heritage (filled by the
// manager, inherited across the fork) and the worker's parameter pointer.
#include "qmgt.h"

// heritage.param stays null until the worker launch maps the "Params" segment.
struct heritage heritage = {
	.cli_fd = -1,
	.std_fd = -1,
	.qsm_fd = -1,
	.socks = QTAILQ_HEAD_INITIALIZER(heritage.socks),
	.hash = nullptr,
	.param = nullptr,
	.identity = nullptr,
	.panic_str = nullptr,
	.panic_str_len = 0,
	.cls = nullptr,
	.ident = nullptr,
	.mgt_pid = 0,
	.proc_qsmw = nullptr,
	.min_qcl_version = 0,
	.max_qcl_version = 0,
	.argc = 0,
	.argv = nullptr,
};

struct params *cache_param;
