#!/usr/bin/python3
# HTTP/2 responses parked on their connection, at the daemon's defaults
# unless a row says otherwise: hundreds of connections closed at once with
# their streams parked, being sent and waiting for their fetch; a reset
# that does not wait for a paused origin; send_timeout as an HTTP/1 client
# meets it; the log of a response read for longer than the log tools wait
# for a transaction; a connection whose every open stream starves; and
# requests beside a response whose fetch its reader holds back: a hit runs
# at once, a fetch waits for the held one, and each way the connection
# ends those that wait.
# Each row is judged by what the client got, the worker's counters and
# the log, never by how fast the machine is.
import gzip
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from e2e_util import check, finish, wait_for  # noqa: E402
import qd  # noqa: E402
import worker_e2e as we  # noqa: E402
import test_h2_hostile as hx  # noqa: E402
import test_h2_slow_readers as sr  # noqa: E402

WAIT = 120.0
MB = 1 << 20
_SAN = os.environ.get("QUORLAN_SANITIZE", "")
# 1,000 connections of 100 streams each (at 300 the worker panicked in one
# run of four, at 1,000 in every one); a sanitizer's worker, many times
# slower and larger, is given fewer (the races are the same ones).
CONNS = int(os.environ.get("H2_PARKED_CONNS", 1000 if not _SAN else 60))
ROUNDS = 2
# What the paused origin sends before it pauses, in two pieces: less than
# the transit buffer, so that its fetch waits on the origin, not on the
# reader.
FIRST = 4096
NCSA = os.path.join(we.BLD, "bin", "quorlanncsa", "quorlanncsa")
BIG3 = sr.BODY * 3
# More than the kernel's socket buffers take: a client that stops reading
# it leaves the daemon's write waiting.
BIG16 = sr.BODY * 16
# Stored gzipped: a client that does not take gzip has it inflated by a
# delivery processor, on a task of its own.
GZ = gzip.compress(sr.BODY)


class PauseOrigin(sr.BigOrigin):
    """BigOrigin, and under /pause/ an uncacheable 1 MiB response whose
    origin sends the head and FIRST bytes, FIRST more a moment later,
    then nothing until stop(); a 3 MiB cacheable object under /big3/, a
    16 MiB one under /big16/, a small uncacheable one under /nostore/."""

    def __init__(self):
        super().__init__()
        self.go = threading.Event()

    def _pause(self, c):
        c.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                  b"Content-Length: %d\r\n\r\n" % MB + sr.BODY[:FIRST])
        self.go.wait(0.5)
        c.sendall(sr.BODY[FIRST:2 * FIRST])
        self.go.wait()

    def _answer(self, req):
        path = req["line"].split(" ")[1]
        if path.startswith("/pause/"):
            return self._pause
        if path.startswith("/nostore/"):
            return (b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                    b"Content-Length: 5\r\n\r\nsmall")
        if path.startswith("/gz/"):
            return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Encoding: gzip\r\nContent-Length: %d\r\n"
                    b"\r\n" % len(GZ) + GZ)
        big = {"/big3/": BIG3, "/big16/": BIG16}.get(
            path[:path.find("/", 1) + 1])
        if big is not None:
            return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(big) + big)
        return super()._answer(req)

    def stop(self):
        self.go.set()
        super().stop()


def launch(origin, *params):
    extra = ["-p", "feature=+http2"]
    for p in params:
        extra += ["-p", p]
    _, port, d = qd.launch(extra, b_arg="127.0.0.1:%d" % origin.port)
    return port, d


def cache(port, path):
    """The object at path, fetched as the streams here name it (host
    localhost), so that theirs are hits."""
    return hx.curl("--http1.1", "-H", "Host: localhost",
                   "http://127.0.0.1:%d%s" % (port, path))


def panicked(d):
    st, body = qd.cli(d, "panic.show")
    return body[:2000] if st == 200 else None


def sessions_live(d):
    c = qd.counters(d) or {}
    return sum(v for k, v in c.items()
               if k.startswith("MEMPOOL.sess") and k.endswith(".live"))


