// The HTTP/2 emulation of the test driver: a receive thread per connection
// that checks every frame and queues it on its stream, and a thread per
// `stream` block whose commands send frames and take them off the queue.
// It sends exactly the frames a script's commands ask for, never adding or
// correcting one, so tests can provoke malformed traffic; it fails a test
// with what was expected and what came.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "qtc_h2_frame.h"
#include "qtc_http.h"

// Drives one HTTP/2 connection whose streams hang on hp->streams, stream 0 first with the shared
// connection state. start_h2 makes that state and the receive thread, which parses a frame,
// updates windows and settings, queues the frame on its stream and broadcasts hp->cond. cmd_stream
// runs a spec in a thread of its own: receiving commands wait in rx_wait, sending ones encode and
// write under wmtx, and expect reads what the stream kept. Where both locks are needed, wmtx comes
// before hp->mtx. stop_h2 joins the threads before it frees anything.
#define STREAM_MAGIC	0x63f1a2d5

// Name and value pairs in order of arrival; a list and not a map, so repeated names are kept.
typedef std::vector<std::pair<std::string, std::string>> h2_fields;

// What the connection holds besides the record's own fields; owned by
// stream 0.
struct h2conn {
	// One frame at a time on the wire, in the order headers were encoded;
	// it also guards encctx. Taken before hp->mtx, never after.
	pthread_mutex_t		wmtx;
	// Tells stop_h2 that hp->tp is a thread to cancel and join; cleared after the join.
	int			rx_started = 0;
	// Guarded by hp->mtx:
	int			closed = 0;
	// The first reason given for the end. Later ones do not replace it, so a failing command
	// reports the cause.
	std::string		why;
	// Set by a received GOAWAY; rx_wait then gives up on streams with an id above goaway_last.
	int			goaway = 0;
	uint32_t		goaway_last = 0;
	uint32_t		goaway_err = 0;
	// Payload limit by which send_data and send_message cut their frames; 16384 is HTTP/2's
	// initial value, in force until a setting changes it.
	uint32_t		peer_framesize = 16384;
	// Payload limit the receive thread holds incoming frames to; it changes when txsettings
	// announces another.
	uint32_t		local_framesize = 16384;
	// The stream whose header block is still open, 0 for none.
	uint32_t		cont_stream = 0;
	// Header block fragments gathered across frames. One buffer is enough, because blocks cannot
	// interleave.
	std::string		block;
	// Set by b64_settings; start_h2 then makes stream 1 for the request that asked for the
	// upgrade.
	int			upgraded = 0;
	// While stream 0 runs (the settings exchange of the preface), the
	// other streams send only after its first SETTINGS: the preface
	// starts with it.
	int			s0_busy = 0;
	// Set after a SETTINGS frame without ACK was written. It stays set, so a second run of stream
	// 0 holds nobody back.
	int			settings_sent = 0;
};

// One stream and its script thread. The receive thread fills q and moves the windows under
// hp->mtx. A frame taken off q belongs to the stream's own thread, which keeps it until a newer
// one replaces it. The record stays on hp->streams until stop_h2.
struct stream {
	uint32_t		magic = STREAM_MAGIC;
	uint32_t		id = 0;
	struct http		*hp = nullptr;
	struct h2conn		*conn = nullptr;
	struct stream		*next = nullptr;
	std::string		name;
	char			*spec = nullptr;
	pthread_t		tp{};
	int			running = 0;
	struct qtclog		*vl = nullptr;
	// Guarded by hp->mtx:
	std::deque<h2_frame *>	q;
	// What the peer may still send on this stream. DATA lowers it; our WINDOW_UPDATE frames and
	// initial window settings move it. For the connection as a whole, hp->h2_win_self and
	// hp->h2_win_peer count instead.
	int64_t			win_self = 0;
	// What we may still send. It can fall below zero when the peer lowers its initial window;
	// send_data then waits.
	int64_t			win_peer = 0;
	unsigned		weight = 16;
	uint32_t		dep = 0;
	// The stream's own thread only:
	h2_frame		*last[10] = {};
	h2_frame		*other = nullptr;	/* of an unknown type */
	// Points at a frame owned through last or other, so stream_free leaves it alone.
	h2_frame		*frame = nullptr;	/* the last one taken */
	// The last SETTINGS frame with values: its ACK comes after it.
	h2_frame		*settings = nullptr;
	h2_fields		req;
	h2_fields		resp;
	std::string		body;
	// One string per operand, so that formatting the right one leaves the pointer to the left one
	// valid.
	std::string		val[2];		/* expect's operands */
};

/* Connection state ------------------------------------------------------*/

static struct h2conn *
conn_of(struct http *hp)
{
	// Stream 0 is the head of the list as long as the connection lives: h2_setup makes it first
	// and stream_get appends at the tail.
	QCHECK_NN(hp->streams);
	QCHECK_NN(hp->streams->conn);
	return (hp->streams->conn);
}

static struct stream *
stream_of(void *priv)
{
	struct stream *s = static_cast<struct stream *>(priv);

	QCHECK_OBJ_NN(s, STREAM_MAGIC);
	return (s);
}

// Under hp->mtx (or before any thread runs): the stream with that id,
// made when create is set and it does not exist yet.
static struct stream *
stream_get(struct http *hp, uint32_t id, int create)
{
	struct stream *s, **pp;

	for (pp = &hp->streams; *pp != nullptr; pp = &(*pp)->next)
		if ((*pp)->id == id)
			return (*pp);
	if (!create)
		return (nullptr);
	s = new stream;
	s->id = id;
	s->hp = hp;
	// Stream 0 is made while the list is empty and gets a null conn here; h2_setup fills it in.
	s->conn = hp->streams != nullptr ? hp->streams->conn : nullptr;
	// Starts from the initial sizes in force now; set_initwin moves the windows when a later
	// setting changes them.
	s->win_self = (int64_t)hp->h2_win_self.init;
	s->win_peer = (int64_t)hp->h2_win_peer.init;
	s->name = std::string(hp->vl->id) + "." + std::to_string(id);
	*pp = s;
	return (s);
}

// Called after the threads are joined, so q is read without the lock. Queued frames that no
// command took are freed along with the kept ones.
static void
stream_free(struct stream *s)
{
	for (h2_frame *f : s->q)
		delete f;
	// The frame in settings may also sit in last; it is skipped here and deleted once below.
	for (h2_frame *f : s->last)
		if (f != s->settings)
			delete f;
	delete s->settings;
	delete s->other;
	free(s->spec);
	s->magic = 0;
	delete s;
}

// Stream 0 with the connection state; made by whichever comes first,
// start_h2 or the settings of an upgrade.
static void
h2_setup(struct http *hp)
{
	pthread_condattr_t ca;
	struct stream *s0;

	// An upgrade comes here through b64_settings before start_h2 does; the second call must keep
	// the settings already applied.
	if (hp->streams != nullptr)
		return;
	QPTOK(pthread_mutex_init(&hp->mtx, nullptr));
	QPTOK(pthread_condattr_init(&ca));
	// deadline() reads the monotonic clock and the timed waits compare with the condition's clock,
	// so the two must agree. Changes of the wall clock then do not disturb timeouts.
	QPTOK(pthread_condattr_setclock(&ca, CLOCK_MONOTONIC));
	QPTOK(pthread_cond_init(&hp->cond, &ca));
	QPTOK(pthread_condattr_destroy(&ca));
	// A table of 4096 bytes and windows of 65535 are HTTP/2's initial values. The windows must be
	// set before stream_get, which copies them.
	hp->encctx = HPK_NewCtx(4096);
	hp->decctx = HPK_NewCtx(4096);
	hp->h2_win_self.init = 65535;
	hp->h2_win_self.size = 65535;
	hp->h2_win_peer.init = 65535;
	hp->h2_win_peer.size = 65535;
	s0 = stream_get(hp, 0, 1);
	s0->conn = new h2conn;
	QPTOK(pthread_mutex_init(&s0->conn->wmtx, nullptr));
}

// An absolute time for pthread_cond_timedwait. At 10 s and 700000000 ns, 2.5 seconds give 12 s and
// 1200000000 ns, which the carry turns into 13 s and 200000000 ns.
static struct timespec
deadline(double secs)
{
	struct timespec ts;
	double whole;

	QCHECK_Z(clock_gettime(CLOCK_MONOTONIC, &ts));
	// Written as a negated comparison so that NaN is capped too, along with infinity and values
	// too large to add.
	if (!(secs < 1e9))
		secs = 1e9;
	secs = modf(secs, &whole);
	ts.tv_sec += (time_t)whole;
	ts.tv_nsec += (long)(secs * 1e9);
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000L;
	}
	return (ts);
}

/* Settings ----------------------------------------------------------------*/

// Under hp->mtx: a stream window setting moves every stream's window by
// the difference (RFC 9113, 6.9.2).
static void
set_initwin(struct http *hp, struct h2_window *w, int self, uint32_t v)
{
	// Signed, since a setting may lower the window: from 65535 to 1000 is -64535, and a stream
	// with 500 left ends at -64035.
	int64_t delta = (int64_t)v - (int64_t)w->init;

	w->init = v;
	for (struct stream *s = hp->streams; s != nullptr; s = s->next) {
		// Stream 0 stands for the connection, whose window this setting does not touch.
		if (s->id == 0)
			continue;
		if (self)
			s->win_self += delta;
		else
			s->win_peer += delta;
	}
}

// Under hp->mtx: settings the peer sent (peer) or we sent (!peer).
static void
apply_settings(struct http *hp, const h2_frame *f, int peer)
{
	struct h2conn *c = conn_of(hp);

	// The peer's initial window limits what we send and ours limits what it sends, hence the
	// opposite values of peer and self.
	if (f->has_set[0x4])
		set_initwin(hp, peer ? &hp->h2_win_peer : &hp->h2_win_self,
		    !peer, f->set[0x4]);
	// The frame size binds the other side: the peer's value cuts our frames, ours is checked on
	// incoming ones.
	if (f->has_set[0x5]) {
		if (peer)
			c->peer_framesize = f->set[0x5];
		else
			c->local_framesize = f->set[0x5];
	}
	(void)pthread_cond_broadcast(&hp->cond);
}

