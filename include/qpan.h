/* Panic dumps: the common head with which every structure dump in a panic
 * report opens, and that keeps a structure reached twice from printing twice. */
#ifndef QPAN_H_INCLUDED
#define QPAN_H_INCLUDED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

/* Prints the name from fmt and its arguments and opens the dump of ptr,
 * whose first 32 bits must be magic (named smagic).  block: a newline after
 * the head and the indentation raised by 2; track: a structure printed
 * before is not printed again.  Returns 0 when the caller is to print the
 * fields and close the block (indentation -2, "},\n"); -1 for a null
 * pointer, -2 for one already dumped, -3 for a wrong magic: then the caller
 * prints nothing more for it. */
int PAN__DumpStruct(struct qsb *qsb, int block, int track, const void *ptr,
    const char *smagic, unsigned magic, const char *fmt, ...)
    __attribute__((__format__(__printf__, 7, 8)));

#ifdef __cplusplus
}
#endif

#endif /* QPAN_H_INCLUDED */
