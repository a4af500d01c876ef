#!/usr/bin/env python3
# Byte ranges against nginx as the reference: nginx serves a file holding
# the bytes of the daemon's /len/10000, the daemon (through qd.py) serves
# /len/10000, and for each single range both give the same status,
# Content-Range and body. nginx runs as the shared test origin.
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import e2e_util as u  # noqa: E402

QD = os.path.join(HERE, "..", "lib", "qd.py")
TIMEOUT = 120

# What the daemon's test backend sends for /len/N, written out apart from it.
ALPHABET = b"abcdefghijklmnopqrstuvwxyz\n"
BODY = (ALPHABET * (10000 // len(ALPHABET) + 1))[:10000]

# (what, Range value). The 416 bodies are each server's own error text
# (nginx sends a page, the daemon nothing): only their heads are compared.
RANGES = [
    ("first-last", "bytes=0-499"),
    ("first-last inside", "bytes=4321-5678"),
    ("one byte", "bytes=0-0"),
    ("open end", "bytes=9500-"),
    ("suffix", "bytes=-500"),
    ("suffix longer than the object", "bytes=-20000"),
    ("last byte past the end", "bytes=9990-20000"),
    ("last byte of the object", "bytes=9999-"),
    ("first byte past the end", "bytes=10000-"),
    ("first byte far past the end", "bytes=20000-30000"),
]

def fail(msg):
    sys.stderr.write("range_oracle: %s\n" % msg)
    sys.exit(1)


def get(addr, port, path, rng):
    c = http.client.HTTPConnection(addr, port, timeout=TIMEOUT)
    try:
        hdrs = {"Host": "oracle"}
        if rng is not None:
            hdrs["Range"] = rng
        c.request("GET", path, headers=hdrs)
        r = c.getresponse()
        return r.status, r.getheader("Content-Range"), \
            r.getheader("Content-Length"), r.read()
    finally:
        c.close()


def until_answers(addr, port, path, ngx):
    end = time.monotonic() + TIMEOUT
    while True:
        try:
            return get(addr, port, path, None)
        except OSError:
            pass
        if ngx.proc.poll() is not None:
            fail("nginx exited %d:\n%s" % (ngx.proc.returncode,
                                           ngx.error_log()))
        if time.monotonic() > end:
            fail("nginx does not answer:\n%s" % ngx.error_log())
        time.sleep(0.05)


def main():
    if shutil.which("nginx") is None:
        fail("nginx is not installed (scripts/install-deps.sh installs it)")
    d = tempfile.mkdtemp(prefix="range-oracle-")
    os.chmod(d, 0o755)
    ngx = None
    qd_dir = None
    try:
        with open(os.path.join(d, "obj"), "wb") as f:
            f.write(BODY)
        ngx = u.Nginx(d, "range-oracle-nginx-")
        nport = ngx.port
        st = until_answers("127.0.0.1", nport, "/obj", ngx)
        if st[0] != 200 or st[3] != BODY:
            fail("nginx serves the file as %d, %d bytes" %
                 (st[0], len(st[3])))

        out = subprocess.run([sys.executable, QD, "start"], check=True,
                             stdout=subprocess.PIPE, timeout=TIMEOUT)
        qaddr, qport, qd_dir = out.stdout.decode().split()
        qport = int(qport)
        # The object is fetched once; the ranges are cut from the cache.
        st = get(qaddr, qport, "/len/10000", None)
        if st[0] != 200 or st[3] != BODY:
            fail("the daemon serves /len/10000 as %d, %d bytes" %
                 (st[0], len(st[3])))

        bad = []
        for what, rng in RANGES:
            n = get("127.0.0.1", nport, "/obj", rng)
            q = get(qaddr, qport, "/len/10000", rng)
            if (n[0], n[1]) != (q[0], q[1]):
                bad.append("%s (%s): nginx %d %r, daemon %d %r" %
                           (what, rng, n[0], n[1], q[0], q[1]))
                continue
            if n[0] == 206 and n[3] != q[3]:
                bad.append("%s (%s): bodies differ (%d and %d bytes)" %
                           (what, rng, len(n[3]), len(q[3])))
            if n[0] == 206 and q[2] != str(len(q[3])):
                bad.append("%s (%s): daemon's Content-Length %r for %d "
                           "bytes" % (what, rng, q[2], len(q[3])))
            if n[0] == 416 and (q[3] != b"" or q[2] != "0"):
                bad.append("%s (%s): daemon's 416 carries a body" %
                           (what, rng))
        if bad:
            fail("\n  ".join(["differences:"] + bad))
        print("range_oracle: %d ranges agree" % len(RANGES))
    finally:
        if qd_dir is not None:
            subprocess.run([sys.executable, QD, "stop", qd_dir],
                           timeout=TIMEOUT, check=False)
        if ngx is not None:
            ngx.close()
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
