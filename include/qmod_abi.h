/*
 * Code: none
 *
 * The ABI string of this build: a module whose descriptor says (0, 0)
 * must carry exactly this text, so it only loads into the build it was
 * made with. One definition for the worker, the compiler and modules. */
#ifndef QMOD_ABI_H
#define QMOD_ABI_H

#include "qvcs_rev.h"

#define QMOD_ABI_STRING		"Quorlan 7.5.0 " QVCS_REVISION

#endif /* QMOD_ABI_H */
