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
#  - root's own directory with links an earlier state left in it: links
#    as "_.pid", "qmod_cache" and "_.secret" are never followed, but
#    replaced, their targets untouched;
#  - a directory root made with mkdtemp (0700) starts, opened to the
#    jail's group (0750 root:quorlan), and one the manager makes is 0755
#    root:quorlan.
# With "acl": ACLs (set with setfacl) count as the mode does: a default ACL
# naming nobody (set on -n, or inherited from its parent by the directory
# the manager makes), an access ACL giving nobody more than the mode gives
# others, a named group with write: refused with the fix; an ACL giving
# nobody no more than others have starts, and nobody reads nothing of
# root's in it (_.secret is 0600).
# With "path": a -n below a directory of nobody's, who swaps the directory
# during the start for one of theirs with "_.reload_lock" a FIFO and
# "_.secret" their own: refused at start, root makes and changes nothing
# there; a -n through a link nobody put in a sticky directory: refused,
# nothing made where it points. Root's quorlanadm -n and quorlan-reload
# reaching an instance through a directory of nobody's (a link of theirs
# to another instance, a directory of theirs with a FIFO lock) end within
# their time-out refusing and reach no instance; quorlan-reload refuses a
# FIFO as the lock, or a lock of nobody's, before it waits.
import grp
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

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
    before = [state(p) for p in files]
    os.symlink(os.path.join(vault, "pid"), os.path.join(d, "_.pid"))
    os.symlink(os.path.join(vault, "qmod"), os.path.join(d, "qmod_cache"))
    os.symlink(os.path.join(vault, "secret"), os.path.join(d, "_.secret"))
    rc, err = start(d)
    u.check_eq("links as _.pid, qmod_cache and _.secret: the start: %r" %
               err, rc, 0)
    if rc == 0:
        st = os.lstat(os.path.join(d, "_.pid"))
        u.check_eq("_.pid is a file of its own", (oct(st.st_mode),
                   st.st_uid), (oct(0o100644), 0))
        u.check(os.path.isdir(os.path.join(d, "qmod_cache")) and
                not os.path.islink(os.path.join(d, "qmod_cache")),
                "qmod_cache is a directory of its own")
        st = os.lstat(os.path.join(d, "_.secret"))
        u.check_eq("_.secret is a file of its own",
                   (oct(st.st_mode), st.st_uid, st.st_size),
                   (oct(0o100600), 0, 256))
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


def refused_start(what, d, why, watched=()):
    """A start on d is refused for why (the text after the name)."""
    refused(what, d, "Error: Working directory '%s' (-n argument) %s, or "
            "give -n another directory\n" % (d, why), watched)


def acls(tmp):
    nobody = owner(pwd.getpwnam(LOCAL).pw_uid)
    nogroup = grp.getgrgid(pwd.getpwnam(LOCAL).pw_gid)

    def made(mode, *acl):
        d = tempfile.mkdtemp(dir=tmp)
        os.chmod(d, mode)
        for a in acl:
            subprocess.run(["setfacl"] + a + [d], check=True)
        return d

    d = made(0o755, ["-d", "-m", "u:%s:rwx" % LOCAL])
    refused_start("a default ACL naming %s" % LOCAL, d,
                  "has a default ACL that gives %s rwx in what is made in "
                  "it (mode 0755, owned by %s): setfacl -b -k '%s'"
                  % (nobody, owner(0), d), [d])
    d = made(0o750, ["-m", "u:%s:rx" % LOCAL])
    refused_start("an ACL giving %s more than others" % LOCAL, d,
                  "has an ACL that gives %s r-x beyond its mode (mode "
                  "0750, owned by %s): setfacl -b -k '%s'"
                  % (nobody, owner(0), d), [d])
    d = made(0o755, ["-m", "g:%s:rwx" % nogroup.gr_name])
    refused_start("an ACL giving a group write", d,
                  "may be written by its group or by others (mode 0775, "
                  "owned by %s): chmod go-w '%s'" % (owner(0), d), [d])
    # What mkdir leaves below a parent with a default ACL.
    parent = made(0o755, ["-d", "-m", "u:%s:rwx" % LOCAL])
    d = os.path.join(parent, "wd")
    refused_start("made below a default ACL naming %s" % LOCAL, d,
                  "has a default ACL that gives %s rwx in what is made in "
                  "it (mode 0755, owned by %s): setfacl -b -k '%s'"
                  % (nobody, owner(0), d))
    u.check_eq("made below a default ACL: what is in it",
               os.listdir(d) if os.path.isdir(d) else None, [])

    # Nothing beyond what others have: taken, and root's secret stays
    # root's.
    d = made(0o755, ["-m", "u:%s:rx" % LOCAL])
    rc, err = start(d)
    u.check_eq("an ACL giving %s what others have: the start: %r"
               % (LOCAL, err), rc, 0)
    if rc != 0:
        return
    try:
        st = os.lstat(os.path.join(d, "_.secret"))
        u.check_eq("_.secret's mode and owner",
                   (oct(st.st_mode), st.st_uid), (oct(0o100600), 0))
        lock = os.lstat(os.path.join(d, "_.reload_lock"))
        u.check_eq("_.reload_lock's mode and owner",
                   (oct(lock.st_mode), lock.st_uid), (oct(0o100600), 0))
        for n in ("_.secret", "_.reload_lock"):
            r = subprocess.run(["setpriv", "--reuid=" + LOCAL,
                                "--regid=" + nogroup.gr_name,
                                "--clear-groups", "cat",
                                os.path.join(d, n)],
                               capture_output=True)
            u.check(r.returncode != 0 and r.stdout == b"",
                    "%s reads %s: %r" % (LOCAL, n, r))
    finally:
        qd.stop(d, remove=False)


