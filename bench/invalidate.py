#!/usr/bin/env python3
"""What invalidation after unsafe methods costs as writes pile up.

    bench/invalidate.py [BUILD_DIR]        (default build)

quorland with the built-in program runs in front of a forking origin that
answers every GET with a cacheable 1 KiB object and every POST with
"200 OK". Two objects are fetched first and stay cached for the whole run:
one nobody asks for again (an older object, which holds every ban made
after it), and one that is probed. Then INV_CONNS keep-alive client
processes send INV_POSTS POSTs, each to a URL of its own, each answered
200, so that every one of them makes the cache forget its target. Each
writer first sends 50 POSTs to one URL of its own, which are not counted
(the pool's threads and the backend connections are made then). All
writers meet at three barriers: warmed up, after the first and before the
last INV_WINDOW POSTs of the run. Meanwhile one more process GETs the
probed object every 10 ms over its own connection and keeps each answer's
time; every answer must be the cached one (the origin sees one GET of each
of the two objects).

Printed: for the first and the last INV_WINDOW POSTs, their rate, median
and 99th percentile time, and the worker process's CPU time per POST
(utime + stime from /proc); the hit latency (median, 99th percentile,
maximum) during the flood against before it; the count of bans and of
object heads before and after; and the last POSTs' rate against the first
ones' (1.00 is flat).

Environment: INV_POSTS (100000), INV_WINDOW (10000), INV_CONNS (8).
BENCH_SHORT=1 only shows that the script still runs to its table: 2000
POSTs with windows of 200 unless the variables say otherwise. Release or
RelWithDebInfo builds give the figures that count.
"""
import multiprocessing as mp
import os
import socket
import socketserver
import statistics
import subprocess
import sys
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(
    os.path.abspath(__file__)), ".."))
BLD = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else \
    os.path.join(TOP, "build")
os.environ.setdefault("QUORLAN_SOURCE_DIR", TOP)
os.environ["QUORLAN_BINARY_DIR"] = BLD
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))

import qd  # noqa: E402

SHORT = os.environ.get("BENCH_SHORT") == "1"
POSTS = int(os.environ.get("INV_POSTS", 2000 if SHORT else 100000))
WINDOW = int(os.environ.get("INV_WINDOW", 200 if SHORT else 10000))
CONNS = int(os.environ.get("INV_CONNS", 8))
WARMUP = 50
OLD = "/older-object"
PROBED = "/probed-object"
BODY = b"x" * 1024


