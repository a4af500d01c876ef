#!/usr/bin/env python3
# The manager's life: daemonising, pid and secret files, a second start on a
# live working directory, a start at once after a failed one, orderly stops
# on SIGTERM and at the end of -d input.
import os
import re
import signal
import subprocess
import sys
import tempfile
import shutil
import time

import qd

BIN = os.path.join(os.environ.get("QUORLAN_BINARY_DIR", "build"),
                   "bin", "quorland", "quorland")
HINT = "(-? gives usage)\n"
CLI = ["-T", "127.0.0.1:0"]

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (what, got, want))


def run(args, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    p = subprocess.run([BIN] + args, capture_output=True, timeout=20, **kw)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def wait_gone(paths, limit=1.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if not any(os.path.lexists(p) for p in paths):
            return True
        time.sleep(0.02)
    return False


def wait_for(path, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def serving(work):
    """Whether the manager of work answers on its CLI: it does so only from
    its event loop, where SIGTERM is handled (a SIGTERM before that ends
    it without cleaning up)."""
    try:
        s = qd.connect(work)
    except SystemExit:
        return False
    s.close()
    return True


def read_pid(work):
    with open(os.path.join(work, "_.pid")) as f:
        return int(f.read())


def daemon_instance(tmp):
    """A daemonised instance, its second start refused, and its stop."""
    work = os.path.join(tmp, "d")
    rc, out, err = run(["-n", work, "-f", ""] + CLI)
    # The one line a start says: whose user the worker runs as.
    user = re.fullmatch(r"Info: The worker (runs as user \S+|keeps the "
                        r"manager's user \S+: .+)\n", err)
    check("daemon start", (rc, out, user is not None), (0, "", True))
    secret = os.path.join(work, "_.secret")
    st = os.stat(secret)
    check("secret size and mode", (st.st_size, st.st_mode & 0o7777),
          (256, 0o600))
    pid = read_pid(work)
    os.kill(pid, 0)
    keep = os.path.join(work, "qmod_cache", "keep")
    open(keep, "w").close()

    msg = ("Error: Quorland is already running (pid=%d) (pidfile=%s/_.pid)\n"
           % (pid, work)) + HINT
    rc, out, err = run(["-F", "-n", work, "-f", ""] + CLI)
    check("second start", (rc, err), (2, msg))
    check("second start leaves the caches", os.path.exists(keep), True)
    # -C on the live directory checks the same way and cleans up nothing.
    qcl = os.path.join(tmp, "x.qcl")
    with open(qcl, "w") as f:
        f.write("qcl 4.1;\n")
    rc, out, err = run(["-C", "-n", work, "-f", qcl])
    check("-C on a live directory", (rc, err), (2, msg))
    check("-C leaves the caches", os.path.exists(keep), True)
    check("the live instance's pid file stays", read_pid(work), pid)
    check("the live secret stays", os.stat(secret).st_ino, st.st_ino)

    check("daemon serving", serving(work), True)
    os.kill(pid, signal.SIGTERM)
    check("files gone after SIGTERM",
          wait_gone([os.path.join(work, n) for n in
                     ("_.pid", "_.secret", "_.qsm_mgt",
                      "_.reload_lock")]), True)


def failed_start_then_start(tmp):
    """A daemonised start whose worker fails exits 2 only once the manager
    has gone: a start at once on the same -n is never refused as "already
    running" for the manager about to vanish (a service manager restarting
    at once, a retrying script)."""
    work = os.path.join(tmp, "failing")
    bad = ["-n", work, "-b", "none", "-a", "127.0.0.1:0", "-s",
           "bogus,1g"] + CLI
    for i in range(5):
        rc, out, err = run(bad)
        check("failing start %d: status" % i, rc, 2)
        check("failing start %d: why" % i,
              'Unknown stevedore method "bogus"' in err, True)
        check("failing start %d: not refused as running" % i,
              "already running" in err, False)
        check("failing start %d: pid file released" % i,
              os.path.lexists(os.path.join(work, "_.pid")), False)
    # And a good start right after a failed one is not refused either.
    rc, out, err = run(bad)
    check("last failing start", rc, 2)
    rc, out, err = run(["-n", work, "-f", ""] + CLI)
    check("good start after a failed one", (rc, "already running" in err),
          (0, False))
    if rc == 0:
        pid = read_pid(work)
        check("good start serving", serving(work), True)
        os.kill(pid, signal.SIGTERM)
        check("good start stopped",
              wait_gone([os.path.join(work, "_.pid")], 10.0), True)


def secret_replaced(tmp):
    """An old world-readable secret, or a symlink there, ends as a fresh
    0600 file; the symlink's target is untouched."""
    for kind in ("file", "symlink"):
        work = os.path.join(tmp, "s_" + kind)
        os.mkdir(work)
        secret = os.path.join(work, "_.secret")
        target = os.path.join(tmp, "target_" + kind)
        with open(target, "w") as f:
            f.write("precious\n")
        os.chmod(target, 0o666)
        if kind == "file":
            shutil.copy(target, secret)
            os.chmod(secret, 0o666)
        else:
            os.symlink(target, secret)
        # A strict umask must not change the file's mode either.
        p = subprocess.Popen([BIN, "-F", "-n", work, "-f", ""] + CLI,
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE,
                             preexec_fn=lambda: os.umask(0o077))
        try:
            ok = wait_for(os.path.join(work, "_.pid")) and \
                wait_for(os.path.join(work, "_.qsm_mgt"))
            deadline = time.monotonic() + 10
            # The pid file and the shared memory come before the secret,
            # which is removed and then written afresh: wait for all of it.
            while time.monotonic() < deadline:
                try:
                    st = os.lstat(secret)
                    if not os.path.islink(secret) and st.st_size == 256:
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.02)
            check("%s: serving" % kind, serving(work), True)
            st = os.lstat(secret)
            check("%s: secret is a regular file" % kind,
                  (ok, os.path.islink(secret), st.st_size,
                   st.st_mode & 0o7777), (True, False, 256, 0o600))
            with open(target) as f:
                check("%s: target untouched" % kind, f.read(), "precious\n")
            check("%s: target mode" % kind, os.stat(target).st_mode & 0o777,
                  0o666)
        finally:
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=10)
        check("%s: stop" % kind, p.returncode, 0)
        check("%s: secret removed" % kind, os.path.lexists(secret), False)


def sigterm_foreground(tmp):
    work = os.path.join(tmp, "f")
    extra = os.path.join(tmp, "extra.pid")
    p = subprocess.Popen([BIN, "-F", "-n", work, "-f", "", "-P", extra] + CLI,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        check("foreground up", wait_for(os.path.join(work, "_.secret")), True)
        check("foreground serving", serving(work), True)
        for pf in (extra, os.path.join(work, "_.pid")):
            with open(pf) as f:
                check("pid in %s" % pf, f.read(), "%d\n" % p.pid)
        # The -P file is taken like "_.pid".
        rc, out, err = run(["-F", "-n", os.path.join(tmp, "f2"), "-f", "",
                            "-P", extra] + CLI)
        check("-P held", (rc, err),
              (2, "Error: Quorland is already running (pid=%d) "
                  "(pidfile=%s)\n" % (p.pid, extra) + HINT))
    finally:
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
    err = err.decode()
    check("SIGTERM status", p.returncode, 0)
    check("SIGTERM logged", "Error: Manager got SIGTERM\n" in err, True)
    check("orderly stop", err.endswith(
        "Info: manager stopping child\nInfo: manager dies\n"), True)
    for n in ("_.pid", "_.secret", "_.qsm_mgt", "_.reload_lock"):
        check("%s removed" % n, os.path.lexists(os.path.join(work, n)), False)
    check("-P removed", os.path.exists(extra), False)


def debug_end_of_input(tmp):
    work = os.path.join(tmp, "dbg")
    rc, out, err = run(["-d", "-n", work] + CLI, stdin=subprocess.DEVNULL)
    check("-d at end of input", rc, 0)
    check("-d logs debug", "Debug: Version: " in err, True)
    for n in ("_.pid", "_.secret", "_.qsm_mgt", "_.reload_lock"):
        check("-d: %s removed" % n, os.path.lexists(os.path.join(work, n)),
              False)


def main():
    tmp = tempfile.mkdtemp(prefix="mgt_startup_")
    os.chmod(tmp, 0o755)
    try:
        daemon_instance(tmp)
        failed_start_then_start(tmp)
        secret_replaced(tmp)
        sigterm_foreground(tmp)
        debug_end_of_input(tmp)
    finally:
        # Leave no instance behind, whatever failed.
        for root, dirs, files in os.walk(tmp):
            if "_.pid" in files:
                try:
                    with open(os.path.join(root, "_.pid")) as f:
                        os.kill(int(f.read()), signal.SIGKILL)
                except (ValueError, OSError):
                    pass
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
