/*
 * Code: bin/quorland/cache/cache_qrt_qmod.cc
 *
 * Loaded extension modules as the worker's start-up and panic reporter
 * see them. */
#ifndef QMOD_H
#define QMOD_H

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

/* Start-up: registers "debug.qmod". */
void QMOD_Init(void);

/* Accepts a panic buffer; prints the loaded modules into it. */
void QMOD_Panic(struct qsb *qsb);

#ifdef __cplusplus
}
#endif

#endif /* QMOD_H */
