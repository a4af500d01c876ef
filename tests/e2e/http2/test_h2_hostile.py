#!/usr/bin/python3
# HTTP/2 clients that attack: each row of the table sends its frames to
# h1demo and reads what comes back until the frame it expects (GOAWAY,
# RST_STREAM, a PING answer or a response, with its code); after every row
# another client is still served, h1demo's peak memory grew by a bounded
# amount and its threads come back to where they were. Uploads and a peer
# that never reads have their own tests; the daemon's own front, before a
# scripted origin, has a table of its own.
import collections
import hashlib
import os
import random
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_h2_live import Demo, curl  # noqa: E402
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from e2e_util import RawOrigin, check, finish, wait_for  # noqa: E402
import qd  # noqa: E402
import qsm_reader as q  # noqa: E402
import h2_clients  # noqa: E402

# Idle pool threads go soon and quickly, so the count returns to its
# baseline after each connection. The one pool's minimum is filled after
# "ready": the baseline waits for it.
POOL_MIN = 10
POOL = ["thread_pool_timeout=10", "thread_pool_destroy_delay=0.01",
        "thread_pools=1", "thread_pool_min=%d" % POOL_MIN]
WAIT = 60.0
# A stream's DATA ring at the default initial window; what each stream's
# request and thread may add; what a connection may take besides.
RING = 65535
PER_STREAM = 256 << 10
FIXED = 16 << 20
# ThreadSanitizer shadows every byte a thread touches, its stack too: a
# stream's thread then costs about a megabyte more. The bound still catches
# growth that does not stop.
if os.environ.get("QUORLAN_SANITIZE") == "thread":
    PER_STREAM = 2 << 20


def proc(pid, field):
    """A number from /proc/PID/status (kB fields in bytes)."""
    with open("/proc/%d/status" % pid) as f:
        for ln in f:
            k, v = ln.split(":", 1)
            if k == field:
                v = v.split()
                return int(v[0]) * (1024 if v[1:] == ["kB"] else 1)
    raise KeyError(field)


def counter(d, name):
    try:
        with q.Instance(d.dir) as inst:
            return q.counters_dict(inst).get(name)
    except q.QsmError:
        return None


def logged(d, tag, text):
    """Whether a record with that tag holds the text."""
    num = [n for n, (name, _) in q.load_tags().items() if name == tag][0]
    try:
        with q.Instance(d.dir) as inst:
            return any(text in r.text().decode("latin-1")
                       for r in q.read_log(inst) if r.tag == num)
    except q.QsmError:
        return False


class Watch:
    """h1demo's threads and peak memory once it has served a client."""

    def __init__(self, d):
        self.pid = d.p.pid
        # A pool thread is counted once it exists, so the threads that
        # are still coming cannot raise the count past the baseline.
        n = wait_for(lambda: (counter(d, "MAIN.threads") or 0) >= POOL_MIN)
        check(n, "the pool reached its %d threads (%s)" %
              (POOL_MIN, counter(d, "MAIN.threads")))
        curl("--http2-prior-knowledge", d.url + "/")
        self.threads = proc(self.pid, "Threads")
        self.hwm = proc(self.pid, "VmHWM")

    def grown(self):
        return proc(self.pid, "VmHWM") - self.hwm

    def bounded(self, what, bound):
        g = self.grown()
        check(g <= bound, "%s: peak memory grew %d KiB (at most %d KiB)" %
              (what, g >> 10, bound >> 10))

    def threads_back(self, what):
        n = wait_for(lambda: proc(self.pid, "Threads") <= self.threads and
                     proc(self.pid, "Threads"))
        check(n, "%s: threads back to %d after the close (%d)" %
              (what, self.threads, proc(self.pid, "Threads")))


def ping():
    return w.raw(6, 0, 0, b"p" * 8)


def rapid_reset(c, n):
    for i in range(n):
        sid = 2 * i + 1
        c.send(w.headers(sid, w.request(c.enc, "/sum", "POST")),
               w.rst(sid, 8))


def cont_flood(c):
    c.send(w.headers(1, w.request(c.enc, "/"), ()))
    fields = b"\x00\x01a\x01b" * 3276
    try:
        for _ in range(1000):
            c.send(w.continuation(1, fields, end=False))
    except (BrokenPipeError, ConnectionResetError):
        pass


def be32(v):
    return v.to_bytes(4, "big")


def hpack_bomb(c):
    # One 4000-byte field put in the table, then named 12000 times.
    v = 4000
    field = (b"\x40\x01x\x7f" + bytes([(v - 127) & 0x7f | 0x80,
                                       (v - 127) >> 7]) + b"a" * v)
    c.send(w.headers(1, w.request(c.enc, "/") + field + b"\xbe" * 12000,
                     (w.END_HEADERS, w.END_STREAM)))


def post(c, sid=1):
    return w.headers(sid, w.request(c.enc, "/sum", "POST"))


def stream_flood(c):
    for i in range(101):
        c.send(w.headers(2 * i + 1, w.request(c.enc, "/sum", "POST")))


BIG_FRAMES = ["h2_max_frame_size=128k", "workspace_client=256k"]


def upload(c, sid, body):
    """body on stream sid, held to both send windows as a client must."""
    win = {0: 65535, sid: 65535}
    off = 0
    while off < len(body):
        n = min(16384, win[0], win[sid], len(body) - off)
        if n <= 0:
            f = c.frame()
            if f is None:
                raise EOFError("connection ended during the upload")
            if isinstance(f, hf.WindowUpdateFrame) and f.stream_id in win:
                win[f.stream_id] += f.window_increment
            continue
        c.send(w.data(sid, body[off:off + n], end=off + n == len(body)))
        off += n
        win[0] -= n
        win[sid] -= n


def summed(body):
    """What /sum answers for body: its length and SHA-256."""
    digest = hashlib.sha256(body).hexdigest()
    return ("%d %s\n" % (len(body), digest)).encode()


def uploaded(c, sid, body):
    """The answer to body uploaded on stream sid, or what ended it."""
    try:
        upload(c, sid, body)
        return c.response(sid)[1]
    except (EOFError, RuntimeError, ConnectionResetError) as e:
        return str(e).encode()


def starved(c, alone):
    """Responses held to a zero window: alone, every stream waits for one;
    otherwise stream 3 waits for its request body instead."""
    c.send(w.settings(initial_window_size=0))
    get = w.request(c.enc, "/len/100000")
    c.send(w.headers(1, get, (w.END_HEADERS, w.END_STREAM)))
    if alone:
        c.send(w.headers(3, w.request(c.enc, "/len/100000"),
                         (w.END_HEADERS, w.END_STREAM)))
    else:
        c.send(post(c, 3))


def flood(*frames, n=30000):
    return lambda c: c.send(b"".join(frames) * n)


# GET / in static-table fields, so that a block can name the newest table
# entry at a fixed index whatever the client's encoder holds.
GET_ROOT = b"\x82\x86\x84\x01\x09localhost"


def hpack_amplified(c):
    """Blocks of ~60 bytes that each decode to ~100 KB: the first puts a
    4000-byte field in the table, every block names it 25 times."""
    v = 4000
    field = (b"\x40\x01x\x7f" + bytes([(v - 127) & 0x7f | 0x80,
                                       (v - 127) >> 7]) + b"a" * v)
    flags = (w.END_HEADERS, w.END_STREAM)
    c.send(w.headers(1, GET_ROOT + field + b"\xbe" * 24, flags))
    for i in range(1, 400):
        c.send(w.headers(2 * i + 1, GET_ROOT + b"\xbe" * 25, flags))


def server_resets(c):
    """Streams that each earn a reset from us (WINDOW_UPDATE 0)."""
    for i in range(400):
        sid = 2 * i + 1
        c.send(post(c, sid), w.raw(8, 0, sid, be32(0)))


def reopened_then_flood(c):
    """200000 bytes read with both windows opened again frame by frame (a
    reader's updates, which cost nothing), then 30000 updates of the
    connection window that open what no DATA took."""
    c.send(w.headers(1, w.request(c.enc, "/len/200000"),
                     (w.END_HEADERS, w.END_STREAM)))
    while True:
        f = c.frame()
        if f is None or isinstance(f, hf.GoAwayFrame):
            raise RuntimeError("download ended: %r" % (f and w.show(f)))
        if not isinstance(f, hf.DataFrame) or f.stream_id != 1:
            continue
        n = len(f.data)
        if n and "END_STREAM" not in f.flags:
            c.send(w.raw(8, 0, 1, be32(n)))
        if n:
            c.send(w.raw(8, 0, 0, be32(n)))
        if "END_STREAM" in f.flags:
            break
    c.send(b"".join([w.raw(8, 0, 0, be32(1))] * 30000))


BUDGET = ("Error", "H2: Hit frame budget. Closing session.")

# (what, parameters, frames to send (a function of the connection), the
#  frame type looked for (None: the connection ends without a GOAWAY), its
#  error code or None[, counters that must have counted and (tag, text)
#  records that must be logged])
ROWS = [
    ("rapid reset, 101 streams", [],
     lambda c: rapid_reset(c, 101), hf.GoAwayFrame, 11,
     "MAIN.sc_rapid_reset", ("Error", "H2: Hit RST limit. Closing session.")),
    ("rapid reset switched off, 300 streams", ["h2_rapid_reset_limit=0"],
     lambda c: (rapid_reset(c, 300), c.send(ping())), hf.PingFrame, None),
    ("CONTINUATION flood", [], cont_flood, hf.GoAwayFrame, 11),
    ("table size update above ours", [],
     lambda c: c.send(w.headers(1, b"\x3f\xe1\x3f" + w.request(c.enc, "/"),
                                (w.END_HEADERS, w.END_STREAM))),
     hf.GoAwayFrame, 9),
    ("PRIORITY flood", [],
     lambda c: c.send(b"".join(w.raw(2, 0, 1, b"12345")
                               for _ in range(10000)) + ping()),
     hf.PingFrame, None),
    ("initial window 2^31", [],
     lambda c: c.send(w.raw(4, 0, 0, b"\x00\x04\x80\x00\x00\x00")),
     hf.GoAwayFrame, 3),
    ("WINDOW_UPDATE 0 on a stream", [],
     lambda c: c.send(w.headers(1, w.request(c.enc, "/sum", "POST")),
                      w.raw(8, 0, 1, b"\x00\x00\x00\x00")),
     hf.RstStreamFrame, 1),
    ("HEADERS on stream 0", [],
     lambda c: c.send(w.raw(1, 5, 0, w.request(c.enc, "/"))),
     hf.GoAwayFrame, 1),
    ("id not above the highest", [],
     lambda c: c.send(w.headers(5, w.request(c.enc, "/")),
                      w.headers(3, w.request(c.enc, "/"))),
     hf.GoAwayFrame, 1),
    ("DATA on an idle stream", [],
     lambda c: c.send(w.raw(0, 0, 7, b"x")), hf.GoAwayFrame, 1),
    ("101 concurrent streams", [], stream_flood, hf.RstStreamFrame, 7),
    ("HPACK bomb", [], hpack_bomb, hf.GoAwayFrame, 11),
    ("connection window past 2^31-1", [],
     lambda c: c.send(w.raw(8, 0, 0, be32(0x7fffffff))), hf.GoAwayFrame, 3),
    ("stream window past 2^31-1", [],
     lambda c: c.send(post(c), w.raw(8, 0, 1, be32(0x7fffffff))),
     hf.RstStreamFrame, 3),
    ("even stream id", [],
     lambda c: c.send(w.headers(2, w.request(c.enc, "/"),
                                (w.END_HEADERS, w.END_STREAM))),
     hf.GoAwayFrame, 1),
    ("client PUSH_PROMISE", [],
     lambda c: c.send(w.raw(5, 4, 1, be32(2) + w.request(c.enc, "/"))),
     hf.GoAwayFrame, 1),
    ("DATA on stream 0", [],
     lambda c: c.send(w.raw(0, 0, 0, b"x")), hf.GoAwayFrame, 1),
    ("empty DATA flood", [],
     lambda c: c.send(post(c), b"".join(w.raw(0, 0, 1, b"")
                                        for _ in range(10000)), ping()),
     hf.PingFrame, None),
    ("slow headers", ["timeout_idle=1"],
     lambda c: c.send(w.headers(1, w.request(c.enc, "/"), ())),
     hf.GoAwayFrame, 0),
    ("DATA over max_frame_size", [],
     lambda c: c.send(post(c), w.raw(0, 0, 1, b"x" * 16385)),
     hf.GoAwayFrame, 6),
    ("DATA at max_frame_size", [],
     lambda c: c.send(post(c), w.raw(0, 1, 1, b"x" * 16384)),
     hf.HeadersFrame, None),
    # A response held by a shut window is parked on its connection and
    # waits for its client as over HTTP/1 (up to send_timeout, and
    # idle_send_timeout with nothing taken), whatever the connection's
    # other streams do.
    ("zero window, another stream served",
     ["send_timeout=1", "idle_send_timeout=1"],
     lambda c: starved(c, False), hf.RstStreamFrame, 8),
    ("zero window, all streams starved",
     ["send_timeout=1", "idle_send_timeout=1"],
     lambda c: starved(c, True), hf.RstStreamFrame, 8),
    # One DATA frame larger than a window, at a frame size that allows it.
    ("over the connection window", BIG_FRAMES,
     lambda c: c.send(post(c), w.data(1, b"x" * 65536)), hf.GoAwayFrame, 3),
    # (our SETTINGS acknowledged first: until then the connection's
    # window is the protocol's, opened again only by what DATA took)
    ("over a stream window", BIG_FRAMES,
     lambda c: c.send(w.settings(ack=True), post(c), post(c, 3),
                      w.data(3, b"x"), w.data(1, b"x" * 65536)),
     hf.RstStreamFrame, 3),
    # Frames that ask for no response data, past the frame budget; those
    # that are answered against a small one, so that the answers never
    # fill the socket while the flood is sent.
    ("PING flood", ["h2_frame_budget=100"], flood(ping(), n=1000),
     hf.GoAwayFrame, 11, "MAIN.sc_overload", BUDGET),
    ("SETTINGS flood", ["h2_frame_budget=100"], flood(w.settings(), n=1000),
     hf.GoAwayFrame, 11, BUDGET),
    ("PRIORITY flood past the budget", [],
     flood(w.raw(2, 0, 1, b"12345")), hf.GoAwayFrame, 11, BUDGET),
    ("WINDOW_UPDATE flood", [],
     flood(w.raw(8, 0, 0, be32(1))), hf.GoAwayFrame, 11, BUDGET),
    ("WINDOW_UPDATE flood on a stream sent nothing", [],
     lambda c: c.send(post(c), b"".join([w.raw(8, 0, 1, be32(1))] * 30000)),
     hf.GoAwayFrame, 11, BUDGET),
    ("WINDOW_UPDATE flood past what a download took", [],
     reopened_then_flood, hf.GoAwayFrame, 11, BUDGET),
    ("empty DATA flood past the budget", [],
     lambda c: c.send(post(c), b"".join([w.raw(0, 0, 1, b"")] * 30000)),
     hf.GoAwayFrame, 11, BUDGET),
    ("padding-only DATA flood", [],
     lambda c: c.send(post(c), b"".join([w.raw(0, 8, 1, b"\x00")] * 30000)),
     hf.GoAwayFrame, 11, BUDGET),
    ("unknown frame type flood", [],
     flood(w.raw(0x20, 0, 0, b"abcd")), hf.GoAwayFrame, 11, BUDGET),
    ("frame budget switched off", ["h2_frame_budget=0"],
     lambda c: c.send(b"".join([w.raw(0x20, 0, 0, b"")] * 30000) + ping()),
     hf.PingFrame, None),
    ("HPACK blocks decoding to 100 KB", [], hpack_amplified,
     hf.GoAwayFrame, 11),
    ("resets we send, 400 streams", [], server_resets, hf.GoAwayFrame, 11,
     "MAIN.sc_rapid_reset", ("Error", "H2: Hit RST limit. Closing session.")),
]


