// Backend requests and response heads: requests sent to a recording backend
// in Python, which reads them as HTTP/1 and recomputes their digests from
// the key file; two hops in process, the second reading the first's output
// as its client request; resends; the receive-status and body-framing
// tables over socket pairs.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "http1/http1_defence_priv.h"
#include "http1_fixture.h"
#include "q1f.h"
#include "q1l.h"
#include "qbo.h"
#include "qfp.h"
#include "qobj.h"
#include "qrb.h"
#include "qrcd.h"
#include "qreq.h"
#include "qses.h"

#include "support/test_wait.h"

// Sends backend requests and reads response heads over real sockets, then compares bytes,
// counters, close reasons and log texts with literal expectations. An fctx holds one fetch: conn
// or pair gives it a socket, then send, fetch and body run in that order. The recorder child
// reports each request as one line, which seen parses and decodes, and next_hop turns such
// recorded bytes into the client request of a second fctx. The wrapped functions take their
// behaviour from the globals src_now, push_fail and forced, which Q1b resets before each test. A
// body_src must therefore outlive the send that reads it.
extern char **environ;

// Registered during static initialisation, so it is in place before the tests run, and googletest
// owns the object. SendFailures depends on it: a write to the closed peer must return EPIPE
// instead of raising a deadly SIGPIPE.
static auto *h1_env = ::testing::AddGlobalTestEnvironment(new H1Env);

/*--------------------------------------------------------------------
 * Seams, bound at link time with --wrap: the client body and the stored
 * body as sources of pieces, a fetch-processor chain that really pushes,
 * and a receive loop that can be made to answer any status.
 */

namespace {

// The pieces go to the iterating function in order, each with the same flags. The count in fail_at
// starts at zero and the failure comes before that piece is delivered: with three pieces and
// fail_at 2, two arrive and the third is replaced by the error in err. The default of -1 matches
// no index.
struct body_src {
	std::vector<std::string>	pieces;
	unsigned			flags = 1;
	int				fail_at = -1;	// piece that fails
	int				err = ECONNRESET;
};

// Not owned; it points at a body_src on the running test's stack. It must be set before a send
// whose body comes from the pieces, and the two-hop tests clear it on purpose so that the second
// hop has to use its connection reader.
body_src *src_now;
bool push_fail;
// Owns the entries that the push wrapper makes, while the chains hold plain pointers to them. They
// stay alive until TearDown, after the fctx objects local to the test body are gone.
std::vector<std::unique_ptr<struct qfp_entry>> entries;

// While on is set, the receive loop is skipped and the fetch sees these bytes and this status.
// That reaches statuses which are hard to provoke with a peer on a socket.
struct forced_rx {
	bool			on = false;
	enum htc_status_e	hs = HTC_S_COMPLETE;
	std::string		bytes;
} forced;

}  // namespace

extern "C" {
// With --wrap, the linker sends calls of a symbol to its __wrap_ name and resolves the __real_
// name to the original definition. C linkage keeps both names unmangled, which that matching
// needs.
ssize_t __real_QRB_Iterate(struct worker *, struct qsl_log *, struct req *,
    objiterate_f *, void *);
struct qfp_entry *__real_QFP_Push(struct qfp_ctx *, const struct qfp *);
enum htc_status_e __real_HTC_RxStuff(struct http_conn *, htc_complete_f *,
    qtim_real *, qtim_real *, qtim_real, qtim_real, qtim_dur, int);

ssize_t __wrap_QRB_Iterate(struct worker *, struct qsl_log *, struct req *,
    objiterate_f *, void *);
int __wrap_ObjIterate(struct worker *, struct objcore *, void *,
    objiterate_f *, int);
struct qfp_entry *__wrap_QFP_Push(struct qfp_ctx *, const struct qfp *);
enum htc_status_e __wrap_HTC_RxStuff(struct http_conn *, htc_complete_f *,
    qtim_real *, qtim_real *, qtim_real, qtim_real, qtim_dur, int);
}

// Feeds the test's pieces, or, when the request has a reader on its chain,
// the body that reader pulls off its connection.
static ssize_t
feed(struct req *req, objiterate_f *func, void *priv)
{
	ssize_t total = 0;

	// A second hop takes this branch: next_hop::take has Q1F_Setup_Fetch put a reader on the
	// request's chain, so the body comes from the first hop's bytes and not from src_now. A stored
	// body passes no request and therefore goes straight to the pieces.
	if (req != nullptr && req->qfc != nullptr &&
	    !QTAILQ_EMPTY(&req->qfc->qfp)) {
		struct qfp_entry *e = QTAILQ_FIRST(&req->qfc->qfp);
		// Smaller than the bodies of the two-hop tests, so the sender gets them in several calls:
		// 1000 bytes take at least ten pulls.
		std::vector<char> buf(100);
		while (1) {
			// Goes in as the room in the buffer and comes back as the number of bytes read, so it
			// has to be set again for every pull.
			ssize_t l = (ssize_t)buf.size();
			enum qfp_status st = e->qfp->pull(req->qfc, e,
			    buf.data(), &l);
			if (st == QFP_ERROR) {
				req->req_body_status = BS_ERROR;
				errno = EIO;
				return (-1);
			}
			// Bytes are passed on before the status is tested for the end, since the last pull may
			// return data together with QFP_END. An empty pull makes no call.
			if (l > 0 && func(priv, 1, buf.data(), l) != 0)
				return (-1);
			total += l;
			if (st == QFP_END)
				return (total);
		}
	}
	EXPECT_NE(nullptr, src_now);
	for (size_t i = 0; i < src_now->pieces.size(); i++) {
		if ((int)i == src_now->fail_at) {
			if (req != nullptr)
				req->req_body_status = BS_ERROR;
			// Set last, just before returning, because the sender's log text is built from errno:
			// SendFailures expects the number and message of err in it.
			errno = src_now->err;
			return (-1);
		}
		const std::string &p = src_now->pieces[i];
		if (func(priv, src_now->flags, p.data(), (ssize_t)p.size()))
			return (-1);
		total += (ssize_t)p.size();
	}
	return (total);
}

ssize_t
__wrap_QRB_Iterate(struct worker *, struct qsl_log *, struct req *req,
    objiterate_f *func, void *priv)
{
	return (feed(req, func, priv));
}

int
__wrap_ObjIterate(struct worker *, struct objcore *, void *priv,
    objiterate_f *func, int)
{
	// Turns the byte count into plain success or failure, as a positive total would read as an
	// error to a caller testing for nonzero.
	return (feed(nullptr, func, priv) < 0 ? -1 : 0);
}

struct qfp_entry *
__wrap_QFP_Push(struct qfp_ctx *qc, const struct qfp *qfp)
{
	// As an exhausted workspace does: no entry, and the chain failed.
	if (push_fail) {
		(void)QFP_Error(qc, "Workspace overflow");
		return (nullptr);
	}
	entries.emplace_back(new struct qfp_entry);
	struct qfp_entry *e = entries.back().get();
	// Plain new leaves the fields of such a struct uninitialised, so they are cleared before the
	// magic and the processor are set.
	memset(e, 0, sizeof *e);
	e->magic = QFP_ENTRY_MAGIC;
	e->qfp = qfp;
	// The newest entry goes to the front, which is why feed and fctx::body take the first entry of
	// a chain as the reader to pull from.
	QTAILQ_INSERT_HEAD(&qc->qfp, e, list);
	return (e);
}