def paused_first(c, sids):
    """Whether every stream of sids has received what the paused origin
    sent, before any reset."""
    got = {}

    def enough(f):
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            c.send(w.settings(ack=True))
        if isinstance(f, hf.DataFrame):
            got[f.stream_id] = got.get(f.stream_id, 0) + len(f.data)
        return isinstance(f, (hf.RstStreamFrame, hf.GoAwayFrame)) or all(
            got.get(s, 0) >= 2 * FIRST for s in sids)
    seen = c.until(enough)
    return seen and not isinstance(seen[-1], (hf.RstStreamFrame,
                                              hf.GoAwayFrame)) and all(
        got.get(s, 0) == 2 * FIRST for s in sids)


def paused_conns(port, n):
    """n connections of ten streams each whose uncacheable response waits
    for its paused origin, their windows open."""
    conns = []
    for i in range(n):
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings(), sr.winupd(0, 1 << 30))
        for s in range(1, 21, 2):
            c.send(w.headers(s, w.request(c.enc, "/pause/%d-%d" % (i, s)),
                             (w.END_HEADERS, w.END_STREAM)))
        conns.append(c)
    return conns


def test_close_parked():
    """ROUNDS times, CONNS connections of 100 slowly read streams of a
    cached 1 MiB object (and, in the last, ten of ten streams whose
    uncacheable response waits for its paused origin, its client's window
    open) closed by their client all at once (reset, their unread bytes
    dropped) right after a slow reader's next WINDOW_UPDATEs for every
    stream, so that streams are parked, ready for or being sent by their
    connection's sender and waiting for their fetch as the connections
    end: the worker keeps its pid, panics not, every session ends and a
    new client is served
    (the worker panicked: a sender took a parked stream the closing
    connection was deleting)."""
    what = "%d connections of parked streams closed at once" % CONNS
    origin = PauseOrigin()
    port, d = launch(origin)
    readers = []
    try:
        check(cache(port, "/big/1") == sr.BODY, "%s: cached" % what)
        pid = qd.worker_pid(d)
        for rnd in range(ROUNDS):
            last = rnd == ROUNDS - 1
            readers = [sr.Reader(port, "/big/1", 100) for _ in range(CONNS)]
            waits = paused_conns(port, 10) if last else []

            def first_windows():
                for r in readers:
                    r.drain()
                return all(r.resets or len(r.ended) == 100 or
                           all(len(r.got[s]) >= sr.STEP for s in r.sids)
                           for r in readers)
            check(wait_for(first_windows, 4 * WAIT),
                  "%s: every stream sent its first window" % what)
            resets = [x for r in readers for x in r.resets]
            check(not resets, "%s: no stream reset before the close (%r)"
                  % (what, resets[:3]))
            # every stream of a paused origin has what it sent, its window
            # open for more: it waits for its fetch
            for c in waits:
                check(paused_first(c, range(1, 21, 2)), "%s: every paused "
                      "fetch sent what it has" % what)
            # A slow reader's next windows, a few times, then each
            # connection closed as a client that quits closes it, its
            # unread bytes dropped (a reset, not a FIN): the senders of
            # the connections have streams to send as the connections
            # end, and their writes fail beside the receive threads'
            # reads.
            for _ in range(3):
                for r in readers:
                    r.c.send(*[sr.winupd(s, 8 * sr.STEP) for s in r.sids])
                time.sleep(0.05)
            for r in readers:
                r.c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
                r.close()
            if last:
                for c in waits:
                    c.close()
            check(wait_for(lambda: sessions_live(d) == 0 or
                           panicked(d) is not None, 4 * WAIT),
                  "%s: every session ended (%d live)" %
                  (what, sessions_live(d)))
            if panicked(d) is not None:
                break
        p = panicked(d)
        check(p is None, "%s: no panic (%s)" % (what, p))
        check(qd.worker_pid(d) == pid, "%s: the worker kept its pid "
              "(%r, was %d)" % (what, qd.worker_pid(d), pid))
        check(hx.curl("--http2-prior-knowledge",
                      "http://127.0.0.1:%d/big/1" % port) == sr.BODY,
              "%s: a new client served" % what)
    finally:
        readers = []
        qd.stop(d)
        origin.stop()


