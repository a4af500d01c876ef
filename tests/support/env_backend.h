/* A backend defined by the environment (see env_backend.c). */
#ifndef ENV_BACKEND_H
#define ENV_BACKEND_H

#include "qrt.h"

/* Accepts the LOAD event's context and the backend's name; returns the
 * backend's director, or null after failing the call. */
QCL_BACKEND env_backend(const struct qrt_ctx *ctx, const char *name);

#endif
