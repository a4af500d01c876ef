// The backend layer's own records: the backend behind each director of the
// kind "backend" and the state of its health probe, shared by the backend,
// probe and connection-pool sources and their tests.
#pragma once

#include <stdint.h>

#include "qrt.h"
#include "qtim.h"
#include "qwrk-t.h"

struct conn_pool;
struct qbp_target;
struct qsb;
struct qsc_seg;
struct QSC_qbe;

struct backend {
	uint32_t		magic;
#define BACKEND_MAGIC		0x64c4c7c6
	// Changed under the director's lock; the limit test reads it
	// without.
	uint32_t		n_conn;

	struct qrt_endpoint	*endpoint;

	char			*qcl_name;
	char			*hosthdr;
	char			*authority;

	qtim_dur		connect_timeout;
	qtim_dur		first_byte_timeout;
	qtim_dur		between_bytes_timeout;

	uint32_t		max_connections;
	uint32_t		proxy_header;

	// Written by the probe under its lock, read without.
	uint32_t		sick;
	qtim_real		changed;

	struct qbp_target	*probe;

	struct qsc_seg		*qsc_seg;
	struct QSC_qbe		*qsc;

	struct conn_pool	*conn_pool;

	QCL_BACKEND		director;
};

static inline unsigned
be_sick(const struct backend *be)
{
	return (__atomic_load_n(&be->sick, __ATOMIC_RELAXED));
}

static inline qtim_real
be_changed(const struct backend *be)
{
	qtim_real t;

	__atomic_load(&be->changed, &t, __ATOMIC_RELAXED);
	return (t);
}

// Counts one failed or held-down connect (err 0) by its errno.
void QBE_Connect_Error(struct QSC_qbe *qsc, int err);

/*--------------------------------------------------------------------
 * Health probes.
 */

// The history registers: X(field, letter, name).
#define QBP_REGISTERS(X)			\
	X(good_ipv4, '4', "Good IPv4")		\
	X(good_ipv6, '6', "Good IPv6")		\
	X(good_unix, 'U', "Good UNIX")		\
	X(err_xmit, 'x', "Error Xmit")		\
	X(good_xmit, 'X', "Good Xmit")		\
	X(err_recv, 'r', "Error Recv")		\
	X(good_recv, 'R', "Good Recv")		\
	X(happy, 'H', "Happy")

#define QBP_RESP_LEN	128

struct qbp_target {
	uint32_t		magic;
#define QBP_TARGET_MAGIC	0x6b7cb656
	qtim_dur		timeout;
	qtim_dur		interval;
	uint32_t		exp_status;
	uint32_t		window;
	uint32_t		threshold;
	uint32_t		initial;
	uint32_t		exp_close;

	struct backend		*backend;	// qbp_mtx
	struct conn_pool	*conn_pool;

	char			*req;
	int			req_len;

	// The history and what goes with it change under qbp_mtx.
	char			resp_buf[QBP_RESP_LEN];
	uint32_t		good;
#define QBP_REG_FIELD(f, l, n)	uint64_t f;
	QBP_REGISTERS(QBP_REG_FIELD)
#undef QBP_REG_FIELD
	qtim_dur		last;
	qtim_dur		avg;
	double			rate;

	qtim_real		due;		// qbp_mtx
	int			running;	// qbp_mtx
	int			heap_idx;	// qbp_mtx
	struct pool_task	task;
};

// Attaches a probe to a backend that has none; takes a reference on the
// pool. Not scheduled until QBP_Control enables it.
void QBP_Insert(struct backend *be, const struct qrt_backend_probe *p,
    struct conn_pool *cp);
// Re-seeds the history, updates the health and schedules (enable) or
// unschedules the probe.
void QBP_Control(struct backend *be, int enable);
// Detaches and frees the probe, or leaves that to a poll in flight; the
// backend becomes sick.
void QBP_Remove(struct backend *be);
// The probe's state for backend.list.
void QBP_Status(struct qsb *qsb, const struct backend *be, int details,
    int json);
// Derives the backend's health from the history and logs it.
void QBP_Update_Backend(struct qbp_target *pt);

// The lock and heap without the poller thread, for tests that run polls
// by hand.
void QBP__InitNoThread(void);

// The poll task as the poller queues it (running must be 1); exposed so
// that tests can run one poll on their own thread.
void qbp_poll_task(struct worker *wrk, void *priv);
