#!/usr/bin/python3
# What many slow connections cost ordinary clients, slow HTTP/2
# connections beside as many slow HTTP/1 uploads, for one or more builds
# measured in the same run:
#   h2_slow_conns.py [-n CONNS] [-r RUNS] [-s SECONDS] [--cpus LIST]
#                    [--short] [--build DIR]...
# Each run starts a fresh quorland (-p feature=+http2 -p timeout_idle=3600,
# the built-in program in front of an origin of its own that answers a
# cacheable "hello"), waits for its pools, caches the object, then starts
# an HTTP/1 and an HTTP/2 (prior knowledge) GET of it every 0.25 s, each on
# a connection of its own, and after a second opens CONNS slow
# connections one after the other:
# - HTTP/1: a POST with a Content-Length of 1000000 and 1 byte of body;
# - HTTP/2: the preface, SETTINGS and 100 POST streams of 1 byte of a
#   body that never ends, in one write;
# and, as slow readers (each window of theirs opened by 1 KiB every 3 s,
# a read of 1 KiB every 3 s over HTTP/1):
# - HTTP/1 readers: a GET of a cached 16 MB object;
# - HTTP/2 readers: 4 streams of a cached 1 MB object, and on every fourth
#   connection one more of an uncacheable 1 MB response (whose fetch, held
#   by the transit buffer, keeps a thread and an origin connection, as it
#   would over HTTP/1);
# and as slow readers of uncacheable responses only (paced alike):
# - HTTP/1 uncacheable readers: a GET of an uncacheable 16 MB response;
# - HTTP/2 uncacheable readers: 4 streams, each of an uncacheable 16 MB
#   response of its own;
# keeps them open SECONDS, then lets the probes still out come back (or
# fail at their 30 s time-out). Per run and per kind of slow connection it
# prints the worst and the median time to a whole answer for each kind of
# probe (a failed probe counts with the time it took to fail), how many
# failed, the worker's threads (MAIN.threads) before the slow connections
# and at the end, and its resident memory at the end; then per build the
# medians over the runs and the ratios of the worst probe, the threads and
# the resident memory beside the HTTP/2 connections to those beside the
# HTTP/1 uploads, each run's HTTP/2 figure against the HTTP/1 one of the
# same run, and what the resident memory grew by over the slow uploads
# begun (an HTTP/2 connection's client waits on 100 where an HTTP/1 one
# waits on one). The builds' runs are interleaved, so that a change
# in the machine's load falls on all of them.
# It pins itself to CPUS (and so the daemons it starts and their pools;
# default: the first two it may run on), so that the daemon's threads do
# not spread over an idle machine's cores and hide the stall; the probes
# and the slow clients share those CPUs with it. The file limit is raised
# for the connections (the daemons inherit it).
# --build DIR: a build tree (default $QUORLAN_BINARY_DIR, else build/).
# --kinds LIST: the kinds to run (h1,h2,h1r,h2r,h1u,h2u: all by
# default).
# --short or BENCH_SHORT=1: 20 connections, one run, 1 s, to see that it
# runs. Run with /usr/bin/python3 (Debian's python3-hyperframe and hpack).
import argparse
import os
import resource
import signal
import socket
import sys
import threading
import time

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
import h2_wire as w  # noqa: E402
import qd  # noqa: E402
from e2e_util import RawOrigin, read_response  # noqa: E402

# A probe that has no whole answer by then has failed.
TMO = 30
EVERY = 0.25
STREAMS = 100
NOFILE = 20000


MB = 1 << 20
BIG = b"q" * MB
HUGE = b"Q" * (16 * MB)
# A slow reader's pace: 1 KiB every this many seconds.
READ_EVERY = 3.0
READ_STEP = 1024
H2R_STREAMS = 4