def test_cancel_paused_origin():
    """A client that resets (CANCEL) a parked uncacheable response whose
    origin has sent its head and 8 KiB and paused, a PING in the same
    write: the PING is answered at once, then a GET on the same
    connection (the receive thread waited in the reset for the fetch's
    next read from the origin, up to between_bytes_timeout, 60 s)."""
    what = "a reset of a response whose origin paused"
    origin = PauseOrigin()
    port, d = launch(origin)
    try:
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings(initial_window_size=1024))
        c.send(w.headers(1, w.request(c.enc, "/pause/1"),
                         (w.END_HEADERS, w.END_STREAM)))
        got = [0]

        def first(f):
            if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                c.send(w.settings(ack=True))
            if isinstance(f, hf.DataFrame) and f.stream_id == 1:
                got[0] += len(f.data)
            return got[0] >= 1024 or isinstance(
                f, (hf.RstStreamFrame, hf.GoAwayFrame))
        c.until(first)
        check(got[0] == 1024, "%s: the first window came (%d)" %
              (what, got[0]))
        # parked on its window, its fetch waiting on the origin
        check(wait_for(lambda: len(origin.requests("/pause/1")) == 1,
                       WAIT), "%s: fetched" % what)
        t0 = time.monotonic()
        c.send(w.rst(1, 8), hx.ping())
        seen = c.until(lambda f: isinstance(f, hf.PingFrame) and
                       "ACK" in f.flags)
        took = time.monotonic() - t0
        check(seen and isinstance(seen[-1], hf.PingFrame),
              "%s: the PING answered (%r)" % (what, [w.show(f)
                                                     for f in seen]))
        # the fault waits for the origin, up to 60 s
        check(took < 5.0, "%s: the PING answered within 5 s of the reset "
              "(%.3f s)" % (what, took))
        c.send(w.headers(3, w.request(c.enc, "/hit"),
                         (w.END_HEADERS, w.END_STREAM)))
        hdrs, body = c.response(3)
        check(dict(hdrs).get(":status") == "200" and body == b"hello",
              "%s: a GET answered after it (%r %r)" % (what, hdrs, body))
        c.close()
        check(panicked(d) is None, "%s: no panic" % what)
    finally:
        qd.stop(d)
        origin.stop()


def _h1_get(port, path):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode())
    return s


def _h1_body(buf):
    return buf.partition(b"\r\n\r\n")[2]


class Frames:
    """An HTTP/2 client's frames as they come, without waiting: DATA by
    stream, and how each stream and the connection ended, in order."""

    def __init__(self, c):
        self.c = c
        self.got = {}
        self.ends = []
        self.closed = False
        c.s.setblocking(False)

    def pump(self):
        try:
            b = self.c.s.recv(1 << 20)
        except BlockingIOError:
            return
        except OSError:
            b = b""
        if not b:
            self.closed = True
            return
        self.c.buf += b
        while len(self.c.buf) >= 9:
            f, n = hf.Frame.parse_frame_header(memoryview(self.c.buf[:9]))
            if len(self.c.buf) < 9 + n:
                return
            f.parse_body(memoryview(self.c.buf[9:9 + n]))
            self.c.buf = self.c.buf[9 + n:]
            if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                self.c.send(w.settings(ack=True))
            elif isinstance(f, hf.DataFrame):
                self.got[f.stream_id] = self.got.get(f.stream_id, b"") + \
                    f.data
                if "END_STREAM" in f.flags:
                    self.ends.append(("end", f.stream_id))
            elif isinstance(f, hf.RstStreamFrame):
                self.ends.append(("rst", f.stream_id, f.error_code))
            elif isinstance(f, hf.PingFrame) and "ACK" in f.flags:
                self.ends.append(("ping",))
            elif isinstance(f, hf.GoAwayFrame):
                self.ends.append(("goaway", f.error_code))

    def ended(self, sid):
        return self.closed or any(e[1:2] == (sid,) for e in self.ends)


def tx_errors(d):
    return (qd.counters(d) or {}).get("MAIN.sc_tx_error", 0)


