// Stand-ins for the actors of later issues (daemon instances, processes, HAProxy, syslog, tunnels, log expectations); each issue replaces its row with the real handler.
#include "qtc.h"

// A script that names an actor not built yet fails; the reset has nothing
// to stop.
#define QTC_STUB(n)							\
	void								\
	cmd_##n(char *const *av, void *priv, struct qtclog *vl)		\
	{								\
		(void)priv;						\
		if (av == nullptr)					\
			return;						\
		qtc_fatal(vl, "%s: not built yet", av[0]);		\
	}

QTC_STUB(logexpect)
QTC_STUB(tunnel)
QTC_STUB(quorlan)
