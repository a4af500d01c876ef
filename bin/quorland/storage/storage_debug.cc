// Debug storage: a malloc store whose start-up and opening can be slowed
// down and whose body requests come out one byte short ("lessspace").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qnum.h"
#include "qobj.h"
#include "qstv.h"
#include "qtim.h"

#include "storage/storage.h"
#include "storage/storage_malloc.h"

// The open delay, shared by every debug store.
static qtim_dur dopen = 0.0;

// Passes on a request one byte smaller: 4096 becomes 4095. Sizes of 2 and less go through
// unchanged, so a lowered request still asks for at least 2 bytes.
static int
smd_lsp_getspace(struct worker *wrk, struct objcore *oc, ssize_t *sz,
    uint8_t **ptr)
{
	QCHECK_NN(sz);
	if (*sz > 2)
		(*sz)--;
	return (SML_methods.objgetspace(wrk, oc, sz, ptr));
}

static void
smd_open(struct stevedore *stv)
{
	sma_open(stv);
	fprintf(stderr, "-sdebug open delay %fs\n", dopen);
	if (dopen > 0.0)
		QTIM_sleep(dopen);
}

// Returns what follows name when arg starts with it, else null: "dinit=2s" with "dinit=" gives
// "2s". An empty value gives an empty string, not null.
static const char *
smd_opt(const char *arg, const char *name)
{
	size_t l = strlen(name);

	if (arg == NULL || strncmp(arg, name, l) != 0)
		return (NULL);
	return (arg + l);
}

static void
smd_init(struct stevedore *parent, int aac, char * const *aav)
{
	struct obj_methods *methods;
	const char *ident, *a;
	qtim_dur dinit = 0.0;
	char **av;
	int ac = 0, i;

	QCHECK_OBJ_NN(parent, STEVEDORE_MAGIC);
	QCHECK(aac >= 0);
	// The copy overwrites the whole structure, so ident is saved first; name must be "debug" again
	// before sma_init prints it in errors.
	ident = parent->ident;
	memcpy(parent, &sma_stevedore, sizeof *parent);
	parent->ident = ident;
	parent->name = smd_stevedore.name;

	// A table of its own, since the lessspace change must not reach other stores using
	// SML_methods.
	methods = static_cast<struct obj_methods *>(malloc(sizeof *methods));
	QCHECK_NN(methods);
	memcpy(methods, &SML_methods, sizeof *methods);
	parent->methods = methods;

	// sma_init accepts one argument at most, so the debug options are filtered out and only the
	// rest is passed on.
	av = static_cast<char **>(calloc((size_t)aac + 1, sizeof *av));
	QCHECK_NN(av);
	for (i = 0; i < aac; i++) {
		if (aav[i] != NULL && !strcmp(aav[i], "lessspace")) {
			methods->objgetspace = smd_lsp_getspace;
		} else if ((a = smd_opt(aav[i], "dinit=")) != NULL) {
			dinit = QNUM_duration(a);
		} else if ((a = smd_opt(aav[i], "dopen=")) != NULL) {
			dopen = QNUM_duration(a);
		} else {
			av[ac] = aav[i] != NULL ? strdup(aav[i]) : NULL;
			QCHECK(aav[i] == NULL || av[ac] != NULL);
			ac++;
		}
	}
	av[ac] = NULL;

	// The copies can go right afterwards: sma_init keeps the parsed size, not the strings.
	sma_init(parent, ac, av);
	for (i = 0; i < ac; i++)
		free(av[i]);
	free(av);

	fprintf(stderr, "-sdebug init delay %fs\n", dinit);
	fprintf(stderr, "-sdebug open delay in init %fs\n", dopen);
	if (dinit > 0.0)
		QTIM_sleep(dinit);
	parent->open = smd_open;
}

const struct stevedore smd_stevedore = {
	.magic		= STEVEDORE_MAGIC,
	.name		= "debug",
	.init		= smd_init,
	.list		= {},
};
