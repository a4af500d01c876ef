/* The worker's CLI as its subsystems see it: registering command tables
 * during start-up. */
#ifndef QWCLI_H
#define QWCLI_H

#ifdef __cplusplus
extern "C" {
#endif

struct cli_proto;

/* Accepts a command table ended by a row without descriptor, which must
 * outlive the worker; adds it to the worker's CLI at authentication level
 * 0, replacing inherited commands of the same name. Start-up only. */
void CLI_AddFuncs(struct cli_proto *p);

#ifdef __cplusplus
}
#endif

#endif /* QWCLI_H */
