# Backends through the daemon (qd.py --backend) against Python origins on
# loopback: a miss and a hit that the origin sees once, connections that an
# origin closes when they are reused, a health probe that follows the
# origin's life, and the holddown after a refused connect.
import http.client
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0


def wait_for(what, fn):
    """fn()'s first true result, polling up to a generous cap."""
    end = time.monotonic() + WAIT
    while True:
        r = fn()
        if r:
            return r
        if time.monotonic() > end:
            u.check(False, "waited for " + what)
            return r
        time.sleep(0.1)


def hit_and_miss(root):
    with open(os.path.join(root, "a.txt"), "wb") as f:
        f.write(b"the file a\n" * 100)
    o = u.Origin(root)
    addr, port, d = qd.launch(backend="127.0.0.1:%d" % o.port)
    try:
        c = http.client.HTTPConnection(addr, port, timeout=WAIT)
        c.request("GET", "/a.txt")
        r = c.getresponse()
        u.check_eq("miss", (r.status, r.read()), (200, b"the file a\n" * 100))
        c.request("GET", "/a.txt")
        r = c.getresponse()
        u.check_eq("hit", (r.status, r.read()), (200, b"the file a\n" * 100))
        u.check_eq("hit X-Quorlan has two numbers",
                   len(r.getheader("X-Quorlan", "").split()), 2)
        u.check(r.getheader("Age", "").isdigit(), "hit has Age")
        c.request("HEAD", "/a.txt")
        r = c.getresponse()
        u.check_eq("HEAD", (r.read(), r.getheader("Content-Length")),
                   (b"", "1100"))
        c.close()
        u.check_eq("origin asked once",
                   [x for x in o.lines if "/a.txt" in x],
                   ["GET /a.txt HTTP/1.1"])
    finally:
        qd.stop(d)
        o.stop()


def dead_keepalive():
    """An origin that answers the first request of a connection and closes
    it on the next one."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    stop = threading.Event()

    def serve(s):
        f = s.makefile("rb")
        n = 0
        while True:
            line = f.readline()
            if not line:
                break
            while f.readline() not in (b"\r\n", b""):
                pass
            n += 1
            if n > 1:
                break
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                      b"Cache-Control: no-store\r\n\r\nok\n")
        f.close()
        s.close()

    def accept():
        while not stop.is_set():
            try:
                s, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(s,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    addr, port, d = qd.launch(backend="127.0.0.1:%d" % ls.getsockname()[1])
    try:
        c0 = qd.counters(d)
        codes = []
        for i in range(20):
            c = http.client.HTTPConnection(addr, port, timeout=WAIT)
            c.request("GET", "/k/%d" % i)
            r = c.getresponse()
            codes.append((r.status, r.read()))
            c.close()
        u.check_eq("all answered", codes, [(200, b"ok\n")] * 20)
        c1 = qd.counters(d)
        u.check(c1.get("MAIN.backend_retry", 0) >= 1, "a retry counted")
        u.check(c1.get("MAIN.backend_reuse", 0) >
                c0.get("MAIN.backend_reuse", 0), "connections reused")
    finally:
        qd.stop(d)
        stop.set()
        ls.close()


def probe(root):
    o = u.Origin(root)
    addr, port, d = qd.launch(backend="127.0.0.1:%d" % o.port,
                              probe="interval=0.2,window=3,threshold=2")

    def listing():
        st, body = qd.cli(d, "backend.list -p")
        return body if st == 200 else ""

    try:
        body = wait_for("healthy", lambda: (lambda b: b if "3/3" in b and
                        "healthy" in b and "Happy" in b else "")(listing()))
        u.check("Happy" in body, "history shows Happy: %r" % body)
        o.stop()
        wait_for("sick", lambda: "sick" in listing())
    finally:
        qd.stop(d)


def holddown():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    cp = s.getsockname()[1]
    addr, port, d = qd.launch(["-p", "backend_remote_error_holddown=60"],
                              backend="127.0.0.1:%d" % cp)
    try:
        codes = []
        for _ in range(2):
            c = http.client.HTTPConnection(addr, port, timeout=WAIT)
            c.request("GET", "/x")
            r = c.getresponse()
            r.read()
            codes.append(r.status)
            c.close()
        u.check_eq("both refused", codes, [503, 503])
        cnt = qd.counters(d)
        u.check_eq("counted by cause",
                   (cnt.get("QBE.boot.default.fail_econnrefused"),
                    cnt.get("QBE.boot.default.helddown")), (1, 1))
    finally:
        qd.stop(d)
        s.close()


def main():
    with tempfile.TemporaryDirectory() as root:
        hit_and_miss(root)
        probe(root)
    dead_keepalive()
    holddown()
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