enum htc_status_e
__wrap_HTC_RxStuff(struct http_conn *htc, htc_complete_f *func,
    qtim_real *t1, qtim_real *t2, qtim_real ti, qtim_real tn, qtim_dur td,
    int maxbytes)
{
	if (!forced.on)
		return (__real_HTC_RxStuff(htc, func, t1, t2, ti, tn, td,
		    maxbytes));
	// There is no length check here, so a row's forced bytes have to fit the receive buffer; the
	// longest in use is three bytes.
	memcpy(htc->rxbuf_b, forced.bytes.data(), forced.bytes.size());
	htc->rxbuf_e = htc->rxbuf_b + forced.bytes.size();
	// Ends the reservation and keeps none of the bytes, since ReceiveStatusTable asserts that the
	// workspace is not reserved after a failed fetch. rxbuf_e still marks how much came, 3 for the
	// row with "xyz", which is the header byte count that row expects.
	WS_ReleaseP(htc->ws, htc->rxbuf_b);
	return (forced.hs);
}

namespace {

std::string
unhex(const char *h)
{
	std::string s;
	for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2)
		s.push_back((char)std::stoi(std::string(h + i, 2), nullptr,
		    16));
	return (s);
}

/*--------------------------------------------------------------------
 * The Python backend: one JSON line per request it read.
 */
class recorder {
public:
	pid_t		pid = -1;
	int		out = -1;
	int		in = -1;
	int		port = 0;
	std::string	buf;

	explicit recorder(std::vector<std::string> modes = {}) {
		// Its standard input ends with this process, and so does it,
		// whatever way the test ends.
		int p[2], q[2];
		// Close-on-exec keeps the child from inheriting the pipe ends under their own numbers; the
		// copies made by dup2 on 0 and 1 survive the exec. Were the child to hold the write end of
		// its own standard input, it would not see that input end.
		EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
		EXPECT_EQ(0, pipe2(q, O_CLOEXEC));
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, p[1], 1);
		posix_spawn_file_actions_adddup2(&fa, q[0], 0);
		std::string script = std::string(QUORLAN_SOURCE_DIR) +
		    "/tests/quorland/http1/backend_rec.py";
		std::vector<std::string> args = { "python3", script,
		    qrcd_key_path };
		// Done before the pointers are collected below: inserting can move the strings, and argv
		// would then point at freed storage.
		args.insert(args.end(), modes.begin(), modes.end());
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		EXPECT_EQ(0, posix_spawnp(&pid, "python3", &fa, nullptr,
		    argv.data(), environ));
		posix_spawn_file_actions_destroy(&fa);
		// The parent drops the child's ends. If it kept this write end open, reading out would not
		// report end of file when the child dies, and line would wait for its full timeout instead
		// of returning "<gone>".
		close(p[1]);
		close(q[0]);
		out = p[0];
		in = q[1];
		// The constructor waits here until the child has reported its port, so connect can be
		// called as soon as the recorder exists. From "PORT 40123" the text after the first five
		// characters is converted, giving 40123.
		std::string l = line();
		EXPECT_EQ(0u, l.rfind("PORT ", 0)) << l;
		port = atoi(l.c_str() + 5);
	}
	~recorder() {
		// kill with -1 signals every process the caller may signal, so the initial value of pid
		// must not get there. The waitpid that follows reaps the child, so repeated recorders
		// leave no zombies.
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
		close(out);
		close(in);
	}

	// One read may bring part of a line or several lines, so whatever follows the newline stays in
	// buf for the next call. The time limit applies to each wait and not to the line as a whole.
	// The two error texts are not JSON, so seen fails its check and prints them.
	std::string line() {
		size_t nl;
		while ((nl = buf.find('\n')) == std::string::npos) {
			struct pollfd pfd = { out, POLLIN, 0 };
			if (poll(&pfd, 1, (int)(TEST_WAIT_MIN * 1000)) != 1)
				return ("<no answer>");
			char b[4096];
			ssize_t n = read(out, b, sizeof b);
			if (n <= 0)
				return ("<gone>");
			buf.append(b, (size_t)n);
		}
		std::string l = buf.substr(0, nl);
		buf.erase(0, nl + 1);
		return (l);
	}

	// The caller owns the returned descriptor and in these tests hands it to fctx::conn, which
	// closes it. The system call needs its leading colons because this member hides it.
	int connect() {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sa;
		memset(&sa, 0, sizeof sa);
		sa.sin_family = AF_INET;
		sa.sin_port = htons((uint16_t)port);
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(0, ::connect(fd, (struct sockaddr *)&sa, sizeof sa));
		return (fd);
	}
};

// One request as the backend read it.
struct seen {
	// Owned tree, freed in the destructor. Copying is deleted since two objects would free the
	// same tree.
	cJSON *j = nullptr;

	explicit seen(const std::string &l) : j(cJSON_Parse(l.c_str())) {
		EXPECT_NE(nullptr, j) << l;
	}
	~seen() { cJSON_Delete(j); }
	seen(const seen &) = delete;
	seen &operator=(const seen &) = delete;

	std::string str(const char *n) const {
		cJSON *i = cJSON_GetObjectItemCaseSensitive(j, n);
		return (cJSON_IsString(i) ? i->valuestring : "<none>");
	}
	// Bytes travel as hex because JSON text cannot carry arbitrary ones, and the test bodies
	// contain zero bytes and values above 127.
	std::string head() const { return (unhex(str("head_hex").c_str())); }
	std::string raw_body() const {
		return (unhex(str("raw_body_hex").c_str()));
	}
	std::string body() const { return (unhex(str("body_hex").c_str())); }
	std::string trailer_want() const {
		return (unhex(str("trailer_want_hex").c_str()));
	}
	std::vector<int> chunks() const {
		std::vector<int> v;
		cJSON *i;
		cJSON_ArrayForEach(i, cJSON_GetObjectItem(j, "chunks"))
			v.push_back(i->valueint);
		return (v);
	}
	// The name is compared with its case, and the first match wins. Each element of the array is a
	// pair of name and value.
	std::string hdr(const std::string &name) const {
		cJSON *i;
		cJSON_ArrayForEach(i, cJSON_GetObjectItem(j, "headers")) {
			if (name == cJSON_GetArrayItem(i, 0)->valuestring)
				return (cJSON_GetArrayItem(i, 1)->valuestring);
		}
		return ("<none>");
	}
};

/*--------------------------------------------------------------------
 * One fetch context with its messages, connection, worker and log.
 */
struct fctx {
	// The structs below point into these buffers and at each other: htc.rfd is the address of fd,
	// bo.htc that of htc. An fctx therefore has to stay where it was constructed and must not be
	// copied or moved.
	std::vector<char>	wsmem = std::vector<char>(64 * 1024);
	std::vector<char>	wrkmem = std::vector<char>(64 * 1024);
	std::vector<char>	qslmem = std::vector<char>(256 * 1024);
	std::vector<char>	bereq_blk, beresp_blk;
	struct rerazad		bo;
	struct http_conn	htc;
	struct worker		wrk;
	struct QSC_main_wrk	stats;
	struct qfp_ctx		qfc;
	struct req		req;
	struct qfp_ctx		req_qfc;
	// No connection yet when -1. The connection reads it through htc.rfd, so conn can swap the
	// socket between two sends without touching htc.
	int			fd = -1;
	uint64_t		hdrbytes = 0;
	uint64_t		bodybytes = 0;

