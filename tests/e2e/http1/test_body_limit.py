#!/usr/bin/env python3
# The operator's upload limit, `if (!std.cache_req_body(LIMIT)) { return
# (synth(413)); }`, against every way an HTTP/1 client can cut the same
# body: one Content-Length write, chunked in one write, in 1-byte chunks
# each sent on its own, and chunked with the last chunk alone after a
# pause. A body over the limit is answered 413 with "Connection: close"
# and never reaches the origin; one within it reaches the origin byte for
# byte. Then PROXY version 1 UNKNOWN lines before a request: served, with
# the connection's own addresses as the client's, and one instance's health
# probe through another's PROXY listener on a Unix socket.
import os
import random
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

TMO = 120
# URL prefix: the limit the program gives the body.
LIMITS = [("l1k", 1024), ("l0", 0), ("l100k", 100 * 1024)]
SIZES = [2000, 16384, 16385, 200000]
BODY = random.Random(101).randbytes(200001 + 100 * 1024)

PROGRAM = """qcl 4.0;
import std;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
}
sub qcl_recv {
	if (req.url ~ "^/l1k/" && !std.cache_req_body(1KB)) {
		return (synth(413));
	}
	if (req.url ~ "^/l0/" && !std.cache_req_body(0B)) {
		return (synth(413));
	}
	if (req.url ~ "^/l100k/" && !std.cache_req_body(100KB)) {
		return (synth(413));
	}
	set req.http.X-Client = client.ip + " " + std.port(client.ip);
	set req.http.X-Server = server.ip + " " + std.port(server.ip);
	return (pass);
}
"""


class Origin(u.RawOrigin):
    """Answers every path with a 200."""

    def _answer(self, req):
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def chunked_one(body):
    """The body as one chunk and the last chunk, in one write."""
    head = b"%x\r\n" % len(body) + body + b"\r\n" if body else b""
    return [head + b"0\r\n\r\n"]


def chunked_bytes(body):
    """1-byte chunks, each written on its own, then the last chunk."""
    return [b"1\r\n" + body[i:i + 1] + b"\r\n" for i in range(len(body))] + \
        [b"0\r\n\r\n"]


def chunked_pause(body):
    """The data in one write; the last chunk alone after a pause."""
    head = b"%x\r\n" % len(body) + body + b"\r\n" if body else b""
    return [head, 0.3, b"0\r\n\r\n"]


SHAPES = [
    ("Content-Length", b"Content-Length: %d", lambda b: [b]),
    ("chunked in one write", b"Transfer-Encoding: chunked", chunked_one),
    ("chunked byte by byte", b"Transfer-Encoding: chunked", chunked_bytes),
    ("chunked, the end after a pause", b"Transfer-Encoding: chunked",
     chunked_pause),
]


def sender(s, pieces):
    """Writes the pieces (a number is a pause); a daemon that refused the
    body may close before it is all written."""
    try:
        for p in pieces:
            if isinstance(p, float):
                time.sleep(p)
            else:
                s.sendall(p)
    except OSError:
        pass


def read_head(f):
    """(status, {field: value}) of a response head, None at the end."""
    line = f.readline()
    if not line:
        return None
    status = int(line.split()[1])
    hd = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        hd[k.strip().lower()] = v.strip()
    if "content-length" in hd:
        f.read(int(hd["content-length"]))
    return status, hd


def closed(s, f):
    """Whether the daemon closes the connection now (end or reset)."""
    try:
        return f.read(1) == b""
    except OSError:
        return True


def one_row(port, origin, what, path, framing, pieces, n, limit):
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    head = (b"POST %s HTTP/1.1\r\nHost: x\r\n" % path.encode() +
            (framing % n if b"%d" in framing else framing) + b"\r\n\r\n")
    t = threading.Thread(target=sender, args=(s, [head] + pieces))
    t.start()
    try:
        r = read_head(f)
        over = n > limit
        if over:
            u.check(r is not None and r[0] == 413 and
                    r[1].get("connection") == "close",
                    "%s: 413 with Connection: close, got %r" % (what, r))
            u.check(closed(s, f), what + ": the connection closes")
        else:
            u.check(r is not None and r[0] == 200,
                    "%s: 200, got %r" % (what, r))
    finally:
        t.join(TMO)
        f.close()
        s.close()
    at_origin(origin, what, path, n, over)


def cases():
    """(URL prefix, limit, body size) of every row: the limit, one byte
    more, and the sizes around a storage piece and far beyond."""
    for name, limit in LIMITS:
        for n in sorted({limit, limit + 1} | set(SIZES)):
            yield name, limit, n


