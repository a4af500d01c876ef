// Fuzz target for hostile ban texts from programs: the input's lines are
// fields, operators and arguments, three to a test. An accepted
// ban record decodes to exactly its length, renders, and evaluates
// against a fixture object and request without a fault.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qban.h"
#include "qhttp.h"
#include "qlck.h"
#include "qsb.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "support/qsl_env.h"
#include "cache/cache_ban.h"

// The fixture object's stored head: a status and one header.
extern "C" const char *
__wrap_HTTP_GetHdrPack(struct worker *wrk, struct objcore *oc, hdr_t hdr)
{
	(void)wrk;
	(void)oc;
	// Compares the pointer, not the text: the status is asked for through this one constant.
	if (hdr == H__Status)
		return ("200");
	if (hdr[0] == 5 && !strncasecmp(hdr + 1, "X-A:", 4))
		return ("a value");
	// NULL says that the object does not have the header, so tests on absent headers are exercised
	// too.
	return (NULL);
}

namespace {

alignas(8) char wsmem[16384];
alignas(8) uint32_t qslmem[1024];

// Built once and kept for the whole run, because the library's init calls belong to the process
// and not to one input.
struct fixture {
	struct worker	wrk[1];
	struct objcore	oc[1];
	struct ws	ws[1];
	struct qsl_log	qsl[1];
	std::vector<uint64_t> blk;
	struct http	*hp;

	fixture() {
		qsl_test_init();
		LCK_Init();
		BAN_Init();
		memset(wrk, 0, sizeof wrk);
		wrk->magic = WORKER_MAGIC;
		memset(oc, 0, sizeof oc);
		oc->magic = OBJCORE_MAGIC;
		oc->t_origin = 1e9;
		oc->ttl = 120;
		oc->grace = 10;
		oc->keep = 0;
		WS_Init(ws, "req", wsmem, sizeof wsmem);
		QSL_Setup(qsl, qslmem, sizeof qslmem);
		qsl->wid.qxid = 1 | QXID_CLIENTMARKER;
		// Room for 16 header slots. The vector of uint64_t gives 8-byte alignment, and the + 1
		// covers the remainder: 100 bytes take 13 words.
		unsigned len = HTTP_estimate(16);
		blk.resize(len / 8 + 1);
		hp = HTTP_create(blk.data(), 16, len);
		HTTP_Setup(hp, ws, qsl, SLT_ReqMethod);
		http_SetH(hp, HTTP_HDR_METHOD, "GET");
		http_SetH(hp, HTTP_HDR_URL, "/aaaaaaaaaaaaaaaaaaaaaaaaaaaa!");
		http_SetH(hp, HTTP_HDR_PROTO, "HTTP/1.1");
		http_SetHeader(hp, "X: y");
	}
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture *fx = new fixture;
	std::vector<std::string> w;
	struct ban_proto *bp;
	const char *err = NULL;
	size_t b = 0;

	// Runs one step past the data so that the end closes the last line. At most 24 lines are kept,
	// which makes 8 tests.
	for (size_t u = 0; u <= size && w.size() < 24; u++) {
		if (u == size || data[u] == '\n') {
			w.emplace_back(reinterpret_cast<const char *>(data) + b,
			    u - b);
			b = u + 1;
		}
	}
	bp = BAN_Build();
	QCHECK_NN(bp);
	// One or two lines left over are ignored: 7 lines give two tests. The first error stops the
	// loop.
	for (size_t u = 0; u + 2 < w.size() && err == NULL; u += 3)
		err = BAN_AddTest(bp, w[u].c_str(), w[u + 1].c_str(),
		    w[u + 2].c_str());
	if (err == NULL && w.size() >= 3)
		err = BAN_Commit(bp);
	else if (err == NULL)
		err = "";
	// An empty err marks input too short for a single test. Whatever the library itself rejects
	// must come with a text, which the check below enforces.
	if (err != NULL) {
		QCHECK(*err != '\0' || w.size() < 3);
		// The proto is still ours on each of these paths; after a successful commit it must not be
		// touched.
		BAN_Abandon(bp);
		return (0);
	}

	struct ban *ban = ban_start_load();
	const uint8_t *p = ban->spec + BANS_HEAD_LEN;
	const uint8_t *e = ban->spec + ban_len(ban->spec);
	struct ban_test bt;
	unsigned n = 0, tests = 0;
	while (p < e) {
		ban_iter(&p, &bt);
		n++;
	}
	// Equality, not just the end of the loop: a last test that decodes beyond the record would
	// leave p past e.
	QCHECK(p == e);
	QCHECK(n == w.size() / 3);
	struct qsb *sb = QSB_new_auto();
	QCHECK_NN(sb);
	ban_render(sb, ban->spec, ban->tests_len, 0);
	ban_render(sb, ban->spec, ban->tests_len, 1);
	QCHECK_Z(QSB_finish(sb));
	QSB_destroy(&sb);
	// Rewinds the log buffer, which is shared by all inputs and would otherwise fill up.
	fx->qsl->wlp = fx->qsl->wlb;
	int r = ban_evaluate(fx->wrk, ban->spec, ban->tests_len, fx->oc,
	    fx->hp, &tests, fx->qsl);
	QCHECK(r == 0 || r == 1);
	// Evaluation may stop at the first test that does not match, so fewer than n is fine, but at
	// least one must have run.
	QCHECK(tests >= 1 && tests <= n);

	// The list stays short: everything but the newest goes.
	Lck_Lock(&ban_mtx);
	// Reuses ban as the cursor, so the record checked above is no longer reachable through it; the
	// list is walked under its mutex.
	QTAILQ_FOREACH(ban, &ban_head, list)
		ban_mark_completed(ban);
	Lck_Unlock(&ban_mtx);
	ban_cleantail(NULL);
	return (0);
}
