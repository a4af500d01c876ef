# scripts/make-defence-key.sh on scratch paths: a new key is 32 bytes,
# owned by the user who made it, readable by the group "quorlan" (0640)
# where that group exists and by its owner alone (0600) where it does not;
# an existing key is never replaced, and one every user may read is warned
# about.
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


def make(path):
    r = subprocess.run(["sh", SCRIPT, path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    return r.returncode, r.stderr.decode("latin-1")


def group_gid():
    try:
        return grp.getgrnam("quorlan").gr_gid
    except KeyError:
        return None


def new_key(tmp):
    path = os.path.join(tmp, "sub", "key")
    rc, err = make(path)
    u.check_eq("new key: status and messages", (rc, err), (0, ""))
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
    for name, mode, warn in EXISTING:
        path = os.path.join(tmp, "old-%o" % mode)
        with open(path, "wb") as f:
            f.write(b"k" * 32)
        os.chmod(path, mode)
        rc, err = make(path)
        u.check_eq("%s: status" % name, rc, 0)
        with open(path, "rb") as f:
            u.check_eq("%s: key kept" % name, f.read(), b"k" * 32)
        u.check_eq("%s: mode kept" % name,
                   oct(stat.S_IMODE(os.stat(path).st_mode)), oct(mode))
        if warn:
            u.check(err.startswith("Warning: the defence key %s is "
                                   "readable by every user" % path),
                    "%s: warned: %r" % (name, err))
        else:
            u.check_eq("%s: no warning" % name, err, "")


if __name__ == "__main__":
    sys.exit(u.in_tmp("defence-key-", new_key, existing_keys))
