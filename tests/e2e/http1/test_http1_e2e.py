#!/usr/bin/env python3
# HTTP/1 client sessions end to end through h1demo: curl's keep-alive and
# HTTP/1.0 close, pipelined requests, chunked framing in any letter case,
# idle parking and time-outs, the HTTP/2 preface refused in silence, and
# /whoami behind curl's and haproxy's PROXY headers (the hostile framings
# have their own table, h1_hostile.py). Byte counts and close reasons are
# read back from the counters.
import http.client
import os
import socket
import subprocess
import sys
import threading
import time

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.environ.get("QUORLAN_BINARY_DIR", "build")
DEMO = os.path.join(BIN, "tests", "h1demo")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
import qsm_reader as q  # noqa: E402
from e2e_util import check, finish, Haproxy  # noqa: E402
from h1demo_run import H1Demo  # noqa: E402

IDLE = 1.0

HELLO_KA = (b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
            b"Connection: keep-alive\r\n\r\nhello\n")
HELLO_CLOSE = (b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
               b"Connection: close\r\n\r\nhello\n")
# Sent behind every refused request: it must never be answered.
SECOND = b"GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"


class Demo(H1Demo):
    """h1demo on two free loopback ports (HTTP/1 and PROXY)."""

    def __init__(self, params):
        super().__init__(DEMO, params)

    def counters(self, want=None, tmo=60.0):
        """The counters, once they reach `want` (at least) or after tmo."""
        end = time.monotonic() + tmo
        with q.Instance(self.dir) as inst:
            while True:
                c = q.counters_dict(inst)
                if not want or all(c.get(k, 0) >= v
                                   for k, v in want.items()) or \
                        time.monotonic() > end:
                    return c
                time.sleep(0.1)



def recv_answer(s):
    """One keep-alive answer, or what came before the connection ended."""
    b = b""
    while len(b) < len(HELLO_KA):
        r = s.recv(4096)
        if not r:
            break
        b += r
    return b


