/* The runtime's C interface as one text, which the compiler writes at the
 * top of every generated program. */
#ifndef QRTHDR_H
#define QRTHDR_H

#ifdef __cplusplus
extern "C" {
#endif

/* qtim typedefs, qstrands.h, qrt.h, qpi.h and qcl.h joined, without their
 * includes of each other. */
extern const char qrt_embedded_header[];

#ifdef __cplusplus
}
#endif

#endif /* QRTHDR_H */
