"""Conforming HTTP/2 clients that wait on themselves: downloads read slowly,
uploads sent slowly, in any order or strictly in turn, with other requests
of the same connection beside them. Each row is one connection of
python3-h2 (run with /usr/bin/python3) against a server on a loopback
port, judged by the order of events (what was answered while what still
ran), never by time; it also says how long its answer took, for the
benches. The server fetches from Origin (its files, and every POST
answered "hello" once read whole), or serves the same files itself."""
import hashlib
import os
import select
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

from e2e_util import RawOrigin

# Files the rows fetch: path -> size.
BIG = 4 << 20
FILES = dict([("/big/%d" % i, BIG) for i in (1, 2, 3)] +
             [("/small/%d" % i, 2000 + i) for i in range(20)] +
             [("/dl", 100000)])
HELLO = b"hello"
TICK = 0.1


def content(path):
    """A file's bytes, the same in every process that asks."""
    n = FILES[path]
    return b"".join(hashlib.sha256(b"%s %d" % (path.encode(), i)).digest()
                    for i in range((n + 31) // 32))[:n]


def write_files(root):
    for path in FILES:
        fn = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(fn), exist_ok=True)
        with open(fn, "wb") as f:
            f.write(content(path))


# POSTs under /up/many/ the origin holds its answers back for until this
# many of them are in its hands at once, or OVERLAP_WAIT seconds have
# passed: a server that passes them on one after another never gets there.
OVERLAP = 10
OVERLAP_WAIT = 10.0


class Origin(RawOrigin):
    """The files, cacheable, and "hello" for every POST read whole; how
    many POSTs under /up/many/ it has held at once (`many_most`)."""

    def __init__(self):
        self.files = {p: content(p) for p in FILES}
        self.many = threading.Condition()
        self.many_reset()
        super().__init__()
        # a hundred POSTs at once may each open a connection
        self.ls.listen(512)

    def many_reset(self):
        with self.many:
            self.many_in = self.many_most = 0
            self.many_late = False

    def _overlap(self):
        with self.many:
            self.many_in += 1
            self.many_most = max(self.many_most, self.many_in)
            self.many.notify_all()
            # once they came one at a time, no later one waits
            if not self.many_late and not self.many.wait_for(
                    lambda: self.many_most >= OVERLAP, OVERLAP_WAIT):
                self.many_late = True
            self.many_in -= 1

    def _answer(self, req):
        path = req["line"].split(" ")[1]
        if req["line"].startswith("GET ") and path in self.files:
            b = self.files[path]
            return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(b) + b)
        if path.startswith("/up/many/"):
            self._overlap()
        return (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + HELLO)


# The defence record the daemon puts behind a body it forwards chunked.
RECORD = 163


def at_origin(origin, path):
    """The body the origin read for path (its one request), without the
    daemon's defence record; None for none or several."""
    got = origin.requests(path)
    if len(got) != 1:
        return None
    body = got[0]["body"]
    if body[-RECORD:].startswith(b"X-HRS-defense: "):
        body = body[:-RECORD]
    return body


def not_whole(origin, bodies):
    """What is wrong with the (path, body) pairs at the origin (none
    looked at without one)."""
    if origin is None:
        return []
    return ["%s's body not whole at the origin" % p for p, body in bodies
            if at_origin(origin, p) != body]


class Stream:
    def __init__(self):
        self.status = None
        self.body = bytearray()
        self.ended = False
        self.reset = None
        # bytes still to send, and whether the request ends with them
        self.out = b""
        self.sent = 0
        # received bytes not handed back to the window yet
        self.unacked = 0


