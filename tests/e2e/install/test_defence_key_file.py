# scripts/make-defence-key.sh on scratch paths: a new key is 32 bytes,
# owned by the user who made it, readable by the group "quorlan" (0640)
# where that group exists and by its owner alone (0600) where it does not;
# an existing key's bytes are never replaced, root hands one the group
# cannot read to it, and one every user may read is warned about.
import grp
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

SCRIPT = os.path.join(w.SRC, "scripts", "make-defence-key.sh")


def make(path, umask=0o022):
    r = subprocess.run(["sh", SCRIPT, path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60,
                       preexec_fn=lambda: os.umask(umask))
    return r.returncode, r.stderr.decode("latin-1")


def group_gid():
    try:
        return grp.getgrnam("quorlan").gr_gid
    except KeyError:
        return None


def new_key(tmp):
    path = os.path.join(tmp, "sub", "key")
    # A strict umask must not make the directory one the worker cannot
    # pass through.
    rc, err = make(path, umask=0o077)
    u.check_eq("new key: status and messages", (rc, err), (0, ""))
    u.check_eq("new key: directory mode", oct(stat.S_IMODE(
        os.stat(os.path.dirname(path)).st_mode)), oct(0o755))
    st = os.stat(path)
    gid = group_gid()
    u.check_eq("new key: size", st.st_size, 32)
    u.check_eq("new key: owner", st.st_uid, os.geteuid())
    if gid is not None and os.geteuid() == 0:
        u.check_eq("new key: mode and group",
                   (oct(stat.S_IMODE(st.st_mode)), st.st_gid),
                   (oct(0o640), gid))
    else:
        u.check_eq("new key: mode", oct(stat.S_IMODE(st.st_mode)),
                   oct(0o600))
    u.check_eq("no temporary file left", sorted(os.listdir(
        os.path.dirname(path))), ["key"])


# (name, mode of the existing key, whether a warning is due)
EXISTING = [
    ("private", 0o600, False),
    ("group-readable", 0o640, False),
    ("world-readable", 0o644, True),
    ("world-readable, nothing else", 0o004, True),
]


def existing_keys(tmp):
    # Where the worker's group exists, root hands an existing key to it
    # (made before the user existed, say): the worker reads it per fetch.
    gid = group_gid()
    repair = gid is not None and os.geteuid() == 0
    for name, mode, warn in EXISTING:
        path = os.path.join(tmp, "old-%o" % mode)
        with open(path, "wb") as f:
            f.write(b"k" * 32)
        os.chmod(path, mode)
        os.chown(path, -1, 0 if os.geteuid() == 0 else -1)
        rc, err = make(path)
        u.check_eq("%s: status" % name, rc, 0)
        with open(path, "rb") as f:
            u.check_eq("%s: key kept" % name, f.read(), b"k" * 32)
        st = os.stat(path)
        want = (mode | 0o040) & ~0o030 if repair else mode
        u.check_eq("%s: mode" % name, oct(stat.S_IMODE(st.st_mode)),
                   oct(want))
        if repair:
            u.check_eq("%s: group" % name, st.st_gid, gid)
        lines = err.splitlines()
        warned = [ln for ln in lines if ln.startswith(
            "Warning: the defence key %s is readable by every user" % path)]
        noted = [ln for ln in lines if ln == (
            "Note: the defence key %s is now readable by group quorlan "
            "(mode %o)" % (path, want))]
        u.check_eq("%s: messages" % name, (len(warned), len(noted),
                                           len(lines)),
                   (int(warn), int(repair), int(warn) + int(repair)))
        if repair:
            # Once handed over, a second run has nothing to say.
            rc, err = make(path)
            u.check_eq("%s: second run" % name, (rc, err),
                       (0, "Warning: the defence key %s is readable by "
                        "every user (mode %o); chmod o-rwx it\n" %
                        (path, want) if warn else ""))


def closed_directory(tmp):
    # A directory the worker cannot pass through hides a readable key.
    d = os.path.join(tmp, "closed")
    os.mkdir(d, 0o700)
    os.chmod(d, 0o700)
    path = os.path.join(d, "key")
    rc, err = make(path)
    u.check_eq("closed directory: first run", rc, 0)
    os.chmod(d, 0o700)
    rc, err = make(path)
    mode = stat.S_IMODE(os.stat(d).st_mode)
    if group_gid() is not None:
        u.check_eq("closed directory: opened for passing",
                   (rc, oct(mode), err),
                   (0, oct(0o701), "Note: the worker can now pass through "
                    "%s (mode 701)\n" % d))
    else:
        u.check_eq("closed directory: left alone without the group",
                   (rc, oct(mode), err), (0, oct(0o700), ""))


if __name__ == "__main__":
    sys.exit(u.in_tmp("defence-key-", new_key, existing_keys,
                      closed_directory))
