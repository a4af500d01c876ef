// Body readers over socket pairs: every input split at every point between
// bytes that came with the head and bytes still on the socket, pulled
// through buffers of several sizes, and trickled in a byte at a time; the
// chunked error table, reads that stop short of the next message, the
// close reason of a peer's close, and chunks that came together taken in
// one pull.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http1_fixture.h"
#include "q1f.h"
#include "qfp.h"
#include "qses.h"

static auto *h1_env = ::testing::AddGlobalTestEnvironment(new H1Env);

namespace {

struct pulled {
	std::string			body;
	int				status = QFP_OK;
	std::vector<std::string>	errors;
	const struct stream_close	*doclose = nullptr;
	std::string			rest;	// left for the next message
	int				calls = 0;
};

}  // namespace

class Q1f : public H1 {
public:
	struct qfp_ctx		qc_;
	struct qfp_entry	qfe_;

	// A chain of the one reader qfp (its state priv2) over the
	// connection's fd, logging into the test's log.
	void Reader(int *fd, const struct qfp *qfp, ssize_t priv2) {
		memset(htc_, 0, sizeof htc_);
		htc_->magic = HTTP_CONN_MAGIC;
		htc_->rfd = fd;
		htc_->doclose = SC_NULL;
		memset(&qc_, 0, sizeof qc_);
		qc_.magic = QFP_CTX_MAGIC;
		qc_.wrk = wrk_;
		wrk_->qsl = qsl_;
		memset(&qfe_, 0, sizeof qfe_);
		qfe_.magic = QFP_ENTRY_MAGIC;
		qfe_.qfp = qfp;
		qfe_.priv1 = htc_;
		qfe_.priv2 = priv2;
	}

	// Hands the first `split` bytes over as pipelined, puts the rest on
	// the socket (closing it behind them when `eof`), and pulls until the
	// reader ends or fails.
	pulled Pull(const struct qfp *qfp, ssize_t priv2, const std::string &in,
	    size_t split, ssize_t bufsize, bool eof) {
		return (Pull2(qfp, priv2, in, split, bufsize, eof, false));
	}

	// The same with the socket's bytes written one at a time while the
	// reader pulls.
	pulled Trickle(const struct qfp *qfp, ssize_t priv2,
	    const std::string &in, size_t split, ssize_t bufsize, bool eof) {
		return (Pull2(qfp, priv2, in, split, bufsize, eof, true));
	}

	pulled Pull2(const struct qfp *qfp, ssize_t priv2,
	    const std::string &in, size_t split, ssize_t bufsize, bool eof,
	    bool trickle) {
		pulled r;
		int sv[2];
		EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		std::string pipe = in.substr(0, split);
		std::string sock = in.substr(split);
		std::thread writer;
		if (trickle) {
			writer = std::thread([&sock, &sv, eof] {
				for (char c : sock) {
					EXPECT_EQ(1, write(sv[1], &c, 1));
					usleep(100);
				}
				if (eof)
					shutdown(sv[1], SHUT_WR);
			});
		} else {
			if (!sock.empty()) {
				EXPECT_EQ((ssize_t)sock.size(),
				    write(sv[1], sock.data(), sock.size()));
			}
			if (eof)
				shutdown(sv[1], SHUT_WR);
		}

		Reader(&sv[0], qfp, priv2);
		if (!pipe.empty()) {
			htc_->pipeline_b = &pipe[0];
			htc_->pipeline_e = &pipe[0] + pipe.size();
		}
		(void)Records();

		std::vector<char> buf((size_t)bufsize);
		for (int calls = 0; calls < 100000; calls++) {
			ssize_t l = bufsize;
			r.status = qfp->pull(&qc_, &qfe_, buf.data(), &l);
			EXPECT_GE(l, 0);
			EXPECT_LE(l, bufsize);
			if (r.status == QFP_ERROR) {
				EXPECT_EQ(0, l);
			}
			r.body.append(buf.data(), (size_t)l);
			r.calls++;
			if (r.status != QFP_OK)
				break;
		}
		if (writer.joinable())
			writer.join();
		r.errors = Texts(SLT_FetchError);
		r.doclose = htc_->doclose;
		if (htc_->pipeline_b != nullptr)
			r.rest.assign(htc_->pipeline_b, htc_->pipeline_e);
		char tmp[4096];
		ssize_t n;
		while ((n = recv(sv[0], tmp, sizeof tmp, MSG_DONTWAIT)) > 0)
			r.rest.append(tmp, (size_t)n);
		close(sv[0]);
		close(sv[1]);
		return (r);
	}
};

