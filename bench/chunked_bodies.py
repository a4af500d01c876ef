#!/usr/bin/python3
# What a body costs the worker by how it is cut, for one or more builds
# measured in the same run:
#   chunked_bodies.py [-r RUNS] BUILD_DIR...
# For each build it starts quorland with the built-in program in front of
# an origin of its own (a Python thread that reads every body whole and
# answers 200), and reads the worker's CPU time (its threads' run time,
# from /proc) around each transfer of BODY bytes:
# - a POST with a chunked body of 1, 4, 64 and 16384-byte chunks, passed
#   to the origin as it arrives;
# - the same in 1-byte chunks with std.cache_req_body (a program of its
#   own: the body is read whole, then sent with its length);
# - a GET whose answer the origin sends in 1-byte chunks;
# - an HTTP/2 POST (prior knowledge) with 1-byte and 16384-byte DATA
#   frames, held to the windows the daemon grants.
# Each row prints the median over RUNS of the worker's CPU seconds per MB
# of body and its ratio to the HTTP/2 row of 1-byte frames (of 16384-byte
# frames for the 16384-byte rows); the HTTP/2 rows also the WINDOW_UPDATE
# frames the client got per MB. Where nginx is installed, the same HTTP/2
# uploads through nginx to the same origin (its request buffering off, so
# the body is passed as it arrives) are measured first, in the same run,
# and each build's 1-byte DATA frames are set beside them and beside its
# own HTTP/1 1-byte chunks.
# Run with /usr/bin/python3 (Debian's python3-hyperframe and hpack).
# BENCH_SHORT=1: 64 KiB bodies, one run, to see that it runs.
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
import qd  # noqa: E402
import e2e_util as u  # noqa: E402

SHORT = os.environ.get("BENCH_SHORT") == "1"
BODY = (64 << 10) if SHORT else (1 << 20)
TMO = 600

# nginx in front of the origin (the fields of e2e_util.Nginx's conf).
NGINX_H2 = u.nginx_conf("""    server {{
        listen 127.0.0.1:{port} http2;
        client_max_body_size 0;
        location / {{
            proxy_pass http://127.0.0.1:%d;
            proxy_http_version 1.1;
            proxy_request_buffering off;
        }}
    }}
""")

CACHED = """qcl 4.0;
import std;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
}
sub qcl_recv {
	if (!std.cache_req_body(%dB)) {
		return (synth(413));
	}
	return (pass);
}
"""


class Origin:
    """Reads each request and its body whole (chunked up to the last
    chunk's empty line, or by length), then answers: 200 and "ok", or for
    /chunked BODY bytes in 1-byte chunks."""

    def __init__(self):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(16)
        self.port = self.ls.getsockname()[1]
        self.chunked = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                        b"Cache-Control: no-store\r\n\r\n" +
                        b"1\r\nr\r\n" * BODY + b"0\r\n\r\n")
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
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    b = c.recv(1 << 20)
                    if not b:
                        return
                    buf += b
                head, _, buf = buf.partition(b"\r\n\r\n")
                h = head.lower()
                if b"transfer-encoding: chunked" in h:
                    # The body is all "x": only the last chunk ends so.
                    while not buf.endswith(b"\r\n0\r\n\r\n"):
                        b = c.recv(1 << 20)
                        if not b:
                            return
                        buf = buf[-16:] + b
                    buf = b""
                elif b"content-length:" in h:
                    n = int(h.split(b"content-length:")[1].split(b"\r\n")[0])
                    n -= len(buf)
                    while n > 0:
                        b = c.recv(min(n, 1 << 20))
                        if not b:
                            return
                        n -= len(b)
                    buf = b""
                if head.startswith(b"GET /chunked"):
                    c.sendall(self.chunked)
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                              b"Cache-Control: no-store\r\n\r\nok")
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.ls.close()


def cpu(pid):
    """The process's CPU seconds: its threads' run time in nanoseconds
    (a pooled worker keeps its threads), clock ticks being too coarse for
    the cheap rows."""
    ns = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                ns += int(f.read().split()[0])
        except (OSError, ValueError):
            pass
    return ns / 1e9


def read_h1(s):
    """Status code of a response read whole, by length or chunked."""
    with s.makefile("rb") as f:
        return u.read_response(f)[0]


