#!/usr/bin/env python3
# The manager's start and stop against what root's environment, other
# local users and the jail's user bring, and what reaches root's terminal.
# Rows by argument (environ and pid_lock without one); root with the user
# quorlan only (skipped elsewhere):
#  environ   starts with what a service unit may set (GLIBC_TUNABLES,
#            MALLOC_ARENA_MAX, LD_PRELOAD of a library that exists, a long
#            PATH) answer ping;
#  pid_lock  nobody holding the lock of _.pid across a SIGKILL of manager
#            and worker keeps no one from the next start, and a start
#            beside a running manager is refused naming it;
#  drain     a start while the manager drains a tree the jail's user keeps
#            busy is refused as "already running", and the tree is the
#            first manager's to remove;
#  escaped   the compiler's output (a #warning with terminal escapes in
#            the generated file) reaches a CLI answer escaped, and so does
#            the worker's answer on -d's terminal;
#  heap      the text of a failed qcl.inline is in neither the manager's
#            memory nor the next worker's;
#  one_cpu   worker restarts and the stop with the manager on one CPU: no
#            "Could not reopen", the listen address serves after each;
#  workdir   an immutable working directory, a read-only mount and a full
#            one: status 2 and a message naming the directory and the
#            cause.
import binascii
import glob
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402
from test_mgt_compile_busy import answers_http  # noqa: E402
from test_mgt_fork_memory import memory  # noqa: E402

PROMPT = 120.0
JAIL = "quorlan"
SANITIZED = os.environ.get("QUORLAN_SANITIZE", "") not in ("", "OFF")


def argv_for(d, extra=()):
    return [w.QUORLAND, "-n", d] + w.PROGRAM_ARGS + [
        "-a", "127.0.0.1:0", "-T", "127.0.0.1:0",
        "-p", "feature=+no_coredump"] + list(extra)


def start(d, extra=(), env=None, prefix=()):
    """A daemonising start on d: (status, standard error)."""
    r = subprocess.run(list(prefix) + argv_for(d, extra),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env, timeout=PROMPT * 2)
    return r.returncode, r.stderr.decode("latin-1")


def error_line(err):
    """The first "Error:" line of a start's standard error."""
    return next((ln for ln in err.split("\n") if ln.startswith("Error:")),
                err)


def mgr_pid(d):
    with open(os.path.join(d, "_.pid")) as f:
        return int(f.read().split()[0])


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def workdir(tmp, name):
    d = os.path.join(tmp, name)
    os.mkdir(d)
    os.chmod(d, 0o755)
    return d


def kill_all(d):
    """Manager and worker of d, at once."""
    mgr = mgr_pid(d)
    wp = qd.worker_pid(d)
    os.kill(mgr, signal.SIGKILL)
    if wp is not None:
        os.kill(wp, signal.SIGKILL)
    u.check(u.wait_for(lambda: not alive(mgr) and
                       (wp is None or not alive(wp)), PROMPT),
            "manager %d and worker %r gone" % (mgr, wp))


def row_environ(tmp):
    lib = next((p for p in ("/lib/x86_64-linux-gnu/libz.so.1",
                            "/usr/lib/x86_64-linux-gnu/libz.so.1",
                            "/lib/aarch64-linux-gnu/libz.so.1")
                if os.path.exists(p)), None)
    longpath = ":".join("/nonexistent/dir%04d" % i for i in range(400)) + \
        ":" + os.environ.get("PATH", "/usr/bin:/bin")
    rows = [
        ("GLIBC_TUNABLES", {"GLIBC_TUNABLES": "glibc.malloc.check=0"}),
        ("GLIBC_TUNABLES empty", {"GLIBC_TUNABLES": ""}),
        ("MALLOC_ARENA_MAX", {"MALLOC_ARENA_MAX": "2"}),
        ("a long PATH", {"PATH": longpath}),
        ("all of them", {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0",
                         "MALLOC_ARENA_MAX": "1", "PATH": longpath}),
    ]
    # The sanitizers' runtimes must come first: no preload beside them.
    if lib is not None and not SANITIZED:
        rows.append(("LD_PRELOAD", {"LD_PRELOAD": lib}))
    for name, add in rows:
        d = workdir(tmp, "env%d" % len(os.listdir(tmp)))
        env = dict(os.environ)
        env.update(add)
        rc, err = start(d, env=env)
        u.check_eq("%s: the start" % name, (rc, err if rc else ""), (0, ""))
        if rc != 0:
            continue
        try:
            u.check_eq("%s: ping" % name, qd.cli(d, "ping")[0], 200)
            # A compile step and its test load run with the wiped
            # environment, too.
            u.check_eq("%s: a program loaded" % name,
                       qd.cli(d, "qcl.inline e1 \"qcl 4.1;\\nbackend "
                              "default none;\\n\"")[0], 200)
        finally:
            qd.stop(d, remove=False)