class Client:
    """One connection. `read` maps a stream to the bytes it hands back to
    its window every TICK (None: all at once, as they come); the
    connection's own window is opened wide at the start."""

    def __init__(self, port, tmo=60.0, early=False):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=tmo)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tmo = tmo
        self.c = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding=None))
        self.c.initiate_connection()
        self.c.increment_flow_control_window(1 << 30)
        self.st = {}
        self.read = {}
        # WINDOW_UPDATE frames the server sent, by stream
        self.updates = {}
        self.closed = False
        self.settled = False
        self.pings = []
        self.next_tick = time.monotonic() + TICK
        self.flush()
        # As a library does before its first request: the server's
        # SETTINGS (its windows) taken in, and ours acknowledged; an early
        # client sends at once, within the protocol's first windows.
        self.acked = False
        if not early:
            self.run(lambda: self.settled and self.acked)

    def flush(self):
        b = self.c.data_to_send()
        if b:
            self.s.sendall(b)

    def request(self, path, method="GET", body=None, length=True):
        sid = self.c.get_next_available_stream_id()
        hdrs = [(b":method", method.encode()), (b":scheme", b"http"),
                (b":authority", b"localhost"), (b":path", path.encode())]
        if body is not None and length:
            hdrs.append((b"content-length", b"%d" % len(body)))
        self.st[sid] = Stream()
        self.c.send_headers(sid, hdrs, end_stream=body is None)
        self.flush()
        return sid

    def send_some(self, sid, limit=None, flush=True):
        """Up to limit bytes of the stream's body (one frame at most), as
        its windows allow; how many went (written now, or with the next
        flush)."""
        st = self.st[sid]
        left = len(st.out) - st.sent
        if left == 0 or st.reset is not None or self.closed:
            return 0
        n = min(left, self.c.local_flow_control_window(sid),
                self.c.max_outbound_frame_size)
        if limit is not None:
            n = min(n, limit)
        if n <= 0:
            return 0
        end = st.sent + n == len(st.out)
        self.c.send_data(sid, st.out[st.sent:st.sent + n], end_stream=end)
        st.sent += n
        if flush:
            self.flush()
        return n

    def window(self, sid):
        return self.c.local_flow_control_window(sid)

    def _ack(self, sid, n):
        st = self.st[sid]
        n = min(n, st.unacked)
        if n > 0 and not st.ended and st.reset is None:
            st.unacked -= n
            self.c.acknowledge_received_data(n, sid)

    def _events(self, evs):
        for e in evs:
            sid = getattr(e, "stream_id", None)
            st = self.st.get(sid)
            if isinstance(e, h2.events.ResponseReceived):
                st.status = dict(e.headers).get(b":status")
            elif isinstance(e, h2.events.DataReceived):
                st.body += e.data
                st.unacked += e.flow_controlled_length
                if self.read.get(sid) is None:
                    self._ack(sid, st.unacked)
            elif isinstance(e, h2.events.StreamEnded):
                st.ended = True
            elif isinstance(e, h2.events.StreamReset):
                if st is not None:
                    st.reset = e.error_code
            elif isinstance(e, h2.events.ConnectionTerminated):
                self.closed = True
            elif isinstance(e, h2.events.RemoteSettingsChanged):
                self.settled = True
            elif isinstance(e, h2.events.SettingsAcknowledged):
                self.acked = True
            elif isinstance(e, h2.events.PingAckReceived):
                self.pings.append(e.ping_data)
            elif isinstance(e, h2.events.WindowUpdated):
                self.updates[sid] = self.updates.get(sid, 0) + 1

    def run(self, until, tick=None):
        """Reads (and every TICK hands back the slow streams' bytes and
        calls tick) until until() holds: True; False once the connection
        closes or tmo passes."""
        end = time.monotonic() + self.tmo
        while True:
            if until():
                return True
            now = time.monotonic()
            if self.closed or now > end:
                return False
            if now >= self.next_tick:
                self.next_tick = now + TICK
                for sid, n in self.read.items():
                    if n is not None:
                        self._ack(sid, n)
                if tick is not None:
                    tick()
                self.flush()
                continue
            r, _, _ = select.select([self.s], [], [],
                                    max(0.0, self.next_tick - now))
            if not r:
                continue
            try:
                b = self.s.recv(1 << 16)
            except OSError:
                b = b""
            if not b:
                self.closed = True
                continue
            self._events(self.c.receive_data(b))
            self.flush()

    def ok(self, sid, body):
        st = self.st[sid]
        return (st.ended and st.reset is None and st.status == b"200" and
                bytes(st.body) == body)

    def show(self, sid):
        st = self.st[sid]
        return "stream %d: %s" % (sid, "reset %d" % st.reset
                                  if st.reset is not None else
                                  "status %s, %d bytes%s" %
                                  (st.status, len(st.body),
                                   ", ended" if st.ended else ""))

    def resets(self):
        return {sid: st.reset for sid, st in self.st.items()
                if st.reset is not None}

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def warm(port, paths):
    """The files fetched once, read at once, so that they are cached."""
    c = Client(port)
    try:
        sids = {c.request(p): p for p in paths}
        if not c.run(lambda: all(c.st[s].ended or c.st[s].reset is not None
                                 for s in sids)):
            return False
        return all(c.ok(s, content(p)) for s, p in sids.items())
    finally:
        c.close()


