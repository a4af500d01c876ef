# Backend fetches through the daemon with the serving program and its
# canned director (qd.py): fifty clients on one slow URL share one fetch
# and get the same bytes, the director is listed as text and JSON, and a
# director forced sick makes fetches fail with 503.
import hashlib
import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

ALPHA = b"abcdefghijklmnopqrstuvwxyz\n"
N = 50
LEN = 100000


def alpha(n):
    return (ALPHA * (n // len(ALPHA) + 1))[:n]


def get(addr, port, path):
    c = http.client.HTTPConnection(addr, port, timeout=120)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def coalesce(addr, port, d):
    results = [None] * N

    def one(i):
        try:
            results[i] = get(addr, port, "/slow/%d" % LEN)
        except OSError as e:
            results[i] = (0, repr(e).encode())

    threads = [threading.Thread(target=one, args=(i,)) for i in range(N)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    want = hashlib.sha256(alpha(LEN)).hexdigest()
    got = {(st, hashlib.sha256(b).hexdigest()) for st, b in results}
    u.check_eq("one body for all", got, {(200, want)})
    # Worker threads publish their counters when they flush them: wait for
    # the expected values (a generous cap), then compare.
    end = time.monotonic() + 120
    while True:
        c = qd.counters(d)
        if (c.get("MAIN.s_fetch"), c.get("MAIN.cache_hit")) == (1, N - 1) \
                or time.monotonic() > end:
            break
        time.sleep(0.1)
    u.check_eq("one fetch", c.get("MAIN.s_fetch"), 1)
    u.check_eq("the others hit", c.get("MAIN.cache_hit"), N - 1)
    if (c.get("MAIN.s_fetch"), c.get("MAIN.cache_hit")) != (1, N - 1):
        print("counters:", {k: v for k, v in sorted(c.items())
                            if k.startswith("MAIN.") and v})


def listing(d):
    st, body = qd.cli(d, "backend.list")
    u.check_eq("backend.list status", st, 200)
    lines = body.split("\n")
    u.check_eq("columns", lines[0].split(),
               ["Backend", "name", "Admin", "Probe", "Health", "Last",
                "change"])
    rows = [ln.split() for ln in lines[1:] if ln.strip()]
    canned = [r for r in rows if r[0].endswith(".canned")]
    u.check_eq("one canned director", len(canned), 1)
    if canned:
        u.check_eq("its row", canned[0][1:4], ["probe", "0/0", "healthy"])
    st, body = qd.cli(d, "backend.list -j")
    u.check_eq("backend.list -j status", st, 200)
    j = json.loads(body)
    u.check_eq("JSON version", j[0], 3)
    names = [k for k in j[3] if k.endswith(".canned")]
    u.check_eq("JSON row", len(names), 1)


def health(addr, port, d):
    st, _ = qd.cli(d, "backend.set_health * sick")
    u.check_eq("set sick", st, 200)
    u.check_eq("sick: 503", get(addr, port, "/len/5")[0], 503)
    st, body = qd.cli(d, "backend.set_health * maybe")
    u.check_eq("bad state", (st, body.strip()), (106, "Invalid state maybe"))
    st, _ = qd.cli(d, "backend.set_health * auto")
    u.check_eq("set auto", st, 200)
    u.check_eq("auto again: 200", get(addr, port, "/len/6?again"),
               (200, alpha(6)))


def main():
    addr, port, d = qd.launch()
    try:
        coalesce(addr, port, d)
        listing(d)
        health(addr, port, d)
    finally:
        qd.stop(d)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
