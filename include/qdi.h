/* Directors as the worker's start-up and panic reporter see them. */
#ifndef QDI_H
#define QDI_H

#ifdef __cplusplus
extern "C" {
#endif

struct director;
struct qsb;

/* Start-up: registers "backend.list" and "backend.set_health". */
void QDI_Init(void);

/* Accepts a director or null, a panic buffer and a label; prints the
 * director under the label. */
void QDI_Panic(const struct director *d, struct qsb *qsb, const char *nm);

#ifdef __cplusplus
}
#endif

#endif /* QDI_H */