	// body: the client request's body status, or null for none attached
	fctx(const char *method, const char *url,
	    const std::vector<std::string> &hdrs,
	    const struct body_status *body) {
		memset(&bo, 0, sizeof bo);
		memset(&htc, 0, sizeof htc);
		memset(&wrk, 0, sizeof wrk);
		memset(&stats, 0, sizeof stats);
		memset(&qfc, 0, sizeof qfc);
		memset(&req, 0, sizeof req);
		memset(&req_qfc, 0, sizeof req_qfc);
		bo.magic = RERAZAD_MAGIC;
		WS_Init(bo.ws, "bo", wsmem.data(), (unsigned)wsmem.size());
		QSL_Setup(bo.qsl, qslmem.data(), qslmem.size());
		bo.qsl->wid.qxid = 1002 | QXID_BACKENDMARKER;
		bereq_blk.resize(HTTP_estimate(40));
		bo.bereq = HTTP_create(bereq_blk.data(), 40,
		    (unsigned)bereq_blk.size());
		HTTP_Setup(bo.bereq, bo.ws, bo.qsl, SLT_BereqMethod);
		beresp_blk.resize(HTTP_estimate(40));
		bo.beresp = HTTP_create(beresp_blk.data(), 40,
		    (unsigned)beresp_blk.size());
		HTTP_Setup(bo.beresp, bo.ws, bo.qsl, SLT_BerespProtocol);
		// The request line is put straight into its slots, and protover is set to agree with the
		// protocol text because no parser has run to fill it in.
		http_SetH(bo.bereq, HTTP_HDR_METHOD, method);
		http_SetH(bo.bereq, HTTP_HDR_URL, url);
		http_SetH(bo.bereq, HTTP_HDR_PROTO, "HTTP/1.1");
		bo.bereq->protover = 11;
		for (auto &h : hdrs)
			http_PrintfHeader(bo.bereq, "%s", h.c_str());

		htc.magic = HTTP_CONN_MAGIC;
		htc.doclose = SC_NULL;
		htc.rfd = &fd;
		htc.first_byte_timeout = 5;
		htc.between_bytes_timeout = 5;
		bo.htc = &htc;

		wrk.magic = WORKER_MAGIC;
		wrk.stats = &stats;
		WS_Init(wrk.aws, "wrk", wrkmem.data(), (unsigned)wrkmem.size());
		bo.wrk = &wrk;

		qfc.magic = QFP_CTX_MAGIC;
		qfc.wrk = &wrk;
		qfc.resp = bo.beresp;
		QTAILQ_INIT(&qfc.qfp);
		bo.qfc = &qfc;

		req.magic = REQ_MAGIC;
		req.req_body_status = body;
		req.doclose = SC_NULL;
		req_qfc.magic = QFP_CTX_MAGIC;
		req_qfc.wrk = &wrk;
		QTAILQ_INIT(&req_qfc.qfp);
		req.qfc = &req_qfc;
		// The embedded request is always prepared but attached only when the test gives a body
		// status. Without one the fetch has no client request, as for a GET or a stored body.
		bo.req = body != nullptr ? &req : nullptr;
		// NAN stands for a time not taken yet; the first test checks that a send has replaced it
		// in t_first.
		bo.t_first = NAN;
		bo.t_prev = NAN;
	}
	~fctx() {
		// Runs while the workspace and log buffers still exist, since members are destroyed after
		// the destructor's body.
		QRCD_Free(&bo);
		if (fd >= 0)
			close(fd);
	}

	// Takes ownership of the descriptor and closes the one held before, so a resend drops its dead
	// connection just by connecting again.
	void conn(int f) {
		if (fd >= 0)
			close(fd);
		fd = f;
	}
	// Gives the fetch one end of a socket pair with both receive times
	// set; returns the backend's end.
	int pair(double timeout) {
		int sv[2];
		QCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
		conn(sv[0]);
		htc.first_byte_timeout = timeout;
		htc.between_bytes_timeout = timeout;
		return (sv[1]);
	}
	int send() { return (Q1F_SendReq(&wrk, &bo, &hdrbytes, &bodybytes)); }
	int fetch() {
		return (Q1F_FetchRespHdr(&bo,
		    QTIM_real() + htc.first_byte_timeout));
	}
	int fetch_by(qtim_real deadline) {
		return (Q1F_FetchRespHdr(&bo, deadline));
	}

	// The response body through the reader the head pushed.
	std::string body() {
		std::string s;
		EXPECT_FALSE(QTAILQ_EMPTY(&qfc.qfp));
		if (QTAILQ_EMPTY(&qfc.qfp))
			return (s);
		struct qfp_entry *e = QTAILQ_FIRST(&qfc.qfp);
		// Three bytes on purpose: the reader has to carry its position across pulls and chunk
		// edges. The chunks "hello" and "abc" need at least three pulls to come back as
		// "helloabc". The loop limit ends the test even if a reader keeps returning nothing.
		char buf[3];
		for (int n = 0; n < 10000; n++) {
			ssize_t l = sizeof buf;
			enum qfp_status st = e->qfp->pull(&qfc, e, buf, &l);
			// Appended before the status is looked at, so bytes that arrive together with an end
			// or an error are kept. The "<error>" suffix then makes the comparison fail and shows
			// how far the body got.
			s.append(buf, (size_t)l);
			if (st == QFP_ERROR)
				return (s + "<error>");
			if (st == QFP_END)
				break;
		}
		return (s);
	}

	std::vector<std::string> texts(unsigned tag) {
		std::vector<std::string> v;
		// Walks the unflushed records from the start of the buffer and leaves them in place,
		// whereas H1::Records empties the log. The texts of several tags can thus be asked for
		// after one send. The terminating zero byte is cut off so that the texts compare with
		// literals.
		for (uint32_t *p = bo.qsl->wlb; p < bo.qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p))) {
			std::string s(QSL_DATA(p), QSL_LEN(p));
			if (!s.empty() && s.back() == '\0')
				s.pop_back();
			if (QSL_TAG(p) == tag)
				v.push_back(s);
		}
		return (v);
	}
	void clear_log() {
		bo.qsl->wlp = bo.qsl->wlb;
		bo.qsl->wlr = 0;
	}
	std::string get(hdr_t h) const {
		const char *p;
		return (http_GetHdr(bo.bereq, h, &p) ? std::string(p) :
		    std::string("<none>"));
	}
};

const std::string CRLF = "\r\n";

std::string
py_record_mac(const seen &s)
{
	return (s.str("record_mac"));
}

}  // namespace

// The base SetUp has to come first: it installs the parameter block and the counters that building
// and running an fctx depend on. The seams are reset on both sides of a test, so a test that stops
// at a failed assertion cannot leave a forced status or a dangling source to the next one.
class Q1b : public H1 {
protected:
	void SetUp() override {
		H1::SetUp();
		src_now = nullptr;
		push_fail = false;
		forced = forced_rx();
	}
	void TearDown() override {
		entries.clear();
		src_now = nullptr;
		forced = forced_rx();
		H1::TearDown();
	}
};

/*--------------------------------------------------------------------
 * Sending
 */

