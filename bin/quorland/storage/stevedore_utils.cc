// Backing files of file-based stores: opened or created with the manager's
// storage privileges, and sized against their file system.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qnum.h"
#include "qstv.h"

#include "mgt/mgt.h"

// Gets a file-based store its descriptor and its size. The store calls STV_GetFile first and hands
// the descriptor to STV_FileSize, which may also raise the caller's granularity. Mistakes in the
// arguments are reported on stderr under the caller's ctx and end the process with status 2, so
// neither function has an error return for them.
static void
stv_usage_exit(void)
{
	fputs("(-? gives usage)\n", stderr);
	exit(2);
}

// An exclusive create is tried first, so the result tells where the file came from: 1 for one just
// created, 0 for an existing regular file, 2 for a temporary one in a directory. With 2, *fnp is a
// heap string left to the caller; otherwise it is fn itself.
int
STV_GetFile(const char *fn, int *fdp, const char **fnp, const char *ctx)
{
	char *tmpl;
	struct stat st;
	int fd, retval;

	QCHECK_NN(fn);
	QCHECK_NN(fdp);
	QCHECK_NN(fnp);
	QCHECK_NN(ctx);
	*fdp = -1;

	QJ_master(JAIL_MASTER_STORAGE);
	fd = open(fn, O_RDWR | O_CREAT | O_EXCL, 0600);
	if (fd >= 0) {
		QJ_fix_fd(fd, JAIL_FIXFD_FILE);
		*fdp = fd;
		*fnp = fn;
		QJ_master(JAIL_MASTER_LOW);
		return (1);
	}

	if (stat(fn, &st) != 0) {
		fprintf(stderr,
		    "Error: (%s) \"%s\" does not exist and could not be "
		    "created\n", ctx, fn);
		stv_usage_exit();
	}

	if (S_ISDIR(st.st_mode)) {
		// The template has the path's own length: a path too long for
		// the system is refused by mkstemp like any other failure.
		QCHECK(asprintf(&tmpl, "%s/quorlan.XXXXXX", fn) > 0);
		fd = mkstemp(tmpl);
		if (fd < 0) {
			fprintf(stderr,
			    "Error: (%s) \"%s\" mkstemp(%s) failed (%s)\n",
			    ctx, fn, tmpl, strerror(errno));
			stv_usage_exit();
		}
		// The file lives on without a name and vanishes once its last descriptor and mapping are
		// gone.
		QCHECK_Z(unlink(tmpl));
		*fnp = tmpl;
		retval = 2;
	} else if (S_ISREG(st.st_mode)) {
		fd = open(fn, O_RDWR);
		if (fd < 0) {
			fprintf(stderr,
			    "Error: (%s) \"%s\" could not open (%s)\n",
			    ctx, fn, strerror(errno));
			stv_usage_exit();
		}
		*fnp = fn;
		retval = 0;
	} else {
		fprintf(stderr,
		    "Error: (%s) \"%s\" is neither file nor directory\n",
		    ctx, fn);
		stv_usage_exit();
	}

	// stat looked at a path, which may name something else by the time it is opened; this looks at
	// the opened file itself.
	QCHECK_Z(fstat(fd, &st));
	if (!S_ISREG(st.st_mode)) {
		fprintf(stderr,
		    "Error: (%s) \"%s\" was not a file after opening\n",
		    ctx, fn);
		stv_usage_exit();
	}

	*fdp = fd;
	QJ_fix_fd(fd, JAIL_FIXFD_FILE);
	QJ_master(JAIL_MASTER_LOW);
	return (retval);
}

uintmax_t
STV_FileSize(int fd, const char *size, unsigned *granularity,
    const char *ctx)
{
	uintmax_t l, fssize;
	unsigned bs;
	const char *q;
	struct stat st;
	uint64_t u;

	QCHECK(fd >= 0);
	QCHECK_NN(granularity);
	QCHECK_NN(ctx);
	QCHECK_Z(fstat(fd, &st));
	QCHECK(S_ISREG(st.st_mode));

	QCHECK_Z(QFIL_fsinfo(fd, &bs, &fssize, NULL));
	if (*granularity < bs)
		*granularity = bs;

	if (size == NULL || *size == '\0') {
		l = (uintmax_t)st.st_size;
		if (l == 0) {
			fprintf(stderr, "Error: (%s) no size specified\n", ctx);
			stv_usage_exit();
		}
	} else {
		q = QNUM_2bytes(size, &u, 0);
		if (q != NULL) {
			fprintf(stderr, "Error: (%s) size \"%s\": %s\n", ctx,
			    size, q);
			stv_usage_exit();
		}
		l = u;
		if (l < 1024 * 1024) {
			fprintf(stderr, "Error: (%s) size \"%s\": too small, "
			    "did you forget to specify M or G?\n", ctx, size);
			stv_usage_exit();
		}
		if (l > fssize) {
			fprintf(stderr, "Error: (%s) size \"%s\": larger than "
			    "file system\n", ctx, size);
			stv_usage_exit();
		}
	}

	if ((uintmax_t)(off_t)l != l || (off_t)l < 0) {
		l >>= 1;
		fprintf(stderr, "WARNING: (%s) file size reduced to %ju due to "
		    "system \"off_t\" limitations\n", ctx, l);
	}

	// With a granularity of 4096, 1050000 becomes 1048576, or 256 whole granules.
	l -= l % *granularity;
	return (l);
}