def test_send_timeout():
    """send_timeout=8: a 3 MiB cached object read steadily over 16 s,
    over HTTP/2 (its stream's window opened as it reads) and over HTTP/1
    (a small receive buffer read at the same pace), is served whole by
    both; a client that stops reading a 16 MiB one after its first
    window is reset (RST_STREAM CANCEL, its connection answers a PING
    after it) as its HTTP/1 twin is closed, once idle_send_timeout (60 s)
    has passed with nothing taken (each HTTP/2 response was reset 8 s
    after it began, however it was read)."""
    what = "send_timeout of 8 s"
    origin = PauseOrigin()
    port, d = launch(origin, "send_timeout=8")
    try:
        for u, body in (("/big3/1", BIG3), ("/big16/1", BIG16)):
            check(cache(port, u) == body, "%s: %s cached" % (what, u))
        tx0 = tx_errors(d)
        step = 32768
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings(initial_window_size=step), sr.winupd(0, 1 << 30))
        for sid, u in ((1, "/big3/1"), (3, "/big16/1")):
            c.send(w.headers(sid, w.request(c.enc, u),
                             (w.END_HEADERS, w.END_STREAM)))
        fr = Frames(c)
        h1 = _h1_get(port, "/big3/1")
        h1stop = _h1_get(port, "/big16/1")
        h1.setblocking(False)
        h1buf, h1done, opened = b"", False, step
        pace = len(BIG3) / 16.0
        t0 = time.monotonic()
        # read steadily until both downloads have ended
        while time.monotonic() < t0 + 4 * WAIT and not (
                fr.ended(1) and h1done):
            allowed = min(len(BIG3), int(pace * (time.monotonic() - t0)))
            want = [] if fr.closed else [c.s]
            if not h1done and len(h1buf) < allowed + 4096:
                want.append(h1)
            rd, _, _ = select.select(want, [], [], 0.05)
            if c.s in rd:
                fr.pump()
            if h1 in rd:
                b = h1.recv(allowed + 4096 - len(h1buf))
                h1done = not b
                h1buf += b
            h1done = h1done or len(_h1_body(h1buf)) >= len(BIG3)
            while not fr.ended(1) and opened < min(len(BIG3),
                                                   allowed + step):
                c.send(sr.winupd(1, step))
                opened += step
        elapsed = time.monotonic() - t0
        h1.close()
        check(("end", 1) in fr.ends and fr.got.get(1) == BIG3,
              "%s: the HTTP/2 download read steadily whole (%r, %d bytes)"
              % (what, fr.ends, len(fr.got.get(1, b""))))
        check(_h1_body(h1buf) == BIG3, "%s: its HTTP/1 twin whole (%d "
              "bytes)" % (what, len(_h1_body(h1buf))))
        check(elapsed > 14, "%s: read over more than 14 s (%.1f)" %
              (what, elapsed))
        # the stopped ones: the HTTP/2 stream reset, its connection kept
        end = time.monotonic() + 2 * WAIT
        while not fr.ended(3) and time.monotonic() < end:
            select.select([c.s], [], [], 0.2)
            fr.pump()
        if not fr.closed:
            c.send(hx.ping())
        while ("ping",) not in fr.ends and not fr.closed and \
                time.monotonic() < end:
            select.select([c.s], [], [], 0.2)
            fr.pump()
        c.close()
        ends = [e for e in fr.ends if e != ("end", 1)]
        check(ends[:2] == [("rst", 3, 8), ("ping",)], "%s: the stopped "
              "HTTP/2 reader reset (CANCEL), its connection kept (%r)" %
              (what, ends))
        # the HTTP/1 one closed on its total send time-out (a failed
        # write): read once the counter says so
        check(wait_for(lambda: tx_errors(d) == tx0 + 1, 2 * WAIT),
              "%s: the stopped HTTP/1 reader's response given up (%d "
              "MAIN.sc_tx_error)" % (what, tx_errors(d) - tx0))
        left, closed = b"", False
        try:
            while not closed:
                b = h1stop.recv(1 << 20)
                closed = not b
                left += b
        except OSError as e:
            closed = isinstance(e, ConnectionResetError)
        h1stop.close()
        check(closed and len(_h1_body(left)) < len(BIG16), "%s: the "
              "stopped HTTP/1 reader's connection closed (%s, %d of %d "
              "bytes)" % (what, closed, len(_h1_body(left)), len(BIG16)))
    finally:
        qd.stop(d)
        origin.stop()


