#!/usr/bin/env python3
# "debug.fragfetch" in a running worker: one argument, read with automatic
# base, help text, and listed only among the debug commands; and the daemon
# itself, started with a program made from -b, answering it.
import os
import re
import shutil
import subprocess
import tempfile

import worker_e2e as w
from worker_e2e import check


def fragfetch(m):
    # The worker's commands are listed once it runs.
    check(m.cmd("start") == (200, ""), "start")
    st, body = m.cmd("help")
    check(st == 200 and "debug.fragfetch" not in body,
          "plain help lists no debug command: %r" % body)
    st, body = m.cmd("help -d")
    check(st == 200 and "debug.fragfetch" in body,
          "help -d lists debug.fragfetch: %r" % body)
    st, body = m.cmd("help debug.fragfetch")
    check(st == 200 and "Enable fetch fragmentation." in body,
          "help debug.fragfetch: %r" % ((st, body),))
    for arg in ("0x10", "010", "16", "0"):
        check(m.cmd("debug.fragfetch " + arg) == (200, ""),
              "debug.fragfetch " + arg)
    check(m.cmd("debug.fragfetch") == (104, "Too few parameters\n"),
          "debug.fragfetch without an argument")
    check(m.cmd("debug.fragfetch 1 2") == (105, "Too many parameters\n"),
          "debug.fragfetch with two")


def replies(out):
    """(status, body) of every reply in the CLI framing."""
    r = []
    while out:
        m = re.match(rb"(\d{3}) ([0-9 ]{8})\n", out)
        if not m:
            break
        n = int(m.group(2).strip())
        r.append((int(m.group(1)), out[13:13 + n].decode("latin-1")))
        out = out[13 + n + 1:]
    return r


def daemon():
    """The real manager with a -b program, its commands on standard input."""
    t = tempfile.mkdtemp(prefix="fragfetch-")
    os.chmod(t, 0o755)
    try:
        p = subprocess.run(
            [w.QUORLAND, "-d", "-j", "none", "-n", t, "-a", "127.0.0.1:0",
             "-b", "none"],
            input=b"start\ndebug.fragfetch 0x10\ndebug.fragfetch\n",
            capture_output=True, timeout=300)
    finally:
        shutil.rmtree(t, ignore_errors=True)
    got = [st for st, _ in replies(p.stdout)]
    check(got == [200, 200, 200, 104],
          "banner, start, 0x10, no argument: %r\nstderr:\n%s" %
          (replies(p.stdout), p.stderr.decode("latin-1")))
    check(replies(p.stdout)[-1:] == [(104, "Too few parameters\n")],
          "no argument: %r" % replies(p.stdout)[-1:])
    check(p.returncode == 0, "manager exit %d" % p.returncode)


def main():
    m = w.Manager()
    try:
        fragfetch(m)
        check(m.close() == 0, "manager exit %r" % m.rc)
    finally:
        m.cleanup()
    daemon()
    w.finish()


if __name__ == "__main__":
    main()
