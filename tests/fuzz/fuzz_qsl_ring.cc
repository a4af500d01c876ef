// Fuzz target: a live "Log" segment as the worker's user may leave it,
// read through the segment reader, the live cursor (from its start or its
// tail, batches whole) and the dispatcher in every grouping.  The first
// byte picks the grouping and the cursor's options; the rest is the
// segment after its marker, its words-per-segment made to fit the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qslr.h"
#include "qsm.h"

static FILE *devnull;
static std::string wd;

static int
print(struct QSL_data *qsl, struct QSL_transaction * const pt[], void *priv)
{
	(void)priv;
	(void)QSL_PrintTransactions(qsl, pt, devnull);
	return (0);
}

static void
put(const std::string &rel, const std::string &b)
{
	std::string p = wd + "/" + rel;
	int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

	if (fd < 0 || write(fd, b.data(), b.size()) != (ssize_t)b.size())
		abort();
	close(fd);
}

static void
setup(void)
{
	char tmpl[] = "/tmp/fuzz-qsl-ring.XXXXXX";

	devnull = fopen("/dev/null", "w");
	if (mkdtemp(tmpl) == nullptr)
		abort();
	wd = tmpl;
	if (mkdir((wd + "/_.qsm_mgt").c_str(), 0755) ||
	    mkdir((wd + "/_.qsm_child").c_str(), 0755))
		abort();
	put("_.qsm_mgt/_.arg", std::string("fuzz", 5));
	put("_.qsm_mgt/_.index", "# 1 1\n+ _.arg 0 5 Arg -i\n");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct QSL_data *qsl;
	struct QSL_cursor *c;
	struct QSLQ *q;
	struct qsm *vd;
	unsigned sel;
	int64_t segsize;
	int n;

	if (wd.empty())
		setup();
	if (size < 1 + 80 + 32)
		return (0);
	sel = data[0];
	std::string b("QSLHEAD2");
	b.append((const char *)data + 1, size - 1);
	segsize = (int64_t)((b.size() - 88) / 32);
	memcpy(&b[8], &segsize, sizeof segsize);
	put("_.qsm_child/log", b);
	put("_.qsm_child/_.index", "# 2 2\n+ log 0 " +
	    std::to_string(b.size()) + " Log Log\n");

	vd = QSM_New();
	if (QSM_Arg(vd, 'n', wd.c_str()) != 1 || QSM_Arg(vd, 't', "0") != 1 ||
	    QSM_Attach(vd, -1) != 0)
		abort();
	qsl = QSL_New();
	c = QSL_CursorQSM(qsl, vd, (sel & 4) ? QSL_CURSOR_TAIL |
	    QSL_CURSOR_BATCH : QSL_CURSOR_TAILSTOP | (sel & 8 ?
	    QSL_CURSOR_BATCH : 0));
	if (c == nullptr) {
		if (QSL_Error(qsl) == nullptr)
			abort();
	} else {
		q = QSLQ_New(qsl, &c, (enum QSL_grouping_e)(sel & 3), nullptr);
		if (q == nullptr)
			abort();
		// A ring read to its end says so; a bound keeps a ring the
		// cursor keeps stepping through from holding the run.
		for (n = 0; n < 100000; n++)
			if (QSLQ_Dispatch(q, print, nullptr) != 1)
				break;
		(void)QSLQ_Flush(q, print, nullptr);
		QSLQ_Delete(&q);
	}
	QSL_Delete(qsl);
	QSM_Destroy(&vd);
	return (0);
}
