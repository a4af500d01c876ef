/*
 * Code: lib/libquorlan/qas.cc
 *
 * The long options every program answers: "--version" and "--help". */
#ifndef QVCS_H_INCLUDED
#define QVCS_H_INCLUDED

#ifdef __cplusplus
extern "C" {
#endif

/* What a command line asks for among its options: VCS_ASK_HELP for
 * "--help", VCS_ASK_VERSION for "--version", the first of them met, or
 * VCS_ASK_NONE.  optstring is the program's getopt(3) option string: a
 * word that is the value of an option is not an option, and the options
 * end at "--", at the first operand when optstring starts with '+', and
 * at a word the program does not know, which getopt then reports. */
enum vcs_ask { VCS_ASK_NONE, VCS_ASK_HELP, VCS_ASK_VERSION };
enum vcs_ask VCS_AskedFor(int argc, char * const *argv,
    const char *optstring);

/* When the options ask for "--version" or "--help" (VCS_AskedFor):
 * prints the banner as VCS_Message does, or calls help to print the usage
 * (on standard output, as every help asked for is); then exits 0.
 * Returns for any other command line. */
void VCS_LongOptions(int argc, char * const *argv, const char *optstring,
    const char *progname, void (*help)(void));

#ifdef __cplusplus
}
#endif

#endif