struct body_row {
	const char	*what;
	std::string	in;
	bool		eof;		// the peer closes behind the bytes
	std::string	body;
	std::string	error;		// "" for a good end
	bool		closed;		// the reader saw the peer's close
	std::string	rest;		// left unread after a good end
};

static void
pull_table(Q1f *t, const struct qfp *qfp, ssize_t priv2,
    const std::vector<body_row> &rows,
    pulled (Q1f::*pull)(const struct qfp *, ssize_t, const std::string &,
    size_t, ssize_t, bool))
{
	// Trickled, the bytes that came with the head matter less than
	// how the rest arrives: none of them, or half.
	bool trickle = pull == &Q1f::Trickle;
	for (auto &r : rows) {
		for (size_t split = 0; split <= r.in.size(); split++) {
			if (trickle && split != 0 && split != r.in.size() / 2)
				continue;
			for (ssize_t bs : { 1, 3, 4096 }) {
				SCOPED_TRACE(std::string(r.what) + ", split " +
				    std::to_string(split) + ", buffer " +
				    std::to_string(bs));
				pulled p = (t->*pull)(qfp, priv2, r.in, split,
				    bs, r.eof);
				if (r.error.empty()) {
					EXPECT_EQ(QFP_END, p.status);
					EXPECT_TRUE(p.errors.empty());
					EXPECT_EQ(r.rest, p.rest);
				} else {
					EXPECT_EQ(QFP_ERROR, p.status);
					EXPECT_EQ(std::vector<std::string>{
					    r.error }, p.errors);
				}
				EXPECT_EQ(r.body, p.body);
				EXPECT_EQ(r.closed ? SC_RESP_CLOSE : SC_NULL,
				    p.doclose);
				if (::testing::Test::HasFailure())
					return;
			}
		}
	}
}

