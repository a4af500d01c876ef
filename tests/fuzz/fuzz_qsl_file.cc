// Fuzz target: log-file bytes through both file cursors, the dispatcher
// in every grouping and the printing of its sets.  The first byte picks
// the grouping, whether the file id is put in front, -L and -b/-c.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qslr.h"

static FILE *devnull;

static int
print(struct QSL_data *qsl, struct QSL_transaction * const pt[], void *priv)
{
	(void)priv;
	(void)QSL_PrintTransactions(qsl, pt, devnull);
	return (0);
}

static void
run(const std::string &path, unsigned sel)
{
	struct QSL_data *qsl = QSL_New();
	struct QSL_cursor *c;
	struct QSLQ *q;

	if (sel & 0x8)
		(void)QSL_Arg(qsl, 'L', "2");
	if (sel & 0x10)
		(void)QSL_Arg(qsl, 'c', nullptr);
	if (sel & 0x20)
		(void)QSL_Arg(qsl, 'b', nullptr);
	if (sel & 0x40)
		(void)QSL_Arg(qsl, 'E', nullptr);
	if (sel & 0x80)
		(void)QSL_Arg(qsl, 'v', nullptr);
	c = QSL_CursorFile(qsl, path.c_str(), 0);
	if (c == nullptr) {
		if (QSL_Error(qsl) == nullptr)
			abort();
		QSL_Delete(qsl);
		return;
	}
	q = QSLQ_New(qsl, &c, (enum QSL_grouping_e)(sel & 3), nullptr);
	if (q == nullptr)
		abort();
	while (QSLQ_Dispatch(q, print, nullptr) == 1)
		continue;
	(void)QSLQ_Flush(q, print, nullptr);
	QSLQ_Delete(&q);
	QSL_Delete(qsl);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	unsigned sel;
	int fd, p[2];

	if (devnull == nullptr)
		devnull = fopen("/dev/null", "w");
	if (size < 1)
		return (0);
	sel = data[0];
	std::string b((sel & 4) ? "QSL2" : "");
	b.append((const char *)data + 1, size - 1);

	// Mapped: a memory file is a regular file.
	fd = memfd_create("qsl", 0);
	if (fd < 0 || write(fd, b.data(), b.size()) != (ssize_t)b.size())
		abort();
	run("/proc/self/fd/" + std::to_string(fd), sel);
	close(fd);

	// Read through a pipe, as standard input would be.
	if (b.size() < 60000 && pipe(p) == 0) {
		if (write(p[1], b.data(), b.size()) != (ssize_t)b.size())
			abort();
		close(p[1]);
		run("/proc/self/fd/" + std::to_string(p[0]), sel);
		close(p[0]);
	}
	return (0);
}
