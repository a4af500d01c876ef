#!/usr/bin/env python3
# The manager's commands about its worker (status, start, stop, pid,
# panic.show and panic.clear, plain and JSON), what a worker inherits of the
# manager's descriptors, the ping timer, the worker's transaction ids, and
# launches that fail: an extension that does not load, a wrong greeting, a
# worker that greets too late.
import json
import os
import re
import signal
import socket
import time

import worker_e2e as w
from worker_e2e import check

NO_PANIC = (300, "Child has not panicked or panic has been cleared")
# The sanitizer the build uses, if any (from CMake).
SANITIZE = os.environ.get("QUORLAN_SANITIZE", "")
IDENT = (1 << 51) - 1


def jparse(what, body):
    try:
        return json.loads(body)
    except ValueError as e:
        check(False, "%s is not JSON (%s): %r" % (what, e, body))
        return None


def json_reply(m, line):
    st, body = m.cmd(line)
    check(st == 200, "%s status %d %r" % (line, st, body))
    j = jparse(line, body)
    ok = isinstance(j, list) and len(j) == 4 and j[0] == 2 and \
        j[1] == line.split() and isinstance(j[2], (int, float))
    check(ok, "%s head %r" % (line, j))
    return j[3] if ok else None


def commands(m):
    """Replies without a worker, with one, and after its panic."""
    mpid = m.proc.pid
    check(m.cmd("status") == (200, "Child in state stopped"), "status")
    check(json_reply(m, "status -j") == "stopped", "status -j stopped")
    check(m.cmd("stop") == (300, "Child in state stopped"), "stop stopped")
    check(m.cmd("pid") == (200, "Master: %10d\n" % mpid), "pid alone")
    check(json_reply(m, "pid -j") == {"master": mpid}, "pid -j alone")
    check(m.cmd("panic.show") == NO_PANIC, "panic.show without panic")
    check(m.cmd("panic.show -j") == NO_PANIC, "panic.show -j without")
    check(m.cmd("panic.clear") == (300, "No panic to clear"),
          "panic.clear without panic")
    check(m.cmd("panic.clear -x") == (106, 'Unknown parameter "-x".'),
          "panic.clear -x")
    check(m.cmd("panic.clear -z") == (200, ""), "panic.clear -z without")

    check(m.cmd("start") == (200, ""), "start")
    check(m.cmd("start") == (300, "Child in state running"),
          "start while running")
    wpid = m.worker_pid()
    check(m.cmd("pid") == (200, "Master: %10d\nWorker: %10d\n" %
                           (mpid, wpid)), "pid with worker")
    check(json_reply(m, "pid -j") == {"master": mpid, "worker": wpid},
          "pid -j with worker")
    check(json_reply(m, "status -j") == "running", "status -j running")

    m.cmd("debug.panic.worker")
    st, plain = m.poll_cmd("panic.show", lambda s, b: s == 200, 5)
    check(st == 200 and plain.startswith("Panic at: "), "panic.show")
    check(plain.endswith("\n"), "panic.show ends in a newline")
    # The dumps the modules registered at start-up close the report, the
    # loaded modules before the thread pools.
    tail = plain[plain.find("\nthr.worker = "):]
    check(0 < tail.find("\nqmods = {\n") < tail.find("\npools = {\n"),
          "panic.show closes with the modules, then the pools")
    text = json_reply(m, "panic.show -j")
    check(text is not None and text + "\n" == plain,
          "panic.show -j carries the same text")
    check(m.counters().get("MGT.child_panic") == 1, "MGT.child_panic 1")
    # A plain clear keeps the counter; -z zeroes it.
    check(m.cmd("panic.clear") == (200, ""), "panic.clear")
    check(m.cmd("panic.show") == NO_PANIC, "panic.show after clear")
    check(m.counters().get("MGT.child_panic") == 1, "counter kept")
    check(m.cmd("panic.clear -z") == (200, ""), "panic.clear -z")
    check(m.counters().get("MGT.child_panic") == 0, "MGT.child_panic 0")
    check(m.poll_cmd("status", lambda s, b: b.endswith("running"), 2) ==
          (200, "Child in state running"), "running again")