TEST_F(Q1f, chunked)
{
	const std::string z19 = std::string(19, '0');
	// Short lines, so that the rows beyond the bound stay short.
	par_.http_req_hdr_len = 40;
	const std::vector<body_row> rows = {
		{ "one chunk", "5\r\nhello\r\n0\r\n\r\n", false, "hello", "",
		  false, "" },
		{ "leading zeros, next message behind",
		  "0000a\r\n0123456789\r\n0\r\n\r\nGET / HTTP/1.1\r\n", false,
		  "0123456789", "", false, "GET / HTTP/1.1\r\n" },
		{ "capitals, last chunk with two zeros, bare LF tail",
		  "A\r\n0123456789\r\n00\r\n\nX", false, "0123456789", "", false,
		  "X" },
		{ "blanks after the size, bare LF line ends",
		  "5 \t\r\nhello\n3\t\nabc\n0 \n\n", false, "helloabc", "",
		  false, "" },
		{ "only a last chunk of zeros", "00000\r\n\r\n", true, "", "",
		  false, "" },
		{ "nothing", "", true, "", "chunked read err", true, "" },
		{ "blank lines only", " \r\n\r\n", true, "",
		  "chunked header non-hex", false, "" },
		{ "space before the size", " 5\r\nhello\r\n0\r\n\r\n", false,
		  "", "chunked header non-hex", false, "" },
		{ "tabs around the size", "\t5\t\r\nhello\r\n0\r\n\r\n", false,
		  "", "chunked header non-hex", false, "" },
		{ "blank line before the first size",
		  "\r\n5\r\nhello\r\n0\r\n\r\n", false, "",
		  "chunked header non-hex", false, "" },
		{ "blank line between chunks",
		  "3\r\nabc\r\n\r\n0\r\n\r\n", false, "abc",
		  "chunked header non-hex", false, "" },
		{ "CRs before the size's LF", "5\r\r\r\nhello\r\n0\r\n\r\n",
		  false, "", "chunked header no NL", false, "" },
		{ "blank, CR, then the peer closes", "5 \r", true, "",
		  "chunked read err", true, "" },
		{ "non-hex size", "g\r\n", false, "", "chunked header non-hex",
		  false, "" },
		{ "sign before the size", "+5\r\nhello\r\n0\r\n\r\n", false, "",
		  "chunked header non-hex", false, "" },
		// Extensions and trailer fields are read past and dropped,
		// each line within a header line's bound.
		{ "chunk extension", "5;ext=1\r\nhello\r\n0\r\n\r\n", false,
		  "hello", "", false, "" },
		{ "extensions with blanks and quotes, on the last chunk too",
		  "5 ; a ; b=\"c;d\"\r\nhello\n0;z\r\n\r\nX", false, "hello",
		  "", false, "X" },
		{ "trailer fields", "3\r\nabc\r\n0\r\nX: y\r\nZ: 1\n\r\nGET",
		  false, "abc", "", false, "GET" },
		{ "NUL in an extension", std::string("3;a\0\r\nabc", 10), false,
		  "", "chunked line NUL", false, "" },
		{ "bare CR in an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n",
		  false, "", "chunked line bare CR", false, "" },
		{ "extension ended by a bare LF", "5;a\nhello\r\n0\r\n\r\n",
		  false, "", "chunked extension bare LF", false, "" },
		{ "last chunk's extension ended by a bare LF",
		  "3\r\nabc\r\n0;z\n\r\n", false, "abc",
		  "chunked extension bare LF", false, "" },
		{ "extension filling a header line",
		  "3;" + std::string(38, 'e') + "\r\nabc\r\n0\r\n\r\n", false,
		  "abc", "", false, "" },
		{ "extension beyond a header line",
		  "3;" + std::string(39, 'e') + "\r\nabc", false, "",
		  "chunked line too long", false, "" },
		{ "NUL in a trailer field",
		  std::string("3\r\nabc\r\n0\r\nX: \0\r\n\r\n", 19), false,
		  "abc", "chunked line NUL", false, "" },
		{ "trailer field beyond a header line",
		  "3\r\nabc\r\n0\r\nX: " + std::string(40, 't') + "\r\n\r\n",
		  false, "abc", "chunked line too long", false, "" },
		{ "trailer cut short", "3\r\nabc\r\n0\r\nX: y", true, "abc",
		  "chunked read err", true, "" },
		{ "CR then junk", "5\rX\r\n", false, "", "chunked header no NL",
		  false, "" },
		{ "twenty significant digits", std::string("1") + z19 + "\r\n", false, "",
		  "chunked header too long", false, "" },
		{ "twenty significant digits after zeros",
		  std::string("0000f") + z19 + "\r\n", false, "", "chunked header too long",
		  false, "" },
		{ "nineteen digits", std::string("1").append(z19, 1) + "\r\n", false, "",
		  "bogusly large chunk size", false, "" },
		{ "sign bit", "8000000000000000\r\n", false, "",
		  "bogusly large chunk size", false, "" },
		{ "largest size, then the peer closes",
		  "7fffffffffffffff\r\nabc", true, "abc",
		  "chunked insufficient bytes", true, "" },
		{ "short chunk", "5\r\nhel", true, "hel",
		  "chunked insufficient bytes", true, "" },
		{ "no size line after a chunk", "5\r\nhello", true, "hello",
		  "chunked read err", true, "" },
		{ "data without its line end", "3\r\nabc3\r\ndef\r\n0\r\n\r\n",
		  false, "abc", "chunked data no NL", false, "" },
		{ "data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n",
		  false, "abc", "chunked data no NL", false, "" },
		{ "data, CR and no LF", "3\r\nabc\r0\r\n\r\n", false, "abc",
		  "chunked data no NL", false, "" },
		{ "data, then the peer closes before its CR LF", "3\r\nabc\r",
		  true, "abc", "chunked read err", true, "" },
		{ "trailer field", "0\r\nX-Trailer: 1\r\n\r\n", false, "",
		  "", false, "" },
		{ "last chunk without its line end", "0\r\n", true, "",
		  "chunked read err", true, "" },
		{ "last chunk, CR and no LF", "0\r\n\r", true, "",
		  "chunked read err", true, "" },
		{ "last chunk, CR CR", "0\r\n\r\r", false, "",
		  "chunked line bare CR", false, "" },
	};
	pull_table(this, q1f_chunked, -1, rows, &Q1f::Pull);
	pull_table(this, q1f_chunked, -1, rows, &Q1f::Trickle);
}

