// Fuzz target for the symbol file the compiler writes from operator input:
// any text is checked whole and either recorded or refused with a reason,
// without ending the manager.  Module copies would go below ./qmod_cache,
// which is not there.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qas.h"
#include "qcli.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt_qcl.h"

namespace {

char *
no_compile(struct cli *, struct qclprog *, const char *, const char *,
    const char *, int)
{
	return (strdup("qcl_x/qgc.so"));
}

int no_worker(void) { return (0); }

struct cli *
new_cli(void)
{
	static struct cli c;
	static unsigned limit = 32768;

	c.magic = CLI_MAGIC;
	if (c.sb == nullptr)
		c.sb = QSB_new_auto();
	QSB_clear(c.sb);
	c.limit = &limit;
	c.result = CLIS_OK;
	return (&c);
}

void
setup(void)
{
	heritage.mgt_pid = (long)getpid();
	mgt_BuildQident();
	QJ_Init("none");
	mgt_qcl_ops.compile = no_compile;
	mgt_qcl_ops.running = no_worker;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once;
	struct qclprog *qp;

	if (!once) {
		setup();
		once = true;
	}
	std::string text(reinterpret_cast<const char *>(data), size);
	QCHECK_Z(mgt_new_qcl(new_cli(), "fz", "", "<fuzz>", nullptr, 0));
	qp = mcf_qcl_byname("fz");
	QCHECK_NN(qp);
	// Nothing of it is on disk to remove.
	free(qp->fname);
	qp->fname = nullptr;
	(void)mgt_qcl_symtab(new_cli(), qp, text.c_str());
	mgt_qcl_delete_all();
	QCHECK(QTAILQ_EMPTY(&qmodhead));
	return (0);
}
