// A built module against what programs and the worker expect of it: its
// description reads and passes the compiler's check; the runtime's own
// QPI_Qmod_Init accepts it; the declarations a program embeds compile as
// C99 with the runtime's header and give the table the size the descriptor
// claims; every enum word has a table entry pointing at that word.
// Usage: qmod_conformance NAME LIBRARY CC
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "qjsn.h"
#include "qrt.h"
#include "qrthdr.h"
#include "qcc_compile.h"
#include "qmod_conformance.h"

static int failures;

#define CHECK(cond, ...) do {						\
	if (!(cond)) {							\
		fprintf(stderr, "FAIL %s:%d: %s: ", __FILE__, __LINE__,	\
		    #cond);						\
		fprintf(stderr, __VA_ARGS__);				\
		fputc('\n', stderr);					\
		failures++;						\
	}								\
} while (0)

static int
is_tag(const struct qjsn_val *v, const char *tag)
{
	return (qjsn_is_array(v) && qjsn_is_string(qjsn_nth(v, 0)) &&
	    !strcmp(qjsn_nth(v, 0)->value, tag));
}

// The enum words of a specification, returned and taken.
static void
spec_enums(const struct qjsn_val *spec, std::set<std::string> &words)
{
	const struct qjsn_val *v, *a;

	for (v = qjsn_nth(qjsn_nth(spec, 0), 1); v != NULL; v = QTAILQ_NEXT(v, list))
		words.insert(v->value);
	for (a = qjsn_nth(spec, 3); a != NULL; a = QTAILQ_NEXT(a, list))
		if (qjsn_is_array(qjsn_nth(a, 3)))
			QTAILQ_FOREACH(v, &qjsn_nth(a, 3)->children, list)
				words.insert(v->value);
}

// Table entries of functions, in stanza order, and the enum words.
static unsigned
walk(const struct qjsn_val *first, std::set<std::string> &words)
{
	const struct qjsn_val *v;
	unsigned n = 0;

	for (v = first; v != NULL; v = QTAILQ_NEXT(v, list)) {
		if (is_tag(v, "$EVENT")) {
			n++;
		} else if (is_tag(v, "$FUNC") || is_tag(v, "$METHOD")) {
			spec_enums(qjsn_nth(v, 2), words);
			n++;
		} else if (is_tag(v, "$INIT") || is_tag(v, "$FINI")) {
			spec_enums(qjsn_nth(v, 1), words);
			n++;
		} else if (is_tag(v, "$OBJ")) {
			n += walk(qjsn_nth(v, 4), words);
		}
	}
	return (n);
}

