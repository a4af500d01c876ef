#!/usr/bin/python3
# Clients that wait on themselves, timed against nginx's HTTP/2:
#   h2_clients.py [-r RUNS] [--build DIR]...
# Each row of tests/e2e/http2/h2_clients.py (slow downloads and uploads
# beside other requests of one connection, bodies in any order or strictly
# in turn) runs RUNS times against each build's quorland at its defaults
# (-p feature=+http2, the built-in program in front of the rows' origin)
# and, where nginx is installed, against nginx's HTTP/2 on the same
# machine in the same run (the files from a directory, the POSTs passed to
# the same origin with its request buffering off). Per row and server it
# prints the median time to the answer that counts (the 20 GETs, the
# POST beside the slow transfer, the uploads' answers) and how many runs
# failed the row's checks, then each build's medians against nginx's.
# The servers' runs are interleaved, so that a change in the machine's
# load falls on all of them. A failed run counts with the time it took.
# Then uploads of 3 MB and 20 MB through a loopback relay that acts as a
# link of 100 Mbit/s with a round trip of 20 or 50 ms, sent as their
# windows allow, over HTTP/2 to each server and over HTTP/1.1 to each
# build: per build the HTTP/2 median against its own HTTP/1.1 median.
# --build DIR: a build tree (default $QUORLAN_BINARY_DIR, else build/).
# --short or BENCH_SHORT=1: one run. Run with /usr/bin/python3
# (Debian's python3-h2).
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "http2"))
import qd  # noqa: E402
import e2e_util as u  # noqa: E402
import h2_clients as hc  # noqa: E402

# nginx serves the files and passes the uploads to the rows' origin.
NGINX_H2 = u.nginx_conf("""    server {{
        listen 127.0.0.1:{port} http2;
        client_max_body_size 0;
        root {root};
        location /up/ {{
            proxy_pass http://127.0.0.1:%d;
            proxy_http_version 1.1;
            proxy_request_buffering off;
        }}
    }}
""")


class Quorland:
    def __init__(self, build, origin):
        qd.w.QUORLAND = os.path.join(build, "bin", "quorland", "quorland")
        _, self.port, self.d = qd.launch(
            ["-p", "feature=+http2"], b_arg="127.0.0.1:%d" % origin.port)

    def close(self):
        qd.stop(self.d)


class Nginx:
    def __init__(self, root, origin):
        self.ngx = u.Nginx(root, "nginx-bench-", NGINX_H2 % origin.port)
        self.port = self.ngx.port
        end = time.monotonic() + 60
        while not os.path.exists(os.path.join(self.ngx.dir, "nginx.pid")):
            if self.ngx.proc.poll() is not None or time.monotonic() > end:
                raise SystemExit("nginx did not start:\n" +
                                 self.ngx.error_log())
            time.sleep(0.05)

    def close(self):
        self.ngx.close()


def have_nginx():
    return bool(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"))


def one(server, row, origin):
    """(failed, seconds) of one run of a row."""
    try:
        bad, took = row(server.port, origin)
    except Exception as e:  # noqa: BLE001  (a run that breaks has failed)
        bad, took = [repr(e)], None
    if bad:
        print("  failed: %s" % "; ".join(bad)[:300], flush=True)
    return bool(bad), took if took is not None else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--runs", type=int, default=5)
    ap.add_argument("--build", action="append")
    ap.add_argument("--short", action="store_true")
    a = ap.parse_args()
    if a.short or os.environ.get("BENCH_SHORT") == "1":
        a.runs = 1
    builds = a.build or [os.environ.get("QUORLAN_BINARY_DIR",
                                        os.path.join(SRC, "build"))]
    names = [os.path.basename(os.path.normpath(b)) for b in builds]
    if len(set(names)) < len(names):
        names = builds
    servers = list(zip(names, builds))
    if have_nginx():
        servers.append(("nginx", None))
    else:
        print("nginx is not installed: quorland's rows alone")
    root = tempfile.mkdtemp(prefix="h2-clients-")
    hc.write_files(root)
    times = {}
    try:
        for run in range(a.runs):
            for name, build in servers:
                origin = hc.Origin()
                srv = None
                try:
                    srv = (Nginx(root, origin) if build is None else
                           Quorland(build, origin))
                    for what, row in hc.ROWS:
                        # nginx's origin sees no GETs: the files are its
                        # own; the bodies are checked at the origin alike
                        failed, took = one(srv, row, origin)
                        times.setdefault((name, what), []).append(
                            (failed, took))
                        print("run %d %-10s %-42s %s %.3f s" % (
                            run + 1, name, what,
                            "FAILED" if failed else "ok", took), flush=True)
                    for what, size, rtt in hc.RELAY_ROWS:
                        protos = [("h2", hc.relay_upload_h2)]
                        if build is not None:
                            protos.append(("h1", hc.relay_upload_h1))
                        for proto, fn in protos:
                            failed, took = one(srv, lambda p, o: fn(
                                p, o, size, rtt)[:2], origin)
                            times.setdefault((name, proto + " " + what),
                                             []).append((failed, took))
                            print("run %d %-10s %-42s %s %.3f s" % (
                                run + 1, name, proto + " relay " + what,
                                "FAILED" if failed else "ok", took),
                                flush=True)
                finally:
                    if srv is not None:
                        srv.close()
                    origin.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def med(name, what):
        r = times.get((name, what), [])
        t = [x[1] for x in r if x[1] == x[1]]
        return (statistics.median(t) if t else float("nan"),
                sum(x[0] for x in r), len(r))

    print("\nmedian seconds to the answer that counts (failed runs of "
          "runs), %d runs" % a.runs)
    head = "| row | " + " | ".join(n for n, _ in servers)
    if have_nginx():
        head += " | " + " | ".join("%s / nginx" % n for n, b in servers
                                   if b is not None)
    print(head + " |")
    print("|---" * (head.count("|")) + "|")
    for what, _ in hc.ROWS:
        cells = []
        for name, _ in servers:
            m, f, n = med(name, what)
            cells.append("%.3f (%d of %d)" % (m, f, n))
        if have_nginx():
            ng = med("nginx", what)[0]
            for name, b in servers:
                if b is not None:
                    cells.append("%.1f" % (med(name, what)[0] / ng))
        print("| %s | %s |" % (what, " | ".join(cells)))

    print("\nuploads through the relay (100 Mbit/s): median seconds "
          "(failed runs of runs)")
    head = "| upload | " + " | ".join(
        "%s h2 | %s h1 | h2 / h1" % (n, n) for n, b in servers
        if b is not None)
    if have_nginx():
        head += " | nginx h2"
    print(head + " |")
    print("|---" * (head.count("|")) + "|")
    for what, _, _ in hc.RELAY_ROWS:
        cells = []
        for name, b in servers:
            if b is None:
                continue
            m2, f2, n2 = med(name, "h2 " + what)
            m1, f1, n1 = med(name, "h1 " + what)
            cells += ["%.3f (%d of %d)" % (m2, f2, n2),
                      "%.3f (%d of %d)" % (m1, f1, n1), "%.2f" % (m2 / m1)]
        if have_nginx():
            m, f, n = med("nginx", "h2 " + what)
            cells.append("%.3f (%d of %d)" % (m, f, n))
        print("| %s | %s |" % (what, " | ".join(cells)))


if __name__ == "__main__":
    main()