def test_uploads():
    """100 streams with a byte each and no end: a ring and a task each,
    memory bounded by 100 rings and an allowance, all of it given back at
    the close; twice, so nothing adds up. (No bound on a connection's
    tasks here: each stream gets its own.)"""
    d = Demo(POOL + ["timeout_idle=60", "h2_max_stream_tasks=0"])
    try:
        base = Watch(d)
        for rnd in (1, 2):
            what = "100 one-byte uploads, round %d" % rnd
            c = w.Conn(d.http)
            c.send(w.settings())
            for i in range(100):
                sid = 2 * i + 1
                c.send(w.headers(sid, w.request(c.enc, "/sum", "POST")),
                       w.data(sid, b"x"))
            c.send(ping())
            seen = c.until(lambda f: isinstance(f, hf.PingFrame))
            check(seen and isinstance(seen[-1], hf.PingFrame),
                  "%s: all DATA taken (PING answered)" % what)
            # each task holds a pool thread while it waits for its body
            check(wait_for(lambda: proc(base.pid, "Threads") > 100),
                  "%s: a task for each stream" % what)
            check(wait_for(lambda: (counter(d, "SMA.Transient.g_alloc") or
                                    0) >= 100),
                  "%s: a ring for each stream" % what)
            base.bounded(what, FIXED + 100 * (RING + PER_STREAM))
            check(curl("--http2-prior-knowledge", d.url + "/") ==
                  b"hello\n", "%s: another client is served" % what)
            c.close()
            check(wait_for(lambda: counter(d, "SMA.Transient.g_alloc") ==
                           0), "%s: the rings given back" % what)
            base.threads_back(what)
    finally:
        d.close()


def test_reset_slots():
    """Two streams of two allowed, reset by us on a WINDOW_UPDATE of 0:
    their tasks stop and give their slots back, so a later request is
    answered (refused with 7 only while they still run)."""
    what = "two streams reset by us"
    d = Demo(POOL + ["h2_max_concurrent_streams=2"])
    try:
        base = Watch(d)
        c = w.Conn(d.http)
        c.send(w.settings())
        for sid in (1, 3):
            c.send(post(c, sid), w.raw(8, 0, sid, be32(0)))
        rst = [f.stream_id for f in c.until(
            lambda f: isinstance(f, hf.RstStreamFrame) and f.stream_id == 3)
            if isinstance(f, hf.RstStreamFrame) and f.error_code == 1]
        check(rst == [1, 3], "%s: RST 1 on both (%r)" % (what, rst))
        answered, refused, sid = False, 0, 5
        while not answered and sid < 2000:
            c.send(w.headers(sid, w.request(c.enc, "/"),
                             (w.END_HEADERS, w.END_STREAM)))
            try:
                answered = c.response(sid)[1] == b"hello\n"
            except RuntimeError:
                refused += 1
            sid += 2
        check(answered, "%s: a later stream answered (%d refused before)" %
              (what, refused))
        c.close()
        base.threads_back(what)
    finally:
        d.close()


def test_refused_uploads():
    """About 12 MB of DATA on streams refused over the limit, sent before
    the client could see the refusals: counted against the connection
    window and dropped, not stored; then a 1 MiB upload on the stream that
    was let in completes."""
    what = "12 MB on refused streams, then 1 MiB"
    d = Demo(POOL + ["h2_max_concurrent_streams=1"])
    try:
        base = Watch(d)
        c = w.Conn(d.http)
        c.send(w.settings(), post(c, 1))
        for sid in (3, 5, 7):
            c.send(post(c, sid))
            chunk = w.data(sid, b"r" * 16384)
            for _ in range(256):
                c.send(chunk)
        body = os.urandom(1 << 20)
        got = uploaded(c, 1, body)
        check(got == summed(body),
              "%s: the upload's length and SHA-256 (got %r)" % (what, got))
        base.bounded(what, FIXED)
        c.close()
        base.threads_back(what)
    finally:
        d.close()


def pool_idle(d):
    """The pool's threads that run no task now (MAIN.threads less
    MAIN.threads_busy, read together), with both counts."""
    try:
        with q.Instance(d.dir) as inst:
            n = q.counters_dict(inst)
    except q.QsmError:
        return None, None, None
    threads, busy = n.get("MAIN.threads"), n.get("MAIN.threads_busy")
    if threads is None or busy is None:
        return None, threads, busy
    return threads - busy, threads, busy


def first_frame(c, sid, others):
    """"HEADERS" or "rst N", whichever comes first on stream sid; what
    other streams get meanwhile goes to others. Only a stream's own frames
    tell its fate: a response may begin late, and a refusal may come
    after frames sent later (see settled)."""
    while True:
        f = c.frame()
        if f is None:
            return "closed"
        if f.stream_id not in (0, sid):
            others.append(w.show(f)[:60])
        elif isinstance(f, hf.HeadersFrame) and f.stream_id == sid:
            return "HEADERS"
        elif isinstance(f, hf.RstStreamFrame) and f.stream_id == sid:
            return "rst %d" % f.error_code


# Threads of test_refused_slots' pool: all it has, and what a stream's
# task may not take (with thread_pool_reserve at its least, 5, a
# complete request's task takes a thread only while more than three
# fifths of it stay idle).
SLOTS_POOL = 7
STREAM_RESERVE = 3


def test_refused_slots():
    """Streams the pool refuses (its threads all taken, but those a stream
    may not use, by connections' receive threads) give their slots back at
    once: a client that keeps within the advertised limit is refused by the
    pool every time, never for the stream limit; once the connections end, a
    client is served. (Uploads that wait for their bodies leave threads
    for complete requests: they cannot fill the pool so.)"""
    what = "streams refused by the pool"
    d = Demo(["thread_pools=1", "thread_pool_min=%d" % SLOTS_POOL,
              "thread_pool_max=%d" % SLOTS_POOL,
              "thread_queue_limit=0", "h2_max_concurrent_streams=10",
              "h2_max_stream_tasks=0", "timeout_idle=3600",
              "h2_window_timeout=3600", "qsl_mask=+Debug"])
    try:
        # (An acceptor that found no idle thread builds the session
        # itself, and its next accept waits for more idle threads than
        # the streams leave.)
        start = (SLOTS_POOL - DEMO_ACCEPTORS, SLOTS_POOL, DEMO_ACCEPTORS)
        check(wait_for(lambda: pool_idle(d) == start), "%s: the pool at "
              "its %d threads, the acceptors running (idle, threads, busy "
              "%r)" % (what, SLOTS_POOL, pool_idle(d)))
        # A response waiting on a shut window is parked on its connection
        # and holds no thread: another connection's receive thread takes
        # the pool's last thread a stream may use.
        other = w.Conn(d.http, tmo=WAIT)
        other.send(w.settings())
        check(wait_for(lambda: pool_idle(d)[0] == start[0] - 1),
              "%s: the other connection's receive thread runs (idle, "
              "threads, busy %r)" % (what, pool_idle(d)))
        before = counter(d, "MAIN.req_dropped") or 0
        c = w.Conn(d.http, tmo=WAIT)
        c.send(w.settings(initial_window_size=0))
        # Responses would take the pool's threads one after the other
        # until only those a stream may not take stay idle; besides them,
        # the acceptors and the two connections' receive threads run a
        # task. A response that holds its thread has sent its HEADERS.
        busy = DEMO_ACCEPTORS + 2
        held, fates, others, sid = [], [], [], 1
        while sid < 100:
            want = SLOTS_POOL - busy - len(held)
            if not wait_for(lambda: pool_idle(d)[0] == want) or \
                    want == STREAM_RESERVE:
                break
            c.send(w.headers(sid, w.request(c.enc, "/len/100000"),
                             (w.END_HEADERS, w.END_STREAM)))
            fates.append((sid, first_frame(c, sid, others)))
            if fates[-1][1] == "HEADERS":
                held.append(sid)
            sid += 2
        check(len(held) == SLOTS_POOL - busy - STREAM_RESERVE and
              pool_idle(d)[0] == STREAM_RESERVE, "%s: responses hold the "
              "pool's threads but the last %d (held %r; first streams %r; "
              "idle, threads, busy %r)" % (what, STREAM_RESERVE, held,
                                           fates[:10], pool_idle(d)))
        answered = []
        for _ in range(20):
            c.send(w.headers(sid, w.request(c.enc, "/"),
                             (w.END_HEADERS, w.END_STREAM)))
            got = first_frame(c, sid, others)
            fates.append((sid, got))
            if got != "rst 7":
                answered.append((sid, got))
            sid += 2
        refused = sum(f == "rst 7" for _, f in fates)
        check(not answered, "%s: 20 of 20 refused (answered %r; held %r; "
              "other streams' frames %r; idle, threads, busy %r)" %
              (what, answered, held, others, pool_idle(d)))
        check(not logged(d, "Debug", "Hit maximum number of concurrent"),
              "%s: none for the stream limit" % what)
        # the responses' threads come back with the connection's end
        c.close()
        other.close()
        check(wait_for(lambda: pool_idle(d) == start), "%s: the pool's "
              "threads back (idle, threads, busy %r)" % (what, pool_idle(d)))
        check(curl("--http2-prior-knowledge", d.url + "/") == b"hello\n",
              "%s: another client is served" % what)
        # the pool's counts reach the main ones once its threads idle
        wait_for(lambda: (counter(d, "MAIN.req_dropped") or 0) - before >=
                 refused)
        n = (counter(d, "MAIN.req_dropped") or 0) - before
        check(n == refused, "%s: every refusal by the pool (%d of %d)" %
              (what, n, refused))
    finally:
        d.close()


def slow_posts(c, streams=100):
    for i in range(streams):
        sid = 2 * i + 1
        c.send(post(c, sid), w.data(sid, b"x"))


def slow_reads(c):
    c.send(w.settings(initial_window_size=0))
    for i in range(100):
        c.send(w.headers(2 * i + 1, w.request(c.enc, "/len/100000"),
                         (w.END_HEADERS, w.END_STREAM)))


def pinged(c):
    """Frames up to the answer to a PING; those before it when none comes
    (a connection no thread reads)."""
    seen = []
    try:
        c.until(lambda f: seen.append(f) or isinstance(f, hf.PingFrame))
    except TimeoutError:
        pass
    return seen


# (what, the streams each connection keeps waiting on the client, the
#  tasks each connection holds with h2_max_stream_tasks at 10: two threads
#  are counted for an upload, its task and the fetch that would read its
#  body, none for a response held by the window, which is parked on its
#  connection; and how many more tasks a connection may hold besides: an
#  upload is counted as it is let in, a response's task runs until it
#  parks)
SLOW = [("100 uploads a byte each", slow_posts, 5, 0),
        ("100 responses at window 0", slow_reads, 0, 2)]
# h1demo's threads that run a task with no client: the acceptors of its
# two listen addresses (one pool).
DEMO_ACCEPTORS = 2


def held(busy, bound):
    """The threads that run a task (busy() reads MAIN.threads_busy) once
    they are at most bound, or their number after the wait. Those are what
    the connections hold, with the acceptors: the pool's idle threads,
    however many it bred ahead while work queued, are not. A client that
    has just been answered may still hold its session's thread a moment."""
    n = None

    def settled():
        nonlocal n
        n = busy()
        return n is not None and n <= bound
    wait_for(settled, WAIT)
    return n