def row_pid_lock(tmp):
    d = workdir(tmp, "pl")
    rc, err = start(d)
    u.check_eq("the first start", (rc, err if rc else ""), (0, ""))
    if rc != 0:
        return
    first = mgr_pid(d)
    pidf = os.path.join(d, "_.pid")
    code = ("import fcntl, sys, time\n"
            "f = open(sys.argv[1])\n"
            "print('open', flush=True)\n"
            "fcntl.flock(f, fcntl.LOCK_EX)\n"
            "print('locked', flush=True)\n"
            "time.sleep(600)\n")
    holder = subprocess.Popen(["/usr/bin/python3", "-c", code, pidf],
                              user="nobody", group="nogroup", extra_groups=[],
                              stdout=subprocess.PIPE, cwd="/",
                              env={"PATH": "/usr/bin:/bin"})
    try:
        u.check_eq("nobody opens _.pid", holder.stdout.readline(), b"open\n")
        kill_all(d)
        u.check_eq("nobody holds the lock of the dead manager's _.pid",
                   holder.stdout.readline(), b"locked\n")
        rc, err = start(d)
        u.check_eq("the start after the crash", (rc, err if rc else ""),
                   (0, ""))
        if rc != 0:
            return
        second = mgr_pid(d)
        u.check(second != first, "a new manager")
        u.check_eq("it answers", qd.cli(d, "ping")[0], 200)
        rc, err = start(d)
        u.check_eq("a start beside it", (rc, error_line(err)), (
            2, "Error: Quorland is already running (pid=%d) (pidfile=%s)" %
            (second, pidf)))
        u.check_eq("the running one still answers", qd.cli(d, "ping")[0],
                   200)
        qd.stop(d, remove=False)
        # What the lock is on is the manager's alone.
        for n in os.listdir(d):
            p = os.path.join(d, n)
            if os.path.isfile(p) and "lock" in n and n != "_.reload_lock":
                u.check(False, "a lock file left: %s" % n)
    finally:
        holder.kill()
        holder.wait()


def as_jail_popen(code, *args):
    return subprocess.Popen(["/usr/bin/python3", "-c", code] + list(args),
                            user=JAIL, group=JAIL, extra_groups=[],
                            stdout=subprocess.PIPE, cwd="/",
                            env={"PATH": "/usr/bin:/bin"})


