// libFuzzer target: a module file through extraction, the description check,
// the symbol declarations of an import and, for each function it declares,
// a call without arguments (defaults are the description's own QCL text).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qfil.h"
#include "qcc_compile.h"

static std::string dir;

static void
call_func(struct qcc *tl, const struct symbol *sym)
{
	struct token *last;
	struct qsb *sb;

	if (sym->kind != SYM_FUNC || tl->err)
		return;
	last = QTAILQ_LAST(&tl->tokens, tokenhead);
	qcc_lex_source(tl, qcc_new_source("()", "fuzz", "call"), 1);
	tl->t = QTAILQ_NEXT(last, list);
	sb = QSB_new_auto();
	qcc_Eval_Func(tl, (const struct qjsn_val *)sym->eval_priv, NULL, sym,
	    sb);
	QSB_destroy(&sb);
	// One refusal is enough; the walk goes on for the next function.
	tl->err = 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct qcc *tl;
	FILE *f;

	if (dir.empty()) {
		char t[] = "/tmp/fuzz_qcc_qmod.XXXXXX";
		if (mkdtemp(t) == NULL)
			abort();
		dir = t;
		// libFuzzer ends a run that finds nothing with exit().
		atexit([] {
			std::error_code ec;
			std::filesystem::remove_all(dir, ec);
		});
	}
	f = fopen((dir + "/libqmod_f.so").c_str(), "wb");
	if (f == NULL)
		abort();
	if (size > 0 && fwrite(data, size, 1, f) != 1)
		abort();
	if (fclose(f))
		abort();

	tl = QCC_New();
	QFIL_setpath(&tl->qmod_path, dir.c_str());
	qcc_Type_Init(tl);
	qcc_Var_Init(tl);
	qcc_lex_source(tl, qcc_new_source("import f as g;", "fuzz", "input"),
	    1);
	tl->t = QTAILQ_FIRST(&tl->tokens);
	qcc_ParseImport(tl);
	if (!tl->err)
		QCC_WalkSymbols(tl, call_func, SYM_MAIN, SYM_FUNC);
	QCC_Free(&tl);
	return (0);
}