def exchange(port, data, tmo=5.0, delay=0.0):
    """Sends data in one write (after delay), reads until the server ends
    the connection; returns (bytes, seconds from the send to the end)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=tmo)
    if delay:
        time.sleep(delay)
    t0 = time.monotonic()
    if data:
        s.sendall(data)
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
    except ConnectionResetError:
        # Unread bytes behind a refused request make the close a reset.
        pass
    except socket.timeout:
        out += b"<timeout>"
    dt = time.monotonic() - t0
    s.close()
    return out, dt


def curl(args):
    p = subprocess.run(["curl", "-s", "-m", "10"] + args,
                       capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def test_curl(d):
    base = "http://127.0.0.1:%d" % d.http
    rc, out, err = curl(["-v", base + "/", base + "/nolen"])
    check(rc == 0 and out == b"hello\nhello\n", "keep-alive: %d %r" %
          (rc, out))
    check("Re-using existing connection" in err, "curl reused nothing")
    check("Transfer-Encoding: chunked" in err, "/nolen not chunked")

    rc, out, err = curl(["-v", "-0", base + "/", base + "/"])
    check(rc == 0 and out == b"hello\nhello\n", "HTTP/1.0: %d %r" % (rc, out))
    check("Re-using" not in err and "Connection: close" in err,
          "HTTP/1.0 connection kept")

    # An HTTP/1.0 request without a length on the answer: framed by the
    # close.
    out, _ = exchange(d.http, b"GET /nolen HTTP/1.0\r\n\r\n")
    check(out == b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello\n",
          "HTTP/1.0 /nolen %r" % out)

    blob = bytes(range(256)) * 40
    p = subprocess.run(["curl", "-s", "-m", "10", "--data-binary", "@-",
                        base + "/echo"], input=blob, capture_output=True,
                       timeout=30)
    check(p.returncode == 0 and p.stdout == blob, "echo of 10240 bytes")

    # A chunked body, from curl, comes back whole.
    p = subprocess.run(["curl", "-s", "-m", "10", "-H",
                        "Transfer-Encoding: chunked", "--data-binary", "@-",
                        base + "/echo"], input=b"x" * 5000,
                       capture_output=True, timeout=30)
    check(p.returncode == 0 and p.stdout == b"x" * 5000, "chunked echo")


def test_http10_keepalive(d):
    """An HTTP/1.0 keep-alive client: a body framed by length keeps the
    connection, one that ends with it says "close"."""
    out, _ = exchange(d.http, b"GET / HTTP/1.0\r\nConnection: keep-alive"
                      b"\r\n\r\nGET /nolen HTTP/1.0\r\n"
                      b"Connection: keep-alive\r\n\r\n" + SECOND)
    check(out == HELLO_KA + b"HTTP/1.1 200 OK\r\nConnection: close\r\n"
          b"\r\nhello\n", "HTTP/1.0 keep-alive: %r" % out)


def test_pipelined(d):
    c0 = d.counters()
    out, _ = exchange(d.http, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /close HTTP/1.1\r\nHost: x\r\n\r\n")
    check(out == HELLO_KA + HELLO_CLOSE, "two in one write: %r" % out)
    # A body and the next request in the same write.
    out, _ = exchange(d.http, b"POST /echo HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Length: 3\r\n\r\nabc"
                      b"GET /close HTTP/1.1\r\nHost: x\r\n\r\n")
    check(out == b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
          b"Connection: keep-alive\r\n\r\nabc" + HELLO_CLOSE,
          "body and request in one write: %r" % out)
    c = d.counters({"MAIN.sess_readahead":
                    c0.get("MAIN.sess_readahead", 0) + 2})
    check(c.get("MAIN.sess_readahead", 0) -
          c0.get("MAIN.sess_readahead", 0) == 2, "sess_readahead")


def test_chunked_case(d):
    """Chunked in odd case is chunked, and served (the hostile framings have
    their own table, h1_hostile.py)."""
    out, _ = exchange(d.http, b"POST /echo HTTP/1.1\r\nHost: x\r\n"
                      b"transfer-ENCODING: ChUnKeD\r\n\r\n5\r\nhello\r\n"
                      b"0\r\n\r\nGET /close HTTP/1.1\r\nHost: x\r\n\r\n")
    check(out == b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
          b"Connection: keep-alive\r\n\r\nhello" + HELLO_CLOSE,
          "chunked in odd case: %r" % out)


def test_idle(d):
    c0 = d.counters()
    # Nothing sent: parked, then closed at the idle time-out.
    out, dt = exchange(d.http, b"", tmo=5 * IDLE)
    check(out == b"" and 0.8 * IDLE <= dt < 3 * IDLE,
          "silent client: %r after %.2f s" % (out, dt))
    # Parked first, then a request: served from the waiter, twice.
    s = socket.create_connection(("127.0.0.1", d.http), timeout=5)
    time.sleep(0.3)
    got = []
    for _ in range(2):
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        got.append(recv_answer(s))
        time.sleep(0.3)
    s.close()
    check(got == [HELLO_KA, HELLO_KA], "after parking: %r" % got)
    # A keep-alive connection outliving the idle time-out, and a body
    # trickled for longer than it: each next request still counts its
    # deadlines from when the previous one ended.
    s = socket.create_connection(("127.0.0.1", d.http), timeout=5)
    got = []
    try:
        for i in range(5):
            if i == 2:
                s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 4\r\n\r\n")
                for c in b"abcd":
                    time.sleep(0.4 * IDLE)
                    s.sendall(bytes([c]))
                want = (b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
                        b"Connection: keep-alive\r\n\r\nabcd")
            else:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                want = HELLO_KA
            b = b""
            while len(b) < len(want):
                r = s.recv(4096)
                if not r:
                    break
                b += r
            got.append(b == want)
            time.sleep(0.6 * IDLE)
    except OSError as e:
        got.append(repr(e))
    s.close()
    check(got == [True] * 5, "keep-alive past the idle time-out: %r" % got)
    # Half a head, then nothing: dropped at the idle time-out unanswered.
    out, dt = exchange(d.http, b"GET / HTTP/1.1\r\nHo", tmo=5 * IDLE)
    check(out == b"" and 0.8 * IDLE <= dt < 3 * IDLE,
          "half a head: %r after %.2f s" % (out, dt))

    want = {k: c0.get(k, 0) + n for k, n in
            [("MAIN.sess_herd", 3), ("MAIN.sc_rx_close_idle", 1),
             ("MAIN.sc_rx_timeout", 1)]}
    c = d.counters(want)
    for k, v in want.items():
        check(c.get(k, 0) >= v, "%s %s, want %d" % (k, c.get(k), v))


def test_preface(d):
    c0 = d.counters()
    out, dt = exchange(d.http, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + SECOND)
    check(out == b"" and dt < IDLE, "preface: %r after %.2f s" % (out, dt))
    c = d.counters({"MAIN.sc_req_http20":
                    c0.get("MAIN.sc_req_http20", 0) + 1})
    check(c.get("MAIN.sc_req_http20", 0) ==
          c0.get("MAIN.sc_req_http20", 0) + 1, "sc_req_http20")
    # An upgrade is refused quietly: the request is served as HTTP/1.
    out, _ = exchange(d.http, b"GET /close HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: Upgrade, HTTP2-Settings\r\n"
                      b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n"
                      b"\r\n")
    check(out == HELLO_CLOSE, "h2c upgrade: %r" % out)


def whoami(port):
    """GET /whoami on a fresh connection: (answer, our own port)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.connect()
    me = c.sock.getsockname()[1]
    c.request("GET", "/whoami")
    r = c.getresponse()
    body = r.read()
    c.close()
    return body, me


