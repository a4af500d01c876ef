// Fuzz target: the CLI server's line assembler, here-documents and dispatch
// on arbitrary bytes read from a pipe; the first byte picks the session's
// level and the reply limit.
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qcls.h"

static void
f_args(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	// The vector holds an error slot at 0 and the command word at 1, so the arguments start at 2.
	for (int i = 2; av[i] != NULL; i++)
		QCLI_Out(cli, "[%s]", av[i]);
}

static cli_cmd_desc d_ping = { "ping", "ping", "Ping.", "", 0, 1 };
static cli_cmd_desc d_help = { "help", "help", "Help.", "", 0, 2 };
static cli_cmd_desc d_quit = { "quit", "quit", "Quit.", "", 0, 0 };
static cli_cmd_desc d_args = { "args", "args", "Args.", "", 1, -1 };
static cli_cmd_desc d_dbg = { "debug.x", "debug.x", "Debug.", "", 0, 0 };
static cli_cmd_desc d_wild = { "*", "*", "Wildcard.", "", 0, 3 };

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static volatile unsigned limit;
	cli_proto t0[] = {
		{ &d_ping, "", QCLS_func_ping, QCLS_func_ping_json, NULL, 0, {} },
		{ &d_help, "", QCLS_func_help, QCLS_func_help_json, NULL, 0, {} },
		{ &d_quit, "", QCLS_func_close, NULL, NULL, 0, {} },
		{ NULL, NULL, NULL, NULL, NULL, 0, {} },
	};
	cli_proto t16[] = {
		{ &d_args, "", f_args, f_args, NULL, 0, {} },
		{ &d_dbg, "d", f_args, NULL, NULL, 0, {} },
		{ &d_wild, "", f_args, NULL, NULL, 0, {} },
		{ NULL, NULL, NULL, NULL, NULL, 0, {} },
	};
	struct QCLS *cs;
	struct cli *cli;
	int fd[2], out, r;

	// One byte is needed for the settings, and the upper bound lets the whole input fit in the
	// pipe: nothing reads until the write is done, so a larger one could block forever.
	if (size < 1 || size > 60000)
		return (0);
	// The low seven bits give 16 to 1032 in steps of 8; a first byte of 0x85 gives 16 + 5 * 8 = 56
	// and, by its top bit, level 16 below.
	limit = 16u + (data[0] & 0x7f) * 8u;
	cs = QCLS_New(NULL);
	QCLS_SetLimit(cs, &limit);
	QCLS_AddFunc(cs, 0, t0);
	QCLS_AddFunc(cs, 16, t16);
	QCHECK_Z(pipe(fd));
	QCHECK(write(fd[1], data + 1, size - 1) == (ssize_t)(size - 1));
	// With no writer left, the reader meets end of file after the last byte, so the poll loop can
	// end even without a quit command.
	QCHECK_Z(close(fd[1]));
	out = open("/dev/null", O_WRONLY);
	QCHECK(out >= 0);
	cli = QCLS_AddFd(cs, fd[0], out, NULL, NULL);
	cli->auth = (data[0] & 0x80) ? 16 : 0;
	do
		r = QCLS_Poll(cs, cli, 1000);
	while (r == 0);
	QCHECK(r == 1);
	QCLS_Destroy(&cs);
	return (0);
}
