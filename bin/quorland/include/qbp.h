/*
 * Code: bin/quorland/cache/cache_backend_probe.cc
 *
 * Backend health probes as the worker's start-up drives them. */
#ifndef QBP_H
#define QBP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up: creates the probe lock, heap and condition variable and starts
 * the "backend-poller" thread. */
void QBP_Init(void);

/* Whether a probe's answer, its first line, carries the status expected:
 * "HTTP/" and a version, blanks, then the status in plain digits. */
int QBP_StatusHappy(const char *line, unsigned exp_status);

#ifdef __cplusplus
}
#endif

#endif /* QBP_H */