def test_proxy(d):
    rc, out, _ = curl(["--haproxy-protocol", "-w", " %{local_port}",
                       "http://127.0.0.1:%d/whoami" % d.proxy])
    parts = out.decode().split()
    check(rc == 0 and len(parts) == 3 and parts[0] == "127.0.0.1" and
          parts[1] == parts[2], "curl --haproxy-protocol: %r" % out)

    hap = Haproxy(d.proxy, "h1e2e.")
    hport = hap.ports
    try:
        for what, hp in (("send-proxy", hport[0]),
                         ("send-proxy-v2", hport[1])):
            end = time.monotonic() + 10
            while True:
                try:
                    body, me = whoami(hp)
                    break
                except (OSError, http.client.HTTPException):
                    if time.monotonic() > end:
                        body, me = b"<no answer>", 0
                        break
                    time.sleep(0.1)
            check(body == b"127.0.0.1 %d\n" % me,
                  "%s: %r, client port %d" % (what, body, me))
    finally:
        hap.close()

    # Without a PROXY header the PROXY listener answers nothing.
    out, _ = exchange(d.proxy, b"GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n")
    check(out == b"", "no PROXY header: %r" % out)
    # On the plain listener /whoami names the peer itself.
    body, me = whoami(d.http)
    check(body == b"127.0.0.1 %d\n" % me, "plain /whoami: %r" % body)


def test_parallel(d):
    """Several keep-alive clients at once each get their own answers."""
    errs = []

    def one(n):
        try:
            c = http.client.HTTPConnection("127.0.0.1", d.http, timeout=10)
            for i in range(20):
                data = b"%d-%d" % (n, i) * 50
                c.request("POST", "/echo", body=data)
                r = c.getresponse()
                if r.read() != data:
                    errs.append((n, i))
            c.close()
        except Exception as e:  # noqa: BLE001
            errs.append((n, repr(e)))
    ts = [threading.Thread(target=one, args=(n,)) for n in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    check(not errs, "parallel clients: %r" % errs[:3])


def keepalive_twice(port, gap):
    """Two requests on one connection, the second once `gap` returns; the
    two answers."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    got = []
    for i in range(2):
        if i:
            gap()
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        got.append(recv_answer(s))
    s.close()
    return got


def test_linger_and_pressure():
    """A quiet keep-alive connection keeps its thread for timeout_linger
    while the pool has threads to spare, and goes to the waiter at once when
    it has none; either way its next request is answered."""
    linger = ["timeout_idle=3600", "timeout_linger=1800"]
    # Ten threads, one of them the acceptor's: plenty to spare for one
    # connection, which lingers (far longer than this test runs).
    d = Demo(linger)
    try:
        # "ready" comes before the pool has bred to its minimum; until it
        # has, the pool has no threads to spare.
        c0 = d.counters({"MAIN.threads": 10})
        got = keepalive_twice(d.http, lambda: time.sleep(0.2))
        c = d.counters({"MAIN.client_req": c0.get("MAIN.client_req", 0) + 2})
        check(got == [HELLO_KA] * 2, "lingering: %r" % got)
        check(c.get("MAIN.sess_herd", 0) == c0.get("MAIN.sess_herd", 0),
              "lingering: parked %d times" %
              (c.get("MAIN.sess_herd", 0) - c0.get("MAIN.sess_herd", 0)))
    finally:
        d.close()
    # Five threads, none beyond the reserve: nothing to spare. The second
    # request waits until the first answer's connection has been parked.
    d = Demo(linger + ["thread_pool_min=5", "thread_pool_max=5"])
    try:
        c0 = d.counters()
        herd = c0.get("MAIN.sess_herd", 0)
        got = keepalive_twice(
            d.http, lambda: d.counters({"MAIN.sess_herd": herd + 1}))
        c = d.counters()
        check(got == [HELLO_KA] * 2, "under pressure: %r" % got)
        check(c.get("MAIN.sess_herd", 0) > herd,
              "under pressure: the quiet connection was not parked")
    finally:
        d.close()


def main():
    d = Demo(["timeout_idle=%g" % IDLE])
    try:
        test_curl(d)
        test_pipelined(d)
        test_http10_keepalive(d)
        test_chunked_case(d)
        test_idle(d)
        test_preface(d)
        test_proxy(d)
        test_parallel(d)
        c = d.counters()
        check(c.get("MAIN.sess_fail", 0) == 0, "sess_fail")
    finally:
        d.close()
    test_linger_and_pressure()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
