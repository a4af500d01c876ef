/*
 * Code: bin/quorland/common/qclicmd.cc
 *
 * The descriptors of every CLI command of the system: one table shared by
 * the manager's and the worker's command tables, help and documentation. */
#ifndef QCLICMD_H
#define QCLICMD_H

#include "qcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Notes shared by several commands. */
#define QCLICMD_DOC_JSON	"  ``-j`` specifies JSON output."

/* The pieces are adjacent string literals that the compiler joins into one text, so each `\n` and
   each blank at a seam has to be written out. The first literal starts with two spaces and every
   `\n` is followed by two more, which keeps the paragraph indented; `\n\n` starts a new paragraph.
   Every line except the last needs its trailing backslash, and a `//` comment put inside would
   swallow the lines joined after it. The upper limit of 2 in the table row leaves room for `-p`
   together with a pattern. */
#define QCLICMD_DOC_BACKEND_LIST					\
	"  Lists the backends of the active configuration, one per line:"	\
	"\n  name, admin state, probe state and last health change."	\
	"\n\n  ``-j`` specifies JSON output.\n\n"				\
	"  ``-p`` also prints the details of each backend's probe.\n\n"	\
	"  Without a pattern all backends are listed; a pattern selects"	\
	" them\n  by name as in the shell (``*``, ``?``, ``[...]``), and"	\
	" may be\n  preceded by a configuration name and a dot."

/* The matching rules are not repeated here but referred to by the name ``backend.list``, so a
   change to the pattern syntax described there changes the meaning of this text too. The row's
   limits are 2 and 2: a pattern and a state, as in ``backend.set_health web* sick``. */
#define QCLICMD_DOC_BACKEND_SET_HEALTH					\
	"  ``auto`` lets the probe (if any) decide the health; ``healthy``"	\
	" and\n  ``sick`` override it. The pattern selects backends as for"	\
	"\n  ``backend.list``."

/* The table row for this text has the limits 0 and 0 although its syntax offers ``-j``, so the
   flag is not part of the argument count. The same holds for the other rows that pair ``[-j]``
   with 0 and 0; raising a limit on account of the flag would break with that convention. */
#define QCLICMD_DOC_BAN_LIST						\
	"  ``-j`` specifies JSON output.\n\n"				\
	"  Every ban is shown with the time it was added, the number of"	\
	"\n  objects still referring to it, a ``C`` when it is completed"	\
	" (a newer\n  ban covers it) and its expression."

/* Letters are used up one per allocation, so position matters: in ``xxf`` the two ``x`` cover the
   first and second allocation and ``f`` the third. Since other characters are skipped and use up
   no allocation, ``x-f`` fails the second one, not the third. The row takes exactly one argument,
   so the whole pattern has to arrive as a single word. */
#define QCLICMD_DOC_REQPOOLFAIL						\
	"  The argument is a pattern read from left to right, one letter per"	\
	"\n  allocation from the request pool: ``f`` makes it fail, ``x``"	\
	" lets it\n  succeed; other characters are skipped.\n\n"		\
	"  Example: ``debug.reqpool.fail xxf`` lets two allocations"	\
	" through and\n  fails the third."

/* The ``-j`` paragraph is the same as in the text for ``param.set`` and defines its output through
   ``param.show -j``; the three texts have to stay in agreement. The row's limits of 1 and 1 count
   the parameter name alone, not the flag. */
#define QCLICMD_DOC_PARAM_RESET						\
	"  Sets the parameter back to its default.\n\n"			\
	"  ``-j`` specifies JSON output: the parameter as ``param.show -j``"	\
	"\n  gives it after the change."

/* Both the limits and the unit are named as conditions on the value, the unit just for parameters
   that have one. The row asks for exactly two arguments, name and value, so ``param.set -j <param>
   <value>`` fits because the flag is left out of the count. */
#define QCLICMD_DOC_PARAM_SET						\
	"  Sets the parameter to the value, which must lie within its"	\
	" limits\n  and carry a valid unit where the parameter has one.\n\n"	\
	"  ``-j`` specifies JSON output: the parameter as ``param.show -j``"	\
	"\n  gives it after the change."