def test_slow_streams():
    """Six connections that each keep 100 streams waiting on the client,
    against a pool of 100 threads, while neither the body wait nor the
    window wait can end on its own: each connection's streams hold no
    more than h2_max_stream_tasks threads, so an HTTP/1 and an HTTP/2
    client are answered while the attack holds all its streams (no
    stream reset, every connection still answering a PING)."""
    for what, send, tasks, more in SLOW:
        d = Demo(["thread_pools=1", "thread_pool_min=10",
                  "thread_pool_max=100", "thread_queue_limit=1000",
                  "timeout_idle=3600", "h2_window_timeout=3600",
                  "h2_max_stream_tasks=10"])
        conns = []
        try:
            for _ in range(6):
                c = w.Conn(d.http, tmo=WAIT)
                c.send(w.settings())
                send(c)
                c.send(ping())
                conns.append(c)
            seen = []
            for c in conns:
                seen += pinged(c)
            # The clients come once the attack holds its tasks: counted
            # by the threads that run one, not by the pool's size, which
            # the idle threads it breeds ahead reach first.
            least = DEMO_ACCEPTORS + 6 * (1 + tasks)
            check(wait_for(lambda: (counter(d, "MAIN.threads_busy") or 0)
                           >= least), "%s: %d tasks a connection (%s "
                  "threads run a task, at least %d with the acceptors)" %
                  (what, tasks, counter(d, "MAIN.threads_busy"), least))
            for v in ("--http1.1", "--http2-prior-knowledge"):
                check(curl(v, d.url + "/") == b"hello\n",
                      "%s: a client (%s) is answered" % (what, v))
            for c in conns:
                c.send(ping())
                seen += pinged(c)
            ends = [w.show(f) for f in seen if isinstance(
                f, (hf.RstStreamFrame, hf.GoAwayFrame))]
            pings = sum(isinstance(f, hf.PingFrame) for f in seen)
            check(not ends and pings == 12, "%s: the attack still holds "
                  "its streams (%d PINGs answered, ended: %r)" %
                  (what, pings, ends[:3]))
            bound = DEMO_ACCEPTORS + 6 * (1 + tasks + more)
            n = held(lambda: counter(d, "MAIN.threads_busy"), bound)
            check(n is not None and n <= bound, "%s: no more threads run "
                  "tasks (%s, at most %d: the acceptors' %d and %d a "
                  "connection; %s in the pool)" % (
                      what, n, bound, DEMO_ACCEPTORS, 1 + tasks + more,
                      counter(d, "MAIN.threads")))
        finally:
            for c in conns:
                c.close()
            d.close()


def test_stuck_stream():
    """An upload whose task waits on the client's body does not hold up a
    GET sent after it on the same connection: once the connection's tasks
    start no request for h2_stream_task_delay, the GET gets a task of its
    own and is answered while the upload still waits (at once with the
    delay at 0); the upload is answered when its body ends."""
    for delay in (None, "0", "0.2"):
        what = "a GET behind a stuck upload (delay %s)" % (delay or
                                                           "default")
        d = Demo(POOL + ["timeout_idle=3600"] +
                 ([] if delay is None else ["h2_stream_task_delay=" + delay]))
        try:
            c = w.Conn(d.http, tmo=WAIT)
            c.send(w.settings())
            c.send(post(c, 1), w.data(1, b"x"))
            c.send(w.headers(3, w.request(c.enc, "/"),
                             (w.END_HEADERS, w.END_STREAM)))
            _, body = c.response(3)
            check(body == b"hello\n", "%s: the GET answered (%r)" %
                  (what, body))
            c.send(w.data(1, b"y", end=True))
            _, body = c.response(1)
            want = b"2 " + hashlib.sha256(b"xy").hexdigest().encode()
            check(body == want + b"\n", "%s: the upload answered once "
                  "its body ended (%r)" % (what, body))
            c.close()
        finally:
            d.close()


def test_never_reads():
    """SETTINGS and PING from a peer that never reads: the receive thread
    writes each ACK itself, so once the peer's window is full it stops
    reading too, nothing queues, and the session ends when its write makes
    no progress for idle_send_timeout."""
    what = "SETTINGS and PING flood, never read"
    # without the frame budget, which would end the flood first
    d = Demo(POOL + ["idle_send_timeout=1", "qsl_mask=+Debug",
                     "h2_frame_budget=0"])
    try:
        base = Watch(d)
        c = w.Conn(d.http, rcvbuf=4096, tmo=None)
        c.send(w.settings())
        burst = (w.settings() + ping()) * 1000
        sent = [0]

        def flood():
            try:
                while sent[0] < (256 << 20):
                    c.s.sendall(burst)
                    sent[0] += len(burst)
            except OSError:
                pass

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        check(wait_for(lambda: logged(d, "Debug", "H2: stream 0: Hit "
                                      "idle_send_timeout")),
              "%s: \"Hit idle_send_timeout\" on stream 0" % what)
        t.join(WAIT)
        check(not t.is_alive() and sent[0] < (256 << 20),
              "%s: the session ended and stopped reading (%d bytes "
              "taken)" % (what, sent[0]))
        base.bounded(what, FIXED)
        check(curl("--http2-prior-knowledge", d.url + "/") == b"hello\n",
              "%s: another client is served" % what)
        c.close()
        base.threads_back(what)
    finally:
        d.close()


# The daemon with its built-in program in front of a scripted origin: what
# HTTP/2 requests the daemon must refuse as HTTP/1 refuses them (400 on the
# stream), or as malformed (RST_STREAM), without asking the origin; and
# what of the origin's response an HTTP/2 client must not get. Each row is
# one stream on a connection of its own; a clean GET on the same
# connection after it must still be answered, with the header table in
# step.
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
CONN_FIELDS = [b"Proxy-Connection: keep-alive", b"Keep-Alive: timeout=5",
               b"Upgrade: h2c", b"TE: trailers", b"Connection: X-Hop",
               b"X-Hop: 1"]
BASE = [(":method", "GET"), (":scheme", "http"), (":path", "{p}")]
AUTH = [(":authority", "x")]


def fields(n):
    return [("x-f%d" % i, "v") for i in range(n)]


def crumbs(n):
    return [("cookie", "c%d=%08d" % (i, i)) for i in range(n)]


def joined(n):
    return [("cookie", "; ".join(v for _, v in crumbs(n)))]


UA = [("user-agent", "t"), ("accept", "*/*")]


# (what, the request's fields ({p}: the row's path), the origin's answer,
#  the outcome: ("status", code) or ("rst", error code), requests at the
#  origin[, names the client must not get[, fields the origin's request
#  holds, each the one of its name]])
DAEMON_ROWS = [
    # http_max_hdr (64 slots, the first line's five among them) bounds
    # what a client sends, as on HTTP/1: :authority takes one, as Host
    # does, the scheme none.
    ("58 fields besides the pseudo-headers", BASE + AUTH + fields(58),
     ANSWER, ("status", "200"), 1),
    ("59 fields besides the pseudo-headers", BASE + AUTH + fields(59),
     ANSWER, ("status", "400"), 0),
    ("70 fields", BASE + AUTH + fields(70), ANSWER, ("status", "400"), 0),
    ("300 fields", BASE + AUTH + fields(300), ANSWER, ("status", "400"), 0),
    # The authority is required, and names a host.
    ("no :authority, no host", BASE, ANSWER, ("status", "400"), 0),
    ("empty :authority", BASE + [(":authority", "")], ANSWER,
     ("status", "400"), 0),
    ("host without :authority", BASE + [("host", "x")], ANSWER,
     ("status", "200"), 1),
    # A host as well as the authority is the same host when they agree
    # (names without regard to case), kept as the authority says it.
    (":authority and an equal host", BASE + AUTH + [("host", "x")], ANSWER,
     ("status", "200"), 1, [], [("host", "x")]),
    ("an equal host before :authority", BASE + [("host", "X")] + AUTH,
     ANSWER, ("status", "200"), 1, [], [("host", "x")]),
    (":authority and another host", BASE + AUTH + [("host", "y")], ANSWER,
     ("status", "400"), 0),
    # Cookie crumbs are one field, joined on the way to the origin: the
    # field limit counts them once.
    ("58 cookie crumbs", BASE + AUTH + UA + crumbs(58), ANSWER,
     ("status", "200"), 1, [], joined(58)),
    ("300 cookie crumbs", BASE + AUTH + UA + crumbs(300), ANSWER,
     ("status", "200"), 1, [], joined(300)),
    ("57 fields and 300 cookie crumbs", BASE + AUTH + fields(57) +
     crumbs(300), ANSWER, ("status", "200"), 1, [], joined(300)),
    ("58 fields and 300 cookie crumbs", BASE + AUTH + fields(58) +
     crumbs(300), ANSWER, ("status", "400"), 0),
    # CONNECT names neither a scheme nor a path: one that does is
    # malformed.
    ("CONNECT with :scheme and :path",
     [(":method", "CONNECT"), (":scheme", "http"), (":path", "{p}"),
      (":authority", "x:443")], ANSWER, ("rst", 1), 0),
    # Connection-specific fields of the origin's response stay behind.
    ("connection-specific response fields", BASE + AUTH,
     b"HTTP/1.1 200 OK\r\n" + b"".join(f + b"\r\n" for f in CONN_FIELDS) +
     b"Content-Length: 5\r\n\r\nhello", ("status", "200"), 1,
     ["proxy-connection", "keep-alive", "upgrade", "te", "connection",
      "x-hop"]),
]


def outcome(c, sid):
    """("status", code) and the response's fields, ("rst", code), or
    ("goaway", code) / ("closed", None) when the connection ends first."""
    hdrs = []
    while True:
        try:
            f = c.frame()
        except ConnectionResetError:
            f = None
        if f is None:
            return ("closed", None), hdrs
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            c.send(w.settings(ack=True))
        if isinstance(f, hf.GoAwayFrame):
            return ("goaway", f.error_code), hdrs
        if f.stream_id != sid:
            continue
        if isinstance(f, hf.RstStreamFrame):
            return ("rst", f.error_code), hdrs
        if isinstance(f, hf.HeadersFrame):
            hdrs += [(k if isinstance(k, str) else k.decode(),
                      v if isinstance(v, str) else v.decode())
                     for k, v in c.dec.decode(f.data)]
        if "END_STREAM" in f.flags:
            return ("status", dict(hdrs).get(":status")), hdrs


def daemon_row(addr, port, origin, i, row):
    what, req, answer, want, at_origin, *extra = row
    hidden = extra[:1]
    held = extra[1] if len(extra) > 1 else ()
    path = "/h2r%d" % i
    origin.answers[path] = answer
    origin.answers[path + "/next"] = ANSWER
    c = w.Conn(port)
    try:
        c.send(w.settings())
        blk = c.enc.encode([(k, v.replace("{p}", path)) for k, v in req])
        c.send(w.headers(1, blk, (w.END_HEADERS, w.END_STREAM)))
        got, hdrs = outcome(c, 1)
        check(got == want, "%s: %r (got %r)" % (what, want, got))
        for name in hidden[0] if hidden else ():
            check(name not in [k for k, _ in hdrs],
                  "%s: no %s reaches the client" % (what, name))
        nxt = c.enc.encode([(k, v.replace("{p}", path + "/next"))
                            for k, v in BASE + AUTH])
        c.send(w.headers(3, nxt, (w.END_HEADERS, w.END_STREAM)))
        got, _ = outcome(c, 3)
        check(got == ("status", "200"),
              "%s: the next stream is served (got %r)" % (what, got))
    finally:
        c.close()
    seen = origin.requests(path)
    check(len(seen) == at_origin, "%s: %d requests at the origin (%d)" %
          (what, at_origin, len(seen)))
    for name, value in held:
        got = [v for r in seen for k, v in r["headers"] if k.lower() == name]
        check(got == [value], "%s: the origin gets %s: %.60s (got %.60r)" %
              (what, name, value, got))


# An upgrade whose HTTP2-Settings cannot be used is served as HTTP/1, as
# one without the field is; a valid one is taken. (what, the field's
# value, the status line)
UPGRADES = [
    ("bad base64", "!!!!", "HTTP/1.1 200 OK"),
    ("max_frame_size 1", "AAUAAAAB", "HTTP/1.1 200 OK"),
    ("initial window 2^31", "AASAAAAA", "HTTP/1.1 200 OK"),
    ("half a setting", "AAUAAA", "HTTP/1.1 200 OK"),
    ("valid settings", "AAMAAABkAAQAAP__", "HTTP/1.1 101 Switching Protocols"),
]


def upgrade_row(addr, port, origin, i, row):
    what, value, want = row
    path = "/up%d" % i
    origin.answers[path] = ANSWER
    s = socket.create_connection((addr, port), timeout=WAIT)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n"
                   "Connection: Upgrade, HTTP2-Settings\r\n"
                   "Upgrade: h2c\r\nHTTP2-Settings: %s\r\n\r\n" %
                   (path, value)).encode())
        f = s.makefile("rb")
        line = f.readline().decode("latin-1").rstrip("\r\n")
        check(line == want, "upgrade, %s: %r (got %r)" % (what, want, line))
        if want.endswith("200 OK"):
            while f.readline() not in (b"\r\n", b""):
                pass
            check(f.read(5) == b"hello", "upgrade, %s: the body" % what)
    finally:
        s.close()


def test_daemon():
    origin = RawOrigin()
    addr, port, d = qd.launch(["-p", "feature=+http2"],
                              b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, row in enumerate(DAEMON_ROWS):
            daemon_row(addr, port, origin, i, row)
        for i, row in enumerate(UPGRADES):
            upgrade_row(addr, port, origin, i, row)
        n = qd.counters(d).get("MAIN.losthdr")
        check(n == 0, "daemon: MAIN.losthdr stays 0 (%r)" % n)
    finally:
        qd.stop(d)
        origin.stop()


def h1_status(port, path, extra):
    """The status an HTTP/1.1 GET of path with the extra fields gets."""
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n" % path).encode() +
                  b"".join(("%s: %s\r\n" % f).encode() for f in extra) +
                  b"\r\n")
        line = s.makefile("rb").readline().decode("latin-1").split(" ")
        return line[1] if len(line) > 1 else None
    finally:
        s.close()


def wide(n, size):
    return [("x-f%02d" % i, "v" * size) for i in range(n)]


# The same GET over HTTP/1 and HTTP/2 is taken or refused alike, at the
# daemon's defaults: http_max_hdr (64 slots, the first line's five among
# them) and http_req_hdr_len (8k) on each field line, name, ": " and value.
# HTTP/1 refuses a line too long with 400, HTTP/2 with 431 on the stream.
# (what, the fields besides Host / the pseudo-headers, the HTTP/1 status,
#  the HTTP/2 status)
PARITY = [
    ("58 fields of 520 bytes", wide(58, 520), "200", "200"),
    ("59 fields of 520 bytes", wide(59, 520), "400", "400"),
    ("a field of 32,600 bytes", [("x-long", "v" * 32600)], "400", "431"),
    ("a field line of 8192 bytes", [("x-long", "v" * (8192 - 8))], "200",
     "200"),
    ("a field line of 8193 bytes", [("x-long", "v" * (8193 - 8))], "400",
     "431"),
]


