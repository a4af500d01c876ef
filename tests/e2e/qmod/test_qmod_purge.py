# The purge module in a running daemon, in front of a python3 origin that
# counts its requests and numbers its answers: a hard purge from qcl_hit
# makes the next request a miss; a soft one (ttl 0, grace 10s, keep left
# alone) serves the stale object once and has it fetched again in the
# background; and purge outside qcl_hit and qcl_miss is refused when the
# program is compiled.
import http.client
import http.server
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0


class CountingOrigin:
    """Answers GET /<p> with "<p> <n>", n counting the requests for /<p>;
    cacheable for 100 s."""

    def __init__(self):
        self.count = {}
        self.lock = threading.Lock()
        origin = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with origin.lock:
                    n = origin.count.get(self.path, 0) + 1
                    origin.count[self.path] = n
                body = ("%s %d" % (self.path, n)).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=100")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def requests(self, path):
        with self.lock:
            return self.count.get(path, 0)

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


PROGRAM = """qcl 4.1;
import purge;
backend default { .host = "127.0.0.1"; .port = "%d"; }
sub qcl_hit {
    if (req.http.purge == "hard") {
        return (synth(200, "purged " + purge.hard()));
    }
    if (req.http.purge == "soft") {
        set req.http.n = "" + purge.soft(0s, 10s, -1s);
    }
}
sub qcl_deliver {
    set resp.http.n = req.http.n;
}
"""

RECV_PROGRAM = """qcl 4.1;
import purge;
backend default none;
sub qcl_recv {
    set req.http.n = "" + purge.hard();
}
"""


def get(addr, port, path, headers=None):
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.reason, r.read().decode("latin-1"), r
    finally:
        c.close()


def wait_until(what, fn):
    end = time.monotonic() + WAIT
    while not fn():
        if time.monotonic() > end:
            u.check(False, "waited for " + what)
            return False
        time.sleep(0.05)
    return True


def run(tmp):
    o = CountingOrigin()
    addr, port, d = qd.launch_qcl(tmp, PROGRAM % o.port)
    try:
        # A background fetch is refused while the pools have too few
        # idle threads, as they do until they are bred.
        bred, n, want = qd.pools_bred(d)
        u.check(bred, "the pools bred (%d of %d threads)" % (n, want))
        # Hard: the purge empties the head; the next request is a miss.
        u.check_eq("first", get(addr, port, "/h")[2], "/h 1")
        u.check_eq("hit", get(addr, port, "/h")[2], "/h 1")
        st, reason, _, _ = get(addr, port, "/h", {"purge": "hard"})
        u.check_eq("hard purge", (st, reason), (200, "purged 1"))
        u.check_eq("miss after the hard purge", get(addr, port, "/h")[2],
                   "/h 2")
        u.check_eq("origin requests for /h", o.requests("/h"), 2)

        # Soft: the object stays, stale within its grace: the next
        # lookup delivers it and has one background fetch bring the next.
        u.check_eq("first soft", get(addr, port, "/s")[2], "/s 1")
        st, _, body, r = get(addr, port, "/s", {"purge": "soft"})
        u.check_eq("soft purge delivers", (st, body, r.getheader("n")),
                   (200, "/s 1", "1"))
        u.check_eq("stale after the soft purge", get(addr, port, "/s")[2],
                   "/s 1")
        wait_until("the background fetch", lambda: o.requests("/s") == 2)
        wait_until("the fresh object",
                   lambda: get(addr, port, "/s")[2] == "/s 2")
        u.check_eq("origin requests for /s", o.requests("/s"), 2)

        # Outside qcl_hit and qcl_miss: refused by the compiler.
        fn = os.path.join(tmp, "recv.qcl")
        with open(fn, "w") as f:
            f.write(RECV_PROGRAM)
        st, body = qd.cli(d, "qcl.load r " + fn)
        u.check(st != 200 and "purge.hard" in body,
                "purge in qcl_recv refused: %d %r" % (st, body))
    finally:
        qd.stop(d)
        o.stop()


if __name__ == "__main__":
    sys.exit(u.in_tmp("qmod-purge-", run))