/* The row's limits of 0 and 2 cover the bare listing as well as ``-l`` followed by a name or by
   ``changed``. ``changed`` stands in the same place as a parameter name, so a parameter of that
   name could not be told apart from the keyword. */
#define QCLICMD_DOC_PARAM_SHOW						\
	"  Without arguments every parameter is listed with its value.\n\n"	\
	"  ``-l`` adds the full description, unit, default and limits.\n\n"	\
	"  ``-j`` specifies JSON output.\n\n"				\
	"  ``changed`` lists only the parameters whose value differs from"	\
	"\n  their default; a name shows that parameter alone."

/* The order of the lines is part of what the text promises: a reader may discard configurations by
   going down the output, so sorting it differently would make this description untrue. */
#define QCLICMD_DOC_QCL_DEPS						\
	"  ``-j`` specifies JSON output.\n\n"				\
	"  One line per configuration and each configuration it depends"	\
	" on\n  (through labels), in the order they must be discarded."

/* The refusal covers the whole command, not just the match that caused it. If ``boot`` is active,
   ``qcl.discard old* boot`` leaves the ``old*`` matches loaded as well. The row demands at least
   one pattern, and its maxarg of -1 sets no upper bound. */
#define QCLICMD_DOC_QCL_DISCARD						\
	"  Patterns match configuration and label names as in the shell."	\
	"\n  Nothing is discarded when any match is the active configuration"	\
	"\n  or is still referred to by a label."

/* The columns are described in output order, and the last one has two meanings: the target for a
   label, a count of labels for a configuration. A column added or moved in the listing has to be
   moved here too. */
#define QCLICMD_DOC_QCL_LIST						\
	"  ``-j`` specifies JSON output.\n\n"				\
	"  Columns: status (``active``, ``available`` or ``discarded``),"	\
	"\n  state (``auto``, ``cold`` or ``warm``) and temperature, the"	\
	" number of\n  busy objects, the name, and the label it points"	\
	" to or the number of\n  labels pointing at it."

/* No `\n` appears in this text, unlike most of its neighbours, so it is one long line and the
   blanks at the start of the continued pieces are all that separates the words. The row's limits
   of 2 and 3 stand for the name and the file, plus the optional ``auto``, ``cold`` or ``warm``. */
#define QCLICMD_DOC_QCL_LOAD						\
	"  The jailed compiler reads <filename> (absolute, or looked up"	\
	" along qcl_path) with the jail user's rights, a file -f named at"	\
	" start too: one only root may read is refused, with how to give"	\
	" it the jail's group and mode 0640.  A FIFO or device is"	\
	" refused.  Each compiler step is killed after compile_timeout."

/* The `\n\n` splits the text into two paragraphs, each a single unbroken line. */
#define QCLICMD_DOC_QCL_LABEL						\
	"  A QCL label is like a UNIX symbolic link,  a name without"	\
	" substance, which points to another QCL.\n\n"			\
	"  Labels are mandatory whenever one QCL references another."

/* X(symbol, request, syntax, help, doc, minarg, maxarg); maxarg -1 means no
 * upper bound. */
