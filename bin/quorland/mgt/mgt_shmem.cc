// The manager's own shared-memory segments: the segment directory
// "_.qsm_mgt" with its writer, small segments such as the "Arg" ones that
// other programs read to find and reach the instance, and the "Params" and
// "Panic" segments each worker is started with.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

static void
mgt_shm_atexit(void)
{
	// A forked child (worker, compiler) inherits the handler; only the
	// manager may take the instance's segments away.
	if ((long)getpid() != heritage.mgt_pid)
		return;
	// The segment files are in the jail's directory: removed as its user.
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

	heritage.proc_qsmw = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	QCHECK_NN(heritage.proc_qsmw);
	QCHECK_Z(atexit(mgt_shm_atexit));
}

void *
mgt_SHM_static_alloc(const void *data, ssize_t size, const char *category,
    const char *ident)
{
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