def row_drain(tmp):
    d = workdir(tmp, "dr")
    log = os.path.join(tmp, "dr.stderr")
    with open(log, "wb") as ef:
        mgr = subprocess.Popen(argv_for(d, ["-F"]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=ef)

    def said(text):
        with open(log, "rb") as f:
            return text.encode() in f.read()
    try:
        running = u.wait_for(lambda: said("Child launched OK"), PROMPT)
        u.check(running, "the first start")
        if not running:
            return
        first = mgr.pid
        drain_of(tmp, d, first, mgr, said)
    finally:
        if mgr.poll() is None:
            mgr.kill()
            mgr.wait()


def drain_of(tmp, d, first, mgr, said):
    child = os.path.join(d, "_.qsm_child")
    stop_file = os.path.join(tmp, "dr.stop")
    # In the worker's segment directory, wherever it is renamed to: files
    # made faster than a removal takes them, until told to stop.
    code = ("import os, sys\n"
            "os.chdir(sys.argv[1])\n"
            "print('in', flush=True)\n"
            "i = 0\n"
            "while not os.path.exists(sys.argv[2]):\n"
            "    for j in range(200):\n"
            "        open('busy%d' % i, 'w').close()\n"
            "        i += 1\n")
    busy = as_jail_popen(code, child, stop_file)
    try:
        u.check_eq("the jail's user works in the worker's directory",
                   busy.stdout.readline(), b"in\n")
        os.kill(first, signal.SIGTERM)

        def aside():
            return glob.glob(os.path.join(d, "_.removing.*"))
        # Out of its loop, on its way out: what is left is the drain.
        u.check(u.wait_for(lambda: said("manager dies"), PROMPT),
                "the first manager leaves its loop")
        trees = aside()
        u.check(trees, "the tree set aside")
        u.check(alive(first), "the first manager drains")
        rc, err = start(d)
        u.check_eq("a start during the drain", (rc, error_line(err)), (
            2, "Error: Quorland is already running (pid=%d) (pidfile=%s)" %
            (first, os.path.join(d, "_.pid"))))
        u.check_eq("the trees set aside are still there", sorted(aside()),
                   sorted(trees))
        u.check(alive(first), "the first manager still drains")
        open(stop_file, "w").close()
        busy.wait(PROMPT)
        mgr.wait(PROMPT)
        u.check_eq("what the first manager set aside, removed by it",
                   aside(), [])
        u.check(not os.path.exists(os.path.join(d, "_.pid")),
                "the pid file gone")
        rc, err = start(d)
        u.check_eq("the start after it", (rc, err if rc else ""), (0, ""))
        if rc == 0:
            qd.stop(d, remove=False)
    finally:
        open(stop_file, "w").close()
        busy.kill()
        busy.wait()


ESC_WARNING = r"""printf '#warning "\033]0;PWNED\007\033[2Jforged\033[31m"\n' >> %s; %d"""


def raw_controls(b):
    return [c for c in (b"\x1b", b"\x07") if c in b]


def row_escaped(tmp):
    # The compiler's output of a reload, into a CLI answer.
    start_file = os.path.join(tmp, "start.qcl")
    with open(start_file, "w") as f:
        f.write("qcl 4.1;\nbackend default none;\n")
    os.chmod(start_file, 0o644)
    d = workdir(tmp, "es")
    r = subprocess.run([w.QUORLAND, "-n", d, "-f", start_file, "-a",
                        "127.0.0.1:0", "-T", "127.0.0.1:0",
                        "-p", "feature=+no_coredump",
                        "-p", "cc_warnings=-Wall",
                        "-p", "cc_command=" + ESC_WARNING],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=PROMPT * 2)
    u.check_eq("the start", r.returncode, 0)
    u.check_eq("no raw control in the start's messages",
               raw_controls(r.stderr), [])
    if r.returncode != 0:
        return
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 2)
        s.sendall(b'qcl.inline e1 "qcl 4.1;\\nbackend default none;\\n"\n')
        head = u.recv_exact(s, 13)
        m = re.fullmatch(rb"(\d{3}) (\d+) *\n", head)
        body = u.recv_exact(s, int(m.group(2)) + 1) if m else b""
        s.close()
        u.check_eq("the load", m.group(1) if m else head, b"200")
        u.check_eq("no raw control in the answer", raw_controls(body), [])
        u.check(b"\\x1b]0;PWNED\\x07\\x1b[2Jforged\\x1b[31m" in body,
                "the warning escaped in the answer: %r" % body)
    finally:
        qd.stop(d, remove=False)

    # The worker's answer on -d's terminal: a ban's expression with
    # escapes in it, as ban.list shows it.
    m = w.Manager()
    try:
        u.check_eq("start", m.cmd("start")[0], 200)
        u.check_eq("the ban", m.cmd(r'ban req.url ~ "\x1b]0;PWNED\x07"')[0],
                   200)
        m.proc.stdin.write(b"ban.list\n")
        m.proc.stdin.flush()
        head = m.out.take(13, PROMPT)
        body = m.out.take(int(head[4:12]) + 1, PROMPT) if head else b""
        u.check_eq("ban.list", head[:3] if head else None, b"200")
        u.check_eq("no raw control on -d's output", raw_controls(body), [])
        u.check(b"\\x1b]0;PWNED\\x07" in body,
                "the expression escaped: %r" % body)
    finally:
        m.close()
        m.cleanup()
    u.check_eq("the -d manager's own checks", w.failures, [])


