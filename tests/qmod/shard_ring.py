#!/usr/bin/env python3
"""The shard director's ring and lookup, built with hashlib alone: the
oracle the module's ring is held against.

  shard_ring.py --idents a,b,c [--weights 1,1,1] [--replicas 67]
                [--keys K,K...] [--points]
      prints the ring (--points: "POINT HOST" per line, in ring order) and
      the host of each key ("KEY HOST").
  shard_ring.py --check DRIVER
      runs DRIVER (the module's side) for a few tables and compares its
      ring and the hosts it picks for 1000 keys per table; exits 1 on any
      difference.
"""
import argparse
import hashlib
import subprocess
import sys

U32 = 4294967295


def hash32(*pieces):
    """SHA-256 over the non-empty pieces, last four bytes little-endian."""
    h = hashlib.sha256()
    for p in pieces:
        if p:
            h.update(p.encode())
    return int.from_bytes(h.digest()[-4:], "little")


def build_ring(idents, weights, replicas):
    """Points in table order, then sorted by (point, host)."""
    n = len(idents)
    cap = 4294967294 // n
    ring = []
    for host, (ident, w) in enumerate(zip(idents, weights)):
        pts = w * replicas
        count = U32 if pts > U32 else int(pts)
        for j in range(min(count, cap)):
            ring.append((hash32(ident, "%d" % j), host))
    ring.sort()
    return ring


def lookup(ring, key):
    """The binary search as the text gives it: a key above the last point
    stays on the last point."""
    n = len(ring)
    low, high = 0, n
    while True:
        i = (low + high) // 2
        if ring[i][0] == key:
            return i
        if i == n - 1:
            return n - 1
        if ring[i][0] < key <= ring[i + 1][0]:
            return i + 1
        if ring[i][0] > key:
            if i == 0:
                return 0
            high = i
        else:
            low = i


def test_keys(ring, count=1000):
    """0, 2^32-1, every point and its neighbours, then more spread keys."""
    keys = [0, U32]
    for p, _ in ring:
        keys += [max(p - 1, 0), p, min(p + 1, U32)]
    j = 0
    while len(keys) < count:
        keys.append(hash32("spread", "%d" % j))
        j += 1
    return keys[:count]


TABLES = [
    # idents, weights, replicas, named (identity is the backend's name)
    (["a", "b", "c"], [1, 1, 1], 67, False),
    (["a", "b", "c"], [1, 1, 1], 67, True),
    (["alpha", "beta", "gamma", "delta"], [1, 2, 3, 1], 20, False),
    (["x", "y"], [1, 1], 1, False),
]


def check(driver):
    bad = 0
    for idents, weights, replicas, named in TABLES:
        ring = build_ring(idents, weights, replicas)
        keys = test_keys(ring)
        cmd = [driver, ",".join(idents), ",".join(map(str, weights)),
               str(replicas), "named" if named else "ident"]
        out = subprocess.run(cmd, input="\n".join(map(str, keys)) + "\n",
                             capture_output=True, text=True, timeout=300)
        name = "%s w=%s x%d%s" % (",".join(idents),
                                  ",".join(map(str, weights)), replicas,
                                  " named" if named else "")
        if out.returncode != 0:
            print("FAIL %s: driver exited %d: %s" % (name, out.returncode,
                                                      out.stderr))
            bad += 1
            continue
        got_ring, got_keys = [], {}
        for line in out.stdout.splitlines():
            f = line.split()
            if f[0] == "POINT":
                got_ring.append((int(f[1], 16), int(f[2])))
            elif f[0] == "KEY":
                got_keys[int(f[1])] = f[2]
        if got_ring != ring:
            print("FAIL %s: ring differs (%d points here, %d from the "
                  "module)" % (name, len(ring), len(got_ring)))
            bad += 1
        differ = 0
        for k in keys:
            want = idents[ring[lookup(ring, k)][1]]
            if got_keys.get(k) != want:
                differ += 1
                if differ <= 5:
                    print("  key %d: module %s, oracle %s"
                          % (k, got_keys.get(k), want))
        print("%s: ring of %d points %s; %d keys compared, %d differing"
              % (name, len(ring), "equal" if got_ring == ring else
                 "DIFFERS", len(keys), differ))
        bad += differ != 0
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--idents")
    ap.add_argument("--weights")
    ap.add_argument("--replicas", type=int, default=67)
    ap.add_argument("--keys", default="")
    ap.add_argument("--points", action="store_true")
    ap.add_argument("--check", metavar="DRIVER")
    a = ap.parse_args()
    if a.check:
        sys.exit(check(a.check))
    if not a.idents:
        ap.error("--idents or --check is required")
    idents = a.idents.split(",")
    weights = ([float(w) for w in a.weights.split(",")] if a.weights
               else [1] * len(idents))
    if len(weights) != len(idents):
        ap.error("one weight per ident")
    ring = build_ring(idents, weights, a.replicas)
    if a.points:
        for p, h in ring:
            print("%d %s" % (p, idents[h]))
    for k in filter(None, a.keys.split(",")):
        key = int(k, 0)
        if not 0 <= key <= U32:
            ap.error("key %s out of range" % k)
        print("%d %s" % (key, idents[ring[lookup(ring, key)][1]]))


if __name__ == "__main__":
    main()
