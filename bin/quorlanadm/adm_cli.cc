/* quorlanadm's pure helpers: -t, the command line, answers owed and the
 * command list of "help -j". */

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "adm_cli.h"
#include "qas.h"
#include "qjsn.h"

static int
is_blank(const char *s)
{
	for (; *s != '\0'; s++)
		if (strchr(" \t\r\n\v\f", *s) == NULL)
			return (0);
	return (1);
}

/* The last word of a line that ends in "<< word", or null. */
static char *
heredoc_start(const char *line)
{
	// For "x << EOF " e stops after the F, w at the E and lt just after "<<". "x <<EOF" gives
	// null, as the word must stand apart.
	const char *e, *w, *lt;

	e = line + strlen(line);
	while (e > line && strchr(" \t\r\v\f", e[-1]) != NULL)
		e--;
	w = e;
	while (w > line && strchr(" \t\r\v\f", w[-1]) == NULL)
		w--;
	if (w == e)
		return (NULL);
	lt = w;
	while (lt > line && strchr(" \t\r\v\f", lt[-1]) != NULL)
		lt--;
	if (lt == w || lt - line < 2 || strncmp(lt - 2, "<<", 2) != 0)
		return (NULL);
	// The marker must start the line or follow a blank, so "x<< EOF" does not open a body.
	if (lt - 2 > line && strchr(" \t\r\v\f", lt[-3]) == NULL)
		return (NULL);
	// The copy is the caller's to free; ADM_Sent() keeps it in heredoc_end until the terminator is
	// seen.
	return (strndup(w, static_cast<size_t>(e - w)));
}

void
ADM_Sent(struct adm_pending *ap, const char *line)
{
	size_t ll, tl;

	QCHECK_NN(ap);
	QCHECK_NN(line);
	if (ap->heredoc_end != NULL) {
		/* The manager ends the body at the terminator followed by the
		 * line end, wherever on the line it stands. */
		ll = strlen(line);
		tl = strlen(ap->heredoc_end);
		if (ll >= tl && strcmp(line + ll - tl, ap->heredoc_end) == 0) {
			free(ap->heredoc_end);
			ap->heredoc_end = NULL;
		}
		// Body lines, the terminator included, are owed no answer of their own; the opening line
		// was counted already.
		return;
	}
	if (is_blank(line))
		return;
	ap->owed++;
	ap->heredoc_end = heredoc_start(line);
}

void
ADM_Answered(struct adm_pending *ap)
{
	QCHECK_NN(ap);
	// Stays at zero when an answer comes that no sent line accounts for.
	if (ap->owed > 0)
		ap->owed--;
}

int
ADM_Outstanding(const struct adm_pending *ap)
{
	QCHECK_NN(ap);
	return (ap->owed > 0);
}

int
ADM_ParseTimeout(const char *arg, double *tmo)
{
	char *e;
	double d;

	QCHECK_NN(arg);
	QCHECK_NN(tmo);
	// strtod() would turn an empty string into 0 with *e at the end, passing the test below.
	if (*arg == '\0')
		return (-1);
	d = strtod(arg, &e);
	// Rejects "5s", "nan", "-1" and an overflowing "1e999"; *tmo is then left as it was.
	if (*e != '\0' || !isfinite(d) || d < 0)
		return (-1);
	*tmo = d;
	return (0);
}

char *
ADM_JoinWords(int argc, const char * const *argv)
{
	// Two bytes for the newline and the terminating null; each word adds its length and a
	// separator. No words give just "\n".
	size_t l = 2;
	char *p;
	int i;

	for (i = 0; i < argc; i++)
		l += strlen(argv[i]) + 1;
	p = static_cast<char *>(malloc(l));
	QCHECK_NN(p);
	*p = '\0';
	for (i = 0; i < argc; i++) {
		if (i > 0)
			strcat(p, " ");
		strcat(p, argv[i]);
	}
	strcat(p, "\n");
	return (p);
}

const struct qjsn_val *
ADM_HelpCommands(const struct qjsn_val *root)
{
	const struct qjsn_val *v;

	if (!qjsn_is_array(root))
		return (NULL);
	// Expects a number, an array and a number, in that order, and returns the element after them,
	// or null if there is none.
	v = QTAILQ_FIRST(&root->children);
	if (!qjsn_is_number(v))
		return (NULL);
	v = QTAILQ_NEXT(v, list);
	if (!qjsn_is_array(v))
		return (NULL);
	v = QTAILQ_NEXT(v, list);
	if (!qjsn_is_number(v))
		return (NULL);
	return (QTAILQ_NEXT(v, list));
}

const struct qjsn_val *
ADM_HelpRequest(const struct qjsn_val *cmd)
{
	const struct qjsn_val *v;

	if (!qjsn_is_object(cmd))
		return (NULL);
	// Only the first member is looked at; the result points into the caller's tree.
	v = QTAILQ_FIRST(&cmd->children);
	if (!qjsn_is_string(v) || v->name == NULL ||
	    strcmp(v->name, "request") != 0)
		return (NULL);
	return (v);
}
