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


def escaped(p):
    """Text as the tools print it for a terminal: printable ASCII, tabs and
    whole UTF-8 characters but the C1 controls as they are (Python's strict
    decoder takes exactly RFC 3629's sequences), every other byte "\\xHH"."""
    out, i = [], 0
    while i < len(p):
        c = p[i]
        if 0x20 <= c < 0x7f or c == 9:
            out.append(chr(c))
            i += 1
            continue
        n = 2 if c < 0xe0 else 3 if c < 0xf0 else 4
        try:
            ch = p[i:i + n].decode("utf-8") if c >= 0xc2 else ""
        except UnicodeDecodeError:
            ch = ""
        if len(ch) == 1 and not 0x80 <= ord(ch) <= 0x9f:
            out.append(ch)
            i += n
            continue
        out.append("\\x%02x" % c)
        i += 1
    return "".join(out)


def render(rec, tags):
    """A record as the library's long form prints it, from the oracle's
    reading of the ring."""
    name, flags = tags.get(rec.tag, ("", 0))
    p = rec.payload
    if flags & 0x2:
        body = '"' + "".join(chr(b) if 0x20 <= b <= 0x7e else "%%%02x" % b
                             for b in p) + '"'
    elif flags & 0x4:
        body = "[" + p.hex() + "]"
    else:
        body = escaped(p.split(b"\0", 1)[0])
    return "%10d %-14s %c %s" % (rec.ident, name, rec.kind, body)


def listen_port(m):
    st, body = m.cmd("debug.listen_address")
    parts = body.split()
    check(st == 200 and len(parts) == 3 and parts[2].isdigit(),
          "debug.listen_address %d %r" % (st, body))
    return int(parts[2])


def log_records(m):
    """qapi_dump's raw log and the oracle's agree record for record."""
    tags = w.qsm_reader.load_tags()

    def same():
        a = qapi(m, "log", "-d")
        with w.qsm_reader.Instance(m.T) as inst:
            b = [render(r, tags) for r in w.qsm_reader.read_log(inst)]
        c = qapi(m, "log", "-d")
        if a != c:
            return False, "log still moving"
        # Payloads may hold line ends: compare the whole texts.
        return "\n".join(a) == "\n".join(b + ["status -1"]), \
            "qapi_dump %r\noracle %r" % (a[-5:], b[-5:])
    settled(same, "log records")


def request_query(m):
    port = listen_port(m)
    for path in ("/x", "/y"):
        p = subprocess.run(["curl", "-s", "-m", "20",
                            "http://127.0.0.1:%d%s" % (port, path)],
                           capture_output=True, timeout=60)
        check(p.returncode == 0, "curl %s: %d" % (path, p.returncode))

    def one_set():
        out = qapi(m, "log", "-d", "-g", "request", "-q",
                   'ReqURL eq "/x"')
        # The request's own set; its fetch is a set within it ("**").
        heads = [ln for ln in out if ln.startswith("* ")]
        body = [ln for ln in out if ln.startswith("- ")]
        ok = len(heads) == 1 and heads[0].startswith(
            "*   << Request  >> ") and \
            body[:1] and body[0].startswith("-   Begin ") and \
            body[-1].startswith("-   End ") and \
            "-   ReqURL         /x" in body and \
            "-   ReqURL         /y" not in body and \
            out[-1] == "status -1"
        return ok, "%r" % out
    settled(one_set, "one request set for /x")


def withdrawn(m):
    """A following reader sees -2 once the worker is gone."""
    p = subprocess.Popen([QAPI, "-n", m.T, "log"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        first = p.stdout.readline()
        check(first != "", "the follower prints the log")
        pid = m.worker_pid()
        check(pid is not None, "worker pid")
        if pid is not None:
            os.kill(pid, 9)
        out, err = p.communicate(timeout=120)
        last = out.splitlines()[-1:] or [""]
        check(last[0] == "status -2", "follower ended with %r (%s)" %
              (last[0], err))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    m = w.Manager()
    try:
        # The manager alone, then with its worker.
        segments(m)
        counters(m, False)
        check(m.cmd("start") == (200, ""), "start")
        segments(m)
        counters(m, True)
        request_query(m)
        log_records(m)
        withdrawn(m)
        m.close()
    finally:
        m.cleanup()
    w.finish()


if __name__ == "__main__":
    main()