# quorlan-reload, quorlanadm and a program to reload.
RELOAD = os.path.join(w.SRC, "scripts", "quorlan-reload.sh")
ADM = os.path.join(w.BLD, "bin", "quorlanadm", "quorlanadm")
PROGRAM = "qcl 4.1;\nbackend default none;\n"
# Ends a refusal is given by: far above what a refusal takes, far below
# the 300 s a reload waits for its lock.
PROMPT = 120.0


def tool(argv):
    """A root's tool run to its end: (status, output, errors), status None
    when it did not end within PROMPT."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(ADM) + ":" + env.get("PATH",
                                                       "/usr/bin:/bin")
    try:
        r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=PROMPT)
        return (r.returncode, r.stdout, r.stderr)
    except subprocess.TimeoutExpired:
        return (None, "", "no end within %d s" % PROMPT)


def tree(top):
    """Every name below top with its type, owner and mode."""
    out = {}
    for dp, dns, fns in os.walk(top):
        for n in dns + fns:
            p = os.path.join(dp, n)
            st = os.lstat(p)
            out[os.path.relpath(p, top)] = (stat.S_IFMT(st.st_mode),
                                            st.st_uid, oct(st.st_mode))
    return out


def kill_managers(top):
    """Ends what a start that should have been refused left running."""
    for dp, _, fns in os.walk(top):
        if "_.pid" in fns:
            try:
                with open(os.path.join(dp, "_.pid")) as f:
                    os.kill(int(f.read().split()[0]), signal.SIGTERM)
            except (OSError, ValueError):
                pass


def swapper(p, stop_file):
    """nobody, in p, puts a directory of theirs (a FIFO as the lock, their
    own secret) in place of whatever root has at p/wd, over and over,
    until stop_file exists; the process."""
    pw = pwd.getpwnam(LOCAL)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(pw.pw_gid)
            os.setuid(pw.pw_uid)
            os.umask(0o022)
            wd = os.path.join(p, "wd")
            n = 0
            while not os.path.exists(stop_file):
                n += 1
                mine = os.path.join(p, "mine%d" % n)
                os.mkdir(mine, 0o755)
                os.mkfifo(os.path.join(mine, "_.reload_lock"), 0o666)
                with open(os.path.join(mine, "_.secret"), "w") as f:
                    f.write("nobody's secret\n")
                try:
                    if os.path.lexists(wd):
                        os.rename(wd, os.path.join(p, "old%d" % n))
                    os.rename(mine, wd)
                except OSError:
                    pass
                time.sleep(0.005)
        finally:
            os._exit(0)
    return pid


def paths(tmp):
    nobody_pw = pwd.getpwnam(LOCAL)
    nobody = owner(nobody_pw.pw_uid)

    # A parent of nobody's, swapped during the start.
    p = os.path.join(tmp, "theirs")
    os.mkdir(p, 0o755)
    os.chown(p, nobody_pw.pw_uid, nobody_pw.pw_gid)
    stop_file = os.path.join(tmp, "stop")
    pid = swapper(p, stop_file)
    try:
        u.check(u.wait_for(lambda: os.path.isdir(os.path.join(p, "wd")),
                           60), "nobody's swaps have begun")
        d = os.path.join(p, "wd")
        rc, err = start(d)
        want = ("Error: Working directory '%s' (-n argument) is reached "
                "through '%s', owned by %s, who could make it lead "
                "elsewhere: chown root '%s', or give -n another "
                "directory\n" % (d, p, nobody, p)) + HINT
        u.check_eq("a parent of nobody's, swapped: the start", (rc, err),
                   (2, want))
    finally:
        open(stop_file, "w").close()
        os.waitpid(pid, 0)
        kill_managers(p)
    u.check_eq("a parent of nobody's: files of root's below it",
               sorted(n for n, v in tree(p).items() if v[1] == 0), [])
    u.check_eq("a parent of nobody's: what nobody made",
               sorted(set(v for n, v in tree(p).items())),
               sorted({(stat.S_IFDIR, nobody_pw.pw_uid, oct(0o40755)),
                       (stat.S_IFIFO, nobody_pw.pw_uid, oct(0o10644)),
                       (stat.S_IFREG, nobody_pw.pw_uid, oct(0o100644))}))

    # A link of nobody's in a sticky directory: never followed.
    sticky = os.path.join(tmp, "sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    target = os.path.join(tmp, "target")
    os.mkdir(target, 0o755)
    link = os.path.join(sticky, "l")
    as_local(lambda: os.symlink(target, link))
    d = os.path.join(link, "wd")
    rc, err = start(d)
    if rc == 0:
        kill_managers(target)
    u.check_eq("-n through a link of nobody's in a sticky directory",
               (rc, err),
               (2, "Error: Working directory '%s' (-n argument) is reached "
                "through '%s', owned by %s in '%s', which others may "
                "write, so that user could make it lead elsewhere: rm "
                "'%s', or give -n another directory\n"
                % (d, link, nobody, sticky, link) + HINT))
    u.check_eq("where the link points", os.listdir(target), [])

    # Root's tools by a path through a directory of nobody's.
    prog, _ = u.step_files(tmp, PROGRAM)
    _, _, other = qd.launch(f_arg=prog)
    try:
        before = (qd.cli(other, "qcl.list"), tree(other))
        as_local(lambda: os.symlink(other, os.path.join(p, "link")))

        def fifo_dir():
            os.mkdir(os.path.join(p, "fifo"), 0o755)
            os.mkfifo(os.path.join(p, "fifo", "_.reload_lock"), 0o666)
            with open(os.path.join(p, "fifo", "_.secret"), "w") as f:
                f.write("nobody's secret\n")
        as_local(fifo_dir)
        for name in ("link", "fifo"):
            d = os.path.join(p, name)
            why = ("Working directory '%s' (-n argument) is reached "
                   "through '%s', owned by %s, who could make it lead "
                   "elsewhere: chown root '%s', or give -n another "
                   "directory\n" % (d, p, nobody, p))
            got = tool([ADM, "-n", d, "ping"])
            u.check_eq("quorlanadm -n %s: %r" % (name, got),
                       (got[0], got[2]), (2, why))
            got = tool(["sh", RELOAD, "-n", d, prog])
            u.check_eq("quorlan-reload -n %s: %r" % (name, got),
                       (got[0], got[2]),
                       (1, why + "%s: %s not loaded\n" % (
                           os.path.basename(RELOAD), prog)))
        # In a directory of root's that is no instance's (only root
        # could have put them there): a FIFO and a file of nobody's as
        # the lock.
        for what in ("fifo", "nobody's"):
            d = tempfile.mkdtemp(dir=tmp)
            os.chmod(d, 0o755)
            lock = os.path.join(d, "_.reload_lock")
            if what == "fifo":
                os.mkfifo(lock, 0o600)
                said = "not a regular file, as quorland makes it"
            else:
                open(lock, "w").close()
                os.chown(lock, nobody_pw.pw_uid, nobody_pw.pw_gid)
                said = ("its owner is neither root, nor you, nor the "
                        "working directory's")
            got = tool(["sh", RELOAD, "-n", d, prog])
            u.check_eq("quorlan-reload on a lock that is %s: %r"
                       % (what, got), (got[0], got[2]),
                       (1, "Refusing the reload lock %s: %s\n"
                        "%s: %s not loaded\n"
                        % (lock, said, os.path.basename(RELOAD), prog)))
        u.check_eq("the other instance: its programs and files",
                   (qd.cli(other, "qcl.list"), tree(other)), before)
    finally:
        qd.stop(other)


def main():
    why = u.jail_unusable()
    if why is None:
        try:
            pwd.getpwnam(LOCAL)
        except KeyError:
            why = "no user " + LOCAL
    if why is None and sys.argv[1:] == ["acl"] and \
            shutil.which("setfacl") is None:
        why = "no setfacl (Debian package acl)"
    if why is not None:
        print("skipped: " + why)
        return 77
    step = {"acl": acls, "path": paths}.get(
        sys.argv[1] if len(sys.argv) > 1 else "", rows)
    return u.in_tmp("mgt_workdir_", step)


if __name__ == "__main__":
    sys.exit(main())