# Each row: (name, what it shows, function(port, origin) -> (failures,
# seconds to the answer that counts)). origin is None where the server
# serves the files itself (and the bodies are not looked at).

def downloads_then_gets(port, origin):
    """Three cached 4 MB downloads read at 160 KB/s each, their windows
    shut, then 20 cached small GETs: all 20 answered while every download
    still runs; then the downloads, read at once, come whole."""
    bad = []
    if not warm(port, [p for p in FILES if p != "/dl"]):
        return ["the files not fetched whole to warm the cache"], None
    c = Client(port)
    try:
        big = {c.request("/big/%d" % i): "/big/%d" % i for i in (1, 2, 3)}
        for sid in big:
            c.read[sid] = 16384
        # every download has filled the window it was given
        if not c.run(lambda: all(len(c.st[s].body) >= 65535 for s in big)):
            return ["the downloads did not begin (%s)" %
                    "; ".join(c.show(s) for s in big)], None
        t0 = time.monotonic()
        small = {c.request("/small/%d" % i): "/small/%d" % i
                 for i in range(20)}
        c.run(lambda: all(c.st[s].ended or c.st[s].reset is not None
                          for s in small) or
              any(c.st[s].ended or c.st[s].reset is not None for s in big))
        took = time.monotonic() - t0
        left = [c.show(s) for s, p in small.items()
                if not c.ok(s, content(p))]
        if left:
            bad.append("%d of the 20 GETs not answered while the downloads "
                       "ran (%s)" % (len(left), "; ".join(left[:3])))
        done = [c.show(s) for s in big
                if c.st[s].ended or c.st[s].reset is not None]
        if done:
            bad.append("a download ended before the GETs were answered "
                       "(%s)" % "; ".join(done))
        for sid in big:
            c.read[sid] = None
            c._ack(sid, c.st[sid].unacked)
        c.flush()
        c.run(lambda: all(c.st[s].ended or c.st[s].reset is not None
                          for s in big))
        bad += ["download %s" % c.show(s) for s, p in big.items()
                if not c.ok(s, content(p))]
        return bad, took
    finally:
        c.close()


def download_then_post(port, origin):
    """A 100,000-byte download read at 2 KB/s, its window shut, then a
    60,000-byte POST: answered while the download still runs, the body
    byte for byte at the origin."""
    bad = []
    c = Client(port)
    body = os.urandom(60000)
    try:
        dl = c.request("/dl")
        c.read[dl] = 200
        if not c.run(lambda: len(c.st[dl].body) >= 65535):
            return ["the download did not begin (%s)" % c.show(dl)], None
        t0 = time.monotonic()
        up = c.request("/up/after-dl", "POST", body)
        c.st[up].out = body
        run_sending(c, lambda: c.st[up].ended or c.st[up].reset is not None
                    or c.st[dl].ended or c.st[dl].reset is not None,
                    Sender(c, [up]))
        took = time.monotonic() - t0
        if not c.ok(up, HELLO):
            bad.append("the POST not answered while the download ran (%s)"
                       % c.show(up))
        if c.st[dl].ended or c.st[dl].reset is not None:
            bad.append("the download ended first (%s)" % c.show(dl))
        c.read[dl] = None
        c._ack(dl, c.st[dl].unacked)
        c.flush()
        c.run(lambda: c.st[dl].ended or c.st[dl].reset is not None)
        if not c.ok(dl, content("/dl")):
            bad.append("download %s" % c.show(dl))
        bad += not_whole(origin, [("/up/after-dl", body)])
        return bad, took
    finally:
        c.close()


