// Assertion reporter, errno texts and the version banner.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qas.h"
#include "qvcs.h"
#include "qvcs_rev.h"

// Reports failed assertions and answers questions about the program's version. QAS_Fail calls the
// hook held here, if one is set, then prints its own report to stderr and aborts. For the command
// line, VCS_LongOptions asks VCS_AskedFor whether --help or --version was given, prints the answer
// and exits. The version text comes from VCS_String, which picks it by a one-letter key.
qas_f *volatile QAS_Fail_Func = nullptr;

void
QAS_Fail(const char *func, const char *file, int line, const char *cond,
    enum qas_e kind)
{
	// Saved first, since the hook and the printing may change errno before it is reported.
	int err = errno;
	// Read once, so the test and the call use the same pointer.
	qas_f *hook = QAS_Fail_Func;

	if (hook != nullptr)
		hook(func, file, line, cond, kind);
	// A hook that returns does not stop the report.
	switch (kind) {
	case QAS_MISSING:
		fprintf(stderr,
		    "Missing error handling code in %s(), %s line %d:\n"
		    "  Condition(%s) not true.\n", func, file, line, cond);
		break;
	case QAS_INCOMPLETE:
		fprintf(stderr, "Incomplete code in %s(), %s line %d:\n",
		    func, file, line);
		break;
	case QAS_WRONG:
		fprintf(stderr, "Wrong turn in %s(), %s line %d: %s\n",
		    func, file, line, cond);
		break;
	default:
		fprintf(stderr,
		    "Assert error in %s(), %s line %d:\n"
		    "  Condition(%s) not true.\n", func, file, line, cond);
		break;
	}
	if (err != 0)
		fprintf(stderr, "  errno = %d (%s)\n", err, strerror(err));
	// QAS_Fail does not return.
	abort();
}

// Gives a text even if strerror returns NULL. A later strerror call may overwrite the result.
const char *
QAS_errtxt(int e)
{
	int saved = errno;
	const char *p = strerror(e);

	if (p != nullptr)
		return (p);
	errno = saved;
	return ("strerror(3) returned NULL");
}

// Adjacent literals join at compile time, so each part must be a string literal.
#define QVCS_V QVCS_PACKAGE_NAME "-" QVCS_PACKAGE_VERSION " revision " QVCS_REVISION

const char *
VCS_String(const char *which)
{
	QCHECK_NN(which);
	// An empty key has no second byte to look at.
	if (which[0] == '\0')
		QWRONG("Wrong argument to VCS_String");
	QCHECK(which[1] == '\0');
	switch (which[0]) {
	case 'B': return (QVCS_PACKAGE_BRANCH);
	case 'P': return (QVCS_PACKAGE_VERSION);
	case 'T': return (QVCS_PACKAGE_NAME);
	case 'R': return (QVCS_REVISION);
	case 'V': return (QVCS_V);
	case 'M':
		return ("(" QVCS_V ")\n"
		    "Copyright (c) 2026 The quorlan developers\n"
		    "All rights reserved.\n");
	default:
		QWRONG("Wrong argument to VCS_String");
	}
}

void
VCS_Message(const char *progname)
{
	// Asked for, so it is the program's output: "v=$(prog --version)".
	printf("%s %s", progname, VCS_String("M"));
	(void)fflush(stdout);
}

// Walks the words as getopt would, without touching getopt's state, so a --version that is really
// an option's value is not taken for a question.
enum vcs_ask
VCS_AskedFor(int argc, char * const *argv, const char *optstring)
{
	const char *a, *o;
	bool in_order;
	int i, j;

	QCHECK_NN(optstring);
	in_order = *optstring == '+';
	while (*optstring == '+' || *optstring == '-' || *optstring == ':')
		optstring++;
	for (i = 1; i < argc && argv[i] != nullptr; i++) {
		a = argv[i];
		if (!strcmp(a, "--help"))
			return (VCS_ASK_HELP);
		if (!strcmp(a, "--version"))
			return (VCS_ASK_VERSION);
		if (a[0] != '-' || a[1] == '\0') {
			// An operand: getopt goes on past it unless told not to.
			if (in_order)
				break;
			continue;
		}
		// "--" ends the options; other long options stop the search too.
		if (a[1] == '-')
			break;
		for (j = 1; a[j] != '\0'; j++) {
			// The colon in optstring is a marker, not an option letter.
			o = a[j] == ':' ? nullptr : strchr(optstring, a[j]);
			// An unknown letter ends the search, leaving the complaint to the caller's own
			// parsing.
			if (o == nullptr)
				return (VCS_ASK_NONE);
			// With "dn:", the words "-dn --version" make --version the value of n: nothing follows
			// n in its word, so the next word is skipped.
			if (o[1] == ':') {
				// Its value is the rest of the word, or the next.
				if (a[j + 1] == '\0')
					i++;
				break;
			}
		}
	}
	return (VCS_ASK_NONE);
}

// Returns only when neither option was asked for, so call it before normal option parsing.
void
VCS_LongOptions(int argc, char * const *argv, const char *optstring,
    const char *progname, void (*help)(void))
{
	QCHECK_NN(progname);
	QCHECK_NN(help);
	switch (VCS_AskedFor(argc, argv, optstring)) {
	case VCS_ASK_VERSION:
		VCS_Message(progname);
		exit(0);
	case VCS_ASK_HELP:
		help();
		(void)fflush(stdout);
		exit(0);
	case VCS_ASK_NONE:
		break;
	}
}
