// Test-only worker frame: does in one process what the worker's start-up
// does for the pools, sessions and acceptor, over a private segment
// directory and listen sockets it binds itself.
#ifndef WORKER_HARNESS_H
#define WORKER_HARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "qas.h"
#include "qban.h"
#include "qca.h"
#include "qcli.h"
#include "qcls.h"
#include "qexp.h"
#include "qh2.h"
#include "qhsh.h"
#include "qlck.h"
#include "qmgt.h"
#include "qobj.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qwaiter.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_pool.h"
#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt.h"

struct whr_opts {
	// Parameters applied after the defaults, in order.
	std::vector<std::pair<std::string, std::string>> params;
	// "127.0.0.1:0" (TCP, "address:port") or an absolute path (Unix
	// domain).
	std::vector<std::string> listen;
	const char *waiter = "epoll";
	struct transport *xport = &HTTP1_transport;
	// The hash back-end the worker installs (none: no lookups).
	const struct hash_slinger *hash = nullptr;
	// Stores besides Transient, as -s gives them ("name=kind,args").
	std::vector<std::string> stores;
};

struct whr_sock {
	std::string	name;
	std::string	endpoint;
	int		uds;
	int		fd;
};

// The worker's live block; the manager's block is mgt_param.
static struct params whr_params;
static std::string whr_dir;
static std::vector<whr_sock> whr_socks;
static struct QCLS *whr_cls;
static struct cli *whr_cli_sess;
static int whr_cli_fd = -1;
static volatile unsigned whr_cli_limit = 48 * 1024;

static inline struct cli *
whr_scratch_cli(void)
{
	static struct cli cli[1];

	if (cli->magic != CLI_MAGIC) {
		cli->magic = CLI_MAGIC;
		cli->sb = QSB_new_auto();
		QCHECK_NN(cli->sb);
		cli->limit = &whr_cli_limit;
	}
	QSB_clear(cli->sb);
	cli->result = CLIS_OK;
	return (cli);
}

// Sets a parameter as the manager would and hands the block to the worker
// as the manager does after a change. Returns the CLI status and text.
static inline unsigned
whr_param(const std::string &name, const std::string &val, std::string *txt)
{
	struct cli *cli = whr_scratch_cli();

	MCF_ParamSet(cli, name.c_str(), val.c_str());
	QCHECK(QSB_finish(cli->sb) == 0);
	if (txt != nullptr)
		*txt = QSB_data(cli->sb);
	if (cli->result == CLIS_OK)
		MCF_CopyParams(&whr_params, &mgt_param);
	return (cli->result);
}

// A listen socket as the manager binds it: bound, not yet listening.
static inline void
whr_bind(const std::string &spec, unsigned no)
{
	struct listen_sock *ls;
	whr_sock ws;
	int fd;

	ws.name = std::to_string(no);
	ws.name.insert(0, 1, 'a');
	ws.endpoint = spec;
	if (spec[0] == '/') {
		struct sockaddr_un sun;

		QCHECK(spec.size() < sizeof sun.sun_path);
		memset(&sun, 0, sizeof sun);
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, spec.c_str());
		fd = socket(AF_UNIX, SOCK_STREAM, 0);
		QCHECK(fd > 0);
		QCHECK(bind(fd, (struct sockaddr *)&sun, sizeof sun) == 0);
		ws.uds = 1;
	} else {
		struct sockaddr_in sin;
		int one = 1;

		size_t colon = spec.rfind(':');

		// A numeric IPv4 address and port; port 0 picks one.
		QCHECK(colon != std::string::npos);
		memset(&sin, 0, sizeof sin);
		sin.sin_family = AF_INET;
		QCHECK(inet_pton(AF_INET, spec.substr(0, colon).c_str(),
		    &sin.sin_addr) == 1);
		sin.sin_port = htons((uint16_t)atoi(spec.c_str() + colon + 1));
		fd = socket(AF_INET, SOCK_STREAM, 0);
		QCHECK(fd > 0);
		QCHECK(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one,
		    sizeof one) == 0);
		QCHECK(bind(fd, (struct sockaddr *)&sin, sizeof sin) == 0);
		ws.uds = 0;
	}
	ws.fd = fd;
	whr_socks.push_back(ws);

	ls = (struct listen_sock *)calloc(1, sizeof *ls);
	QCHECK_NN(ls);
	ls->magic = LISTEN_SOCK_MAGIC;
	ls->sock = fd;
	ls->uds = ws.uds;
	ls->endpoint = strdup(spec.c_str());
	ls->name = strdup(ws.name.c_str());
	QCHECK_NN(ls->endpoint);
	QCHECK_NN(ls->name);
	QTAILQ_INSERT_TAIL(&heritage.socks, ls, list);
}

static inline int
whr_cli_closed(void *priv)
{
	(void)priv;
	return (0);
}