// A pull hands over what has come without waiting for more: each piece
// written is pulled whole before the next one is sent. (A reader that
// waited would fail on the socket's time-out instead.)
TEST_F(Q1f, chunked_as_it_comes)
{
	const std::vector<std::pair<std::string, std::string>> pieces = {
		{ "5\r\nhel", "hel" },
		{ "lo\r\n3\r\nab", "loab" },
		{ "c\r\n1", "c" },
		{ "\r\nd\r\n", "d" },
	};
	int sv[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	struct timeval tv = { 60, 0 };
	ASSERT_EQ(0, setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv,
	    sizeof tv));
	Reader(&sv[0], q1f_chunked, -1);
	char buf[4096];
	for (auto &pc : pieces) {
		SCOPED_TRACE(pc.first);
		ASSERT_EQ((ssize_t)pc.first.size(),
		    write(sv[1], pc.first.data(), pc.first.size()));
		ssize_t l = sizeof buf;
		ASSERT_EQ(QFP_OK, q1f_chunked->pull(&qc_, &qfe_, buf, &l));
		EXPECT_EQ(pc.second, std::string(buf, (size_t)l));
	}
	ASSERT_EQ(5, write(sv[1], "0\r\n\r\n", 5));
	ssize_t l = sizeof buf;
	EXPECT_EQ(QFP_END, q1f_chunked->pull(&qc_, &qfe_, buf, &l));
	EXPECT_EQ(0, l);
	close(sv[0]);
	close(sv[1]);
}

// Chunks that came together leave in one pull, whatever their size, and
// the message behind them stays where it was.
TEST_F(Q1f, chunked_together)
{
	std::string in, body;
	for (int i = 0; i < 1000; i++) {
		char c = (char)('a' + i % 26);
		in += std::string("1\r\n") + c + "\r\n";
		body += c;
	}
	for (int i = 0; i < 30; i++) {
		std::string d(64, (char)('A' + i % 26));
		in += "40;x=y\r\n" + d + "\r\n";
		body += d;
	}
	in += "0\r\nT: 1\r\n\r\nGET / HTTP/1.1\r\n";
	for (size_t split : { (size_t)0, in.size() / 2, in.size() }) {
		SCOPED_TRACE("split " + std::to_string(split));
		pulled p = Pull(q1f_chunked, -1, in, split, 64 * 1024, false);
		EXPECT_EQ(QFP_END, p.status);
		EXPECT_EQ(body, p.body);
		EXPECT_EQ("GET / HTTP/1.1\r\n", p.rest);
		// The bytes behind the head, then those on the socket, and
		// perhaps an end with nothing.
		EXPECT_LE(p.calls, 3);
	}
}

TEST_F(Q1f, straight)
{
	const std::vector<body_row> rows = {
		{ "exact", "hello", false, "hello", "", false, "" },
		{ "next message behind", "helloGET /", false, "hello", "",
		  false, "GET /" },
		{ "peer closes early", "hel", true, "hel",
		  "straight insufficient bytes", true, "" },
	};
	pull_table(this, q1f_straight, 5, rows, &Q1f::Pull);

	// Nothing left: the end without a read.
	pulled p = Pull(q1f_straight, 0, "x", 0, 16, false);
	EXPECT_EQ(QFP_END, p.status);
	EXPECT_EQ("x", p.rest);
}

TEST_F(Q1f, until_close)
{
	const std::vector<body_row> rows = {
		{ "some bytes", "abc\r\n\r\ndef", true, "abc\r\n\r\ndef", "",
		  true, "" },
		{ "none", "", true, "", "", true, "" },
	};
	pull_table(this, q1f_eof, 0, rows, &Q1f::Pull);
}

// A read error (the peer reset the connection) is logged with its text.
TEST_F(Q1f, until_close_reset)
{
	int sv[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	// Unread bytes on the closing side make its close a reset.
	ASSERT_EQ(1, write(sv[0], "x", 1));
	close(sv[1]);
	Reader(&sv[0], q1f_eof, 0);
	char buf[64];
	ssize_t l = sizeof buf;
	EXPECT_EQ(QFP_ERROR, q1f_eof->pull(&qc_, &qfe_, buf, &l));
	EXPECT_EQ(0, l);
	EXPECT_EQ((std::vector<std::string>{ "Connection reset by peer",
	    "eof socket fail" }), Texts(SLT_FetchError));
	close(sv[0]);
}

TEST_F(Q1f, descriptions)
{
	EXPECT_STREQ("Q1F_EOF", q1f_eof->name);
	EXPECT_STREQ("Q1F_STRAIGHT", q1f_straight->name);
	EXPECT_STREQ("Q1F_CHUNKED", q1f_chunked->name);
	for (const struct qfp *q : { q1f_eof, q1f_straight, q1f_chunked }) {
		EXPECT_EQ(nullptr, q->init);
		EXPECT_EQ(nullptr, q->fini);
		EXPECT_NE(nullptr, q->pull);
	}
	struct qfp_ctx qc;
	memset(&qc, 0, sizeof qc);
	qc.magic = QFP_CTX_MAGIC;
	htc_->body_status = BS_NONE;
	EXPECT_DEATH(Q1F_Setup_Fetch(&qc, htc_), "Wrong body_status");
}
