#!/usr/bin/python3
# HTTP/2 clients end to end through h1demo with feature=+http2: curl by
# prior knowledge and by upgrade against HTTP/1.1, nghttp and h2load (also
# with large repeated fields and small windows under a small frame budget),
# request bodies up to 20 MB against hashlib, a block refused over the
# stream limit that still feeds the header table, a PROXY v2 preamble before
# the preface, and the daemon's cache (a miss, then a hit).
import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.environ.get("QUORLAN_BINARY_DIR", "build")
DEMO = os.path.join(BIN, "tests", "h1demo")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from e2e_util import check, finish, wait_for  # noqa: E402
from h1demo_run import H1Demo  # noqa: E402
import qsm_reader as q  # noqa: E402
import qd  # noqa: E402
import h2_clients  # noqa: E402

TMO = 120


class Demo(H1Demo):
    """h1demo with HTTP/2 on, on a plain and a PROXY loopback port."""

    def __init__(self, params=()):
        super().__init__(DEMO, ["feature=+http2"] + list(params))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=TMO)


def run(argv, data=None):
    r = subprocess.run(argv, input=data, capture_output=True, timeout=TMO)
    return r.returncode, r.stdout


def curl(*args, data=None):
    return run(["curl", "-s", "--max-time", str(TMO)] + list(args), data)[1]


def test_curl(d):
    for path in ("/", "/len/1000000"):
        bodies = [curl(v, d.url + path) for v in
                  ("--http2-prior-knowledge", "--http2", "--http1.1")]
        check(bodies[0] == bodies[1] == bodies[2] and len(bodies[0]) > 0,
              "curl: equal bodies for %s over h2, h2c and HTTP/1.1" % path)
    check(curl("--http2-prior-knowledge", d.url + "/") == b"hello\n",
          "curl --http2-prior-knowledge /: hello")
    v = curl("--http2", "-o", "/dev/null", "-w", "%{http_version}", d.url)
    check(v == b"2", "curl --http2 upgrades to 2 (got %r)" % v)
    body = curl("--http2-prior-knowledge", d.url + "/len/30")
    check(body == (b"abcdefghijklmnopqrstuvwxyz\n" * 2)[:30],
          "/len/30: the alphabet, 30 bytes")


def test_nghttp(d):
    rc, out = run(["nghttp", "-nv", d.url + "/"])
    check(rc == 0 and b"SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100" in out
          and b":status: 200" in out, "nghttp -nv: our SETTINGS and 200")
    rc, out = run(["nghttp", "-nvu", d.url + "/"])
    check(rc == 0 and b"HTTP Upgrade success" in out and
          b":status: 200" in out, "nghttp -nvu: upgrade and 200")
    # A header table smaller than the default (or none): our first block
    # must announce it, or the client refuses the response; 4096 needs no
    # announcement. By prior knowledge and by upgrade.
    for args in (["-c", "256"], ["-c", "0"], ["-c", "4096"],
                 ["-u", "-c", "256"]):
        rc, out = run(["nghttp", "--no-dep", "-v"] + args + [d.url + "/"])
        rc2, body = run(["nghttp", "--no-dep"] + args + [d.url + "/"])
        check(rc == 0 and b":status: 200" in out and rc2 == 0 and
              body == b"hello\n",
              "nghttp --no-dep %s: 200 and hello (%r)" % (" ".join(args),
                                                          body))
    hdrs = []
    for i in range(20):
        hdrs += ["-H", "x-h%02d: value %d" % (i, i)]
    rc, out = run(["nghttp", "-m", "100"] + hdrs + [d.url + "/headers"])
    want = "".join("x-h%02d: value %d\n" % (i, i) for i in range(20))
    check(rc == 0 and out.decode().count(want) == 100,
          "nghttp -m 100 /headers: all 20 headers in order, 100 times")


def test_h2load(d):
    for args in (["-n", "5000", "-c", "4", "-m", "32"],
                 ["-n", "5000", "-c", "2", "-m", "200"],
                 ["-n", "200", "-c", "2", "-w", "10", "-W", "16"]):
        rc, out = run(["h2load"] + args + [d.url + "/len/20000"])
        m = re.search(rb"(\d+) succeeded, (\d+) failed, (\d+) errored", out)
        check(rc == 0 and m is not None and m.group(2) == b"0" and
              m.group(3) == b"0" and int(m.group(1)) ==
              int(args[1]), "h2load %s: none failed" % " ".join(args))


