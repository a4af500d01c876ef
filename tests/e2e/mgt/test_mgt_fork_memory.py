#!/usr/bin/env python3
# What the processes the jail's user may read (the worker, dumpable, and
# the test load of each compiled program) hold of root's, read through
# /proc/PID/mem over every readable mapping, as root with the user quorlan
# (skipped elsewhere):
#  - no comment line of the start file, which only root may read (0600
#    root:root), outside the compiled programs themselves: a program
#    carries its own source for qcl.show by design, so the mappings of
#    "qgc.so" files are not read;
#  - no run of 16 bytes of the CLI secret, after sessions authenticated;
#  - nothing of the environment the manager was started with (a variable
#    of its own, in /proc/PID/environ and in memory), while a variable the
#    daemon documents as passed on (QUORLAN_*) is there.
# The first worker, one restarted after CLI sessions authenticated, the
# test load of the start file (at start, before the secret exists) and
# that of a program loaded later are read. A test load is held up by a
# constructor that cc_command links into the program: it waits while a
# file the row makes exists.
# Then as the jail's user would (fork_watch.py, run as quorlan): every new
# child of the manager that user may signal is stopped at once and its
# memory and environment read where the kernel lets it, the worker's from
# its start; after operator sessions (quorlanadm), a worker killed with
# its shared-memory directory stuffed (so that its removal, a subprocess
# of that user, takes a while), a program loaded and discarded (its
# compile steps, test load and removal).  Once with -S a short 0600 root
# file, watched from before the start (the start file's check and
# compile, the first worker), once with the default _.secret.
import binascii
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402
from fork_watch import mappings, secret_run as secret_runs  # noqa: E402

ADM = os.path.join(w.BLD, "bin", "quorlanadm", "quorlanadm")

# How long a step may take to reach the point a row waits for.
PROMPT = 120.0
TAG = binascii.hexlify(os.urandom(12)).decode()
COMMENTS = ["# root only %d: %s %s" % (i, TAG, binascii.hexlify(
    os.urandom(16)).decode()) for i in range(3)]
START = "qcl 4.1;\n%s\nbackend default none;\n%s\n// %s\n" % (
    COMMENTS[0], COMMENTS[1], COMMENTS[2][2:])
COMMENT_TEXTS = [c[2:] for c in COMMENTS]
ENV_NAME = "MGT_FORK_MEMORY_" + TAG
ENV_VALUE = "root-environment-" + binascii.hexlify(os.urandom(16)).decode()
PASSED = ("QUORLAN_FORK_MEMORY", "documented-" + TAG)
# The sanitizers' runtimes keep a copy of the environment the process
# started with, out of the daemon's reach: the environment is judged by
# /proc/PID/environ alone there.
SANITIZED = os.environ.get("QUORLAN_SANITIZE", "") not in ("", "OFF")

# Linked into every program: holds the test load (and any process that
# loads it) while HOLD exists, after writing its pid into HOLD.pid.
STALL = r"""
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void
stall(void)
{
	char buf[32];
	int fd, n, i;

	if (access("%(hold)s", F_OK) != 0)
		return;
	fd = open("%(hold)s.pid", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return;
	n = snprintf(buf, sizeof buf, "%%d\n", (int)getpid());
	(void)write(fd, buf, (size_t)n);
	(void)close(fd);
	for (i = 0; i < 6000 && access("%(hold)s", F_OK) == 0; i++)
		usleep(50000);
}
"""


# Pieces read at a time, each with the tail of the one before, so that no
# text the rows look for is cut in two.
PIECE = 4 << 20
OVERLAP = 512


def memory(pid):
    """The bytes of pid's readable mappings, in overlapping pieces."""
    fd = os.open("/proc/%d/mem" % pid, os.O_RDONLY)
    try:
        for lo, hi in mappings(pid):
            tail = b""
            for a in range(lo, hi, PIECE):
                try:
                    b = os.pread(fd, min(PIECE, hi - a), a)
                except OSError:
                    b = b""
                yield tail + b
                tail = b[-OVERLAP:]
    finally:
        os.close(fd)