def test_parked_log():
    """A cached 1 MiB response read over 125 s, its window opened 8 KiB at
    a time: quorlanncsa, started before it at its defaults, prints it with
    its byte count, and with -F its real duration (its records went out
    when it was parked, ReqAcct and End when it ended, after the tools'
    120 s transaction time-out: "200 -")."""
    what = "a response read for 125 s"
    origin = PauseOrigin()
    port, d = launch(origin)
    outs, tools = [], []
    try:
        check(cache(port, "/big/7") == sr.BODY, "%s: cached" % what)
        for argv in ([NCSA, "-n", d], [NCSA, "-n", d, "-F", "%r %b %D"]):
            out = tempfile.TemporaryFile()
            tools.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                          stdout=out,
                                          stderr=subprocess.DEVNULL))
            outs.append(out)

        def printed(out, pat):
            out.seek(0)
            return re.findall(pat, out.read().decode("latin-1"))
        # both follow the log: a request after their start shows up
        check(wait_for(lambda: hx.curl("--http1.1", "http://127.0.0.1:%d/"
                                       "big/8" % port) is not None and all(
            printed(o, r"/big/8") for o in outs), WAIT),
              "%s: the tools follow the log" % what)
        step = 8192
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings(initial_window_size=step), sr.winupd(0, 1 << 30))
        c.send(w.headers(1, w.request(c.enc, "/big/7"),
                         (w.END_HEADERS, w.END_STREAM)))
        got, end, t0 = b"", None, time.monotonic()
        opened = step
        c.s.settimeout(1.0)
        while end is None and time.monotonic() < t0 + 3 * WAIT:
            now = time.monotonic() - t0
            try:
                f = c.frame()
            except (TimeoutError, socket.timeout):
                f = False
            if f is None:
                end = "closed"
                break
            if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                c.send(w.settings(ack=True))
            elif isinstance(f, hf.DataFrame) and f.stream_id == 1:
                got += f.data
                if "END_STREAM" in f.flags:
                    end = "end"
            elif isinstance(f, (hf.RstStreamFrame, hf.GoAwayFrame)):
                end = w.show(f)
            # the window reaches the body's end at 125 s
            if opened < MB and opened - len(got) < step and \
                    opened < MB * now / 125.0:
                c.send(sr.winupd(1, step))
                opened += step
        took = time.monotonic() - t0
        c.close()
        check(end == "end" and got == sr.BODY, "%s: read whole (%s, %d "
              "bytes)" % (what, end, len(got)))
        check(took > 120, "%s: read for over 120 s (%.0f)" % (what, took))
        pat = r'"GET \S*/big/7 HTTP/2.0" (\d+) (\S+)'
        check(wait_for(lambda: printed(outs[0], pat), WAIT),
              "%s: quorlanncsa printed it (%r)" % (
                  what, printed(outs[0], r".*big/7.*")))
        check(printed(outs[0], pat) == [("200", str(MB))],
              "%s: quorlanncsa printed its byte count (%r)" %
              (what, printed(outs[0], pat)))
        pat = r'GET \S*/big/7 HTTP/2.0 (\S+) (\d+)'
        check(wait_for(lambda: printed(outs[1], pat), WAIT),
              "%s: quorlanncsa -F printed it" % what)
        dur = printed(outs[1], pat)
        check(len(dur) == 1 and dur[0][0] == str(MB) and
              int(dur[0][1]) >= 120 * 1000000, "%s: its real duration "
              "(%r, over 120 s in microseconds)" % (what, dur))
    finally:
        for t in tools:
            t.terminate()
            t.wait(timeout=WAIT)
        for o in outs:
            o.close()
        qd.stop(d)
        origin.stop()