def row_heap(tmp):
    d = workdir(tmp, "hp")
    rc, err = start(d)
    u.check_eq("the start", (rc, err if rc else ""), (0, ""))
    if rc != 0:
        return
    tag = "inline-%s" % binascii.hexlify(os.urandom(12)).decode()
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 2)
        st, body = u.ask(s, 'qcl.inline bad "qcl 4.1;\\nbackend default '
                         'none;\\nsub qcl_recv { %s %s }\\n"' % (tag, tag))
        u.check_eq("the failed load", st, 106)
        u.check(tag in body, "its text quoted in the answer")
        # The session stays open, as an operator's does.
        u.check_eq("ping", u.ask(s, "ping")[0], 200)
        first = qd.worker_pid(d)
        os.kill(first, signal.SIGKILL)

        def restarted():
            p = qd.worker_pid(d)
            return p if p not in (None, first) and u.ask(s, "status") == (
                200, "Child in state running") else None
        second = u.wait_for(restarted, PROMPT)
        u.check(second is not None, "the worker restarted")
        for what, pid in (("the next worker", second),
                          ("the manager", mgr_pid(d))):
            if pid is None:
                continue
            n = sum(chunk.count(tag.encode()) for chunk in memory(pid))
            u.check_eq("copies of the failed program in %s" % what, n, 0)
        s.close()
    finally:
        qd.stop(d, remove=False)


def row_one_cpu(tmp):
    d = workdir(tmp, "oc")
    log = os.path.join(tmp, "oc.stderr")
    with open(log, "wb") as ef:
        mgr = subprocess.Popen(["taskset", "-c", "0"] + argv_for(d, ["-F"]),
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=ef)
    try:
        u.check(u.wait_for(lambda: qd.running(d), PROMPT), "the worker runs")
        st, body = qd.cli(d, "debug.listen_address")
        port = int(body.split("\n")[0].split()[2])
        u.check(answers_http("127.0.0.1", port), "served at first")
        for i in range(4):
            wp = qd.worker_pid(d)
            t0 = time.monotonic()
            os.kill(wp, signal.SIGKILL)
            served = u.wait_for(lambda: qd.worker_pid(d) not in (None, wp)
                                and answers_http("127.0.0.1", port),
                                PROMPT)
            print("restart %d: served again after %.3f s" % (
                i, time.monotonic() - t0))
            u.check(served, "restart %d: served again" % i)
        mgr.send_signal(signal.SIGTERM)
        mgr.wait(PROMPT)
    finally:
        if mgr.poll() is None:
            mgr.kill()
            mgr.wait()
    with open(log, "rb") as f:
        text = f.read().decode("latin-1")
    u.check_eq("reopen failures logged",
               [ln for ln in text.split("\n") if "Could not reopen" in ln],
               [])
    u.check(text.count("Child cleanup complete") >= 5,
            "four restarts and the stop logged:\n" + text)


def mount_tmpfs(path, opts):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", path],
                       capture_output=True)
    return r.returncode == 0


def row_workdir(tmp):
    cases = []
    # Immutable, made so after it was created.
    imm = workdir(tmp, "immutable")
    r = subprocess.run(["chattr", "+i", imm], capture_output=True)
    if r.returncode == 0:
        cases.append(("an immutable directory", imm, imm,
                      "Operation not permitted"))
    else:
        print("no chattr +i here: %s" % r.stderr.decode().strip())
    mounts = []
    ro = os.path.join(tmp, "ro")
    if mount_tmpfs(ro, "size=1m,mode=0755"):
        mounts.append(ro)
        subprocess.run(["mount", "-o", "remount,ro", ro], check=True)
        cases.append(("a read-only mount", ro, ro, "Read-only file system"))
    full = os.path.join(tmp, "full")
    if mount_tmpfs(full, "size=64k,mode=0755"):
        mounts.append(full)
        try:
            with open(os.path.join(full, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        cases.append(("a full file system", full, full,
                      "No space left on device"))
    try:
        for name, d, named, cause in cases:
            rc, err = start(d)
            line = error_line(err)
            u.check_eq("%s: status" % name, rc, 2)
            u.check("Assert" not in err, "%s: asserted: %r" % (name, err))
            u.check(named in line and cause in line,
                    "%s: a message naming %s and %r: %r" % (
                        name, named, cause, err))
            if rc == 0:
                qd.stop(d, remove=False)
    finally:
        subprocess.run(["chattr", "-i", imm], capture_output=True)
        for m in mounts:
            subprocess.run(["umount", m], capture_output=True)


ROWS = {
    "environ": row_environ,
    "pid_lock": row_pid_lock,
    "drain": row_drain,
    "escaped": row_escaped,
    "heap": row_heap,
    "one_cpu": row_one_cpu,
    "workdir": row_workdir,
}

if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped: " + why)
        sys.exit(77)
    names = sys.argv[1:] or ["environ", "pid_lock"]
    sys.exit(u.in_tmp("mgt_start_stop_", *[ROWS[n] for n in names]))
