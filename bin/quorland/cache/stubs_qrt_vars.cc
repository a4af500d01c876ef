/* Stand-ins for the language-variable accessors; the variable
 * accessors of each family replace them. Generated from the
 * language-variable table by lib/libqcc/qcc_vars_gen.py: do not edit.
 * Each fails the call with "<variable>: not available yet" and
 * gives the empty value, so every program loads. */
#include <stddef.h>

#include "qrt.h"
#include "qrt_vars.h"

#define NA(v)	QRT_fail(ctx, "%s: not available yet", v)
