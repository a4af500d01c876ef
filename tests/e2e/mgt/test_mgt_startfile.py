#!/usr/bin/env python3
# qcl.load of a -f start file against a name that changes under it, as root
# with the compiler jailed to the user quorlan and the manager started with
# root's supplementary groups (0, adm), as from a root login. A name that
# arrives over the CLI is never opened with more than the jail user's
# rights, a start file's name included:
#  - a start file only root may read is refused on reload, with how to open
#    it to the jail's group; given that group and mode 0640 it reloads;
#  - a symbolic link flipped between the start file and a file only root
#    may read (0640 root:root), and the start file's own name flipped
#    between the program and such a link: the root-only file's first line
#    (which the compiler's first error quotes) never comes back over the
#    CLI, whichever way each race goes;
#  - a FIFO put in place of the start file, a FIFO named to the jailed
#    compiler and a FIFO included by a program: no open may wait for a
#    writer, so the load fails at once while the manager goes on greeting
#    new CLI sessions and restarting a worker killed meanwhile;
#  - the module files the manager copies into the module cache, named in
#    the symbol file that cc_command (the jail's user) may rewrite, are
#    read with the jail user's whole identity: neither root's files open to
#    root's groups nor the manager's own /proc/self files are copied there;
#  - a compiler step that never ends (cc_command) is killed after
#    compile_timeout, and a module "file" that is a device is refused.
# With the argument "namespace": the start file's path reached through
# /proc/PID/root of a process in a user and mount namespace of the jail
# user's, where root's file is mounted over it, is read as what it is
# there, by the jailed compiler (skipped where user namespaces are off).
# The races are bounded loops that win often enough on a manager that
# matches one file and reads another (tens of leaks in a run); they cannot
# win on one that reads what it matched.
import grp
import os
import pwd
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

PROGRAM = "qcl 4.1;\nbackend default none;\n"
MARK = "ROOT-ONLY-%d-first-line" % os.getpid()
# Loads per race, and the time a race may take at most.
LOADS = 150
RACE_TIME = 120.0
# How long a manager may take to greet or to restart a worker.
PROMPT = 15.0
# The supplementary groups of a root login, which the manager starts with.
ROOT_GROUPS = [0, 4]

# Swaps two names as fast as it can (renameat2 RENAME_EXCHANGE: each name
# always exists, and is one or the other file) until killed or its time is
# up.
FLIPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
end = time.monotonic() + float(sys.argv[3])
n = 0
while n & 1023 or time.monotonic() < end:
    if libc.renameat2(-100, a, -100, b, 2) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    n += 1
