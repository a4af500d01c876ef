// The manager's parameter table: row layout, flags, the tweak interface and
// the functions that initialise, set, protect, show and dump parameters.
#ifndef MGT_PARAM_H_INCLUDED
#define MGT_PARAM_H_INCLUDED

#include <stdarg.h>

#include <string>

#include "qmgt.h"

struct qsb;
struct cli;
struct parspec;

// A value handler.  arg is null (render as text), JSON_FMT (render as a JSON
// value) or the text to set.  Returns 0 on success; on failure the reason is
// in the buffer and the old value stands.
typedef int tweak_t(struct qsb *, const struct parspec *, const char *arg);

// Parses a number text into a double; on failure sets errno and *err.
typedef double parse_double_f(const char *, const char **err);

// Row flags.
#define DELAYED_EFFECT		(1U << 0)
#define EXPERIMENTAL		(1U << 1)
#define MUST_RESTART		(1U << 2)
#define MUST_RELOAD		(1U << 3)
#define WIZARD			(1U << 4)
#define PROTECTED		(1U << 5)
#define OBJ_STICKY		(1U << 6)
#define ONLY_ROOT		(1U << 7)
#define NOT_IMPLEMENTED		(1U << 8)
#define PLATFORM_DEPENDENT	(1U << 9)
#define BUILD_OPTIONS		(1U << 10)

// One parameter.
struct parspec {
	const char	*name;
	tweak_t		*func;
	// The field in mgt_param, a manager global (text parameters), or for
	// an alias the target row (filled in at start-up).
	volatile void	*priv;
	const char	*min;
	const char	*max;
	const char	*def;
	const char	*descr;
	unsigned	flags;
	const char	*units;
	const char	*dyn_min_reason;
	const char	*dyn_max_reason;
	const char	*dyn_def_reason;
	// Heap texts owned by the row once min/max/def were replaced.
	char		*dyn_min;
	char		*dyn_max;
	char		*dyn_def;
};

// The table, in table order, ended by a row with no name.
extern struct parspec mgt_parspec[];

// The manager's parameter block, the text parameters' globals and those of
// parameters only the manager uses.
extern struct params mgt_param;
extern char *mgt_cc_cmd;
extern char *mgt_cc_cmd_def;
extern char *mgt_cc_warn;
extern char *mgt_stv_h2_rxbuf;
extern char *mgt_qcl_path;
extern char *mgt_qmod_path;
extern double mgt_compile_timeout;

// The sentinel argument asking a tweak for its JSON rendering.
extern const char * const JSON_FMT;

// Which text MCF_ParamConf replaces.
enum mcf_which_e {
	MCF_DEFAULT = 32,
	MCF_MINIMUM = 33,
	MCF_MAXIMUM = 34,
};

// Start-up: sorts and checks the table, probes platform defaults and sets
// every implemented row to its washed default.  Errors go into cli's reply.
void MCF_InitParams(struct cli *cli);
// Sets one parameter; a null value means the row's default.
void MCF_ParamSet(struct cli *cli, const char *param, const char *val);
// Makes the comma-separated parameters read-only.
void MCF_ParamProtect(struct cli *cli, const char *list);
// Replaces a row's minimum, maximum or default by a formatted text.
void MCF_ParamConf(enum mcf_which_e which, const char *param,
    const char *fmt, ...) __attribute__((__format__(__printf__, 3, 4)));
// The command that makes the defence key: the installed one beside a daemon
// run from an installed tree, the source tree's script for one run from the
// build tree.
std::string MCF_DefenceKeyMaker(void);
// The colon-separated path list with each entry below the prefix from moved
// below the prefix to; other entries are kept as they are.
std::string MCF_RelocatePath(const char *list, const char *from,
    const char *to);
// Works out the TCP keepalive defaults on the running system.
void MCF_TcpParams(void);
// Prints the reStructuredText dump of all parameters to standard output.
void MCF_DumpRstParam(void);

// Copies the whole block into dst with aligned 8-byte relaxed atomic stores,
// so a reader of dst never sees a torn word.
void MCF_CopyParams(struct params *dst, const struct params *src);

// Tweaks (the row kinds).
tweak_t tweak_alias;
tweak_t tweak_boolean;
tweak_t tweak_bytes;
tweak_t tweak_bytes_u;
tweak_t tweak_double;
tweak_t tweak_duration;
tweak_t tweak_poolparam;
tweak_t tweak_qsl_buffer;
tweak_t tweak_qsl_reclen;
tweak_t tweak_storage;
tweak_t tweak_string;
tweak_t tweak_thread_pool_min;
tweak_t tweak_thread_pool_max;
tweak_t tweak_timeout;
tweak_t tweak_uint;
tweak_t tweak_debug;
tweak_t tweak_experimental;
tweak_t tweak_feature;
tweak_t tweak_qcc_feature;
tweak_t tweak_qsl_mask;

// Engine internals the tests reach.
// The row of that exact name, or null.
struct parspec *mcf_findpar(const char *name);
// Adds the rows of a table (ended by a row without name) to the sorted list;
// a description ending in whitespace or a duplicate name exits with 4.
void mcf_add_params(struct parspec *ps);
// Sets the default of a keepalive row from a probed value clamped into the
// row's limits; a probe of 0 or less gives fallback.
void mcf_keepalive_default(const char *param, int probed, unsigned fallback);
// Writes text wrapped for long show into cli's reply; a line that begins
// with a tab but holds no second tab exits with 4.
void mcf_wrap(struct cli *cli, const char *text);

// The generic unsigned tweak over one 32-bit field; reasons may be null.
int tweak_generic_uint(struct qsb *qsb, volatile unsigned *dest,
    const char *arg, const char *min, const char *max,
    const char *min_reason, const char *max_reason);

#endif // MGT_PARAM_H_INCLUDED
