// libFuzzer target: QCL source text through the lexer, and each identifier
// it yields through a symbol lookup over the language variables.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "qcc_compile.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size);
	struct qcc *tl = QCC_New();
	struct token *t;

	qcc_Var_Init(tl);
	// The lexer reads up to the NUL, as it does for every unit.
	qcc_lex_source(tl, qcc_new_source(text.c_str(), "fuzz", "input"), 1);
	if (!tl->err) {
		for (t = QTAILQ_FIRST(&tl->tokens); t != NULL && !tl->err;
		    t = QTAILQ_NEXT(t, list)) {
			if (t->tok != ID)
				continue;
			tl->t = t;
			(void)QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE,
			    SYMTAB_PARTIAL_NOERR, XREF_NONE);
		}
	}
	QCC_Free(&tl);
	return (0);
}
