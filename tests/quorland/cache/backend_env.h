// Test bed for the backend layer: the worker's log, locks and counters once
// per process, loopback listeners, endpoints, a worker whose pool has a
// real waiter, and a fake waiter that calls back only when told to.
#ifndef BACKEND_ENV_H
#define BACKEND_ENV_H

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qas.h"
#include "qcp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qrt.h"
#include "qsa.h"
#include "qsc.h"
#include "qthr.h"
#include "qtim.h"
#include "qwaiter.h"
#include "qwrk.h"

#include "cache/cache_conn_pool.h"
#include "waiter/waiter_priv.h"

#include "support/qsl_env.h"
#include "support/test_wait.h"

static struct QSC_main be_main_ctrs;

static inline void
be_init(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	signal(SIGPIPE, SIG_IGN);
	THR_InitKeys();
	qsl_test_init();
	// A bed that set up the configuration runtime made the classes.
	if (lck_qbe == nullptr)
		LCK_Init();
	QSA_Init();
	QSC_C_main = &be_main_ctrs;
	qsl_test_params.backend_idle_timeout = 60.;
	QCP_Init();
}

static inline uint64_t
be_main(const uint64_t *p)
{
	return (__atomic_load_n(p, __ATOMIC_RELAXED));
}

// Polls until cond holds; false only after the generous cap.
template <typename F>
static bool
be_wait_until(F cond)
{
	for (double t = QTIM_mono(); !cond(); QTIM_sleep(0.01))
		if (QTIM_mono() - t > TEST_WAIT_MIN)
			return (false);
	return (true);
}

// Binds fd to the loopback address of its family on a free port; the port,
// or 0 when the bind failed.
static inline unsigned
be_bind_loopback(int fd, int fam)
{
	struct sockaddr_storage ss;
	socklen_t sl;

	memset(&ss, 0, sizeof ss);
	if (fam == AF_INET) {
		auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
		s4->sin_family = AF_INET;
		s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sl = sizeof *s4;
	} else {
		auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
		s6->sin6_family = AF_INET6;
		s6->sin6_addr = in6addr_loopback;
		sl = sizeof *s6;
	}
	if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0)
		return (0);
	sl = sizeof ss;
	QCHECK_Z(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl));
	return (ntohs(fam == AF_INET ?
	    reinterpret_cast<sockaddr_in *>(&ss)->sin_port :
	    reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port));
}

// A loopback TCP listener on a port of its own; accept() hands out the
// server end of the next pending connection.
struct be_listener {
	int	fd = -1;
	int	family;
	unsigned port = 0;

	explicit be_listener(int fam = AF_INET) : family(fam) {
		int one = 1;

		fd = socket(fam, SOCK_STREAM, 0);
		if (fd < 0)
			return;
		(void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one,
		    sizeof one);
		port = be_bind_loopback(fd, fam);
		if (port == 0 || listen(fd, 64) != 0) {
			close(fd);
			fd = -1;
			port = 0;
		}
	}
	~be_listener() {
		if (fd >= 0)
			close(fd);
	}
	be_listener(const be_listener &) = delete;
	be_listener &operator=(const be_listener &) = delete;

	int accept1() {
		return (::accept(fd, nullptr, nullptr));
	}
	// 1 when a connection waits to be accepted.
	int pending(int ms = 0) {
		struct pollfd p = { fd, POLLIN, 0 };
		return (poll(&p, 1, ms));
	}
};

// A loopback port with nothing listening: bound, never listening, so a
// connect to it is refused for as long as this lives.
struct be_closed_port {
	int	fd = -1;
	unsigned port = 0;

	explicit be_closed_port(int fam = AF_INET) {
		fd = socket(fam, SOCK_STREAM, 0);
		QCHECK(fd >= 0);
		port = be_bind_loopback(fd, fam);
	}
	~be_closed_port() {
		if (fd >= 0)
			close(fd);
	}
	be_closed_port(const be_closed_port &) = delete;
	be_closed_port &operator=(const be_closed_port &) = delete;
};