// The encoder follows the peer's table size; it takes wmtx, so the caller
// holds no hp->mtx.
static void
apply_peer_hdrtbl(struct http *hp, const h2_frame *f)
{
	if (!f->has_set[0x1])
		return;
	// The encoder belongs to wmtx. The peer's decoder hears of the change at the start of a later
	// block, through encode_block.
	qtc_lock wl(&conn_of(hp)->wmtx);
	HPK_LimitTbl(hp->encctx, f->set[0x1]);
}

// Takes the URL alphabet and the ordinary one alike, so '-' and '+' are both 62, '_' and '/' both
// 63; -1 for other characters.
static int
b64url_val(int ch)
{
	if (ch >= 'A' && ch <= 'Z')
		return (ch - 'A');
	if (ch >= 'a' && ch <= 'z')
		return (ch - 'a' + 26);
	if (ch >= '0' && ch <= '9')
		return (ch - '0' + 52);
	if (ch == '-' || ch == '+')
		return (62);
	if (ch == '_' || ch == '/')
		return (63);
	return (-1);
}

// Applies the settings of an upgrade request as if they had come in a SETTINGS frame. Four
// characters make three bytes: bits is 6 after the first; the second makes 12, gives a byte and
// leaves 4; the third leaves 2 and the fourth 0. Decoding stops at '=', and leftover bits are
// dropped.
void
b64_settings(struct http *hp, const char *text)
{
	std::string raw, err;
	unsigned acc = 0;
	int bits = 0, v;
	const char *p;
	h2_frame f;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	for (p = text; *p != '\0' && *p != '='; p++) {
		v = b64url_val((unsigned char)*p);
		if (v < 0)
			qtc_fatal(hp->vl, "HTTP2-Settings is not base64url: %s",
			    text);
		acc = (acc << 6 | (unsigned)v) & 0xffffff;
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			raw.push_back((char)(acc >> bits & 0xff));
		}
	}
	// Wrapped as a frame so that the values get the checks of one received from the wire.
	f.type = H2_T_SETTINGS;
	f.payload = raw;
	f.size = (uint32_t)raw.size();
	if (h2_frame_parse(&f, err) != nullptr)
		qtc_fatal(hp->vl, "HTTP2-Settings: %s", err.c_str());
	h2_setup(hp);
	conn_of(hp)->upgraded = 1;
	// The server takes the client's settings; the client sent its own.
	if (hp->sfd != nullptr)
		apply_peer_hdrtbl(hp, &f);
	// Taken after apply_peer_hdrtbl has let go of wmtx, to keep the lock order.
	qtc_lock l(&hp->mtx);
	apply_settings(hp, &f, hp->sfd != nullptr);
}

/* Writing ---------------------------------------------------------------*/

static void preface_gate(struct stream *s);

// write may take part of the buffer, so it goes on from where it stopped. The caller holds wmtx:
// bytes of another thread in the middle of a frame would ruin the connection.
static void
write_or_fail(struct stream *s, const void *buf, size_t len)
{
	const char *p = static_cast<const char *>(buf);
	ssize_t i;

	while (len > 0) {
		i = write(s->hp->sess->fd, p, len);
		if (i < 0 && errno == EINTR)
			continue;
		if (i <= 0)
			qtc_fatal(s->vl, "Write failed: %s", strerror(errno));
		p += i;
		len -= (size_t)i;
	}
}

// Under wmtx: one frame.
static void
send_frame_locked(struct stream *s, unsigned type, unsigned flags,
    uint32_t sid, const std::string &payload)
{
	uint8_t head[H2_FRAME_HEAD];
	std::string buf;

	// The length is that of the payload as given, with no check against the peer's frame size, so
	// a script's command can go over it.
	h2_frame_head(head, (uint32_t)payload.size(), type, flags, sid);
	buf.assign((const char *)head, sizeof head);
	buf += payload;
	qtc_log(s->vl, 3, "tx: %s frame, flags 0x%02x, stream %u, size %zu",
	    h2_type_name(type), flags, sid, payload.size());
	write_or_fail(s, buf.data(), buf.size());
}

// The gate comes before wmtx: waiting with wmtx held would keep stream 0 from writing the very
// SETTINGS frame that is waited for.
static void
send_frame(struct stream *s, unsigned type, unsigned flags,
    const std::string &payload)
{
	preface_gate(s);
	qtc_lock wl(&s->conn->wmtx);
	send_frame_locked(s, type, flags, s->id, payload);
}

// Holds a stream other than 0 while stream 0's thread runs and has sent no SETTINGS. When stream 0
// is not running nobody is held, so a script can leave the preface's settings out. One deadline
// covers the whole wait.
static void
preface_gate(struct stream *s)
{
	struct http *hp = s->hp;
	struct h2conn *c = s->conn;
	struct timespec ts;

	if (s->id == 0)
		return;
	ts = deadline(hp->timeout);
	qtc_lock l(&hp->mtx);
	while (c->s0_busy && !c->settings_sent)
		if (pthread_cond_timedwait(&hp->cond, &hp->mtx, &ts) ==
		    ETIMEDOUT)
			qtc_fatal(s->vl, "Stream 0 sent no SETTINGS for %.3fs",
			    hp->timeout);
}

// Network byte order: 0x01020304 is appended as 01 02 03 04.
static void
put32(std::string &b, uint32_t v)
{
	b.push_back((char)(v >> 24));
	b.push_back((char)(v >> 16));
	b.push_back((char)(v >> 8));
	b.push_back((char)v);
}

/* Receiving ---------------------------------------------------------------*/

// Reads len bytes; 1 when they came, 0 at end of file before the first
// byte, -1 otherwise (why says what). Waiting for the start of a frame is
// the one place the receive thread can be cancelled.
static int
rx_bytes(struct http *hp, uint8_t *buf, size_t len, int first,
    std::string &why)
{
	struct pollfd pfd[1];
	size_t got = 0;
	double ms;
	ssize_t i;
	int r, old;

	while (got < len) {
		pfd[0].fd = hp->sess->fd;
		pfd[0].events = POLLIN;
		pfd[0].revents = 0;
		// Between frames the wait has no limit. A quiet connection is no error here, as the
		// commands have timeouts of their own.
		if (first && got == 0) {
			QPTOK(pthread_setcancelstate(PTHREAD_CANCEL_ENABLE,
			    &old));
			r = poll(pfd, 1, -1);
			QPTOK(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE,
			    &old));
		} else {
			// The limit runs anew for each poll, so it bounds the gap between bytes and not the
			// whole frame. It is capped because poll takes an int.
			ms = hp->timeout * 1000;
			r = poll(pfd, 1, ms >= INT_MAX ? INT_MAX : (int)ms);
		}
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			why = std::string("poll failed: ") + strerror(errno);
			return (-1);
		}
		if (r == 0) {
			why = "timeout inside a frame";
			return (-1);
		}
		i = read(hp->sess->fd, buf + got, len - got);
		if (i < 0 && errno == EINTR)
			continue;
		// End of file between two frames is an ordinary close; inside a head or a payload it is an
		// error with a reason.
		if (i == 0 && got == 0 && first)
			return (0);
		if (i == 0) {
			why = "connection closed inside a frame";
			return (-1);
		}
		if (i < 0) {
			why = std::string("read failed: ") + strerror(errno);
			return (-1);
		}
		got += (size_t)i;
	}
	return (1);
}

// Under hp->mtx: ends the connection for every waiting command.
static void
conn_close(struct http *hp, const std::string &why)
{
	struct h2conn *c = conn_of(hp);

	// The first reason stays: rx_holder comes through here on the way out, whatever was noted
	// before.
	if (!c->closed) {
		c->closed = 1;
		c->why = why;
	}
	(void)pthread_cond_broadcast(&hp->cond);
}

// However the receive thread ends, nobody waits for it in vain.
struct rx_holder {
	struct http	*hp;
	// Runs on return, pthread_exit and cancellation, and needs the connection state; stop_h2
	// therefore joins the thread before freeing it.
	~rx_holder() {
		QPTOK(pthread_mutex_lock(&hp->mtx));
		conn_close(hp, "the receive thread ended");
		QPTOK(pthread_mutex_unlock(&hp->mtx));
	}
};

// A malformed frame ends the connection and fails the test.
static void
rx_fail(struct http *hp, const std::string &why)
{
	{
		// Waiting commands wake when the thread ends (rx_holder), so
		// this line comes first in the log.
		qtc_lock l(&hp->mtx);
		struct h2conn *c = conn_of(hp);
		if (!c->closed) {
			c->closed = 1;
			c->why = why;
		}
	}
	qtc_log(hp->vl, 0, "HTTP/2 receive: %s", why.c_str());
	// Under non_fatal the thread still ends: the stream is unusable.
	pthread_exit(nullptr);
}