def proc_fds(pid):
    d = "/proc/%d/fd" % pid
    out = {}
    for n in os.listdir(d):
        try:
            out[int(n)] = os.readlink(os.path.join(d, n))
        except FileNotFoundError:
            pass
    return out


def listen_inode(port):
    for f in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(f) as fh:
            for line in fh.readlines()[1:]:
                x = line.split()
                if x[3] == "0A" and int(x[1].split(":")[1], 16) == port:
                    return "socket:[%s]" % x[9]
    return None


def descriptors():
    """Only what the manager marked reaches the worker; everything else it
    had open shows there as /dev/null: pid files, the manager's segment
    directory, the CLI listeners."""
    extra_pid = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                             "worker-e2e-%d.pid" % os.getpid())
    m = w.Manager(["-T", "127.0.0.1:0", "-T", "127.0.0.1:0",
                   "-P", extra_pid])
    try:
        check(m.cmd("start") == (200, ""), "start")
        st, body = m.cmd("debug.listen_address")
        port = int(body.split()[2]) if st == 200 else 0
        mfds = proc_fds(m.proc.pid)
        wfds = proc_fds(m.worker_pid())
        pidfiles = [n for n, t in mfds.items() if t.endswith(".pid")]
        check(len(pidfiles) == 2, "two pid files open %r" % mfds)
        for n in pidfiles:
            check(wfds.get(n) == "/dev/null",
                  "pid file fd %d in the worker: %r" % (n, wfds.get(n)))
        shared = set(t for n, t in wfds.items()
                     if n > 2 and mfds.get(n) == t and t != "/dev/null")
        want = {os.path.join(m.T, "_.qsm_child"), listen_inode(port)}
        check(shared == want, "the worker shares %r, want %r" %
              (shared, want))
        # Every number the manager had open stays taken in the worker.
        for n in mfds:
            check(n in wfds, "fd %d (%s) missing in the worker" %
                  (n, mfds[n]))
        check(m.close() == 0, "manager exit %r" % m.rc)
        check(not os.path.exists(extra_pid), "-P file removed")
    finally:
        m.cleanup()
        if os.path.exists(extra_pid):
            os.unlink(extra_pid)


def pings():
    """ping_interval 0: no ping timer; 1: a ping a second."""
    counts = {}
    for iv in (0, 1):
        m = w.Manager(["-p", "ping_interval=%d" % iv])
        try:
            check(m.cmd("start") == (200, ""), "start ping_interval=%d" % iv)
            time.sleep(2.6)
            log = m.worker_log()
            counts[iv] = sum(1 for t, x, _ in log if (t, x) == ("CLI",
                             "Rd ping"))
            if iv:
                check(any(t == "CLI" and re.match(r"Wr 200 \d+ PONG \d+ 1\.0",
                          x) for t, x, _ in log), "PONG in the log")
        finally:
            m.cleanup()
    check(counts.get(0) == 0, "pings with ping_interval=0: %r" % counts)
    check(counts.get(1, 0) >= 2, "pings with ping_interval=1: %r" % counts)


def silent_worker():
    """A worker that stops answering pings is sent SIGQUIT; once it can act
    on it, it reports the quit and a new worker takes its place."""
    # Starts (the first and the one after the kill) get a long time-out,
    # however slow a loaded machine is; only a running worker's silence is
    # given one second.
    m = w.Manager(["-p", "ping_interval=1", "-p", "startup_timeout=60"])
    try:
        check(m.cmd("start") == (200, ""), "start")
        check(m.cmd("param.set cli_timeout 1")[0] == 200, "cli_timeout")
        pid = m.worker_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            check(m.wait_stderr(r"^Error: Unexpected reply from ping: 400 ",
                                8), "the failed ping logged")
            check(m.wait_stderr(r"^Error: Child \(%d\) not responding to "
                                r"CLI, killed it\.$" % pid, 8),
                  "the silent worker killed")
        finally:
            os.kill(pid, signal.SIGCONT)
        st, text = m.poll_cmd("panic.show", lambda s, b: s == 200, 5)
        check("It's time for the big quit" in text,
              "the quit reported %r" % text[:200])
        check(m.poll_cmd("status", lambda s, b: m.worker_pid() not in
                         (None, pid), 5) == (200, "Child in state running"),
              "a new worker")
        check(m.close() == 64, "exit %r" % m.rc)
    finally:
        m.cleanup()


