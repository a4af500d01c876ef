#!/usr/bin/env python3
# A worker's life under the real manager: start and serve, a panic and the
# restart after it, kill -9 and SIGQUIT, the manager's exit status after
# killed workers; an orderly stop in a fresh run; an extension loaded by
# every worker.
import os
import re
import subprocess
import time

import worker_e2e as w
from worker_e2e import check

RUNNING = (200, "Child in state running")


def curl(port):
    t0 = time.monotonic()
    p = subprocess.run(["curl", "-s", "-m", "20",
                        "http://127.0.0.1:%d/" % port],
                       capture_output=True, timeout=30)
    return p.returncode, time.monotonic() - t0, p.stdout


def start_and_serve(m):
    check(m.cmd("start") == (200, ""), "start")
    check(m.wait_stderr(r"^Child launched OK$"), "Child launched OK")
    check(m.cmd("status") == RUNNING, "status after start")

    st, body = m.cmd("debug.listen_address")
    parts = body.split()
    check(st == 200 and len(parts) == 3 and parts[:2] == ["a0", "127.0.0.1"]
          and parts[2].isdigit() and int(parts[2]) > 0,
          "debug.listen_address %d %r" % (st, body))
    if len(parts) == 3 and parts[2].isdigit():
        rc, dt, out = curl(int(parts[2]))
        check(rc == 0 and out == b"hello\n", "curl exit %d %r" % (rc, out))
        # Well before curl's own limit: not held until something timed out.
        check(dt < 15.0, "curl took %.3f s" % dt)

    # curl is gone before the worker has seen its close: wait for the
    # session's last record rather than read the log once.
    end = time.monotonic() + 10
    while True:
        log = m.worker_log()
        if any(t == "SessClose" for t, _, _ in log) or \
                time.monotonic() > end:
            break
        time.sleep(0.05)
    texts = [(t, x) for t, x, _ in log]
    check(("CLI", "Rd start") in texts, "Rd start in the log")
    check(any(t == "CLI" and x.startswith("Wr 200 ") for t, x in texts),
          "Wr 200 in the log")
    sess = [xid for t, x, xid in log if (t, x) == ("Begin", "sess 0 HTTP/1")]
    check(len(sess) == 1, "one session logged: %r" % sess)
    if sess:
        recs = [(t, x) for t, x, xid in log if xid == sess[0]]
        names = [t for t, _ in recs]
        check("SessOpen" in names, "SessOpen of the session")
        close = [x for t, x in recs if t == "SessClose"]
        check(len(close) == 1 and close[0].split()[0] == "REM_CLOSE",
              "SessClose %r" % close)


def panic(m):
    pid = m.worker_pid()
    listen = m.cmd("debug.listen_address")
    st, body = m.cmd("debug.panic.worker")
    check(st == 400, "debug.panic.worker answers %d %r" % (st, body))
    st, text = m.poll_cmd("panic.show", lambda s, b: s == 200, 5)
    check(st == 200 and text.startswith("Panic at: "),
          "panic.show %d %r" % (st, text[:80]))
    lines = text.split("\n")
    check(len(lines) > 2 and
          lines[1].startswith("Assert error in ccf_panic()"),
          "panic text begins %r" % lines[1:2])
    for head in ("version = ", "ident = ", "Backtrace:", "argv = {",
                 "pthread.self = "):
        check(any(x.startswith(head) for x in lines),
              "a panic line starting %r" % head)
    t0 = time.monotonic()
    got = m.poll_cmd("status", lambda s, b: (s, b) == RUNNING, 2)
    check(got == RUNNING, "status after the panic %r" % (got,))
    new = m.worker_pid()
    check(new is not None and new != pid, "a new worker %r after %r" %
          (new, pid))
    # The listen socket is bound again for the new worker, same address.
    check(m.cmd("debug.listen_address") == listen,
          "listen address after the restart")
    c = m.counters()
    check(c.get("MGT.child_panic") == 1,
          "MGT.child_panic %r" % c.get("MGT.child_panic"))
    check(c.get("MGT.child_died") == 1,
          "MGT.child_died %r" % c.get("MGT.child_died"))


def kills(m):
    died = m.counters().get("MGT.child_died")
    pid = m.worker_pid()
    os.kill(pid, 9)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 2.0:
        new = m.worker_pid()
        if new is not None and new != pid:
            break
        time.sleep(0.05)
    check(new is not None and new != pid, "a new worker after kill -9")
    check(m.cmd("status") == RUNNING, "running after kill -9")
    check(m.counters().get("MGT.child_died") == died + 1,
          "MGT.child_died after kill -9: %r" %
          m.counters().get("MGT.child_died"))

    os.kill(new, 3)
    st, text = m.poll_cmd(
        "panic.show", lambda s, b: "It's time for the big quit" in b, 5)
    check("It's time for the big quit" in text,
          "panic after SIGQUIT %r" % text[:200])
    check(m.poll_cmd("status", lambda s, b: (s, b) == RUNNING, 2) == RUNNING,
          "running after SIGQUIT")

    rc = m.close()
    check(rc == 64, "manager exit status %r (want 64)" % rc)


def orderly_stop():
    m = w.Manager()
    try:
        check(m.cmd("start") == (200, ""), "start (second run)")
        pid = m.worker_pid()
        check(m.cmd("stop") == (200, ""), "stop")
        check(m.cmd("status") == (200, "Child in state stopped"),
              "status after stop")
        rc = m.close()
        err = m.stderr()
        check(re.search(r"said Child dies$", err, re.M),
              "said Child dies in:\n%s" % err)
        check(re.search(r"Child \(%d\) ended$" % pid, err, re.M),
              "Child (%d) ended in:\n%s" % (pid, err))
        check(rc == 0, "manager exit status %r" % rc)
        check(not w.alive(pid), "the worker is gone")
        for d in ("_.qsm_child", "_.qsm_mgt"):
            check(not os.path.exists(os.path.join(m.T, d)),
                  "%s removed" % d)
    finally:
        m.cleanup()


def extension():
    if not check(os.path.exists(w.HELLO), "%s is built" % w.HELLO):
        return
    m = w.Manager(["-E", w.HELLO])
    try:
        check(m.cmd("start") == (200, ""), "start with -E")
        check(m.wait_stderr(r"said Loaded -E qext_cache/libqext_hello\.so,"
                            r"[a-z]{8}\.so$"),
              "Loaded -E in:\n%s" % m.stderr())
        check(m.close() == 0, "manager with -E ends with 0")
    finally:
        m.cleanup()


def main():
    m = w.Manager()
    try:
        start_and_serve(m)
        panic(m)
        kills(m)
    finally:
        m.cleanup()
    orderly_stop()
    extension()
    w.finish()


if __name__ == "__main__":
    main()
