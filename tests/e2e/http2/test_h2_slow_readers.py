#!/usr/bin/python3
# HTTP/2 clients that read their responses slowly, at the daemon's
# defaults before a scripted origin: a response waiting on its client's
# window holds no pool thread (counted by MAIN.threads_busy), an
# uncacheable one keeps no more of its body than the transit buffer ahead
# of its reader (the worker's resident memory), and a response left unread
# while its client uploads waits for the client, not for a window time-out.
# Every body read is compared byte for byte.
import gzip
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from e2e_util import RawOrigin, check, finish, wait_for  # noqa: E402
import qd  # noqa: E402
import test_h2_hostile as hx  # noqa: E402

WAIT = 120.0
MB = 1 << 20
# What a body is made of: every offset distinct, so that bytes sent twice,
# skipped or out of place show.
BODY = b"".join(struct.pack(">I", i) for i in range(MB // 4))
# Stored gzipped: a client that does not take gzip has it inflated by a
# delivery processor.
GZ = gzip.compress(BODY)
# Window openings a stream gets while it is read slowly, and how often.
TICK = 3.0
TICKS = int(os.environ.get("H2_SLOW_TICKS", "3"))
STEP = 1024
# The worker's growth beside 800 slowly read uncacheable streams; a
# sanitizer's shadow memory and quarantine triple what each byte costs.
# ThreadSanitizer's state for every thread and lock it has seen costs more
# than the figure judged (about 1.8 GB there): printed, not judged.
_SAN = os.environ.get("QUORLAN_SANITIZE", "")
RSS_BOUND = None if _SAN == "thread" else 200 * MB * (3 if _SAN else 1)


class BigOrigin(RawOrigin):
    """1 MiB under /big/ (cacheable) and /pass/ (uncacheable); a POST to
    /sum is answered with the length and SHA-256 of its body. Its listen
    queue takes the hundreds of fetches that stream at once; `open` counts
    the connections the daemon holds to it."""

    def __init__(self):
        self.open = 0
        super().__init__()
        self.ls.listen(4096)

    def _serve(self, c):
        with self.lock:
            self.open += 1
        try:
            super()._serve(c)
        finally:
            with self.lock:
                self.open -= 1

    def _answer(self, req):
        path = req["line"].split(" ")[1]
        if path == "/sum":
            body = req["body"]
            if body[-hx.RECORD:].startswith(b"X-HRS-defense: "):
                body = body[:-hx.RECORD]
            body = hx.summed(body)
            return (b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
        if path.startswith("/big/"):
            return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
        if path.startswith("/pass/"):
            return (b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
        if path.startswith("/gz/"):
            return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Encoding: gzip\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(GZ) + GZ)
        return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def winupd(sid, n):
    return w.raw(8, 0, sid, struct.pack(">I", n))


def busy(d):
    return (qd.counters(d) or {}).get("MAIN.threads_busy")


def rss(d):
    return hx.proc(qd.worker_pid(d), "VmRSS")


class Reader:
    """A connection whose streams GET path (a "%d" in it numbered by
    stream), each stream's window STEP bytes at first and opened STEP more
    at each tick; what came so far, by stream."""

    def __init__(self, port, path, n, extra=()):
        self.c = w.Conn(port, tmo=WAIT)
        self.c.s.setblocking(False)
        self.sids = [2 * i + 1 for i in range(n)]
        self.got = {s: b"" for s in self.sids}
        self.status = {}
        self.ended = set()
        self.resets = []
        self.c.s.setblocking(True)
        self.c.send(w.settings(initial_window_size=STEP),
                    winupd(0, 1 << 30))
        for s in self.sids:
            p = path % s if "%d" in path else path
            self.c.send(w.headers(s, w.request(self.c.enc, p,
                                               extra=list(extra)),
                                  (w.END_HEADERS, w.END_STREAM)))

    def drain(self):
        """Reads whatever has come, without waiting (poll, not select: a
        row of a thousand connections has descriptors past select's
        1024)."""
        p = select.poll()
        p.register(self.c.s, select.POLLIN)
        while True:
            if not p.poll(0):
                return
            try:
                b = self.c.s.recv(1 << 20)
            except OSError as e:
                b = None
                self.resets.append((0, str(e)))
            if not b:
                return
            self.c.buf += b
            self.frames()

    def frames(self):
        while len(self.c.buf) >= 9:
            f, n = hf.Frame.parse_frame_header(memoryview(self.c.buf[:9]))
            if len(self.c.buf) < 9 + n:
                return
            f.parse_body(memoryview(self.c.buf[9:9 + n]))
            self.c.buf = self.c.buf[9 + n:]
            self.frame(f)

    def frame(self, f):
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            self.c.send(w.settings(ack=True))
        elif isinstance(f, hf.HeadersFrame):
            self.status[f.stream_id] = dict(
                self.c.dec.decode(f.data)).get(":status")
        elif isinstance(f, hf.DataFrame):
            self.got[f.stream_id] += f.data
        elif isinstance(f, hf.RstStreamFrame):
            self.resets.append((f.stream_id, f.error_code))
        elif isinstance(f, hf.GoAwayFrame) and \
                len(self.ended) < len(self.sids):
            # (a connection idle once its last stream ended may go)
            self.resets.append((0, f.error_code))
        if "END_STREAM" in getattr(f, "flags", ()):
            self.ended.add(f.stream_id)

    def tick(self):
        self.drain()
        try:
            self.c.send(*[winupd(s, STEP) for s in self.sids
                          if s not in self.ended])
        except OSError as e:
            self.resets.append((0, str(e)))

    def read_all(self):
        """Opens every window and reads every stream to its end."""
        self.drain()
        self.c.send(*[winupd(s, 1 << 30) for s in self.sids])
        self.c.s.setblocking(True)
        self.c.s.settimeout(WAIT)
        while len(self.ended) < len(self.sids) and not self.resets:
            b = self.c.s.recv(1 << 20)
            if not b:
                break
            self.c.buf += b
            self.frames()

    def close(self):
        self.c.close()


def launch(origin):
    _, port, d = qd.launch(["-p", "feature=+http2"],
                           b_arg="127.0.0.1:%d" % origin.port)
    return port, d


def test_cached_slow_reader():
    """One connection of 100 streams of a cached 1 MiB object, each
    stream's window opened by 1 KiB every 3 s: the threads that run a
    task stay within 4 of what they were before (each stream's task waited
    for its window, holding a thread, 58 of them); then every body is read
    whole, byte for byte."""
    what = "100 slowly read streams of a cached object"
    origin = BigOrigin()
    port, d = launch(origin)
    r = None
    try:
        check(cache(port, "/big/1") == BODY, "%s: cached" % what)
        # the acceptors and whatever else runs with no client: the least
        # seen over a second once the fetch has ended
        seen = []
        for _ in range(10):
            seen.append(busy(d) or 0)
            time.sleep(0.1)
        base = min(seen)
        r = Reader(port, "/big/1", 100)

        def first_windows():
            r.drain()
            return r.resets or all(len(r.got[s]) >= STEP for s in r.sids)
        # every stream has sent its first window and waits on the client
        check(wait_for(first_windows, WAIT) and not r.resets,
              "%s: each stream sent its first window (%r)" %
              (what, r.resets[:3]))
        most = 0
        for _ in range(TICKS):
            t = time.monotonic() + TICK
            while time.monotonic() < t:
                most = max(most, busy(d) or 0)
                r.drain()
                time.sleep(0.1)
            r.tick()
        check(not r.resets, "%s: no stream reset (%r)" %
              (what, r.resets[:3]))
        check(most <= base + 4, "%s: at most %d threads ran a task (%d "
              "before; %d)" % (what, base + 4, base, most))
        r.read_all()
        bad = [s for s in r.sids if r.got[s] != BODY]
        check(not bad and not r.resets, "%s: every body whole (%d bad, "
              "resets %r)" % (what, len(bad), r.resets[:3]))
    finally:
        if r is not None:
            r.close()
        qd.stop(d)
        origin.stop()


def read_slowly(d, readers, ticks, after_tick=None, watch=None, tick=TICK):
    """Reads the readers' streams slowly for that many ticks of tick
    seconds, each tick's windows opened at its end (after_tick then
    called); the most threads that ran a task meanwhile (watch called as
    often as they are counted)."""
    most = 0
    for _ in range(ticks):
        t = time.monotonic() + tick
        while time.monotonic() < t:
            for r in readers:
                r.drain()
            most = max(most, busy(d) or 0)
            if watch is not None:
                watch()
            time.sleep(0.1)
        for r in readers:
            r.tick()
        if after_tick is not None:
            after_tick()
    return most


def answered(readers):
    """Whether each reader has a stream answered, or a reset."""
    for r in readers:
        r.drain()
    return all(r.status or r.resets for r in readers)


def idle_busy(d):
    """The threads that run a task with no client: the least seen over a
    second."""
    seen = []
    for _ in range(10):
        seen.append(busy(d) or 0)
        time.sleep(0.1)
    return min(seen)


def test_one_conn_uncacheable():
    """One connection of 100 GETs of distinct uncacheable 1 MiB URLs, each
    stream's window opened by 1 KiB every 3 s: the threads that run a task
    and the connections to the origin grow by at most 4 (each stream's
    fetch waited on its transit buffer on a thread of its own, with an
    origin connection: about 100 of each), and streams are answered
    meanwhile; then the client reads on and every body comes whole, byte
    for byte, the log counting each."""
    what = "one connection of 100 slowly read uncacheable streams"
    origin = BigOrigin()
    port, d = launch(origin)
    r = None
    try:
        base = idle_busy(d)
        before = body_accts(d).count(MB)
        r = Reader(port, "/pass/%d", 100)
        check(wait_for(lambda: r.drain() or r.resets or r.status, WAIT),
              "%s: a stream answered" % what)
        conns = [0]

        def origin_conns():
            conns[0] = max(conns[0], origin.open)
        most = read_slowly(d, [r], TICKS, watch=origin_conns)
        conns = conns[0]
        check(not r.resets, "%s: no stream reset (%r)" %
              (what, r.resets[:3]))
        check(most <= base + 4, "%s: at most %d threads ran a task (%d "
              "before; %d)" % (what, base + 4, base, most))
        check(0 < conns <= 4, "%s: at most 4 origin connections (%d)" %
              (what, conns))
        got = sum(len(b) for b in r.got.values())
        check(got >= TICKS * STEP, "%s: bodies went on as the client read "
              "(%d bytes)" % (what, got))
        r.read_all()
        bad = [s for s in r.sids if r.got[s] != BODY]
        check(not bad and not r.resets and len(r.ended) == 100,
              "%s: every body whole (%d bad, %d ended, resets %r)" %
              (what, len(bad), len(r.ended), r.resets[:3]))
        check(wait_for(lambda: body_accts(d).count(MB) - before == 100,
                       WAIT),
              "%s: 100 ReqAcct records count the whole body (%d)" %
              (what, body_accts(d).count(MB) - before))
    finally:
        if r is not None:
            r.close()
        qd.stop(d)
        origin.stop()


# (what, path, a request header, whether it is cached first, the status
# and body wanted): a response the client pauses reading, sent as stored
# (a range of a stored object, parked) or changed by a processor whose
# task waits on the window (inflated, a range of an object the cache
# does not keep).
PAUSED = [
    ("a paused range download", "/big/r", ("range", "bytes=1000-300000"),
     True, "206", BODY[1000:300001]),
    ("a paused download inflated for its client", "/gz/p", None, True,
     "200", BODY),
    ("a paused range of an uncacheable object", "/pass/r",
     ("range", "bytes=1000-300000"), False, "206", BODY[1000:300001]),
]


def test_paused_range():
    """A client pausing 8 s (past what was h2_window_timeout, 5 s) once it
    has read the first window of a response, as a media player pauses:
    it gets it whole, no RST_STREAM or GOAWAY, and a GET on the same
    connection answered afterwards. Before, a range of a stored object
    was reset at 5 s, the connection with it; then an inflated one and a
    range of an uncacheable object still were."""
    origin = BigOrigin()
    port, d = launch(origin)
    try:
        for what, path, hdr, cached, status, want in PAUSED:
            paused_once(d, port, what, path, hdr, cached, status, want)
    finally:
        qd.stop(d)
        origin.stop()


def get_on(c, sid, path, extra=()):
    """A GET on stream sid of connection c, its window wide open: its
    body, or what ended the connection first."""
    try:
        c.send(w.headers(sid, w.request(c.enc, path, extra=list(extra)),
                         (w.END_HEADERS, w.END_STREAM)),
               winupd(sid, 1 << 30))
        return c.response(sid)[1]
    except (EOFError, OSError) as e:
        return e


def paused_once(d, port, what, path, hdr, cached, status, want):
    if cached:
        check(cache(port, path) == BODY, "%s: cached" % what)
        # its fetch ended: the response is of a whole object
        check(wait_for(lambda: (qd.counters(d) or {}).get(
            "MEMPOOL.rerazad.live") == 0, WAIT), "%s: the fetch ended" % what)
    c = w.Conn(port, tmo=WAIT)
    c.send(w.settings(), winupd(0, 1 << 30))
    c.send(w.headers(1, w.request(c.enc, path,
                                  extra=[hdr] if hdr else []),
                     (w.END_HEADERS, w.END_STREAM)))
    got, hdrs, bad = b"", {}, []

    def take(f):
        nonlocal got
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            c.send(w.settings(ack=True))
        elif isinstance(f, hf.HeadersFrame) and f.stream_id == 1:
            hdrs.update(c.dec.decode(f.data))
        elif isinstance(f, hf.DataFrame) and f.stream_id == 1:
            got += f.data
        elif isinstance(f, (hf.RstStreamFrame, hf.GoAwayFrame)):
            bad.append(w.show(f))
        return "END_STREAM" in getattr(f, "flags", ()) and \
            f.stream_id == 1
    while len(got) < 65535 and not bad:
        f = c.frame()
        if f is None:
            bad.append("the connection closed")
            break
        take(f)
    # the pause: whatever comes is taken, no window opened
    c.s.settimeout(0.5)
    t = time.monotonic() + 8
    while time.monotonic() < t and not bad:
        try:
            f = c.frame()
        except OSError:
            continue
        if f is None:
            bad.append("the connection closed")
            break
        take(f)
    c.s.settimeout(WAIT)
    check(not bad and len(got) == 65535, "%s: the first window and "
          "nothing else during the pause (%d bytes; %r)" %
          (what, len(got), bad[:3]))
    c.send(winupd(1, 1 << 30))
    while not bad:
        f = c.frame()
        if f is None:
            bad.append("the connection closed")
            break
        if take(f):
            break
    check(not bad and hdrs.get(":status") == status and got == want,
          "%s: whole (%s, %d bytes; %r)" % (what, hdrs.get(":status"),
                                            len(got), bad[:3]))
    body = get_on(c, 3, "/big/r")
    check(body == BODY, "%s: the connection kept, a GET answered on it "
          "(%s)" % (what, "whole" if body == BODY else body))
    c.close()


def live_reqs(d):
    c = qd.counters(d) or {}
    return sum(v for k, v in c.items()
               if k.startswith("MEMPOOL.req") and k.endswith(".live"))


def body_accts(d):
    """The response body sizes the log's ReqAcct records give."""
    return [int(t.split()[4]) for t in qd.log_texts(d, "ReqAcct")]


def test_parked_let_go():
    """Streams whose responses wait on their client's window keep no
    request: 20 slowly read streams of a cached 1 MiB object on one
    connection and one of an uncacheable one (a connection's fetch held
    back by its reader: further requests wait for it) on another, and
    once each has sent its first window the worker holds a request for
    each connection only (each stream kept its request, workspace and log
    buffer: 21 more); read whole afterwards,
    every body is the origin's and the log counts each one's whole body in
    its ReqAcct, the transaction ended."""
    what = "slowly read streams let their requests go"
    origin = BigOrigin()
    port, d = launch(origin)
    rs = []
    try:
        check(cache(port, "/big/1") == BODY, "%s: cached" % what)
        check(wait_for(lambda: live_reqs(d) == 0, WAIT),
              "%s: no request left once the fetch is done (%r)" %
              (what, live_reqs(d)))
        before = body_accts(d).count(MB)
        rs = [Reader(port, "/big/1", 20), Reader(port, "/pass/1", 1)]

        def first_windows():
            for r in rs:
                r.drain()
            return any(r.resets for r in rs) or all(
                len(r.got[s]) >= STEP for r in rs for s in r.sids)
        check(wait_for(first_windows, WAIT) and
              not any(r.resets for r in rs),
              "%s: each stream sent its first window" % what)
        # each connection's own (its session reads frames into it)
        check(wait_for(lambda: live_reqs(d) == len(rs), WAIT),
              "%s: no request kept by the 21 waiting streams (%r live, "
              "%d connections)" % (what, live_reqs(d), len(rs)))
        for r in rs:
            r.read_all()
        bad = [s for r in rs for s in r.sids if r.got[s] != BODY]
        check(not bad and not any(r.resets for r in rs),
              "%s: every body whole (%d bad)" % (what, len(bad)))
        check(wait_for(lambda: body_accts(d).count(MB) - before == 21,
                       WAIT),
              "%s: 21 ReqAcct records count the whole body (%d)" %
              (what, body_accts(d).count(MB) - before))
        ended = qd.log_texts(d, "End")
        check(len(ended) >= 21 + 2, "%s: the transactions ended (%d End "
              "records)" % (what, len(ended)))
    finally:
        for r in rs:
            r.close()
        qd.stop(d)
        origin.stop()


def probes(port):
    """An HTTP/1 and an HTTP/2 GET and POST from new clients answered."""
    url = "http://127.0.0.1:%d" % port
    for v in ("--http1.1", "--http2-prior-knowledge"):
        check(hx.curl(v, url + "/hit") == b"hello", "a GET (%s) answered"
              % v)
        body = os.urandom(5000)
        got = hx.curl(v, "--data-binary", "@-", url + "/sum", data=body)
        check(got == hx.summed(body), "a POST (%s) answered (%r)" %
              (v, got[:40]))


def test_uncacheable_slow_readers():
    """100 connections of 8 slowly read streams of an uncacheable 1 MiB
    response: each is fetched no further ahead of its reader than the
    transit buffer, so the worker's resident memory grows less than
    200 MB (each stream kept its whole response); each connection holds
    its receive thread and at most three threads more (its fetch held
    back by its reader, the task that may start the next, and its sender;
    each stream's fetch held one, nine a connection) and has a stream
    answered as it reads; an
    HTTP/1 and an HTTP/2 GET and POST from new clients are answered
    meanwhile."""
    what = "100 connections of 8 slowly read uncacheable streams"
    origin = BigOrigin()
    port, d = launch(origin)
    readers = []
    try:
        probes(port)
        base = idle_busy(d)
        before = rss(d)
        for i in range(100):
            readers.append(Reader(port, "/pass/%d-%%d" % i, 8))

        # a response begun on each (the pool grows to their fetches
        # meanwhile)
        wait_for(lambda: answered(readers), WAIT)
        most = read_slowly(d, readers, TICKS)
        probes(port)
        check(most <= base + 4 * len(readers), "%s: at most %d threads ran "
              "a task (%d before; %d)" % (what, base + 4 * len(readers),
                                           base, most))
        grown = rss(d) - before
        if RSS_BOUND is None:
            print("%s: resident memory grew %d MiB (not judged here)" % (
                what, grown >> 20))
        else:
            check(grown < RSS_BOUND, "%s: resident memory grew %d MiB "
                  "(less than %d)" % (what, grown >> 20, RSS_BOUND >> 20))
        resets = [x for r in readers for x in r.resets]
        check(not resets, "%s: no stream reset (%r)" % (what, resets[:3]))
        # On a crowded machine a few of the fetches may not reach the
        # scripted origin in time (503): the memory they did not take is
        # not what this row weighs, so most must have streamed.
        st = [r.status.get(s) for r in readers for s in r.sids
              if s in r.status]
        check(all(r.status for r in readers) and st.count("200") >= 90 and
              st.count("200") + st.count("503") == len(st),
              "%s: streams of every connection answered, at least 90 of "
              "them 200 (%d; %r)" % (what, st.count("200"),
                                     sorted(set(map(str, st)))))
        # A few read whole: their bodies are the origin's.
        for r in readers[:3]:
            r.read_all()
            bad = [s for s in r.sids if r.got[s] != BODY]
            check(not bad and not r.resets, "%s: bodies read whole (%d "
                  "bad, %r)" % (what, len(bad), r.resets[:3]))
    finally:
        for r in readers:
            r.close()
        qd.stop(d)
        origin.stop()


def test_many_uncacheable_conns():
    """30 connections of 100 slowly read streams of distinct uncacheable
    1 MiB URLs: ordinary HTTP/1 and HTTP/2 GETs and POSTs from new clients
    are answered while they are read, and each connection holds its
    receive thread and at most three threads more (each stream's fetch
    held a thread of its own: 3,000 of them)."""
    what = "30 connections of 100 slowly read uncacheable streams"
    origin = BigOrigin()
    port, d = launch(origin)
    readers = []
    try:
        base = idle_busy(d)
        for i in range(30):
            readers.append(Reader(port, "/pass/m%d-%%d" % i, 100))

        check(wait_for(lambda: answered(readers), WAIT) and
              not any(r.resets for r in readers),
              "%s: a stream of each answered" % what)
        most = read_slowly(d, readers, 2, lambda: probes(port))
        resets = [x for r in readers for x in r.resets]
        check(not resets, "%s: no stream reset (%r)" % (what, resets[:3]))
        check(most <= base + 4 * len(readers), "%s: at most %d threads ran "
              "a task (%d before; %d)" % (what, base + 4 * len(readers),
                                           base, most))
    finally:
        for r in readers:
            r.close()
        qd.stop(d)
        origin.stop()


def cache(port, path):
    """The object at path, fetched as the streams here name it (host
    localhost), so that theirs are hits of a stored object, not waiters on
    a busy one."""
    return hx.curl("--http1.1", "-H", "Host: localhost",
                   "http://127.0.0.1:%d%s" % (port, path))


def test_unread_while_uploading():
    """A client that reads none of a GET's response while it sends a 2 MiB
    upload over 6 s, within the windows the daemon gives it, then reads
    both: both whole (the GET was reset once h2_window_timeout passed)."""
    what = "a GET left unread during a 6 s upload"
    origin = BigOrigin()
    port, d = launch(origin)
    try:
        check(cache(port, "/big/2") == BODY, "%s: cached" % what)
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        c.send(w.headers(1, w.request(c.enc, "/big/2"),
                         (w.END_HEADERS, w.END_STREAM)))
        c.send(w.headers(3, w.request(c.enc, "/sum", "POST")))
        body = os.urandom(2 * MB)
        win = {0: 65535, 3: 65535}
        got = {1: b"", 3: b""}
        ended, resets = set(), []

        def frame(f):
            if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                c.send(w.settings(ack=True))
                v = f.settings.get(hf.SettingsFrame.INITIAL_WINDOW_SIZE)
                if v is not None:
                    win[3] += v - 65535
            elif isinstance(f, hf.WindowUpdateFrame):
                if f.stream_id in win:
                    win[f.stream_id] += f.window_increment
            elif isinstance(f, hf.DataFrame):
                got[f.stream_id] += f.data
            elif isinstance(f, (hf.RstStreamFrame, hf.GoAwayFrame)):
                resets.append(w.show(f))
            if "END_STREAM" in getattr(f, "flags", ()):
                ended.add(f.stream_id)

        def pump(tmo):
            r, _, _ = select.select([c.s], [], [], tmo)
            if r:
                b = c.s.recv(1 << 20)
                if not b:
                    resets.append("the connection closed")
                    return
                c.buf += b
                while len(c.buf) >= 9:
                    f, n = hf.Frame.parse_frame_header(
                        memoryview(c.buf[:9]))
                    if len(c.buf) < 9 + n:
                        break
                    f.parse_body(memoryview(c.buf[9:9 + n]))
                    c.buf = c.buf[9 + n:]
                    frame(f)

        start = time.monotonic()
        off, piece = 0, len(body) // 60
        for i in range(60):
            # paced over 6 s
            while time.monotonic() < start + i * 0.1:
                pump(0.01)
            end = off + piece if i < 59 else len(body)
            while off < end and not resets:
                n = min(end - off, win[0], win[3], 16384)
                if n <= 0:
                    pump(1.0)
                    continue
                c.send(w.data(3, body[off:off + n],
                              end=off + n == len(body)))
                win[0] -= n
                win[3] -= n
                off += n
        check(not resets, "%s: nothing reset during the upload (%r)" %
              (what, resets[:3]))
        c.send(winupd(0, 1 << 30), winupd(1, 1 << 30), winupd(3, 1 << 30))
        t = time.monotonic() + WAIT
        while len(ended) < 2 and not resets and time.monotonic() < t:
            pump(1.0)
        c.close()
        check(not resets, "%s: no stream reset (%r)" % (what, resets[:3]))
        check(got[1] == BODY, "%s: the GET whole (%d bytes)" %
              (what, len(got[1])))
        check(got[3] == hx.summed(body), "%s: the upload answered (%r)" %
              (what, got[3][:40]))
    finally:
        qd.stop(d)
        origin.stop()


class PausingOrigin(RawOrigin):
    """Each request is answered with a head and the first half of a
    200-byte body, uncacheable; the second half follows once `go` is set
    or 10 s have passed (an origin that sends an event, then waits)."""

    FIRST = bytes(range(100))
    REST = bytes(range(100, 200))

    def __init__(self):
        self.go = threading.Event()
        self.released = []
        super().__init__()

    def _serve(self, c):
        with c:
            try:
                self._read(c.makefile("rb"))
                c.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                          b"Content-Length: 200\r\n\r\n" + self.FIRST)
                self.go.wait(10)
                self.released.append(self.go.is_set())
                c.sendall(self.REST)
                c.recv(1)
            except (EOFError, OSError):
                pass


def test_first_bytes():
    """An origin that sends a head and 100 bytes and then pauses: an
    HTTP/1 and an HTTP/2 client each have the 100 bytes while the origin
    still holds the rest back (the fetch's first read waited for more
    before it passed on what came with the head: the 100 bytes came
    together with the rest, once the origin sent again 10 s later); then
    each body whole."""
    what = "the origin's first bytes"
    origin = PausingOrigin()
    port, d = launch(origin)
    try:
        for proto in ("HTTP/1", "HTTP/2"):
            origin.go.clear()
            n = len(origin.released)
            if proto == "HTTP/1":
                s = socket.create_connection(("127.0.0.1", port),
                                             timeout=WAIT)
                s.sendall(b"GET /ev1 HTTP/1.1\r\nHost: x\r\n\r\n")
                got = b""
                while not got.endswith(PausingOrigin.FIRST):
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
                early = not origin.go.is_set() and \
                    len(origin.released) == n
                origin.go.set()
                while not got.endswith(PausingOrigin.REST):
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
                s.close()
                body = got.partition(b"\r\n\r\n")[2]
            else:
                c = w.Conn(port, tmo=WAIT)
                c.send(w.settings(), w.headers(1, w.request(c.enc, "/ev2"),
                                               (w.END_HEADERS,
                                                w.END_STREAM)))
                body = b""
                while len(body) < 100:
                    f = c.frame()
                    if f is None:
                        break
                    if isinstance(f, hf.SettingsFrame) and \
                            "ACK" not in f.flags:
                        c.send(w.settings(ack=True))
                    elif isinstance(f, hf.DataFrame):
                        body += f.data
                early = not origin.go.is_set() and \
                    len(origin.released) == n
                origin.go.set()
                _, rest = c.response(1)
                body += rest
                c.close()
            check(early, "%s (%s): the 100 bytes came while the origin "
                  "paused" % (what, proto))
            check(body == PausingOrigin.FIRST + PausingOrigin.REST,
                  "%s (%s): the body whole (%r)" % (what, proto, body[-8:]))
            check(wait_for(lambda: len(origin.released) > n, WAIT) and
                  origin.released[n], "%s (%s): the origin sent the rest "
                  "once the client had the first" % (what, proto))
    finally:
        qd.stop(d)
        origin.stop()


# (what, path, request headers, the body each stream gets): ranges and
# responses a delivery processor changes, a range of a stored object
# parked, the others each waiting on the window on its task.
PROCESSED = [
    ("ranges of a stored object", "/big/r",
     (("range", "bytes=1000-300000"),), BODY[1000:300001]),
    ("inflated for their clients", "/gz/s", (), BODY),
    ("ranges of uncacheable objects", "/pass/%d",
     (("range", "bytes=1000-300000"),), BODY[1000:300001]),
]
PROCESSED_CONNS = 10
PROCESSED_STREAMS = 20


def test_processed_slow_readers():
    """Ten connections of 20 streams of ranges and responses a processor
    changes, each stream's window opened by 1 KiB every 0.3 s: the
    threads that run a task stay within what each connection may hold,
    its receive thread, its sender and max(h2_max_stream_tasks, 4) (a
    delivery counted from its start to its end, a fetch it waits on as
    one more),
    where a slowly read stream took a task of its own each time another
    was let go by its window (147, 138 and 412 threads on the build before
    ranges of stored objects were parked and held-back fetches counted);
    then every body is read whole."""
    origin = BigOrigin()
    port, d = launch(origin)
    try:
        for path in ("/big/r", "/gz/s"):
            check(cache(port, path) == BODY, "%s cached" % path)
        for what, path, extra, want in PROCESSED:
            processed_once(d, port, what, path, extra, want)
    finally:
        qd.stop(d)
        origin.stop()


def processed_once(d, port, what, path, extra, want):
    readers = []
    try:
        base = idle_busy(d)
        readers = [Reader(port, path, PROCESSED_STREAMS, extra)
                   for _ in range(PROCESSED_CONNS)]
        check(wait_for(lambda: answered(readers), WAIT),
              "%s: each connection has a stream answered" % what)
        most = read_slowly(d, readers, 10 * TICKS, tick=TICK / 10)
        # its receive thread, its sender for a moment after each of its
        # WINDOW_UPDATEs, and the deliveries the bound lets run
        bound = base + PROCESSED_CONNS * (1 + 1 + 4)
        if _SAN:
            # a sanitizer's threads, many times slower, are still seen
            # busy ending tasks whose streams have been let go
            print("%s: %d threads ran a task (%d before; not judged here)"
                  % (what, most, base))
        else:
            check(most <= bound, "%s: at most %d threads ran a task (%d "
                  "before; %d)" % (what, bound, base, most))
        for r in readers:
            check(not r.resets, "%s: no stream reset (%r)" %
                  (what, r.resets[:3]))
            r.read_all()
        bad = sum(1 for r in readers for s in r.sids if r.got[s] != want)
        ended = sum(len(r.ended) for r in readers)
        check(not bad and ended == PROCESSED_CONNS * PROCESSED_STREAMS,
              "%s: every body whole (%d bad, %d ended)" % (what, bad, ended))
    finally:
        for r in readers:
            r.close()


def main():
    for t in (test_unread_while_uploading, test_cached_slow_reader,
              test_parked_let_go, test_uncacheable_slow_readers,
              test_first_bytes, test_one_conn_uncacheable,
              test_paused_range, test_processed_slow_readers,
              test_many_uncacheable_conns):
        if len(sys.argv) > 1 and t.__name__ not in sys.argv[1:]:
            continue
        t()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
