// Argument vectors: the one word splitter for CLI lines, comma lists, index
// lines and macro arguments, and the backslash-escape decoder behind it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "qas.h"
#include "qav.h"
#include "qct.h"

static const char err_invalid_backslash[] = "Invalid backslash sequence";
static const char err_missing_quote[] = "Missing '\"'";
static const char err_invalid_quote[] = "Invalid '\"'";
static const char err_missing_separator[] = "Missing separator between arguments";

// Decodes the escape at s without reading at or past e (NULL: the text is
// NUL-terminated, and a NUL is never part of an escape). Words inside a
// span need the limit: their text may go on past the span's end.
static int
backslash(const char *s, const char *e, char *res)
{
	unsigned u = 0;
	int r = 0, h1, h2;
	char c = 0;

	QCHECK_NN(s);
	QCHECK(*s == '\\');
	auto at = [s, e](int i) -> char {
		return (e != NULL && s + i >= e ? '\0' : s[i]);
	};

	// A lone backslash at the end decodes nothing, not even a 0.
	if (at(1) == '\0')
		return (0);
	switch (at(1)) {
	case 'n': c = '\n'; r = 2; break;
	case 'r': c = '\r'; r = 2; break;
	case 't': c = '\t'; r = 2; break;
	case '"': c = '"'; r = 2; break;
	case '\\': c = '\\'; r = 2; break;
	case '0': case '1': case '2': case '3':
	case '4': case '5': case '6': case '7':
		for (r = 1; r < 4 && at(r) >= '0' && at(r) <= '7'; r++)
			u = (u << 3) | (unsigned)(at(r) - '0');
		c = (char)(u & 0xff);
		break;
	case 'x':
		// Exactly two hex digits: the second one must be there too.
		h1 = qct_hexval(at(2));
		h2 = h1 < 0 ? -1 : qct_hexval(at(3));
		if (h2 >= 0) {
			c = (char)(h1 << 4 | h2);
			r = 4;
		}
		break;
	default:
		break;
	}
	if (res != NULL)
		*res = c;
	return (r);
}

int
QAV_BackSlash(const char *s, char *res)
{
	return (backslash(s, NULL, res));
}

char *
QAV_BackSlashDecode(const char *b, const char *e)
{
	char *retval, *q;
	int i;

	QCHECK_NN(b);
	if (e == NULL)
		e = strchr(b, '\0');
	QCHECK(b <= e);
	retval = static_cast<char *>(malloc(pdiff(b, e) + 1));
	if (retval == NULL)
		return (NULL);
	for (q = retval; b < e; q++) {
		if (*b != '\\') {
			*q = *b++;
			continue;
		}
		i = backslash(b, e, q);
		if (i == 0) {
			explicit_bzero(retval, pdiff(retval, q));
			free(retval);
			errno = EINVAL;
			return (NULL);
		}
		b += i;
	}
	*q = '\0';
	return (retval);
}

// Room for one more word and the terminating NULL, doubling as needed. New
// entries are zeroed so a vector abandoned on an error is always NULL-ended.
static char **
make_room(char **argv, int nargv, int *largv)
{
	if (nargv + 1 < *largv)
		return (argv);
	QCHECK(*largv <= INT_MAX / 2);
	argv = static_cast<char **>(realloc(argv, sizeof *argv * 2 * *largv));
	QCHECK_NN(argv);
	memset(argv + *largv, 0, sizeof *argv * *largv);
	*largv *= 2;
	return (argv);
}

// The error text rides in entry 0 of a char ** vector; callers never write
// or free it.
static char **
fail(char **argv, const char *err)
{
	argv[0] = const_cast<char *>(err);
	return (argv);
}

char **
QAV_ParseTxt(const char *b, const char *e, int *argc, int flag)
{
	char **argv;
	const char *p;
	char sep = '\0';	// where the last word ended; '\0' for none
	int nargv = 1, largv = 16, quote, i;
	const bool esc = !(flag & ARGS_NOESC);

	QCHECK_NN(b);
	if (e == NULL)
		e = strchr(b, '\0');
	QCHECK(b <= e);
	argv = static_cast<char **>(calloc(largv, sizeof *argv));
	if (argv == NULL)
		return (NULL);

	while (b < e) {
		if (qct_isspace(*b)) {
			// Blanks after a closing quote make the next quote a
			// new word, but a comma still ends the quoted one.
			if (sep == '"')
				sep = *b;
			b++;
			continue;
		}
		if ((flag & ARGS_COMMA) && *b == ',' &&
		    (qct_isspace(sep) || sep == '"')) {
			sep = '\0';
			b++;
			continue;
		}
		if (esc && sep == '"' && *b == '"')
			return (fail(argv, err_missing_separator));
		sep = '\0';
		if ((flag & ARGS_COMMENT) && *b == '#')
			break;
		if (esc && *b == '"') {
			p = ++b;
			quote = 1;
		} else {
			p = b;
			quote = 0;
		}
		while (b < e) {
			if (esc && *b == '\\') {
				i = backslash(b, e, NULL);
				if (i == 0)
					return (fail(argv, err_invalid_backslash));
				b += i;
				continue;
			}
			if (quote) {
				if (esc && *b == '"')
					break;
			} else {
				if (qct_isspace(*b))
					break;
				if ((flag & ARGS_COMMA) && *b == ',')
					break;
				if (esc && *b == '"')
					return (fail(argv, err_invalid_quote));
			}
			b++;
		}
		if (quote && b >= e)
			return (fail(argv, err_missing_quote));

		argv = make_room(argv, nargv, &largv);
		if (esc) {
			argv[nargv] = QAV_BackSlashDecode(p, b);
		} else {
			argv[nargv] = static_cast<char *>(malloc(pdiff(p, b) + 1));
			QCHECK_NN(argv[nargv]);
			memcpy(argv[nargv], p, pdiff(p, b));
			argv[nargv][pdiff(p, b)] = '\0';
		}
		QCHECK_NN(argv[nargv]);
		argv[++nargv] = NULL;
		if (b < e)
			sep = *b++;
	}
	if (sep == ',') {
		argv = make_room(argv, nargv, &largv);
		argv[nargv] = strdup("");
		QCHECK_NN(argv[nargv]);
		argv[++nargv] = NULL;
	}
	argv[nargv] = NULL;
	if (argc != NULL)
		*argc = nargv;
	return (argv);
}

char **
QAV_Parse(const char *s, int *argc, int flag)
{
	return (QAV_ParseTxt(s, NULL, argc, flag));
}

void
QAV_Free(char **argv)
{
	int i;

	if (argv == NULL)
		return;
	// A word may be a CLI command's text (a program given inline): it
	// leaves no copy in freed memory, a decoded NUL in it or not.
	for (i = 1; argv[i] != NULL; i++) {
		explicit_bzero(argv[i], malloc_usable_size(argv[i]));
		free(argv[i]);
	}
	free(argv);
}
