// Stores in the manager: each -s argument is queued here, the forked
// worker turns the queue into stores before it drops its privileges, and
// the manager lists them with storage.list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcls.h"
#include "qsb.h"
#include "qstv.h"

#include "mgt/mgt.h"
#include "storage/storage.h"

// The level of an authenticated session on the manager's CLI server.
#define STV_CLI_AUTH	16

// Carries a store from its -s text to a usable record. STV_Config appends a record holding little
// more than identifier, strategy and arguments to pre_stevedores, and STV_Config_Final, run after
// the last argument, adds a Transient store if none was queued. STV_Init then fills
// proto_stevedores with the known kinds, takes the queued records in order, lays the matching kind
// over each and moves it to stevedores.
static struct stevedore_head proto_stevedores =
    QTAILQ_HEAD_INITIALIZER(proto_stevedores);

// Must not return: after a failed lookup STV_Init would go on with a NULL proto.
static void
stv_usage_exit(void)
{
	fputs("(-? gives usage)\n", stderr);
	exit(2);
}

/*--------------------------------------------------------------------
 * storage.list
 */

static void
stv_cli_list(struct cli *cli, const char * const *av, void *priv)
{
	struct stevedore *stv;

	(void)av;
	(void)priv;
	QCLI_Out(cli, "Storage devices:\n");
	// STV_Init empties only the worker's copy of this queue, so the manager's stays complete. The
	// name is still the strategy word as given: Transient=default is listed as "storage.Transient
	// = default".
	QTAILQ_FOREACH(stv, &pre_stevedores, list)
		QCLI_Out(cli, "\tstorage.%s = %s\n", stv->ident, stv->name);
}

static void
stv_cli_list_json(struct cli *cli, const char * const *av, void *priv)
{
	struct stevedore *stv;
	const char *sep = "";

	(void)priv;
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ",\n");
	QTAILQ_FOREACH(stv, &pre_stevedores, list) {
		QCLI_Out(cli, "%s", sep);
		sep = ",\n";
		QCLI_Out(cli, "{\n");
		QSB_indent(cli->sb, 2);
		QCLI_Out(cli, "\"name\": ");
		QCLI_JSON_str(cli, stv->ident);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"storage\": ");
		QCLI_JSON_str(cli, stv->name);
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "\n}");
	}
	QCLI_JSON_end(cli);
}

static struct cli_proto cli_stv[] = {
	{ CLICMD_STORAGE_LIST, "", stv_cli_list, stv_cli_list_json, nullptr,
	    0, {} },
	{ nullptr, nullptr, nullptr, nullptr, nullptr, 0, {} }
};

/*--------------------------------------------------------------------
 * Queueing.
 */

void
STV_Config(const char *spec)
{
	struct stevedore *stv;
	const char *name;
	char **av;
	char *id;
	static unsigned seq = 0;

	QCHECK(heritage.mgt_pid == (long)getpid());
	av = MGT_NamedArg(spec, &name, "-s");
	QCHECK_NN(av);
	// A refusal frees what it took before the exit, so that nothing is
	// left allocated on any path (the -s fuzz target checks each input).
	if (av[1] == NULL) {
		fprintf(stderr,
		    "Error: -s argument lacks strategy {malloc, file, ...}\n");
		QAV_Free(av);
		free((void *)(uintptr_t)name);
		stv_usage_exit();
	}
	QSB_printf(qident, ",-s%s", av[1]);

	// Only unnamed stores use up a number: malloc, x=file, malloc become s0, x, s1.
	if (name == NULL) {
		QCHECK(asprintf(&id, "s%u", seq++) > 0);
	} else {
		id = strdup(name);
		QCHECK_NN(id);
		free((void *)(uintptr_t)name);
	}
	// Generated names are checked too, so an explicit s0 after one unnamed store is refused.
	QTAILQ_FOREACH(stv, &pre_stevedores, list) {
		if (strcmp(stv->ident, id))
			continue;
		fprintf(stderr, "Error: (-s %s) '%s' is already defined\n",
		    spec, id);
		free(id);
		QAV_Free(av);
		stv_usage_exit();
	}

	stv = static_cast<struct stevedore *>(calloc(1, sizeof *stv));
	QCHECK_NN(stv);
	stv->magic = STEVEDORE_MAGIC;
	stv->av = av;
	stv->ident = id;
	// Points into av, so the record keeps the whole array.
	stv->name = av[1];
	QTAILQ_INSERT_TAIL(&pre_stevedores, stv, list);
}

