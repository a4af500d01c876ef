// libFuzzer target: QCL source text through the lexer, the parser and the
// whole-program checks. Whatever the text, the checks end without a crash
// or a leak, and a refused program always says why.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qas.h"
#include "qfil.h"
#include "qss.h"
#include "qcc_tree.h"

// Numeric addresses only: the target never asks the network.
static int
numeric_resolver(const char *addr, const char *def_port, qss_resolved_f *func,
    void *priv, const char **err)
{
	unsigned char b[16];
	std::string a(addr);
	size_t c;

	if (!a.empty() && a[0] == '[')
		a = a.substr(1, a.find(']') - 1);
	else if ((c = a.find(':')) != std::string::npos &&
	    a.find(':', c + 1) == std::string::npos)
		a = a.substr(0, c);
	if (inet_pton(AF_INET, a.c_str(), b) != 1 &&
	    inet_pton(AF_INET6, a.c_str(), b) != 1) {
		*err = "not a numeric address";
		return (-1);
	}
	return (QSS_resolver(addr, def_port, func, priv, err));
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size);
	struct qcc *tl = QCC_New();
	struct source *sp;
	int r;

	qcc_resolver = numeric_resolver;
	// No file is read: includes and imports find nothing.
	tl->unsafe_path = 0;
	QFIL_setpath(&tl->qcl_path, "/nonexistent");
	QFIL_setpath(&tl->qmod_path, "/nonexistent");
	tl->err_unref = (size & 1) != 0;
	tl->allow_inline_c = (size & 2) != 0;
	qcc_FrontTables(tl);
	qcc_stevedore(tl, "s0");
	qcc_Label(tl, "l1");
	sp = qcc_new_source(text.c_str(), "fuzz", "input");
	r = qcc_CheckSource(tl, sp);
	if (r != 0)
		QCHECK(QSB_len(tl->sb) > 0);
	QCC_Free(&tl);
	return (0);
}
