/*
 * Code: lib/libqcc/qcc_{builtin,core,entry,options}.cc
 *
 * The QCL compiler as the manager drives it: one instance per compilation,
 * set up with the built-in program, search paths, options, extensions and
 * predefined names, then asked once to turn a program into C source and a
 * symbol file.  C and C++. */
#ifndef QCC_H
#define QCC_H

#ifdef __cplusplus
extern "C" {
#endif

struct qcc;
struct qsb;

/* A new compiler instance; never null. */
struct qcc *QCC_New(void);

/* The text of the built-in program, compiled after the operator's own. */
void QCC_Builtin_QCL(struct qcc *tl, const char *str);

/* Colon-separated search paths: for included QCL files and for QMODs
 * imported without a path. */
void QCC_QCL_path(struct qcc *tl, const char *path);
void QCC_QMOD_path(struct qcc *tl, const char *path);

/* Compiler options, each 0 or 1: unreferenced objects are errors; inline C
 * is allowed; '/' is allowed in include and import names. */
void QCC_Opt_err_unref(struct qcc *tl, unsigned u);
void QCC_Opt_allow_inline_c(struct qcc *tl, unsigned u);
void QCC_Opt_unsafe_path(struct qcc *tl, unsigned u);

/* Offers one extension file (a path as seen from the directory the
 * compiler runs in) whose modules programs may import. */
void QCC_QEXT(struct qcc *tl, const char *path);

/* Declares a name the program may use: kind "QCL_STEVEDORE" for a storage
 * identifier, "QCL_QCL" for a label known to the manager. */
void QCC_Predef(struct qcc *tl, const char *type, const char *name);

/* Compiles the source text, or the file qclsrcfile when qclsrc is null
 * (found as the include statement finds files); qclsrcfile names the
 * source in messages either way.  Writes the C source to ofile and the
 * symbol file (a JSON array) to jfile, both in the current directory, and
 * the diagnostics to *sb, which it may create.  0 on success. */
int QCC_Compile(struct qcc *tl, struct qsb **sb, const char *qclsrc,
    const char *qclsrcfile, const char *ofile, const char *jfile);

/* The built-in program's source text. */
extern const char builtin_qcl[];

/* The language versions the compiler emits, times ten (lowest, highest). */
void QCC_QCL_Range(unsigned *lo, unsigned *hi);

#ifdef __cplusplus
}
#endif

#endif /* QCC_H */