def test_field_parity():
    origin = RawOrigin()
    addr, port, d = qd.launch(["-p", "feature=+http2"],
                              b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, (what, extra, h1, h2) in enumerate(PARITY):
            path = "/parity%d" % i
            for p in (path + "/h1", path + "/h2", path + "/next"):
                origin.answers[p] = ANSWER
            got1 = h1_status(port, path + "/h1", extra)
            c = w.Conn(port, tmo=WAIT)
            try:
                c.send(w.settings())
                blk = w.request(c.enc, path + "/h2", extra=extra)
                # in frames of the protocol's size
                n = 16384
                pieces = [blk[i:i + n] for i in range(0, len(blk), n)]
                c.send(w.headers(1, pieces[0], (w.END_STREAM,) if
                                 len(pieces) > 1 else
                                 (w.END_HEADERS, w.END_STREAM)),
                       *[w.continuation(1, p, end=j == len(pieces) - 1)
                         for j, p in enumerate(pieces) if j > 0])
                got2, _ = outcome(c, 1)
                c.send(w.headers(3, w.request(c.enc, path + "/next"),
                                 (w.END_HEADERS, w.END_STREAM)))
                nxt, _ = outcome(c, 3)
            finally:
                c.close()
            check((got1, got2) == (h1, ("status", h2)),
                  "%s: HTTP/1 %s, HTTP/2 %s (got %s, %r)" %
                  (what, h1, h2, got1, got2))
            check(nxt == ("status", "200"), "%s: the next HTTP/2 stream "
                  "is served (got %r)" % (what, nxt))
            for v, want in (("h1", h1), ("h2", h2)):
                n = len(origin.requests("%s/%s" % (path, v)))
                check(n == (want == "200"), "%s: %s, %d requests at the "
                      "origin (%d)" % (what, v, want == "200", n))
    finally:
        qd.stop(d)
        origin.stop()


class HeldOrigin(RawOrigin):
    """An origin that answers every request with `answer` (cacheable),
    those for a path under /slow/ only once `release` is set."""

    answer = (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
              b"Content-Length: 5\r\n\r\nhello")

    def __init__(self):
        self.release = threading.Event()
        super().__init__()

    def _answer(self, req):
        if req["line"].split(" ")[1].startswith("/slow/"):
            self.release.wait()
        return self.answer


def note_status(c, f, status):
    """The :status of a HEADERS frame f into status, by stream."""
    if isinstance(f, hf.HeadersFrame):
        for k, v in c.dec.decode(f.data):
            if k in (":status", b":status"):
                status[f.stream_id] = v if isinstance(v, str) else \
                    v.decode()


def ended(c, sids, also=()):
    """(stream, ":status" or "rst N") for each end of a stream of sids or
    also, in the order they arrive, until every one of sids has ended;
    ("closed", None) last if the connection ends first."""
    left, watch, got, status = set(sids), set(sids) | set(also), [], {}
    while left:
        try:
            f = c.frame()
        except (ConnectionResetError, TimeoutError, socket.timeout):
            f = None
        if f is None or isinstance(f, hf.GoAwayFrame):
            return got + [("closed", None)]
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            c.send(w.settings(ack=True))
        if f.stream_id not in watch:
            continue
        note_status(c, f, status)
        if isinstance(f, hf.RstStreamFrame):
            got.append((f.stream_id, "rst %d" % f.error_code))
        elif "END_STREAM" in f.flags:
            got.append((f.stream_id, status.get(f.stream_id)))
        else:
            continue
        left.discard(f.stream_id)
        watch.discard(f.stream_id)
    return got


def at_origin(origin, prefix):
    with origin.lock:
        return sum(r["line"].split(" ")[1].startswith(prefix)
                   for r in origin.seen)


def slow_misses(n):
    """n misses of paths the origin holds: what to send, and how many
    requests the origin must have seen before the hits go."""
    def send(c, row):
        sids = [2 * i + 1 for i in range(n)]
        for i, sid in enumerate(sids):
            c.send(w.headers(sid, w.request(c.enc, "/slow/%d/%d" % (row, i)),
                             (w.END_HEADERS, w.END_STREAM)))
        return sids, n
    return send


def bodyless_posts(n):
    """n POSTs whose bodies do not come (until the test sends their
    ends)."""
    def send(c, row):
        sids = [2 * i + 1 for i in range(n)]
        for sid in sids:
            c.send(w.headers(sid, w.request(c.enc, "/post/%d" % sid,
                                            "POST")))
        return sids, 0
    return send


# (what, the slow requests sent first on the connection)
BEHIND = [("50 hits behind 10 slow misses", slow_misses(10)),
          ("50 hits behind 50 slow misses", slow_misses(50)),
          ("50 hits behind 10 bodyless POSTs", bodyless_posts(10))]


def test_behind_slow():
    """Requests that wait on the origin or on the client do not hold up
    the cache hits sent after them on the same connection, at the
    daemon's default parameters: every hit is answered while all the
    slow requests still wait (the origin holds the misses until the hits
    are answered, the POSTs' bodies end only then), and the slow ones
    are answered after."""
    origin = HeldOrigin()
    addr, port, d = qd.launch(["-p", "feature=+http2",
                               "-p", "timeout_idle=3600"],
                              b_arg="127.0.0.1:%d" % origin.port)
    try:
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        c.send(w.headers(1, w.request(c.enc, "/hit"),
                         (w.END_HEADERS, w.END_STREAM)))
        check(ended(c, [1]) == [(1, "200")], "the hits' object cached")
        c.close()
        for row, (what, send) in enumerate(BEHIND):
            c = w.Conn(port, tmo=WAIT)
            try:
                c.send(w.settings())
                slow, n = send(c, row)
                prefix = "/slow/%d/" % row
                check(wait_for(lambda: at_origin(origin, prefix) >= n,
                               WAIT), "%s: the %d misses at the origin "
                      "(%d)" % (what, n, at_origin(origin, prefix)))
                hits = [slow[-1] + 2 * (i + 1) for i in range(50)]
                for sid in hits:
                    c.send(w.headers(sid, w.request(c.enc, "/hit"),
                                     (w.END_HEADERS, w.END_STREAM)))
                got = ended(c, hits, slow)
                check(sorted(got) == [(sid, "200") for sid in hits],
                      "%s: every hit answered while the slow requests "
                      "wait (first other ends: %r)" %
                      (what, [g for g in got if g[0] not in hits or
                              g[1] != "200"][:3]))
                if n:
                    origin.release.set()
                else:
                    for sid in slow:
                        c.send(w.data(sid, b"x", end=True))
                got = ended(c, slow)
                check(sorted(got) == [(sid, "200") for sid in slow],
                      "%s: then every slow request answered (%r)" %
                      (what, [g for g in got if g[1] != "200"][:3]))
            finally:
                c.close()
                origin.release.clear()
    finally:
        origin.release.set()
        qd.stop(d)
        origin.stop()


def backend_conns(d):
    """The origin connections the daemon's fetches use now."""
    return sum(v for k, v in (qd.counters(d) or {}).items()
               if k.startswith("QBE.") and k.endswith(".conn"))


def test_slow_uploads():
    """Connections that each keep 100 POST streams sending a byte of a body
    that never ends, passed by the daemon to an origin, at the default
    h2_max_stream_tasks: each connection holds its receive thread and one
    upload with its fetch, three threads (counted from the pool's threads
    that run a task and the origin connections in use), where two uploads
    and five threads were held before; an HTTP/1 and an HTTP/2 client are
    answered meanwhile. Once the bodies stop for timeout_idle, every
    stream ends, those still waiting for a task at their own time-out,
    and every ring is given back while the connections stay."""
    conns, k = [], 8
    origin = HeldOrigin()
    addr, port, d = qd.launch(
        ["-p", "feature=+http2", "-p", "thread_pools=1",
         "-p", "thread_pool_min=%d" % POOL_MIN, "-p", "thread_pool_max=500",
         "-p", "thread_queue_limit=1000", "-p", "timeout_idle=3600"],
        b_arg="127.0.0.1:%d" % origin.port)
    what = "%d connections of 100 slow uploads" % k
    try:
        rings = qd.counters(d).get("SMA.Transient.g_alloc", 0)
        for _ in range(k):
            c = w.Conn(port, tmo=WAIT)
            c.send(w.settings())
            for i in range(100):
                sid = 2 * i + 1
                c.send(w.headers(sid, w.request(c.enc, "/up/%d" % sid,
                                                "POST")), w.data(sid, b"x"))
            c.send(ping())
            conns.append(c)
        for c in conns:
            check(any(isinstance(f, hf.PingFrame) for f in pinged(c)),
                  "%s: a PING answered behind the uploads" % what)
        check(wait_for(lambda: backend_conns(d) >= k),
              "%s: a fetch a connection (%d)" % (what, backend_conns(d)))
        for v in ("--http1.1", "--http2-prior-knowledge"):
            check(curl(v, "http://%s:%d/hit" % (addr, port)) == b"hello",
                  "%s: a client (%s) is answered" % (what, v))
        n = backend_conns(d)
        check(n == k, "%s: %d fetches, one a connection (%d)" %
              (what, k, n))
        # The threads that run a task: the connections' and the acceptor
        # of the one listen address.
        busy = held(lambda: qd.counters(d).get("MAIN.threads_busy"),
                     3 * k + 1)
        check(busy is not None and busy <= 3 * k + 1, "%s: at most three "
              "threads a connection (%s run a task, at most %d with the "
              "acceptor; %s in the pool)" % (what, busy, 3 * k + 1,
                                             qd.counters(d).get(
                                                 "MAIN.threads")))
        qd.cli(d, "param.set timeout_idle 2")
        for c in conns:
            c.send(*[w.data(2 * i + 1, b"y") for i in range(100)])
        for c in conns:
            got = ended(c, [2 * i + 1 for i in range(100)])
            check(len(got) == 100 and got[-1][0] != "closed",
                  "%s: every stream ends once its body stops (%d, last "
                  "%r)" % (what, len(got), got[-1:]))
        check(wait_for(lambda: qd.counters(d).get("SMA.Transient.g_alloc")
                       == rings), "%s: every ring given back (%r)" %
              (what, qd.counters(d).get("SMA.Transient.g_alloc")))
        # Those waiting for a task end at their own time-out, not one
        # after the other on the tasks: at most the one that takes the
        # place of the one whose body read times out first runs (a pass
        # each), not all 100 of a connection.
        n = qd.counters(d).get("MAIN.s_pass")
        check(n <= 2 * k, "%s: the waiting streams ended without a task "
              "(%d passed, at most %d)" % (what, n, 2 * k))
    finally:
        for c in conns:
            c.close()
        qd.stop(d)
        origin.stop()


def slow_h1(port, n):
    """n HTTP/1 POSTs that send a byte of a body that never ends."""
    conns = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.sendall(b"POST /up/%d HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Length: 1000000\r\n\r\nx" % i)
        conns.append(s)
    return conns


def slow_h2(port, n, streams=100):
    """n HTTP/2 connections of streams POST streams that each send a byte
    of a body that never ends, each taken in (its PING answered)."""
    conns = []
    for _ in range(n):
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        slow_posts(c, streams)
        c.send(ping())
        conns.append(c)
    for c in conns:
        check(any(isinstance(f, hf.PingFrame) for f in pinged(c)),
              "a PING answered behind the uploads")
    return conns


# (what, the slow clients, whether their uploads' tasks wait behind new
# clients): an HTTP/1 connection's upload runs on its own thread, an
# HTTP/2 connection's upload takes a task of the lowest priority; either
# starts one fetch a connection (h2_max_stream_tasks lets an HTTP/2
# connection have one upload at a time).
SLOW_CONNS = [("HTTP/1 slow uploads", slow_h1, False),
              ("HTTP/2 slow uploads", slow_h2, True)]
# The herder's pause after each thread it breeds: the HTTP/2 uploads' tasks
# and fetches, two threads a connection, take it 2 x 30 times after the new
# clients come, however fast the machine runs the rest.
ADD_DELAY = 0.3


def test_slow_conns():
    """Many connections whose uploads send a byte of a body that never
    ends, HTTP/1 and then HTTP/2, against a pool that breeds its threads
    slowly (thread_pool_add_delay): once they are taken in, an HTTP/1 and
    an HTTP/2 GET of a cached object from new clients are answered, and
    beside the HTTP/2 uploads before those have all got their threads
    (the fetches that read the bodies counted at the origin). Before, the
    waiting uploads' tasks and fetches were queued ahead of new
    connections: the new clients waited until the pool had grown to hold
    every upload."""
    n = 30
    for what, slow, behind in SLOW_CONNS:
        origin = HeldOrigin()
        addr, port, d = qd.launch(
            ["-p", "feature=+http2", "-p", "thread_pools=1",
             "-p", "thread_pool_min=%d" % POOL_MIN,
             "-p", "thread_pool_max=1000", "-p", "thread_queue_limit=1000",
             "-p", "thread_pool_add_delay=%g" % ADD_DELAY,
             "-p", "timeout_idle=3600"],
            b_arg="127.0.0.1:%d" % origin.port)
        conns = []
        try:
            url = "http://%s:%d/hit" % (addr, port)
            check(curl("--http1.1", url) == b"hello", "%s: /hit cached" %
                  what)
            conns = slow(port, n)
            for v in ("--http1.1", "--http2-prior-knowledge"):
                check(curl(v, url) == b"hello", "%s: a new client (%s) is "
                      "answered" % (what, v))
            got = backend_conns(d)
            if behind:
                check(got < n, "%s: the new clients answered before every "
                      "upload had its thread (%d of %d fetches)" %
                      (what, got, n))
            # (the pool breeds all of them, one pause after another)
            check(wait_for(lambda: backend_conns(d) >= n,
                           WAIT + 3 * n * ADD_DELAY),
                  "%s: then every upload has its fetch (%d of %d)" %
                  (what, backend_conns(d), n))
        finally:
            for c in conns:
                c.close()
            qd.stop(d)
            origin.release.set()
            origin.stop()


class SumOrigin(HeldOrigin):
    """HeldOrigin that answers a POST to /sum with the length and SHA-256
    of the body it read (less the record behind it), as h1demo's /sum
    does."""

    def _answer(self, req):
        if req["line"].split(" ")[1] == "/sum":
            body = req["body"]
            if body[-RECORD:].startswith(b"X-HRS-defense: "):
                body = body[:-RECORD]
            body = summed(body)
            return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" %
                    len(body) + body)
        return super()._answer(req)