class Sender:
    """Sends the bodies of streams as their windows allow whenever
    called: all of them, or those of `only`, each at most `rate` bytes a
    TICK when rate is set; a frame a write, or all a call sends in one
    write (burst), as a client with a buffer of its own sends."""

    def __init__(self, c, sids, rate=None, burst=False):
        self.c, self.sids, self.rate = c, list(sids), rate
        self.burst = burst

    def __call__(self):
        for sid in self.sids:
            n, budget = 1, self.rate
            while n > 0 and (budget is None or budget > 0):
                n = self.c.send_some(sid, budget, flush=not self.burst)
                if budget is not None:
                    budget -= n
        if self.burst:
            self.c.flush()


def run_sending(c, until, sender, tick=None):
    """c.run with the sender called after every read (and tick at every
    TICK)."""
    def until2():
        sender()
        return until()
    return c.run(until2, tick)


def post_during_upload(port, origin):
    """A 50 KB POST sent 1 s into a 2 MB upload sent at 100 KB/s (after
    its first 100 KB): answered before the big upload has been sent
    whole; both bodies byte for byte at the origin."""
    bad = []
    c = Client(port)
    big, small = os.urandom(2 << 20), os.urandom(50000)
    try:
        b = c.request("/up/big", "POST", big)
        c.st[b].out = big
        paced = Sender(c, [b], rate=10240)
        if not c.run(lambda: c.st[b].sent >= 100000 or
                     c.st[b].reset is not None, tick=paced):
            return ["the big upload did not begin (%s)" % c.show(b)], None
        t0 = time.monotonic()
        s = c.request("/up/small", "POST", small)
        c.st[s].out = small
        run_sending(c, lambda: (c.st[s].ended or c.st[s].reset is not None
                                or c.st[b].sent == len(big) or
                                c.st[b].reset is not None),
                    Sender(c, [s]), tick=paced)
        took = time.monotonic() - t0
        if not c.ok(s, HELLO):
            bad.append("the 50 KB POST not answered (%s)" % c.show(s))
        if c.st[b].sent == len(big):
            bad.append("the big upload was sent whole before the small "
                       "one's answer")
        fast = Sender(c, [b, s])
        run_sending(c, lambda: c.st[b].ended or c.st[b].reset is not None,
                    fast)
        if not c.ok(b, HELLO):
            bad.append("the big upload %s" % c.show(b))
        bad += not_whole(origin, [("/up/big", big), ("/up/small", small)])
        return bad, took
    finally:
        c.close()


def later_body_first(port, origin):
    """Two POSTs opened as streams 1 then 3, the body of 3 sent first (1's
    only once 3 is answered): both answered, neither reset."""
    bad = []
    c = Client(port)
    bodies = {}
    try:
        t0 = time.monotonic()
        for p in ("/up/first", "/up/second"):
            body = os.urandom(60000)
            sid = c.request(p, "POST", body)
            c.st[sid].out = body
            bodies[sid] = (p, body)
        first, second = sorted(bodies)
        run_sending(c, lambda: c.st[second].ended or c.resets() or
                    c.closed, Sender(c, [second]))
        if not c.ok(second, HELLO):
            bad.append("the stream sent first not answered (%s)" %
                       c.show(second))
        run_sending(c, lambda: c.st[first].ended or c.resets() or c.closed,
                    Sender(c, [first]))
        took = time.monotonic() - t0
        if not c.ok(first, HELLO):
            bad.append("the stream sent last not answered (%s)" %
                       c.show(first))
        bad += not_whole(origin, bodies.values())
        return bad, took
    finally:
        c.close()


def uploads_in_turn(port, origin, n=3, size=256 << 10):
    """n uploads of size bytes sent strictly in turn: a frame on each (as
    large as its window lets, at most 16 KB), waiting for a stream's
    window rather than passing it by: each answered, none reset."""
    bad = []
    c = Client(port)
    bodies = {}
    try:
        t0 = time.monotonic()
        for i in range(n):
            body = os.urandom(size)
            p = "/up/turn/%d/%d/%d" % (n, size, i)
            sid = c.request(p, "POST", body)
            c.st[sid].out = body
            bodies[sid] = (p, body)
        order = sorted(bodies)
        turn = [0]

        def step():
            # the stream whose turn it is, and only that one
            while turn[0] < len(order) * 10 ** 6:
                sid = order[turn[0] % len(order)]
                st = c.st[sid]
                if st.sent == len(st.out):
                    if all(c.st[x].sent == len(c.st[x].out) for x in order):
                        return
                    turn[0] += 1
                    continue
                if c.send_some(sid, 16384) == 0:
                    return
                turn[0] += 1
        run_sending(c, lambda: all(c.st[s].ended for s in order) or
                    c.resets() or c.closed, step)
        took = time.monotonic() - t0
        bad += [c.show(s) for s in order if not c.ok(s, HELLO)]
        bad += not_whole(origin, bodies.values())
        return bad, took
    finally:
        c.close()


