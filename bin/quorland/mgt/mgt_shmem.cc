// The manager's own shared-memory segments: the segment directory
// "_.qsm_mgt" with its writer, small segments such as the "Arg" ones that
// other programs read to find and reach the instance, and the "Params" and
// "Panic" segments each worker is started with.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qmgt.h"
#include "qsmw.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

#define QSM_MGT_DIR	"_.qsm_mgt"
#define QSM_CHILD_DIR	"_.qsm_child"

// Size of the "Panic" segment.
#define PANIC_SEG_SIZE	65536

/*
 * "_.qsm_mgt" and every file in it are root's: root's tools take from
 * them where the CLI listens and which secret answers it, and the manager
 * maps them, so neither the jail's user nor the worker may replace,
 * truncate or rewrite them. The writer runs as root for every call, with
 * the directory's group (set-group-id) for whoever may read the counters.
 * Only the manager itself raises: a fork that reached the writer would
 * find the directory closed to it.
 */
static int
mgt_shm_manager(void)
{
	return ((long)getpid() == heritage.mgt_pid);
}

static void
mgt_shm_raise(void)
{
	if (mgt_shm_manager())
		QJ_master(JAIL_MASTER_FILE);
}

static void
mgt_shm_lower(void)
{
	if (mgt_shm_manager())
		QJ_master(JAIL_MASTER_LOW);
}

static void
mgt_shm_complain(const char *msg)
{
	if (mgt_shm_manager())
		MGT_Complain(C_ERR, "%s", msg);
	else
		fprintf(stderr, "%s\n", msg);
}

static void
mgt_shm_atexit(void)
{
	// A forked child (worker, compiler) inherits the handler; only the
	// manager may take the instance's segments away.
	if (!mgt_shm_manager())
		return;
	if (heritage.proc_qsmw != nullptr)
		QSMW_Destroy(&heritage.proc_qsmw);
	if (QMGT_debug(&mgt_param, DBG_QTC_MODE))
		return;
	// Nothing is left to report a failure to but the log: exit is under
	// way.
	(void)QJ_remove_tree(QSM_MGT_DIR);
	(void)QJ_remove_tree(QSM_CHILD_DIR);
}

void
mgt_SHM_Init(void)
{
	int fd;

	QCHECK(heritage.proc_qsmw == nullptr);
	QCHECK((long)getpid() == heritage.mgt_pid);

	// Whatever a previous instance left behind goes: readers must not find
	// stale segments beside ours.
	QCHECK_Z(QJ_remove_tree(QSM_MGT_DIR));

	{
		qj_level lvl(JAIL_MASTER_FILE);
		QCHECK_Z(mkdir(QSM_MGT_DIR, 0755));
		fd = open(QSM_MGT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
		    O_CLOEXEC);
		QCHECK(fd >= 0);
		// Readers run as other users: the umask must not narrow it.
		QCHECK_Z(fchmod(fd, 0755));
		QJ_fix_fd(fd, JAIL_FIXFD_QSMMGT);
	}
	MCH_TrackHighFd(fd);

	qsmw_lock = mgt_shm_raise;
	qsmw_unlock = mgt_shm_lower;
	qsmw_complain = mgt_shm_complain;
	heritage.proc_qsmw = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	QCHECK_NN(heritage.proc_qsmw);
	QCHECK_Z(atexit(mgt_shm_atexit));
}

void *
mgt_SHM_static_alloc(const void *data, ssize_t size, const char *category,
    const char *ident)
{
	size_t ps;
	void *p;

	QCHECK_NN(data);
	QCHECK(size > 0);
	QCHECK_NN(category);
	QCHECK_NN(ident);
	QCHECK_NN(heritage.proc_qsmw);
	p = QSMW_Allocf(heritage.proc_qsmw, nullptr, category, (size_t)size,
	    "%s", ident);
	QCHECK_NN(p);
	memcpy(p, data, (size_t)size);
	// "-T" and "-S" tell root's tools where to connect and what to read:
	// no fork (the worker, a compile step, both dumpable as the jail's
	// user) keeps a writable view of them. The segment is a file of its
	// own, mapped from its first page.
	ps = (size_t)sysconf(_SC_PAGESIZE);
	QCHECK((uintptr_t)p % ps == 0);
	QCHECK_Z(madvise(p, ((size_t)size + ps - 1) / ps * ps,
	    MADV_DONTFORK));
	return (p);
}

int
mgt_SHM_ChildNew(void)
{
	int fd, e;

	QCHECK(heritage.qsm_fd < 0);
	QCHECK(heritage.param == nullptr);
	QCHECK(heritage.panic_str == nullptr);
	QCHECK_NN(heritage.proc_qsmw);

	// The old one is set aside at once, however long its removal takes.
	if (QJ_remove_tree(QSM_CHILD_DIR))
		return (-1);
	{
		qj_level lvl(JAIL_MASTER_FILE);
		if (mkdir(QSM_CHILD_DIR, 0750) != 0) {
			e = errno;
			MGT_Complain(C_ERR, "Cannot create %s: %s",
			    QSM_CHILD_DIR, strerror(e));
			return (-1);
		}
		fd = open(QSM_CHILD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
		    O_CLOEXEC);
		QCHECK(fd >= 0);
		QCHECK_Z(fchmod(fd, 0750));
		QJ_fix_fd(fd, JAIL_FIXFD_QSMWRK);
	}
	heritage.qsm_fd = fd;
	MCH_Fd_Inherit(fd, "QSMW");

	heritage.param = static_cast<struct params *>(QSMW_Allocf(
	    heritage.proc_qsmw, nullptr, "Params", sizeof(struct params),
	    "%s", ""));
	QCHECK_NN(heritage.param);
	MCF_CopyParams(heritage.param, &mgt_param);

	heritage.panic_str = static_cast<char *>(QSMW_Allocf(
	    heritage.proc_qsmw, nullptr, "Panic", PANIC_SEG_SIZE, "%s", ""));
	QCHECK_NN(heritage.panic_str);
	heritage.panic_str_len = PANIC_SEG_SIZE;
	return (0);
}

void
mgt_SHM_ChildDestroy(void)
{
	void *p;

	if (heritage.qsm_fd > 0) {
		MCH_Fd_Inherit(heritage.qsm_fd, nullptr);
		QCHECK_Z(close(heritage.qsm_fd));
	}
	heritage.qsm_fd = -1;
	// A directory that cannot go is logged; the next worker gets a
	// fresh one all the same.
	if (!QMGT_debug(&mgt_param, DBG_QTC_MODE))
		(void)QJ_remove_tree(QSM_CHILD_DIR);
	QCHECK_NN(heritage.proc_qsmw);
	if (heritage.panic_str != nullptr) {
		p = heritage.panic_str;
		QSMW_Free(heritage.proc_qsmw, &p);
		heritage.panic_str = nullptr;
	}
	heritage.panic_str_len = 0;
	// Parameter changes are no longer copied until the next worker.
	if (heritage.param != nullptr) {
		p = heritage.param;
		QSMW_Free(heritage.proc_qsmw, &p);
		heritage.param = nullptr;
	}
}