# (what, n slow clients): an HTTP/1 upload, or an HTTP/2 connection of ten
# uploads that each send a byte of a body that never ends
THREAD_ROWS = [("HTTP/1 slow uploads", slow_h1),
               ("HTTP/2 slow connections",
                lambda port, n: slow_h2(port, n, 10))]


def test_slow_conn_threads():
    """200 connections whose uploads send a byte of a body that never ends,
    passed to an origin, at the default h2_max_stream_tasks: beside the
    HTTP/2 connections the worker runs no more threads than beside as
    many HTTP/1 uploads (a session and a fetch each) plus the connections'
    receive threads, one upload of each connection with a task and a
    fetch; and a client's five uploads at once on a connection of its own
    are all answered whole meanwhile. Before, each HTTP/2 connection held
    two uploads, five threads where an HTTP/1 upload holds two."""
    n = 200
    busy = {}
    for what, slow in THREAD_ROWS:
        origin = SumOrigin()
        port, d = origin_daemon(origin, "thread_pools=1",
                                "thread_pool_min=%d" % POOL_MIN)
        conns = []
        try:
            conns = slow(port, n)
            check(wait_for(lambda: backend_conns(d) >= n),
                  "%s: every connection's upload has its fetch (%d of %d)"
                  % (what, backend_conns(d), n))
            # The threads that run a task, the acceptor among them: what
            # the connections hold once those still starting have begun.
            # The HTTP/2 row is held to what the HTTP/1 uploads may hold,
            # not to the count read there: the acceptor hands its thread
            # to the session it accepted and waits for another, so that
            # count may be one short of what the uploads hold.
            bound = 2 * n + 1 if not busy else 3 * n + 1
            busy[what] = held(lambda: qd.counters(d).get(
                "MAIN.threads_busy"), bound)
            check(busy[what] is not None and busy[what] <= bound,
                  "%s: %s threads run a task (at most %d)" %
                  (what, busy[what], bound))
            got = backend_conns(d)
            check(got == n, "%s: one fetch a connection (%d of %d)" %
                  (what, got, n))
            bodies = [os.urandom(100000) for _ in range(5)]
            c = w.Conn(port, tmo=WAIT)
            try:
                got = parallel_uploads(c, bodies)
            finally:
                c.close()
            bad = {sid: v[:40] for sid, v in got.items()
                   if v != summed(bodies[sid // 2])}
            check(not bad, "%s: a client's five uploads at once answered "
                  "whole (%d of 5; %r)" % (what, 5 - len(bad), bad))
        finally:
            for c in conns:
                c.close()
            qd.stop(d)
            origin.release.set()
            origin.stop()


def window_end(c, f):
    """How a download ended on frame f, or None while it goes on."""
    if f is None:
        return "closed"
    if isinstance(f, hf.GoAwayFrame):
        return "goaway %d" % f.error_code
    if isinstance(f, hf.RstStreamFrame) and f.stream_id == 1:
        return "rst %d" % f.error_code
    if isinstance(f, hf.DataFrame) and f.stream_id == 1 and \
            "END_STREAM" in f.flags:
        return "complete"
    return None


def frame_or_end(c):
    """The next frame, None once the connection has ended, or "quiet"
    when WAIT passes without either."""
    try:
        return c.frame()
    except ConnectionResetError:
        return None
    except (TimeoutError, socket.timeout):
        return "quiet"


def download(c, n, reopen):
    """GET /len/n on stream 1, reopen(length) sent for each DATA frame
    that does not end it: (DATA frames, bytes, how it ended)."""
    c.send(w.headers(1, w.request(c.enc, "/len/%d" % n),
                     (w.END_HEADERS, w.END_STREAM)))
    frames = got = 0
    while True:
        f = frame_or_end(c)
        if f == "quiet":
            # the daemon did nothing: never an end a row allows
            return frames, got, "nothing within %d s" % WAIT
        if isinstance(f, hf.DataFrame) and f.stream_id == 1:
            frames += 1
            got += len(f.data)
        end = window_end(c, f)
        if end is not None:
            return frames, got, end
        if isinstance(f, hf.DataFrame) and f.stream_id == 1 and f.data:
            c.send(reopen(len(f.data)))


def byte_window(c):
    """A stream window of one byte, opened again by what each DATA frame
    took (nghttp -w 1), the connection's wide open."""
    c.send(w.settings(initial_window_size=1), w.raw(8, 0, 0, be32(1 << 30)))
    return download(c, 20000, lambda n: w.raw(8, 0, 1, be32(n)))


def byte_openings(c):
    """Default windows; what each DATA frame took is opened again on the
    stream a byte per WINDOW_UPDATE (updates that cost nothing), all in
    one write, and on the connection in one."""
    return download(c, 200000, lambda n: w.raw(8, 0, 0, be32(n)) +
                    w.raw(8, 0, 1, be32(1)) * n)


# (what, parameters, the client (its DATA frames, bytes and end), the end
# allowed): whatever the client's openings, no DATA frame is cut below 512
# bytes but the body's last, so a download costs at most two frames a KiB;
# a client that never opens 512 bytes gets nothing, its response parked as
# one whose window stays shut, and is reset with CANCEL once send_timeout
# has passed and it has taken nothing for idle_send_timeout; its
# connection goes on.
WINDOWS = [
    ("1-byte stream window", ["send_timeout=1", "idle_send_timeout=1"],
     byte_window, "rst 8"),
    ("stream window opened a byte at a time", [], byte_openings,
     "complete"),
]


def test_small_windows():
    for what, params, client, want in WINDOWS:
        d = Demo(POOL + params)
        try:
            c = w.Conn(d.http, tmo=WAIT)
            c.send(w.settings())
            frames, got, end = client(c)
            check(end == want, "%s: ends %s (%s after %d bytes)" %
                  (what, want, end, got))
            check(frames <= got // 512 + 2, "%s: %d DATA frames for %d "
                  "bytes (at most %d)" % (what, frames, got,
                                          got // 512 + 2))
            if want != "complete":
                c.send(ping())
                f = c.frame()
                check(isinstance(f, hf.PingFrame) and "ACK" in f.flags,
                      "%s: the connection goes on (%s)" %
                      (what, f if f is None else w.show(f)))
            c.close()
            check(curl("--http2-prior-knowledge", d.url + "/") ==
                  b"hello\n", "%s: another client is served" % what)
        finally:
            d.close()


def pinging(c, end):
    """The next frame, a PING sent after each 0.2 s without one: None at
    the end of the connection, False once the monotonic time end has
    passed."""
    c.s.settimeout(0.2)
    while time.monotonic() < end:
        try:
            return c.frame()
        except (TimeoutError, socket.timeout):
            c.send(ping())
        except ConnectionResetError:
            return None
    return False


def wire_ends(c):
    """RST_STREAM and GOAWAY frames in the order they come, until the
    connection ends (or WAIT passes without it)."""
    seen = []
    while True:
        f = frame_or_end(c)
        if f == "quiet":
            return seen + ["nothing within %d s" % WAIT]
        if f is None:
            return seen
        if isinstance(f, hf.RstStreamFrame):
            seen.append("rst %d %d" % (f.stream_id, f.error_code))
        elif isinstance(f, hf.GoAwayFrame):
            seen.append("goaway %d %d" % (f.last_stream_id, f.error_code))


def test_cut_before_goaway():
    """A connection we end while a stream is open: the stream gets its
    RST_STREAM before the GOAWAY, REFUSED_STREAM for one no task took (a
    header block that never ends, the connection idle), so that the
    client knows it may send it again; before, the GOAWAY came alone,
    naming it as taken. (A response that waits on its client is reset
    on its own at send_timeout, the connection kept: test_small_windows,
    test_starved_connection.)"""
    what = "a header block that never ends"
    d = Demo(POOL + ["timeout_idle=1"])
    try:
        c = w.Conn(d.http, tmo=WAIT)
        c.send(w.settings(), w.headers(1, w.request(c.enc, "/"), ()))
        got = wire_ends(c)
        check(got == ["rst 1 7", "goaway 1 0"], "%s: RST_STREAM "
              "REFUSED_STREAM, then GOAWAY NO_ERROR (%r)" % (what, got))
        c.close()
    finally:
        d.close()


def test_shut_connection_window():
    """A connection window kept shut past send_timeout while the stream's
    is open and the client answers PINGs: the response, parked on its
    connection after the 65535 bytes the window let through, is reset
    with CANCEL once its client has also taken nothing for
    idle_send_timeout, as an HTTP/1 response is given up; the connection
    stays (the client broke no rule)."""
    what = "connection window shut"
    d = Demo(POOL + ["send_timeout=1", "idle_send_timeout=1"])
    try:
        c = w.Conn(d.http, tmo=WAIT)
        c.send(w.settings(initial_window_size=1 << 20),
               w.headers(1, w.request(c.enc, "/len/200000"),
                         (w.END_HEADERS, w.END_STREAM)))
        got, pings, f = 0, 0, None
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            f = pinging(c, end)
            if f is None or isinstance(f, (hf.GoAwayFrame,
                                           hf.RstStreamFrame)):
                break
            if isinstance(f, hf.DataFrame):
                got += len(f.data)
            pings += isinstance(f, hf.PingFrame)
        check(isinstance(f, hf.RstStreamFrame) and f.error_code == 8 and
              f.stream_id == 1, "%s: RST_STREAM 8 on stream 1 (got %s)"
              % (what, f if f is None else w.show(f)))
        check(got == 65535 and pings > 0, "%s: 65535 bytes, PINGs answered"
              " meanwhile (%d bytes, %d PINGs)" % (what, got, pings))
        c.send(ping())
        f = pinging(c, time.monotonic() + WAIT)
        check(isinstance(f, hf.PingFrame), "%s: the connection stays (%s)"
              % (what, f if not f else w.show(f)))
        c.close()
    finally:
        d.close()


def paused(c, gets):
    """The ends seen after a download on stream 1 has taken its stream's
    window (65535 bytes) and pauses, the connection's window wide open:
    the GETs of gets, each sent once the one before is answered, then a
    PING every 0.2 s. ("get", sid, status) for each GET's end, ("rst",
    sid, code), ("goaway", last stream, code), ("closed",) last; and the
    PINGs answered before the first RST or GOAWAY."""
    c.send(w.settings(), w.raw(8, 0, 0, be32(1 << 30)),
           w.headers(1, w.request(c.enc, "/len/200000"),
                     (w.END_HEADERS, w.END_STREAM)))
    got, pings, todo, status, data = [], 0, list(gets), {}, 0
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if todo and data == 65535 and len(got) == len(gets) - len(todo):
            c.send(w.headers(todo[0], w.request(c.enc, "/"),
                             (w.END_HEADERS, w.END_STREAM)))
            todo.pop(0)
        f = pinging(c, end)
        if f is False:
            break
        if f is None:
            return got + [("closed",)], pings
        if isinstance(f, hf.PingFrame):
            pings += not any(g[0] in ("rst", "goaway") for g in got)
        elif isinstance(f, hf.DataFrame) and f.stream_id == 1:
            data += len(f.data)
        note_status(c, f, status)
        if isinstance(f, hf.RstStreamFrame):
            got.append(("rst", f.stream_id, f.error_code))
        elif isinstance(f, hf.GoAwayFrame):
            got.append(("goaway", f.last_stream_id, f.error_code))
        elif f.stream_id in gets and "END_STREAM" in f.flags:
            got.append(("get", f.stream_id, status.get(f.stream_id)))
    return got, pings


# Longer than ten GETs take anywhere, well within the client's WAIT.
STARVED_TIMEOUT = 20


def test_starved_connection():
    """A paused download (its stream's window never opened again, the
    connection's wide open) beside ten GETs answered on the same
    connection, PINGs answered while it waits: parked on its connection,
    it is reset with CANCEL once send_timeout has passed, as an HTTP/1
    response would be given up, and the connection stays, answering
    PINGs. The time-out is raised so that the ten GETs are answered
    within it on a slow machine."""
    what = "a paused download, the only open stream"
    d = Demo(POOL + ["send_timeout=%d" % STARVED_TIMEOUT,
                     "idle_send_timeout=1"])
    try:
        c = w.Conn(d.http, tmo=WAIT)
        gets = [3 + 2 * i for i in range(10)]
        got, pings = paused(c, gets)
        want = [("get", sid, "200") for sid in gets] + [("rst", 1, 8)]
        check(got == want, "%s: the GETs answered, then RST_STREAM 8 on "
              "stream 1, the connection kept (got %r)" % (what, got))
        check(pings > 0, "%s: PINGs answered while it waits (%d)" %
              (what, pings))
        c.close()
        check(curl("--http2-prior-knowledge", d.url + "/") == b"hello\n",
              "%s: another client is served" % what)
    finally:
        d.close()


def our_window(c):
    """Our SETTINGS, acknowledged: the initial window they advertise (the
    protocol's when they name none)."""
    got = c.until(lambda f: isinstance(f, hf.SettingsFrame) and
                  "ACK" not in f.flags)
    check(got and isinstance(got[-1], hf.SettingsFrame), "our SETTINGS")
    c.send(w.settings(ack=True))
    return got[-1].settings.get(hf.SettingsFrame.INITIAL_WINDOW_SIZE, 65535)


def full_windows(c, n=100, sid0=1):
    """n POST streams that each send the whole window we advertise and
    then nothing (the window of our SETTINGS, acknowledged first); the
    connection's window for our answers opened wide."""
    c.send(w.settings())
    win = our_window(c)
    c.send(w.raw(8, 0, 0, be32(1 << 30)))
    sids = [sid0 + 2 * i for i in range(n)]
    for sid in sids:
        c.send(post(c, sid))
        for off in range(0, win, 16384):
            c.send(w.data(sid, b"f" * min(16384, win - off)))
    return sids, win


def ends(c, sids):
    """{stream: "rst N" or ":status"} for the streams of sids that end
    before the connection does (or WAIT passes with nothing at all),
    while a PING every half second keeps the connection from being
    idle."""
    got, status, pinged, quiet = {}, {}, 0, time.monotonic()
    c.s.settimeout(0.2)
    while len(got) < len(sids) and time.monotonic() < quiet + WAIT:
        if time.monotonic() > pinged + 0.5:
            c.send(ping())
            pinged = time.monotonic()
        try:
            f = c.frame()
        except (TimeoutError, socket.timeout):
            continue
        except ConnectionResetError:
            f = None
        if f is None:
            break
        if f.stream_id not in sids:
            continue
        quiet = time.monotonic()
        if isinstance(f, hf.HeadersFrame):
            for k, v in c.dec.decode(f.data):
                if k in (":status", b":status"):
                    status[f.stream_id] = v
        if isinstance(f, hf.RstStreamFrame):
            got[f.stream_id] = "rst %d" % f.error_code
        elif "END_STREAM" in f.flags:
            got[f.stream_id] = status.get(f.stream_id)
    c.s.settimeout(WAIT)
    return got


def test_full_windows():
    """100 POST streams that each send their whole window and then
    nothing but PINGs: those waiting for a task end once their bodies
    have stopped for timeout_idle, their windows spent as they are, not
    one after the other as the connection's tasks wait out each body in
    turn (two tasks at a time, and a couple more as those end: at most
    ten of the 100 read by a task); all are reset and every ring is
    given back."""
    what = "100 uploads that spend their window and stop"
    d = Demo(POOL + ["timeout_idle=2", "qsl_mask=+Debug"])
    try:
        rings = counter(d, "SMA.Transient.g_alloc") or 0
        c = w.Conn(d.http, tmo=WAIT)
        sids, win = full_windows(c)
        got = ends(c, sids)
        c.close()
        # (refused when no task took it, cancelled when its task did)
        check(len(got) == len(sids) and
              set(got.values()) <= {"rst 7", "rst 8"} and
              sum(v == "rst 8" for v in got.values()) <= 10,
              "%s (window %d): every stream reset (%d of %d: %r)" %
              (what, win, len(got), len(sids),
               sorted(set(got.values()))))
        # the session's records reach the log as it ends
        def swept():
            return sum("timeout_idle waiting for its body" in t
                       for t in qd.log_texts(d.dir, "Debug"))
        wait_for(lambda: swept() >= len(sids) - 10)
        n = swept()
        check(n >= len(sids) - 10, "%s: the waiting streams reset "
              "without a task (%d of %d)" % (what, n, len(sids)))
        check(wait_for(lambda: counter(d, "SMA.Transient.g_alloc") <=
                       rings), "%s: every ring given back (%r, %d before)"
              % (what, counter(d, "SMA.Transient.g_alloc"), rings))
        check(curl("--http2-prior-knowledge", d.url + "/") == b"hello\n",
              "%s: another client is served" % what)
    finally:
        d.close()


# What each byte held for a waiting body may cost the worker's memory:
# its ring and the buffers its frames pass through, measured 1.3 in the
# plain build and 1.7 under AddressSanitizer; 7.8 under ThreadSanitizer,
# whose shadow takes four bytes for each byte a thread touches.
HELD_COST = 8 if os.environ.get("QUORLAN_SANITIZE") == "thread" else 2


def heads_only(c, n=100):
    """n POST streams that send their request's head and then no body:
    held as full_windows's are, with no byte in their rings."""
    c.send(w.settings())
    our_window(c)
    c.send(w.raw(8, 0, 0, be32(1 << 30)))
    for i in range(n):
        c.send(post(c, 1 + 2 * i))


def held_growth(params, k):
    """How much the worker's peak memory grows for k connections of
    heads_only, once each has answered a PING: what the row's connections
    cost without their bodies (streams, sessions, threads, and what the
    build's sanitizer adds to them)."""
    d = Demo(params)
    conns = []
    try:
        base = Watch(d)
        for _ in range(k):
            c = w.Conn(d.http, tmo=WAIT)
            heads_only(c)
            c.send(ping())
            conns.append(c)
            c.until(lambda f: isinstance(f, hf.PingFrame))
        return base.grown()
    finally:
        for c in conns:
            c.close()
        d.close()


def settled(c):
    """Frames up to the answer to a second PING, sent once the first (sent
    by the caller) is answered. The daemon sends the refusals of streams
    no task took together once the frames read with them are done, after
    the answer to a PING among them, but before it reads more: the second
    answer comes after all of them."""
    seen = c.until(lambda f: isinstance(f, hf.PingFrame))
    c.send(ping())
    return seen + c.until(lambda f: isinstance(f, hf.PingFrame))


def test_held_bound():
    """Connections of 100 POST streams that each send the whole window
    we advertise and then wait, their bodies held without a task: what
    the worker holds for them (MAIN.h2_rx_held) stays within
    h2_rxbuf_held_max over all of them and within h2_rxbuf_held_conn on
    each, streams beyond the bound are refused (REFUSED_STREAM), the
    worker's memory grows by no more than the bound and what the same
    connections cost without their bodies, and nothing taken in is
    lost: the bodies of the first connection, ended, are answered
    whole."""
    total, per_conn, k = 3 << 20, 512 << 10, 10
    what = "%d connections of 100 waiting bodies" % k
    params = POOL + ["timeout_idle=60", "h2_rxbuf_held_max=%d" % total,
                     "h2_rxbuf_held_conn=%d" % per_conn,
                     "thread_pool_max=1000"]
    # What the bodies may add to the memory is told from the growth for
    # the same connections without them, in the same build, with half as
    # much again for the spread between runs (a few per cent measured)
    # and the threads a busy pool breeds meanwhile. Measured (MB), heads
    # only / with the bodies / with the bodies and the bound out of the
    # way: plain 11 / 15 / 81, AddressSanitizer 14.5 / 19.5 / 99,
    # ThreadSanitizer 72 / 95 / 424.
    heads = held_growth(params, k)
    d = Demo(params)
    conns = []
    try:
        base = Watch(d)
        rings = counter(d, "SMA.Transient.g_alloc") or 0
        sids = wins = None
        refused = {}
        # One connection after the other (its PING answered once its
        # streams are counted): connections sent to at once are read in
        # any order, and a later one could take the bound before the
        # first.
        for i in range(k):
            c = w.Conn(d.http, tmo=WAIT)
            sids, wins = full_windows(c)
            c.send(ping())
            conns.append(c)
            seen = settled(c)
            refused[i] = [f.stream_id for f in seen if
                          isinstance(f, hf.RstStreamFrame) and
                          f.error_code == 7]
        held = counter(d, "MAIN.h2_rx_held")
        check(held is not None and 0 < held <= total,
              "%s: held for bodies without a task %r, at most %d" %
              (what, held, total))
        check(wins * 100 <= per_conn, "%s: a stream's window %d, the "
              "connection's share (%d)" % (what, wins, per_conn))
        n = sum(len(v) for v in refused.values())
        # (the connections that hold the most give way, the newest
        # first: every one holds as much here, the first one too once the
        # others are down to their fair share)
        check(n > 0, "%s: streams beyond the bound refused (%d)" %
              (what, n))
        base.bounded("%s (%d KiB without their bodies)" % (what, heads >> 10),
                     heads * 3 // 2 + HELD_COST * total)
        check(curl("--http2-prior-knowledge", d.url + "/") == b"hello\n",
              "%s: another client is served" % what)
        # an upload that gets a task at once is not held back
        body = os.urandom(1 << 20)
        c = w.Conn(d.http, tmo=WAIT)
        c.send(w.settings())
        c.send(post(c, 1))
        got = uploaded(c, 1, body)
        c.close()
        check(got == summed(body), "%s: a 1 MiB upload beside them (%r)" %
              (what, got[:80]))
        c = conns[0]
        sids = [sid for sid in sids if sid not in refused[0]]
        for sid in sids:
            c.send(w.data(sid, b"", end=True))
        want = summed(b"f" * wins)
        bodies, left = {}, set(sids)
        while left:
            f = c.frame()
            if f is None:
                break
            if f.stream_id not in left:
                continue
            if isinstance(f, hf.DataFrame):
                bodies[f.stream_id] = bodies.get(f.stream_id, b"") + f.data
            if isinstance(f, hf.RstStreamFrame):
                bodies[f.stream_id] = b"rst %d" % f.error_code
                left.discard(f.stream_id)
            elif "END_STREAM" in f.flags:
                left.discard(f.stream_id)
        bad = [bodies.get(sid) for sid in sids if bodies.get(sid) != want]
        check(sids and not bad, "%s: the first connection's bodies not "
              "refused answered whole (%d of %d not: %r)" %
              (what, len(bad), len(sids), bad[:2]))
        for c in conns:
            c.close()
        conns = []
        check(wait_for(lambda: counter(d, "MAIN.h2_rx_held") == 0),
              "%s: nothing held once the connections end (%r)" %
              (what, counter(d, "MAIN.h2_rx_held")))
        # (an object of the baseline's request may go meanwhile)
        check(wait_for(lambda: counter(d, "SMA.Transient.g_alloc") <=
                       rings), "%s: every ring given back (%r, %d before)"
              % (what, counter(d, "SMA.Transient.g_alloc"), rings))
        base.threads_back(what)
    finally:
        for c in conns:
            c.close()
        d.close()


def parallel_uploads(c, bodies):
    """bodies uploaded on streams 1, 3, ... at once, each held to both send
    windows as a client must (our SETTINGS read and acknowledged first):
    {stream: the answer, or "rst N", or "closed"}."""
    c.send(w.settings())
    win = our_window(c)
    sids = [2 * i + 1 for i in range(len(bodies))]
    for sid in sids:
        c.send(post(c, sid))
    cwin, swin = 65535, {sid: win for sid in sids}
    off = {sid: 0 for sid in sids}
    got, answer = {}, {}
    while len(got) < len(sids):
        for sid, body in zip(sids, bodies):
            while sid not in got and off[sid] < len(body):
                n = min(16384, cwin, swin[sid], len(body) - off[sid])
                if n <= 0:
                    break
                c.send(w.data(sid, body[off[sid]:off[sid] + n],
                              end=off[sid] + n == len(body)))
                off[sid] += n
                cwin -= n
                swin[sid] -= n
        try:
            f = c.frame()
        except (ConnectionResetError, TimeoutError, socket.timeout):
            f = None
        if f is None or isinstance(f, hf.GoAwayFrame):
            for sid in sids:
                got.setdefault(sid, "closed")
            break
        if isinstance(f, hf.WindowUpdateFrame):
            if f.stream_id == 0:
                cwin += f.window_increment
            elif f.stream_id in swin:
                swin[f.stream_id] += f.window_increment
        elif isinstance(f, hf.RstStreamFrame) and f.stream_id in swin:
            got[f.stream_id] = "rst %d" % f.error_code
        elif isinstance(f, hf.DataFrame) and f.stream_id in swin:
            answer[f.stream_id] = answer.get(f.stream_id, b"") + f.data
            if "END_STREAM" in f.flags:
                got[f.stream_id] = answer[f.stream_id]
    return got


def test_held_share():
    """Connections of 100 POST streams that each send their window and
    then wait hold what the worker may hold for bodies without a task
    (h2_rxbuf_held_max, lowered) and more: a client that then uploads five
    bodies at once on a connection of its own, three of them waiting for
    a task behind the others, has all five answered whole, the
    connections that hold the most giving way for it (REFUSED_STREAM on
    streams that waited), and the worker's count is within the bound
    again. Before, its uploads that had to wait were refused while the
    others held the total."""
    total, per_conn, k = 2 << 20, 512 << 10, 6
    what = "%d connections holding the bodies' total" % k
    d = Demo(POOL + ["timeout_idle=60", "h2_rxbuf_held_max=%d" % total,
                     "h2_rxbuf_held_conn=%d" % per_conn,
                     "thread_pool_max=1000", "qsl_mask=+Debug"])
    conns = []
    try:
        for _ in range(k):
            c = w.Conn(d.http, tmo=WAIT)
            win = full_windows(c)[1]
            c.send(ping())
            conns.append(c)
        for c in conns:
            c.until(lambda f: isinstance(f, hf.PingFrame))
        # (less a few windows: those that came last give way to each
        # other too; and less what each connection counts besides its
        # bytes, 16 KiB)
        held = counter(d, "MAIN.h2_rx_held")
        check(held is not None and total - 8 * win - k * (16 << 10) <
              held <= total,
              "%s: the total held (%r of %d)" % (what, held, total))
        bodies = [os.urandom(100000) for _ in range(5)]
        c = w.Conn(d.http, tmo=WAIT)
        got = parallel_uploads(c, bodies)
        c.close()
        bad = {sid: v[:40] for sid, v in got.items()
               if v != summed(bodies[sid // 2])}
        check(not bad, "%s: five uploads at once answered whole (%d of 5; "
              "%r)" % (what, 5 - len(bad), bad))
        held = counter(d, "MAIN.h2_rx_held")
        check(held is not None and held <= total, "%s: within the total "
              "again (%r of %d)" % (what, held, total))
        # (a session's records reach the log as it ends)
        for c in conns:
            c.close()
        check(wait_for(lambda: logged(d, "Debug", "Gave way for "
                                      "h2_rxbuf_held_max")),
              "%s: streams of those holding the most gave way" % what)
    finally:
        for c in conns:
            c.close()
        d.close()


def stalled(port, n, trickle):
    """n connections of POST streams (trickle's) that each send a byte of a
    body that never ends, each taken in (its PING answered); each is
    handed to trickle once its streams are open, so that none waits on
    the others' set-up for its next byte. Our SETTINGS are never
    acknowledged: each stream keeps the protocol's window (64 KB)."""
    conns = []
    sids = trickle.sids
    for _ in range(n):
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        c.send(*[w.headers(sid, w.request(c.enc, "/up/stall/%d" % sid,
                                          "POST")) + w.data(sid, b"x")
                 for sid in sids])
        c.send(ping())
        conns.append(c)
        trickle.add(c)
    for c in conns:
        check(any(isinstance(f, hf.PingFrame) for f in pinged(c)),
              "a PING answered behind the stalled uploads")


class Trickle:
    """A byte on every stream of the connections every `every` seconds,
    until stopped: uploads that stall but do not stop."""

    def __init__(self, sids, every=3.0):
        self.sids, self.every = sids, every
        self.conns = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def add(self, c):
        """c from now on, once nothing else writes on it."""
        with self.lock:
            self.conns.append(c)

    def run(self):
        while not self.stop.wait(self.every):
            with self.lock:
                conns = list(self.conns)
            for c in conns:
                try:
                    c.send(*[w.data(sid, b"x") for sid in self.sids])
                except OSError:
                    pass

    def end(self):
        self.stop.set()
        self.t.join()


# A conforming client's uploads on a connection of its own, each judged
# as in h2_clients (answered 200, every body whole at the origin).
BESIDE_STALLED = [
    ("3 x 256 KB uploads strictly in turn", h2_clients.uploads_in_turn),
    ("two POSTs, the later one's body first", h2_clients.later_body_first),
    ("20 x 50 KB uploads at once", h2_clients.uploads_at_once),
]
# Connections of 100 stalled uploads: at the default h2_rxbuf_held_max
# (256 MB), the windows the worker once counted for them (64 KB a waiting
# stream, up to h2_rxbuf_held_conn a connection) passed it from about 260
# connections on.
STALLED_CONNS = 300


def test_beside_stalled():
    """300 connections of 100 POST streams that send a byte a stream every
    3 s, at the daemon's defaults: what the worker holds for bodies
    without a task is what they sent (MAIN.h2_rx_held, a few bytes a
    stream, not the windows granted), and a conforming client on a
    connection of its own has its uploads answered and whole at the
    origin, strictly in turn, the later body first and 20 at once. Before,
    the stalled streams' windows took all of h2_rxbuf_held_max and the
    client's uploads were cancelled or refused."""
    origin = h2_clients.Origin()
    _, port, d = qd.launch(["-p", "feature=+http2"],
                           b_arg="127.0.0.1:%d" % origin.port)
    what = "%d connections of 100 stalled uploads" % STALLED_CONNS
    trickle = Trickle([2 * i + 1 for i in range(100)])
    try:
        stalled(port, STALLED_CONNS, trickle)
        # Each connection's first upload has its task and its fetch, and
        # the pools have bred the threads they queued for: the client's
        # uploads below wait on the stalled ones, not on threads still
        # being made for them (slow where threads are dear to make).
        check(wait_for(lambda: backend_conns(d) >= STALLED_CONNS and
                       qd.counters(d).get("MAIN.thread_queue_len") == 0,
                       WAIT),
              "%s: a task and a fetch each (%d fetches)"
              % (what, backend_conns(d)))
        held = qd.counters(d).get("MAIN.h2_rx_held")
        # (each stream sent a byte, and a few more every 3 s meanwhile)
        check(held is not None and held <= STALLED_CONNS * 100 * 64,
              "%s: held for them %r, what they sent" % (what, held))
        for row, run in BESIDE_STALLED:
            bad, _ = run(port, origin)
            check(not bad, "%s: %s: %s" % (what, row,
                                          "; ".join(bad) or "as meant"))
        held = qd.counters(d).get("MAIN.h2_rx_held")
        check(held is not None and held <= STALLED_CONNS * 100 * 64,
              "%s: still held for them %r, what they sent" % (what, held))
    finally:
        trickle.end()
        for c in trickle.conns:
            c.close()
        qd.stop(d)
        origin.stop()


def reset_upload(c, origin, d):
    """A POST whose task reads its body (a fetch has it on its way to
    the origin), reset by the client: its stream id."""
    n = len(origin.conns)
    c.send(w.headers(1, w.request(c.enc, "/up/reset", "POST",
                                  [("content-length", "100000")])),
           w.data(1, b"x" * 1000))
    check(wait_for(lambda: len(origin.conns) > n),
          "the upload's fetch began")
    return 1


def reset_download(c, origin, d):
    """A GET whose response waits on the window (ours shut), reset by the
    client once its head came: its stream id."""
    c.send(w.settings(initial_window_size=0))
    c.send(w.headers(1, w.request(c.enc, "/dl"),
                     (w.END_HEADERS, w.END_STREAM)))
    c.until(lambda f: isinstance(f, hf.HeadersFrame) and f.stream_id == 1)
    return 1


def test_client_reset():
    """A client's RST_STREAM on a stream our task still works on (an
    upload whose body a fetch reads, a response held by a shut window)
    gets no RST_STREAM back, before or after its request has ended."""
    origin = h2_clients.Origin()
    _, port, d = qd.launch(["-p", "feature=+http2"],
                           b_arg="127.0.0.1:%d" % origin.port)
    try:
        for what, send in (("an upload its task reads", reset_upload),
                           ("a response the window holds", reset_download)):
            c = w.Conn(port, tmo=WAIT)
            try:
                c.send(w.settings())
                our_window(c)
                before = qd.counters(d).get("MAIN.client_req") or 0
                sid = send(c, origin, d)
                c.send(w.rst(sid, 8))
                check(wait_for(lambda: (qd.counters(d).get(
                    "MAIN.client_req") or 0) > before),
                      "%s: its request ended" % what)
                c.send(ping())
                seen = c.until(lambda f: isinstance(f, hf.PingFrame))
                rst = [w.show(f) for f in seen
                       if isinstance(f, hf.RstStreamFrame)]
                check(seen and not rst, "%s: no RST_STREAM in answer to "
                      "the client's (%r)" % (what, rst))
            finally:
                c.close()
    finally:
        qd.stop(d)
        origin.stop()


def origin_daemon(origin, *params):
    """A daemon with HTTP/2 that fetches from origin, its idle time-out
    out of the way (and params): its port and directory."""
    extra = ["-p", "feature=+http2", "-p", "timeout_idle=3600"]
    for p in params:
        extra += ["-p", p]
    _, port, d = qd.launch(extra, b_arg="127.0.0.1:%d" % origin.port)
    return port, d


class Pump:
    """A client that sends DATA held to its send windows and reads what
    comes meanwhile: the windows as the server's WINDOW_UPDATEs open
    them, and each stream's end, {stream: (":status", body) or "rst N"},
    "closed" for all once the connection ends. It acknowledges our
    SETTINGS only when ack."""

    def __init__(self, c, ack=True, window=65535):
        self.c, self.ack, self.reads = c, ack, False
        self.cwin, self.swin, self.window = 65535, {}, window
        self.status, self.body, self.ended = {}, {}, {}
        self.closed, self.want, self.hit = False, None, False
        # the connection window's updates; WINDOW_UPDATE frames of any
        # stream
        self.opened = []
        self.updates = 0

    def take(self, f):
        if f is None or isinstance(f, hf.GoAwayFrame):
            self.closed = True
            return
        if self.want is not None and self.want(f):
            self.hit = True
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            if self.ack:
                self.send(w.settings(ack=True))
        elif isinstance(f, hf.WindowUpdateFrame):
            self.updates += 1
            if f.stream_id == 0:
                self.cwin += f.window_increment
                self.opened.append(f.window_increment)
            else:
                self.swin[f.stream_id] = self.swin.get(
                    f.stream_id, self.window) + f.window_increment
        note_status(self.c, f, self.status)
        sid = f.stream_id
        if isinstance(f, hf.DataFrame):
            self.body[sid] = self.body.get(sid, b"") + f.data
            # a reader opens both windows again for what it has read
            if self.reads and f.data:
                self.send(w.raw(8, 0, 0, be32(len(f.data))))
                if "END_STREAM" not in f.flags:
                    self.send(w.raw(8, 0, sid, be32(len(f.data))))
        if isinstance(f, hf.RstStreamFrame):
            self.ended[sid] = "rst %d" % f.error_code
        elif sid and "END_STREAM" in f.flags:
            self.ended[sid] = (self.status.get(sid),
                               self.body.get(sid, b""))

    def send(self, *frames):
        try:
            self.c.send(*frames)
        except (BrokenPipeError, ConnectionResetError):
            self.closed = True

    def whole(self):
        b = self.c.buf
        return len(b) >= 9 and len(b) >= 9 + int.from_bytes(b[:3], "big")

    def frame(self, block):
        """Takes the next frame in; without block, only one already
        here. Whether one came."""
        c = self.c
        while not self.whole():
            if not block and not select.select([c.s], [], [], 0)[0]:
                return False
            try:
                b = c.s.recv(65536)
            except (ConnectionResetError, TimeoutError, socket.timeout):
                b = b""
            if not b:
                self.take(None)
                return True
            c.buf += b
        self.take(c.frame())
        return True

    def run(self, queue, until=(), want=None):
        """Sends queue, [(stream, bytes, end) or (stream, None, RST
        code)], in order, each piece as soon as the windows take it
        (split where they take part of it), until every stream of
        `until` has ended and, with want, a frame for which it holds
        has come: the ends."""
        queue = collections.deque(queue)
        self.want, self.hit = want, want is None
        while not self.closed:
            while self.frame(False) and not self.closed:
                pass
            if self.closed:
                break
            if queue:
                sid, data, end = queue[0]
                if data is None:
                    self.send(w.rst(sid, end))
                    queue.popleft()
                    continue
                n = min(len(data), 16384, self.cwin,
                        self.swin.get(sid, self.window))
                if n > 0 or not data:
                    self.send(w.data(sid, data[:n],
                                     end=end and n == len(data)))
                    self.cwin -= n
                    self.swin[sid] = self.swin.get(sid, self.window) - n
                    if n == len(data):
                        queue.popleft()
                    else:
                        queue[0] = (sid, data[n:], end)
                    continue
            elif self.hit and all(sid in self.ended for sid in until):
                break
            self.frame(True)
        self.want = None
        if self.closed:
            for sid in until:
                self.ended.setdefault(sid, "closed")
        return self.ended


# The daemon's defence record, which rides in the last chunk of a body
# forwarded chunked.
RECORD = 163


def origin_body(origin, path):
    """The body of the one request for path the origin has read whole,
    less the record behind it."""
    got = origin.requests(path)
    if len(got) != 1:
        return "%d requests" % len(got)
    body = got[0]["body"]
    if body[-RECORD:].startswith(b"X-HRS-defense: "):
        return body[:-RECORD]
    return body


def test_unacked_window():
    """A client that never acknowledges our SETTINGS and uploads 150,000
    bytes in DATA frames of one and of 100 bytes, as the protocol's
    windows let it: the connection's window is opened again once half of
    it is spent, by what the frames took (not for every frame), and the
    whole body reaches the origin. Were the window owed for the small
    frames never sent, the upload would stop at 65,535 bytes."""
    what = "an upload in small frames before our SETTINGS are acknowledged"
    origin = HeldOrigin()
    port, d = origin_daemon(origin)
    try:
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        c.send(post(c, 1))
        body = os.urandom(150000)
        pieces = [(1, body[i:i + 1], False) for i in range(1000)]
        pieces += [(1, body[i:i + 100], i + 100 >= len(body))
                   for i in range(1000, len(body), 100)]
        pump = Pump(c, ack=False)
        got = pump.run(pieces, until=[1])
        c.close()
        check(got.get(1) == ("200", b"hello"), "%s: answered (%r)" %
              (what, got.get(1)))
        small = [n for n in pump.opened if n <= 65535 // 2]
        check(pump.opened and not small, "%s: the connection's window "
              "opened %d times, never by half of it or less (%r)" %
              (what, len(pump.opened), small[:5]))
        check(origin_body(origin, "/sum") == body, "%s: the body whole at "
              "the origin (%r)" % (what, origin_body(origin, "/sum")[:40]))
    finally:
        qd.stop(d)
        origin.stop()


# Uploads of 256 KiB cut into the smallest DATA frames: (what, the
# bodies' streams). Bytes of two streams come interleaved, so that neither
# reader is left to be woken by the other's frames. Of the interleaved
# bodies the second waits for a task (one upload at a time by default): its
# window is opened again from the held-body bounds as its bytes come, so
# this client, sending strictly in turn, is never left waiting on it.
TINY = [("256 KiB in 1-byte DATA frames", [1], ()),
        ("2 x 128 KiB in 1-byte DATA frames, interleaved", [1, 3], ())]


def test_tiny_frames():
    """A client that sends its bodies a byte a frame, as fast as the
    windows let it: the windows are opened again in large steps, fewer
    WINDOW_UPDATE frames than one for every KiB (a reader woken for every
    frame opened them for every byte or few), and each body reaches the
    origin whole."""
    size = 256 << 10
    for what, sids, params in TINY:
        origin = HeldOrigin()
        port, d = origin_daemon(origin, *params)
        try:
            c = w.Conn(port, tmo=WAIT)
            c.send(w.settings())
            bodies = {sid: os.urandom(size // len(sids)) for sid in sids}
            for sid in sids:
                c.send(w.headers(sid, w.request(c.enc, "/up/%d" % sid,
                                                "POST")))
            n = size // len(sids)
            pieces = [(sid, bodies[sid][i:i + 1], i == n - 1)
                      for i in range(n) for sid in sids]
            pump = Pump(c)
            got = pump.run(pieces, until=sids)
            c.close()
            for sid in sids:
                check(got.get(sid) == ("200", b"hello"), "%s: stream %d "
                      "answered (%r)" % (what, sid, got.get(sid)))
                body = origin_body(origin, "/up/%d" % sid)
                check(body == bodies[sid], "%s: stream %d's body whole at "
                      "the origin (%d bytes of %d)" %
                      (what, sid, len(body), len(bodies[sid])))
            check(pump.updates < size >> 10, "%s: %d WINDOW_UPDATE frames, "
                  "fewer than one a KiB (%d)" %
                  (what, pump.updates, size >> 10))
        finally:
            qd.stop(d)
            origin.stop()


def index_home(sid, bits):
    """The slot of stream sid's record, alone in the session's index of
    1 << bits slots (the index's hash)."""
    return ((sid >> 1) * 0x9E3779B1 & 0xFFFFFFFF) >> (32 - bits)


# Rising stream ids whose records' home is the last slot of the session's
# index at every size from 16 to 256 slots: their probe chains pile up and
# wrap around past the slots of stream 0 and of any others.
COLLIDING = [sid for sid in range(1, 1 << 16, 2)
             if all(index_home(sid, b) == (1 << b) - 1
                    for b in range(4, 9))][:14]


class BigOrigin(HeldOrigin):
    """HeldOrigin, with BIG for a path under /big/."""

    big = os.urandom(100000)

    def _answer(self, req):
        if req["line"].split(" ")[1].startswith("/big/"):
            return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" %
                    len(self.big) + self.big)
        return super()._answer(req)


def test_colliding_ids():
    """A client whose stream ids collide in the session's index, all on
    the last slot, after an upload that holds the connection's task and
    one that waits: ten uploads (waiting for a task) get two pieces of their bodies, in
    an order of their own, three of them reset by the client in between
    (their records taken out of the chain); then, given their last
    pieces while the first two end, every other one is answered and its
    body reaches the origin whole (their records taken out as they end,
    the one in the last slot among them, whose chain wraps past the
    session's own record), and later streams with ids on the same chain
    are answered too, two of them downloads of more than the
    connection's window, which the client opens again as it reads. Were
    a record taken out without the ones after it moved back (or moved
    back across the wrap), the lookup of a stream past the hole, or of
    the session's own record, would find none: DATA refused, or the
    connection's window never opened."""
    what = "streams whose ids collide in the index"
    rnd = random.Random(86)
    origin = BigOrigin()
    port, d = origin_daemon(origin)
    try:
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        our_window(c)
        pump = Pump(c, window=10240)
        # 1 takes the connection's task (two threads) and keeps it while
        # its body comes; 3 waits for it.
        for sid in (1, 3):
            pump.send(w.headers(sid, w.request(c.enc, "/hold/%d" % sid,
                                               "POST")), w.data(sid, b"h"))
        pump.swin.update({1: 65535 - 1, 3: 10240 - 1})
        check(wait_for(lambda: backend_conns(d) >= 1),
              "%s: the first upload has its fetch" % what)
        sids, rst = COLLIDING[:10], COLLIDING[0:10:4]
        for sid in sids:
            pump.send(w.headers(sid, w.request(c.enc, "/c/%d" % sid,
                                               "POST")))
        bodies = {sid: [os.urandom(rnd.randrange(1, 3000))
                        for _ in range(3)] for sid in sids}
        queue = []
        for piece in range(3):
            order = sids[:]
            rnd.shuffle(order)
            queue.append([(sid, bodies[sid][piece], piece == 2)
                          for sid in order if piece == 0 or sid not in rst])
        pump.run(queue[0] + [(sid, None, 8) for sid in rst] + queue[1])
        # every piece taken in before the first two end
        pump.send(ping())
        pump.run([], want=lambda f: isinstance(f, hf.PingFrame))
        bad = {sid: v for sid, v in pump.ended.items() if sid in sids}
        check(not bad and not pump.closed, "%s: no stream ended while "
              "they wait (%r)" % (what, bad or "closed"))
        n = backend_conns(d)
        check(n == 1, "%s: the ten waited for a task (%d fetches)" %
              (what, n))
        left = [sid for sid in sids if sid not in rst]
        # (a body sent whole may have a task at once)
        got = pump.run(queue[2] + [(1, b"", True), (3, b"", True)],
                       until=[1, 3] + left)
        bad = {sid: got.get(sid) for sid in [1, 3] + left
               if got.get(sid) != ("200", b"hello")}
        check(not bad, "%s: every upload answered (%r)" % (what, bad))
        bad = [sid for sid in left if origin_body(origin, "/c/%d" % sid)
               != b"".join(bodies[sid])]
        check(not bad, "%s: bodies whole at the origin (not: %r)" %
              (what, bad))
        gone = [sid for sid in rst if origin.requests("/c/%d" % sid)]
        check(not gone, "%s: the reset ones not at the origin (%r)" %
              (what, gone))
        # Later streams on the same chain, once the others' records have
        # gone or while they go.
        later = COLLIDING[10:]
        body = os.urandom(5000)
        pump.reads = True
        for sid in later[:2]:
            pump.send(w.headers(sid, w.request(c.enc, "/big/%d" % sid),
                                (w.END_HEADERS, w.END_STREAM)))
        for sid in later[2:]:
            pump.send(w.headers(sid, w.request(c.enc, "/c/%d" % sid,
                                               "POST")))
        got = pump.run([(sid, body, True) for sid in later[2:]],
                       until=later)
        bad = {sid: str(got.get(sid))[:40] for sid in later[:2]
               if got.get(sid) != ("200", origin.big)}
        bad.update({sid: got.get(sid) for sid in later[2:]
                    if got.get(sid) != ("200", b"hello")})
        check(not bad, "%s: later streams on the chain answered (%r)" %
              (what, bad))
        bad = [sid for sid in later[2:]
               if origin_body(origin, "/c/%d" % sid) != body]
        check(not bad, "%s: their bodies whole at the origin (not: %r)" %
              (what, bad))
        c.close()
    finally:
        qd.stop(d)
        origin.stop()


def test_growing_wait():
    """An upload waiting for a task (the connection's upload before it
    holds it, another waits beside it) whose body comes in pieces of 1,
    1, 2, 4... bytes up to its whole window, 204 KiB (h2_rxbuf_held_conn
    raised): its first byte takes a ring of about a KiB, not one of its
    window, and the ring grows with the bytes, taking them along each
    time, its window opened again from the held-body bounds as it fills;
    then it sends 300,000 bytes more and the origin gets the body byte
    for byte."""
    what = "a waiting upload whose body grows past its share"
    origin = HeldOrigin()
    port, d = origin_daemon(origin, "h2_initial_window_size=1M",
                            "h2_rxbuf_held_conn=20M")
    try:
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings())
        share = our_window(c)
        check(share == (20 << 20) // 100 & ~1023, "%s: a stream's share %d"
              % (what, share))
        pump = Pump(c, window=share)
        for sid in (1, 3):
            c.send(w.headers(sid, w.request(c.enc, "/hold/%d" % sid,
                                            "POST")))
        pump.run([(1, b"h", False), (3, b"h", False)])
        check(wait_for(lambda: backend_conns(d) >= 1),
              "%s: the first upload has its fetch" % what)
        body = os.urandom(share + 300000)
        c.send(w.headers(5, w.request(c.enc, "/grow", "POST")))
        # Its first byte takes a ring of about a KiB, not of its share.
        c.send(ping())
        pump.run([], want=lambda f: isinstance(f, hf.PingFrame))
        held = qd.counters(d).get("SMA.Transient.g_bytes")
        pump.run([(5, body[:1], False)])
        c.send(ping())
        pump.run([], want=lambda f: isinstance(f, hf.PingFrame))
        grown = qd.counters(d).get("SMA.Transient.g_bytes") - held
        # (none of Transient at all: the first ring lies on the request's
        # workspace)
        check(0 <= grown < share // 8, "%s: its first byte held in %d "
              "bytes of Transient (its share %d)" % (what, grown, share))
        pieces, off, n = [], 1, 1
        while off < share:
            pieces.append((5, body[off:off + n], False))
            off += n
            n = min(2 * n, share - off)
        pump.run(pieces)
        c.send(ping())
        pump.run([], want=lambda f: isinstance(f, hf.PingFrame))
        check(pump.swin.get(5) > 0 and 5 not in pump.ended,
              "%s: its window opened again past its share, the stream "
              "open (%r, %r)" % (what, pump.swin.get(5), pump.ended.get(5)))
        n = backend_conns(d)
        check(n == 1, "%s: it waited for a task (%d fetches)" % (what, n))
        got = pump.run([(1, b"", True), (5, body[share:], True)],
                       until=[1, 5])
        check(got.get(5) == ("200", b"hello"), "%s: answered (%r)" %
              (what, got.get(5)))
        got = origin_body(origin, "/grow")
        check(got == body, "%s: the body whole at the origin (%r)" %
              (what, got[:40]))
        got = pump.run([(3, b"", True)], until=[3])
        check(got.get(3) == ("200", b"hello"), "%s: the other upload "
              "answered (%r)" % (what, got.get(3)))
        c.close()
    finally:
        qd.stop(d)
        origin.stop()


def test_grown_windows():
    """Four connections, each with an upload that holds its task and
    three waiting uploads of 1 MiB sent as fast as their windows let,
    against a worker bound lowered to 2 MiB: the waiting uploads' windows
    are opened again as their bodies come; a connection that has sent
    all its bound lets it and waits on a window has that upload given a
    task of its own while the worker has room, and waits otherwise. Once
    the windows stop opening or every body is sent, what the worker holds
    for waiting uploads (MAIN.h2_rx_held) is within its bound plus the
    windows first advertised. Then, the uploads with tasks ended, every
    upload is answered, byte for byte at the origin: nothing is dropped."""
    what = "waiting uploads growing against a shared bound"
    origin = HeldOrigin()
    port, d = origin_daemon(origin, "h2_rxbuf_held_max=2M")
    conns = []
    try:
        for k in range(4):
            c = h2_clients.Client(port, tmo=WAIT)
            hold = c.request("/hold/%d" % k, "POST", b"hh")
            c.st[hold].out = b"hh"
            c.send_some(hold, 1)
            ups = {}
            for i in range(3):
                body = os.urandom(1 << 20)
                sid = c.request("/g/%d/%d" % (k, i), "POST", body)
                c.st[sid].out = body
                ups[sid] = ("/g/%d/%d" % (k, i), body)
            conns.append((c, hold, ups))
        check(wait_for(lambda: backend_conns(d) >= 4),
              "%s: each connection's first upload has its fetch" % what)

        def stalled(c, ups):
            # sent all the windows allow; a PING's answer then brings no
            # more window (or every body is sent)
            send = h2_clients.Sender(c, ups)
            while True:
                send()
                left = [sid for sid in ups
                        if c.st[sid].sent < len(c.st[sid].out)]
                if any(c.window(sid) for sid in left):
                    continue
                if not left:
                    return True
                c.c.ping(b"grown-ok")
                c.flush()
                acked = len(c.pings)
                if not c.run(lambda: len(c.pings) > acked):
                    return False
                if not any(c.window(sid) for sid in left):
                    return True
        for c, _, ups in conns:
            check(stalled(c, ups), "%s: the windows stop opening, or the "
                  "bodies are sent" % what)
        held = qd.counters(d).get("MAIN.h2_rx_held")
        first = 4 * 3 * 10240
        check(held is not None and held <= (2 << 20) + first,
              "%s: the worker holds %r (bound %d)" % (what, held, 2 << 20))
        for c, hold, ups in conns:
            c.send_some(hold)
            h2_clients.run_sending(
                c, lambda: all(c.st[s].ended or c.st[s].reset is not None
                               for s in list(ups) + [hold]),
                h2_clients.Sender(c, ups))
            bad = [c.show(s) for s in list(ups) + [hold]
                   if not c.ok(s, b"hello")]
            check(not bad, "%s: every upload answered (%r)" % (what, bad))
            bad = [p for p, body in ups.values()
                   if h2_clients.at_origin(origin, p) != body]
            check(not bad, "%s: bodies whole at the origin (not: %r)" %
                  (what, bad))
    finally:
        for c, _, _ in conns:
            c.close()
        qd.stop(d)
        origin.stop()


def main():
    # Rows named on the command line run alone.
    if sys.argv[1:]:
        for name in sys.argv[1:]:
            globals()[name]()
        return finish()
    for what, params, send, ftype, code, *counted in ROWS:
        d = Demo(POOL + params)
        try:
            base = Watch(d)
            c = w.Conn(d.http)
            c.send(w.settings())
            try:
                send(c)
            except (BrokenPipeError, ConnectionResetError):
                pass
            got = None
            while True:
                try:
                    f = c.frame()
                except ConnectionResetError:
                    f = None
                if f is None or isinstance(f, ftype or hf.GoAwayFrame):
                    got = f
                    break
            ok = (got is None) == (ftype is None)
            if ok and code is not None:
                ok = got.error_code == code
            check(ok, "%s: %s%s (got %s)" % (
                what, ftype.__name__ if ftype else "closed, no GOAWAY",
                "" if code is None else " code %d" % code,
                got if got is None else w.show(got)))
            for name in counted:
                if isinstance(name, tuple):
                    check(wait_for(lambda: logged(d, *name)),
                          "%s: %s \"%s\" logged" % ((what,) + name))
                else:
                    check(wait_for(lambda: (counter(d, name) or 0) > 0),
                          "%s: %s counted" % (what, name))
            check(curl("--http2-prior-knowledge", d.url + "/") ==
                  b"hello\n", "%s: another client is served" % what)
            c.close()
            base.bounded(what, FIXED + 101 * (RING + PER_STREAM))
            base.threads_back(what)
        finally:
            d.close()
    test_uploads()
    test_reset_slots()
    test_refused_uploads()
    test_refused_slots()
    test_slow_streams()
    test_stuck_stream()
    test_behind_slow()
    test_slow_uploads()
    test_slow_conns()
    test_slow_conn_threads()
    test_full_windows()
    test_held_bound()
    test_held_share()
    test_never_reads()
    test_small_windows()
    test_shut_connection_window()
    test_cut_before_goaway()
    test_starved_connection()
    test_daemon()
    test_field_parity()
    test_unacked_window()
    test_tiny_frames()
    test_colliding_ids()
    test_growing_wait()
    test_grown_windows()
    test_client_reset()
    test_beside_stalled()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
