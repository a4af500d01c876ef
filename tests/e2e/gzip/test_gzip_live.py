#!/usr/bin/env python3
# The gzip filters in a running daemon (gzip.qcl), nginx and Python origins
# behind it: plain bodies compressed as Python's zlib compresses them and
# inflated back with a Content-Length; gzip files and nginx's own
# sync-flushed members stored unchanged and inflated byte-exact for plain
# clients; truncated, corrupt and trailing gzip failing the fetch without
# caching anything while the worker lives on; and a gzip bomb that costs
# only CPU where it is checked, fails the fetch where it would be stored
# inflated, and streams in small pieces to a plain client (the worker's
# growth meanwhile checked as a part of the inflated size).
import http.client
import os
import shutil
import struct
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 120.0
PLAIN = b"".join(b"%d\n" % i for i in range(1, 20001))
BOMB_SIZE = 1 << 30


def python_gzip(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31, 8, 0)
    return c.compress(data) + c.flush()


def program(tmp, port):
    with open(os.path.join(HERE, "gzip.qcl")) as f:
        text = f.read()
    path = os.path.join(tmp, "g.qcl")
    with open(path, "w") as f:
        f.write(text.replace("ORIGIN_PORT", str(port)))
    return path


def get(addr, port, path, gzip_ok, sink=None):
    """(status, headers, body); body None when the stream was cut. With
    a sink, the body goes there piece by piece and its length comes
    back."""
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        hdrs = {"Accept-Encoding": "gzip"} if gzip_ok else \
            {"Accept-Encoding": "identity"}
        c.request("GET", path, headers=hdrs)
        r = c.getresponse()
        h = {k.lower(): v for k, v in r.getheaders()}
        try:
            if sink is None:
                return r.status, h, r.read()
            n = 0
            while True:
                b = r.read(1 << 20)
                if not b:
                    return r.status, h, n
                n += len(b)
                sink(b)
        except (http.client.IncompleteRead, OSError):
            return r.status, h, None
    finally:
        c.close()


def finished_get(addr, port, path):
    """A plain request once the object's fetch has ended: only then is
    its inflated length known (while it streams the answer is chunked)."""
    end = time.monotonic() + WAIT
    while True:
        st, h, b = get(addr, port, path, False)
        if "content-length" in h or time.monotonic() > end:
            return st, h, b
        time.sleep(0.1)


def same(got, want):
    """A body compared without printing it all."""
    if got is None:
        return "cut"
    return (len(got), got == want)


def with_nginx(tmp):
    root = os.path.join(tmp, "html")
    os.makedirs(root)
    # nginx's workers run as another user: they must reach the files.
    os.chmod(tmp, 0o755)
    with open(os.path.join(root, "s.txt"), "wb") as f:
        f.write(PLAIN)
    member = python_gzip(PLAIN)
    with open(os.path.join(root, "z.txt.gz"), "wb") as f:
        f.write(zlib.compress(PLAIN, 9, 31))
    ngx = u.Nginx(root, "gzip-live-nginx-")
    if not ngx.running:
        return
    addr = None
    try:
        addr, port, d = qd.launch(f_arg=program(tmp, ngx.port))
        # do_gzip: stored as Python's zlib writes it, inflated back for
        # a plain client with the stored length.
        st, h, b = get(addr, port, "/s.txt", True)
        u.check_eq("/s.txt gzip'd", (st, h.get("content-encoding"),
                                      same(b, member)),
                   (200, "gzip", same(member, member)))
        st, h, b = finished_get(addr, port, "/s.txt")
        u.check_eq("/s.txt inflated", (st, same(b, PLAIN)),
                   (200, same(PLAIN, PLAIN)))
        u.check_eq("/s.txt length and Vary",
                   (h.get("content-length"), h.get("vary"),
                    h.get("content-encoding")),
                   (str(len(PLAIN)), "Accept-Encoding", None))
        # A gzip file: unchanged, or inflated.
        with open(os.path.join(root, "z.txt.gz"), "rb") as f:
            zfile = f.read()
        st, h, b = get(addr, port, "/z.txt", True)
        u.check_eq("/z.txt as stored", (st, same(b, zfile)),
                   (200, same(zfile, zfile)))
        st, h, b = finished_get(addr, port, "/z.txt")
        u.check_eq("/z.txt inflated", (st, same(b, PLAIN),
                                        h.get("content-length")),
                   (200, same(PLAIN, PLAIN), str(len(PLAIN))))
        # nginx's own members, flushed as it sends them.
        c = http.client.HTTPConnection("127.0.0.1", ngx.port, timeout=WAIT)
        c.request("GET", "/dyn/s.txt", headers={"Accept-Encoding": "gzip",
                                                "Via": "1.1 test"})
        r = c.getresponse()
        dyn = r.read()
        c.close()
        u.check_eq("nginx compresses /dyn/s.txt",
                   (r.getheader("Content-Encoding"),
                    zlib.decompress(dyn, 31) == PLAIN), ("gzip", True))
        st, h, b = get(addr, port, "/dyn/s.txt", True)
        u.check_eq("nginx's member unchanged", (st, same(b, dyn)),
                   (200, same(dyn, dyn)))
        st, h, b = get(addr, port, "/dyn/s.txt", False)
        u.check_eq("nginx's member inflated", (st, same(b, PLAIN)),
                   (200, same(PLAIN, PLAIN)))
        cnt = qd.counters(d)
        u.check(cnt.get("MAIN.n_gzip", 0) >= 1 and
                cnt.get("MAIN.n_test_gunzip", 0) >= 2 and
                cnt.get("MAIN.n_gunzip", 0) >= 3,
                "gzip counters: %r" % {k: v for k, v in cnt.items()
                                       if "gzip" in k})
    finally:
        if addr is not None:
            qd.stop(d)
        ngx.close()


