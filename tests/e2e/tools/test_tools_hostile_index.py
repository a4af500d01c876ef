#!/usr/bin/env python3
# Root's tools against a worker index the jail's user (quorlan, the
# worker's user, who owns "_.qsm_child") replaced: a link to /dev/zero, a
# FIFO, the index grown to a sparse 8 GB, and an index whose "Log" is a
# FIFO in a directory only root may enter, named by a path. quorlanadm
# answers as ever (it needs only the manager's segments), quorlanstat -1
# lists the manager's counters and names the index, quorlanlog and
# quorlanncsa name it while they wait for a log and end on SIGTERM;
# nothing hangs (the reader used to wait in open() on each). A worker
# killed afterwards is replaced with a fresh directory. Then indexes below
# both bounds whose every line cost the reader a walk of all the entries
# (removals that match none, clusters removed with their members): each
# tool reads them in proportion to their lines. Root with the user quorlan
# only (skipped elsewhere).
import os
import pwd
import time
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

BIN = os.path.join(w.BLD, "bin")
ADM = os.path.join(BIN, "quorlanadm", "quorlanadm")
STAT = os.path.join(BIN, "quorlanstat", "quorlanstat")
LOG = os.path.join(BIN, "quorlanlog", "quorlanlog")
NCSA = os.path.join(BIN, "quorlanncsa", "quorlanncsa")
# Bounds a hang only: every row waits for the event itself.
PROMPT = 120


def as_jail(code):
    pw = pwd.getpwnam("quorlan")
    r = subprocess.run(["/usr/bin/python3", "-c", code], user=pw.pw_uid,
                       group=pw.pw_gid,
                       extra_groups=os.getgrouplist("quorlan", pw.pw_gid),
                       capture_output=True, text=True, timeout=PROMPT)
    u.check(r.returncode == 0, "as the jail's user: %s" % r.stderr)


class Follower:
    """A tool that runs on, its standard error collected line by line."""

    def __init__(self, argv):
        self.lines = []
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        self.th = threading.Thread(target=self.read, daemon=True)
        self.th.start()

    def read(self):
        for ln in self.p.stderr:
            self.lines.append(ln.rstrip("\n"))

    def said(self, text):
        return any(text in ln for ln in self.lines)

    def stop(self):
        """The exit status after SIGTERM, or None when it did not end."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            return self.p.wait(PROMPT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None


def measured(argv, limit=PROMPT):
    """Runs a tool: (completed process, or None when it did not end within
    limit; seconds taken; its peak resident size in KiB)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    outs = {}

    def drain(name, f):
        outs[name] = f.read().decode("latin-1")
    readers = [threading.Thread(target=drain, args=(n, f), daemon=True)
               for n, f in (("out", p.stdout), ("err", p.stderr))]
    for t in readers:
        t.start()
    timer = threading.Timer(limit, p.kill)
    timer.start()
    # wait4 gives this child's own usage, whatever ran before it.
    _, status, ru = os.wait4(p.pid, 0)
    secs = time.monotonic() - t0
    timer.cancel()
    p.returncode = os.waitstatus_to_exitcode(status)
    for t in readers:
        t.join()
    if secs >= limit:
        return None, secs, ru.ru_maxrss
    return (subprocess.CompletedProcess(argv, p.returncode, outs["out"],
                                        outs["err"]), secs, ru.ru_maxrss)


def fresh_worker(d):
    """Kills the worker; the manager starts another with a directory of
    its own."""
    old = qd.worker_pid(d)
    os.kill(old, signal.SIGKILL)

    def back():
        try:
            return qd.worker_pid(d) not in (None, old) and \
                qd.cli(d, "status") == (200, "Child in state running")
        except (OSError, ValueError, SystemExit):
            return False
    u.check(u.wait_for(back, PROMPT), "a new worker after the kill")


