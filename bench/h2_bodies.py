#!/usr/bin/python3
# What request bodies that stop coming cost, HTTP/2 beside HTTP/1, and the
# upload rate, for one or more builds measured in the same run:
#   h2_bodies.py [-n CONNS] BUILD_DIR...
# For each build it starts its h1demo (feature=+http2, timeout_idle=60 so
# that nothing is reset while it measures) and reads the worker's resident
# memory before and after:
# - CONNS HTTP/2 connections of 100 POST streams to /sum that each send the
#   whole window our SETTINGS advertise, then wait;
# - CONNS HTTP/1 connections that each send a POST to /sum with a
#   Content-Length of 1 MB and 64 KiB of its body, then wait;
# each on an h1demo of its own; and h2load -d with 64 KiB bodies, 10 in
# flight, on 1 and on 8 connections, to the build's quorland in front of
# an h1demo (the bodies passed to the origin's /sum). Run with
# /usr/bin/python3 (Debian's python3-h2). BENCH_SHORT=1: 10 connections
# and 400 uploads, to see that it runs.
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from h1demo_run import H1Demo  # noqa: E402
import qd  # noqa: E402

SETTLE = 3.0
SHORT = os.environ.get("BENCH_SHORT") == "1"
UPLOADS = "400" if SHORT else "4000"


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for ln in f:
            if ln.startswith("VmRSS:"):
                return int(ln.split()[1]) << 10
    return 0


def held(d):
    import qsm_reader as q
    try:
        with q.Instance(d.dir) as inst:
            return q.counters_dict(inst).get("MAIN.h2_rx_held")
    except q.QsmError:
        return None


def h2_conn(port):
    c = w.Conn(port, tmo=60)
    c.send(w.settings())
    f = c.until(lambda f: isinstance(f, hf.SettingsFrame) and
                "ACK" not in f.flags)[-1]
    c.send(w.settings(ack=True))
    win = f.settings.get(hf.SettingsFrame.INITIAL_WINDOW_SIZE, 65535)
    out = []
    for i in range(100):
        sid = 2 * i + 1
        out.append(w.headers(sid, w.request(c.enc, "/sum", "POST")))
        for off in range(0, win, 16384):
            out.append(w.data(sid, b"f" * min(16384, win - off)))
    c.send(*out)
    return c


def h1_conn(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /sum HTTP/1.1\r\nHost: x\r\n"
              b"Content-Length: 1000000\r\n\r\n" + b"f" * 65536)
    return s


def memory(demo, n, opener):
    d = H1Demo(demo, ["feature=+http2", "timeout_idle=60",
                      "thread_pool_max=5000"])
    try:
        base = rss(d.p.pid)
        conns = [opener(d.http) for _ in range(n)]
        time.sleep(SETTLE)
        grown = rss(d.p.pid) - base
        h = held(d)
        for c in conns:
            c.close()
    finally:
        d.close(60)
    return grown, h


def rate(url, conns, body):
    r = subprocess.run(["h2load", "-n", UPLOADS, "-c", str(conns), "-m",
                        "10", "-d", body, url + "/sum"],
                       capture_output=True, text=True, timeout=300)
    m = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", r.stdout)
    ok = re.search(r"(\d+) succeeded, (\d+) failed", r.stdout)
    return (float(m.group(1)) if m else 0.0,
            ok.group(0) if ok else r.stdout[-200:])


def rates(b, demo, body):
    o = H1Demo(demo, [])
    qd.w.QUORLAND = os.path.join(b, "bin", "quorland", "quorland")
    addr, port, d = qd.launch(["-p", "feature=+http2"],
                              b_arg="127.0.0.1:%d" % o.http)
    try:
        url = "http://%s:%d" % (addr, port)
        return rate(url, 1, body), rate(url, 8, body)
    finally:
        qd.stop(d)
        o.close(60)


def main(argv):
    n = 10 if SHORT else 100
    if len(argv) > 2 and argv[1] == "-n":
        n = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 2:
        sys.stderr.write("usage: h2_bodies.py [-n CONNS] BUILD_DIR...\n")
        return 2
    with tempfile.NamedTemporaryFile() as body:
        body.write(os.urandom(65536))
        body.flush()
        for b in argv[1:]:
            demo = os.path.join(b, "tests", "h1demo")
            g2, h = memory(demo, n, h2_conn)
            g1, _ = memory(demo, n, h1_conn)
            r1, r8 = rates(b, demo, body.name)
            print("%s: HTTP/2 %d conns x 100 stalled bodies: %.2f MB/conn "
                  "(MAIN.h2_rx_held %s); HTTP/1 %d slow POSTs: %.3f MB/conn;"
                  " upload 64 KiB -m10: %.0f req/s on 1 conn (%s), %.0f on "
                  "8 (%s)" % (b, n, g2 / n / 1e6, h, n, g1 / n / 1e6,
                              r1[0], r1[1], r8[0], r8[1]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
