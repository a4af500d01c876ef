// The daemon's default compiler command, read from the parameter table so
// that tests build programs exactly as the manager would.
#ifndef QCL_CC_H
#define QCL_CC_H

#include <string.h>

#include <string>

#include <gtest/gtest.h>

struct qcl_param_default {
	const char	*name;
	const char	*value;
};

#define PARAM_BITLINE(U, l, d)	""
#define PARAM_ROW(nm, tw, pv, df, ...)	{ #nm, df },
static const qcl_param_default qcl_param_defaults[] = {
#include "mgt/mgt_param_tbl.h"
};
#undef PARAM_ROW
#undef PARAM_BITLINE

static inline std::string
param_default_of(const char *name)
{
	for (const auto &p : qcl_param_defaults)
		if (!strcmp(p.name, name) && p.value != nullptr)
			return (p.value);
	ADD_FAILURE() << "no default for " << name;
	return ("");
}

// cc_command with %s the source, %o the output, %w cc_warnings, %% a %.
static inline std::string
expand_cc_command(const std::string &src, const std::string &out)
{
	const std::string cmd = param_default_of("cc_command");
	std::string r;

	for (size_t i = 0; i < cmd.size(); i++) {
		if (cmd[i] != '%' || i + 1 == cmd.size()) {
			r += cmd[i];
			continue;
		}
		switch (cmd[++i]) {
		case 's': r += src; break;
		case 'o': r += out; break;
		case 'w': r += param_default_of("cc_warnings"); break;
		case '%': r += '%'; break;
		default: ADD_FAILURE() << "unknown %" << cmd[i]; break;
		}
	}
	return (r);
}

#endif /* QCL_CC_H */