def read_process(what, pid, secret):
    """The row's checks on one process's memory and environment."""
    found = {"comment": 0, "secret": False, "environment": False,
             "documented": False}
    passed = ("%s=%s" % PASSED).encode()
    for mem in memory(pid):
        if passed in mem:
            found["documented"] = True
        for c in COMMENT_TEXTS:
            if c.encode() in mem:
                found["comment"] += 1
        if secret is not None and not found["secret"]:
            found["secret"] = secret_runs(mem, secret)
        if ENV_VALUE.encode() in mem or ENV_NAME.encode() in mem:
            found["environment"] = True
    if SANITIZED:
        # Their allocators' regions are not all read back in whole here.
        found["environment"] = found["documented"] = None
    u.check_eq("%s (pid %d): of root's, in memory" % (what, pid), found,
               {"comment": 0, "secret": False,
                "environment": None if SANITIZED else False,
                "documented": None if SANITIZED else True})
    with open("/proc/%d/environ" % pid, "rb") as f:
        env = f.read()
    u.check(ENV_VALUE.encode() not in env and ENV_NAME.encode() not in env,
            "%s: root's variable in /proc/%d/environ" % (what, pid))
    return found


def held(hold, step):
    """Runs step() while HOLD exists; the pid of the process the stall
    holds, once step() has got it there."""
    pidf = hold + ".pid"
    if os.path.exists(pidf):
        os.unlink(pidf)
    open(hold, "w").close()

    def got():
        try:
            with open(pidf) as f:
                t = f.read()
            return int(t) if t.endswith("\n") else None
        except (OSError, ValueError):
            return None
    th = step()
    pid = u.wait_for(got, PROMPT)
    return th, pid


WATCH = os.path.join(HERE, "fork_watch.py")
JAIL = "quorlan"
# The system's, which the jail's user may run.
JAIL_PYTHON = "/usr/bin/python3"