TEST_F(Q1b, RequestWithoutBodyGoldenBytesAndResponse)
{
	recorder rec;
	fctx f("GET", "/x?y=1", { "Host: b.example", "Accept: */*" },
	    nullptr);
	f.conn(rec.connect());
	// Taken before the send so that the comparison after it shows that the writer gave back what
	// it took from the worker's workspace.
	uintptr_t snap = WS_Snapshot(f.wrk.aws);
	ASSERT_EQ(0, f.send());
	seen s(rec.line());
	const std::string record =
	    "{\"hostnames\":[\"b.example\"],\"urls\":[\"/x?y=1\"],"
	    "\"body_len\":\"0\"}";
	std::string mac = py_record_mac(s);
	ASSERT_EQ(64u, mac.size());
	const std::string want = "GET /x?y=1 HTTP/1.1\r\n"
	    "Host: b.example\r\nAccept: */*\r\n"
	    "X-HRS-defense: " + record + CRLF +
	    "X-HRS-defense-hmac: " + mac + CRLF + CRLF;
	EXPECT_EQ(want, s.head());
	EXPECT_EQ("none", s.str("framing"));
	EXPECT_EQ(want.size(), f.hdrbytes);
	EXPECT_EQ(0u, f.bodybytes);
	EXPECT_EQ(SC_NULL, f.htc.doclose);
	EXPECT_EQ(nullptr, f.bo.no_retry);
	EXPECT_EQ(nullptr, f.bo.do_chunked_global);
	auto ts = f.texts(SLT_Timestamp);
	ASSERT_EQ(1u, ts.size());
	EXPECT_EQ(0u, ts[0].rfind("Bereq: ", 0)) << ts[0];
	EXPECT_FALSE(isnan(f.bo.t_first));
	EXPECT_TRUE(f.texts(SLT_FetchError).empty());
	// The worker's workspace is whole again once the writer closed.
	EXPECT_EQ(nullptr, f.wrk.q1l);
	EXPECT_EQ(snap, WS_Snapshot(f.wrk.aws));

	// The response head over the same connection, and its body.
	uint64_t before = QSC_C_main->backend_req;
	// The counter is read after the send and before this call, so the step of one belongs to the
	// receiving of the head.
	ASSERT_EQ(0, f.fetch());
	EXPECT_EQ(before + 1, QSC_C_main->backend_req);
	EXPECT_EQ(200, f.bo.beresp->status);
	EXPECT_EQ(BS_LENGTH, f.htc.body_status);
	EXPECT_EQ(1u, f.stats.fetch_length);
	EXPECT_EQ(SC_NULL, f.htc.doclose);
	// 17 bytes of status line, 19 of Content-Length and 2 for the blank line make 38; the two body
	// bytes behind them must not be counted.
	EXPECT_EQ(strlen("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"),
	    f.bo.acct.beresp_hdrbytes);
	EXPECT_EQ("ok", f.body());
}

TEST_F(Q1b, KnownLengthBodies)
{
	// A client body in pieces, with and without a flush per piece, and
	// a stored body: the head carries the length, the body goes as is.
	std::string body;
	// Since 7 is odd, each run of 256 bytes holds every byte value once, zero, CR and LF among
	// them, so a sender that treated the body as text would be caught.
	for (int i = 0; i < 1000; i++)
		body.push_back((char)(i * 7));
	// A body read off the client's connection is gone once sent, so the send must record why a
	// retry is ruled out. A cached or a stored body can be read again and leaves no_retry null.
	struct {
		const struct body_status *bs;
		bool stored;
		unsigned flags;
		const char *no_retry;
	} rows[] = {
		{ BS_LENGTH, false, 1, "req.body not cached" },
		{ BS_LENGTH, false, 0, "req.body not cached" },
		{ BS_CACHED, false, 1, nullptr },
		{ nullptr, true, 0, nullptr },
	};
	recorder rec;
	for (auto &r : rows) {
		body_src src;
		src.pieces = { body.substr(0, 1), body.substr(1, 500),
		    body.substr(501) };
		src.flags = r.flags;
		src_now = &src;
		fctx f("POST", "/up", { "Host: b.example",
		    "Content-Length: 1000" }, r.bs);
		struct objcore oc;
		// Only the magic is set, because the wrapped ObjIterate ignores the object and takes the
		// bytes from src_now.
		memset(&oc, 0, sizeof oc);
		oc.magic = OBJCORE_MAGIC;
		if (r.stored)
			f.bo.bereq_body = &oc;
		f.conn(rec.connect());
		ASSERT_EQ(0, f.send());
		seen s(rec.line());
		std::string mac = py_record_mac(s);
		const std::string want = "POST /up HTTP/1.1\r\n"
		    "Host: b.example\r\nContent-Length: 1000\r\n"
		    "X-HRS-defense: {\"hostnames\":[\"b.example\"],"
		    "\"urls\":[\"/up\"],\"body_len\":\"1000\"}\r\n"
		    "X-HRS-defense-hmac: " + mac + CRLF + CRLF;
		EXPECT_EQ(want, s.head());
		EXPECT_EQ(body, s.raw_body());
		EXPECT_EQ(want.size(), f.hdrbytes);
		EXPECT_EQ(1000u, f.bodybytes);
		// Both sides go through "<null>" because a std::string must not be built from a null
		// pointer.
		EXPECT_EQ(r.no_retry == nullptr ? std::string("<null>") :
		    r.no_retry, f.bo.no_retry == nullptr ?
		    std::string("<null>") : f.bo.no_retry);
		ASSERT_EQ(0, f.fetch());
		EXPECT_EQ("ok", f.body());
	}
}

// The head leaves before the length is known, so its record has no body_len and no digest header
// follows it. The digest travels in a trailer of 163 bytes, sent as the last data chunk: 10 and
// 163 make the 173 bytes of decoded body, and 163 is a3 in hex, the size on that chunk.
TEST_F(Q1b, ChunkedTenByteBodyLeavesAs173Bytes)
{
	recorder rec;
	body_src src;
	src.pieces = { "01234", "56789" };
	src_now = &src;
	fctx f("POST", "/c", { "Host: c.example" }, BS_CHUNKED);
	f.conn(rec.connect());
	ASSERT_EQ(0, f.send());
	seen s(rec.line());
	const std::string want = "POST /c HTTP/1.1\r\nHost: c.example\r\n"
	    "Transfer-Encoding: chunked\r\n"
	    "X-HRS-defense: {\"hostnames\":[\"c.example\"],"
	    "\"urls\":[\"/c\"]}\r\n\r\n";
	EXPECT_EQ(want, s.head());
	EXPECT_EQ("<none>", s.hdr("X-HRS-defense-hmac"));
	std::string t = s.trailer_want();
	ASSERT_EQ(163u, t.size());
	EXPECT_EQ("0123456789" + t, s.body());
	// Each piece went with its flush; the trailer leaves on its own
	// with the last chunk.
	EXPECT_EQ("005\r\n01234\r\n005\r\n56789\r\n00a3\r\n" + t +
	    "\r\n0\r\n\r\n", s.raw_body());
	EXPECT_EQ((std::vector<int>{ 5, 5, 163, 0 }), s.chunks());
	EXPECT_EQ(want.size(), f.hdrbytes);
	// Framing counts as body here: two pieces of 12 bytes, the trailer chunk of 171 and the
	// closing 5 make 200, while a body of known length counts just its own bytes.
	EXPECT_EQ(s.raw_body().size(), f.bodybytes);
	EXPECT_STREQ("req.body not cached", f.bo.no_retry);
	ASSERT_EQ(0, f.fetch());
	EXPECT_EQ("ok", f.body());
}

namespace {

// The next hop: A's output, read off a socket pair, is its client request.
struct next_hop {
	std::vector<char>	rxmem = std::vector<char>(64 * 1024);
	std::vector<char>	blk;
	struct ws		rxws[1];
	struct http_conn	rxhtc;
	struct http		*in = nullptr;
	int			sv[2] = { -1, -1 };

