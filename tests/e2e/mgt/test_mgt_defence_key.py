#!/usr/bin/env python3
# The manager's start-up word on the defence key, as root with the worker
# jailed to its own user: a key only root can read is named as the worker's
# problem (the manager itself runs with lowered ids between its tasks and
# must not take its own lowered view for the file's fault). Each row puts a
# scratch key over the real path in a private mount namespace, so the key
# every other test uses is never touched.
import grp
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

KEY = "/jvr/xddtmhltv_ezs.guh"
MAKER = os.path.join(w.SRC, "scripts", "make-defence-key.sh")
TAIL = ": every backend fetch will fail; create it with " + MAKER

# (what, bytes in the key, mode, group is the worker's, word expected)
ROWS = [
    ("root's alone", 32, 0o600, False, "unreadable by the worker's user"),
    ("the worker's group reads it", 32, 0o640, True, None),
    # The maker leaves an existing key alone: it has to go first.
    ("short, but readable", 31, 0o640, True, "short: every backend fetch "
     "will fail; remove it, then create it with %s (or copy the other "
     "hops' key)" % MAKER),
]


def usable():
    why = u.jail_unusable()
    if why is not None:
        return why
    if not os.path.exists(KEY):
        return "no defence key to mount over"
    if shutil.which("unshare") is None:
        return "no unshare"
    r = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if r.returncode != 0:
        return "unshare -m refused"
    return None


def start(tmp, key):
    script = ('mount --bind "$1" "$2" && exec "$3" -d -n "$4" '
              '-a 127.0.0.1:0 -f "$5" </dev/null')
    r = subprocess.run(
        ["unshare", "-m", "sh", "-c", script, "sh", key, KEY, w.QUORLAND,
         os.path.join(tmp, "n"), os.path.join(tmp, "a.qcl")],
        capture_output=True, timeout=120)
    return r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


def main(tmp):
    with open(os.path.join(tmp, "a.qcl"), "w") as f:
        f.write("qcl 4.1;\nbackend default none;\n")
    gid = grp.getgrnam("quorlan").gr_gid
    for what, size, mode, group, word in ROWS:
        key = os.path.join(tmp, "key")
        if os.path.exists(key):
            os.unlink(key)
        with open(key, "wb") as f:
            f.write(os.urandom(size))
        os.chown(key, 0, gid if group else 0)
        os.chmod(key, mode)
        out = start(tmp, key)
        said = [ln for ln in out.splitlines() if "defence key" in ln]
        want = [] if word is None else \
            ["Error: defence key file %s %s" % (KEY, word) +
             ("" if ":" in word else TAIL)]
        u.check_eq(what, said, want)
        u.check("%s: the daemon started" % what,
                "Quorlan Cache CLI" in out)


if __name__ == "__main__":
    why = usable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("mgt_defence_key_", main))