def stopped_worker():
    """A worker that cannot act on its quit (here: stopped for good) is
    killed outright after a while, and a new worker takes its place."""
    # Starts (the first and the one after the kill) get a long time-out,
    # however slow a loaded machine is; only a running worker's silence is
    # given one second.
    m = w.Manager(["-p", "ping_interval=1", "-p", "startup_timeout=60"])
    try:
        check(m.cmd("start") == (200, ""), "start")
        check(m.cmd("param.set cli_timeout 1")[0] == 200, "cli_timeout")
        pid = m.worker_pid()
        os.kill(pid, signal.SIGSTOP)
        check(m.wait_stderr(r"^Error: Child \(%d\) not responding to "
                            r"CLI, killed it\.$" % pid, 8),
              "the silent worker quit")
        check(m.wait_stderr(r"^Error: Child \(%d\) not responding to "
                            r"CLI nor quitting, killed it with SIGKILL\.$"
                            % pid, 15),
              "the stopped worker killed")
        check(m.poll_cmd("status", lambda s, b: m.worker_pid() not in
                         (None, pid), 10) == (200, "Child in state running"),
              "a new worker")
        check(m.close() == 64, "exit %r" % m.rc)
    finally:
        m.cleanup()


def xids():
    """debug.xid and the ids sessions get from it."""
    m = w.Manager()
    try:
        check(m.cmd("start") == (200, ""), "start")
        port = int(m.cmd("debug.listen_address")[1].split()[2])

        def next_session():
            n = len(sessions())
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.close()
            end = time.monotonic() + 5
            while time.monotonic() < end:
                got = sessions()
                if len(got) > n:
                    return got[-1]
                time.sleep(0.05)
            check(False, "no new session logged")
            return None

        def sessions():
            return [x & IDENT for t, s, x in m.worker_log()
                    if (t, s) == ("Begin", "sess 0 HTTP/1")]

        check(m.cmd("debug.xid") == (200, "XID is 1 chunk 32768"),
              "fresh debug.xid")
        check(m.cmd("debug.xid 1000 1") == (200, "XID is 1000 chunk 1"),
              "debug.xid 1000 1")
        check(next_session() == 1000, "session after 1000")
        check(m.cmd("debug.xid") == (200, "XID is 1001 chunk 1"),
              "debug.xid after the refill")
        check(next_session() == 1001, "single ids after chunk 1")
        check(m.cmd("debug.xid 999999999999998 1") ==
              (200, "XID is 999999999999998 chunk 1"), "debug.xid near max")
        check(next_session() == 999999999999998, "the last id")
        check(next_session() == 1, "wrapped to 1")
        check(m.cmd("debug.xid") == (200, "XID is 2 chunk 1"),
              "debug.xid after wrap")
        check(m.cmd("debug.xid 0x10 0") == (200, "XID is 16 chunk 1"),
              "debug.xid 0x10 0")
        check(m.cmd("debug.xid 0") == (200, "XID is 1 chunk 1"),
              "debug.xid 0")
    finally:
        m.cleanup()


