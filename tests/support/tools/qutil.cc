// qutil: dispatches to the subcommands that the other qutil_*.cc files register.
#include <cstdio>
#include <cstring>
#include <vector>

#include "qas.h"
#include "qutil.h"

// Collects the commands registered before main runs, then runs the first whose name equals argv[1]
// and exits with its result.
static std::vector<qutil_cmd> &
qutil_cmds()
{
	// Built on first use, so registrations from other files work whatever order their static
	// initialisers run in.
	static std::vector<qutil_cmd> cmds;
	return (cmds);
}

int
qutil_register(const qutil_cmd &cmd)
{
	qutil_cmds().push_back(cmd);
	return (0);
}

static int
usage(FILE *f)
{
	fprintf(f, "usage: qutil -V\n");
	for (const auto &c : qutil_cmds())
		fprintf(f, "       qutil %s %s\n", c.name, c.usage);
	return (f == stderr ? 2 : 0);
}

int
main(int argc, char **argv)
{
	if (argc < 2)
		return (usage(stderr));
	if (!strcmp(argv[1], "-V")) {
		VCS_Message("qutil");
		return (0);
	}
	if (!strcmp(argv[1], "-h"))
		return (usage(stdout));
	// For "qutil json x" the command gets argc 2 and argv[0] "json".
	for (const auto &c : qutil_cmds())
		if (!strcmp(argv[1], c.name))
			return (c.func(argc - 1, argv + 1));
	fprintf(stderr, "qutil: unknown command \"%s\"\n", argv[1]);
	return (usage(stderr));
}
