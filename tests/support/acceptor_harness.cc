// acceptor_harness: a worker frame with pools, sessions and the acceptor over
// sockets it binds itself; prints its segment directory and "ready", then
// serves the worker's CLI on standard input and output until input closes.
//
// Usage: acceptor_harness [-p name=value] [-l 127.0.0.1:0 | -l @name]
//                         [-w epoll|poll] [-x PROXY|HTTP]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "worker_harness.h"

static void
usage(void)
{
	fprintf(stderr, "usage: acceptor_harness [-p name=value] "
	    "[-l 127.0.0.1:0|@name] [-w epoll|poll] [-x PROXY|HTTP]\n");
	exit(1);
}

static int
stdin_closed(void *priv)
{
	(void)priv;
	return (-1);
}

int
main(int argc, char **argv)
{
	whr_opts o;
	struct cli *cli;
	char *p;
	int c, i;

	while ((c = getopt(argc, argv, "l:p:w:x:")) != -1) {
		switch (c) {
		case 'l':
			o.listen.push_back(optarg);
			break;
		case 'p':
			p = strchr(optarg, '=');
			if (p == nullptr)
				usage();
			*p++ = '\0';
			o.params.push_back({optarg, p});
			break;
		case 'w':
			o.waiter = optarg;
			break;
		case 'x':
			if (!strcmp(optarg, "PROXY"))
				o.xport = &PROXY_transport;
			else if (!strcmp(optarg, "HTTP"))
				o.xport = &HTTP1_transport;
			else
				usage();
			break;
		default:
			usage();
		}
	}
	if (optind != argc || o.listen.empty())
		usage();

	whr_start(o);
	printf("%s\nready\n", whr_dir.c_str());
	fflush(stdout);

	cli = QCLS_AddFd(whr_cls, 0, 1, stdin_closed, nullptr);
	QCHECK_NN(cli);
	cli->auth = 16;
	do
		i = QCLS_Poll(whr_cls, cli, -1);
	while (i == 0);

	// Worker threads run until the process ends; nothing is torn down
	// beyond what other programs could see.
	QCA_Shutdown();
	whr_rm_dir();
	_exit(0);
}