# Conforming clients against a small frame budget: the same large indexed
# fields on every request, and 16 KiB windows opened again as our DATA takes
# them. Were each request's block or each window update charged a unit
# (less one back for each DATA frame sent), the budget would be spent after
# about BUDGET requests, or BUDGET x 8 KiB of the download: each row goes
# ten times or more past that.
BUDGET = 500
ALPHA = b"abcdefghijklmnopqrstuvwxyz\n"


def alphabet(n):
    return (ALPHA * (n // len(ALPHA) + 1))[:n]


def h2load_row(d, args):
    rc, out = run(["h2load", "-n", "10000", "-c", "1", "-m", "10"] + args +
                  [d.url + "/"])
    m = re.search(rb"(\d+) succeeded, (\d+) failed, (\d+) errored", out)
    return rc == 0 and m is not None and m.groups() == (b"10000", b"0",
                                                         b"0"), \
        m.group(0) if m else out[-200:]


def nghttp_row(d, n):
    rc, out = run(["nghttp", "-w14", "-W14", d.url + "/len/%d" % n])
    return rc == 0 and out == alphabet(n), \
        "rc %d, %d bytes" % (rc, len(out))


def per_frame_row(d, n):
    """Opens the stream's and the connection's window again after every
    DATA frame, as a client reading each frame as it comes does."""
    c = w.Conn(d.http, tmo=TMO)
    try:
        c.send(w.settings(initial_window_size=16384),
               w.headers(1, w.request(c.enc, "/len/%d" % n),
                         (w.END_HEADERS, w.END_STREAM)))
        got = []
        while True:
            f = c.frame()
            if f is None or isinstance(f, (hf.GoAwayFrame,
                                           hf.RstStreamFrame)):
                return False, "ended after %d bytes: %r" % (
                    sum(map(len, got)), f and w.show(f))
            if isinstance(f, hf.DataFrame) and f.stream_id == 1:
                got.append(f.data)
                if f.data and "END_STREAM" not in f.flags:
                    c.send(w.raw(8, 0, 1, struct.pack(">I", len(f.data))),
                           w.raw(8, 0, 0, struct.pack(">I", len(f.data))))
                if "END_STREAM" in f.flags:
                    body = b"".join(got)
                    return body == alphabet(n), "%d bytes" % len(body)
    finally:
        c.close()


CONFORMING = [
    ("h2load -m 10, a 2000-byte field on every request",
     lambda d: h2load_row(d, ["-H", "x-big: " + "b" * 2000])),
    ("h2load -m 10, 30 cookie crumbs of 60 bytes",
     lambda d: h2load_row(d, sum((["-H", "cookie: c%02d=%s" % (i, "v" * 49)]
                                  for i in range(30)), []))),
    ("nghttp -w14 -W14, 40 MB", lambda d: nghttp_row(d, 40000000)),
    ("a window update per DATA frame, 16 KiB windows, 40 MB",
     lambda d: per_frame_row(d, 40000000)),
]


def test_conforming():
    for what, row in CONFORMING:
        d = Demo(["h2_frame_budget=%d" % BUDGET])
        try:
            ok, got = row(d)
            check(ok, "%s: completes under a frame budget of %d (%s)" %
                  (what, BUDGET, got))
        finally:
            d.close()


def test_sum(d):
    with tempfile.TemporaryDirectory() as tmp:
        for n in (0, 1, 65535, 65536, 1 << 20, 20000000):
            b = os.urandom(n)
            f = os.path.join(tmp, "b")
            with open(f, "wb") as fh:
                fh.write(b)
            want = ("%d %s\n" % (n, hashlib.sha256(b).hexdigest())).encode()
            got = curl("--http2-prior-knowledge", "--data-binary", "@" + f,
                       d.url + "/sum")
            check(got == want, "/sum of %d bytes (--data-binary)" % n)
            got = curl("--http2-prior-knowledge", "-T", "-",
                       d.url + "/sum", data=b)
            check(got == want, "/sum of %d bytes (-T -)" % n)
        b = os.urandom(300000)
        with open(f, "wb") as fh:
            fh.write(b)
        want = "300000 %s\n" % hashlib.sha256(b).hexdigest()
        rc, out = run(["nghttp", "-d", f, "-m", "20", d.url + "/sum"])
        check(rc == 0 and out.decode().count(want) == 20,
              "nghttp -d FILE -m 20 /sum: 20 whole bodies")


def test_refused_block():
    """A block refused over the stream limit still feeds the table: a later
    request that refers to its entry gets the header (the block comes
    before the client has seen our SETTINGS)."""
    d = Demo(["h2_max_concurrent_streams=1"])
    try:
        c = w.Conn(d.http)
        c.send(w.settings(),
               w.headers(1, w.request(c.enc, "/sum", "POST")))
        blk = w.request(c.enc, "/headers", extra=[("x-mend", "two")])
        c.send(w.headers(3, blk[:5], ()), w.continuation(3, blk[5:]))
        seen = c.until(lambda f: isinstance(f, hf.RstStreamFrame))
        rst = seen[-1] if seen else None
        check(rst is not None and rst.stream_id == 3 and
              rst.error_code == 7, "stream 3 refused with code 7")
        c.send(w.data(1, b"abc", end=True))
        h, body = c.response(1)
        check(body.startswith(b"3 "), "stream 1 answered after the refusal")
        blk = w.request(c.enc, "/headers", extra=[("x-mend", "two")])
        c.send(w.headers(5, blk, (w.END_HEADERS, w.END_STREAM)))
        h, body = c.response(5)
        check(b"x-mend: two\n" in body and (b":status", b"200") in
              [(k.encode() if isinstance(k, str) else k,
                v.encode() if isinstance(v, str) else v) for k, v in h],
              "stream 5 reads the refused block's entry (%r)" % body)
        c.close()
    finally:
        d.close()


def test_small_workspace():
    """A workspace too small for the smallest lawful frame: the preface is
    refused as with HTTP/2 off, with nothing sent (the worker's request
    items are sized at its start, so this takes its own h1demo)."""
    d = Demo(["workspace_client=24k"])
    try:
        c = w.Conn(d.http)
        c.send(w.settings())
        try:
            f = c.frame()
        except ConnectionResetError:
            f = None
        check(f is None, "24k workspace: closed without SETTINGS (%r)" % f)
        c.close()
        check(curl("--http1.1", d.url + "/") == b"hello\n",
              "24k workspace: HTTP/1 still served")
    finally:
        d.close()


def test_proxy(d):
    # PROXY v2: TCP over IPv4 from 192.0.2.7 port 4242 to 127.0.0.1:80.
    pre = (b"\r\n\r\n\x00\r\nQUIT\n" + b"\x21\x11\x00\x0c" +
           bytes([192, 0, 2, 7, 127, 0, 0, 1]) + b"\x10\x92\x00\x50")
    c = w.Conn(d.proxy, pre=pre)
    c.send(w.settings(), w.headers(1, w.request(c.enc, "/whoami"),
                                   (w.END_HEADERS, w.END_STREAM)))
    h, body = c.response(1)
    check(body == b"192.0.2.7 4242\n",
          "PROXY v2, then the preface: /whoami shows %r" % body)
    c.close()


def test_daemon():
    qd = os.path.join(SRC, "tests", "e2e", "lib", "qd.py")
    r = subprocess.run([sys.executable, qd, "start", "-p", "feature=+http2"],
                       capture_output=True, text=True, timeout=TMO)
    check(r.returncode == 0, "qd.py start: %s" % r.stderr.strip())
    a, p, dd = r.stdout.split()
    try:
        url = "http://%s:%s/len/10" % (a, p)
        heads = [curl("--http2-prior-knowledge", "-D", "-", "-o",
                      "/dev/null", url).decode() for _ in range(2)]
        x = [re.search(r"(?im)^x-quorlan: *([0-9 ]+?)\s*$", h)
             for h in heads]
        check(heads[0].startswith("HTTP/2 200") and x[0] is not None and
              len(x[0].group(1).split()) == 1, "a miss: one number")
        check(heads[1].startswith("HTTP/2 200") and x[1] is not None and
              len(x[1].group(1).split()) == 2, "then a hit: two numbers")
    finally:
        subprocess.run([sys.executable, qd, "stop", dd], timeout=TMO)


def close_counts(d):
    """The sessions closed so far, by reason (MAIN.sc_*)."""
    try:
        with q.Instance(d.dir) as inst:
            return {k: v for k, v in q.counters_dict(inst).items()
                    if k.startswith("MAIN.sc_")}
    except q.QsmError:
        return {}


def closed_as(d, before, n=1):
    """The reasons that counted the next n closes after before."""
    now = wait_for(lambda: (lambda c: sum(c.values()) >=
                            sum(before.values()) + n and c)(close_counts(d)))
    return {k: v - before.get(k, 0) for k, v in (now or {}).items()
            if v != before.get(k, 0)}


GOAWAY = w.raw(7, 0, 0, struct.pack(">II", 0, 0))

# A client that closes its connection after (what, what it sends (None:
# a GET, answered before the close), the reason that counts the close):
# without a GOAWAY, between frames and with nothing half-sent, it is a
# remote close, as on HTTP/1; a body or a frame left unfinished is that
# failure. None of them an overload. What is sent arrives before the end
# of the connection, so the daemon reads it all first.
CLOSES = [
    ("SETTINGS acknowledged", lambda c: [w.settings(ack=True)],
     "MAIN.sc_rem_close"),
    ("a GOAWAY sent", lambda c: [w.settings(ack=True), GOAWAY],
     "MAIN.sc_rem_close"),
    ("a GET answered", None, "MAIN.sc_rem_close"),
    ("half a PING", lambda c: [w.raw(6, 0, 0, b"p" * 8)[:12]],
     "MAIN.sc_rx_junk"),
    ("a header block without its end", lambda c: [w.headers(
        1, w.request(c.enc, "/"), ())], "MAIN.sc_rx_junk"),
    ("a POST body half-sent", lambda c: [w.headers(
        1, w.request(c.enc, "/sum", "POST")), w.data(1, b"x")],
     "MAIN.sc_rx_body"),
]


def test_closes():
    d = Demo()
    try:
        for what, frames, reason in CLOSES:
            before = close_counts(d)
            c = w.Conn(d.http, tmo=TMO)
            c.send(w.settings())
            if frames is None:
                c.send(w.headers(1, w.request(c.enc, "/"),
                                 (w.END_HEADERS, w.END_STREAM)))
                c.response(1)
            else:
                c.send(*frames(c))
            # The end of what was sent, after it, and all the daemon
            # sends read: a close with unread data would reset the
            # connection, and the reset could overtake the frames.
            c.s.shutdown(socket.SHUT_WR)
            try:
                while c.frame() is not None:
                    pass
            except ConnectionResetError:
                pass
            c.close()
            got = closed_as(d, before)
            check(got == {reason: 1}, "closed after %s: %s (got %r)" %
                  (what, reason, got))
        for v in ("--http2-prior-knowledge", "--http2"):
            before = close_counts(d)
            for _ in range(3):
                check(curl(v, d.url + "/") == b"hello\n",
                      "curl %s: hello" % v)
            got = closed_as(d, before, 3)
            check(got == {"MAIN.sc_rem_close": 3},
                  "curl %s, 3 connections: 3 MAIN.sc_rem_close (got %r)" %
                  (v, got))
    finally:
        d.close()


def test_waits_on_itself():
    """The rows of h2_clients against the daemon at its defaults, in front
    of their origin: no stream that waits on its client holds back another
    of its connection, and none is refused."""
    origin = h2_clients.Origin()
    _, port, d = qd.launch(["-p", "feature=+http2"],
                           b_arg="127.0.0.1:%d" % origin.port)
    h2_clients.WINDOW_CHECK = True
    try:
        for what, row in h2_clients.ROWS:
            bad, _ = row(port, origin)
            check(not bad, "%s: %s" % (what, "; ".join(bad) or "as meant"))
    finally:
        qd.stop(d)
        origin.stop()


def main():
    # Rows named on the command line run alone.
    if sys.argv[1:]:
        for name in sys.argv[1:]:
            globals()[name]()
        sys.exit(finish())
    d = Demo()
    try:
        test_curl(d)
        test_nghttp(d)
        test_h2load(d)
        test_sum(d)
        test_proxy(d)
    finally:
        d.close()
    test_conforming()
    test_closes()
    test_refused_block()
    test_small_workspace()
    test_daemon()
    test_waits_on_itself()
    sys.exit(finish())


if __name__ == "__main__":
    main()
