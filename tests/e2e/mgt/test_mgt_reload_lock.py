#!/usr/bin/env python3
# quorlan-reload's turns against a local user without CLI rights: whatever
# that user locks in the working directory (the directory itself and each
# file in it it can open), a reload goes through at once; the reload lock
# is a file such a user cannot open. And a reload started while a load by
# hand compiles waits for that compile, then goes through; a compile whose
# C file gained a #warning with terminal escapes (as the jail's user, who
# runs the compile, can add) reaches the reload's output escaped. Root
# only, with the user nobody (skipped elsewhere).
# With "planted": a working directory that neither the jail's user nor
# nobody may write, where an older state left "_.reload_lock" as a link to
# a file or a directory only root may touch, a dangling link, a hard link
# to root's file or a FIFO: the manager makes its own lock in its place,
# never through it, and reloads go through.
import os
import pwd
import re
import stat
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

PROGRAM = "qcl 4.1;\nbackend default none;\n"
RELOAD = os.path.join(w.SRC, "scripts", "quorlan-reload.sh")
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# A reload compiles once; on a loaded machine that may take a while, but
# nowhere near the 300 s a reload waits for the lock.
PROMPT = 120.0


def hold(path):
    """nobody's flock on path, held until killed; None when nobody cannot
    open (or lock) it."""
    p = subprocess.Popen(NOBODY + ["flock", "-n", path, "-c",
                                   "echo held; exec sleep 600"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    if p.stdout.readline() == "held\n":
        return p
    p.wait()
    return None


def reload(d, prog):
    """quorlan-reload of prog, started; the built quorlanadm first on
    PATH."""
    env = dict(os.environ)
    env["PATH"] = os.path.join(w.BLD, "bin", "quorlanadm") + ":" + \
        env.get("PATH", "/usr/bin:/bin")
    return subprocess.Popen(["sh", RELOAD, "-n", d, prog], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finished(p):
    """A reload's (status, output, errors), or (None, ...) when it did not
    end in time."""
    try:
        out, err = p.communicate(timeout=PROMPT)
        return (p.returncode, out, err)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return (None, "", "no end within %d s" % PROMPT)


def reloaded(got):
    """Whether a reload ended well, saying only which program it made
    active (a discard's empty answer aside)."""
    said = [ln for ln in got[1].splitlines() if ln.strip()]
    return got[0] == 0 and got[2] == "" and len(said) == 1 and \
        re.fullmatch(r"QCL 'reload_\S+' now active", said[0]) is not None


def during_a_compile(d, prog, sync):
    """A load by hand compiles (its C compiler step waits for a file): a
    reload started meanwhile waits past quorlanadm's usual 5 s, then goes
    through once the compile is done."""
    started = os.path.join(sync, "started")
    go = os.path.join(sync, "go")
    s = qd.connect(d)
    s.settimeout(PROMPT * 4)
    st, body = u.ask(s, "param.set cc_command \"touch %s; while [ ! -e %s "
                     "]; do sleep 0.05; done; %%D\"" % (started, go))
    u.check_eq("cc_command: %r" % body, st, 200)
    reply = []
    th = threading.Thread(target=lambda: reply.append(
        u.ask(s, "qcl.load by_hand " + prog)))
    th.start()
    try:
        u.check(u.wait_for(lambda: os.path.exists(started), PROMPT),
                "the C compiler step of the load by hand has begun")
        p = reload(d, prog)
        # Gone by now only if it gave up.
        u.check(not u.wait_for(lambda: p.poll() is not None, 10),
                "the reload waits for the compile: %r" % (
                    (p.returncode,) + p.communicate()
                    if p.poll() is not None else None,))
        open(go, "w").close()
        got = finished(p)
    finally:
        open(go, "w").close()
        th.join(PROMPT * 4)
    u.check_eq("the load by hand", reply[0] if reply else None, (200, ""))
    u.check(reloaded(got), "a reload during a compile: %r" % (got,))
    u.check_eq("param.reset cc_command",
               u.ask(s, "param.reset cc_command")[0], 200)
    s.close()


# What the jail's user appends to the C file: a window title, a clear
# screen and red text, each an escape a terminal would carry out.
WARNING = b'#warning \x1b]0;owned\x07 \x1b[2J \x1b[31mred\x9b1m\n'


def warning_escaped(d, prog, tmp):
    """The compiler's warning reaches the reload's output with its control
    characters as \\xHH: no escape byte reaches root's terminal."""
    warn = os.path.join(tmp, "warning.h")
    with open(warn, "wb") as f:
        f.write(WARNING)
    os.chmod(warn, 0o644)
    s = qd.connect(d)
    s.settimeout(PROMPT)
    st, body = u.ask(s, "param.set cc_command \"cat %s >>%%s; %%D\"" % warn)
    u.check_eq("cc_command: %r" % body, st, 200)
    try:
        got = finished(reload(d, prog))
    finally:
        u.check_eq("param.reset cc_command",
                   u.ask(s, "param.reset cc_command")[0], 200)
        s.close()
    print("a reload whose compile warned: %r" % (got,))
    # cc_warnings makes the warning an error: the load fails, and the
    # compiler's text is what the reload prints.
    u.check(got[0] == 1 and "not loaded" in got[2],
            "a reload whose compile warned fails: %r" % (got,))
    u.check("#warning \\x1b]0;owned\\x07 \\x1b[2J \\x1b[31mred\\x9b1m"
            in got[2], "the warning shown escaped: %r" % (got[2],))
    u.check(not any(c in got[1] + got[2] for c in "\x1b\x07\x9b"),
            "no control byte of the warning in the reload's output")


def main(tmp):
    prog, sync = u.step_files(tmp, PROGRAM)
    addr, port, d = qd.launch(f_arg=prog)
    holders = []
    try:
        names = [d] + [os.path.join(d, n) for n in sorted(os.listdir(d))]
        u.check(os.path.join(d, "_.reload_lock") in names,
                "the instance has its reload lock: %s" % names)
        held = []
        for n in names:
            p = hold(n)
            if p is not None:
                holders.append(p)
                held.append(os.path.basename(n))
        print("nobody holds locks on: %s" % held)
        u.check(os.path.basename(d) in held,
                "nobody holds a lock on the working directory")
        u.check("_.reload_lock" not in held,
                "nobody cannot hold the reload lock")
        got = finished(reload(d, prog))
        u.check(reloaded(got),
                "a reload while nobody holds locks: %r" % (got,))
        for p in holders:
            p.kill()
            p.wait()
        holders = []
        during_a_compile(d, prog, sync)
        warning_escaped(d, prog, tmp)
    finally:
        for p in holders:
            p.kill()
            p.wait()
        qd.stop(d)


def writable_by(d, user):
    """Whether user, with all its groups, may write in d."""
    pw = pwd.getpwnam(user)
    return subprocess.run(
        ["test", "-w", d], user=pw.pw_uid, group=pw.pw_gid,
        extra_groups=os.getgrouplist(user, pw.pw_gid)).returncode == 0


def root_state(vault):
    """Root's directory: each name's owner, mode, link count, modification
    time and, for files, content."""
    st = {}
    for n in sorted(os.listdir(vault)) + ["."]:
        p = os.path.join(vault, n)
        s = os.lstat(p)
        data = None
        if stat.S_ISREG(s.st_mode):
            with open(p, "rb") as f:
                data = f.read()
        st[n] = (s.st_uid, s.st_gid, s.st_mode, s.st_nlink, s.st_mtime_ns,
                 data)
    return st


def planted(tmp):
    prog, _ = u.step_files(tmp, PROGRAM)
    vault = os.path.join(tmp, "vault")
    os.mkdir(vault, 0o700)
    target = os.path.join(vault, "target")
    with open(target, "w") as f:
        f.write("ROOT-ONLY\n")
    os.chmod(target, 0o600)
    os.mkdir(os.path.join(vault, "dir"), 0o700)
    before = root_state(vault)
    rows = [
        # (what an older state left as the lock, made by)
        ("a link to root's file", lambda p: os.symlink(target, p)),
        ("a link to root's directory",
         lambda p: os.symlink(os.path.join(vault, "dir"), p)),
        ("a dangling link",
         lambda p: os.symlink(os.path.join(vault, "none"), p)),
        ("a hard link to root's file", lambda p: os.link(target, p)),
        ("a FIFO", lambda p: os.mkfifo(p, 0o666)),
    ]
    for what, make in rows:
        d = tempfile.mkdtemp(prefix="qd-")
        os.chmod(d, 0o755)
        lock = os.path.join(d, "_.reload_lock")
        make(lock)
        try:
            qd.launch(f_arg=prog, d=d)
            for user in ("quorlan", "nobody"):
                u.check(not writable_by(d, user), "%s: %s may write the "
                        "working directory" % (what, user))
            st = os.lstat(lock)
            sec = os.stat(os.path.join(d, "_.secret"))
            u.check_eq("%s: the lock made in its place" % what,
                       (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid,
                        stat.S_IMODE(st.st_mode), st.st_nlink),
                       (stat.S_IFREG, sec.st_uid, sec.st_gid,
                        stat.S_IMODE(sec.st_mode) & 0o666, 1))
            u.check_eq("%s: root's directory" % what, root_state(vault),
                       before)
            h = hold(lock)
            u.check(h is None, "%s: nobody holds the lock" % what)
            if h is not None:
                h.kill()
                h.wait()
            got = finished(reload(d, prog))
            u.check(reloaded(got), "%s: a reload: %r" % (what, got))
        finally:
            qd.stop(d)


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is None:
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            why = "no user nobody"
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("mgt_reload_lock_",
                      planted if sys.argv[1:] == ["planted"] else main))