def at_origin(origin, what, path, n, over):
    """A body over the limit never reaches the origin; one within it
    arrives byte for byte, announced with its length (an empty one may
    come with none)."""
    seen = origin.requests(path)
    if over:
        u.check_eq(what + ": requests at the origin", len(seen), 0)
        return
    u.check_eq(what + ": requests at the origin", len(seen), 1)
    if seen:
        got = seen[0]["body"]
        u.check(got == BODY[:n], "%s: the body byte for byte at the origin "
                "(%d bytes of %d)" % (what, len(got), n))
        hd = {k.lower(): v for k, v in seen[0]["headers"]}
        u.check_eq(what + ": its length at the origin",
                   hd.get("content-length", "0" if n == 0 else None),
                   str(n))


def limit_rows(port, origin):
    for k, (name, limit, n) in enumerate(cases()):
        for i, (shape, framing, cut) in enumerate(SHAPES):
            what = "%s limit %d, %d bytes, %s" % (name, limit, n, shape)
            one_row(port, origin, what, "/%s/%d/%d" % (name, k, i), framing,
                    cut(BODY[:n]), n, limit)


def proxy_rows(d, pport, origin):
    """UNKNOWN lines, alone and with the fields a sender may add, and a
    TCP4 line beside them whose addresses are taken."""
    rows = [
        ("PROXY UNKNOWN alone", b"PROXY UNKNOWN\r\n", None),
        ("PROXY UNKNOWN with addresses",
         b"PROXY UNKNOWN 192.0.2.1 198.51.100.2 1234 80\r\n", None),
        ("PROXY TCP4", b"PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n",
         ("192.0.2.1 1234", "198.51.100.2 80")),
    ]
    for i, (what, line, want) in enumerate(rows):
        path = "/proxy/%d" % i
        s = socket.create_connection(("127.0.0.1", pport), timeout=TMO)
        f = s.makefile("rb")
        try:
            s.sendall(line + b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" %
                      path.encode())
            r = read_head(f)
            mine = "%s %d" % s.getsockname()
            theirs = "%s %d" % s.getpeername()
        finally:
            f.close()
            s.close()
        u.check(r is not None and r[0] == 200, "%s: 200, got %r" % (what, r))
        seen = origin.requests(path)
        u.check_eq(what + ": requests at the origin", len(seen), 1)
        if not seen:
            continue
        hd = {k.lower(): v for k, v in seen[0]["headers"]}
        if want is None:
            want = (mine, theirs)
        u.check_eq(what + ": the client address", hd.get("x-client"),
                   want[0])
        u.check_eq(what + ": the server address", hd.get("x-server"),
                   want[1])
    recs = qd.log_texts(d, "Proxy")
    u.check_eq("the UNKNOWN lines as logged",
               recs.count("1 unknown unknown unknown unknown"), 2)
    u.check_eq("no ProxyGarbage", qd.log_texts(d, "ProxyGarbage"), [])


PROBED = """qcl 4.1;
backend default none;
sub qcl_recv {
	return (synth(200));
}
"""

PROBING = """qcl 4.1;
backend a {
	.path = "%s";
	.proxy_header = 1;
	.probe = {
		.url = "/";
		.interval = 0.1s;
		.window = 3;
		.threshold = 3;
		.initial = 0;
	}
}
"""


def probe_row(tmp):
    """An instance's health probe through a Unix socket sends PROXY
    UNKNOWN (its address is neither IPv4 nor IPv6): the PROXY listener of
    another instance answers it, and the backend turns healthy."""
    sock = os.path.join(tmp, "probed.sock")
    _, _, da = qd.launch_qcl(tmp, PROBED,
                             listen=[sock + ",PROXY,mode=666"])
    try:
        _, _, db = qd.launch_qcl(tmp, PROBING % sock)
        try:
            ok = u.wait_for(lambda: "healthy" in qd.cli(
                db, "backend.list a")[1], TMO)
            u.check(ok, "the probe through a PROXY Unix listener: %r" %
                    (qd.cli(db, "backend.list -p a")[1],))
        finally:
            qd.stop(db)
        u.check("1 unknown unknown unknown unknown" in qd.log_texts(
            da, "Proxy"), "the probed instance's record of the probe")
    finally:
        qd.stop(da)


def main():
    origin = Origin()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            _, port, d = qd.launch_qcl(tmp, PROGRAM % origin.port,
                                       listen=["127.0.0.1:0,PROXY"])
            try:
                st, body = qd.cli(d, "debug.listen_address")
                pport = int(body.split("\n")[1].split()[2])
                limit_rows(port, origin)
                proxy_rows(d, pport, origin)
            finally:
                qd.stop(d)
            probe_row(tmp)
    finally:
        origin.stop()
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