static int
conformance(struct qcc *tl, const char *name, const char *lib,
    const char *cc, void **hdlp)
{
	struct qmod_import *im;
	const struct qmod_data *qd;
	const struct qjsn_val *top, *v;
	std::set<std::string> words;
	std::string sym, dir, src;
	unsigned nf, i;
	void *hdl;

	// (a) The description, read and checked as an import does.
	im = qcc_qim_new(tl);
	im->path = strdup(lib);
	CHECK(qcc_Extract_JSON(im, lib) == 0, "%s", im->err);
	if (failures)
		return (1);
	CHECK(qcc_QmodLoad(tl, im) == 0, "%s", QSB_data(tl->sb));
	CHECK(QSB_len(tl->sb) == 0, "%s", QSB_data(tl->sb));
	if (failures)
		return (1);
	CHECK(!strcmp(im->name, name), "%s", im->name);
	CHECK(im->major == 0 && im->minor == 0, "%u.%u", im->major,
	    im->minor);
	printf("ok description of %s (%s)\n", name, im->file_id);

	// The descriptor, as the worker reads it.
	hdl = dlopen(lib, RTLD_LAZY | RTLD_LOCAL);
	*hdlp = hdl;
	CHECK(hdl != NULL, "%s", dlerror());
	if (failures)
		return (1);
	sym = std::string("Qmod_") + name + "_Data";
	qd = (const struct qmod_data *)dlsym(hdl, sym.c_str());
	CHECK(qd != NULL, "no %s", sym.c_str());
	if (failures)
		return (1);
	CHECK(qd->qrt_major == 0 && qd->qrt_minor == 0, "%u.%u",
	    qd->qrt_major, qd->qrt_minor);
	CHECK(qd->abi != NULL && !strcmp(qd->abi, QCC_QmodAbi()), "%s",
	    qd->abi);
	CHECK(qd->file_id != NULL && !strcmp(qd->file_id, im->file_id),
	    "%s", qd->file_id);
	CHECK(qd->name != NULL && !strcmp(qd->name, name), "%s", qd->name);
	CHECK(qd->func_name != NULL &&
	    !strcmp(qd->func_name, im->func_name), "%s", qd->func_name);
	CHECK(qd->proto == NULL, "proto set");
	// The text behind the marker, with the byte that ends it there.
	CHECK(qd->json != NULL && std::string(qd->json) ==
	    std::string(QSB_data(im->json)) + "\x03",
	    "the exported text is not the one behind the marker");
	CHECK(qd->func != NULL && qd->func_len > 0, "%d", qd->func_len);
	if (failures)
		return (1);

	// (b) The worker accepts it.
	failures += qmod_conformance_load(name, lib, qd);
	if (failures)
		return (1);
	printf("ok loaded by QPI_Qmod_Init\n");

	// (d) Function entries, then one entry per enum word, sorted.
	top = im->qj->value;
	nf = walk(QTAILQ_FIRST(&top->children), words);
	CHECK((size_t)qd->func_len == sizeof(void *) * (nf + words.size()),
	    "func_len %d, %u functions and %zu enum words", qd->func_len, nf,
	    words.size());
	if (failures)
		return (1);
	const void * const *fp = (const void * const *)qd->func;
	for (i = 0; i < nf; i++)
		CHECK(fp[i] != NULL, "function entry %u is empty", i);
	const char * const *ep = (const char * const *)(fp + nf);
	for (const auto &w : words) {
		CHECK(*ep != NULL && w == *ep, "enum entry for %s is %s",
		    w.c_str(), *ep != NULL ? *ep : "(null)");
		ep++;
	}
	printf("ok table of %u functions and %zu enum words\n", nf,
	    words.size());

	// (c) What a program embeds compiles, and agrees on the size.
	char t[] = "/tmp/qmod_conformance.XXXXXX";
	CHECK(mkdtemp(t) != NULL, "mkdtemp");
	dir = t;
	src = std::string(qrt_embedded_header) + "\n";
	QTAILQ_FOREACH(v, &top->children, list) {
		if (!is_tag(v, "$CPROTO"))
			continue;
		for (v = qjsn_nth(v, 1); v != NULL; v = QTAILQ_NEXT(v, list))
			src += std::string(v->value) + "\n";
		break;
	}
	src += "const void *const qmod_conformance_table = &" +
	    std::string(im->func_name) + ";\n";
	src += "_Static_assert(sizeof(struct " + std::string(im->func_name) +
	    ") == " + std::to_string(qd->func_len) + ", \"\");\n";
	std::ofstream(dir + "/cproto.c") << src;
	std::string cmd = std::string(cc) + " -std=c99 -Wall -Werror -c " +
	    dir + "/cproto.c -o " + dir + "/cproto.o";
	CHECK(system(cmd.c_str()) == 0, "%s", cmd.c_str());
	if (failures == 0)
		std::filesystem::remove_all(dir);
	else
		fprintf(stderr, "kept %s\n", dir.c_str());
	printf("ok declarations compile with %s\n", cc);
	return (failures ? 1 : 0);
}

int
main(int argc, char **argv)
{
	struct qcc *tl;
	void *hdl = NULL;
	int r;

	if (argc != 4) {
		fprintf(stderr, "Usage: qmod_conformance NAME LIBRARY CC\n");
		return (2);
	}
	tl = QCC_New();
	r = conformance(tl, argv[1], argv[2], argv[3], &hdl);
	if (hdl != NULL)
		(void)dlclose(hdl);
	QCC_Free(&tl);
	if (r == 0 && failures == 0)
		printf("PASS %s\n", argv[1]);
	return (r || failures ? 1 : 0);
}
