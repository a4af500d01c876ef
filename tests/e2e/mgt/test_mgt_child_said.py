#!/usr/bin/env python3
# What the worker writes to its standard error, the manager logs as "Child
# (pid) said ..." on its own standard error and in syslog: the worker's
# user (quorlan) can write anything there (its process's descriptor 2 is
# open to it through /proc), and root reads the result on a terminal.
# Terminal escapes, a line-forging erase and C1 controls reach the log
# escaped; tabs and UTF-8 text as they are. Root with the user quorlan only
# (skipped elsewhere).
import os
import pwd
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

PROMPT = 120
# What the worker's user writes, and how the manager's log must show it.
WRITTEN = (b"\x1b]0;PWNED\x07\x1b[31mred\x1b[2K\x08\x08Forged line\ttab "
           b"caf\xc3\xa9 \xc2\x9b1m \xff end\n")
SHOWN = ("\\x1b]0;PWNED\\x07\\x1b[31mred\\x1b[2K\\x08\\x08Forged line\ttab "
         "caf\u00e9 \\xc2\\x9b1m \\xff end")


def run(tmp):
    d = os.path.join(tmp, "w")
    err_path = os.path.join(tmp, "stderr")
    argv = [w.QUORLAND, "-F", "-n", d] + w.PROGRAM_ARGS + [
        "-a", "127.0.0.1:0", "-T", "127.0.0.1:0",
        "-p", "feature=+no_coredump"]
    with open(err_path, "wb") as ef:
        mgr = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=ef)
    try:
        u.check(u.wait_for(lambda: qd.running(d), PROMPT), "the worker runs")
        wpid = qd.worker_pid(d)
        pw = pwd.getpwnam("quorlan")
        code = ("import os; fd = os.open('/proc/%d/fd/2', os.O_WRONLY); "
                "os.write(fd, %r)" % (wpid, WRITTEN))
        r = subprocess.run(["/usr/bin/python3", "-c", code], user=pw.pw_uid,
                           group=pw.pw_gid, capture_output=True, text=True,
                           timeout=PROMPT)
        u.check(r.returncode == 0, "as quorlan, into the worker's standard "
                "error: %s" % r.stderr)

        def said():
            with open(err_path, "rb") as f:
                return [ln for ln in f.read().split(b"\n")
                        if b"said " in ln and b" end" in ln]
        u.check(u.wait_for(said, PROMPT), "the manager logs the line")
        lines = said()
        for ln in lines:
            u.check(b"\x1b" not in ln and b"\x07" not in ln and
                    b"\x08" not in ln and b"\xc2\x9b" not in ln and
                    b"\xff" not in ln, "no raw control byte: %r" % ln)
        u.check(any(ln.decode("utf-8", "replace").endswith(
            "Child (%d) said %s" % (wpid, SHOWN)) for ln in lines),
            "escaped as shown: %r" % lines)
    finally:
        mgr.terminate()
        try:
            mgr.wait(PROMPT)
        except subprocess.TimeoutExpired:
            mgr.kill()
            mgr.wait()


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("mgt_child_said_", run))
