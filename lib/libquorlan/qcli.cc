// CLI wire protocol: writing and reading one framed reply, and the SHA-256
// response to an authentication challenge.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qct.h"
#include "qsha256.h"
#include "qtim.h"

static const char qcli_err_hdr[] = "CLI communication error (hdr)";
static const char qcli_err_body[] = "CLI communication error (body)";

// Sends every byte of the vector. A signal or a full socket buffer may cut a
// gathered write short; a torn reply would desynchronise the peer, so the
// rest goes out until done or a real error. Returns the bytes written.
static size_t
qcli_writev_all(int fd, struct iovec *iov, int niov)
{
	size_t done = 0;
	ssize_t i;

	while (niov > 0) {
		if (iov->iov_len == 0) {
			iov++;
			niov--;
			continue;
		}
		i = writev(fd, iov, niov);
		if (i < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (i == 0)
			break;
		done += (size_t)i;
		while (niov > 0 && (size_t)i >= iov->iov_len) {
			i -= (ssize_t)iov->iov_len;
			iov++;
			niov--;
		}
		if (niov > 0) {
			iov->iov_base = (char *)iov->iov_base + i;
			iov->iov_len -= (size_t)i;
		}
	}
	return (done);
}

void
QCLI_ReplyHead(char *res, unsigned status, size_t len)
{
	int i;

	QCHECK(status >= 100);
	QCHECK(status <= 999);
	i = snprintf(res, CLI_LINE0_LEN + 1, "%-3d %-8zd\n", (int)status,
	    len);
	QCHECK(i == CLI_LINE0_LEN);
	QCHECK(strtoul(res + 3, NULL, 10) == len);
}

int
QCLI_WriteResult(int fd, unsigned status, const char *result)
{
	char res[CLI_LINE0_LEN + 1];	// status line and NUL
	struct iovec iov[3];
	char nl[2] = "\n";
	size_t len;

	QCHECK(status >= 100);
	QCHECK(status <= 999);
	QCHECK_NN(result);
	len = strlen(result);
	QCLI_ReplyHead(res, status, len);

	iov[0].iov_base = res;
	iov[0].iov_len = CLI_LINE0_LEN;
	iov[1].iov_base = const_cast<char *>(result);
	iov[1].iov_len = len;
	iov[2].iov_base = nl;
	iov[2].iov_len = 1;
	if (qcli_writev_all(fd, iov, 3) != CLI_LINE0_LEN + len + 1)
		return (1);
	return (0);
}

// Reads exactly len bytes, each wait for input limited to tmo seconds.
// The count read (short at end of file), or -1 with errno set.
static ssize_t
qcli_read_tmo(int fd, char *ptr, size_t len, double tmo)
{
	struct pollfd pfd;
	size_t got = 0;
	ssize_t i;
	int j, to;

	if (len == 0)
		return (0);
	to = QTIM_poll_tmo(tmo);
	while (got < len) {
		pfd.fd = fd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		j = poll(&pfd, 1, to);
		if (j < 0) {
			errno = EINTR;
			return (-1);
		}
		if (j == 0) {
			errno = ETIMEDOUT;
			return (-1);
		}
		i = read(fd, ptr + got, len - got);
		if (i < 0)
			return (i);
		if (i == 0)
			break;
		got += (size_t)i;
	}
	return ((ssize_t)got);
}

// The status line exactly as the writer makes it: three digits, a space,
// a length of digits padded with spaces to eight columns, a newline. Signs
// and other text are refused, so the length can never wrap.
static int
qcli_parse_hdr(const char *p, unsigned *status, size_t *len)
{
	size_t l = 0;
	int i;

	for (i = 0; i < 3; i++)
		if (!qct_is(p[i], QCT_CLS_DIGIT))
			return (-1);
	if (p[3] != ' ' || p[12] != '\n' || !qct_is(p[4], QCT_CLS_DIGIT))
		return (-1);
	for (i = 4; i < 12 && qct_is(p[i], QCT_CLS_DIGIT); i++)
		l = l * 10 + (size_t)(p[i] - '0');
	for (; i < 12; i++)
		if (p[i] != ' ')
			return (-1);
	*status = (unsigned)((p[0] - '0') * 100 + (p[1] - '0') * 10 +
	    (p[2] - '0'));
	*len = l;
	return (0);
}

int
QCLI_ReadResult(int fd, unsigned *status, char **ptr, double tmo)
{
	char res[CLI_LINE0_LEN];
	const char *err = qcli_err_hdr;
	char *p = NULL;
	unsigned u = 0;
	size_t len = 0;
	ssize_t i;

	if (ptr != NULL)
		*ptr = NULL;
	do {
		i = qcli_read_tmo(fd, res, CLI_LINE0_LEN, tmo);
		if (i != CLI_LINE0_LEN)
			break;
		if (qcli_parse_hdr(res, &u, &len))
			break;
		if (status != NULL)
			*status = u;
		err = qcli_err_body;
		p = static_cast<char *>(malloc(len + 1));
		if (p == NULL)
			break;
		i = qcli_read_tmo(fd, p, len + 1, tmo);
		if (i < 0 || (size_t)i != len + 1 || p[len] != '\n')
			break;
		p[len] = '\0';
		if (ptr != NULL)
			*ptr = p;
		else
			free(p);
		return (0);
	} while (0);

	free(p);
	if (status != NULL)
		*status = CLIS_COMMS;
	if (ptr != NULL) {
		*ptr = strdup(err);
		QCHECK_NN(*ptr);
	}
	return (CLIS_COMMS);
}

// Below the caller's frame lies what the hashing left on the stack (the
// message schedule, spilled registers): overwritten by a frame of this
// size, so that no process forked later copies it.
#define QCLI_STACK_SCRUB	16384

static void __attribute__((noinline))
qcli_scrub_stack(void)
{
	unsigned char pad[QCLI_STACK_SCRUB];

	explicit_bzero(pad, sizeof pad);
	// Keeps the frame from being folded away.
	__asm__ __volatile__("" : : "r"(pad) : "memory");
}

int
QCLI_AuthResponseMax(int S_fd, size_t max, const char *challenge,
    char *response)
{
	QSHA256Context ctx;
	unsigned char digest[QSHA256_LEN];
	unsigned char buf[4096];
	size_t got = 0;
	ssize_t n;
	int i, r = 0;

	QCHECK_NN(challenge);
	QCHECK_NN(response);
	QSHA256_Init(&ctx);
	QSHA256_Update(&ctx, challenge, 32);
	QSHA256_Update(&ctx, "\n", 1);
	// A read error ends the secret like end of file.
	while ((n = read(S_fd, buf, sizeof buf)) > 0) {
		if ((size_t)n > max - got) {
			r = -1;
			break;
		}
		got += (size_t)n;
		QSHA256_Update(&ctx, buf, (size_t)n);
	}
	if (r == 0) {
		QSHA256_Update(&ctx, challenge, 32);
		QSHA256_Update(&ctx, "\n", 1);
		QSHA256_Final(digest, &ctx);
		for (i = 0; i < QSHA256_LEN; i++)
			snprintf(response + 2 * i, 3, "%02x", digest[i]);
	}
	// The secret passed through all of these: a daemon forks processes
	// other users may read, with copies of its stack.
	explicit_bzero(buf, sizeof buf);
	explicit_bzero(&ctx, sizeof ctx);
	explicit_bzero(digest, sizeof digest);
	qcli_scrub_stack();
	return (r);
}

void
QCLI_AuthResponse(int S_fd, const char *challenge, char *response)
{
	(void)QCLI_AuthResponseMax(S_fd, SIZE_MAX, challenge, response);
}