# A million lines, each a segment (45 MB, below the byte bound): an
# instance writes some dozens.
LONG_INDEX = """
import os
with open(%r + ".n", "w") as f:
    f.write("# 1 1\\n")
    for i in range(1000000):
        f.write("+ _.Stat.%%07d 0 4096 Stat W%%07d\\n" %% (i, i))
os.rename(%r + ".n", %r)
"""
# What each tool may take on it: an answer or a refusal, quickly (reading
# it whole takes 14 s to minutes and over 360 MB). A sanitizer's shadow
# memory and checks cost a tool some times more of both.
_SAN = 3 if os.environ.get("QUORLAN_SANITIZE") else 1
LONG_SECS, LONG_KIB = 5 * _SAN, (100 << 10) * _SAN


def long_index(d, idx):
    as_jail(LONG_INDEX % (idx, idx, idx))
    said = "_.qsm_child/_.index: longer than any instance's index"
    for argv, ok in (
            ([ADM, "-n", d, "ping"],
             lambda r: r.returncode == 0 and r.stdout.startswith("PONG ")),
            ([STAT, "-n", d, "-1"],
             lambda r: r.returncode == 0 and
             "\nMGT.uptime " in "\n" + r.stdout and said in r.stderr),
            ([LOG, "-n", d, "-d"],
             lambda r: r.returncode == 1 and said in r.stderr)):
        r, secs, kib = measured(argv)
        print("a million-line index: %s: status %s, %.1f s, %d KiB" % (
            os.path.basename(argv[0]), r and r.returncode, secs, kib))
        u.check(r is not None and ok(r) and secs < LONG_SECS and
                kib < LONG_KIB,
                "a million-line index: %s: %r" % (
                    os.path.basename(argv[0]),
                    (r and r.returncode, "%.1f s" % secs, "%d KiB" % kib,
                     r and r.stderr[-300:])))
    fresh_worker(d)


# Indexes below both bounds (lines and bytes) whose every line cost the
# reader a walk of the entries: (what, its lines). A removal that matches
# none searched them all; a cluster's removal searched them all for its
# members.
QUADRATIC = [
    ("50,000 entries and 49,900 removals of none",
     ["+ _.Stat.%07d 0 4096 Stat W%07d" % (i, i) for i in range(50000)] +
     ["- _.Stat.%07d 0 4096 Stat X%07d" % (i, i) for i in range(49900)]),
    ("33,000 clusters of one member each, each removed",
     ["+ _.Cl.%07d 0 8192" % i for i in range(33000)] +
     ["+ _.Cl.%07d 4096 4096 Stat W%07d" % (i, i) for i in range(33000)] +
     ["- _.Cl.%07d 0 8192" % i for i in range(33000)]),
]
# The worker's own index (its log among its segments) with the lines after
# it.
QUADRATIC_INDEX = """
import os, sys
lines = sys.stdin.read()
with open(%r) as f:
    own = f.read()
with open(%r + ".n", "w") as f:
    f.write(own + lines)
os.rename(%r + ".n", %r)
"""


def quadratic_index(d, idx):
    """Each tool reads each such index, as its first read, within what a
    read in proportion to the lines takes (a few hundred milliseconds;
    quadratic, 100 s and more): quorlanadm answers, quorlanstat -1 lists
    the counters, the log tools read the worker's log to its end."""
    pw = pwd.getpwnam("quorlan")
    for what, lines in QUADRATIC:
        u.check(len(lines) + 1 < 100000, "%s: below the line bound" % what)
        r = subprocess.run(
            ["/usr/bin/python3", "-c",
             QUADRATIC_INDEX % (idx, idx, idx, idx)],
            input="".join(ln + "\n" for ln in lines), user=pw.pw_uid,
            group=pw.pw_gid, capture_output=True, text=True,
            timeout=PROMPT)
        u.check(r.returncode == 0, "as the jail's user: %s" % r.stderr)
        for argv, ok in (
                ([ADM, "-n", d, "ping"],
                 lambda r: r.returncode == 0 and
                 r.stdout.startswith("PONG ")),
                ([STAT, "-n", d, "-1"],
                 lambda r: r.returncode == 0 and
                 "\nMGT.uptime " in "\n" + r.stdout),
                ([LOG, "-n", d, "-d"], lambda r: r.returncode == 0),
                ([NCSA, "-n", d, "-d"], lambda r: r.returncode == 0)):
            r, secs, kib = measured(argv)
            print("%s: %s: status %s, %.1f s, %d KiB" % (
                what, os.path.basename(argv[0]), r and r.returncode, secs,
                kib))
            u.check(r is not None and ok(r) and secs < LONG_SECS,
                    "%s: %s: %r" % (what, os.path.basename(argv[0]), (
                        r and r.returncode, "%.1f s" % secs,
                        r and r.stderr[-300:])))
        fresh_worker(d)


