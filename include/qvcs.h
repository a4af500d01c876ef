/*
 * Code: lib/libquorlan/qas.cc
 *
 * The long options every program answers: "--version" and "--help". */
#ifndef QVCS_H_INCLUDED
#define QVCS_H_INCLUDED

#ifdef __cplusplus
extern "C" {
#endif

/* When "--version" or "--help" is the only argument: prints the banner as
 * VCS_Message does, or calls help to print the usage (on standard output,
 * as every help asked for is); then exits 0.
 * Returns for any other command line. */
void VCS_LongOptions(int argc, char * const *argv, const char *progname,
    void (*help)(void));

#ifdef __cplusplus
}
#endif

#endif