void
STV_Config_Final(void)
{
	struct stevedore *stv;

	QCHECK_NN(mgt_cls);
	QCLS_AddFunc(mgt_cls, STV_CLI_AUTH, cli_stv);
	stv = NULL;
	// Before STV_Init has run stevedores is empty, so this walks the queue.
	while (STV__iter(&stv))
		if (!strcmp(stv->ident, "Transient"))
			return;
	STV_Config("Transient=default");
}

/*--------------------------------------------------------------------
 * Instantiation, in the forked worker.
 */

void
STV_Register(const struct stevedore *proto, const char *alias)
{
	struct stevedore *stv;

	QCHECK_OBJ_NN(proto, STEVEDORE_MAGIC);
	stv = static_cast<struct stevedore *>(malloc(sizeof *stv));
	QCHECK_NN(stv);
	// Each entry is a copy with its own list links, which lets one kind be registered twice. The
	// alias is not copied and must outlive the entry.
	memcpy(stv, proto, sizeof *stv);
	stv->ident = alias != NULL ? alias : proto->name;
	QTAILQ_INSERT_TAIL(&proto_stevedores, stv, list);
}

void
STV_Init(void)
{
	struct stevedore *stv, *proto;
	const char *ident;
	char **av;
	int ac;

	STV_Register(&sma_stevedore, NULL);
	STV_Register(&smd_stevedore, NULL);
	STV_Register(&smf_stevedore, NULL);
	// Gives the strategy word in "Transient=default" something to match.
	STV_Register(&sma_stevedore, "default");

	while ((stv = QTAILQ_FIRST(&pre_stevedores)) != NULL) {
		// Unlink first: the memcpy below overwrites the list links.
		QTAILQ_REMOVE(&pre_stevedores, stv, list);
		QCHECK_OBJ(stv, STEVEDORE_MAGIC);
		QCHECK_NN(stv->av);
		QCHECK_NN(stv->ident);
		av = stv->av;
		ac = 0;
		// Counts the arguments after the strategy in av[1]; with av[2] and av[3] set and av[4]
		// NULL, ac is 2.
		while (av[ac + 2] != NULL)
			ac++;

		QTAILQ_FOREACH(proto, &proto_stevedores, list)
			if (!strcmp(proto->ident, av[1]))
				break;
		if (proto == NULL) {
			fprintf(stderr,
			    "Error: Unknown stevedore method \"%s\"\n", av[1]);
			stv_usage_exit();
		}

		ident = stv->ident;
		memcpy(stv, proto, sizeof *stv);
		stv->ident = ident;
		stv->av = av + 2;

		if (stv->init != NULL) {
			stv->init(stv, ac, stv->av);
		} else if (ac != 0) {
			fprintf(stderr, "Error: (-s %s) too many arguments\n",
			    stv->name);
			stv_usage_exit();
		}
		QCHECK_NN(stv->allocobj);
		QCHECK_NN(stv->methods);

		if (!strcmp(stv->ident, "Transient")) {
			// Holds because STV_Config refuses a second store of the same name.
			QCHECK(stv_transient == NULL);
			stv_transient = stv;
		} else {
			QTAILQ_INSERT_TAIL(&stevedores, stv, list);
		}
	}
	QCHECK_OBJ_NN(stv_transient, STEVEDORE_MAGIC);
	// Kept last so that STV_next, on reaching it, can restart at the head and find an ordinary
	// store.
	QTAILQ_INSERT_TAIL(&stevedores, stv_transient, list);
}
