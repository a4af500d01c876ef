// Accepted connections per second with 4 client threads as a ratio to 1,
// against the acceptor harness in a process of its own (pools, waiter,
// sessions and the acceptor as the worker runs them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qcli.h"

namespace {

// Connections per client thread and measurement.
const int CONNS = 1000;

struct harness {
	pid_t	pid = -1;
	int	to = -1;	// its standard input: the worker CLI
	int	from = -1;	// its standard output
	int	port = 0;
};

// One text line from the harness's output, before the CLI replies start.
std::string
read_line(int fd)
{
	std::string s;
	char c;

	while (read(fd, &c, 1) == 1 && c != '\n')
		s += c;
	return (s);
}

bool
cli(harness &h, const char *cmd, std::string *body)
{
	unsigned status;
	char *p = NULL;
	size_t n = strlen(cmd);

	if (write(h.to, cmd, n) != (ssize_t)n || write(h.to, "\n", 1) != 1)
		return (false);
	(void)QCLI_ReadResult(h.from, &status, &p, 10.);
	if (body != NULL && p != NULL)
		*body = p;
	free(p);
	return (status == 200);
}

// The harness sits beside this program's folder in the build tree.
std::string
harness_path(void)
{
	char buf[4096];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);

	if (n <= 0)
		return ("");
	buf[n] = '\0';
	std::string s(buf);
	s.resize(s.rfind('/'));
	return (s + "/../tests/support/acceptor_harness");
}

bool
start(harness &h)
{
	int in[2], out[2];
	std::string path = harness_path(), body;

	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return (false);
	h.pid = fork();
	if (h.pid < 0)
		return (false);
	if (h.pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		execl(path.c_str(), path.c_str(), "-l", "127.0.0.1:0",
		    "-p", "timeout_idle=10", (char *)NULL);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	h.to = in[1];
	h.from = out[0];
	(void)read_line(h.from);		// its segment directory
	if (read_line(h.from) != "ready")
		return (false);
	if (!cli(h, "start", NULL) || !cli(h, "debug.listen_address", &body))
		return (false);
	// "a0 127.0.0.1 <port>"
	size_t sp = body.rfind(' ');
	if (sp == std::string::npos)
		return (false);
	h.port = atoi(body.c_str() + sp + 1);
	return (h.port > 0);
}

void
stop(harness &h)
{
	int st;

	if (h.to >= 0)
		close(h.to);
	if (h.from >= 0)
		close(h.from);
	if (h.pid > 0 && waitpid(h.pid, &st, 0) != h.pid)
		(void)kill(h.pid, SIGKILL);
}

struct client {
	int	port;
	int	failed = 0;
};

// Each connection is accepted, parked and ended by the worker: the client
// half-closes and waits for the worker's close, then resets its side so
// no TIME_WAIT piles up over the run.
void *
client_run(void *priv)
{
	client *c = static_cast<client *>(priv);
	struct sockaddr_in sin;
	struct linger lg = { 1, 0 };
	char buf[64];
	int i, fd;

	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons((uint16_t)c->port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	for (i = 0; i < CONNS; i++) {
		fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0 ||
		    connect(fd, (struct sockaddr *)&sin, sizeof sin) != 0 ||
		    shutdown(fd, SHUT_WR) != 0) {
			c->failed++;
		} else {
			while (read(fd, buf, sizeof buf) > 0)
				continue;
			(void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg,
			    sizeof lg);
		}
		if (fd >= 0)
			close(fd);
	}
	return (NULL);
}

// Seconds for nthr threads to have CONNS connections each served.
double
run_clients(int port, int nthr, int *failed)
{
	std::vector<pthread_t> thr(nthr);
	std::vector<client> cl(nthr);
	int i;

	auto t0 = std::chrono::steady_clock::now();
	for (i = 0; i < nthr; i++) {
		cl[i].port = port;
		pthread_create(&thr[i], NULL, client_run, &cl[i]);
	}
	for (i = 0; i < nthr; i++) {
		pthread_join(thr[i], NULL);
		*failed += cl[i].failed;
	}
	return (std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - t0).count());
}

void
BM_Pool_accepts_4_clients_vs_1(benchmark::State &state)
{
	harness h;
	double t1 = 0, t4 = 0;
	int failed = 0;

	if (!start(h)) {
		stop(h);
		state.SkipWithError("cannot start the acceptor harness");
		return;
	}
	for (auto _ : state) {
		t1 += run_clients(h.port, 1, &failed);
		t4 += run_clients(h.port, 4, &failed);
	}
	stop(h);
	if (failed) {
		state.SkipWithError("connections failed");
		return;
	}
	double n = (double)CONNS * (double)state.iterations();
	state.counters["accepts_per_s_1"] = n / t1;
	state.counters["accepts_per_s_4"] = 4 * n / t4;
	state.counters["ratio_4_over_1"] = (4 * n / t4) / (n / t1);
}

BENCHMARK(BM_Pool_accepts_4_clients_vs_1)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace
