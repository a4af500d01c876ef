// The records behind the connection pools, for the backend layer's own
// tests: pool kinds, pools and connection handles.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "qcp.h"
#include "qlck.h"
#include "qqueue.h"
#include "qtim.h"
#include "qwaiter.h"

struct conn_pool;
struct pfd;
struct suckaddr;

typedef int cp_open_f(const struct conn_pool *cp,
    const struct suckaddr **addr, qtim_dur tmo);
typedef void cp_close_f(struct pfd *pfd);
typedef void cp_name_f(const struct pfd *pfd, char *abuf, unsigned alen,
    char *pbuf, unsigned plen);

// A pool kind; open returns a connected socket or -1 with errno.
struct cp_methods {
	cp_open_f		*open;
	cp_close_f		*close;
	cp_name_f		*local_name;
	cp_name_f		*remote_name;
};

extern const struct cp_methods qtp_methods[1];
extern const struct cp_methods qus_methods[1];

struct pfd {
	uint32_t		magic;
#define PFD_MAGIC		0x0c5e6593
	int			fd;
	QTAILQ_ENTRY(pfd)	list;
	const struct suckaddr	*addr;
	// Changed under the pool lock; the fetch reads it without.
	uint8_t			state;
	struct waited		waited[1];
	struct conn_pool	*conn_pool;
	pthread_cond_t		*cond;
};

QTAILQ_HEAD(pfdhead, pfd);

struct conn_pool {
	uint32_t			magic;
#define CONN_POOL_MAGIC			0x85099bc3
	const struct cp_methods		*methods;
	struct qrt_endpoint		*endpoint;
	unsigned char			ident[32];
	QTAILQ_ENTRY(conn_pool)		list;
	int				refcnt;		// conn_pools_mtx
	struct lock			mtx;
	struct pfdhead			connlist;
	int				n_conn;
	int				n_kill;
	int				n_used;
	// Read once without the lock as a fast test.
	qtim_mono			holddown;
	int				holddown_errno;
};