def two_in_turn(port, origin):
    return uploads_in_turn(port, origin, 2)


def big_in_turn(port, origin):
    """Three 2 MB uploads strictly in turn: more than a connection may
    hold for bodies that wait for a task, each answered all the same."""
    return uploads_in_turn(port, origin, 3, 2 << 20)


def ten_in_turn(port, origin):
    """Ten 1 MB uploads strictly in turn: ten times what a connection may
    hold for bodies that wait, spread thin over nine of them."""
    return uploads_in_turn(port, origin, 10, 1 << 20)


def five_big_in_turn(port, origin):
    return uploads_in_turn(port, origin, 5, 2 << 20)


def early_uploads(port, origin, length=True):
    """Two 256 KB uploads opened as streams 1 then 3 and the body of 3
    sent first, its first frames written with the preface before the
    server's SETTINGS came (the protocol's windows of 65,535 bytes, which
    those SETTINGS then lower): both answered, neither reset, both bodies
    whole at the origin."""
    bad = []
    c = Client(port, early=True)
    bodies = {}
    try:
        t0 = time.monotonic()
        for p in ("/up/early/%d/first" % length,
                  "/up/early/%d/second" % length):
            body = os.urandom(256 << 10)
            sid = c.request(p, "POST", body, length)
            c.st[sid].out = body
            bodies[sid] = (p, body)
        first, second = sorted(bodies)
        # all that the first windows allow, in the write of the preface
        Sender(c, [second], burst=True)()
        run_sending(c, lambda: c.st[second].ended or c.resets() or
                    c.closed, Sender(c, [second]))
        run_sending(c, lambda: c.st[first].ended or c.resets() or c.closed,
                    Sender(c, [first]))
        took = time.monotonic() - t0
        bad += [c.show(s) for s in (second, first) if not c.ok(s, HELLO)]
        bad += not_whole(origin, bodies.values())
        return bad, took
    finally:
        c.close()


def early_uploads_unsized(port, origin):
    return early_uploads(port, origin, False)


# The 3 MB upload's window grows past the first (65535 bytes) once its
# client has waited on it (twice, to be sure it was the window it waited
# on): looked at only where WINDOW_CHECK is set (the
# daemon's own tests: other servers open their windows as they see fit).
UPLOAD = 3 << 20
WINDOW_CHECK = False


def upload_in_window(port, origin):
    """One 3 MB upload sent only as its windows allow: answered, the body
    whole at the origin, its stream's window grown past the first (it
    grows with how fast the body is taken), not reopened 32 KB at a
    time."""
    bad = []
    c = Client(port)
    body = os.urandom(UPLOAD)
    try:
        t0 = time.monotonic()
        sid = c.request("/up/window", "POST", body)
        c.st[sid].out = body
        most, shut = [0], [0]
        # What its window allows in one write, as a client with a buffer
        # of its own sends: the frames come to the daemon together, as
        # over a network, rather than each after the last was read.
        send = Sender(c, [sid], burst=True)

        def sender():
            most[0] = max(most[0], c.window(sid))
            send()
            # Left waiting on a shut window with body to send: what the
            # window grows for. A client slower than the task that takes
            # the body never is, and its window need not grow.
            if c.window(sid) <= 0 and c.st[sid].sent < len(body):
                shut[0] += 1
        run_sending(c, lambda: c.st[sid].ended or c.resets() or c.closed,
                    sender)
        took = time.monotonic() - t0
        if not c.ok(sid, HELLO):
            bad.append("the upload %s" % c.show(sid))
        if WINDOW_CHECK and shut[0] >= 2 and most[0] <= 65535:
            bad.append("its window never grew past %d (%d updates, shut "
                       "%d times)" % (most[0], c.updates.get(sid, 0),
                                      shut[0]))
        bad += not_whole(origin, [("/up/window", body)])
        return bad, took
    finally:
        c.close()


