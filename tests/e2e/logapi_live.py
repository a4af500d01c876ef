#!/usr/bin/env python3
# The client library against a running instance, with the test-side reader
# (tests/support/qsm_reader.py) as the independent oracle: both must see the
# same segments and counters.
import os
import subprocess
import sys
import time

import worker_e2e as w
from worker_e2e import check

QAPI = os.path.join(w.BLD, "tests", "support", "qapi_dump")
QSMR = os.path.join(w.SRC, "tests", "support", "qsm_reader.py")


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    check(p.returncode == 0, "%s exit %d: %s" %
          (" ".join(argv), p.returncode, p.stderr.decode()))
    return p.stdout.decode().splitlines()


def qapi(m, *args):
    return run([QAPI, "-n", m.T] + list(args))


def oracle(m, *args):
    return run([sys.executable, QSMR] + list(args) + [m.T])


def oracle_segments(m):
    with w.qsm_reader.Instance(m.T) as inst:
        return [" ".join(x for x in (e.category, e.ident) if x)
                for e in inst.segments()]


def settled(fn, what, tmo=w.TIMEOUT):
    """fn() -> (ok, detail), repeated until ok: the instance may still be
    publishing what its start left to do."""
    end = time.monotonic() + tmo
    while True:
        ok, detail = fn()
        if ok or time.monotonic() > end:
            check(ok, "%s: %s" % (what, detail))
            return ok
        time.sleep(0.1)


def segments(m):
    def same():
        a, b = qapi(m, "segments"), oracle_segments(m)
        return a == b and len(a) > 0, "qapi_dump %r\noracle %r" % (a, b)
    settled(same, "segments")


def counters(m, worker):
    def pairs(lines):
        return [tuple(ln.rsplit(" ", 1)) for ln in lines]

    def same():
        a = pairs(oracle(m, "counters"))
        b = pairs(qapi(m, "counters"))
        c = pairs(oracle(m, "counters"))
        na, nb = [n for n, _ in a], [n for n, _ in b]
        if na != nb or na != [n for n, _ in c]:
            return False, "names differ:\n%r\n%r" % (na, nb)
        # A counter that held still around our read must match it.
        moved = [n for (n, va), (_, vb), (_, vc) in zip(a, b, c)
                 if va == vc and va != vb]
        return not moved, "values differ: %r" % moved
    settled(same, "counters")
    names = [ln.split(" ")[0] for ln in qapi(m, "counters")]
    check("MGT.uptime" in names, "MGT.uptime listed")
    check(("MAIN.uptime" in names) == worker, "MAIN.uptime listed: %r" %
          worker)
    only = [ln.split(" ")[0] for ln in qapi(m, "counters", "-f", "MGT.*")]
    check(only == [n for n in names if n.startswith("MGT.")],
          "filter MGT.*: %r" % only)


def main():
    m = w.Manager()
    try:
        # The manager alone, then with its worker.
        segments(m)
        counters(m, False)
        check(m.cmd("start") == (200, ""), "start")
        segments(m)
        counters(m, True)
        check(m.close() == 0, "manager exit")
    finally:
        m.cleanup()
    w.finish()


if __name__ == "__main__":
    main()
