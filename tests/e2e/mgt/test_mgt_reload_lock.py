#!/usr/bin/env python3
# quorlan-reload's turns against a local user without CLI rights: whatever
# that user locks in the working directory (the directory itself and each
# file in it it can open), a reload goes through at once; the reload lock
# is a file such a user cannot open. Root only, with the user nobody
# (skipped elsewhere).
import os
import pwd
import re
import subprocess
import sys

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


def main(tmp):
    prog = os.path.join(tmp, "prog.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM)
    os.chmod(prog, 0o644)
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
        env = dict(os.environ)
        env["PATH"] = os.path.join(w.BLD, "bin", "quorlanadm") + ":" + \
            env.get("PATH", "/usr/bin:/bin")
        try:
            r = subprocess.run(["sh", RELOAD, "-n", d, prog], env=env,
                               capture_output=True, text=True,
                               timeout=PROMPT)
            got = (r.returncode, r.stdout, r.stderr)
        except subprocess.TimeoutExpired:
            got = (None, "", "no end within %d s" % PROMPT)
        u.check(got[0] == 0 and re.fullmatch(
            r"QCL 'reload_\S+' now active\n", got[1]) is not None and
            got[2] == "", "a reload while nobody holds locks: %r" % (got,))
    finally:
        for p in holders:
            p.kill()
            p.wait()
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
    sys.exit(u.in_tmp("mgt_reload_lock_", main))