def posts_at_once(port, origin, n=100):
    """n POSTs of 1 KB sent at once on one connection (each request's
    head and body in one write): all answered, every body whole at the
    origin, which had OVERLAP of them in its hands at once (passed on one
    after another, they never overlap)."""
    bad = []
    c = Client(port)
    bodies = {}
    origin.many_reset()
    try:
        t0 = time.monotonic()
        for i in range(n):
            body = os.urandom(1024)
            p = "/up/many/%d" % i
            sid = c.request(p, "POST", body)
            c.st[sid].out = body
            c.send_some(sid)
            bodies[sid] = (p, body)
        # (the rest once the connection's window is opened)
        run_sending(c, lambda: all(c.st[s].ended or c.st[s].reset is not
                                   None for s in bodies) or c.closed,
                    Sender(c, list(bodies)))
        took = time.monotonic() - t0
        bad += [c.show(s) for s in bodies if not c.ok(s, HELLO)][:3]
        bad += not_whole(origin, bodies.values())[:3]
        if origin.many_most < OVERLAP:
            bad.append("the origin held at most %d of them at once (not "
                       "%d)" % (origin.many_most, OVERLAP))
        return bad, took
    finally:
        c.close()


def uploads_at_once(port, origin, n=20):
    """n uploads of 50 KB sent at once, each as its windows allow: all
    answered, every body whole at the origin."""
    bad = []
    c = Client(port)
    bodies = {}
    try:
        t0 = time.monotonic()
        for i in range(n):
            body = os.urandom(50000)
            p = "/up/once/%d" % i
            sid = c.request(p, "POST", body)
            c.st[sid].out = body
            bodies[sid] = (p, body)
        run_sending(c, lambda: all(c.st[s].ended for s in bodies) or
                    c.resets() or c.closed, Sender(c, list(bodies)))
        took = time.monotonic() - t0
        bad += [c.show(s) for s in bodies if not c.ok(s, HELLO)][:3]
        bad += not_whole(origin, bodies.values())[:3]
        return bad, took
    finally:
        c.close()


class Relay:
    """A loopback TCP relay in front of port that acts as a link: each
    direction paced at `rate` bits a second and delayed by half of `rtt`
    seconds, so that a round trip takes rtt plus the bytes' time on the
    link. What a side writes is read at once and queued (up to QUEUE
    bytes: then its writes wait, as over a full link)."""

    QUEUE = 4 << 20
    CHUNK = 16384

    def __init__(self, port, rtt, rate=100e6):
        self.port_to, self.rtt, self.rate = port, rtt, rate
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(16)
        self.port = self.ls.getsockname()[1]
        self.socks = []
        self.done = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done:
            try:
                a, _ = self.ls.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.port_to))
            for x in (a, b):
                x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.socks += [a, b]
            self._pipe(a, b)
            self._pipe(b, a)

    def _pipe(self, src, dst):
        q = []
        cv = threading.Condition()
        state = {"queued": 0, "eof": False, "tx_end": 0.0}

        def reader():
            while True:
                try:
                    b = src.recv(self.CHUNK)
                except OSError:
                    b = b""
                with cv:
                    if not b:
                        state["eof"] = True
                        cv.notify_all()
                        return
                    now = time.monotonic()
                    # its last bit leaves when the link has sent the
                    # bytes before it and its own, and arrives half a
                    # round trip later
                    tx = max(now, state["tx_end"]) + len(b) * 8 / self.rate
                    state["tx_end"] = tx
                    q.append((tx + self.rtt / 2, b))
                    state["queued"] += len(b)
                    cv.notify_all()
                    while state["queued"] > self.QUEUE and not self.done:
                        cv.wait(0.1)

        def writer():
            while True:
                with cv:
                    while not q and not state["eof"] and not self.done:
                        cv.wait(0.1)
                    if self.done or (not q and state["eof"]):
                        break
                    due, b = q[0]
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                    continue
                with cv:
                    q.pop(0)
                    state["queued"] -= len(b)
                    cv.notify_all()
                try:
                    dst.sendall(b)
                except OSError:
                    break
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=reader, daemon=True).start()
        threading.Thread(target=writer, daemon=True).start()

    def close(self):
        self.done = True
        for x in [self.ls] + self.socks:
            try:
                x.close()
            except OSError:
                pass


