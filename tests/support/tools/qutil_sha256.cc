// qutil sha256: the SHA-256 of standard input, printed as sha256sum does, so
// tests can compare our digest with an independent program's.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "qas.h"
#include "qsha256.h"
#include "qutil.h"

static int
cmd_sha256(int argc, char **argv)
{
	QSHA256Context ctx;
	unsigned char dig[QSHA256_LEN];
	char *buf;
	ssize_t n;
	int i;

	(void)argv;
	if (argc != 1) {
		fprintf(stderr, "usage: qutil sha256 < file\n");
		return (2);
	}
	buf = static_cast<char *>(malloc(65536));
	QMISSING_NN(buf);
	QSHA256_Init(&ctx);
	for (;;) {
		n = read(STDIN_FILENO, buf, 65536);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			fprintf(stderr, "qutil sha256: read: %s\n", strerror(errno));
			free(buf);
			return (1);
		}
		if (n == 0)
			break;
		QSHA256_Update(&ctx, buf, (size_t)n);
	}
	free(buf);
	QSHA256_Final(dig, &ctx);
	for (i = 0; i < QSHA256_LEN; i++)
		printf("%02x", dig[i]);
	printf("\n");
	return (fflush(stdout) == 0 ? 0 : 1);
}

QUTIL_COMMAND("sha256", "< file", cmd_sha256);
