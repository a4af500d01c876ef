// HTTP/2 frames from a client: a worker runs in this process (pools,
// acceptor, the answer table in place of a program) and each input is the
// byte stream after the preface on a connection of its own. The client
// then stops sending and reads to the end: the session must end, and once
// it has, no request-body ring may be left.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/worker_harness.h"

#include "qhttp.h"
#include "qtim.h"

namespace {

const char PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string fz_path;
std::atomic<long> fz_rings;
std::atomic<long> fz_ended;
// Told each time a session has ended.
std::mutex fz_mtx;
std::condition_variable fz_cv;

} // namespace

extern "C" struct stv_buffer *__real_STV_AllocBuf(struct worker *,
    struct stevedore *, size_t);
extern "C" void __real_STV_FreeBuf(struct worker *, struct stv_buffer **);
extern "C" void __real_SES_Delete(struct sess *, const struct stream_close *,
    qtim_real);

extern "C" struct stv_buffer *
__wrap_STV_AllocBuf(struct worker *wrk, struct stevedore *stv, size_t size)
{
	struct stv_buffer *b = __real_STV_AllocBuf(wrk, stv, size);

	if (b != NULL)
		fz_rings++;
	return (b);
}

extern "C" void
__wrap_STV_FreeBuf(struct worker *wrk, struct stv_buffer **pbuf)
{
	if (*pbuf != NULL)
		fz_rings--;
	__real_STV_FreeBuf(wrk, pbuf);
}

extern "C" void
__wrap_SES_Delete(struct sess *sp, const struct stream_close *reason,
    qtim_real now)
{
	__real_SES_Delete(sp, reason, now);
	{
		std::lock_guard<std::mutex> lk(fz_mtx);
		fz_ended++;
	}
	fz_cv.notify_all();
}

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
	whr_opts o;
	std::string out;

	(void)argc;
	(void)argv;
	signal(SIGPIPE, SIG_IGN);
	HTTP_Init();
	o.listen.push_back("@/h2");
	o.params.push_back({"feature", "+http2"});
	o.params.push_back({"thread_pool_max", "200"});
	// A stream held by a closed window gives up soon.
	o.params.push_back({"h2_window_timeout", "1"});
	whr_start(o);
	QCHECK(whr_cli("start", &out) == 200);
	fz_path = whr_dir + "/h2";
	return (0);
}

static int
fz_connect(void)
{
	struct sockaddr_un sun;
	int fd;

	memset(&sun, 0, sizeof sun);
	sun.sun_family = AF_UNIX;
	QCHECK(fz_path.size() < sizeof sun.sun_path);
	strcpy(sun.sun_path, fz_path.c_str());
	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	QCHECK(fd >= 0);
	QCHECK(connect(fd, (struct sockaddr *)&sun, sizeof sun) == 0);
	return (fd);
}

static void
fz_send(int fd, const void *p, size_t len)
{
	const char *b = static_cast<const char *>(p);

	while (len > 0) {
		ssize_t n = write(fd, b, len);
		// The server may close before taking everything.
		if (n <= 0)
			return;
		b += n;
		len -= (size_t)n;
	}
}

// Reads to the end of the connection; a minute of silence is a hang.
static void
fz_drain(int fd)
{
	char buf[16384];

	while (true) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int r;

		// libFuzzer's own timer (-timeout) interrupts the wait.
		do
			r = poll(&pfd, 1, 60000);
		while (r < 0 && errno == EINTR);
		QCHECK(r == 1);
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return;
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	long ended = fz_ended.load();
	int fd;

	fd = fz_connect();
	fz_send(fd, PREFACE, sizeof PREFACE - 1);
	fz_send(fd, data, size);
	(void)shutdown(fd, SHUT_WR);
	fz_drain(fd);
	(void)close(fd);

	// The close can reach us before the session's last clean-up step.
	{
		std::unique_lock<std::mutex> lk(fz_mtx);
		(void)fz_cv.wait_for(lk, std::chrono::seconds(60),
		    [ended] { return (fz_ended.load() != ended); });
	}
	QCHECK(fz_ended.load() == ended + 1);
	QCHECK(fz_rings.load() == 0);
	return (0);
}
