/* The command tables of the test driver, one row per command, in the order
 * of the reset calls; a new command adds a row here. */
#ifndef QTC_CMDS_H
#define QTC_CMDS_H

/* Commands of the script's own context ("top"). */
#define QTC_TOP_CMDS(X)		\
	X(client)		\
	X(feature)		\
	X(filewrite)		\
	X(haproxy)		\
	X(logexpect)		\
	X(process)		\
	X(server)		\
	X(setenv)		\
	X(syslog)		\
	X(tunnel)		\
	X(quorlan)		\
	X(quorlantest)		\
	X(qtest)

/* Commands of every context, searched after the context's own table. */
#define QTC_GLOBAL_CMDS(X)	\
	X(barrier)		\
	X(delay)		\
	X(shell)		\
	X(include)

#endif /* QTC_CMDS_H */