// Under hp->mtx: the header block fragment of f; decodes the block when
// f ends it. Returns what is wrong, or empty.
static std::string
rx_fragment(struct http *hp, h2_frame *f)
{
	struct h2conn *c = conn_of(hp);
	struct hpk_iter *it;
	struct hpk_hdr h;
	enum hpk_result r;
	char buf[160];

	// Fragments are joined before decoding, since a field may be split between two frames.
	c->block.append(f->payload, f->body_off, f->body_len);
	if (!(f->flags & H2_F_END_HEADERS)) {
		c->cont_stream = f->stream;
		return ("");
	}
	c->cont_stream = 0;
	// Set on the frame that ends the block, even an empty block. That frame carries the fields of
	// the whole block.
	f->has_fields = 1;
	if (c->block.empty())
		return ("");
	it = HPK_NewIter(hp->decctx, c->block.data(), (int)c->block.size());
	do {
		memset(&h, 0, sizeof h);
		// Decoding also updates the dynamic table, so blocks must be decoded in order of arrival,
		// whether or not a command ever takes them.
		r = HPK_DecHdr(it, &h);
		if (r == hpk_err)
			break;
		// An entry without a name is not a field and is not recorded.
		if (h.key.ptr != nullptr) {
			qtc_log(hp->vl, 4, "rx field: %s: %s", h.key.ptr,
			    h.value.ptr != nullptr ? h.value.ptr : "");
			f->fields.emplace_back(h.key.ptr,
			    h.value.ptr != nullptr ? h.value.ptr : "");
		}
		HPK_FreeHdr(&h);
	} while (r == hpk_more);
	HPK_FreeIter(it);
	c->block.clear();
	if (r != hpk_err)
		return ("");
	(void)snprintf(buf, sizeof buf, "header block on stream %u does not "
	    "decode (after %zu fields)", f->stream, f->fields.size());
	return (buf);
}

// Under hp->mtx: what the connection does with a frame before its stream
// sees it. Returns what is wrong, or empty.
static std::string
rx_apply(struct http *hp, h2_frame *f)
{
	struct h2conn *c = conn_of(hp);
	struct stream *s;
	char buf[160];

	// While a block is open, a frame of another type or on another stream is an error. This is
	// checked before windows or settings change.
	if (c->cont_stream != 0 && (f->type != H2_T_CONTINUATION ||
	    f->stream != c->cont_stream)) {
		(void)snprintf(buf, sizeof buf, "expected CONTINUATION on "
		    "stream %u, got %s frame on stream %u", c->cont_stream,
		    h2_type_name(f->type), f->stream);
		return (buf);
	}
	if (c->cont_stream == 0 && f->type == H2_T_CONTINUATION) {
		(void)snprintf(buf, sizeof buf, "CONTINUATION frame on stream "
		    "%u without a header block", f->stream);
		return (buf);
	}
	// A frame for an id the script has not used yet makes the stream, so it waits in the queue
	// until the script gets there.
	s = stream_get(hp, f->stream, 1);
	switch (f->type) {
	case H2_T_DATA:
		// The size is that of the whole payload, so padding counts against both windows, as it
		// does in send_data.
		hp->h2_win_self.size -= f->size;
		s->win_self -= f->size;
		break;
	case H2_T_HEADERS:
		if (f->has_prio) {
			s->weight = f->weight;
			s->dep = f->dep;
		}
		/* FALLTHROUGH */
	case H2_T_PUSH_PROMISE:
	case H2_T_CONTINUATION:
		return (rx_fragment(hp, f));
	case H2_T_PRIORITY:
		s->weight = f->weight;
		s->dep = f->dep;
		break;
	case H2_T_SETTINGS:
		if (!(f->flags & H2_F_ACK))
			apply_settings(hp, f, 1);
		break;
	case H2_T_WINDOW_UPDATE:
		// Raises what send_data may spend. rx_thread wakes the waiting senders once the frame is
		// queued.
		if (f->stream == 0)
			hp->h2_win_peer.size += f->incr;
		else
			s->win_peer += f->incr;
		break;
	case H2_T_GOAWAY:
		c->goaway = 1;
		c->goaway_last = f->laststream;
		c->goaway_err = f->err;
		break;
	default:
		break;
	}
	return ("");
}

// Takes a frame through head, size check, payload, parsing, rx_apply and queue, in that order, so
// a frame on a queue has passed them all. Cancellation is off but for the wait in rx_bytes, so the
// thread is not cancelled while it holds a lock.
static void *
rx_thread(void *priv)
{
	struct http *hp = static_cast<struct http *>(priv);
	uint8_t head[H2_FRAME_HEAD];
	std::string why, err;
	uint32_t max;
	char buf[200];
	int old, r;

	QPTOK(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old));
	rx_holder rh{ hp };
	for (;;) {
		r = rx_bytes(hp, head, sizeof head, 1, why);
		if (r == 0) {
			qtc_log(hp->vl, 3, "rx: connection closed by peer");
			qtc_lock l(&hp->mtx);
			conn_close(hp, "connection closed by peer");
			break;
		}
		if (r < 0) {
			qtc_lock l(&hp->mtx);
			conn_close(hp, why);
			break;
		}
		// Owned here until the queue takes it; when rx_fail leaves through pthread_exit, unwinding
		// frees it.
		std::unique_ptr<h2_frame> f(new h2_frame);
		h2_frame_read_head(head, f.get());
		{
			// Read again for each frame, as txsettings may change it while the connection runs.
			qtc_lock l(&hp->mtx);
			max = conn_of(hp)->local_framesize;
		}
		qtc_log(hp->vl, 3, "rx: %s frame, flags 0x%02x, stream %u, "
		    "size %u", h2_type_name(f->type), f->flags, f->stream,
		    f->size);
		// Checked before the payload is allocated. Under the initial limit a payload of 16384
		// bytes passes and one of 16385 ends the connection.
		if (f->size > max) {
			(void)snprintf(buf, sizeof buf, "%s frame of %u bytes "
			    "on stream %u over the frame size of %u",
			    h2_type_name(f->type), f->size, f->stream, max);
			rx_fail(hp, buf);
		}
		f->payload.resize(f->size);
		if (f->size > 0 && rx_bytes(hp, (uint8_t *)&f->payload[0],
		    f->size, 0, why) != 1)
			rx_fail(hp, why + " (" + h2_type_name(f->type) +
			    " frame)");
		if (h2_frame_parse(f.get(), err) != nullptr)
			rx_fail(hp, "malformed frame: " + err);
		// Done before hp->mtx is taken, because it takes wmtx.
		if (f->type == H2_T_SETTINGS && !(f->flags & H2_F_ACK))
			apply_peer_hdrtbl(hp, f.get());
		{
			// Applied and queued under one lock, so a command that gets the frame also finds its
			// effects in place.
			qtc_lock l(&hp->mtx);
			err = rx_apply(hp, f.get());
			if (err.empty()) {
				stream_get(hp, f->stream, 1)->q.push_back(
				    f.release());
				(void)pthread_cond_broadcast(&hp->cond);
			}
		}
		// Outside the block above, since rx_fail locks hp->mtx itself.
		if (!err.empty())
			rx_fail(hp, err);
	}
	return (nullptr);
}

/* Taking frames -----------------------------------------------------------*/

// The next frame of the stream; what names what the command waits for.
// WINDOW_UPDATE frames have done their work at arrival and are passed over
// unless a command waits for one (want -1 takes anything).
static h2_frame *
rx_wait(struct stream *s, const char *what, int want)
{
	struct http *hp = s->hp;
	struct h2conn *c = s->conn;
	// One deadline for the whole call: frames passed over and wakeups meant for other streams do
	// not extend it.
	struct timespec ts = deadline(hp->timeout);
	h2_frame *f;
	int skipped = 0, r;

	qtc_lock l(&hp->mtx);
	for (;;) {
		// The queue is looked at before the state of the connection, so frames that came before a
		// close can still be taken.
		while (!s->q.empty()) {
			f = s->q.front();
			s->q.pop_front();
			if (f->type == H2_T_WINDOW_UPDATE && want >= 0 &&
			    want != H2_T_WINDOW_UPDATE) {
				delete f;
				skipped++;
				continue;
			}
			l.unlock();
			if (skipped)
				qtc_log(s->vl, 4, "passed over %d "
				    "WINDOW_UPDATE frame(s)", skipped);
			return (f);
		}
		if (c->closed)
			qtc_fatal(s->vl, "Expected %s on stream %u, got: %s",
			    what, s->id, c->why.c_str());
		// After a GOAWAY with last stream 3, stream 5 fails here without waiting, while stream 3
		// goes on and stream 0 is not concerned.
		if (c->goaway && s->id != 0 && s->id > c->goaway_last)
			qtc_fatal(s->vl, "Expected %s on stream %u, got GOAWAY "
			    "(last stream %u, error %u)", what, s->id,
			    c->goaway_last, c->goaway_err);
		r = pthread_cond_timedwait(&hp->cond, &hp->mtx, &ts);
		if (r == ETIMEDOUT)
			qtc_fatal(s->vl, "Expected %s on stream %u, got nothing "
			    "for %.3fs", what, s->id, hp->timeout);
		QCHECK(r == 0);
	}
}

// Keeps f as the stream's last frame (and the last of its type).
static void
take(struct stream *s, h2_frame *f)
{
	// Types 0 to 9 have a slot of their own; higher ones share other.
	h2_frame **slot = f->type < 10 ? &s->last[f->type] : &s->other;

	// The last frame of a type and the last SETTINGS with values may be
	// one frame; each is freed once.
	h2_frame *old = *slot, *olds = s->settings;

	*slot = f;
	// After a SETTINGS frame A, slot and settings both hold A. An ACK B takes the slot, but A
	// stays in settings and is not deleted. A later SETTINGS frame C replaces both: B is deleted
	// as old and A as olds.
	if (f->type == H2_T_SETTINGS && !(f->flags & H2_F_ACK))
		s->settings = f;
	if (old != nullptr && old != f && old != s->settings)
		delete old;
	if (olds != nullptr && olds != old && olds != f &&
	    olds != s->settings)
		delete olds;
	s->frame = f;
}

// The next frame must be of this type, WINDOW_UPDATE frames aside. take comes before the check, so
// the stream already owns the frame when qtc_fatal unwinds.
static h2_frame *
rx_type(struct stream *s, unsigned type)
{
	h2_frame *f = rx_wait(s, h2_type_name(type), (int)type);

	take(s, f);
	if (f->type != type)
		qtc_fatal(s->vl, "Expected %s frame on stream %u, got %s frame "
		    "(flags 0x%02x, size %u)", h2_type_name(type), s->id,
		    h2_type_name(f->type), f->flags, f->size);
	return (f);
}