// A heap address object for a loopback address and port.
static inline struct suckaddr *
be_addr(int fam, unsigned port)
{
	uint8_t p[2] = { (uint8_t)(port >> 8), (uint8_t)port };

	if (fam == AF_INET) {
		uint8_t a[4] = { 127, 0, 0, 1 };
		return (QSA_BuildFAP(nullptr, AF_INET, a, 4, p, 2));
	}
	uint8_t a[16] = {};
	a[15] = 1;
	return (QSA_BuildFAP(nullptr, AF_INET6, a, 16, p, 2));
}

// An endpoint that owns its parts.
struct be_endpoint {
	struct qrt_endpoint	ep;
	struct suckaddr		*v4 = nullptr;
	struct suckaddr		*v6 = nullptr;
	std::string		path;
	std::string		pre;
	struct qrt_blob		blob;

	be_endpoint() {
		memset(&ep, 0, sizeof ep);
		ep.magic = QRT_ENDPOINT_MAGIC;
	}
	~be_endpoint() {
		free(v4);
		free(v6);
	}
	be_endpoint(const be_endpoint &) = delete;
	be_endpoint &operator=(const be_endpoint &) = delete;

	be_endpoint &ipv4(unsigned port) {
		free(v4);
		v4 = be_addr(AF_INET, port);
		ep.ipv4 = v4;
		return (*this);
	}
	be_endpoint &ipv6(unsigned port) {
		free(v6);
		v6 = be_addr(AF_INET6, port);
		ep.ipv6 = v6;
		return (*this);
	}
	be_endpoint &uds(const std::string &p) {
		path = p;
		ep.uds_path = path.c_str();
		return (*this);
	}
	be_endpoint &preamble(const std::string &b) {
		pre = b;
		blob.type = 0;
		blob.len = pre.size();
		blob.blob = pre.data();
		ep.preamble = &blob;
		return (*this);
	}
};

// A worker whose thread pool has a waiter of the given implementation.
struct be_worker {
	struct worker	wrk;
	struct pool	pp;

	explicit be_worker(const struct waiter_impl *impl = &waiter_epoll) {
		be_init();
		memset(&wrk, 0, sizeof wrk);
		memset(&pp, 0, sizeof pp);
		wrk.magic = WORKER_MAGIC;
		pp.magic = POOL_MAGIC;
		wrk.pool = &pp;
		QCHECK_Z(pthread_cond_init(&wrk.cond, nullptr));
		waiter = impl;
		pp.waiter = Waiter_New();
	}
	~be_worker() {
		Waiter_Destroy(&pp.waiter);
		(void)pthread_cond_destroy(&wrk.cond);
	}
	be_worker(const be_worker &) = delete;
	be_worker &operator=(const be_worker &) = delete;
};

// A waiter that keeps what it is given until the test calls it back.
static std::vector<struct waited *> fake_parked;

static void fake_waiter_init(struct waiter *) {}
static void fake_waiter_fini(struct waiter *) {}
static int
fake_waiter_enter(void *, struct waited *wp)
{
	fake_parked.push_back(wp);
	return (0);
}

static const struct waiter_impl fake_waiter = {
	"fake", fake_waiter_init, fake_waiter_fini, fake_waiter_enter,
	nullptr, 0
};

// Calls back the parked record for descriptor fd, as a waiter would.
static inline bool
fake_waiter_call(struct waiter *w, int fd, enum wait_event ev)
{
	for (size_t i = 0; i < fake_parked.size(); i++) {
		struct waited *wp = fake_parked[i];
		if (wp->fd != fd)
			continue;
		fake_parked.erase(fake_parked.begin() + (long)i);
		Wait_Call(w, wp, ev, QTIM_real());
		return (true);
	}
	return (false);
}

static inline int
be_n(struct conn_pool *cp, const int *field)
{
	int v;

	Lck_Lock(&cp->mtx);
	v = *field;
	Lck_Unlock(&cp->mtx);
	return (v);
}

#endif // BACKEND_ENV_H