class GzipOrigin(u.Origin):
    """Serves the files of its root; those under /bad/ and /bomb say
    they are gzip."""

    def extra_headers(self, path):
        if path.startswith("/bad/") or path.startswith("/bomb") or \
                path.startswith("/gunzip/"):
            return [("Content-Encoding", "gzip")]
        return []


def rss(pid):
    """Resident bytes of a process."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def bomb_member():
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    zero = bytes(1 << 20)
    parts = [c.compress(zero) for _ in range(BOMB_SIZE >> 20)]
    parts.append(c.flush())
    return b"".join(parts)


def with_python(tmp):
    root = os.path.join(tmp, "py")
    os.makedirs(os.path.join(root, "bad"))
    os.makedirs(os.path.join(root, "gunzip"))
    good = python_gzip(PLAIN)
    bad = {
        "trunc": good[:len(good) // 2],
        "corrupt": good[:10] + b"\xff" + good[11:],
        "crc": good[:-8] + struct.pack("<I", zlib.crc32(PLAIN) ^ 1) +
        good[-4:],
        "junk": good + b"more",
    }
    for n, b in bad.items():
        with open(os.path.join(root, "bad", n), "wb") as f:
            f.write(b)
    bomb = bomb_member()
    for p in ("bomb", os.path.join("gunzip", "bomb")):
        with open(os.path.join(root, p), "wb") as f:
            f.write(bomb)
    o = GzipOrigin(root)
    addr = None
    try:
        addr, port, d = qd.launch(f_arg=program(tmp, o.port),
                                  extra=["-s", "malloc,64m"])
        for n in bad:
            for attempt in (1, 2):
                before = len(o.lines)
                st, h, b = get(addr, port, "/bad/" + n, True)
                u.check(st == 503 or b is None or b != bad[n],
                        "/bad/%s fails (%d, %r bytes)" %
                        (n, st, None if b is None else len(b)))
                # Nothing cached: the origin is asked again.
                u.check_eq("/bad/%s attempt %d reaches the origin" %
                           (n, attempt), len(o.lines), before + 1)
        st, h, b = get(addr, port, "/z-not-there", True)
        u.check_eq("the worker answers after the failures", st, 404)
        # The bomb checked, not stored inflated.
        st, h, b = get(addr, port, "/bomb", True)
        u.check_eq("the bomb as stored", (st, b == bomb), (200, True))
        # Stored inflated into 64 MB: the fetch fails.
        st, h, b = get(addr, port, "/gunzip/bomb", False)
        u.check(st == 503 or b is None or len(b) < BOMB_SIZE,
                "do_gunzip of the bomb fails (%d)" % st)
        st, h, b = get(addr, port, "/bomb", True)
        u.check_eq("the worker answers after the bomb", st, 200)
        # Inflated for a plain client, piece by piece, once the object
        # (nuked by the failed fetch and fetched again) is complete.
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            c = http.client.HTTPConnection(addr, port, timeout=WAIT)
            c.request("HEAD", "/bomb")
            r = c.getresponse()
            r.read()
            c.close()
            if r.getheader("Content-Length") is not None:
                break
            time.sleep(0.1)
        crc = [0]
        # The worker's resident memory, read at every MiB the client
        # takes: the inflated text passes through in buffer-sized pieces,
        # so it grows by a small part of that text at most.
        wpid = qd.worker_pid(d)
        if wpid is None:
            raise SystemExit("no worker in %s" % d)
        base = rss(wpid)
        peak = [base]

        def sink(piece):
            crc[0] = zlib.crc32(piece, crc[0])
            peak[0] = max(peak[0], rss(wpid))
        st, h, n = get(addr, port, "/bomb", False, sink)
        want, zero = 0, bytes(1 << 20)
        for _ in range(BOMB_SIZE >> 20):
            want = zlib.crc32(zero, want)
        u.check_eq("the bomb inflated", (st, n, crc[0],
                                         h.get("content-length")),
                   (200, BOMB_SIZE, want, str(BOMB_SIZE)))
        growth = peak[0] - base
        u.check(growth < BOMB_SIZE // 16,
                "the worker grew by %d bytes (%.4f of the inflated size) "
                "while the bomb streamed" % (growth, growth / BOMB_SIZE))
        print("bomb delivery: worker grew by %d KiB, %.5f of the inflated "
              "size" % (growth >> 10, growth / BOMB_SIZE))
    finally:
        if addr is not None:
            qd.stop(d)
        o.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="gzip-live-")
    os.chmod(tmp, 0o755)
    try:
        with_nginx(tmp)
        with_python(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