def relay_upload_h2(port, origin, size, rtt, tag="h2"):
    """One upload of size bytes through a relay of rtt seconds, sent as
    its windows allow from the connection's first write (as a client
    sends before it has the server's SETTINGS): answered, the body whole
    at the origin. Timed from the connection's start; also returns the
    largest window the client had for it."""
    r = Relay(port, rtt)
    body = os.urandom(size)
    path = "/up/relay/%s/%d/%d" % (tag, size, int(rtt * 1000))
    t0 = time.monotonic()
    c = Client(r.port, early=True)
    try:
        sid = c.request(path, "POST", body)
        c.st[sid].out = body
        most = [0]
        send = Sender(c, [sid], burst=True)

        def sender():
            most[0] = max(most[0], c.window(sid))
            send()
        sender()
        run_sending(c, lambda: c.st[sid].ended or c.resets() or c.closed,
                    sender)
        took = time.monotonic() - t0
        bad = [] if c.ok(sid, HELLO) else ["the upload %s" % c.show(sid)]
        bad += not_whole(origin, [(path, body)])
        return bad, took, most[0]
    finally:
        c.close()
        r.close()


def relay_upload_h1(port, origin, size, rtt):
    """The same upload over HTTP/1.1 through the same kind of relay."""
    r = Relay(port, rtt)
    body = os.urandom(size)
    path = "/up/relay/h1/%d/%d" % (size, int(rtt * 1000))
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", r.port), timeout=60)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"POST %s HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Length: %d\r\n\r\n" % (path.encode(), size))
        s.sendall(body)
        got = b""
        while not (b"\r\n\r\n" in got and got.endswith(HELLO)):
            b = s.recv(65536)
            if not b:
                break
            got += b
        took = time.monotonic() - t0
        bad = [] if got.startswith(b"HTTP/1.1 200") and \
            got.endswith(HELLO) else ["HTTP/1 answer %r" % got[:60]]
        bad += not_whole(origin, [(path, body)])
        return bad, took
    finally:
        s.close()
        r.close()


def relay_grows(port, origin):
    """A 3 MB upload through a link of a 50 ms round trip, sent as its
    windows allow: answered, the body whole at the origin, and its window
    grown to several times the first, since the client spent all of it
    in every round trip (a window reopened at half before the rest of it
    came was never seen spent, and stayed near the first)."""
    bad, took, most = relay_upload_h2(port, origin, UPLOAD, 0.05, "grows")
    if WINDOW_CHECK and most < 8 * 65535:
        bad.append("its window grew to %d only" % most)
    return bad, took


ROWS = [
    ("3 slow downloads, then 20 cached GETs", downloads_then_gets),
    ("a slow download, then a 60 KB POST", download_then_post),
    ("a 50 KB POST during a slow 2 MB upload", post_during_upload),
    ("two POSTs, the later one's body first", later_body_first),
    ("2 x 256 KB uploads strictly in turn", two_in_turn),
    ("3 x 256 KB uploads strictly in turn", uploads_in_turn),
    ("a 3 MB upload sent within its windows", upload_in_window),
    ("100 POSTs of 1 KB at once", posts_at_once),
    ("3 x 2 MB uploads strictly in turn", big_in_turn),
    ("2 x 256 KB uploads before the SETTINGS", early_uploads),
    ("the same without content-length", early_uploads_unsized),
    ("10 x 1 MB uploads strictly in turn", ten_in_turn),
    ("5 x 2 MB uploads strictly in turn", five_big_in_turn),
    ("a 3 MB upload over a 50 ms round trip", relay_grows),
]

# Uploads through a relay, each over HTTP/2 and over HTTP/1.1: (name, size,
# round trip).
RELAY_ROWS = [("%d MB, %d ms" % (size >> 20, rtt * 1000), size, rtt)
              for size in (3 << 20, 20 << 20) for rtt in (0.02, 0.05)]