def h1_post(port, size):
    chunk = b"%x\r\n" % size + b"x" * size + b"\r\n"
    body = chunk * (BODY // size) + b"0\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    try:
        s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" + body)
        return read_h1(s)
    finally:
        s.close()


def h1_get(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    try:
        s.sendall(b"GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n")
        return read_h1(s)
    finally:
        s.close()


def h2_post(port, size, updates):
    """An upload of BODY bytes in DATA frames of size bytes on stream 1;
    the WINDOW_UPDATE frames that came are added to updates[0]."""
    c = w.Conn(port, tmo=TMO)
    try:
        c.send(w.settings())
        win = {0: 65535, 1: 65535}
        seen = c.until(lambda f: isinstance(f, hf.SettingsFrame) and
                       "ACK" not in f.flags)
        win[1] = seen[-1].settings.get(hf.SettingsFrame.INITIAL_WINDOW_SIZE,
                                       65535)
        for f in seen:
            if isinstance(f, hf.WindowUpdateFrame) and f.stream_id in win:
                win[f.stream_id] += f.window_increment
                updates[0] += 1
        c.send(w.settings(ack=True),
               w.headers(1, w.request(c.enc, "/up", "POST")))
        frame = w.raw(0, 0, 1, b"x" * size)
        left = BODY // size
        while left > 0:
            n = min(left, min(win[0], win[1]) // size)
            if n > 0:
                last = n == left
                c.send(frame * (n - 1 if last else n))
                if last:
                    c.send(w.raw(0, 1, 1, b"x" * size))
                left -= n
                win[0] -= n * size
                win[1] -= n * size
                continue
            f = c.frame()
            if f is None:
                return 0
            if isinstance(f, hf.WindowUpdateFrame):
                updates[0] += 1
                if f.stream_id in win:
                    win[f.stream_id] += f.window_increment
            elif isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                c.send(w.settings(ack=True))
        hdrs, _ = c.response(1)
        return int(dict(hdrs).get(":status", "0"))
    finally:
        c.close()


def measure_pid(pid, fn, runs):
    per_mb = []
    for _ in range(runs):
        t0 = cpu(pid)
        st = fn()
        if st != 200:
            raise SystemExit("status %d" % st)
        per_mb.append((cpu(pid) - t0) / (BODY / 1e6))
    per_mb.sort()
    return per_mb[len(per_mb) // 2]


def measure(d, fn, runs):
    return measure_pid(qd.worker_pid(d), fn, runs)


def h2_row(pid, size, port, runs):
    """CPU seconds per MB and WINDOW_UPDATE frames per MB (the median
    run's count: every run's is about the same)."""
    counts = []

    def one():
        updates = [0]
        st = h2_post(port, size, updates)
        counts.append(updates[0])
        return st
    v = measure_pid(pid, one, runs)
    counts.sort()
    return v, counts[len(counts) // 2] / (BODY / 1e6)


def nginx_rows(runs):
    """nginx's HTTP/2 rows, (what, s/MB, WINDOW_UPDATEs/MB, size); none
    without nginx."""
    if not (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")):
        return []
    o = Origin()
    with tempfile.TemporaryDirectory() as root:
        ngx = u.Nginx(root, "nginx-bench-", NGINX_H2 % o.port)
        try:
            end = time.monotonic() + 60
            while not os.path.exists(os.path.join(ngx.dir, "nginx.pid")):
                if ngx.proc.poll() is not None or time.monotonic() > end:
                    raise SystemExit("nginx did not start:\n" +
                                     ngx.error_log())
                time.sleep(0.05)
            # its one worker, which serves the connections
            while not qd.children(ngx.proc.pid):
                time.sleep(0.05)
            pid = qd.children(ngx.proc.pid)[0]
            return [("nginx HTTP/2 %d-byte DATA frames, passed" % n,) +
                    h2_row(pid, n, ngx.port, runs) + (n,) for n in (1, 16384)]
        finally:
            ngx.close()
            o.stop()


def build(b, runs, tmp):
    qd.w.QUORLAND = os.path.join(b, "bin", "quorland", "quorland")
    o = Origin()
    rows = []
    try:
        addr, port, d = qd.launch(["-p", "feature=+http2"],
                                  b_arg="127.0.0.1:%d" % o.port)
        try:
            for n in (1, 4, 64, 16384):
                rows.append(("HTTP/1 %d-byte chunks, passed" % n,
                             measure(d, lambda: h1_post(port, n), runs), n))
            rows.append(("HTTP/1 1-byte chunks of the answer",
                         measure(d, lambda: h1_get(port), runs), 1))
            for n in (1, 16384):
                v, wu = h2_row(qd.worker_pid(d), n, port, runs)
                rows.append(("HTTP/2 %d-byte DATA frames, passed" % n, v, n,
                             wu))
        finally:
            qd.stop(d)
        prog = os.path.join(tmp, "cached.qcl")
        with open(prog, "w") as f:
            f.write(CACHED % (o.port, 2 * BODY))
        addr, port, d = qd.launch(
            ["-p", "qmod_path=" + os.path.join(b, "qmod", ".libs")],
            f_arg=prog)
        try:
            rows.insert(4, ("HTTP/1 1-byte chunks, std.cache_req_body",
                            measure(d, lambda: h1_post(port, 1), runs), 1))
        finally:
            qd.stop(d)
    finally:
        o.stop()
    h2 = {r[2]: r[1] for r in rows if r[0].startswith("HTTP/2")}
    print("%s: worker CPU per MB of a %d KiB body, median of %d run(s), "
          "and its ratio to HTTP/2 1-byte DATA frames (16384-byte rows: "
          "to 16384-byte frames):" % (b, BODY >> 10, runs))
    for r in rows:
        what, v, n = r[:3]
        base = h2[16384 if n == 16384 else 1]
        print("  %-42s %8.3f s/MB  ratio %8.2f%s" %
              (what, v, v / base if base > 0 else float("inf"),
               "  %8.1f WINDOW_UPDATE/MB" % r[3] if len(r) > 3 else ""),
              flush=True)
    return h2[1], rows[0][1]


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def main(argv):
    runs = 1 if SHORT else 3
    if len(argv) > 2 and argv[1] == "-r":
        runs = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 2:
        sys.stderr.write("usage: chunked_bodies.py [-r RUNS] BUILD_DIR...\n")
        return 2
    ngx = nginx_rows(runs)
    if ngx:
        print("nginx, worker CPU per MB of a %d KiB body, median of %d "
              "run(s):" % (BODY >> 10, runs))
        for what, v, wu, n in ngx:
            print("  %-42s %8.3f s/MB  %8.1f WINDOW_UPDATE/MB" %
                  (what, v, wu), flush=True)
    got = []
    with tempfile.TemporaryDirectory() as tmp:
        for b in argv[1:]:
            got.append((os.path.abspath(b), build(os.path.abspath(b), runs,
                                                  tmp)))
    for b, (h2, h1) in got:
        print("%s: HTTP/2 1-byte DATA frames at %.2f times its HTTP/1 "
              "1-byte chunks%s" % (b, ratio(h2, h1),
                                   " and %.2f times nginx's HTTP/2" %
                                   ratio(h2, ngx[0][1]) if ngx else ""),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
