#!/usr/bin/env python3
# The working directory is root's alone: what a manager started as root
# makes of a -n directory that another user made first, may write in, or
# reaches through a link, as root with the user quorlan (skipped
# elsewhere). The local user is "nobody".
#  - a directory nobody made in a directory everyone may write (as /tmp),
#    with "_.pid", "qmod_cache" and "_.secret" planted as links to files
#    only root may touch: the start is refused naming the owner and the
#    fix, and neither root's files nor the directory change;
#  - a directory of root's that its group or others may write: refused,
#    its mode and group as they were; one all users share (as /tmp) is
#    told to take one of its own, one made for quorlan (as a tmpfiles.d
#    line or a package would) that it may be handed to root;
#  - a -n name that is a link of nobody's, to a file and to a directory
#    of root's: refused, the link's target untouched (no chmod or chown
#    through it);
#  - root's own directory with links an earlier state left in it: a link
#    as "_.pid" is never followed (the start is refused); links as
#    "qmod_cache" and "_.secret" are replaced, their targets untouched;
#  - a directory root made with mkdtemp (0700) starts, opened to the
#    jail's group (0750 root:quorlan), and one the manager makes is 0755
#    root:quorlan.
import grp
import os
import pwd
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

HINT = "(-? gives usage)\n"
LOCAL = "nobody"


def owner(uid):
    try:
        return "user %s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def state(path, top=True):
    """What a file or directory is, as root could change it: its type,
    mode, owner and content (for a directory: what each entry is, but not
    their contents)."""
    st = os.lstat(path)
    if os.path.islink(path):
        body = os.readlink(path)
    elif os.path.isdir(path):
        body = sorted((n, state(os.path.join(path, n), False))
                      for n in os.listdir(path)) if top else None
    elif top:
        with open(path, "rb") as f:
            body = f.read()
    else:
        body = st.st_size
    return (oct(st.st_mode), st.st_uid, st.st_gid, body)


def as_local(fn):
    """Runs fn in a child with the local user's ids."""
    pw = pwd.getpwnam(LOCAL)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(pw.pw_gid)
            os.setuid(pw.pw_uid)
            fn()
            os._exit(0)
        except BaseException as e:  # noqa: B902
            sys.stderr.write("as %s: %r\n" % (LOCAL, e))
            os._exit(1)
    _, st = os.waitpid(pid, 0)
    if st != 0:
        raise SystemExit("could not prepare as " + LOCAL)