	// Dissects the head in `wire`, leaves the body half as pipelined
	// bytes and half on the socket, and sets up f's backend request and
	// client body from it.
	void take(const std::string &wire, fctx &f, size_t split) {
		// A failed assertion returns from take and not from the calling test. The socket pair
		// plays the client connection: the fetch reads from sv[0], and what does not fit the split
		// is written to sv[1].
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		WS_Init(rxws, "rx", rxmem.data(), (unsigned)rxmem.size());
		memset(&rxhtc, 0, sizeof rxhtc);
		rxhtc.magic = HTTP_CONN_MAGIC;
		rxhtc.rfd = &sv[0];
		rxhtc.doclose = SC_NULL;
		size_t hl = wire.find("\r\n\r\n") + 4;
		// The split counts body bytes that arrived along with the head. With a body of 1000, a
		// split of 999 leaves one byte for the socket; a split beyond the end is cut to the size
		// of the wire.
		size_t cut = std::min(wire.size(), hl + split);
		HTC_RxInit(&rxhtc, rxws);
		memcpy(rxhtc.rxbuf_b, wire.data(), cut);
		rxhtc.rxbuf_e = rxhtc.rxbuf_b + cut;
		ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(&rxhtc));
		// Keeps the received bytes in the workspace. The header slots filled below and the
		// pipelined part of the body point into them.
		WS_ReleaseP(rxws, rxhtc.rxbuf_e);
		blk.resize(HTTP_estimate(40));
		in = HTTP_create(blk.data(), 40, (unsigned)blk.size());
		HTTP_Setup(in, rxws, nullptr, SLT_ReqMethod);
		ASSERT_EQ(0, HTTP1_DissectRequest(&rxhtc, in));
		std::string rest = wire.substr(cut);
		ASSERT_EQ((ssize_t)rest.size(),
		    write(sv[1], rest.data(), rest.size()));
		// The body is written before anything reads it, which works because these bodies are small
		// enough for the socket's buffer. Closing the writing side lets a reader that asks for too
		// much see an end and not block.
		shutdown(sv[1], SHUT_WR);

		// What the backend request keeps of the client's: all but
		// the hop's own framing, which the sender decides anew.
		for (unsigned u = HTTP_HDR_FIRST; u < in->nhd; u++) {
			std::string h(in->hd[u].b, in->hd[u].e);
			if (h.rfind("Transfer-Encoding:", 0) != 0)
				http_PrintfHeader(f.bo.bereq, "%s", h.c_str());
		}
		f.req.req_body_status = rxhtc.body_status;
		// Puts the body reader on the request's own chain, where feed finds it when the send asks
		// for the client body. The dissected body status has to be known first, as it decides how
		// the body is read.
		ASSERT_EQ(0, Q1F_Setup_Fetch(&f.req_qfc, &rxhtc));
	}
	~next_hop() {
		close(sv[0]);
		close(sv[1]);
	}
};

}  // namespace

TEST_F(Q1b, TwoHopsKnownLength)
{
	std::string body;
	for (int i = 0; i < 1000; i++)
		body.push_back((char)(i * 13 + 1));
	recorder rec;
	body_src src;
	src.pieces = { body };
	src_now = &src;
	fctx a("PUT", "/first", { "Host: a.example", "Content-Length: 1000" },
	    BS_LENGTH);
	a.conn(rec.connect());
	ASSERT_EQ(0, a.send());
	seen sa(rec.line());
	src_now = nullptr;

	// The splits put the whole body on the socket, one byte in the buffer, one byte on the socket,
	// and the whole body in the buffer.
	for (size_t split : { 0, 1, 999, 1000 }) {
		fctx b("PUT", "/second", {}, BS_LENGTH);
		next_hop nh;
		nh.take(sa.head() + sa.raw_body(), b, split);
		b.conn(rec.connect());
		ASSERT_EQ(0, b.send()) << split;
		seen sb(rec.line());
		std::string mac = py_record_mac(sb);
		// b starts without headers, so its Host is the one forwarded from the first hop. That is
		// why a.example is listed twice, once for each hop, while the URLs differ and show the
		// order of the hops.
		EXPECT_EQ("PUT /second HTTP/1.1\r\nHost: a.example\r\n"
		    "Content-Length: 1000\r\n"
		    "X-HRS-defense: {\"hostnames\":[\"a.example\","
		    "\"a.example\"],\"urls\":[\"/first\",\"/second\"],"
		    "\"body_len\":\"1000\"}\r\n"
		    "X-HRS-defense-hmac: " + mac + "\r\n\r\n", sb.head());
		EXPECT_EQ(body, sb.raw_body());
	}
}