static h2_fields &
rx_fields_of(struct stream *s, unsigned type)
{
	// A push promise carries a request; HEADERS what the peer sends.
	if (type == H2_T_PUSH_PROMISE || s->hp->sfd != nullptr)
		return (s->req);
	return (s->resp);
}

// A header block from its first frame (HEADERS or PUSH_PROMISE) through
// its CONTINUATION frames; the fields replace (or, for trailers, extend)
// what the stream received.
static h2_frame *
rx_block(struct stream *s, unsigned type, int append)
{
	// first stays valid while CONTINUATION frames are taken, because they go into another slot of
	// last.
	h2_frame *first = rx_type(s, type), *f = first;
	h2_fields *dst;

	while (!(f->flags & H2_F_END_HEADERS))
		f = rx_type(s, H2_T_CONTINUATION);
	// f is now the frame that ended the block and so has the fields of all its frames.
	dst = &rx_fields_of(s, type);
	if (!append)
		dst->clear();
	dst->insert(dst->end(), f->fields.begin(), f->fields.end());
	// END_STREAM is a flag of the first frame of the block.
	return (first);
}

static void
rx_body_frame(struct stream *s, h2_frame *f)
{
	s->body.append(f->payload, f->body_off, f->body_len);
	qtc_log(s->vl, 4, "rx DATA of %zu bytes (body %zu)", f->body_len,
	    s->body.size());
}

// rxreq and rxresp: a whole message up to END_STREAM.
static void
rx_message(struct stream *s)
{
	h2_frame *f;
	int end;

	s->body.clear();
	f = rx_block(s, H2_T_HEADERS, 0);
	// HEADERS with END_STREAM is a whole message: the loop is skipped and the body stays empty.
	end = f->flags & H2_F_END_STREAM;
	while (!end) {
		// Not rx_type, because HEADERS is accepted here as well as DATA.
		f = rx_wait(s, "DATA", H2_T_DATA);
		if (f->type == H2_T_HEADERS) {
			// Trailers: put back for rx_block, which takes it.
			qtc_lock l(&s->hp->mtx);
			// The receive thread adds at the back and nobody else takes from this queue, so
			// rx_block gets this very frame.
			s->q.push_front(f);
			l.unlock();
			f = rx_block(s, H2_T_HEADERS, 1);
			end = f->flags & H2_F_END_STREAM;
			if (!end)
				qtc_fatal(s->vl, "Trailers on stream %u without "
				    "END_STREAM", s->id);
			break;
		}
		take(s, f);
		if (f->type != H2_T_DATA)
			qtc_fatal(s->vl, "Expected DATA frame on stream %u, got "
			    "%s frame (flags 0x%02x, size %u)", s->id,
			    h2_type_name(f->type), f->flags, f->size);
		rx_body_frame(s, f);
		end = f->flags & H2_F_END_STREAM;
	}
	qtc_log(s->vl, 4, "bodylen = %zu", s->body.size());
}

/* Building header blocks --------------------------------------------------*/

namespace {

// What a sending command gathers from its options. Pseudo-header fields have a list of their own,
// so they go out ahead of the others however the options were ordered. The fields point at the
// command's arguments and not at copies, so a txmsg must not outlive the command; nor may it be
// copied, as it frees synth.
struct txmsg {
	std::vector<hpk_hdr>	pseudo;
	std::vector<hpk_hdr>	fields;
	const char		*body = nullptr;
	size_t			bodylen = 0;
	char			*synth = nullptr;
	int			nostrend = 0;
	int			nohdrend = 0;
	// -1 is no padding at all; 0 is a padded frame with no padding bytes.
	long			pad = -1;
	// -1 leaves the priority fields out of HEADERS.
	long			dep = -1;
	long			weight = 16;
	int			ex = 0;
	int			huf = 0;
	long			promised = -1;
	~txmsg() { free(synth); }
};

} // namespace

// Base 0, so 16, 0x10 and 020 are the same number. An empty word, trailing text, overflow and
// values outside lo to hi fail the test.
static long
num_arg(struct stream *s, char *const *av, long lo, long hi)
{
	char *e;
	long v;

	if (av[1] == nullptr)
		qtc_fatal(s->vl, "%s needs an argument", av[0]);
	errno = 0;
	v = strtol(av[1], &e, 0);
	if (*e != '\0' || e == av[1] || errno || v < lo || v > hi)
		qtc_fatal(s->vl, "%s takes a number from %ld to %ld (found %s)",
		    av[0], lo, hi, av[1]);
	return (v);
}

static enum hpk_indexed
idx_type(struct stream *s, const char *w)
{
	if (w != nullptr && !strcmp(w, "inc"))
		return (hpk_inc);
	if (w != nullptr && !strcmp(w, "not"))
		return (hpk_not);
	if (w != nullptr && !strcmp(w, "never"))
		return (hpk_never);
	qtc_fatal(s->vl, "Indexing must be inc, not or never (found %s)",
	    w != nullptr ? w : "nothing");
}

static struct hpk_txt
txt(const char *p, int huf)
{
	struct hpk_txt t;

	t.ptr = const_cast<char *>(p);
	t.len = (int)strlen(p);
	t.huff = huf;
	return (t);
}

// A field as the static table serves it best: indexed when the whole field
// is there, its name indexed when only the name is, else a literal; never
// added to the dynamic table.
static struct hpk_hdr
field(const char *name, const char *value, int huf)
{
	struct hpk_hdr h;

	memset(&h, 0, sizeof h);
	h.t = hpk_not;
	h.key = txt(name, huf);
	h.value = txt(value, huf);
	// Indexes 1 to 61 are HPACK's static table. ":method" with "GET" is entry 2 and is sent as an
	// index; with "PUT" no entry fits, and h stays a literal with name index 2, the first of that
	// name.
	for (uint32_t i = 1; i < 62; i++) {
		if (strcmp(hpk_static[i].key.ptr, name))
			continue;
		if (!strcmp(hpk_static[i].value.ptr, value)) {
			h.t = hpk_idx;
			h.i = i;
			return (h);
		}
		if (h.i == 0)
			h.i = i;
	}
	return (h);
}

// A default is replaced in place, so the order stays and no pseudo-field is sent twice. huf is
// read at this moment: -huf affects the options after it and not the defaults set before.
static void
set_pseudo(struct txmsg *m, const char *name, const char *value)
{
	for (auto &h : m->pseudo) {
		if (!strcmp(h.key.ptr, name)) {
			h = field(name, value, m->huf);
			return;
		}
	}
	m->pseudo.push_back(field(name, value, m->huf));
}

// The options of txreq, txresp, txpush and txcont; what is left in av is
// not one of them.
static char *const *
tx_opts(struct stream *s, char *const *av, struct txmsg *m, int body)
{
	struct hpk_hdr h;
	const char *colon;
	std::string name;

	// Stops at the first word it does not know, for the caller to try its own options there. body
	// is 1 for txreq and txresp; with 0 the options for body, stream end and priority count as
	// unknown.
	for (; *av != nullptr; av++) {
		const char *a = *av;

		if (!strcmp(a, "-huf")) {
			m->huf = 1;
		} else if (!strcmp(a, "-plain")) {
			m->huf = 0;
		} else if (!strcmp(a, "-nohdrend")) {
			m->nohdrend = 1;
		} else if (body && !strcmp(a, "-nostrend")) {
			m->nostrend = 1;
		} else if (!strcmp(a, "-hdr")) {
			if (av[1] == nullptr ||
			    (colon = strchr(av[1], ':')) == nullptr)
				qtc_fatal(s->vl, "-hdr takes \"name: value\" "
				    "(found %s)", av[1] != nullptr ? av[1] :
				    "nothing");
			// The name is kept in the argument: cut at the colon.
			*const_cast<char *>(colon) = '\0';
			colon++;
			while (*colon == ' ' || *colon == '\t')
				colon++;
			m->fields.push_back(field(av[1], colon, m->huf));
			av++;
		} else if (!strcmp(a, "-idxHdr")) {
			memset(&h, 0, sizeof h);
			h.t = hpk_idx;
			h.i = (uint32_t)num_arg(s, av, 1, INT_MAX);
			m->fields.push_back(h);
			av++;
		} else if (!strcmp(a, "-litIdxHdr")) {
			memset(&h, 0, sizeof h);
			h.t = idx_type(s, av[1]);
			// num_arg reads the word after the one it is given, so this is av[2], the index.
			h.i = (uint32_t)num_arg(s, av + 1, 1, INT_MAX);
			if (av[3] == nullptr)
				qtc_fatal(s->vl, "-litIdxHdr needs a value");
			h.value = txt(av[3], m->huf);
			m->fields.push_back(h);
			av += 3;
		} else if (!strcmp(a, "-litHdr")) {
			memset(&h, 0, sizeof h);
			h.t = idx_type(s, av[1]);
			if (av[2] == nullptr || av[3] == nullptr)
				qtc_fatal(s->vl, "-litHdr needs a name and a "
				    "value");
			h.key = txt(av[2], m->huf);
			h.value = txt(av[3], m->huf);
			m->fields.push_back(h);
			av += 3;
		} else if (body && !strcmp(a, "-body")) {
			if (av[1] == nullptr)
				qtc_fatal(s->vl, "-body needs an argument");
			m->body = av[1];
			m->bodylen = strlen(av[1]);
			av++;
		} else if (body && !strcmp(a, "-bodylen")) {
			free(m->synth);
			m->synth = synth_body(av[1] != nullptr ? av[1] : "0", 0);
			(void)num_arg(s, av, 1, INT_MAX);
			m->body = m->synth;
			m->bodylen = strlen(m->synth);
			av++;
		} else if (!strcmp(a, "-pad")) {
			m->pad = num_arg(s, av, 0, 255);
			av++;
		} else if (body && !strcmp(a, "-dep")) {
			m->dep = num_arg(s, av, 0, 0x7fffffff);
			av++;
		} else if (body && !strcmp(a, "-weight")) {
			m->weight = num_arg(s, av, 1, 256);
			// Priority is sent when dep is not negative, so a weight given alone brings a
			// dependency on stream 0.
			if (m->dep < 0)
				m->dep = 0;
			av++;
		} else if (body && !strcmp(a, "-ex")) {
			m->ex = 1;
			if (m->dep < 0)
				m->dep = 0;
		} else {
			break;
		}
	}
	return (av);
}