def start(d):
    """A daemonised start on d; (status, standard error)."""
    r = subprocess.run(
        [w.QUORLAND, "-n", d, "-b", "none", "-a", "127.0.0.1:0",
         "-T", "127.0.0.1:0", "-p", "feature=+no_coredump"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, timeout=300)
    return r.returncode, r.stderr.decode("latin-1")


def make_vault(tmp):
    """Files and a directory only root may touch, in a directory only root
    may enter."""
    vault = os.path.join(tmp, "vault")
    os.mkdir(vault, 0o700)
    for n in ("pid", "qmod", "secret", "target"):
        p = os.path.join(vault, n)
        with open(p, "w") as f:
            f.write("root's %s file\n" % n)
        os.chmod(p, 0o600)
    os.mkdir(os.path.join(vault, "dir"), 0o700)
    return vault


def refused(what, d, want, watched):
    """A start on d fails with want; nothing in watched changed."""
    before = [state(p) for p in watched]
    rc, err = start(d)
    u.check_eq("%s: the start" % what, (rc, err), (2, want + HINT))
    u.check_eq("%s: what root was not to touch" % what,
               [state(p) for p in watched], before)
    if rc == 0:
        qd.stop(d, remove=False)


def rows(tmp):
    vault = make_vault(tmp)
    pub = os.path.join(tmp, "pub")
    os.mkdir(pub)
    os.chmod(pub, 0o1777)
    files = [os.path.join(vault, n) for n in
             ("pid", "qmod", "secret", "target", "dir")]
    nobody = pwd.getpwnam(LOCAL).pw_uid

    # Made first by another user, with links where root writes.
    d = os.path.join(pub, "q")

    def plant():
        os.mkdir(d, 0o755)
        os.symlink(os.path.join(vault, "pid"), os.path.join(d, "_.pid"))
        os.symlink(os.path.join(vault, "qmod"),
                   os.path.join(d, "qmod_cache"))
        os.symlink(os.path.join(vault, "secret"),
                   os.path.join(d, "_.secret"))
    as_local(plant)
    refused("a directory %s made first" % LOCAL, d,
            "Error: Working directory '%s' (-n argument) is owned by %s, "
            "not by %s, who runs the manager: remove it (rm -r '%s') for "
            "the manager to make it anew, or give -n another directory\n"
            % (d, owner(nobody), owner(0), d), files + [d])

    # Root's, but its group or others may write in it.
    for mode in (0o775, 0o757):
        d = tempfile.mkdtemp(dir=tmp)
        os.chmod(d, mode)
        refused("a directory of mode %04o" % mode, d,
                "Error: Working directory '%s' (-n argument) may be "
                "written by its group or by others (mode %04o, owned by "
                "%s): chmod go-w '%s', or give -n another directory\n"
                % (d, mode, owner(0), d), [d])

    # A directory all users share (as /tmp): no chmod makes it the
    # manager's, so it is told to take a directory of its own.
    refused("a directory all users share", pub,
            "Error: Working directory '%s' (-n argument) is one all users "
            "share (mode 1777: anyone may make names in it): give -n a "
            "directory of the manager's own, a name that does not exist "
            "yet, which the manager makes\n" % pub, [pub])

    # One made for the jail's user (a tmpfiles.d line, a package) comes
    # back at boot when removed: it is told it may be handed to root.
    jail = pwd.getpwnam("quorlan")
    d = tempfile.mkdtemp(dir=tmp)
    os.chmod(d, 0o755)
    os.chown(d, jail.pw_uid, jail.pw_gid)
    refused("a directory made for quorlan", d,
            "Error: Working directory '%s' (-n argument) is owned by %s, "
            "not by %s, who runs the manager: where a tmpfiles.d line or "
            "a package makes it for quorlan it comes back so at boot; "
            "have it made root's there, or chown root '%s', or give -n "
            "another directory\n" % (d, owner(jail.pw_uid), owner(0), d),
            [d])

    # The -n name a link of another user's.
    for target in ("target", "dir"):
        link = os.path.join(pub, "l-" + target)
        as_local(lambda: os.symlink(os.path.join(vault, target), link))
        refused("-n a link to root's %s" % target, link,
                "Error: Working directory '%s' (-n argument) is a "
                "symbolic link, owned by %s: remove the link (rm '%s'), "
                "or give -n another directory\n" % (link, owner(nobody),
                                                    link),
                files + [link])

    # Root's own directory with links an earlier state left there.
    d = tempfile.mkdtemp(dir=tmp)
    os.chmod(d, 0o755)
    os.symlink(os.path.join(vault, "pid"), os.path.join(d, "_.pid"))
    before = [state(p) for p in files]
    rc, err = start(d)
    u.check("Could not open pid-file (%s/_.pid): Too many levels of "
            "symbolic links" % d in err and rc == 2,
            "a link as _.pid: %d %r" % (rc, err))
    if rc == 0:
        qd.stop(d, remove=False)
    if os.path.lexists(os.path.join(d, "_.pid")):
        os.unlink(os.path.join(d, "_.pid"))
    os.symlink(os.path.join(vault, "qmod"), os.path.join(d, "qmod_cache"))
    os.symlink(os.path.join(vault, "secret"), os.path.join(d, "_.secret"))
    rc, err = start(d)
    u.check_eq("links as qmod_cache and _.secret: the start: %r" % err,
               rc, 0)
    if rc == 0:
        u.check(os.path.isdir(os.path.join(d, "qmod_cache")) and
                not os.path.islink(os.path.join(d, "qmod_cache")),
                "qmod_cache is a directory of its own")
        st = os.lstat(os.path.join(d, "_.secret"))
        u.check_eq("_.secret is a file of its own",
                   (oct(st.st_mode), st.st_uid, st.st_size),
                   (oct(0o100640), 0, 256))
        qd.stop(d, remove=False)
    u.check_eq("links in root's directory: root's files",
               [state(p) for p in files], before)

    # What the manager takes and makes: root's, entered by the jail.
    jail_gid = grp.getgrnam("quorlan").gr_gid
    made = os.path.join(tmp, "made")
    for what, d in (("made by mkdtemp", tempfile.mkdtemp(dir=tmp)),
                    ("made by the manager", made)):
        rc, err = start(d)
        u.check_eq("a directory %s: the start: %r" % (what, err), rc, 0)
        if rc != 0:
            continue
        st = os.lstat(d)
        u.check_eq("a directory %s: mode and owner" % what,
                   (oct(st.st_mode & 0o7777), st.st_uid, st.st_gid),
                   (oct(0o755 if d == made else 0o750), 0, jail_gid))
        qd.stop(d, remove=False)


def main():
    why = u.jail_unusable()
    if why is None:
        try:
            pwd.getpwnam(LOCAL)
        except KeyError:
            why = "no user " + LOCAL
    if why is not None:
        print("skipped: " + why)
        return 77
    return u.in_tmp("mgt_workdir_", rows)


if __name__ == "__main__":
    sys.exit(main())