def test_bankrupt():
    """A connection whose every open stream starves: two responses stored
    gzipped and inflated for a client that does not take gzip (a delivery
    processor changes them, so each waits on a task), their stream
    windows never opened after the first kilobyte, PINGs answered
    meanwhile: each waits for its client as a parked response does, and
    once send_timeout has passed and its client has taken nothing for
    idle_send_timeout it is reset (CANCEL); the connection goes on, a
    GET answered on it, and is not counted in MAIN.sc_bankrupt. Before,
    each was reset at h2_window_timeout and the connection ended with
    GOAWAY NO_ERROR."""
    what = "every open stream starved"
    origin = PauseOrigin()
    port, d = launch(origin, "send_timeout=3", "idle_send_timeout=1")
    try:
        check(cache(port, "/gz/9") == sr.BODY, "%s: cached" % what)
        before = (qd.counters(d) or {}).get("MAIN.sc_bankrupt", 0)
        c = w.Conn(port, tmo=WAIT)
        c.send(w.settings(initial_window_size=1024), sr.winupd(0, 1 << 30))
        for s in (1, 3):
            c.send(w.headers(s, w.request(c.enc, "/gz/9"),
                             (w.END_HEADERS, w.END_STREAM)))
        seen = []
        end = time.monotonic() + WAIT
        while time.monotonic() < end and \
                len([x for x in seen if x[0] == "rst"]) < 2:
            f = hx.pinging(c, end)
            if f is None or f is False:
                seen.append(("ended", f))
                break
            if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                c.send(w.settings(ack=True))
            elif isinstance(f, hf.RstStreamFrame):
                seen.append(("rst", f.stream_id, f.error_code))
            elif isinstance(f, hf.GoAwayFrame):
                seen.append(("goaway", f.error_code))
            elif isinstance(f, hf.HeadersFrame):
                seen.append(("status", f.stream_id, dict(
                    c.dec.decode(f.data)).get(":status")))
        ends = [x for x in seen if x[0] != "status"]
        check(sorted(x for x in seen if x[0] == "status") ==
              [("status", 1, "200"), ("status", 3, "200")],
              "%s: both answered 200 (%r)" % (what, seen))
        check(sorted(ends) == [("rst", 1, 8), ("rst", 3, 8)],
              "%s: each stream reset, no GOAWAY (%r)" % (what, ends))
        body = sr.get_on(c, 5, "/gz/9", [("accept-encoding", "gzip")])
        check(body == GZ, "%s: the connection goes on, a GET answered on "
              "it (%s)" % (what, "whole" if body == GZ else body))
        c.close()
        check((qd.counters(d) or {}).get("MAIN.sc_bankrupt", 0) == before,
              "%s: not counted in MAIN.sc_bankrupt" % what)
    finally:
        qd.stop(d)
        origin.stop()


def hold_download(port, what):
    """A connection whose stream 1, an uncacheable 1 MiB download, is left
    unread after its first KiB: its fetch is held back by its reader."""
    c = w.Conn(port, tmo=WAIT)
    c.send(w.settings(initial_window_size=sr.STEP), sr.winupd(0, 1 << 30))
    c.send(w.headers(1, w.request(c.enc, "/pass/held"),
                     (w.END_HEADERS, w.END_STREAM)))
    fr = Frames(c)
    check(wait_for(lambda: fr.pump() or fr.ends or
                   len(fr.got.get(1, b"")) >= sr.STEP, WAIT) and
          not fr.ends, "%s: the download's first window came (%r)" %
          (what, fr.ends))
    return c, fr


def get(c, sid, path):
    """A GET on stream sid whose window is open."""
    c.send(w.headers(sid, w.request(c.enc, path),
                     (w.END_HEADERS, w.END_STREAM)),
           sr.winupd(sid, 1 << 30))


def pump_until(fr, pred):
    """Frames taken until pred() holds or the connection closes."""
    return wait_for(lambda: fr.pump() or pred() or fr.closed, WAIT) and \
        pred()


