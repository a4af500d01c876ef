// h1demo: the worker's pools, acceptor and HTTP/1 sessions in one process,
// answering with the request stand-ins ("/", "/nolen", "/close", "/echo",
// "/whoami", "/headers", "/len/N", "/sum") on a plain HTTP/1 address and on
// a PROXY address; HTTP/2 clients come in on either with feature=+http2. Prints its
// addresses and "ready", then serves until it is signalled or its standard
// input reaches its end when -i is given.
//
// Usage: h1demo [-p name=value] [-a addr:port] [-P addr:port] [-i]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(QUORLAN_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include "worker_harness.h"

static void
usage(void)
{
	fprintf(stderr, "usage: h1demo [-p name=value] [-a addr:port] "
	    "[-P addr:port] [-i]\n");
	exit(1);
}

int
main(int argc, char **argv)
{
	whr_opts o;
	std::vector<struct transport *> xp;
	std::string out;
	sigset_t ss;
	char *p, buf[64];
	int c, sig, on_stdin = 0;
	unsigned u;

	// Every HTTP/2 stream holds a thread while it runs: room for many.
	o.params.push_back({"thread_pool_max", "1000"});
	o.params.push_back({"thread_queue_limit", "1000"});
	while ((c = getopt(argc, argv, "a:iP:p:")) != -1) {
		switch (c) {
		case 'a':
			o.listen.push_back(optarg);
			xp.push_back(&HTTP1_transport);
			break;
		case 'P':
			o.listen.push_back(optarg);
			xp.push_back(&PROXY_transport);
			break;
		case 'i':
			on_stdin = 1;
			break;
		case 'p':
			p = strchr(optarg, '=');
			if (p == nullptr)
				usage();
			*p++ = '\0';
			o.params.push_back({optarg, p});
			break;
		default:
			usage();
		}
	}
	if (optind != argc || o.listen.empty())
		usage();

	// A client gone mid-write is a close reason, not the end of us.
	signal(SIGPIPE, SIG_IGN);
	sigemptyset(&ss);
	sigaddset(&ss, SIGINT);
	sigaddset(&ss, SIGTERM);
	sigaddset(&ss, SIGHUP);
	// Threads made from here on leave these signals to sigwait below.
	QCHECK(pthread_sigmask(SIG_BLOCK, &ss, nullptr) == 0);

	whr_start(o);
	u = 0;
	for (auto *ls = QTAILQ_FIRST(&heritage.socks); ls != nullptr;
	    ls = QTAILQ_NEXT(ls, list))
		ls->transport = xp[u++];
	if (whr_cli("start", &out) != 200) {
		fprintf(stderr, "start: %s\n", out.c_str());
		return (1);
	}
	(void)whr_cli("debug.listen_address", &out);
	if (!out.empty() && out.back() != '\n')
		out += "\n";
	printf("%s\n%sready\n", whr_dir.c_str(), out.c_str());
	fflush(stdout);

	if (on_stdin) {
		QCHECK(pthread_sigmask(SIG_UNBLOCK, &ss, nullptr) == 0);
		while (read(0, buf, sizeof buf) > 0)
			continue;
	} else {
		(void)sigwait(&ss, &sig);
	}
	// Worker threads run until the process ends; only the segment
	// directory is taken away.
	whr_rm_dir();
#if defined(QUORLAN_SANITIZE_ADDRESS)
	// _exit skips the leak check a normal exit runs.
	__lsan_do_leak_check();
#endif
	_exit(0);
}