// The fields of m, encoded with the connection's encoder; under wmtx. The
// start of a header block first tells the peer's decoder of a table limit
// its settings changed.
static std::string
encode_block(struct stream *s, const struct txmsg *m, int first)
{
	std::vector<char> buf(65536);
	struct hpk_iter *it;
	std::vector<const hpk_hdr *> all;
	enum hpk_result r = hpk_more;
	std::string out;

	// Encoding changes the dynamic table that the peer's decoder mirrors, so the caller keeps wmtx
	// until the block is written.
	for (const auto &h : m->pseudo)
		all.push_back(&h);
	for (const auto &h : m->fields)
		all.push_back(&h);
	// No fields make an empty block; a pending table size update then waits for a later one.
	if (all.empty())
		return (out);
	it = HPK_NewIter(s->hp->encctx, buf.data(), (int)buf.size());
	// HPACK has size updates at the start of a block, so txcont, which continues one, passes 0.
	if (first) {
		QCHECK(HPK_EncPending(it) == hpk_more);
		if (gethpk_iterLen(it) > 0)
			qtc_log(s->vl, 4, "tx table size update: %u",
			    HPK_GetTblMaxSize(s->hp->encctx));
	}
	for (const hpk_hdr *h : all) {
		// Anything but hpk_more with a field still to come means the buffer is full. The iterator
		// is freed by hand, as qtc_fatal does not return.
		if (r != hpk_more) {
			HPK_FreeIter(it);
			qtc_fatal(s->vl, "Header block over %zu bytes",
			    buf.size());
		}
		if (h->t == hpk_idx)
			qtc_log(s->vl, 4, "tx field: #%u", h->i);
		else
			qtc_log(s->vl, 4, "tx field: %s: %s", h->key.ptr !=
			    nullptr ? h->key.ptr : tbl_get_key(s->hp->encctx,
			    h->i) != nullptr ? tbl_get_key(s->hp->encctx, h->i)
			    : "?", h->value.ptr);
		r = HPK_EncHdr(it, h);
		if (r == hpk_err) {
			HPK_FreeIter(it);
			qtc_fatal(s->vl, "Header block over %zu bytes",
			    buf.size());
		}
	}
	out.assign(buf.data(), (size_t)gethpk_iterLen(it));
	HPK_FreeIter(it);
	return (out);
}

// Padding ahead of and behind a payload when asked.
static std::string
padded(long pad, const std::string &pre, const std::string &data)
{
	// With pad 3, a payload of 10 bytes becomes 1 + 10 + 3 = 14; pad 0 adds just the length byte.
	// The PADDED flag is up to the caller.
	std::string b;

	if (pad >= 0)
		b.push_back((char)pad);
	b += pre;
	b += data;
	if (pad > 0)
		b.append((size_t)pad, '\0');
	return (b);
}

// Cuts the data to the peer's frame size and waits until both windows have room for a whole frame;
// frames are not shrunk to fit a small window. For 20000 bytes and a limit of 16384 it sends 16384
// and 3616, with END_STREAM on the second.
static void
send_data(struct stream *s, const char *data, size_t len, int endstream,
    long pad)
{
	struct http *hp = s->hp;
	// over is what padding adds to each frame. With pad 5 it is 6, so a limit of 16384 leaves
	// 16378 bytes for data.
	size_t off = 0, n, need, over = pad >= 0 ? (size_t)pad + 1 : 0;
	int waited;

	// Runs at least once, so empty data still give a frame, which can carry END_STREAM.
	do {
		struct timespec ts = deadline(hp->timeout);
		qtc_lock l(&hp->mtx);
		n = len - off;
		if (n + over > s->conn->peer_framesize)
			n = s->conn->peer_framesize - over;
		need = n + over;
		waited = 0;
		while (hp->h2_win_peer.size < (int64_t)need ||
		    s->win_peer < (int64_t)need) {
			if (s->conn->closed)
				qtc_fatal(s->vl, "Waiting for a window of %zu "
				    "on stream %u, got: %s", need, s->id,
				    s->conn->why.c_str());
			if (!waited++)
				qtc_log(s->vl, 3, "Waiting for a window of %zu "
				    "(stream %" PRId64 ", connection %" PRId64
				    ")", need, s->win_peer,
				    hp->h2_win_peer.size);
			if (pthread_cond_timedwait(&hp->cond, &hp->mtx, &ts) ==
			    ETIMEDOUT)
				qtc_fatal(s->vl, "Waiting for a window of %zu "
				    "on stream %u: nothing for %.3fs (stream "
				    "%" PRId64 ", connection %" PRId64 ")",
				    need, s->id, hp->timeout, s->win_peer,
				    hp->h2_win_peer.size);
		}
		// Both windows are charged before the lock goes, so that two streams cannot spend the same
		// part of the connection's window. It must go before send_frame, which takes wmtx and, in
		// the gate, hp->mtx again.
		hp->h2_win_peer.size -= (int64_t)need;
		s->win_peer -= (int64_t)need;
		l.unlock();
		send_frame(s, H2_T_DATA, (pad >= 0 ? H2_F_PADDED : 0) |
		    (endstream && off + n == len ? H2_F_END_STREAM : 0),
		    padded(pad, "", std::string(data + off, n)));
		off += n;
	} while (off < len);
}

// HEADERS (or PUSH_PROMISE) and, when the block is larger than a frame,
// CONTINUATION frames; then the body.
static void
send_message(struct stream *s, unsigned type, struct txmsg *m)
{
	std::string block, pre;
	size_t max, n, off;
	unsigned flags;

	if (m->nohdrend && m->body != nullptr)
		qtc_fatal(s->vl, "-nohdrend leaves no room for a body");
	if (type == H2_T_HEADERS && m->dep >= 0) {
		// The top bit is the exclusive flag. The weight travels as one less, so 1 to 256 fit in a
		// byte: 16 is sent as 15.
		put32(pre, (uint32_t)m->dep | (m->ex ? 0x80000000U : 0));
		pre.push_back((char)(m->weight - 1));
	}
	if (type == H2_T_PUSH_PROMISE)
		put32(pre, (uint32_t)m->promised);
	preface_gate(s);
	{
		// Held from encoding to the last CONTINUATION: the peer decodes blocks in order of
		// arrival, and no other frame may come between the parts of one.
		qtc_lock wl(&s->conn->wmtx);
		block = encode_block(s, m, 1);
		{
			qtc_lock l(&s->hp->mtx);
			max = s->conn->peer_framesize;
		}
		flags = (m->pad >= 0 ? H2_F_PADDED : 0) |
		    (type == H2_T_HEADERS && m->dep >= 0 ? H2_F_PRIORITY : 0);
		// Without a body the stream ends here unless -nostrend was given; with one, send_data sets
		// the flag on its last frame.
		if (type == H2_T_HEADERS && m->body == nullptr && !m->nostrend)
			flags |= H2_F_END_STREAM;
		// Room for the first fragment: a limit of 16384 with 5 bytes of priority and -pad 10
		// leaves 16384 - 5 - 11 = 16368.
		n = max - pre.size() - (m->pad >= 0 ? (size_t)m->pad + 1 : 0);
		if (n > block.size())
			n = block.size();
		if (n == block.size() && !m->nohdrend)
			flags |= H2_F_END_HEADERS;
		send_frame_locked(s, type, flags, s->id,
		    padded(m->pad, pre, block.substr(0, n)));
		// An unpadded block of 40000 bytes without priority goes out as 16384, 16384 and 7232.
		// END_HEADERS belongs on the last part, and -nohdrend leaves it off.
		for (off = n; off < block.size(); off += n) {
			n = block.size() - off;
			if (n > max)
				n = max;
			send_frame_locked(s, H2_T_CONTINUATION,
			    off + n == block.size() && !m->nohdrend ?
			    H2_F_END_HEADERS : 0, s->id, block.substr(off, n));
		}
	}
	// -pad was spent on the header block; the body goes without padding.
	if (m->body != nullptr)
		send_data(s, m->body, m->bodylen, !m->nostrend, -1);
}

/* Stream commands: sending ------------------------------------------------*/

static void
side(struct stream *s, const char *cmd, int server)
{
	// A set sfd marks the server's side of the connection.
	if (server && s->hp->sfd == nullptr)
		qtc_fatal(s->vl, "\"%s\" only possible in server", cmd);
	if (!server && s->hp->sfd != nullptr)
		qtc_fatal(s->vl, "\"%s\" only possible in client", cmd);
}

static void
unknown(struct stream *s, char *const *av, const char *cmd)
{
	if (*av != nullptr)
		qtc_fatal(s->vl, "Unknown %s spec: %s", cmd, *av);
}

// Defaults come first and options replace them. tx_opts runs again ahead of each option handled
// here, so shared options and those of txreq can be mixed in any order.
static void
cmd_txreq(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	struct txmsg m;

	(void)vl;
	side(s, av[0], 0);
	set_pseudo(&m, ":method", "GET");
	set_pseudo(&m, ":scheme", "http");
	set_pseudo(&m, ":path", "/");
	set_pseudo(&m, ":authority", "127.0.0.1");
	for (av++; *av != nullptr; av += 2) {
		av = tx_opts(s, av, &m, 1);
		if (*av == nullptr)
			break;
		if (!strcmp(*av, "-method") || !strcmp(*av, "-req"))
			set_pseudo(&m, ":method", av[1]);
		else if (!strcmp(*av, "-url"))
			set_pseudo(&m, ":path", av[1]);
		else if (!strcmp(*av, "-scheme"))
			set_pseudo(&m, ":scheme", av[1]);
		else if (!strcmp(*av, "-authority"))
			set_pseudo(&m, ":authority", av[1]);
		else
			unknown(s, av, "txreq");
		if (av[1] == nullptr)
			qtc_fatal(s->vl, "%s needs an argument", *av);
	}
	send_message(s, H2_T_HEADERS, &m);
}

