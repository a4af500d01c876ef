// Whole-program checks for tests: the options of "qclc check" with the test
// corpus (-p corpus/inc, -l l1, -s s0), the diagnostics split into warnings
// and the error.
#ifndef QCC_CHECK_TEST_H
#define QCC_CHECK_TEST_H

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "qas.h"
#include "qfil.h"
#include "qcc_tree.h"

// check_text runs one source text through a fresh compiler and returns its result code with the
// diagnostics, warnings apart from the error; read_file can supply the text, and corpus_dir names
// the include directory.
struct CheckResult {
	int		rc;
	std::string	warnings;
	std::string	error;
};

static inline std::string
corpus_dir(const char *sub)
{
	return (std::string(QUORLAN_SOURCE_DIR) + "/tests/libqcc/corpus/" +
	    sub);
}

static inline CheckResult
check_text(const std::string &text, const char *name,
    const std::function<void(struct qcc *)> &setup = nullptr)
{
	struct qcc *tl = QCC_New();
	struct source *sp;
	CheckResult r;
	char *dup;
	size_t w;

	tl->unsafe_path = 1;
	tl->err_unref = 1;
	QFIL_setpath(&tl->qcl_path, corpus_dir("inc").c_str());
	QFIL_setpath(&tl->qmod_path,
	    (std::string(QUORLAN_BINARY_DIR) + "/qmod/.libs").c_str());
	qcc_FrontTables(tl);
	qcc_stevedore(tl, "s0");
	qcc_Label(tl, "l1");
	// Runs after the defaults, so a test can replace them before the source is checked.
	if (setup)
		setup(tl);
	dup = strdup(text.c_str());
	QMISSING_NN(dup);
	sp = qcc_new_source(dup, "file", name);
	sp->freeme = dup;
	r.rc = qcc_CheckSource(tl, sp);
	QCHECK(QSB_finish(tl->sb) == 0);
	// The first warn_end bytes are warnings and the rest the error; without fe the split is at 0
	// and all text counts as error.
	w = tl->fe != NULL ? tl->fe->warn_end : 0;
	r.warnings.assign(QSB_data(tl->sb), w);
	r.error.assign(QSB_data(tl->sb) + w);
	QCC_Free(&tl);
	return (r);
}

static inline std::string
read_file(const std::string &fn)
{
	// A failed read gives an empty string, just as an empty file does.
	char *p = QFIL_readfile(NULL, fn.c_str(), NULL);
	std::string s;

	if (p != NULL) {
		s = p;
		free(p);
	}
	return (s);
}

#endif