class Watch:
    """fork_watch.py as the jail's user, on the children (and theirs) of
    top; what it read, once stopped."""

    def __init__(self, tmp, top, secrets):
        self.stop_file = os.path.join(tmp, "watch.stop.%d" % top)
        self.p = subprocess.Popen(
            [JAIL_PYTHON, WATCH, str(top), self.stop_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            user=JAIL, group=JAIL, extra_groups=[],
            env={"PATH": "/usr/bin:/bin"}, cwd="/")
        self.p.stdin.write((json.dumps({
            "secrets": [x.hex() for x in secrets],
            "marks": [ENV_NAME, ENV_VALUE] + COMMENT_TEXTS}) +
            "\n").encode())
        self.p.stdin.close()
        first = json.loads(self.p.stdout.readline() or "{}")
        u.check("ready" in first, "the watcher as the jail's user runs")

    def end(self):
        open(self.stop_file, "w").close()
        out = self.p.stdout.read().decode()
        self.p.wait(PROMPT)
        return [json.loads(x) for x in out.splitlines() if x.strip()]


def judge_watch(what, got, workers):
    """Nothing of root's in any process the watcher read; the workers (at
    their start) among them, read whole."""
    read = {}
    for r in got:
        if r["mem"] == "read" or r["pid"] not in read:
            read[r["pid"]] = r
    for r in got:
        print("%s: pid %d %s: environ %s, mem %s" % (
            what, r["pid"], r["cmd"], r["environ"], r["mem"]))
        marks = r["marks"]
        if SANITIZED:
            # The runtimes' own copy of the environment: judged by
            # /proc/PID/environ alone.
            marks = [m for m in marks if m in COMMENT_TEXTS or
                     m in r["environ_marks"]]
        u.check_eq("%s: of root's in pid %d (%s; environ %s, mem %s)" % (
            what, r["pid"], r["cmd"], r["environ"], r["mem"]),
            (r["secret"], marks), (False, []))
    for wp in workers:
        u.check(wp in read and read[wp]["mem"] == "read",
                "%s: the worker %s read by the jail's user from its start: "
                "%r" % (what, wp, read.get(wp)))
    u.check(len(read) > len(workers), "%s: %d processes read beside the "
            "workers" % (what, len(read) - len(workers)))


def as_jail(*argv):
    subprocess.run(list(argv), user=JAIL, group=JAIL, extra_groups=[],
                   check=True, cwd="/", env={"PATH": "/usr/bin:/bin"})


def operator_and_forks(d, s, prog, adm_argv):
    """Operator sessions, then a worker killed and replaced with a
    removal of its directory, a program loaded and discarded; the
    workers' pids."""
    for _ in range(3):
        r = subprocess.run(adm_argv + ["status"], capture_output=True,
                           text=True, timeout=PROMPT)
        u.check_eq("quorlanadm status", (r.returncode, r.stdout.strip()),
                   (0, "Child in state running"))
    first = worker_of(s)
    # The removal of the old worker's directory has much to do.
    as_jail(JAIL_PYTHON, "-c", "import os, sys\n"
            "for i in range(4000):\n"
            "    open(os.path.join(sys.argv[1], 'f%d' % i), 'w').close()",
            os.path.join(d, "_.qsm_child"))
    os.kill(first, signal.SIGKILL)

    def restarted():
        pid = worker_of(s)
        return pid if pid not in (None, first) and u.ask(s, "status") == (
            200, "Child in state running") else None
    second = u.wait_for(restarted, PROMPT)
    u.check(second is not None, "the worker was restarted")
    u.check_eq("a program loaded", u.ask(s, "qcl.load w1 " + prog),
               (200, ""))
    u.check_eq("the boot program back", u.ask(s, "qcl.use boot")[0], 200)
    u.check_eq("the program discarded", u.ask(s, "qcl.discard w1"),
               (200, ""))
    r = subprocess.run(adm_argv + ["status"], capture_output=True,
                       text=True, timeout=PROMPT)
    u.check_eq("quorlanadm status after", r.returncode, 0)
    return [p for p in (first, second) if p is not None]


def worker_of(s):
    st, body = u.ask(s, "pid")
    m = re.search(r"^Worker: +([0-9]+)$", body, re.M)
    return int(m.group(1)) if m else None


def connect_S(d, secret):
    """A CLI session authenticated with the secret given."""
    port = qd._cli_port(d)
    s = socket.create_connection(("127.0.0.1", port), timeout=PROMPT * 2)
    st, body = u.read_reply(s)
    if st == 107:
        st, body = u.ask(s, "auth " + u.response(body.split("\n")[0],
                                                   secret))
    u.check_eq("CLI authenticated", st, 200)
    return s


def watched(tmp, start, prog, env):
    """The jail user's watch, with -S a short root-only file from before
    the start, then with the default _.secret on a running manager."""
    # -S: 32 bytes only root may read.
    sfile = os.path.join(tmp, "secret.S")
    secret = os.urandom(32)
    with open(sfile, "wb") as f:
        f.write(secret)
    os.chmod(sfile, 0o600)
    d = os.path.join(tmp, "wS")
    rest = ["-a", "127.0.0.1:0", "-T", "127.0.0.1:0",
            "-p", "feature=+no_coredump", "-s", "malloc,1m",
            "-p", "qsl_space=1m"]
    argv = [w.QUORLAND, "-n", d, "-f", start, "-S", sfile] + rest
    # The watch starts before the manager does: the shell waits for it.
    sh = subprocess.Popen(["/bin/sh", "-c", 'read go && exec "$@"', "sh"] +
                          argv, stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=env)
    watch = Watch(tmp, sh.pid, [secret])
    try:
        err = sh.communicate(b"go\n", timeout=PROMPT * 2)[1]
    except subprocess.TimeoutExpired:
        sh.kill()
        err = sh.communicate()[1]
    if sh.returncode != 0:
        watch.end()
        raise SystemExit("quorland -S exited %d: %s" % (
            sh.returncode, err.decode("latin-1")))
    try:
        s = connect_S(d, secret)
        s.settimeout(PROMPT * 2)
        workers = operator_and_forks(
            d, s, prog, [ADM, "-n", d])
        s.close()
    finally:
        got = watch.end()
        qd.stop(d)
    judge_watch("-S a 32-byte root file", got, workers)

    # The default _.secret, on a running manager.
    d = os.path.join(tmp, "wD")
    r = subprocess.run([w.QUORLAND, "-n", d, "-f", start] + rest, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=env, timeout=PROMPT * 2)
    if r.returncode != 0:
        raise SystemExit("quorland exited %d: %s" % (
            r.returncode, r.stderr.decode("latin-1")))
    try:
        with open(os.path.join(d, "_.secret"), "rb") as f:
            secret = f.read()
        with open(os.path.join(d, "_.pid")) as f:
            mgr = int(f.read().split()[0])
        watch = Watch(tmp, mgr, [secret])
        try:
            s = qd.connect(d)
            s.settimeout(PROMPT * 2)
            workers = operator_and_forks(d, s, prog, [ADM, "-n", d])
            s.close()
        finally:
            got = watch.end()
    finally:
        qd.stop(d)
    judge_watch("the default _.secret", got, workers[1:])


def main(tmp):
    start = os.path.join(tmp, "start.qcl")
    with open(start, "w") as f:
        f.write(START)
    os.chmod(start, 0o600)
    prog, sync = u.step_files(tmp, "qcl 4.1;\nbackend default none;\n")
    hold = os.path.join(sync, "hold")
    stall = os.path.join(sync, "stall.c")
    with open(stall, "w") as f:
        f.write(STALL % {"hold": hold})
    os.chmod(stall, 0o644)
    d = os.path.join(tmp, "w")
    env = dict(os.environ)
    env[ENV_NAME] = ENV_VALUE
    env[PASSED[0]] = PASSED[1]
    argv = [w.QUORLAND, "-n", d, "-f", start, "-a", "127.0.0.1:0",
            "-T", "127.0.0.1:0", "-p", "feature=+no_coredump",
            "-s", "malloc,1m", "-p", "qsl_space=1m",
            "-p", "cc_command=%%D %s" % stall]

    # The test load of the start file, before the secret exists.
    th, pid = held(hold, lambda: subprocess.Popen(
        argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, env=env))
    try:
        u.check(pid is not None, "the start file's test load was held")
        if pid is not None:
            read_process("the start file's test load", pid, None)
    finally:
        os.unlink(hold)
    try:
        err = th.communicate(timeout=PROMPT * 2)[1]
    except subprocess.TimeoutExpired:
        th.kill()
        err = th.communicate()[1]
    if th.returncode != 0:
        raise SystemExit("quorland exited %d: %s" % (
            th.returncode, err.decode("latin-1")))
    try:
        with open(os.path.join(d, "_.secret"), "rb") as f:
            secret = f.read()
        u.check_eq("the secret's length", len(secret), 256)
        first = qd.worker_pid(d)
        read_process("the first worker", first, secret)

        # Sessions authenticate, then a worker is forked anew.
        for _ in range(3):
            qd.cli(d, "ping")
        s = qd.connect(d)
        s.settimeout(PROMPT * 2)
        os.kill(first, signal.SIGKILL)

        def restarted():
            st, body = u.ask(s, "pid")
            m = re.search(r"Worker:\s+(\d+)", body)
            if m is None or int(m.group(1)) == first:
                return None
            return int(m.group(1)) if u.ask(s, "status") == (
                200, "Child in state running") else None
        second = u.wait_for(restarted, PROMPT)
        u.check(second is not None, "the worker was restarted")
        if second is not None:
            read_process("the restarted worker", second, secret)

        # A program loaded later: its test load, held.
        reply = []

        def load():
            try:
                reply.append(u.ask(s, "qcl.load later " + prog))
            except (OSError, ValueError) as e:
                reply.append((0, repr(e)))

        def begin():
            t = threading.Thread(target=load)
            t.start()
            return t
        t, pid = held(hold, begin)
        try:
            u.check(pid is not None, "the later program's test load was "
                    "held")
            if pid is not None:
                read_process("a later program's test load", pid, secret)
        finally:
            os.unlink(hold)
        t.join(PROMPT * 2)
        u.check_eq("the later load", reply[:1], [(200, "")])
        s.close()
    finally:
        qd.stop(d)
    watched(tmp, start, prog, env)


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped: " + why)
        sys.exit(77)
    sys.exit(u.in_tmp("mgt_fork_memory_", main))
