#!/usr/bin/env python3
# A gzip body that fails its fetch (invalid gzip data, or the origin gone
# before its end) never reaches a client as a clean end: over HTTP/1 the
# last chunk is missing and the connection closes, over HTTP/2 the stream
# is reset with INTERNAL_ERROR. curl is the client, with and without
# Accept-Encoding: gzip. Both orders are forced: the delivery already
# sending when the failure is found (curl has body bytes first), and the
# delivery starting only after it (the program holds the request in
# qcl_deliver on a barrier the test lets go of once the failure is logged).
import collections
import os
import socket
import subprocess
import sys
import threading
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 120
PROGRAM = """qcl 4.1;
import qtc;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
}
sub qcl_deliver {
	if (req.http.X-Barrier) {
		qtc.barrier_sync(req.http.X-Barrier, 120s);
	}
}
"""
PLAIN = b"".join(b"%d\n" % i for i in range(1, 40001))


def python_gzip(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31, 8, 0)
    return c.compress(data) + c.flush()


GZ = python_gzip(PLAIN)
HALF = GZ[:len(GZ) // 2]
# The rest of the body after the valid half: bytes no inflater accepts,
# or nothing at all with the connection closed short of Content-Length.
JUNK = b"\xff" * 64

Row = collections.namedtuple("Row", "proto gzip_ok order cut")

ROWS = [Row(p, g, o, c)
        for p in ("h1", "h2")
        for g in (False, True)
        for o in ("sending", "after")
        for c in ("corrupt", "truncated")]

# curl's exit codes: 18 for a transfer closed with data outstanding, 92
# for a stream not closed cleanly.
WANT_EXIT = {"h1": 18, "h2": 92}


class Origin:
    """Answers each path with the head and half a gzip body at once, and
    the rest when the test says so: junk to end the declared length, or
    a close before it."""

    def __init__(self):
        self.go = {}
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(16)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,),
                             daemon=True).start()

    def _serve(self, c):
        f = c.makefile("rb")
        try:
            path = f.readline().split(b" ")[1].decode()
            while f.readline() not in (b"\r\n", b""):
                pass
            cut = path.split("/")[2]
            body_len = len(HALF) + (len(JUNK) if cut == "corrupt" else
                                    len(GZ) - len(HALF))
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                      b"Cache-Control: max-age=600\r\n"
                      b"Content-Length: %d\r\n\r\n" % body_len + HALF)
            self.go[path].wait(WAIT)
            if cut == "corrupt":
                c.sendall(JUNK)
        except (OSError, IndexError, KeyError):
            pass
        finally:
            f.close()
            c.close()

    def stop(self):
        self.ls.close()


def fetch_errors(d):
    return len(qd.log_texts(d, "FetchError"))


def run_row(tmp, addr, port, d, origin, i, row):
    what = "%s, %s client, failure found %s delivery, %s gzip" % (
        row.proto, "gzip" if row.gzip_ok else "plain",
        "during" if row.order == "sending" else "before", row.cut)
    path = "/r%d/%s" % (i, row.cut)
    origin.go[path] = threading.Event()
    out = os.path.join(tmp, "out%d" % i)
    argv = ["curl", "-sS", "-N", "-o", out, "--max-time", str(WAIT)]
    argv += ["--http2-prior-knowledge"] if row.proto == "h2" else \
        ["--http1.1"]
    if row.gzip_ok:
        argv += ["-H", "Accept-Encoding: gzip"]
    barrier = None
    if row.order == "after":
        barrier = socket.socket()
        barrier.bind(("127.0.0.1", 0))
        barrier.listen(1)
        barrier.settimeout(WAIT)
        argv += ["-H", "X-Barrier: 127.0.0.1:%d" %
                 barrier.getsockname()[1]]
    before = fetch_errors(d)
    argv.append("http://%s:%d%s" % (addr, port, path))
    cp = subprocess.Popen(argv, stderr=subprocess.PIPE)
    try:
        if barrier is not None:
            # The request waits in qcl_deliver: the fetch fails first.
            held, _ = barrier.accept()
            origin.go[path].set()
            u.check(u.wait_for(lambda: fetch_errors(d) > before, WAIT),
                    what + ": fetch failure logged")
            held.close()
        else:
            # Body bytes at the client: the delivery is under way.
            u.check(u.wait_for(lambda: os.path.exists(out) and
                               os.path.getsize(out) > 0, WAIT),
                    what + ": body under way")
            origin.go[path].set()
        rc = cp.wait(WAIT)
    finally:
        if cp.poll() is None:
            cp.kill()
            cp.wait()
        if barrier is not None:
            barrier.close()
    err = cp.stderr.read().decode("latin-1")
    cp.stderr.close()
    u.check_eq(what + ": curl exit (%s)" % err.strip(), rc,
               WANT_EXIT[row.proto])
    # The fetch logs in its own time, maybe after the client is done.
    u.check(u.wait_for(lambda: fetch_errors(d) > before, WAIT),
            what + ": fetch failure logged")


def main_step(tmp):
    origin = Origin()
    prog = os.path.join(tmp, "fail.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM % origin.port)
    addr, port, d = qd.launch(["-p", "qmod_path=" + qd.QMOD_LIBS,
                               "-p", "feature=+http2"], f_arg=prog)
    try:
        for i, row in enumerate(ROWS):
            run_row(tmp, addr, port, d, origin, i, row)
        # The worker lived through every row.
        st, _ = qd.cli(d, "ping")
        u.check_eq("worker alive", st, 200)
    finally:
        qd.stop(d)
        origin.stop()


def main():
    return u.in_tmp("gzip-fail-", main_step)


if __name__ == "__main__":
    sys.exit(main())
