#!/usr/bin/env python3
"""Memory per idle keep-alive connection.

  idle_mem.py [-n N] [--path P] [--settle S] HOST PORT PID[,PID...]

Opens N connections (default 10000) to HOST:PORT as fast as this one client
can: each connects and sends one request at once, without waiting for its
answer; then every answer is read and the connections are left open, idle.
The resident memory of the server's processes (the sum over the PIDs, from
/proc) is read before and, once the server has settled, after; the
difference divided by N is what one idle connection costs.  Prints one line
of "name value" pairs:

  conns N rss_before_kB B rss_after_kB A bytes_per_conn C
  anon_bytes_per_conn C' threads_before T0 threads_after T1 open_s O

(C' counts only anonymous memory: not the pages of mapped files, such as a
shared-memory log, that the traffic touches for the first time.)

Needs a descriptor limit above N (ulimit -n) for this client and the server.
"""
import argparse
import os
import selectors
import socket
import sys
import time


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit("idle_mem.py: no %s for pid %d" % (key, pid))


def rss_kb(pids, key="VmRSS"):
    return sum(proc_status(p, key) for p in pids)


def threads(pids):
    return sum(proc_status(p, "Threads") for p in pids)


def settled(pids, settle):
    """The RSS once it has stopped moving for `settle` seconds."""
    last = rss_kb(pids)
    end = time.monotonic() + 60
    while True:
        time.sleep(settle)
        now = rss_kb(pids)
        if now == last or time.monotonic() > end:
            return now
        last = now


def read_answers(conns, timeout):
    """Reads one whole answer (head and Content-Length body) on each."""
    sel = selectors.DefaultSelector()
    need = {}
    for s in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        need[s] = b""
    end = time.monotonic() + timeout
    while need:
        if time.monotonic() > end:
            raise SystemExit("idle_mem.py: %d answers missing" % len(need))
        for key, _ in sel.select(1.0):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                raise SystemExit("idle_mem.py: server closed a connection")
            buf = need[s] + data
            head, sep, body = buf.partition(b"\r\n\r\n")
            if sep:
                clen = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        clen = int(value)
                if len(body) >= clen:
                    sel.unregister(s)
                    del need[s]
                    continue
            need[s] = buf
    sel.close()


def main(av):
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--path", default="/len/1024")
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("pids")
    a = ap.parse_args(av)
    pids = [int(p) for p in a.pids.split(",")]
    req = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (a.path, a.host)).encode()

    # One answer first, so what the first request allocates once (a cached
    # object, a loaded program, lazily made tables) is in "before".
    warm = socket.create_connection((a.host, a.port))
    warm.sendall(req)
    read_answers([warm], 60)
    warm.close()

    before = settled(pids, a.settle)
    anon0 = rss_kb(pids, "RssAnon")
    t0 = threads(pids)
    conns = []
    start = time.monotonic()
    for _ in range(a.n):
        s = socket.create_connection((a.host, a.port))
        s.sendall(req)
        conns.append(s)
    opened = time.monotonic() - start
    read_answers(conns, 120)
    after = settled(pids, a.settle)
    anon1 = rss_kb(pids, "RssAnon")
    t1 = threads(pids)
    print("conns %d rss_before_kB %d rss_after_kB %d bytes_per_conn %d "
          "anon_bytes_per_conn %d threads_before %d threads_after %d "
          "open_s %.2f" % (
              a.n, before, after, (after - before) * 1024 // a.n,
              (anon1 - anon0) * 1024 // a.n, t0, t1, opened))
    for s in conns:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
