#!/usr/bin/env python3
"""What a worker index below both bounds costs root's tools, against a
baseline build, in the same run.

    bench/tools_index.py BUILD_DIR BASE_DIR

An instance's working directory is laid out as the manager and the
worker publish it (no daemon runs): the manager's index with one
segment, and a worker index of the shapes below, each a first reading
for the tool. For each shape and build, `quorlanstat -n DIR -1` (which
reads both indexes and every counter segment they name) and
`quorlanlog -n DIR -d` (which reads them and an empty log) are
timed, each once (the baseline takes minutes).

    entries+removals  N entries and N - 100 removals that match none
    clusters          N / 3 clusters of one member each, each removed

Printed: each tool's wall-clock seconds for either build, and the
baseline's time over this build's. (No resident size: a child's peak
counts what this interpreter held when it forked.)

Environment: IDX_N (50000: the 99,900 lines of the shape that was
reported), IDX_LIMIT (seconds a run may take, 600). BENCH_SHORT=1 only
shows that the script still runs to its table: 2000 unless IDX_N says
otherwise.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

N = int(os.environ.get("IDX_N", "2000" if os.environ.get("BENCH_SHORT")
                       else "50000"))
LIMIT = float(os.environ.get("IDX_LIMIT", "600"))


def shapes(n):
    c = n // 3
    return [
        ("entries+removals",
         ["+ _.Stat.%07d 0 4096 Stat W%07d" % (i, i) for i in range(n)] +
         ["- _.Stat.%07d 0 4096 Stat X%07d" % (i, i)
          for i in range(n - 100)]),
        ("clusters",
         ["+ _.Cl.%07d 0 8192" % i for i in range(c)] +
         ["+ _.Cl.%07d 4096 4096 Stat W%07d" % (i, i) for i in range(c)] +
         ["- _.Cl.%07d 0 8192" % i for i in range(c)]),
    ]


def workdir(lines):
    d = tempfile.mkdtemp(prefix="bench-idx.")
    for s in ("_.qsm_mgt", "_.qsm_child"):
        os.mkdir(os.path.join(d, s))
    with open(os.path.join(d, "_.qsm_mgt", "_.arg"), "wb") as f:
        f.write(b"bench\0")
    with open(os.path.join(d, "_.qsm_mgt", "_.index"), "w") as f:
        f.write("# 1 1\n+ _.arg 0 6 Arg -i\n")
    # An empty log: a ring of 8 segments of 256 words, its end marker
    # first.
    ring = struct.pack("<I", 0xfe454545) + bytes(4 * (8 * 256 - 1))
    log = b"QSLHEAD2" + struct.pack("<qII8q", 256, 0xfffffff8, 0,
                                    *([0] + [-1] * 7)) + ring
    with open(os.path.join(d, "_.qsm_child", "_.Log.0"), "wb") as f:
        f.write(log)
    with open(os.path.join(d, "_.qsm_child", "_.index"), "w") as f:
        f.write("# 2 2\n+ _.Log.0 0 %d Log Log\n" % len(log) +
                "".join(ln + "\n" for ln in lines))
    return d


def timed(argv):
    """Seconds, or None past LIMIT."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        p.wait(LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None
    return time.monotonic() - t0


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    builds = [("this", sys.argv[1]), ("base", sys.argv[2])]
    print("%-17s %-11s %10s %10s %10s" % (
        "shape", "tool", "this s", "base s", "base/this"))
    for name, lines in shapes(N):
        d = workdir(lines)
        try:
            for tool, argv in (
                    ("quorlanstat", ["quorlanstat", "-n", d, "-1"]),
                    ("quorlanlog", ["quorlanlog", "-n", d, "-d"])):
                got = {}
                for which, bld in builds:
                    exe = os.path.join(bld, "bin", argv[0], argv[0])
                    got[which] = timed([exe] + argv[1:])
                t, bt = got["this"], got["base"]
                print("%-17s %-11s %10s %10s %10s" % (
                    name, tool,
                    "%.2f" % t if t is not None else ">%.0f" % LIMIT,
                    "%.2f" % bt if bt is not None else ">%.0f" % LIMIT,
                    "%.0f" % (bt / t) if bt and t else "-"))
        finally:
            shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
