/* Directors as the worker's start-up and panic reporter see them. */
#ifndef QDI_H
#define QDI_H

#ifdef __cplusplus
extern "C" {
#endif

#include "qrt.h"

struct director;
struct qsb;

/* Administrative health: four constant records compared by address. */
struct qdi_ahealth {
	const char		*name;
	int			health;
};

extern const struct qdi_ahealth QDI_AH_DELETED[1];
extern const struct qdi_ahealth QDI_AH_AUTO[1];
extern const struct qdi_ahealth QDI_AH_SICK[1];
extern const struct qdi_ahealth QDI_AH_HEALTHY[1];

/* Start-up: registers "backend.list" and "backend.set_health". */
void QDI_Init(void);

/* Accepts a director or null, a panic buffer and a label; prints the
 * director under the label. */
void QDI_Panic(const struct director *d, struct qsb *qsb, const char *nm);

/* Accepts a director and an event; hands the event to the director's kind,
 * if it takes events. */
void QDI_Event(const struct director *d, enum qcl_event_e ev);

#ifdef __cplusplus
}
#endif

#endif /* QDI_H */