TEST_F(Q1b, TwoHopsChunked)
{
	recorder rec;
	body_src src;
	src.pieces = { "0123456789" };
	src_now = &src;
	fctx a("POST", "/a", { "Host: a.example" }, BS_CHUNKED);
	a.conn(rec.connect());
	ASSERT_EQ(0, a.send());
	seen sa(rec.line());
	src_now = nullptr;
	std::string wire = sa.head() + sa.raw_body();

	// B forwards the body chunked again, with A's trailer checked and
	// replaced by its own over the record of both hops.
	for (size_t split : { (size_t)0, (size_t)7, sa.raw_body().size() }) {
		fctx b("POST", "/b", {}, BS_CHUNKED);
		next_hop nh;
		nh.take(wire, b, split);
		ASSERT_EQ(BS_CHUNKED, nh.rxhtc.body_status);
		b.conn(rec.connect());
		ASSERT_EQ(0, b.send()) << split;
		seen sb(rec.line());
		EXPECT_EQ("POST /b HTTP/1.1\r\nHost: a.example\r\n"
		    "Transfer-Encoding: chunked\r\n"
		    "X-HRS-defense: {\"hostnames\":[\"a.example\","
		    "\"a.example\"],\"urls\":[\"/a\",\"/b\"]}\r\n\r\n",
		    sb.head());
		std::string t = sb.trailer_want();
		ASSERT_EQ(163u, t.size());
		EXPECT_EQ("0123456789" + t, sb.body());
		EXPECT_NE(sa.trailer_want(), t);
	}

	// A tampered digest in A's trailer: B's send fails after the body,
	// and the backend never sees the chunked body end.
	std::string bad = wire;
	// Finds the last byte of the trailer, just ahead of the line end that closes its chunk.
	// Swapping one character for another keeps the chunk sizes valid, so the digest check is what
	// has to notice.
	size_t at = bad.rfind("\r\n0\r\n\r\n") - 1;
	bad[at] = bad[at] == '0' ? '1' : '0';
	fctx b("POST", "/b", {}, BS_CHUNKED);
	next_hop nh;
	nh.take(bad, b, 0);
	int sv[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	// A bare socket pair and no recorder, since this request is not completed and the test has to
	// look at the raw bytes that did get out.
	b.conn(sv[0]);
	testing::internal::CaptureStdout();
	EXPECT_EQ(1, b.send());
	EXPECT_EQ("HMAC verification failed\n",
	    testing::internal::GetCapturedStdout());
	EXPECT_EQ(SC_TX_ERROR, b.htc.doclose);
	EXPECT_EQ(nullptr, b.wrk.q1l);
	// Ends the stream so that the read loop below stops. The descriptor itself still belongs to b,
	// which closes it.
	shutdown(sv[0], SHUT_WR);
	std::string got;
	char buf[4096];
	ssize_t n;
	while ((n = read(sv[1], buf, sizeof buf)) > 0)
		got.append(buf, (size_t)n);
	close(sv[1]);
	EXPECT_EQ(std::string::npos, got.find("0\r\n\r\n")) << got;
	EXPECT_EQ(std::string::npos, got.find("X-HRS-defense-hmac: "));
}

TEST_F(Q1b, ResendAfterBackendClosedSendsTheSameRequest)
{
	// A cached client body that arrived chunked from an earlier hop,
	// trailer included: its record comes without digest, and its
	// Content-Length is lowered by the trailer it does not forward.
	std::string a_body, a_record;
	{
		// The inner block ends this recorder and its fetch before the rows run; just the body and
		// the record are carried over. The 463 bytes are 300 of data and 163 of trailer.
		recorder rec0;
		body_src src;
		src.pieces = { std::string(300, 'z') };
		src_now = &src;
		fctx a("POST", "/a", { "Host: a.example" }, BS_CHUNKED);
		a.conn(rec0.connect());
		ASSERT_EQ(0, a.send());
		seen sa(rec0.line());
		a_body = sa.body();
		a_record = sa.hdr("X-HRS-defense");
		ASSERT_EQ(463u, a_body.size());
	}
	struct {
		std::vector<std::string> hdrs;
		const struct body_status *bs;
		std::string body;
	} rows[] = {
		{ { "Host: r.example" }, nullptr, "" },
		{ { "Host: r.example", "Content-Length: 463",
		    "X-HRS-defense: " + a_record }, BS_CACHED, a_body },
	};
	for (auto &r : rows) {
		recorder rec({ "drop" });
		body_src src;
		// The cut at 100 puts the start of the trailer, at offset 300, inside the second piece, so
		// the sender has to stop partway through a piece to leave the trailer out.
		if (!r.body.empty())
			src.pieces = { r.body.substr(0, 100),
			    r.body.substr(100) };
		src_now = &src;
		fctx f("POST", "/r", r.hdrs, r.bs);
		f.conn(rec.connect());
		ASSERT_EQ(0, f.send());
		seen s1(rec.line());
		// The backend closes without answering: a retry is allowed.
		EXPECT_EQ(1, f.fetch());
		EXPECT_EQ(SC_RESP_CLOSE, f.htc.doclose);
		EXPECT_EQ(std::vector<std::string>{ "backend closed" },
		    f.texts(SLT_FetchError));
		EXPECT_EQ(0u, f.bo.acct.beresp_hdrbytes);
		EXPECT_EQ(nullptr, f.bo.no_retry);

		// The close reason belongs to the connection that was lost, so it is cleared before the
		// next one is attached. The rest of the fetch stays as the first send left it, which is
		// the point of the test: a second pass must not lower Content-Length again or add a second
		// record.
		f.htc.doclose = SC_NULL;
		f.conn(rec.connect());
		ASSERT_EQ(0, f.send());
		seen s2(rec.line());
		EXPECT_EQ(s1.head(), s2.head());
		EXPECT_EQ(s1.raw_body(), s2.raw_body());
		if (r.bs != nullptr) {
			EXPECT_NE(std::string::npos,
			    s2.head().find("Content-Length: 300\r\n"));
			EXPECT_EQ(std::string(300, 'z'), s2.raw_body());
		}
		// One record of this hop, one digest.
		EXPECT_EQ(1u, http_CountHdr(f.bo.bereq, H_X_HRS_defense));
		EXPECT_EQ(1u, http_CountHdr(f.bo.bereq, H_X_HRS_defense_hmac));
		ASSERT_EQ(0, f.fetch());
		EXPECT_EQ("ok", f.body());
	}
}

TEST_F(Q1b, SendFailures)
{
	// The backend is gone before a byte is written.
	{
		fctx f("GET", "/", { "Host: h" }, nullptr);
		int sv[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		// Closed before the send, so the very first write fails and no header byte is counted.
		close(sv[1]);
		f.conn(sv[0]);
		EXPECT_EQ(-1, f.send());
		EXPECT_EQ(SC_REM_CLOSE, f.htc.doclose);
		EXPECT_EQ(std::vector<std::string>{ "backend write error: " +
		    std::to_string(EPIPE) + " (" + strerror(EPIPE) +
		    ") (Client Closed)" }, f.texts(SLT_FetchError));
		EXPECT_EQ(1u, f.texts(SLT_Timestamp).size());
		EXPECT_EQ(0u, f.hdrbytes);
		EXPECT_EQ(nullptr, f.wrk.q1l);
	}
	// The client body or the stored body breaks off (null: stored): the
	// backend must not see a whole request, whatever the framing.
	const struct body_status *none = nullptr;
	// The null case goes through a typed variable because the elements of a braced list must share
	// one type, which a bare nullptr would not.
	for (const struct body_status *bs : { BS_LENGTH, BS_CHUNKED, none }) {
		body_src src;
		src.pieces = { "abc", "def", "ghi" };
		src.fail_at = 2;
		src_now = &src;
		// The head promises nine bytes and the source breaks off after six, so with this framing
		// the backend can tell from the length that the body is short.
		fctx f("POST", "/", { "Host: h", "Content-Length: 9" }, bs);
		struct objcore oc;
		memset(&oc, 0, sizeof oc);
		oc.magic = OBJCORE_MAGIC;
		if (bs == nullptr)
			f.bo.bereq_body = &oc;
		if (bs == BS_CHUNKED)
			http_Unset(f.bo.bereq, H_Content_Length);
		int sv[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		f.conn(sv[0]);
		uintptr_t snap = WS_Snapshot(f.wrk.aws);
		EXPECT_EQ(-1, f.send());
		EXPECT_EQ(SC_TX_ERROR, f.htc.doclose);
		std::string e = std::to_string(ECONNRESET) + " (" +
		    strerror(ECONNRESET) + ")";
		std::vector<std::string> errs = {
		    "backend write error: " + e + " (Error transaction)" };
		// A client body that fails is reported twice, first as the read error and then as the
		// write error it causes, and the client connection is marked as well. A stored body has no
		// client behind it, so the write error stands alone.
		if (bs != nullptr) {
			EXPECT_EQ(SC_RX_BODY, f.req.doclose);
			errs.insert(errs.begin(), "req.body read error: " + e);
		}
		EXPECT_EQ(errs, f.texts(SLT_FetchError));
		EXPECT_EQ(nullptr, f.wrk.q1l);
		EXPECT_EQ(snap, WS_Snapshot(f.wrk.aws));
		shutdown(sv[0], SHUT_WR);
		std::string got;
		char buf[4096];
		ssize_t n;
		while ((n = read(sv[1], buf, sizeof buf)) > 0)
			got.append(buf, (size_t)n);
		close(sv[1]);
		std::string body = got.substr(got.find("\r\n\r\n") + 4);
		// The chunked form must show neither the trailer nor the closing zero chunk, as either
		// could make a broken body look complete.
		EXPECT_EQ(bs == BS_CHUNKED ? "003\r\nabc\r\n003\r\ndef\r\n" :
		    "abcdef", body);
		// The counters must cover exactly what reached the socket even though the send failed,
		// since they are used for accounting.
		EXPECT_EQ(f.hdrbytes + f.bodybytes, got.size());
	}
	// No room for the writer on the worker's workspace.
	{
		fctx f("GET", "/", { "Host: h" }, nullptr);
		// Sets the workspace up again over the same memory but with 64 bytes, too few for the
		// writer's reservation.
		WS_Init(f.wrk.aws, "wrk", f.wrkmem.data(), 64);
		int sv[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		f.conn(sv[0]);
		EXPECT_EQ(-1, f.send());
		EXPECT_EQ(SC_OVERLOAD, f.htc.doclose);
		EXPECT_EQ(std::vector<std::string>{ "Workspace overflow" },
		    f.texts(SLT_FetchError));
		EXPECT_TRUE(WS_Overflowed(f.wrk.aws));
		EXPECT_EQ(nullptr, f.bo.root_deepcopy);
		shutdown(sv[0], SHUT_WR);
		char c;
		// Zero means end of stream with no byte before it. The shutdown above is needed, or this
		// read would block on an idle socket.
		EXPECT_EQ(0, read(sv[1], &c, 1));
		close(sv[1]);
	}
	// A record whose digest does not verify: nothing is written.
	{
		fctx f("GET", "/", { "Host: h",
		    "X-HRS-defense: {\"hostnames\":[],\"urls\":[],"
		    "\"body_len\":\"0\"}",
		    "X-HRS-defense-hmac: " + std::string(64, '0') }, nullptr);
		int sv[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		f.conn(sv[0]);
		testing::internal::CaptureStdout();
		EXPECT_EQ(-1, f.send());
		EXPECT_EQ("HMAC verification failed\n",
		    testing::internal::GetCapturedStdout());
		// Refused before the head: the connection is still clean,
		// and the log says which check failed.
		EXPECT_EQ(SC_NULL, f.htc.doclose);
		EXPECT_EQ(std::vector<std::string>{ "Defence check failed: "
		    "record digest does not verify" }, f.texts(SLT_FetchError));
		EXPECT_EQ(nullptr, f.wrk.q1l);
		EXPECT_EQ(nullptr, f.bo.root_deepcopy);
		shutdown(sv[0], SHUT_WR);
		char c;
		EXPECT_EQ(0, read(sv[1], &c, 1));
		close(sv[1]);
	}
}

/*--------------------------------------------------------------------
 * Response heads
 */

namespace {

// One row of the receive table. In r, 1 means that the request may be sent again and -1 that the
// failure is final. The status in hs counts only when force is set; other rows let the real
// receive loop come to its own result. The message must be the sole FetchError of the fetch.
struct rx_case {
	std::string			name;
	std::string			peer;	// bytes the backend sends
	bool				close;	// then closes
	bool				force;	// status forced, bytes kept
	enum htc_status_e		hs;
	int				r;
	std::string			msg;
	const struct stream_close	*sc;
	long				hdrbytes;	// -1: not looked at
};

}  // namespace

TEST_F(Q1b, ReceiveStatusTable)
{
	const std::string part = "HTTP/1.1 200 OK\r\n";
	// Whether any byte of an answer came decides between the first two rows: an empty close can be
	// retried, a close after the 17 bytes of the status line cannot. In the white space row the
	// four bytes sent are not counted as header bytes.
	const rx_case rows[] = {
		// a reused connection closed before the answer: retry
		{ "closed empty", "", true, false, HTC_S_EOF, 1,
		  "backend closed", SC_RESP_CLOSE, 0 },
		{ "closed mid-head", part, true, false, HTC_S_EOF, -1,
		  "backend closed", SC_RESP_CLOSE, 17 },
		// a silent backend had its whole first-byte time: final
		{ "first byte", "", false, false, HTC_S_EOF, -1,
		  "first byte timeout", SC_RX_TIMEOUT, 0 },
		{ "white space only", "\r\n\r\n", false, false, HTC_S_EOF, -1,
		  "first byte timeout", SC_RX_TIMEOUT, 0 },
		{ "between bytes", part, false, false, HTC_S_EOF, -1,
		  "timeout", SC_RX_TIMEOUT, 17 },
		{ "too long", part + std::string(300, 'x'), false, false,
		  HTC_S_EOF, -1, "overflow", SC_RX_OVERFLOW, 256 },
		{ "junk", "", false, true, HTC_S_JUNK, -1,
		  "Received junk", SC_RX_JUNK, 0 },
		{ "junk after bytes", "xyz", false, true, HTC_S_JUNK, -1,
		  "Received junk", SC_RX_JUNK, 3 },
		{ "close", "", false, true, HTC_S_CLOSE, 1,
		  "backend closed", SC_RESP_CLOSE, 0 },
		{ "other", "ab", false, true, HTC_S_MORE, -1,
		  "HTC more (More data required)", SC_RX_BAD, 2 },
		{ "other empty", "", false, true, HTC_S_EMPTY, -1,
		  "HTC empty (Empty response)", SC_RX_BAD, 0 },
		{ "bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, false,
		  HTC_S_EOF, -1, "http format error", SC_RX_JUNK, 19 },
		{ "not HTTP", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false,
		  false, HTC_S_EOF, -1, "http format error", SC_RX_JUNK, -1 },
	};
	// Makes the limit easy to pass: the "too long" row sends 317 bytes, and the count stops at
	// 256. SetUp restores the usual value for the next test.
	par_.http_resp_size = 256;
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		fctx f("GET", "/", { "Host: h" }, nullptr);
		// Short enough for the silent rows to run into their timeouts quickly.
		int peer = f.pair(0.2);
		if (r.force) {
			forced.on = true;
			forced.hs = r.hs;
			forced.bytes = r.peer;
		} else {
			if (!r.peer.empty()) {
				ASSERT_EQ((ssize_t)r.peer.size(), write(peer,
				    r.peer.data(), r.peer.size()));
			}
			// Closes one direction only, which the fetch sees as the backend's end of stream,
			// while the descriptor stays valid for the close at the end of the row.
			if (r.close)
				shutdown(peer, SHUT_WR);
		}
		qtim_real t0 = QTIM_real();
		EXPECT_EQ(r.r, f.fetch());
		// Switched off right after the fetch so that the following row gets the real receive loop
		// unless it asks otherwise.
		forced.on = false;
		EXPECT_LT(QTIM_real() - t0, TEST_WAIT_MIN);
		EXPECT_EQ(r.sc, f.htc.doclose);
		EXPECT_EQ(std::vector<std::string>{ r.msg },
		    f.texts(SLT_FetchError));
		if (r.hdrbytes >= 0) {
			EXPECT_EQ((uint64_t)r.hdrbytes,
			    f.bo.acct.beresp_hdrbytes);
		}
		EXPECT_TRUE(QTAILQ_EMPTY(&f.qfc.qfp));
		// Nothing of the receive buffer stays reserved.
		EXPECT_FALSE(WS_IsReserved(f.bo.ws));
		close(peer);
	}
}

// The head is read up to the deadline the caller took at the send, not a
// first-byte time of its own: one that has passed gets only what already
// came.
TEST_F(Q1b, FirstByteDeadlineIsTheCallers)
{
	const std::string resp = "HTTP/1.1 204 No Content\r\n\r\n";

	for (bool answered : { false, true }) {
		SCOPED_TRACE(answered ? "answer waiting" : "silent");
		fctx f("GET", "/", { "Host: h" }, nullptr);
		// Were it its own, the reader would wait an hour.
		int peer = f.pair(3600);
		if (answered) {
			ASSERT_EQ((ssize_t)resp.size(), write(peer,
			    resp.data(), resp.size()));
		}
		// The deadline lies one second in the past. With an answer waiting the head is still read
		// and accepted; without one the fetch gives up at once with the same reason as an ordinary
		// first-byte timeout.
		EXPECT_EQ(answered ? 0 : -1, f.fetch_by(QTIM_real() - 1));
		if (answered) {
			EXPECT_EQ(SC_NULL, f.htc.doclose);
			EXPECT_EQ(204, http_GetStatus(f.bo.beresp));
		} else {
			EXPECT_EQ(SC_RX_TIMEOUT, f.htc.doclose);
			EXPECT_EQ(std::vector<std::string>{
			    "first byte timeout" }, f.texts(SLT_FetchError));
		}
		close(peer);
	}
}

namespace {

// One row of the framing table. The counter is a pointer to a member, so a row names the statistic
// it must raise. The expected body is compared only for statuses that have a reader: chunked,
// length and end of file.
struct body_case {
	const char			*method;
	std::string			resp;	// head and what follows
	bool				close;	// backend closes after it
	const struct body_status	*bs;
	uint64_t QSC_main_wrk::*	ctr;
	const struct stream_close	*sc;
	std::string			body;	// as the pushed reader reads it
};

}  // namespace

TEST_F(Q1b, BodyDecisionTable)
{
	const std::string ok = "HTTP/1.1 200 OK\r\n";
	const body_case rows[] = {
		{ "HEAD", ok + "Content-Length: 5\r\n\r\n", false, BS_NONE,
		  &QSC_main_wrk::fetch_head, SC_NULL, "" },
		{ "HEAD", ok + "Transfer-Encoding: chunked\r\n\r\n", false,
		  BS_NONE, &QSC_main_wrk::fetch_head, SC_NULL, "" },
		// Interim responses are read past (the end-to-end table has
		// them); a protocol switch never asked for is no answer.
		{ "GET", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
		  BS_ERROR, &QSC_main_wrk::fetch_1xx, SC_NULL, "" },
		{ "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, BS_NONE,
		  &QSC_main_wrk::fetch_204, SC_NULL, "" },
		{ "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
		  false, BS_NONE, &QSC_main_wrk::fetch_204, SC_NULL, "" },
		{ "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
		  false, BS_ERROR, &QSC_main_wrk::fetch_204, SC_NULL, "" },
		{ "GET", "HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n",
		  false, BS_ERROR, &QSC_main_wrk::fetch_204, SC_NULL, "" },
		{ "GET", "HTTP/1.1 204 No Content\r\n"
		  "Transfer-Encoding: chunked\r\n\r\n", false, BS_ERROR,
		  &QSC_main_wrk::fetch_204, SC_NULL, "" },
		{ "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
		  false, BS_NONE, &QSC_main_wrk::fetch_304, SC_NULL, "" },
		{ "GET", ok + "Transfer-Encoding: chunked\r\n\r\n"
		  "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nNEXT", false, BS_CHUNKED,
		  &QSC_main_wrk::fetch_chunked, SC_NULL, "helloabc" },
		{ "GET", ok + "Content-Length: 5\r\n\r\nhelloNEXT", false,
		  BS_LENGTH, &QSC_main_wrk::fetch_length, SC_NULL, "hello" },
		{ "GET", ok + "Connection: close\r\nContent-Length: 5\r\n\r\n"
		  "hello", false, BS_LENGTH, &QSC_main_wrk::fetch_length,
		  SC_RESP_CLOSE, "hello" },
		{ "GET", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
		  false, BS_LENGTH, &QSC_main_wrk::fetch_length,
		  SC_REQ_HTTP10, "hello" },
		{ "GET", ok + "\r\nuntil the end", true, BS_EOF,
		  &QSC_main_wrk::fetch_eof, SC_NULL, "until the end" },
		{ "GET", ok + "Transfer-Encoding: gzip\r\n\r\n", false,
		  BS_ERROR, &QSC_main_wrk::fetch_bad, SC_NULL, "" },
		{ "GET", ok + "Content-Length: 0\r\n\r\n", false, BS_NONE,
		  &QSC_main_wrk::fetch_none, SC_NULL, "" },
		// Framed by nothing but keep-alive: no body is read, and the
		// connection goes, lest an unread body become the next answer.
		{ "GET", ok + "Connection: keep-alive\r\n\r\nstray body", false,
		  BS_NONE, &QSC_main_wrk::fetch_none, SC_RESP_CLOSE, "" },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.resp);
		fctx f(r.method, "/", { "Host: h" }, nullptr);
		int sv[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		f.conn(sv[0]);
		ASSERT_EQ((ssize_t)r.resp.size(),
		    write(sv[1], r.resp.data(), r.resp.size()));
		if (r.close)
			shutdown(sv[1], SHUT_WR);
		// Zero for the BS_ERROR rows too: the head itself was read, and the framing problem is
		// reported through body_status.
		ASSERT_EQ(0, f.fetch());
		EXPECT_EQ(r.bs, f.htc.body_status);
		EXPECT_EQ(1u, f.stats.*r.ctr);
		// Together with the check above, a sum of one shows that the row's counter rose and that
		// none of the others did.
		uint64_t all = f.stats.fetch_head + f.stats.fetch_1xx +
		    f.stats.fetch_204 + f.stats.fetch_304 +
		    f.stats.fetch_chunked + f.stats.fetch_length +
		    f.stats.fetch_eof + f.stats.fetch_bad + f.stats.fetch_none;
		EXPECT_EQ(1u, all);
		EXPECT_EQ(r.sc, f.htc.doclose);
		EXPECT_EQ(r.resp.find("\r\n\r\n") + 4,
		    f.bo.acct.beresp_hdrbytes);
		bool reads = r.bs == BS_CHUNKED || r.bs == BS_LENGTH ||
		    r.bs == BS_EOF;
		// A status without a body must leave the chain empty, and one with a body must have pushed
		// its reader.
		EXPECT_EQ(!reads, QTAILQ_EMPTY(&f.qfc.qfp));
		if (reads) {
			EXPECT_EQ(r.body, f.body());
			// The next message's bytes stay where they were.
			if (r.resp.size() > 4 &&
			    r.resp.compare(r.resp.size() - 4, 4, "NEXT") == 0) {
				// Bytes behind the body, received in the same read, have to be handed over as
				// pipelined data. Without them the pointers are null, and the empty string stands
				// in for that.
				EXPECT_EQ("NEXT", f.htc.pipeline_b == nullptr ?
				    std::string() : std::string(
				    f.htc.pipeline_b, f.htc.pipeline_e));
			}
		}
		EXPECT_TRUE(f.texts(SLT_FetchError).empty());
		close(sv[1]);
	}

	// The reader cannot be pushed.
	push_fail = true;
	fctx f("GET", "/", { "Host: h" }, nullptr);
	int sv[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	f.conn(sv[0]);
	std::string resp = ok + "Content-Length: 5\r\n\r\nhello";
	ASSERT_EQ((ssize_t)resp.size(), write(sv[1], resp.data(), resp.size()));
	// The head is complete and valid here, so the failure comes from the push alone. The flag
	// needs no reset, as SetUp clears it for the next test.
	EXPECT_EQ(-1, f.fetch());
	EXPECT_EQ(SC_RX_OVERFLOW, f.htc.doclose);
	auto e = f.texts(SLT_FetchError);
	ASSERT_FALSE(e.empty());
	// Only the last text is compared, since the failed push may have logged an error of its own
	// before it.
	EXPECT_EQ("overflow", e.back());
	close(sv[1]);
}
