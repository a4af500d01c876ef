// Fuzz target for the -s argument: any text is queued as a store, named
// as it says or numbered, or refused with the exit the command line takes;
// a name given twice is refused the second time.  The exit is caught so
// the next input runs in the same process.  A refusal frees what it took
// before it exits and what is queued is freed here, so every input ends
// with as many frees as mallocs: libFuzzer keeps its leak check after
// each input for the whole run (it gives that up for good once 1,000
// inputs have ended with more mallocs than frees, as refusals that kept
// their words once made it do after about 5,000), and a leak on any path
// is reported with the input that made it.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qas.h"
#include "qav.h"
#include "qmgt.h"
#include "qsb.h"
#include "qstv.h"

#include "mgt/mgt.h"
#include "storage/storage.h"

extern "C" void __real_exit(int);

namespace {

jmp_buf		g_env;
volatile int	g_catch;
volatile int	g_status;

// Queues spec; true when taken, false when it took the exit (status 2).
bool
config(const char *spec)
{
	g_status = -1;
	g_catch = 1;
	if (setjmp(g_env) != 0) {
		g_catch = 0;
		QCHECK(g_status == 2);
		return (false);
	}
	STV_Config(spec);
	g_catch = 0;
	return (true);
}

unsigned
queued(void)
{
	struct stevedore *stv;
	unsigned n = 0;

	QTAILQ_FOREACH(stv, &pre_stevedores, list)
		n++;
	return (n);
}

void
unqueue(struct stevedore *stv)
{
	QTAILQ_REMOVE(&pre_stevedores, stv, list);
	QAV_Free(stv->av);
	free((void *)(uintptr_t)stv->ident);
	free(stv);
}

}  // namespace

// Only the exit of a configuration step is caught; any other ends the run.
extern "C" void
__wrap_exit(int status)
{
	if (g_catch) {
		g_status = status;
		longjmp(g_env, 1);
	}
	__real_exit(status);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	heritage.mgt_pid = (long)getpid();
	if (qident == NULL)
		qident = QSB_new_auto();
	QCHECK_NN(qident);
	QSB_clear(qident);

	std::string spec(reinterpret_cast<const char *>(data), size);
	spec = spec.substr(0, spec.find('\0'));
	QCHECK(queued() == 0);
	if (!config(spec.c_str())) {
		QCHECK(queued() == 0);
		return (0);
	}
	QCHECK(queued() == 1);
	struct stevedore *stv = QTAILQ_FIRST(&pre_stevedores);
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_NN(stv->av);
	QCHECK(stv->av[0] == NULL);
	QCHECK_NN(stv->av[1]);
	QCHECK(stv->name == stv->av[1]);
	QCHECK_NN(stv->ident);
	QCHECK(*stv->ident != '\0');

	// The identity string of the instance names the strategy.
	QCHECK_Z(QSB_finish(qident));
	QCHECK(std::string(QSB_data(qident)) ==
	    std::string(",-s") + stv->av[1]);
	QSB_clear(qident);

	size_t eq = spec.find('='), comma = spec.find(',');
	if (eq != std::string::npos && (comma == std::string::npos ||
	    eq < comma)) {
		// Named: the name is what stands before the '='; given
		// again it is refused.
		QCHECK(spec.compare(0, eq, stv->ident) == 0);
		QCHECK(!config(spec.c_str()));
		QCHECK(queued() == 1);
	} else {
		QCHECK(stv->ident[0] == 's');
	}
	unqueue(stv);
	return (0);
}