def shutdown_delay():
    """debug.shutdown.delay holds the worker's shut-down back after its
    channel closes; a text that is no duration means no delay."""
    # The delay is long enough that a loaded machine's slowness cannot
    # pass for it.
    for arg, lo, hi in (("20s", 19.9, 120.0), ("junk", 0.0, 10.0)):
        m = w.Manager()
        try:
            check(m.cmd("start") == (200, ""), "start")
            check(m.cmd("debug.shutdown.delay " + arg) == (200, ""),
                  "debug.shutdown.delay " + arg)
            check(m.cmd("debug.srandom 7") == (200, ""), "debug.srandom")
            t0 = time.monotonic()
            check(m.cmd("stop") == (200, ""), "stop")
            dt = time.monotonic() - t0
            check(lo <= dt < hi, "stop after delay %s took %.2f s" %
                  (arg, dt))
            check(m.wait_stderr(r"said Child dies$"), "Child dies")
            check(m.close() == 0, "exit %r" % m.rc)
        finally:
            m.cleanup()


def no_program():
    """The daemon itself has no program to run yet: start is refused with
    the program manager's reason."""
    m = w.Manager(["-f", ""], program=())
    try:
        check(m.cmd("start") == (300, "No QCL loaded"), "start without QCL")
        check(m.cmd("status") == (200, "Child in state stopped"),
              "stopped without QCL")
        check(m.close() == 0, "exit without QCL %r" % m.rc)
    finally:
        m.cleanup()


def qtc_mode():
    """With the qtc_mode debug bit the worker's segment directory outlives
    the worker, and both outlive the manager."""
    m = w.Manager(["-p", "debug=+qtc_mode"])
    try:
        check(m.cmd("start") == (200, ""), "start")
        check(m.cmd("stop") == (200, ""), "stop")
        check(os.path.isdir(os.path.join(m.T, "_.qsm_child")),
              "_.qsm_child kept after the worker")
        check(m.close() == 0, "exit %r" % m.rc)
        for d in ("_.qsm_child", "_.qsm_mgt"):
            check(os.path.isdir(os.path.join(m.T, d)),
                  "%s kept after the manager" % d)
    finally:
        m.cleanup()


def slow_greeting():
    """A worker slower than cli_timeout comes up when startup_timeout
    allows it."""
    # startup_timeout is far beyond the two seconds, for a loaded machine.
    m = w.Manager(["-E", w.LAUNCH, "-p", "cli_timeout=1",
                   "-p", "startup_timeout=60"], env={"QEXT_LAUNCH": "sleep=2"})
    try:
        t0 = time.monotonic()
        check(m.cmd("start") == (200, ""), "slow start")
        check(time.monotonic() - t0 >= 1.9, "the greeting was slow")
        check(m.cmd("status") == (200, "Child in state running"),
              "slow worker running")
        # The stop waits cli_timeout for the worker to end: one second
        # is less than a sanitizer build's exit check takes on a busy
        # machine, and the worker would be killed for it.
        check(m.cmd("param.set cli_timeout 60")[0] == 200, "cli_timeout")
        check(m.close() == 0, "exit %r" % m.rc)
    finally:
        m.cleanup()


def signals():
    """A fatal signal with the handler: a panic naming it, and a restart;
    without the handler (sigsegv_handler off): the worker still serves its
    CLI and simply dies, leaving no panic."""
    for on in (True, False):
        if not on and SANITIZE:
            # Each sanitizer's run-time puts in a SIGSEGV handler of its
            # own, which reports and ends the process its own way.
            print("skipped: SIGSEGV without the handler, as the %s "
                  "sanitizer handles the signal itself" % SANITIZE)
            continue
        args = [] if on else ["-p", "sigsegv_handler=off"]
        m = w.Manager(args)
        try:
            check(m.cmd("start") == (200, ""), "start")
            check(m.cmd("debug.xid") == (200, "XID is 1 chunk 32768"),
                  "the worker's CLI, handler %s" % on)
            pid = m.worker_pid()
            os.kill(pid, 11)
            # The report and the restart take their time on a loaded
            # machine (more so under a sanitizer): wait for the new worker.
            end = time.monotonic() + 60
            while m.worker_pid() in (None, pid) and time.monotonic() < end:
                time.sleep(0.05)
            check(m.wait_stderr(r"^Error: Child \(%d\) died signal=%d$" %
                                (pid, 6 if on else 11)),
                  "handler %s: how the worker ended" % on)
            st, text = m.cmd("panic.show")
            if on:
                want = (r"^Wrong turn at .*:\nSignal 11 \(Segmentation fault\)"
                        r" received at (0x[0-9a-f]+|\(nil\)) si_code 0$")
                check(st == 200 and re.search(want, text, re.M),
                      "panic after SIGSEGV %r" % text[:300])
            else:
                check((st, text) == NO_PANIC, "no panic without handler")
        finally:
            m.cleanup()


