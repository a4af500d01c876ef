// Fuzz target for parameter values from the command line and the CLI: any
// text given to any parameter is taken or refused with a reason, and a
// value taken shows as a text that, set again, gives the same value back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qas.h"
#include "qav.h"
#include "qcli.h"
#include "qcls.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

namespace {

struct cli g_cli;
volatile unsigned g_limit = 1 << 20;
unsigned n_params;

void
init_once(void)
{
	if (n_params != 0)
		return;
	g_cli.magic = CLI_MAGIC;
	g_cli.sb = QSB_new_auto();
	QCHECK_NN(g_cli.sb);
	g_cli.result = CLIS_OK;
	g_cli.limit = &g_limit;
	mgt_cls = QCLS_New(nullptr);
	QCHECK_NN(mgt_cls);
	MCF_InitParams(&g_cli);
	QCHECK_Z(QSB_finish(g_cli.sb));
	QCHECK(g_cli.result == CLIS_OK);
	while (mgt_parspec[n_params].name != nullptr)
		n_params++;
	QCHECK(n_params > 0);
}

// The value as the parameter shows it.
std::string
shown(const struct parspec *pp)
{
	struct qsb *qsb = QSB_new_auto();
	std::string s;

	QCHECK_NN(qsb);
	QCHECK_Z(pp->func(qsb, pp, nullptr));
	QCHECK_Z(QSB_finish(qsb));
	s = QSB_data(qsb);
	QSB_destroy(&qsb);
	return (s);
}

// The shown text as a value to set: text parameters show their value with
// escapes, which the CLI's argument reader decodes.
std::string
settable(const struct parspec *pp, const std::string &shown_text)
{
	if (pp->func != tweak_string && pp->func != tweak_storage)
		return (shown_text);
	char *d = QAV_BackSlashDecode(shown_text.c_str(), nullptr);
	QCHECK_NN(d);
	std::string s(d);
	free(d);
	return (s);
}

// Parameters set by a list of "+word"/"-word" changes.
bool
bit_words(const struct parspec *pp)
{
	return (pp->func == tweak_debug || pp->func == tweak_experimental ||
	    pp->func == tweak_feature || pp->func == tweak_qsl_mask ||
	    pp->func == tweak_qcc_feature);
}

unsigned
set(const struct parspec *pp, const char *val, std::string &out)
{
	QSB_clear(g_cli.sb);
	g_cli.result = CLIS_OK;
	MCF_ParamSet(&g_cli, pp->name, val);
	QCHECK_Z(QSB_finish(g_cli.sb));
	out = QSB_data(g_cli.sb);
	return (g_cli.result);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string out, out2;

	init_once();
	if (size < 1)
		return (0);
	const struct parspec *pp = &mgt_parspec[data[0] % n_params];
	// A value is text: it ends at the first NUL.
	std::string val(reinterpret_cast<const char *>(data) + 1, size - 1);
	val = val.substr(0, val.find('\0'));

	std::string before = shown(pp);
	unsigned st = set(pp, val.c_str(), out);
	QCHECK(st == CLIS_OK || st == CLIS_PARAM || st == CLIS_CANT ||
	    st == CLIS_AUTH);
	// An alias shows its target's whole value, which only the target
	// takes back.
	const struct parspec *rp = pp;
	if (pp->func == tweak_alias)
		rp = (const struct parspec *)(const void *)pp->priv;
	QCHECK_NN(rp);
	if (st != CLIS_OK) {
		// Refused with a reason. A list of bit words takes effect word
		// by word up to the one refused; any other value is unchanged.
		QCHECK(!out.empty());
		if (shown(pp) != before) {
			QCHECK(bit_words(rp));
			QCHECK(set(rp, settable(rp, before).c_str(), out2) ==
			    CLIS_OK);
		}
		QCHECK(shown(pp) == before);
		return (0);
	}
	std::string after = shown(pp);
	QCHECK(set(rp, settable(rp, after).c_str(), out2) == CLIS_OK);
	QCHECK(shown(pp) == after);
	// Back to where the next input starts from.
	QCHECK(set(rp, settable(rp, before).c_str(), out2) == CLIS_OK);
	QCHECK(shown(pp) == before);
	return (0);
}