def run(tmp):
    vault = os.path.join(tmp, "vault")
    os.mkdir(vault, 0o700)
    fifo = os.path.join(vault, "fifo")
    os.mkfifo(fifo, 0o600)
    _, _, d = qd.launch()
    idx = os.path.join(d, "_.qsm_child", "_.index")
    up = "../" * (d.count("/") + 2)
    rows = [
        # (what the jail's user did, its code, what the tools say)
        ("a link to /dev/zero",
         "import os; os.unlink(%r); os.symlink('/dev/zero', %r)" % (idx, idx),
         "_.qsm_child/_.index: a symbolic link; not read"),
        ("a FIFO",
         "import os; os.unlink(%r); os.mkfifo(%r)" % (idx, idx),
         "_.qsm_child/_.index: not a regular file; not read"),
        ("sparse, 8 GB", "import os; os.truncate(%r, 8 << 30)" % idx,
         "_.qsm_child/_.index: larger than any instance's index"),
        ("a Log named by a path",
         "import os\n"
         "open(%r + '.n', 'w').write('# 1 1\\n+ %s 0 4096 Log Log\\n')\n"
         "os.rename(%r + '.n', %r)" % (idx, up + fifo.lstrip("/"), idx, idx),
         "_.qsm_child/_.index: names the segment file \"%s\", which is "
         "no name in its directory" % (up + fifo.lstrip("/"))),
    ]
    try:
        # The tools as they work on the instance's own index.
        r = subprocess.run([LOG, "-n", d, "-d"], capture_output=True,
                           text=True, timeout=PROMPT)
        u.check_eq("quorlanlog -d on the instance's own log", r.returncode,
                   0)
        for what, code, said in rows:
            as_jail(code)
            r = subprocess.run([ADM, "-n", d, "ping"], capture_output=True,
                               text=True, timeout=PROMPT)
            u.check(r.returncode == 0 and r.stdout.startswith("PONG "),
                    "%s: quorlanadm: %r" % (what, (r.returncode, r.stderr)))
            r = subprocess.run([STAT, "-n", d, "-1"], capture_output=True,
                               text=True, timeout=PROMPT)
            u.check(r.returncode == 0 and "\nMGT.uptime " in "\n" + r.stdout
                    and said in r.stderr,
                    "%s: quorlanstat -1: %r" % (what,
                                                (r.returncode, r.stderr)))
            for tool in (LOG, NCSA):
                name = os.path.basename(tool)
                # A follower waits for the worker to write a sound index.
                f = Follower([tool, "-n", d])
                ok = u.wait_for(lambda: f.said(said) or
                                f.p.poll() is not None, PROMPT)
                st = f.stop()
                u.check(ok and f.said(said),
                        "%s: %s names the index: %r" % (
                            what, name, f.lines[-3:]))
                u.check_eq("%s: %s's status after SIGTERM" % (what, name),
                           st, 128 + signal.SIGTERM)
                # One-shot: the log cannot be had, and it says so.
                for extra in (["-d"], ["-d", "-t", "3"], ["-t", "3"]):
                    r, secs, _ = measured([tool, "-n", d] + extra)
                    u.check(r is not None and r.returncode == 1 and
                            said in r.stderr and secs < 10,
                            "%s: %s %s ends, status 1, within 10 s: %r" % (
                                what, name, " ".join(extra),
                                (r and r.returncode, secs,
                                 r and r.stderr[-300:])))
            fresh_worker(d)
        long_index(d, idx)
        quadratic_index(d, idx)
    finally:
        qd.stop(d)


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("tools_hostile_index_", run))
