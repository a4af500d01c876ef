/*
 * Code: lib/libquorlan/qin.cc
 *
 * Instance names: where an instance ("-n") keeps its working directory. */
#ifndef QIN_H
#define QIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* The working directory of instance name in new heap memory: null or empty
 * gives "/var/run/quorland", an absolute name itself, any other name
 * "/var/run/<name>". Null if memory is short. */
char *QIN_n_Arg(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* QIN_H */