// The status is sent as the text given, not checked to be a number.
static void
cmd_txresp(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	struct txmsg m;

	(void)vl;
	side(s, av[0], 1);
	set_pseudo(&m, ":status", "200");
	for (av++; *av != nullptr; av += 2) {
		av = tx_opts(s, av, &m, 1);
		if (*av == nullptr)
			break;
		if (strcmp(*av, "-status"))
			unknown(s, av, "txresp");
		if (av[1] == nullptr)
			qtc_fatal(s->vl, "-status needs an argument");
		set_pseudo(&m, ":status", av[1]);
	}
	send_message(s, H2_T_HEADERS, &m);
}

// The promise goes out on the stream that runs the command; the promised id travels in the
// payload. It is not compared with ids in use, and no stream record is made for it.
static void
cmd_txpush(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	struct txmsg m;

	(void)vl;
	side(s, av[0], 1);
	set_pseudo(&m, ":method", "GET");
	set_pseudo(&m, ":scheme", "http");
	set_pseudo(&m, ":path", "/");
	set_pseudo(&m, ":authority", "127.0.0.1");
	for (av++; *av != nullptr; av += 2) {
		av = tx_opts(s, av, &m, 0);
		if (*av == nullptr)
			break;
		if (!strcmp(*av, "-promised"))
			m.promised = num_arg(s, av, 0, 0x7fffffff);
		else if (!strcmp(*av, "-method"))
			set_pseudo(&m, ":method", av[1]);
		else if (!strcmp(*av, "-url"))
			set_pseudo(&m, ":path", av[1]);
		else
			unknown(s, av, "txpush");
		if (av[1] == nullptr)
			qtc_fatal(s->vl, "%s needs an argument", *av);
	}
	if (m.promised < 0)
		qtc_fatal(s->vl, "txpush needs -promised");
	send_message(s, H2_T_PUSH_PROMISE, &m);
}

// Sends one CONTINUATION frame, to go on with a block that -nohdrend left open. wmtx is free
// between the two commands, so frames of other streams can come between them.
static void
cmd_txcont(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	struct txmsg m;
	std::string block;

	(void)vl;
	av = tx_opts(s, av + 1, &m, 0);
	unknown(s, av, "txcont");
	preface_gate(s);
	qtc_lock wl(&s->conn->wmtx);
	block = encode_block(s, &m, 0);
	send_frame_locked(s, H2_T_CONTINUATION,
	    m.nohdrend ? 0 : H2_F_END_HEADERS, s->id, block);
}

// Without options this is an empty DATA frame with END_STREAM. The last -data or -datalen counts;
// fh frees the made-up body at the end, also when qtc_fatal unwinds.
static void
cmd_txdata(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	const char *data = "";
	char *synth = nullptr;
	qtc_free_holder fh{ &synth };
	int nostrend = 0;
	long pad = -1;

	(void)vl;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-data")) {
			if (av[1] == nullptr)
				qtc_fatal(s->vl, "-data needs an argument");
			data = *++av;
		} else if (!strcmp(*av, "-datalen")) {
			(void)num_arg(s, av, 1, INT_MAX);
			free(synth);
			synth = synth_body(av[1], 0);
			data = synth;
			av++;
		} else if (!strcmp(*av, "-nostrend")) {
			nostrend = 1;
		} else if (!strcmp(*av, "-pad")) {
			pad = num_arg(s, av, 0, 255);
			av++;
		} else {
			unknown(s, av, "txdata");
		}
	}
	send_data(s, data, strlen(data), !nostrend, pad);
}

static void
cmd_txsettings(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	std::string p, err;
	unsigned flags = 0;
	uint32_t id;
	long v;
	h2_frame f;

	(void)vl;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-ack")) {
			flags |= H2_F_ACK;
			continue;
		}
		id = 0;
// The settings table expands to one comparison per setting, with "-" put before its name. An id of
// 0 afterwards means that none matched.
#define H2_S(n, w) if (!strcmp(*av, "-" #w)) id = n;
		H2_SETTINGS(H2_S)
#undef H2_S
		if (id == 0)
			unknown(s, av, "txsettings");
		if (id == 0x2 && av[1] != nullptr && !strcmp(av[1], "true"))
			v = 1;
		else if (id == 0x2 && av[1] != nullptr &&
		    !strcmp(av[1], "false"))
			v = 0;
		else
			v = num_arg(s, av, 0, UINT32_MAX);
		// Two bytes of id and four of value, in the order of the command line; a setting given
		// twice is sent twice.
		p.push_back((char)(id >> 8));
		p.push_back((char)id);
		put32(p, (uint32_t)v);
		av++;
	}
	// What we announce counts from now: windows of our streams, the
	// frame size we accept.
	f.type = H2_T_SETTINGS;
	f.payload = p;
	f.size = (uint32_t)p.size();
	// Applied before the write, as the peer may act on the new limits at once. A payload that does
	// not parse changes nothing here but is still sent.
	if (!(flags & H2_F_ACK) && h2_frame_parse(&f, err) == nullptr) {
		qtc_lock l(&s->hp->mtx);
		apply_settings(s->hp, &f, 0);
	}
	send_frame(s, H2_T_SETTINGS, flags, p);
	// After the write, so that streams held at preface_gate cannot get ahead of this frame.
	if (!(flags & H2_F_ACK)) {
		qtc_lock l(&s->hp->mtx);
		s->conn->settings_sent = 1;
		(void)pthread_cond_broadcast(&s->hp->cond);
	}
}

// Eight bytes of data, zeros unless -data gives others. -ack just sets the flag: the data of a
// received PING are not copied, the script has to give them.
static void
cmd_txping(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	std::string data(8, '\0');
	unsigned flags = 0;

	(void)vl;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-ack")) {
			flags |= H2_F_ACK;
		} else if (!strcmp(*av, "-data")) {
			if (av[1] == nullptr || strlen(av[1]) != 8)
				qtc_fatal(s->vl, "-data takes 8 bytes (found "
				    "%s)", av[1] != nullptr ? av[1] :
				    "nothing");
			data = *++av;
		} else {
			unknown(s, av, "txping");
		}
	}
	send_frame(s, H2_T_PING, flags, data);
}

// The result is wider than 32 bits, so -1 for a failure stands apart from the error codes.
static uint32_t
err_arg(struct stream *s, char *const *av)
{
	int64_t e = av[1] != nullptr ? h2_error_parse(av[1]) : -1;

	if (e < 0)
		qtc_fatal(s->vl, "%s takes an error code or its name (found "
		    "%s)", av[0], av[1] != nullptr ? av[1] : "nothing");
	return ((uint32_t)e);
}

// Writes the last stream, the error code and then the debug text up to the end of the frame.
// Nothing is noted on this side, so streams can go on sending afterwards.
static void
cmd_txgoaway(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	uint32_t last = 0, err = 0;
	const char *debug = "";
	std::string p;

	(void)vl;
	for (av++; *av != nullptr; av += 2) {
		if (!strcmp(*av, "-laststream"))
			last = (uint32_t)num_arg(s, av, 0, 0x7fffffff);
		else if (!strcmp(*av, "-err"))
			err = err_arg(s, av);
		else if (!strcmp(*av, "-debug") && av[1] != nullptr)
			debug = av[1];
		else
			unknown(s, av, "txgoaway");
	}
	put32(p, last);
	put32(p, err);
	p += debug;
	send_frame(s, H2_T_GOAWAY, 0, p);
}

// Without -err the code is 0. The stream's record is left as it is, so a script can send more
// frames after the reset.
static void
cmd_txrst(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	uint32_t err = 0;
	std::string p;

	(void)vl;
	for (av++; *av != nullptr; av += 2) {
		if (strcmp(*av, "-err"))
			unknown(s, av, "txrst");
		err = err_arg(s, av);
	}
	put32(p, err);
	send_frame(s, H2_T_RST_STREAM, 0, p);
}

static void
cmd_txwinup(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	uint32_t size = 0;
	std::string p;

	(void)vl;
	for (av++; *av != nullptr; av += 2) {
		if (strcmp(*av, "-size"))
			unknown(s, av, "txwinup");
		size = (uint32_t)num_arg(s, av, 0, 0x7fffffff);
	}
	{
		// Counted before the write, as the peer may use the new room at once. On stream 0 it
		// widens the connection's window, elsewhere the stream's.
		qtc_lock l(&s->hp->mtx);
		if (s->id == 0)
			s->hp->h2_win_self.size += size;
		else
			s->win_self += size;
	}
	put32(p, size);
	send_frame(s, H2_T_WINDOW_UPDATE, 0, p);
}

// By default a dependency on stream 0 with weight 16. s->weight and s->dep are not touched; they
// record what the peer sent.
static void
cmd_txprio(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	uint32_t dep = 0;
	long weight = 16;
	int ex = 0;
	std::string p;

	(void)vl;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-ex")) {
			ex = 1;
			continue;
		}
		if (!strcmp(*av, "-stream"))
			dep = (uint32_t)num_arg(s, av, 0, 0x7fffffff);
		else if (!strcmp(*av, "-weight"))
			weight = num_arg(s, av, 1, 256);
		else
			unknown(s, av, "txprio");
		av++;
	}
	put32(p, dep | (ex ? 0x80000000U : 0));
	p.push_back((char)(weight - 1));
	send_frame(s, H2_T_PRIORITY, 0, p);
}