#define QCLICMD_LIST(X)							\
	X(WILDCARD, "*", "<wild-card-entry>", "<fall through to cacher>",	\
	    "", 0, 999)							\
	X(AUTH, "auth", "auth <response>", "Authenticate.", "", 1, 1)	\
	X(BACKEND_LIST, "backend.list",					\
	    "backend.list [-j] [-p] [<backend_pattern>]", "List backends.\n",	\
	    QCLICMD_DOC_BACKEND_LIST, 0, 2)				\
	X(BACKEND_SET_HEALTH, "backend.set_health",			\
	    "backend.set_health <backend_pattern> [auto|healthy|sick]",	\
	    "Set health status of backend(s) matching <backend_pattern>.",	\
	    QCLICMD_DOC_BACKEND_SET_HEALTH, 2, 2)			\
	X(BAN, "ban",							\
	    "ban <field> <operator> <arg> [&& <field> <oper> <arg> ...]",	\
	    "Mark obsolete all objects where all the conditions match.",	\
	    "  See BANS in quorland(8) for the fields and operators.", 3, -1) \
	X(BAN_LIST, "ban.list", "ban.list [-j]", "List the active bans.",	\
	    QCLICMD_DOC_BAN_LIST, 0, 0)					\
	X(BANNER, "banner", "banner", "Print welcome banner.", "", 0, 0)	\
	X(DEBUG_FRAGFETCH, "debug.fragfetch", "debug.fragfetch",		\
	    "Enable fetch fragmentation.", "", 1, 1)			\
	X(DEBUG_LISTEN_ADDRESS, "debug.listen_address",			\
	    "debug.listen_address", "Report the actual listen address.",	\
	    "", 0, 0)							\
	X(DEBUG_PANIC_MASTER, "debug.panic.master", "debug.panic.master",	\
	    "Panic the master process.", "", 0, 0)			\
	X(DEBUG_PANIC_WORKER, "debug.panic.worker", "debug.panic.worker",	\
	    "Panic the worker process.", "", 0, 0)			\
	X(DEBUG_PERSISTENT, "debug.persistent",				\
	    "debug.persistent [<stevedore>] [<cmd>]",			\
	    "Persistent debugging magic:\n"				\
	    "With no cmd arg, a summary of the silo is returned.\n"	\
	    "Possible commands:\n"					\
	    "\tsync\tClose current segment, open a new one\n"		\
	    "\tdump\tinclude objcores in silo summary", "", 0, 2)		\
	X(DEBUG_REQPOOLFAIL, "debug.reqpool.fail", "debug.reqpool.fail",	\
	    "Schedule req-pool failures.", QCLICMD_DOC_REQPOOLFAIL, 1, 1)	\
	X(DEBUG_SHUTDOWN_DELAY, "debug.shutdown.delay",			\
	    "debug.shutdown.delay",					\
	    "Add a delay to the child process shutdown.", "", 1, 1)	\
	X(DEBUG_SRANDOM, "debug.srandom", "debug.srandom",		\
	    "Seed the random(3) function.", "", 0, 1)			\
	X(DEBUG_QMOD, "debug.qmod", "debug.qmod", "Show loaded qmods.",	\
	    "", 0, 0)							\
	X(DEBUG_XID, "debug.xid", "debug.xid [<xid> [<cachesize>]]",	\
	    "Examine or set XID. <cachesize> defaults to 1.", "", 0, 2)	\
	X(HELP, "help", "help [-j|<command>]",				\
	    "Show command/protocol help.", QCLICMD_DOC_JSON, 0, 1)	\
	X(PANIC_CLEAR, "panic.clear", "panic.clear [-z]",		\
	    "Clear the last panic, if any,"				\
	    " -z will clear related quorlanstat counter(s)", "", 0, 1)	\
	X(PANIC_SHOW, "panic.show", "panic.show [-j]",			\
	    "Return the last panic, if any.",				\
	    "  ``-j`` specifies JSON output -- the panic message is"	\
	    " returned as an unstructured JSON string.", 0, 0)		\
	X(PARAM_RESET, "param.reset", "param.reset [-j] <param>",	\
	    "Reset parameter to default value.",			\
	    QCLICMD_DOC_PARAM_RESET, 1, 1)				\
	X(PARAM_SET, "param.set", "param.set [-j] <param> <value>",	\
	    "Set parameter value.", QCLICMD_DOC_PARAM_SET, 2, 2)		\
	X(PARAM_SHOW, "param.show", "param.show [-l|-j] [<param>|changed]",	\
	    "Show parameters and their values.",			\
	    QCLICMD_DOC_PARAM_SHOW, 0, 2)				\
	X(PID, "pid", "pid [-j]",					\
	    "Show the pid of the master process, and the worker if it's"	\
	    " running.", QCLICMD_DOC_JSON, 0, 0)			\
	X(PING, "ping", "ping [-j] [<timestamp>]", "Keep connection alive.",	\
	    "  The response is formatted as JSON if ``-j`` is specified.",	\
	    0, 1)							\
	X(QUIT, "quit", "quit", "Close connection.", "", 0, 0)		\
	X(SERVER_START, "start", "start",				\
	    "Start the Quorlan cache process.", "", 0, 0)		\
	X(SERVER_STATUS, "status", "status [-j]",			\
	    "Check status of Quorlan cache process.", QCLICMD_DOC_JSON,	\
	    0, 0)							\
	X(SERVER_STOP, "stop", "stop", "Stop the Quorlan cache process.",	\
	    "", 0, 0)							\
	X(STORAGE_LIST, "storage.list", "storage.list [-j]",		\
	    "List storage devices.", QCLICMD_DOC_JSON, 0, 0)		\
	X(QCL_DEPS, "qcl.deps", "qcl.deps [-j]",			\
	    "List all loaded configuration and their dependencies.",	\
	    QCLICMD_DOC_QCL_DEPS, 0, 0)					\
	X(QCL_DISCARD, "qcl.discard", "qcl.discard <name_pattern>...",	\
	    "Unload the named configurations (when possible).",		\
	    QCLICMD_DOC_QCL_DISCARD, 1, -1)				\
	X(QCL_INLINE, "qcl.inline",					\
	    "qcl.inline <configname> <quoted_QCLstring> [auto|cold|warm]",	\
	    "Compile and load the QCL data under the name provided.",	\
	    "  Multi-line QCL can be input as a here document"	\
	    " (\"<< TOKEN\", see THE CLI in quorland(8)).", 2, 3)	\
	X(QCL_LABEL, "qcl.label", "qcl.label <label> <configname>",	\
	    "Apply label to configuration.", QCLICMD_DOC_QCL_LABEL, 2, 2)	\
	X(QCL_LIST, "qcl.list", "qcl.list [-j]",			\
	    "List all loaded configuration.", QCLICMD_DOC_QCL_LIST, 0, 0)	\
	X(QCL_LOAD, "qcl.load",						\
	    "qcl.load <configname> <filename> [auto|cold|warm]",		\
	    "Compile and load the QCL file under the name provided.",	\
	    QCLICMD_DOC_QCL_LOAD, 2, 3)					\
	X(QCL_SHOW, "qcl.show", "qcl.show [-v] [<configname>]",		\
	    "Display the source code for the specified configuration.",	\
	    "", 0, 2)							\
	X(QCL_STATE, "qcl.state", "qcl.state <configname> auto|cold|warm",	\
	    "  Force the state of the named configuration.", "", 2, 2)	\
	X(DEBUG_QCL_SYMTAB, "qcl.symtab", "qcl.symtab",			\
	    "Dump the QCL symbol-tables.", "", 0, 0)			\
	X(QCL_USE, "qcl.use", "qcl.use <configname|label>",		\
	    "Switch to the named configuration immediately.", "", 1, 1)

/* Takes all seven columns because the list passes them to whatever macro it is given, but uses
   only the symbol: the PING row becomes `extern const struct cli_cmd_desc CLICMD_PING[1];`. The
   semicolon belongs to the macro since the list puts no separator between rows. A one-element
   array lets the bare name serve as a pointer to the descriptor. The `extern` matters in C++,
   where a const object at file scope would otherwise be local to each source file. */
#define QCLICMD_DECL(sym, req, syn, hlp, doc, mn, mx)			\
	extern const struct cli_cmd_desc CLICMD_##sym[1];
/* Expands to one declaration per row, 40 at present, which is the value QCLICMD_N holds. That
   number is written by hand, so adding or removing a row means changing it as well; the array of
   pointers then has 41 places, the last for the null. */
QCLICMD_LIST(QCLICMD_DECL)
#undef QCLICMD_DECL

/* The number of descriptors, the wildcard included. */
#define QCLICMD_N		40

/* Every descriptor in table order, then a null. */
extern const struct cli_cmd_desc * const QCLICMD_all[QCLICMD_N + 1];

#ifdef __cplusplus
}
#endif

#endif /* QCLICMD_H */
