// The manager's choice of waiter (-W): the worker's pools read it after the
// fork.
#include <unistd.h>

#include "qas.h"
#include "qmgt.h"
#include "qwaiter.h"

#include "mgt/mgt.h"

static const struct choice waiter_choice[] = {
	{ "epoll",	&waiter_epoll },
	{ "poll",	&waiter_poll },
	{ nullptr,	nullptr },
};

void
Wait_config(const char *spec)
{
	QCHECK(heritage.mgt_pid == (long)getpid());
	if (spec == nullptr)
		waiter = &waiter_epoll;
	else
		waiter = static_cast<const struct waiter_impl *>(
		    MGT_Pick(waiter_choice, spec, "waiter"));
}