// Writes the bytes as they are: no frame head is added, and no window, setting or encoder state
// follows them.
static void
cmd_sendhex(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	struct qsb *q;

	if (av[1] == nullptr || av[2] != nullptr)
		qtc_fatal(vl, "sendhex takes one argument");
	q = qtc_hex_to_bin(vl, av[1]);
	qtc_qsb_holder qh{ q };
	qtc_hexdump(vl, 4, "sendhex", QSB_data(q), (int)QSB_len(q));
	preface_gate(s);
	qtc_lock wl(&s->conn->wmtx);
	write_or_fail(s, QSB_data(q), (size_t)QSB_len(q));
}

/* Stream commands: receiving ----------------------------------------------*/

static void
no_more(struct stream *s, char *const *av)
{
	if (av[1] != nullptr)
		qtc_fatal(s->vl, "Unknown %s spec: %s", av[0], av[1]);
}

static void
cmd_rxreq(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);

	(void)vl;
	side(s, av[0], 1);
	no_more(s, av);
	rx_message(s);
}

// Reads a message as rxreq does, but without sfd the fields land in resp.
static void
cmd_rxresp(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);

	(void)vl;
	side(s, av[0], 0);
	no_more(s, av);
	rx_message(s);
}

// Takes one HEADERS frame and not its CONTINUATION frames. If the block stays open the field list
// is emptied, for rxcont to fill.
static void
cmd_rxhdrs(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	h2_frame *f;

	(void)vl;
	no_more(s, av);
	f = rx_type(s, H2_T_HEADERS);
	// A new message: its DATA counts from here.
	s->body.clear();
	if (f->has_fields)
		rx_fields_of(s, H2_T_HEADERS) = f->fields;
	else
		rx_fields_of(s, H2_T_HEADERS).clear();
}

// A frame that leaves the block open changes no fields; the one that ends it replaces the list
// with the whole block.
static void
cmd_rxcont(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	h2_frame *f;

	(void)vl;
	no_more(s, av);
	f = rx_type(s, H2_T_CONTINUATION);
	if (f->has_fields)
		rx_fields_of(s, H2_T_HEADERS) = f->fields;
}

// Waits on the stream that carries the promise; the promised request replaces req there.
static void
cmd_rxpush(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);

	(void)vl;
	no_more(s, av);
	(void)rx_block(s, H2_T_PUSH_PROMISE, 0);
}

// rxdata [-some N | -all]: one DATA frame, N of them, or up to END_STREAM;
// the body grows by each.
static void
cmd_rxdata(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);
	long n = 1, i;
	int all = 0;
	h2_frame *f;

	(void)vl;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-all")) {
			all = 1;
		} else if (!strcmp(*av, "-some")) {
			n = num_arg(s, av, 1, INT_MAX);
			av++;
		} else {
			unknown(s, av, "rxdata");
		}
	}
	// END_STREAM also stops a count given with -some, without an error.
	for (i = 0; all || i < n; i++) {
		f = rx_type(s, H2_T_DATA);
		rx_body_frame(s, f);
		if (f->flags & H2_F_END_STREAM)
			break;
	}
	qtc_log(s->vl, 4, "bodylen = %zu", s->body.size());
}

// Accepts a frame of any type, WINDOW_UPDATE included; the script can then look at frame.type.
static void
cmd_rxframe(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);

	(void)vl;
	no_more(s, av);
	take(s, rx_wait(s, "a frame", -1));
}