class OriginHandler(socketserver.StreamRequestHandler):
    """Keep-alive HTTP/1.1: GET gets the cacheable body, anything else an
    empty 200."""

    def handle(self):
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return
            n = 0
            while True:
                h = self.rfile.readline(65536)
                if h in (b"\r\n", b"\n", b""):
                    break
                if h[:15].lower() == b"content-length:":
                    n = int(h[15:])
            if n:
                self.rfile.read(n)
            if line.startswith(b"GET "):
                if line.split()[1] in (OLD.encode(), PROBED.encode()):
                    with open(self.server.log, "a") as f:
                        f.write(line.split()[1].decode() + "\n")
                self.wfile.write(
                    b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
            else:
                self.wfile.write(
                    b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


class Origin(socketserver.ForkingMixIn, socketserver.TCPServer):
    allow_reuse_address = True


def read_response(f):
    status = f.readline()
    if not status:
        raise EOFError("connection closed")
    n = 0
    age = None
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        k = h[:15].lower()
        if k == b"content-length:":
            n = int(h[15:])
        elif h[:4].lower() == b"age:":
            age = int(h[4:])
    if n:
        f.read(n)
    return int(status.split()[1]), age


def writer(k, port, barrier, out):
    """POSTs to /w<k>-<i> in turn; the time of each."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    mine = range(k, POSTS, CONNS)
    times = []
    # Threads and backend connections are made before anything counts.
    for _ in range(WARMUP):
        s.sendall(b"POST /warm-%d HTTP/1.1\r\nHost: bench\r\n"
                  b"Content-Length: 1\r\n\r\nx" % k)
        read_response(f)
    barrier.wait()
    for n, i in enumerate(mine):
        if i >= WINDOW and (n == 0 or mine[n - 1] < WINDOW):
            barrier.wait()
        if i >= POSTS - WINDOW and (n == 0 or
                                    mine[n - 1] < POSTS - WINDOW):
            barrier.wait()
        t0 = time.perf_counter()
        s.sendall(b"POST /w%d-%d HTTP/1.1\r\nHost: bench\r\n"
                  b"Content-Length: 1\r\n\r\nx" % (k, i))
        st, _ = read_response(f)
        times.append(time.perf_counter() - t0)
        if st != 200:
            out.put(("error", "POST answered %d" % st))
            return
    # A writer with no POST left in a window still meets the others.
    if not any(i >= WINDOW for i in mine):
        barrier.wait()
    if not any(i >= POSTS - WINDOW for i in mine):
        barrier.wait()
    out.put(("times", k, list(mine), times, time.monotonic()))


def prober(port, stop, out):
    """GETs of the probed object every 10 ms: (time sent, seconds)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    got = []
    while not stop.is_set():
        t0 = time.perf_counter()
        s.sendall(b"GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" %
                  PROBED.encode())
        st, _ = read_response(f)
        got.append((time.monotonic(), time.perf_counter() - t0))
        if st != 200:
            out.put(("error", "GET answered %d" % st))
            return
        time.sleep(0.01)
    out.put(("probe", got))


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]


def main():
    if POSTS < 2 * WINDOW or WINDOW < CONNS:
        sys.exit("invalidate.py: INV_POSTS must be at least twice "
                 "INV_WINDOW, and INV_WINDOW at least INV_CONNS")
    if not os.path.exists(os.path.join(BLD, "bin", "quorland",
                                       "quorland")):
        sys.exit("invalidate.py: no quorland built in " + BLD)
    # Backend requests carry the shared defence key; made once.
    subprocess.run([os.path.join(TOP, "scripts", "make-defence-key.sh")],
                   check=True)
    log = "/tmp/invalidate-origin-%d.log" % os.getpid()
    origin = Origin(("127.0.0.1", 0), OriginHandler)
    origin.log = log
    opid = os.fork()
    if opid == 0:
        origin.serve_forever()
        os._exit(0)
    origin.server_close()
    # Writers that wait for the others at a barrier keep their
    # connections idle meanwhile.
    addr, port, d = qd.launch(
        ["-p", "timeout_idle=3600"],
        b_arg="127.0.0.1:%d" % origin.server_address[1])
    try:
        return measure(port, d, log)
    finally:
        qd.stop(d)
        os.kill(opid, 15)
        os.waitpid(opid, 0)
        if os.path.exists(log):
            os.unlink(log)


def count_bans(d):
    return qd.counters(d)["MAIN.bans"]


def measure(port, d, log):
    print("quorland: %s, %d POSTs over %d connections, windows of %d"
          % (BLD, POSTS, CONNS, WINDOW))
    out = mp.Queue()
    stop = mp.Event()
    # The two objects, cached before anything else.
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rb")
    for path in (OLD, PROBED, OLD, PROBED):
        s.sendall(b"GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" %
                  path.encode())
        read_response(f)
    s.close()
    wpid = qd.worker_pid(d)
    if wpid is None:
        sys.exit("invalidate.py: no worker process")
    bans0 = count_bans(d)
    heads0 = qd.counters(d).get("MAIN.n_objecthead")
    # Hits before the flood, as the baseline.
    pb = mp.Process(target=prober, args=(port, stop, out))
    pb.start()
    time.sleep(2)
    stop.set()
    base = out.get()
    pb.join()
    if base[0] != "probe":
        sys.exit("invalidate.py: " + base[1])
    base = [x for _, x in base[1]]

    stop = mp.Event()
    marks = []
    barrier = mp.Barrier(CONNS + 1, action=None)
    ws = [mp.Process(target=writer, args=(k, port, barrier, out))
          for k in range(CONNS)]
    pr = mp.Process(target=prober, args=(port, stop, out))
    pr.start()
    for w in ws:
        w.start()
    barrier.wait()
    t0, c0 = time.monotonic(), cpu(wpid)
    barrier.wait()
    marks.append((time.monotonic(), cpu(wpid)))
    barrier.wait()
    marks.append((time.monotonic(), cpu(wpid)))
    got = {}
    probe = None
    # A process ends only once what it put on the queue was taken.
    done = 0
    t1 = 0
    while done < CONNS:
        m = out.get()
        if m[0] == "error":
            sys.exit("invalidate.py: " + m[1])
        if m[0] == "times":
            done += 1
            for i, t in zip(m[2], m[3]):
                got[i] = t
            t1 = max(t1, m[4])
    c1 = cpu(wpid)
    stop.set()
    m = out.get()
    if m[0] == "error":
        sys.exit("invalidate.py: " + m[1])
    probe = m[1]
    for w in ws + [pr]:
        w.join()
    if len(got) != POSTS or probe is None:
        sys.exit("invalidate.py: %d of %d POSTs timed" % (len(got), POSTS))
    with open(log) as f:
        gets = sorted(f.read().split())
    if gets != sorted([OLD, PROBED]):
        sys.exit("invalidate.py: the origin saw GETs of %s" % gets)
    bans1 = count_bans(d)
    heads1 = qd.counters(d).get("MAIN.n_objecthead")

    first = [got[i] for i in range(WINDOW)]
    last = [got[i] for i in range(POSTS - WINDOW, POSTS)]
    rate_first = WINDOW / (marks[0][0] - t0)
    rate_last = WINDOW / (t1 - marks[1][0])
    cpu_first = (marks[0][1] - c0) / WINDOW
    cpu_last = (c1 - marks[1][1]) / WINDOW
    during = [x for at, x in probe if t0 <= at <= t1]
    print("POSTs          rate/s  median ms  p99 ms  worker CPU ms/POST")
    for what, r, xs, c in (("first %d" % WINDOW, rate_first, first,
                            cpu_first),
                           ("last %d" % WINDOW, rate_last, last, cpu_last)):
        print("  %-12s %7.0f %10.3f %7.3f %19.3f" % (
            what, r, statistics.median(xs) * 1e3, pct(xs, 99) * 1e3,
            c * 1e3))
    print("all %d POSTs in %.1f s" % (POSTS, t1 - t0))
    print("hits of the probed object  count  median ms  p99 ms  max ms")
    for what, xs in (("before the flood", base), ("during the flood",
                                                   during)):
        print("  %-22s %7d %10.3f %7.3f %7.3f" % (
            what, len(xs), statistics.median(xs) * 1e3, pct(xs, 99) * 1e3,
            max(xs) * 1e3))
    print("bans: %d before, %d after; object heads: %s before, %s after"
          % (bans0, bans1, heads0, heads1))
    print("last POSTs' rate against the first: %.2f" % (rate_last /
                                                        rate_first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