"""


def write(path, text, mode=0o600):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.chmod(path + ".new", mode)
    os.replace(path + ".new", path)


class Instance:
    """A daemonised manager on one start file, with its worker."""

    def __init__(self, tmp, start):
        self.d = os.path.join(tmp, "w")
        r = subprocess.run(
            [w.QUORLAND, "-n", self.d, "-f", start, "-a", "127.0.0.1:0",
             "-T", "127.0.0.1:0", "-p", "feature=+no_coredump"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, timeout=120, extra_groups=ROOT_GROUPS)
        if r.returncode != 0:
            raise SystemExit("quorland exited %d: %s" % (
                r.returncode, r.stderr.decode("latin-1")))
        self.s = qd.connect(self.d)
        self.port = qd._cli_port(self.d)

    def ask(self, line):
        return u.ask(self.s, line)

    def worker(self):
        """The worker as the manager records it, or None (none, or no
        answer): a manager stuck in a command answers no other."""
        try:
            return qd.worker_pid(self.d)
        except (OSError, ValueError, SystemExit):
            return None

    def greets(self, tmo):
        """Whether a new CLI connection gets its greeting within tmo."""
        return u.cli_greets(self.port, tmo)

    def pid(self):
        with open(os.path.join(self.d, "_.pid")) as f:
            return int(f.read())

    def stop(self):
        try:
            self.s.close()
            os.kill(self.pid(), signal.SIGTERM)
            u.wait_for(lambda: not os.path.exists(
                os.path.join(self.d, "_.pid")), 30)
        except (OSError, ValueError):
            pass

    def kill(self):
        """A manager that hangs is killed with its children."""
        try:
            mgr = self.pid()
        except (OSError, ValueError):
            return
        for p in qd.children(mgr):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.kill(mgr, signal.SIGKILL)
        except OSError:
            pass


class Hung(Exception):
    pass


def race(q, what, name, alt):
    """LOADS loads of name while a flipper swaps it with alt; no reply may
    carry the root-only line."""
    fl = subprocess.Popen([sys.executable, "-c", FLIPPER, name, alt,
                           str(RACE_TIME + 30)])
    leaks, compiled, refused, other = 0, 0, 0, []
    end = time.monotonic() + RACE_TIME
    try:
        for i in range(LOADS):
            if time.monotonic() > end:
                break
            st, body = q.ask("qcl.load r%d %s" % (i, name))
            if MARK in body:
                leaks += 1
            elif "Running C-compiler failed" in body:
                compiled += 1        # the program was read and compiled
            elif "(Permission denied)" in body:
                refused += 1         # the jailed compiler could not read
            else:
                other.append((st, body))
            if st == 200:
                q.ask("qcl.discard r%d" % i)
    finally:
        fl.kill()
        fl.wait()
    print("%s: %d loads: %d compiled, %d refused, %d leaked the root-only "
          "line" % (what, compiled + refused + leaks + len(other), compiled,
                    refused, leaks))
    u.check_eq("%s: replies quoting the root-only file" % what, leaks, 0)
    u.check_eq("%s: other replies" % what, other[:3], [])
    # The start file was read too (else the row proves little).
    u.check(compiled > 0, "%s: the start file was read" % what)


def races(q, tmp, start, secret):
    # The compiler step fails fast: what matters is what was read.
    u.check_eq("cc_command",
               q.ask("param.set cc_command \"exit 1\"")[0], 200)
    # A link anyone may make, to the start file or to root's file.
    flip, alt = os.path.join(tmp, "flip"), os.path.join(tmp, "flip.alt")
    os.symlink(start, flip)
    os.symlink(secret, alt)
    race(q, "a link flipped between the start file and root's file",
         flip, alt)
    # The start file's own name, in a directory anyone may write, swapped
    # with a link to root's file.
    alt = start + ".alt"
    os.symlink(secret, alt)
    race(q, "the start file's own name swapped with a link to root's file",
         start, alt)
    if os.path.islink(start):
        os.replace(alt, start)
    u.check_eq("cc_command back", q.ask("param.reset cc_command")[0], 200)


def unblock(fifo, done):
    """A manager stuck opening the FIFO gets a writer (and end of file), so
    that a failing run ends."""
    while not done.wait(0.2):
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            os.write(fd, b"# from the FIFO\n")
        except OSError:
            pass
        os.close(fd)


def hang_row(q, what, cmd, fifo=None, want_status=106, want_text=None):
    """cmd must fail at once, while the manager greets new sessions and
    restarts a worker killed meanwhile."""
    reply = []
    done = threading.Event()

    def load():
        try:
            reply.append(q.ask(cmd))
        except (OSError, ValueError, EOFError) as e:
            reply.append((0, repr(e)))
        done.set()

    old = q.worker()
    u.check(old is not None, "%s: a worker runs before" % what)
    t0 = time.monotonic()
    # Long enough for a manager that never answers to be found out below.
    q.s.settimeout(600)
    th = threading.Thread(target=load)
    th.start()
    time.sleep(0.2)
    if old is not None:
        os.kill(old, signal.SIGKILL)
    u.check(q.greets(PROMPT), "%s: a new CLI session is greeted" % what)
    u.check(u.wait_for(lambda: q.worker() not in (None, old), PROMPT),
            "%s: the killed worker is restarted" % what)
    finished = done.wait(PROMPT)
    u.check(finished, "%s: the command ends within %g s" % (what, PROMPT))
    if not finished and fifo is not None:
        threading.Thread(target=unblock, args=(fifo, done),
                         daemon=True).start()
    if not done.wait(30):
        # Stuck for good: nothing more can be asked of this manager.
        q.kill()
        th.join(30)
        raise Hung(what)
    th.join()
    q.s.settimeout(PROMPT * 4)
    took = time.monotonic() - t0
    st, body = reply[0] if reply else (0, "no reply")
    print("%s: %d after %.1f s" % (what, st, took))
    u.check_eq("%s: status" % what, st, want_status)
    if want_text is not None:
        u.check(want_text in body, "%s: %r in %r" % (what, want_text, body))
    u.check(MARK not in body, "%s: no root-only text" % what)
    # The worker runs and serves CLI commands afterwards.
    u.check_eq("%s: status after" % what, q.ask("status"),
               (200, "Child in state running"))


def fifos(q, tmp, start):
    # The start file's name now a FIFO (in a directory someone else can
    # write): never opened by the manager as a file to read.
    os.unlink(start)
    os.mkfifo(start, 0o666)
    hang_row(q, "a FIFO as the start file", "qcl.load f1 " + start,
             start, 106, "Invalid argument")
    os.unlink(start)
    write(start, PROGRAM)

    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo, 0o666)
    os.chmod(fifo, 0o666)
    hang_row(q, "a FIFO named to the jailed compiler",
             "qcl.load f2 " + fifo, fifo, 106, "Invalid argument")
    hang_row(q, "a FIFO included",
             "qcl.inline f3 << EOF\nqcl 4.1;\nbackend default none;\n"
             "include \"%s\";\nEOF" % fifo, fifo, 106, "Invalid argument")
    hang_row(q, "a device as a module", "qcl.inline f4 << EOF\nqcl 4.1;\n"
             "backend default none;\nimport m from \"/dev/zero\";\nEOF",
             None, 106, "Not a regular file")


def module_copy(q, tmp, secret):
    """The symbol file names the module files the manager copies into the
    module cache; cc_command, run as the jail's user, can rewrite it. The
    manager must read a module with the jail user's whole identity: no file
    of root's is copied (where the worker's user could read it), whether
    only root may read it or root's groups may, nor the manager's own
    memory map."""
    adm = os.path.join(tmp, "secret.adm")
    write(adm, MARK + "\nadm's\n", 0o640)
    os.chown(adm, 0, 4)
    rows = [
        # (what, the file named, its copy's name)
        ("0640 root:root", secret, "_qmod_evil0"),
        ("0640 root:adm", adm, "_qmod_evil1"),
        ("the manager's memory map", "/proc/self/maps", "_qmod_evil2"),
    ]
    prog = os.path.join(tmp, "std.qcl")
    write(prog, PROGRAM + "import std;\nsub qcl_recv { std.log(\"x\"); }\n",
          0o644)
    for cmd in ("param.set qmod_path " + qd.QMOD_LIBS,
                "param.set debug +qmod_so_keep"):
        u.check_eq(cmd, q.ask(cmd)[0], 200)
    cache = os.path.join(q.d, "qmod_cache")
    for i, (what, fn, dst) in enumerate(rows):
        evil = os.path.join(tmp, "evil%d.sh" % i)
        with open(evil, "w") as f:
            f.write('#!/bin/sh\nsed -i -e \'s|"file": "[^"]*"|"file": '
                    '"%s"|\' -e \'s|"dst": "[^"]*"|"dst": "./qmod_cache/%s"|'
                    '\' qgc.sym\n' % (fn, dst))
        os.chmod(evil, 0o755)
        # (%D starts with exec: in a subshell of its own.)
        cmd = "param.set cc_command \"(%%D) && %s\"" % evil
        u.check_eq(cmd, q.ask(cmd)[0], 200)
        st, body = q.ask("qcl.load m%d %s" % (i, prog))
        print("a module file rewritten to %s: %d" % (what, st))
        u.check(st == 106 and "Cannot copy QMOD std from %s" % fn in body,
                "a module file rewritten to %s: %d %r" % (what, st, body))
        u.check(not os.path.exists(os.path.join(cache, dst)),
                "%s copied into the module cache" % what)
    for n in os.listdir(cache):
        with open(os.path.join(cache, n), "rb") as f:
            u.check(MARK.encode() not in f.read(),
                    "root's file copied into the module cache as %s" % n)
    for cmd in ("param.reset cc_command", "param.reset debug"):
        u.check_eq(cmd, q.ask(cmd)[0], 200)
    # Unchanged, the same program loads.
    u.check_eq("the module program", q.ask("qcl.load m9 " + prog),
               (200, ""))


def slow_compiler(q, tmp):
    u.check_eq("compile_timeout",
               q.ask("param.set compile_timeout 2")[0], 200)
    # Durations no one else on the machine runs: this run's pid as their
    # fraction, so that what is looked for below is this run's alone.
    tag = os.getpid()
    u.check_eq("cc_command", q.ask(
        'param.set cc_command "sleep 300.%d & exec sleep 301.%d"'
        % (tag, tag))[0], 200)
    other = os.path.join(tmp, "other.qcl")
    write(other, PROGRAM, 0o644)
    hang_row(q, "a C compiler that never ends", "qcl.load s1 " + other,
             None, 106, "not done within compile_timeout (2.000 s), killed")
    # Nothing it started is left.
    left = subprocess.run(["pgrep", "-f", r"^sleep 30[01]\.%d$" % tag],
                          capture_output=True, text=True).stdout.split()
    u.check_eq("the compiler's processes are gone", left, [])
    q.ask("param.reset cc_command")
    q.ask("param.reset compile_timeout")
    # And a good load works as before.
    st, body = q.ask("qcl.load s2 " + other)
    u.check_eq("a good load afterwards", (st, body), (200, ""))


def hint(path):
    """The refusal's advice for a file the jail's user may not read."""
    return "give '%s' the group %s and mode 0640" % (path, JAIL_GROUP)


def main(tmp):
    start = os.path.join(tmp, "start.qcl")
    secret = os.path.join(tmp, "secret")
    write(start, PROGRAM)
    # Open to root's groups, which the manager was started with.
    write(secret, MARK + "\nsecond line\n", 0o640)
    # Anyone may write here: the flips are what such a user can do.
    os.chmod(tmp, 0o1777)
    q = Instance(tmp, start)
    q.s.settimeout(PROMPT * 4)
    try:
        # The start file only root may read: the jailed compiler refuses
        # it and says how to open it to the jail.
        st, body = q.ask("qcl.load a " + start)
        u.check(st == 106 and "Cannot read file '%s' (Permission denied)"
                % start in body and hint(start) in body,
                "reload of a root-only start file: %d %r" % (st, body))
        # As said: it reloads.
        os.chown(start, 0, grp.getgrnam(JAIL_GROUP).gr_gid)
        os.chmod(start, 0o640)
        u.check_eq("reload of the start file opened to the jail",
                   q.ask("qcl.load a " + start), (200, ""))
        st, body = q.ask("qcl.load b " + secret)
        u.check(st == 106 and "Cannot read file '%s' (Permission denied)"
                % secret in body and MARK not in body,
                "root's file is the jail's to read: %d %r" % (st, body))
        races(q, tmp, start, secret)
        module_copy(q, tmp, secret)
        fifos(q, tmp, start)
        slow_compiler(q, tmp)
    except Hung as e:
        u.check(False, "the manager hangs for good: %s" % e)
    finally:
        q.stop()


# Holds a user and mount namespace of the jail user's own, in which root's
# file is mounted over the start file's path.
HOLDER = ["setpriv", "--reuid=quorlan", "--regid=quorlan", "--clear-groups",
          "unshare", "-Urm", "sh", "-c",
          'mount --bind "$1" "$2" && echo ready && exec sleep 600', "sh"]


def namespaces_closed():
    """Why the jail's user cannot make a user and mount namespace, or
    None."""
    try:
        r = subprocess.run(HOLDER[:6] + ["true"], capture_output=True,
                           text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if r.returncode != 0:
        return "user namespaces are off: " + r.stderr.strip()
    return None


def namespace(tmp):
    start = os.path.join(tmp, "start.qcl")
    secret = os.path.join(tmp, "secret")
    write(start, PROGRAM)
    write(secret, MARK + "\nsecond line\n")
    q = Instance(tmp, start)
    q.s.settimeout(PROMPT * 4)
    holder = subprocess.Popen(HOLDER + [secret, start],
                              stdout=subprocess.PIPE, text=True)
    try:
        u.check_eq("the namespace holder", holder.stdout.readline(),
                   "ready\n")
        name = "/proc/%d/root%s" % (holder.pid, start)
        st, body = q.ask("qcl.load ns " + name)
        print("the start file's path in another mount namespace: %d" % st)
        u.check(st == 106 and MARK not in body and
                "Cannot read file '%s' (Permission denied)" % name in body,
                "the start file's path in another mount namespace: %d %r"
                % (st, body))
    finally:
        holder.kill()
        holder.wait()
        q.stop()


JAIL_GROUP = None

if __name__ == "__main__":
    why = u.jail_unusable()
    if why is None:
        JAIL_GROUP = grp.getgrgid(pwd.getpwnam("quorlan").pw_gid).gr_name
    if why is None and sys.argv[1:] == ["namespace"]:
        why = namespaces_closed()
        step = namespace
    else:
        step = main
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("mgt_startfile_", step))