class Origin(RawOrigin):
    def __init__(self):
        super().__init__()
        # the uncacheable readers' fetches connect at once
        self.ls.listen(4096)

    def _answer(self, req):
        path = req["line"].split(" ")[1]
        for pfx, body, cc in (("/big/", BIG, b"max-age=3600"),
                              ("/pass/", BIG, b"no-store"),
                              ("/huge/", HUGE, b"max-age=3600"),
                              ("/hugepass/", HUGE, b"no-store")):
            if path.startswith(pfx):
                return (b"HTTP/1.1 200 OK\r\nCache-Control: %s\r\n"
                        b"Content-Length: %d\r\n\r\n" % (cc, len(body))
                        + body)
        return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                b"Content-Length: 5\r\n\r\nhello")


def h1_get(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    try:
        s.sendall(b"GET /hit HTTP/1.1\r\nHost: x\r\n\r\n")
        with s.makefile("rb") as f:
            st, body = read_response(f)[:2]
        return st == 200 and body == b"hello"
    finally:
        s.close()


def h2_get(port):
    c = w.Conn(port, tmo=TMO)
    try:
        c.send(w.settings(),
               w.headers(1, w.request(c.enc, "/hit"),
                         (w.END_HEADERS, w.END_STREAM)))
        hdrs, body = c.response(1)
        return dict(hdrs).get(":status") == "200" and body == b"hello"
    finally:
        c.close()


def h2_blob():
    """What each slow HTTP/2 connection sends: the same bytes on every
    one, since each starts with a fresh header table."""
    import hpack
    enc = hpack.Encoder()
    return w.PREFACE + w.settings() + b"".join(
        w.headers(sid, w.request(enc, "/up/%d" % sid, "POST")) +
        w.data(sid, b"x") for sid in range(1, 2 * STREAMS, 2))


class Probes:
    """An HTTP/1 and an HTTP/2 GET started every EVERY seconds, each in a
    thread of its own, so that a stalled one does not delay the next."""

    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.done = []
        self.threads = []
        self.stop = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _one(self, fn, proto):
        t0 = time.monotonic()
        try:
            ok = fn(self.port)
        except Exception:  # noqa: BLE001  (any failure is a failed probe)
            ok = False
        with self.lock:
            self.done.append((proto, time.monotonic() - t0, ok))

    def _run(self):
        while not self.stop.is_set():
            for fn, proto in ((h1_get, "h1"), (h2_get, "h2")):
                t = threading.Thread(target=self._one, args=(fn, proto),
                                     daemon=True)
                t.start()
                self.threads.append(t)
            self.stop.wait(EVERY)

    def finish(self):
        """Stops starting probes and waits for those still out; per probe
        protocol (count, failed, worst, median)."""
        self.stop.set()
        self.t.join()
        end = time.monotonic() + 2 * TMO + 10
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()))
        out = {}
        with self.lock:
            out_left = sum(t.is_alive() for t in self.threads)
            for proto in ("h1", "h2"):
                r = [x for x in self.done if x[0] == proto]
                lat = sorted(x[1] for x in r)
                out[proto] = (len(r), sum(not x[2] for x in r),
                              lat[-1] if lat else float("nan"),
                              lat[len(lat) // 2] if lat else float("nan"))
        if out_left:
            # Cannot happen with sockets that time out; counted, not hidden.
            out["left"] = out_left
        return out


def slow_h1(port, i):
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    s.sendall(b"POST /up/%d HTTP/1.1\r\nHost: x\r\n"
              b"Content-Length: 1000000\r\n\r\nx" % i)
    return s


def slow_h2(port, blob):
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    s.sendall(blob)
    return s


def reader_h1(port, i, path=b"/huge/0"):
    """A GET of 16 MB read 1 KiB at a time (the socket's buffer small)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(TMO)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path)
    return s


class _Sock(socket.socket):
    """A socket that keeps its streams' ids."""


def reader_h2(port, i, uncacheable=False):
    """A connection of slowly read streams: 4 of a cached 1 MB object, on
    every fourth connection one more of an uncacheable 1 MB response; or
    (uncacheable) 4 of an uncacheable 16 MB response each."""
    import hpack
    enc = hpack.Encoder()
    s = _Sock()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(TMO)
    s.connect(("127.0.0.1", port))
    paths = ["/big/1"] * H2R_STREAMS + (["/pass/%d" % i] if i % 4 == 3 else [])
    if uncacheable:
        paths = ["/hugepass/%d-%d" % (i, k) for k in range(H2R_STREAMS)]
    s.sids = [2 * k + 1 for k in range(len(paths))]
    s.sendall(w.PREFACE + w.settings(initial_window_size=READ_STEP) +
              w.raw(8, 0, 0, (1 << 30).to_bytes(4, "big")) +
              b"".join(w.headers(sid, w.request(enc, p),
                                 (w.END_HEADERS, w.END_STREAM))
                       for sid, p in zip(s.sids, paths)))
    return s


class Trickle:
    """Reads the slow readers' connections at their pace, in a thread."""

    def __init__(self, kind, conns):
        self.kind = kind
        self.conns = conns
        self.stop = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop.wait(READ_EVERY):
            for s in list(self.conns):
                try:
                    s.setblocking(False)
                    try:
                        while s.recv(READ_STEP if self.kind[:2] == "h1"
                                     else 1 << 16):
                            if self.kind[:2] == "h1":
                                break
                    except BlockingIOError:
                        pass
                    if self.kind[:2] == "h2":
                        s.sendall(b"".join(
                            w.raw(8, 0, sid, READ_STEP.to_bytes(4, "big"))
                            for sid in s.sids))
                except OSError:
                    pass

    def finish(self):
        self.stop.set()
        self.t.join()


def threads(d):
    return qd.counters(d).get("MAIN.threads", -1)


def rss_mb(d):
    """The worker's resident memory in MB, or NaN without a worker."""
    pid = qd.worker_pid(d)
    try:
        with open("/proc/%d/status" % pid) as f:
            for ln in f:
                if ln.startswith("VmRSS:"):
                    return int(ln.split()[1]) / 1024.0
    except (OSError, TypeError):
        pass
    return float("nan")


def one_run(build, kind, n, secs, blob):
    """A fresh daemon of the build, the probes, n slow connections of the
    kind ("h1", "h2", "h1r", "h2r", "h1u", "h2u") for secs seconds; the
    run's
    figures."""
    qd.w.QUORLAND = os.path.join(build, "bin", "quorland", "quorland")
    origin = Origin()
    conns = []
    d = None
    try:
        addr, port, d = qd.launch(
            ["-p", "feature=+http2", "-p", "timeout_idle=3600"],
            b_arg="127.0.0.1:%d" % origin.port)
        qd.pools_bred(d)
        if not h1_get(port):
            raise SystemExit("%s: no answer to the first GET" % build)
        for path in (b"/big/1", b"/huge/0"):
            cache(port, path)
        th0 = threads(d)
        rss0 = rss_mb(d)
        probes = Probes(port)
        try:
            time.sleep(1.0)
            t0 = time.monotonic()
            open_one = {"h1": lambda i: slow_h1(port, i),
                        "h2": lambda i: slow_h2(port, blob),
                        "h1r": lambda i: reader_h1(port, i),
                        "h2r": lambda i: reader_h2(port, i),
                        "h1u": lambda i: reader_h1(
                            port, i, b"/hugepass/%d" % i),
                        "h2u": lambda i: reader_h2(port, i, True)}[kind]
            trickle = Trickle(kind, conns) if kind in (
                "h1r", "h2r", "h1u", "h2u") else None
            for i in range(n):
                conns.append(open_one(i))
            opened = time.monotonic() - t0
            time.sleep(secs)
            th1 = threads(d)
            rss = rss_mb(d)
            if trickle is not None:
                trickle.finish()
        finally:
            res = probes.finish()
        res.update(opened=opened, threads=(th0, th1), rss=rss,
                   grown=rss - rss0)
        return res
    finally:
        for c in conns:
            c.close()
        if d is not None:
            qd.stop(d)
        origin.stop()


def cache(port, path):
    """Fetches path whole once over HTTP/1, so that it is cached."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
    try:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path)
        with s.makefile("rb") as f:
            st = read_response(f)[0]
        if st != 200:
            raise SystemExit("%s: %d" % (path.decode(), st))
    finally:
        s.close()


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else float("nan")


def worst(res):
    return max(res["h1"][2], res["h2"][2])


KINDS = (("h1", "HTTP/1 uploads"), ("h2", "HTTP/2 conns"),
         ("h1r", "HTTP/1 readers"), ("h2r", "HTTP/2 readers"),
         ("h1u", "HTTP/1 uncacheable"), ("h2u", "HTTP/2 uncacheable"))
# Each kind of HTTP/2 connection against the HTTP/1 one it stands beside.
PAIRS = (("h2", "h1"), ("h2r", "h1r"), ("h2u", "h1u"))


def show_run(build, run, kind, res):
    line = ["  %-26s %-14s run %d: opened in %5.2f s;" % (
        os.path.basename(os.path.dirname(build.rstrip("/"))) + "/" +
        os.path.basename(build.rstrip("/")), dict(KINDS)[kind], run + 1,
        res["opened"])]
    for proto, name in (("h1", "HTTP/1"), ("h2", "HTTP/2")):
        cnt, nf, wst, med = res[proto]
        line.append("%s probes worst %6.3f s median %6.3f s %d/%d failed;"
                    % (name, wst, med, nf, cnt))
    line.append("threads %d -> %d, RSS %.0f MB" % (res["threads"] +
                                                   (res["rss"],)))
    if "left" in res:
        line.append("(%d probes never came back)" % res["left"])
    print(" ".join(line), flush=True)


def show_build(build, runs, n):
    """runs: a list of {kind: figures}, one per run; n slow connections
    each."""
    print("%s: medians of %d run(s)" % (build, len(runs)))
    print("  %-16s %19s %19s %15s" % (
        "", "worst probe (s)", "median probe (s)", "failed probes"))
    print("  %-16s %9s %9s %9s %9s %7s %7s %7s %8s %7s" % (
        "slow conns", "HTTP/1", "HTTP/2", "HTTP/1", "HTTP/2", "HTTP/1",
        "HTTP/2", "probes", "threads", "RSS MB"))
    for kind, name in KINDS:
        if kind not in runs[0]:
            continue
        rs = [r[kind] for r in runs]
        print("  %-16s %9.3f %9.3f %9.3f %9.3f %7d %7d %7d %8d %7.0f" % (
            name,
            median(r["h1"][2] for r in rs), median(r["h2"][2] for r in rs),
            median(r["h1"][3] for r in rs), median(r["h2"][3] for r in rs),
            median(r["h1"][1] for r in rs), median(r["h2"][1] for r in rs),
            median(r["h1"][0] + r["h2"][0] for r in rs),
            median(r["threads"][1] for r in rs),
            median(r["rss"] for r in rs)))
    for k2, k1 in PAIRS:
        if k2 not in runs[0] or k1 not in runs[0]:
            continue
        for what, fig in (("worst probe", worst),
                          ("threads", lambda r: r["threads"][1]),
                          ("RSS", lambda r: r["rss"])):
            ratios = [fig(r[k2]) / fig(r[k1]) if fig(r[k1]) > 0
                      else float("inf") for r in runs]
            print("  %s beside %s / beside %s: %.2f (runs: %s)" % (
                what, dict(KINDS)[k2], dict(KINDS)[k1], median(ratios),
                " ".join("%.2f" % x for x in ratios)), flush=True)
    if "h1" in runs[0] and "h2" in runs[0]:
        # An HTTP/2 connection's client waits on STREAMS uploads where an
        # HTTP/1 one waits on one: what each upload costs the worker.
        h1 = median(r["h1"]["grown"] for r in runs) * 1024 / n
        h2 = median(r["h2"]["grown"] for r in runs) * 1024 / (n * STREAMS)
        print("  RSS grown a slow upload: HTTP/1 %.1f KB, HTTP/2 %.1f KB "
              "(%d a connection): %.2f" % (h1, h2, STREAMS, h2 / h1),
              flush=True)


def pin(spec):
    """Pins this process (and all it starts) to the CPUs of spec ("0,1",
    "2-3"), or to the first two it may run on; the CPUs chosen."""
    allowed = sorted(os.sched_getaffinity(0))
    if spec is None:
        cpus = allowed[:2]
    else:
        cpus = []
        for part in spec.split(","):
            lo, _, hi = part.partition("-")
            cpus += range(int(lo), int(hi or lo) + 1)
    try:
        os.sched_setaffinity(0, cpus)
    except (OSError, ValueError) as e:
        raise SystemExit("h2_slow_conns.py: CPUs %s: %s (may run on %s)"
                         % (spec, e, ",".join(map(str, allowed))))
    return sorted(cpus)


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (OSError, ValueError):
        # Not privileged: as far as the hard limit lets.
        if hard != resource.RLIM_INFINITY:
            want = min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def main(argv):
    ap = argparse.ArgumentParser(
        prog="h2_slow_conns.py",
        description="Probe latency beside slow HTTP/2 connections and "
        "beside as many slow HTTP/1 uploads.")
    ap.add_argument("--build", action="append", default=[],
                    help="a build tree (repeatable; default "
                    "$QUORLAN_BINARY_DIR, else build/)")
    ap.add_argument("-n", type=int, help="slow connections (1000)")
    ap.add_argument("-r", type=int, help="runs of each kind per build (3)")
    ap.add_argument("-s", type=float,
                    help="seconds they stay open after the last (10)")
    ap.add_argument("--cpus", help="CPUs to run on (the first two "
                    "this process may run on)")
    ap.add_argument("--kinds", default="h1,h2,h1r,h2r,h1u,h2u",
                    help="kinds of slow connection (h1,h2,h1r,h2r,h1u,"
                    "h2u)")
    ap.add_argument("--short", action="store_true",
                    help="20 connections, one run, 1 s")
    a = ap.parse_args(argv[1:])
    short = a.short or os.environ.get("BENCH_SHORT") == "1"
    n = a.n if a.n is not None else (20 if short else 1000)
    runs = a.r if a.r is not None else (1 if short else 3)
    secs = a.s if a.s is not None else (1.0 if short else 10.0)
    builds = [os.path.abspath(b) for b in a.build] or [
        os.path.abspath(os.environ.get("QUORLAN_BINARY_DIR") or
                        os.path.join(SRC, "build"))]
    for b in builds:
        if not os.access(os.path.join(b, "bin", "quorland", "quorland"),
                         os.X_OK):
            ap.error("%s: no bin/quorland/quorland" % b)
    # SIGTERM (a time-out of the caller) ends through the finally
    # clauses, which stop the daemons.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    cpus = pin(a.cpus)
    nofile = raise_nofile(NOFILE)
    if nofile < n + 1000:
        raise SystemExit("h2_slow_conns.py: open files limited to %d"
                         % nofile)
    print("%d slow connections for %g s beside an HTTP/1 and an HTTP/2 GET "
          "of a cached object every %g s; %d run(s) of each kind per build, "
          "on CPUs %s; load average %s" % (
              n, secs, EVERY, runs, ",".join(map(str, cpus)),
              " ".join("%.2f" % x for x in os.getloadavg())),
          flush=True)
    kinds = a.kinds.split(",")
    for k in kinds:
        if k not in dict(KINDS):
            ap.error("--kinds: %s" % k)
    blob = h2_blob()
    got = {b: [] for b in builds}
    for run in range(runs):
        for b in builds:
            r = {}
            for kind in kinds:
                r[kind] = one_run(b, kind, n, secs, blob)
                show_run(b, run, kind, r[kind])
            got[b].append(r)
    print("load average %s" % " ".join(
        "%.2f" % x for x in os.getloadavg()))
    for b in builds:
        show_build(b, got[b], n)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