// Makes a command that takes one frame of type N through rx_type and fails on another type. The
// frame stays in last, where expect finds its values.
#define H2_RX_SIMPLE(n, N, w)						\
static void								\
cmd_rx##w(char *const *av, void *priv, struct qtclog *vl)		\
{									\
	struct stream *s = stream_of(priv);				\
									\
	(void)vl;							\
	no_more(s, av);							\
	(void)rx_type(s, H2_T_##N);					\
}
H2_RX_SIMPLE(2, PRIORITY, prio)
H2_RX_SIMPLE(3, RST_STREAM, rst)
H2_RX_SIMPLE(4, SETTINGS, settings)
H2_RX_SIMPLE(6, PING, ping)
H2_RX_SIMPLE(7, GOAWAY, goaway)
H2_RX_SIMPLE(8, WINDOW_UPDATE, winup)
#undef H2_RX_SIMPLE

/* expect ------------------------------------------------------------------*/

static const char *
field_of(const h2_fields &l, const char *name)
{
	// The first match counts and case is ignored. Null means absent, which differs from an empty
	// value.
	for (const auto &f : l)
		if (!strcasecmp(f.first.c_str(), name))
			return (f.second.c_str());
	return (nullptr);
}

// The result points into out and is valid until out changes.
static const char *
num(std::string &out, uint64_t v)
{
	out = std::to_string(v);
	return (out.c_str());
}

// Each table is read under the lock its users hold: hp->mtx for the decoder, wmtx for the encoder.
// A word that names nothing here comes back unchanged.
static const char *
tbl_var(struct stream *s, std::string &out, const char *spec)
{
	struct http *hp = s->hp;
	struct hpk_ctx *ctx;
	pthread_mutex_t *m;
	const char *r = spec, *p;
	char *e;
	unsigned long n;

	if (!strncmp(spec, "tbl.dec", 7)) {
		ctx = hp->decctx;
		m = &hp->mtx;
	} else if (!strncmp(spec, "tbl.enc", 7)) {
		ctx = hp->encctx;
		m = &s->conn->wmtx;
	} else {
		return (spec);
	}
	p = spec + 7;
	qtc_lock l(m);
	if (!strcmp(p, ".size"))
		return (num(out, HPK_GetTblSize(ctx)));
	if (!strcmp(p, ".length"))
		return (num(out, HPK_GetTblLength(ctx)));
	if (*p != '[')
		return (spec);
	n = strtoul(p + 1, &e, 10);
	// Dynamic entries follow the 61 static ones, so tbl.dec[1] is index 62. The upper bound keeps
	// 61 + n within 32 bits.
	if (e == p + 1 || n == 0 || n > UINT32_MAX - 61)
		return (spec);
	if (!strcmp(e, "].key"))
		r = tbl_get_key(ctx, (uint32_t)(61 + n));
	else if (!strcmp(e, "].value"))
		r = tbl_get_value(ctx, (uint32_t)(61 + n));
	else
		return (spec);
	if (r == nullptr)
		return (nullptr);
	// Copied while the lock is held, since the entry may leave the table afterwards.
	out = r;
	return (out.c_str());
}

static const char *
bool_of(int v)
{
	return (v ? "true" : "false");
}

// The value behind a name of expect, or the word itself.
static const char *
stream_var(struct stream *s, std::string &out, const char *spec)
{
	const h2_frame *f;
	const char *p;
	uint32_t id;

	// There are three outcomes: the value, null for a known name with nothing behind it yet, and
	// the word itself when it is no name, so that a literal such as 200 passes through.
	if (!strcmp(spec, "req.method"))
		return (field_of(s->req, ":method"));
	if (!strcmp(spec, "req.url"))
		return (field_of(s->req, ":path"));
	if (!strcmp(spec, "req.scheme"))
		return (field_of(s->req, ":scheme"));
	if (!strcmp(spec, "req.authority"))
		return (field_of(s->req, ":authority"));
	if (!strcmp(spec, "resp.status"))
		return (field_of(s->resp, ":status"));
	if (!strncmp(spec, "req.http.", 9))
		return (field_of(s->req, spec + 9));
	if (!strncmp(spec, "resp.http.", 10))
		return (field_of(s->resp, spec + 10));
	if (!strcmp(spec, "req.body") || !strcmp(spec, "resp.body"))
		return (s->body.c_str());
	if (!strcmp(spec, "req.bodylen") || !strcmp(spec, "resp.bodylen"))
		return (num(out, s->body.size()));
	if (!strncmp(spec, "stream.", 7)) {
		// The receive thread changes these under hp->mtx; the fields and body above belong to the
		// stream's own thread.
		qtc_lock l(&s->hp->mtx);
		p = spec + 7;
		if (!strcmp(p, "window"))
			return (num(out, (uint64_t)(s->id == 0 ?
			    s->hp->h2_win_peer.size : s->win_peer)));
		if (!strcmp(p, "weight"))
			return (num(out, s->weight));
		if (!strcmp(p, "dependency"))
			return (num(out, s->dep));
		return (spec);
	}
	if (!strncmp(spec, "tbl.", 4))
		return (tbl_var(s, out, spec));
	if (!strncmp(spec, "frame.", 6)) {
		if ((f = s->frame) == nullptr)
			return (nullptr);
		p = spec + 6;
		if (!strcmp(p, "type"))
			return (num(out, f->type));
		if (!strcmp(p, "flags"))
			return (num(out, f->flags));
		if (!strcmp(p, "size"))
			return (num(out, f->size));
		if (!strcmp(p, "stream"))
			return (num(out, f->stream));
		return (spec);
	}
	if (!strncmp(spec, "settings.", 9)) {
		if ((f = s->last[H2_T_SETTINGS]) == nullptr)
			return (nullptr);
		p = spec + 9;
		// ack looks at the newest SETTINGS frame of either kind, the values below at the newest
		// one without ACK.
		if (!strcmp(p, "ack"))
			return (bool_of(f->flags & H2_F_ACK));
		if ((f = s->settings) == nullptr)
			return (nullptr);
		id = 0;
#define H2_S(n, w) if (!strcmp(p, #w)) id = n;
		H2_SETTINGS(H2_S)
#undef H2_S
		if (id == 0)
			return (spec);
		// A setting absent from that frame has no value here, not the protocol's default.
		if (!f->has_set[id])
			return (nullptr);
		if (id == 0x2)
			return (bool_of(f->set[id]));
		return (num(out, f->set[id]));
	}
	if (!strncmp(spec, "ping.", 5)) {
		if ((f = s->last[H2_T_PING]) == nullptr)
			return (nullptr);
		if (!strcmp(spec + 5, "ack"))
			return (bool_of(f->flags & H2_F_ACK));
		if (!strcmp(spec + 5, "data")) {
			out = f->payload;
			return (out.c_str());
		}
		return (spec);
	}
	if (!strncmp(spec, "goaway.", 7)) {
		if ((f = s->last[H2_T_GOAWAY]) == nullptr)
			return (nullptr);
		p = spec + 7;
		if (!strcmp(p, "err"))
			return (num(out, f->err));
		if (!strcmp(p, "laststream"))
			return (num(out, f->laststream));
		if (!strcmp(p, "debug")) {
			// The debug text follows four bytes of last stream and four of error code.
			out = f->payload.substr(8);
			return (out.c_str());
		}
		return (spec);
	}
	if (!strcmp(spec, "rst.err"))
		return (s->last[H2_T_RST_STREAM] == nullptr ? nullptr :
		    num(out, s->last[H2_T_RST_STREAM]->err));
	if (!strcmp(spec, "winup.size"))
		return (s->last[H2_T_WINDOW_UPDATE] == nullptr ? nullptr :
		    num(out, s->last[H2_T_WINDOW_UPDATE]->incr));
	if (!strcmp(spec, "prio.stream") || !strcmp(spec, "prio.weight")) {
		if ((f = s->last[H2_T_PRIORITY]) == nullptr)
			return (nullptr);
		// The letter after "prio." tells the two names apart.
		return (num(out, spec[5] == 's' ? f->dep : f->weight));
	}
	return (spec);
}

static void
cmd_expect(char *const *av, void *priv, struct qtclog *vl)
{
	struct stream *s = stream_of(priv);

	if (av[1] == nullptr || av[2] == nullptr || av[3] == nullptr ||
	    av[4] != nullptr)
		qtc_fatal(vl, "expect takes three arguments");
	// Either side may be a name or a literal. The words as written are passed along with their
	// values.
	qtc_expect(vl, av[1], stream_var(s, s->val[0], av[1]), av[2], av[3],
	    stream_var(s, s->val[1], av[3]));
}

static const struct cmds h2_cmds[] = {
	{ "txreq",		cmd_txreq },
	{ "txresp",		cmd_txresp },
	{ "txdata",		cmd_txdata },
	{ "txsettings",		cmd_txsettings },
	{ "txping",		cmd_txping },
	{ "txgoaway",		cmd_txgoaway },
	{ "txrst",		cmd_txrst },
	{ "txwinup",		cmd_txwinup },
	{ "txprio",		cmd_txprio },
	{ "txpush",		cmd_txpush },
	{ "txcont",		cmd_txcont },
	{ "sendhex",		cmd_sendhex },
	{ "rxreq",		cmd_rxreq },
	{ "rxresp",		cmd_rxresp },
	{ "rxhdrs",		cmd_rxhdrs },
	{ "rxcont",		cmd_rxcont },
	{ "rxdata",		cmd_rxdata },
	{ "rxsettings",		cmd_rxsettings },
	{ "rxping",		cmd_rxping },
	{ "rxgoaway",		cmd_rxgoaway },
	{ "rxrst",		cmd_rxrst },
	{ "rxwinup",		cmd_rxwinup },
	{ "rxprio",		cmd_rxprio },
	{ "rxpush",		cmd_rxpush },
	{ "rxframe",		cmd_rxframe },
	{ "expect",		cmd_expect },
	{ nullptr,		nullptr }
};

/* Streams -----------------------------------------------------------------*/

// However stream 0's thread ends, the streams held for its SETTINGS go on.
struct s0_holder {
	struct stream	*s;
	// Runs at a normal end, on failure and on cancellation. Streams held in preface_gate then see
	// s0_busy cleared and go on, even if no SETTINGS frame was sent.
	~s0_holder() {
		if (s->id != 0)
			return;
		QPTOK(pthread_mutex_lock(&s->hp->mtx));
		s->conn->s0_busy = 0;
		(void)pthread_cond_broadcast(&s->hp->cond);
		QPTOK(pthread_mutex_unlock(&s->hp->mtx));
	}
};

static void *
stream_thread(void *priv)
{
	struct stream *s = stream_of(priv);
	// Made before the log is opened, so that a failure there also releases the held streams.
	s0_holder sh{ s };

	qtc_log_holder lh{ qtc_logopen("%s", s->name.c_str()) };
	s->vl = lh.vl;
	qtc_log_set_cmd(lh.vl, h2_cmds);
	qtc_log(lh.vl, 2, "Started on stream %u", s->id);
	parse_string(lh.vl, s, s->spec);
	qtc_log(lh.vl, 2, "Ending stream %u", s->id);
	return (nullptr);
}

static void
stream_join(struct stream *s)
{
	// A stream not started, or joined before, has no thread to wait for; a thread must not be
	// joined twice.
	if (!s->running)
		return;
	QPTOK(pthread_join(s->tp, nullptr));
	s->running = 0;
}

// stream ID|next [SPEC] [-start|-wait|-run] ...
void
cmd_stream(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp;
	struct stream *s;
	unsigned long id;
	char *e;

	QCAST_OBJ_NN(hp, static_cast<struct http *>(priv), HTTP_MAGIC);
	QCHECK(hp->h2);
	if (!h2_running(hp))
		qtc_fatal(vl, "HTTP/2 connection ended by expect_close");
	av++;
	if (*av == nullptr)
		qtc_fatal(vl, "stream needs an id");
	if (!strcmp(*av, "next")) {
		// Odd ids are the client's, even ones the server's.
		id = hp->last_stream + 1;
		// On a client, last_stream 1 gives 2 and then 3; on a server, 0 gives 1 and then 2.
		if ((id & 1) != (hp->sfd == nullptr ? 1UL : 0UL))
			id++;
	} else {
		errno = 0;
		id = strtoul(*av, &e, 0);
		if (*e != '\0' || e == *av || errno || id > 0x7fffffff)
			qtc_fatal(vl, "Stream id must be a number or next "
			    "(found %s)", *av);
	}
	if (id > hp->last_stream)
		hp->last_stream = (uint32_t)id;
	{
		// The receive thread may be adding streams too, or may have made this one already for an
		// early frame.
		qtc_lock l(&hp->mtx);
		s = stream_get(hp, (uint32_t)id, 1);
	}
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-wait")) {
			stream_join(s);
			continue;
		}
		// Anything else first waits for the stream's running spec.
		stream_join(s);
		if (**av != '-') {
			// The old spec can go, because the join above ended the thread that was parsing it.
			free(s->spec);
			s->spec = strdup(*av);
			QCHECK_NN(s->spec);
		} else if (!strcmp(*av, "-start") || !strcmp(*av, "-run")) {
			if (s->spec == nullptr)
				qtc_fatal(vl, "Stream %lu has no spec", id);
			s->running = 1;
			if (id == 0) {
				// Set before the thread exists, so that a stream started right after this one
				// already finds the gate closed.
				qtc_lock l(&hp->mtx);
				s->conn->s0_busy = 1;
			}
			QPTOK(pthread_create(&s->tp, nullptr, stream_thread,
			    s));
			if (!strcmp(*av, "-run"))
				stream_join(s);
		} else {
			qtc_fatal(vl, "Unknown stream spec: %s", *av);
		}
	}
}

/* The connection ----------------------------------------------------------*/

int
h2_running(const struct http *hp)
{
	// hp->h2 stays set after stop_h2; the empty list tells that the connection is over.
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	return (hp->h2 && hp->streams != nullptr);
}

void
start_h2(struct http *hp)
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(!hp->h2);
	h2_setup(hp);
	if (conn_of(hp)->upgraded) {
		// The upgrade's request was stream 1.
		qtc_lock l(&hp->mtx);
		(void)stream_get(hp, 1, 1);
		hp->last_stream = 1;
	}
	// The locks, tables and stream list must be complete by now, as rx_thread uses them from its
	// first frame on.
	QPTOK(pthread_create(&hp->tp, nullptr, rx_thread, hp));
	conn_of(hp)->rx_started = 1;
	hp->h2 = 1;
}

// Waits for the streams (cancels them when the test has failed), stops
// the receive thread and frees everything. Runs during unwinding too, so
// cancellation stays off throughout.
void
stop_h2(struct http *hp)
{
	struct h2conn *c;
	struct stream *s;
	int old;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(hp->h2);
	// hp->h2 stays set, so a second call gets this far and finds nothing left to do.
	if (hp->streams == nullptr)
		return;
	QPTOK(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old));
	// Fetched while stream 0 exists; wmtx and the record are released after the streams are gone.
	c = conn_of(hp);
	for (s = hp->streams; s != nullptr; s = s->next) {
		if (!s->running)
			continue;
		// Normally a spec runs to its end. After a failure it may be waiting for frames that will
		// not come, so it is cancelled.
		if (qtc_error || qtc_stop)
			(void)pthread_cancel(s->tp);
		QPTOK(pthread_join(s->tp, nullptr));
		s->running = 0;
	}
	// After the streams, which live on its frames. Cancellation takes effect in the wait between
	// frames; in the middle of one the thread first finishes it or times out.
	if (c->rx_started) {
		(void)pthread_cancel(hp->tp);
		QPTOK(pthread_join(hp->tp, nullptr));
		c->rx_started = 0;
	}
	while ((s = hp->streams) != nullptr) {
		hp->streams = s->next;
		stream_free(s);
	}
	QPTOK(pthread_mutex_destroy(&c->wmtx));
	delete c;
	HPK_FreeCtx(hp->encctx);
	HPK_FreeCtx(hp->decctx);
	hp->encctx = nullptr;
	hp->decctx = nullptr;
	QPTOK(pthread_cond_destroy(&hp->cond));
	QPTOK(pthread_mutex_destroy(&hp->mtx));
	QPTOK(pthread_setcancelstate(old, &old));
}
