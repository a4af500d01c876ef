// Fuzz target for ban texts from programs: any bytes split into conditions,
// with errors written where a load's context writes them and copied onto a
// workspace that may be nearly full.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qas.h"
#include "qban.h"
#include "qlck.h"
#include "qrt.h"
#include "qsb.h"
#include "qws.h"

#include "support/qsl_env.h"
#include "cache/cache_ban.h"

namespace {

alignas(8) char wsmem[2048];

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct wrk_qpi qpi;
	struct qrt_ctx ctx;
	struct ws ws[1];
	struct qsb *msg;

	static bool bans = [] {
		// Accepted bans go into the real list.
		qsl_test_init();
		LCK_Init();
		BAN_Init();
		return (true);
	}();

	(void)bans;
	if (size == 0)
		return (0);
	// The first byte decides how much workspace is left.
	WS_Init(ws, "req", wsmem, sizeof wsmem);
	unsigned u = WS_ReserveAll(ws);
	unsigned left = (unsigned)(data[0] % 64) * 8;
	WS_Release(ws, u > left ? u - left : 0);
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

	memset(&qpi, 0, sizeof qpi);
	qpi.magic = WRK_QPI_MAGIC;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	ctx.qpi = &qpi;
	ctx.ws = ws;
	msg = QSB_new_auto();
	ctx.msg = msg;
	const char *err = QRT_ban_string(&ctx, text.c_str());
	QCHECK_Z(QSB_finish(msg));
	// An error is reported, success is silent, the call never fails.
	QCHECK((err == NULL) == (QSB_len(msg) == 0));
	QCHECK(qpi.handling == 0);
	QSB_destroy(&msg);

	// The list stays short: everything but the newest goes.
	struct ban *b;
	Lck_Lock(&ban_mtx);
	QTAILQ_FOREACH(b, &ban_head, list)
		ban_mark_completed(b);
	Lck_Unlock(&ban_mtx);
	ban_cleantail(NULL);
	return (0);
}
