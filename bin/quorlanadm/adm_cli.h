/* quorlanadm's parts that need neither a terminal nor a connection: option
 * values, the command line, the answers still owed and the "help -j" list. */
#ifndef ADM_CLI_H
#define ADM_CLI_H

#include <stddef.h>

struct qjsn_val;

/* Lines sent in the interactive mode that the manager has yet to answer.
 * A blank line gets no answer, and a here-document is answered once, after
 * its terminator. */
struct adm_pending {
	unsigned	owed;
	char		*heredoc_end;	/* terminator while inside one */
};

void ADM_Sent(struct adm_pending *ap, const char *line);
void ADM_Answered(struct adm_pending *ap);
int ADM_Outstanding(const struct adm_pending *ap);

/* The -t value: a finite, non-negative decimal with nothing after it.
 * 0 with *tmo set, -1 otherwise (*tmo unchanged). */
int ADM_ParseTimeout(const char *arg, double *tmo);

/* The words joined with single spaces and a newline (malloc'ed). */
char *ADM_JoinWords(int argc, const char * const *argv);

/* The first command of a "help -j" document: an array whose first three
 * elements are a number, an array and a number; null when it is not one. */
const struct qjsn_val *ADM_HelpCommands(const struct qjsn_val *root);

/* A command's name: its first member when that is the string "request". */
const struct qjsn_val *ADM_HelpRequest(const struct qjsn_val *cmd);

#endif /* ADM_CLI_H */
