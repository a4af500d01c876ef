// What the object-cache benchmarks share: the log, segments and locks,
// set up once per program.
#ifndef OBJCACHE_ENV_H
#define OBJCACHE_ENV_H

#include "qlck.h"
#include "qmgt.h"
#include "qsl.h"
#include "qthr.h"

#include "../runtime/bench_env.h"

static inline void
objcache_env(void)
{
	static struct params par;

	if (cache_param != nullptr)
		return;
	THR_InitKeys();
	par.qsl_buffer = 64 * 1024;
	par.qsl_reclen = 255;
	par.qsl_space = 1024 * 1024;
	par.critbit_cooloff = 180;
	cache_param = &par;
	heritage.qsm_fd = bench_scratch_dir("objcache_bench");
	QSM_Init();
	LCK_Init();
}

#endif