def test_hit_beside_held_fetch():
    """One connection holds an uncacheable 1 MiB download left unread
    after its first KiB (its fetch held back by its reader), then asks for
    a cached 1 MiB object and a small uncacheable one: the cached one
    comes whole while the download is still unread (every request of the
    connection waited for the download's end, up to send_timeout); the
    uncacheable one's fetch waits, the origin not asked, until the client
    reads the download on, and is answered then."""
    what = "a hit and a fetch beside a held download"
    origin = PauseOrigin()
    port, d = launch(origin)
    c = None
    try:
        check(cache(port, "/big/g") == sr.BODY, "%s: cached" % what)
        c, fr = hold_download(port, what)
        # the fetch first: the hit runs while it waits
        get(c, 3, "/nostore/g")
        get(c, 5, "/big/g")
        check(pump_until(fr, lambda: fr.ended(5)) and
              fr.got.get(5) == sr.BODY and ("end", 5) in fr.ends,
              "%s: the hit whole (%d bytes; %r)" %
              (what, len(fr.got.get(5, b"")), fr.ends))
        fr.pump()
        check(len(fr.got.get(1, b"")) == sr.STEP and not fr.ended(3) and
              not origin.requests("/nostore/g"), "%s: the download "
              "unread, the waiting fetch not begun (%d bytes; %r)" %
              (what, len(fr.got.get(1, b"")), fr.ends))
        c.send(sr.winupd(1, 1 << 30))
        check(pump_until(fr, lambda: fr.ended(1) and fr.ended(3)) and
              fr.got.get(1) == sr.BODY and fr.got.get(3) == b"small" and
              len(origin.requests("/nostore/g")) == 1,
              "%s: once read on, the download whole and the other "
              "answered (%d bytes, %r; %r)" %
              (what, len(fr.got.get(1, b"")), fr.got.get(3), fr.ends))
        check(panicked(d) is None, "%s: no panic" % what)
    finally:
        if c is not None:
            c.close()
        qd.stop(d)
        origin.stop()


def test_gated_endings():
    """Ten fetches waiting for a connection's held-back download, ended
    each way the connection can end them: their client resets them (a
    PING in the same write is answered; the download then read whole and
    a new GET answered on the connection; the origin never asked for
    them), closes the connection (its session ends; the origin never
    asked for them), or leaves the download unread past send_timeout
    (4 s, idle_send_timeout 2 s: the download reset, the ten answered).
    The worker keeps its pid, no panic."""
    for how, params in (("reset", ()), ("close", ()),
                        ("send_timeout", ("send_timeout=4",
                                          "idle_send_timeout=2"))):
        what = "fetches waiting for a held download, %s" % how
        origin = PauseOrigin()
        port, d = launch(origin, *params)
        c = None
        try:
            pid = qd.worker_pid(d)
            c, fr = hold_download(port, what)
            sids = [3 + 2 * i for i in range(10)]
            for s in sids:
                get(c, s, "/nostore/e%d" % s)
            asked = lambda: sum(len(origin.requests("/nostore/e%d" % s))
                                for s in sids)  # noqa: E731
            if how == "reset":
                c.send(*([w.rst(s, 8) for s in sids] + [hx.ping()]))
                check(pump_until(fr, lambda: ("ping",) in fr.ends) and
                      not fr.closed, "%s: the PING answered (%r)" %
                      (what, fr.ends))
                c.send(sr.winupd(1, 1 << 30))
                get(c, 23, "/nostore/after")
                check(pump_until(fr, lambda: fr.ended(1) and fr.ended(23))
                      and fr.got.get(1) == sr.BODY and
                      fr.got.get(23) == b"small", "%s: the download whole "
                      "and a new GET answered (%r)" % (what, fr.ends))
                check(asked() == 0, "%s: the origin not asked for the "
                      "reset ones (%d)" % (what, asked()))
            elif how == "close":
                c.close()
                c = None
                check(wait_for(lambda: sessions_live(d) == 0, WAIT),
                      "%s: the session ended (%r live)" %
                      (what, sessions_live(d)))
                check(asked() == 0, "%s: the origin not asked for them "
                      "(%d)" % (what, asked()))
            else:
                # they wait for the download's end: answered after it
                check(pump_until(fr, lambda: all(fr.ended(s)
                                                 for s in [1] + sids)) and
                      fr.ends[:1] == [("rst", 1, 8)] and
                      all(fr.got.get(s) == b"small" for s in sids),
                      "%s: the download reset, then the ten answered (%r)"
                      % (what, fr.ends))
            check(cache(port, "/big/g") == sr.BODY and
                  qd.worker_pid(d) == pid and panicked(d) is None,
                  "%s: a new client served by the same worker" % what)
        finally:
            if c is not None:
                c.close()
            qd.stop(d)
            origin.stop()


def main():
    for t in (test_cancel_paused_origin, test_bankrupt, test_send_timeout,
              test_close_parked, test_parked_log, test_hit_beside_held_fetch,
              test_gated_endings):
        if len(sys.argv) > 1 and t.__name__ not in sys.argv[1:]:
            continue
        t()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