// Runs one command through the worker's CLI server; returns its status.
static inline unsigned
whr_cli(const std::string &cmd, std::string *out = nullptr)
{
	std::string line = cmd + "\n";
	unsigned status;
	char *p = nullptr;

	QCHECK(write(whr_cli_fd, line.data(), line.size()) ==
	    (ssize_t)line.size());
	QCHECK(QCLS_Poll(whr_cls, whr_cli_sess, 10000) == 0);
	(void)QCLI_ReadResult(whr_cli_fd, &status, &p, 10.);
	if (out != nullptr)
		*out = p != nullptr ? p : "";
	free(p);
	return (status);
}

static inline void
whr_rm_dir(void)
{
	std::string cmd = "rm -rf '" + whr_dir + "'";

	if (!whr_dir.empty() && system(cmd.c_str()) != 0)
		fprintf(stderr, "cannot remove %s\n", whr_dir.c_str());
}

// Once per process: parameters, segments, locks, CLI, worker, pools and
// acceptor, in the worker's start-up order. Listen specs "@/name" make a
// Unix-domain socket in the private directory.
static inline void
whr_start(const whr_opts &o)
{
	char tmpl[] = "/tmp/whr.XXXXXX";
	struct cli *cli = whr_scratch_cli();
	std::string txt;
	int sv[2];
	unsigned u;

	QCHECK(mkdtemp(tmpl) != nullptr);
	whr_dir = tmpl;
	atexit(whr_rm_dir);

	// The manager's side: defaults, the test's values, transports.
	mgt_cls = QCLS_New(nullptr);
	QCHECK_NN(mgt_cls);
	MCF_InitParams(cli);
	QCHECK(cli->result == CLIS_OK);
	QCHECK(whr_param("thread_pools", "1", nullptr) == CLIS_OK);
	QCHECK(whr_param("thread_pool_min", "10", nullptr) == CLIS_OK);
	QCHECK(whr_param("thread_pool_max", "100", nullptr) == CLIS_OK);
	for (auto &pv : o.params)
		if (whr_param(pv.first, pv.second, &txt) != CLIS_OK) {
			fprintf(stderr, "param %s=%s: %s\n", pv.first.c_str(),
			    pv.second.c_str(), txt.c_str());
			abort();
		}
	MCF_CopyParams(&whr_params, &mgt_param);
	cache_param = &whr_params;
	heritage.param = &whr_params;
	heritage.mgt_pid = (long)getpid();
	XPORT_Init();
	QSA_Init();
	if (!strcmp(o.waiter, "poll"))
		waiter = &waiter_poll;
	else
		waiter = &waiter_epoll;
	if (heritage.socks.tqh_last == nullptr)
		QTAILQ_INIT(&heritage.socks);
	u = 0;
	for (auto &l : o.listen)
		whr_bind(l[0] == '@' ? whr_dir + "/" + l.substr(1) : l, u++);
	for (auto *ls = QTAILQ_FIRST(&heritage.socks); ls != nullptr;
	    ls = QTAILQ_NEXT(ls, list))
		ls->transport = o.xport;

	// The worker's side.
	THR_InitKeys();
	heritage.qsm_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
	QCHECK(heritage.qsm_fd >= 0);
	QSM_Init();
	LCK_Init();
	Lck_New(&qxid_lock, lck_qxid);
	ObjInit();
	// The store that answers are built in, made as the forked worker
	// makes it and opened as its CLI thread does.
	if (qident == nullptr)
		qident = QSB_new_auto();
	for (auto &st : o.stores)
		STV_Config(st.c_str());
	STV_Config("Transient=default");
	STV_Init();
	pthread_t cli_was = cli_thread;
	cli_thread = pthread_self();
	STV_open();
	cli_thread = cli_was;
	whr_cls = QCLS_New(nullptr);
	QCHECK_NN(whr_cls);
	QCLS_SetLimit(whr_cls, &whr_cli_limit);
	CLI_AttachKept(whr_cls);
	QCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	whr_cli_sess = QCLS_AddFd(whr_cls, sv[0], sv[0], whr_cli_closed,
	    nullptr);
	QCHECK_NN(whr_cli_sess);
	// The manager's link is an authenticated session.
	whr_cli_sess->auth = 16;
	whr_cli_fd = sv[1];
	WRK_Init();
	Pool_AddPart(&SES_pool_part);
	Pool_AddPart(&QCA_pool_part);
	Pool_Init();
	// After the pools, as in the worker: the expiry thread and the
	// critbit cleaner sum their counters under the statistics lock.
	EXP_Init();
	HSH_Init(o.hash);
	BAN_Init();
	QCA_Init();
	Q2D_Init();
}

// The live worker block, for tests that read it.
static inline struct params *
whr_live(void)
{
	return (&whr_params);
}

#endif // WORKER_HARNESS_H
