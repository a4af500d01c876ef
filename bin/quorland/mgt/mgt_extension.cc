// Extensions (-E): shared objects opened when the command line is read,
// copied into "qext_cache" under a name no other copy can have, offered to
// every compilation and loaded by every worker before anything else of it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qqueue.h"
#include "qrnd.h"
#include "qsb.h"

#include "mgt/mgt.h"

struct qext {
	unsigned		magic;
#define QEXT_MAGIC		0xd5063ef6
	QTAILQ_ENTRY(qext)	list;
	char			**argv;
	int			fd;
	struct qsb		*qsb;
	void			*dlptr;
};

static QTAILQ_HEAD(, qext) qext_list = QTAILQ_HEAD_INITIALIZER(qext_list);

static void
qext_fail(void)
{
	fputs(usage_hint, stderr);
	exit(2);
}

void
qext_argument(const char *arg)
{
	struct qext *xp;
	struct stat st;
	const char *path;
	char **av;
	int e;

	QCHECK_NN(arg);
	// The "EEE", "eee" and "ee2" lines trace each -E argument on standard
	// error; tests pin them byte for byte, so their text stays as it is.
	fprintf(stderr, "EEE <%s>\n", arg);
	av = QAV_Parse(arg, nullptr, ARGS_COMMA);
	QCHECK_NN(av);
	if (av[0] != nullptr) {
		fprintf(stderr, "Error: \tParse failure in argument: %s\n\t%s\n",
		    arg, av[0]);
		QAV_Free(av);
		qext_fail();
	}
	xp = (struct qext *)calloc(1, sizeof *xp);
	QCHECK_NN(xp);
	xp->magic = QEXT_MAGIC;
	xp->argv = av;
	xp->fd = -1;
	QTAILQ_INSERT_TAIL(&qext_list, xp, list);
	// An empty argument names no file; open("") says so.
	path = av[1] != nullptr ? av[1] : "";
	fprintf(stderr, "eee <%s>\n", path);
	xp->fd = open(path, O_RDONLY | O_CLOEXEC);
	e = errno;
	// A directory opens, but could only fail later, inside the copy.
	if (xp->fd >= 0) {
		QCHECK_Z(fstat(xp->fd, &st));
		if (S_ISREG(st.st_mode))
			return;
		e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		(void)close(xp->fd);
		xp->fd = -1;
	}
	fprintf(stderr, "Error: \tCannot open %s\n\t%s\n", path, strerror(e));
	qext_fail();
}

void
qext_copyin(struct qsb *ident)
{
	struct qext *xp;
	const char *path, *base;
	char buf[8192];
	ssize_t n, w, off;
	uint32_t r;
	int fdo;

	QTAILQ_FOREACH(xp, &qext_list, list) {
		QCHECK_OBJ_NN(xp, QEXT_MAGIC);
		QCHECK(xp->fd >= 0);
		path = xp->argv[1];
		QCHECK_NN(path);
		base = strrchr(path, '/');
		base = base != nullptr ? base + 1 : path;
		QSB_printf(ident, ",-E%s", base);

		xp->qsb = QSB_new_auto();
		QCHECK_NN(xp->qsb);
		QSB_printf(xp->qsb, "qext_cache/%s,", base);
		for (int i = 0; i < 8; i++) {
			QCHECK_Z(QRND_RandomCrypto(&r, sizeof r));
			QSB_putc(xp->qsb, 'a' + (int)(r % 26));
		}
		QSB_cat(xp->qsb, ".so");
		QCHECK_Z(QSB_finish(xp->qsb));
		// Pinned by tests, as the "EEE" line is.
		fprintf(stderr, "ee2 %s\n", QSB_data(xp->qsb));

		fdo = open(QSB_data(xp->qsb),
		    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
		QCHECK(fdo >= 0);
		QCHECK(lseek(xp->fd, 0, SEEK_SET) == 0);
		while ((n = read(xp->fd, buf, sizeof buf)) != 0) {
			if (n < 0 && errno == EINTR)
				continue;
			QCHECK(n > 0);
			for (off = 0; off < n; off += w) {
				w = write(fdo, buf + off, (size_t)(n - off));
				if (w < 0 && errno == EINTR)
					w = 0;
				QCHECK(w >= 0);
			}
		}
		QCHECK_Z(close(fdo));
		QCHECK_Z(close(xp->fd));
		xp->fd = -1;
	}
}

void
qext_iter(qext_iter_f *func, void *priv)
{
	const struct qext *xp;

	QCHECK_NN(func);
	QTAILQ_FOREACH(xp, &qext_list, list) {
		QCHECK_OBJ_NN(xp, QEXT_MAGIC);
		if (xp->qsb != nullptr && QSB_len(xp->qsb) > 0)
			func(QSB_data(xp->qsb), priv);
	}
}

void
qext_load(void)
{
	struct qext *xp;
	const char *path;

	QTAILQ_FOREACH(xp, &qext_list, list) {
		QCHECK_OBJ_NN(xp, QEXT_MAGIC);
		QCHECK_NN(xp->qsb);
		path = QSB_data(xp->qsb);
		xp->dlptr = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
		if (xp->dlptr == nullptr) {
			// A forked worker: nothing of the manager's exit
			// handlers may run here.
			fprintf(stderr, "Error: Cannot load -E %s: %s\n", path,
			    dlerror());
			(void)fflush(stdout);
			(void)fflush(stderr);
			_exit(1);
		}
		// Tests wait for this line to know the worker has the copy.
		fprintf(stderr, "Loaded -E %s\n", path);
	}
}

void
qext_cleanup(int do_unlink)
{
	struct qext *xp;

	QTAILQ_FOREACH(xp, &qext_list, list) {
		QCHECK_OBJ_NN(xp, QEXT_MAGIC);
		if (xp->qsb == nullptr || QSB_len(xp->qsb) == 0)
			continue;
		// Someone removing the copy first leaves nothing to do.
		if (do_unlink && unlink(QSB_data(xp->qsb)) && errno != ENOENT)
			QWRONG("Cannot remove an extension copy");
		QSB_clear(xp->qsb);
		QCHECK_Z(QSB_finish(xp->qsb));
	}
}
