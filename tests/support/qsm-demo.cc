// qsm-demo: a segment writer with a few counter sets, for readers to test
// against. Prints its directory and "ready", then holds until stdin closes.
//
// usage: qsm-demo [directory]   (a fresh temporary directory without one)

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsmw.h"

// The lock classes, in their creation order.
static const char * const lck_classes[] = {
	"ban", "rerazad", "cli", "director", "exp", "hcb", "lru", "mempool",
	"objhdr", "perpool", "pipestat", "probe", "sess", "conn_pool", "qbe",
	"qcapace", "qcl", "qxid", "waiter", "wq", "wstat",
};
// Follows the table's length, now 21, and sizes both the handle array and the loops that create
// and destroy the sets.
#define NLCK	(sizeof lck_classes / sizeof lck_classes[0])

int
main(int argc, char **argv)
{
	// Must be a writable array: mkdtemp replaces the X's in place and returns this same buffer,
	// which dir then points to until the end.
	static char tmpl[] = "/tmp/qsm-demo.XXXXXX";
	struct qsc_seg *main_h = NULL, *pool_h = NULL, *qbe_h = NULL;
	struct qsc_seg *lck_h[NLCK];
	struct qsmw_cluster *qc;
	struct QSC_mempool *mp;
	struct QSC_qbe *qbe;
	struct QSC_lck *lck;
	const char *dir;
	char buf[256];
	int fd, made = 0;
	size_t u;

	if (argc > 2) {
		fprintf(stderr, "usage: qsm-demo [directory]\n");
		return (2);
	}
	if (argc == 2) {
		dir = argv[1];
	} else {
		dir = mkdtemp(tmpl);
		if (dir == NULL) {
			perror("mkdtemp");
			return (1);
		}
		// Only a directory created here is removed at exit; one named by the caller stays.
		made = 1;
	}
	fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		perror(dir);
		return (1);
	}

	// The writer comes before every counter set and is destroyed after the last of them.
	heritage.proc_qsmw = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	QSC_C_main = QSC_main_New(NULL, &main_h, "");
	QSC_C_main->uptime = 1;
	QSC_C_main->client_req = 42;
	for (u = 0; u < NLCK; u++) {
		lck = QSC_lck_New(NULL, &lck_h[u], "%s", lck_classes[u]);
		// Gives each class its own non-zero value, from 1 for "ban" to 21 for "wstat", so a reader
		// can tell the sets apart.
		lck->creat = u + 1;
	}
	mp = QSC_mempool_New(NULL, &pool_h, "%s", "req0");
	mp->sz_wanted = 4096;
	// The cluster is sized for a single QSC_qbe, the only set placed in it; the others pass NULL.
	qc = QSMW_NewCluster(heritage.proc_qsmw,
	    QRT_QSC_Overhead(sizeof(struct QSC_qbe)), "QSC_cluster");
	qbe = QSC_qbe_New(qc, &qbe_h, "%s.%s", "boot", "default");
	qbe->req = 7;

	printf("%s\nready\n", dir);
	fflush(stdout);
	// Input is discarded, so only its end starts the teardown.
	while (fgets(buf, sizeof buf, stdin) != NULL)
		continue;

	// The set goes before the cluster that holds it.
	QSC_qbe_Destroy(&qbe_h);
	QSMW_DestroyCluster(heritage.proc_qsmw, &qc);
	QSC_mempool_Destroy(&pool_h);
	for (u = 0; u < NLCK; u++)
		QSC_lck_Destroy(&lck_h[u]);
	QSC_main_Destroy(&main_h);
	QSC_C_main = NULL;
	QSMW_Destroy(&heritage.proc_qsmw);
	// rmdir removes only an empty directory, so anything left behind makes the exit status 1.
	if (made && rmdir(dir) != 0) {
		perror(dir);
		return (1);
	}
	return (0);
}