def failed_launches():
    cases = [
        # An extension that does not load stops the worker before its
        # greeting; it ends with status 1.
        ("-E junk", ["-E", os.path.abspath(__file__)], {},
         (400, "Child failed on launch "),
         r"said Error: Cannot load -E qext_cache/test_worker_process\.py,"
         r"[a-z]{8}\.so: .*\n.*Child \(\d+\) died status=1$", 32),
        # A greeting other than 200 is a failed launch, not the end of
        # the manager.
        ("greeting 301", ["-E", w.LAUNCH], {"QEXT_LAUNCH": "greet=301"},
         (301, "Child failed on launch "), r"died signal=3$", 64),
        ("greeting 100", ["-E", w.LAUNCH], {"QEXT_LAUNCH": "greet=100"},
         (400, "Child failed on launch "), r"died signal=3$", 64),
        # Too late: the longer of the two timeouts is the limit.
        ("late, cli_timeout", ["-E", w.LAUNCH, "-p", "cli_timeout=1"],
         {"QEXT_LAUNCH": "sleep=8"},
         (400, "Child failed on launch within cli_timeout=1.00s "
          "(tip: set startup_timeout)"), r"died signal=3$", 64),
        ("late, startup_timeout", ["-E", w.LAUNCH, "-p", "cli_timeout=1",
                                   "-p", "startup_timeout=1.5"],
         {"QEXT_LAUNCH": "sleep=8"},
         (400, "Child failed on launch within startup_timeout=1.50s"),
         r"died signal=3$", 64),
        # Deaf to the quit as well: killed for good after a second wait.
        ("late and deaf", ["-E", w.LAUNCH, "-p", "cli_timeout=1"],
         {"QEXT_LAUNCH": "deaf=30"},
         (400, "Child failed on launch within cli_timeout=1.00s "
          "(tip: set startup_timeout)"),
         r"^Error: Child \(\d+\) not dying \(waitpid = 0\), killing\n"
         r"Child \(\d+\) died signal=9$", 64),
    ]
    for name, args, env, reply, ends, rc in cases:
        t00 = time.monotonic()
        m = w.Manager(args, env=env)
        try:
            t0 = time.monotonic()
            got = m.cmd("start")
            dt = time.monotonic() - t0
            check(got == reply, "%s: start %r" % (name, got))
            check(m.wait_stderr("^Error: " + re.escape(reply[1]) + "$"),
                  "%s: logged" % name)
            check(m.wait_stderr(ends), "%s: %s in\n%s" %
                  (name, ends, m.stderr()))
            check(m.cmd("status") == (200, "Child in state stopped"),
                  "%s: stopped" % name)
            check(m.cmd("ping")[0] == 200, "%s: the manager answers" % name)
            check(m.worker_pid() is None, "%s: no worker" % name)
            check(m.close() == rc, "%s: manager exit %r" % (name, m.rc))
        finally:
            m.cleanup()
        print("%s: %.2f s" % (name, time.monotonic() - t00))


def main():
    m = w.Manager()
    try:
        commands(m)
        check(m.close() == 64, "exit after a panic %r" % m.rc)
    finally:
        m.cleanup()
    descriptors()
    pings()
    silent_worker()
    stopped_worker()
    xids()
    shutdown_delay()
    no_program()
    qtc_mode()
    slow_greeting()
    signals()
    failed_launches()
    w.finish()


if __name__ == "__main__":
    main()
