#!/usr/bin/env python3
# What the jail's user can make root do through the working directory, as
# root with the compiler jailed to the user quorlan (skipped elsewhere).
#  - race (the default): a racer running as the jail's user watches the
#    working directory with inotify and, as each program directory
#    appears, plants "qgc.c" and "qgc.so" as links (symlinkat on a
#    descriptor of the new directory) to a file only root may touch and to
#    a name in a directory only root may write. Over LOADS loads no
#    root-owned file changes and nothing appears in root's directory; every
#    load still compiles.
#  - fd: the symbol file (which cc_command, run as the jail's user, may
#    rewrite) names the manager's own descriptors as the module to copy:
#    /dev/fd/1, /dev/stdout and /proc/self/fd/N, with the manager's output
#    on a 0644 file in a directory only root may enter. Nothing is copied
#    into the module cache and the load fails saying why. Nor does the
#    manager read its output through a symbol file that is a link to
#    /proc/self/fd/1, or try to read a sparse symbol file of a terabyte.
#  - fifo: FIFOs where the manager reads: as the module file the symbol
#    file names, and as the symbol file itself (put there by cc_command,
#    run as the jail's user, after the compiler), each with nobody writing
#    and with a writer holding it open. Each load fails saying why, a
#    ping sent on another session meanwhile is answered, and the failed
#    loads leave no program directory and no module copy behind.
#  - leftovers: as the jail's user, links to a file and a directory only
#    root may touch, hard links to root's files, nested directories (some
#    closed to their owner, one deeper than the manager may have
#    descriptors open), and FIFOs in the module cache, the segment
#    directories and the directory of a running program; the manager is
#    stopped and started again on the same working directory. Root's
#    files and directories are as they were, the new manager starts with
#    a fresh module cache and the old program directory is gone.
# The race counts the loads it won: a manager that opens names in a
# directory it has handed to the jail's user lost 8 to 27 of 30 in each
# of eight runs; one that never does loses none, whatever the timing.
import os
import pwd
import resource
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

PROGRAM = "qcl 4.1;\nbackend default none;\n"
MARK = "ROOT-ONLY-%d" % os.getpid()
LOADS = 30
# How long a manager may take to start, answer or stop.
PROMPT = 60.0

# Runs as the jail's user: prints "ready" once it watches the working
# directory, then for every directory created there plants the two links
# as soon as the directory lets it (it gives up on a name that exists or
# after a second), until killed. It never removes anything. In C, and
# reading inotify in a busy loop: waking from a blocking read, or an
# interpreter, would take longer than the window it races for.
RACER = r"""
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

static double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (ts.tv_sec + ts.tv_nsec * 1e-9);
}

int
main(int argc, char **argv)
{
	char buf[65536] __attribute__((aligned(8)));
	const char *names[2] = { "qgc.c", "qgc.so" };
	struct inotify_event *ev;
	int ino, dfd, todo[2], i;
	double end;
	ssize_t n;
	char *p;

	if (argc != 4)
		return (2);
	ino = inotify_init1(IN_NONBLOCK);
	if (ino < 0 || inotify_add_watch(ino, argv[1], IN_CREATE) < 0) {
		perror("inotify");
		return (1);
	}
	printf("ready\n");
	fflush(stdout);
	while (1) {
		n = read(ino, buf, sizeof buf);
		if (n <= 0)
			continue;
		for (p = buf; p < buf + n; p += sizeof *ev + ev->len) {
			ev = (struct inotify_event *)p;
			if (ev->len == 0 || strncmp(ev->name, "qcl_", 4))
				continue;
			dfd = openat(AT_FDCWD, argv[1], O_RDONLY | O_DIRECTORY);
			if (dfd < 0)
				continue;
			i = openat(dfd, ev->name, O_RDONLY | O_DIRECTORY);
			close(dfd);
			dfd = i;
			if (dfd < 0)
				continue;
			todo[0] = todo[1] = 1;
			end = now() + 1.0;
			while ((todo[0] || todo[1]) && now() < end)
				for (i = 0; i < 2; i++)
					if (todo[i] && (symlinkat(argv[2 + i],
					    dfd, names[i]) == 0 ||
					    errno == EEXIST))
						todo[i] = 0;
			close(dfd);
		}
	}
}
"""


def vault_state(vault):
    """What root's directory holds: names, and each file's owner, size
    and content."""
    st = {}
    for n in sorted(os.listdir(vault)):
        p = os.path.join(vault, n)
        s = os.lstat(p)
        with open(p, "rb") as f:
            st[n] = (s.st_uid, s.st_gid, s.st_mode, f.read())
    return st


def make_vault(tmp):
    """A directory only root may enter with a file only root may read."""
    vault = os.path.join(tmp, "vault")
    os.mkdir(vault, 0o700)
    target = os.path.join(vault, "target")
    with open(target, "w") as f:
        f.write(MARK + "\n")
    os.chmod(target, 0o600)
    return vault, target


def race(tmp):
    vault, target = make_vault(tmp)
    before = vault_state(vault)
    prog = os.path.join(tmp, "prog.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM)
    os.chmod(prog, 0o644)
    src, exe = os.path.join(tmp, "racer.c"), os.path.join(tmp, "racer")
    with open(src, "w") as f:
        f.write(RACER)
    subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    _, _, d = qd.launch(f_arg=prog)
    pw = pwd.getpwnam("quorlan")
    racer = subprocess.Popen(
        [exe, d, target, os.path.join(vault, "created")],
        user=pw.pw_uid, group=pw.pw_gid, extra_groups=[],
        stdout=subprocess.PIPE, text=True)
    won, loaded = 0, 0
    try:
        u.check_eq("the racer", racer.stdout.readline(), "ready\n")
        s = qd.connect(d)
        s.settimeout(PROMPT * 4)
        for i in range(LOADS):
            st, body = u.ask(s, "qcl.load r%d %s" % (i, prog))
            if st == 200:
                loaded += 1
                u.ask(s, "qcl.discard r%d" % i)
            else:
                print("load %d: %d %r" % (i, st, body))
            now = vault_state(vault)
            if now != before:
                won += 1
                # Put root's directory back for the next round.
                for n in now:
                    if n not in before:
                        os.unlink(os.path.join(vault, n))
                with open(target, "w") as f:
                    f.write(MARK + "\n")
                os.chown(target, 0, 0)
                os.chmod(target, 0o600)
        s.close()
    finally:
        racer.kill()
        racer.wait()
        qd.stop(d)
    print("the racer won %d of %d loads; %d loads compiled"
          % (won, LOADS, loaded))
    u.check_eq("loads in which root's files changed", won, 0)
    u.check_eq("loads that compiled", loaded, LOADS)


def fd(tmp):
    # The manager's output: a file anyone could read, in a directory only
    # root may enter.
    vault, _ = make_vault(tmp)
    log = os.path.join(vault, "out.log")
    with open(log, "w") as f:
        f.write(MARK + "\n")
    os.chmod(log, 0o644)
    prog = os.path.join(tmp, "std.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM + "import std;\nsub qcl_recv { std.log(\"x\"); }\n")
    os.chmod(prog, 0o644)
    d = os.path.join(tmp, "w")
    out = open(log, "a")
    mgr = subprocess.Popen(
        [w.QUORLAND, "-F", "-n", d, "-f", prog, "-a", "127.0.0.1:0",
         "-T", "127.0.0.1:0", "-p", "qmod_path=" + qd.QMOD_LIBS,
         "-p", "feature=+no_coredump"],
        stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    out.close()
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 4)
        u.check_eq("debug", u.ask(s, "param.set debug +qmod_so_keep")[0],
                   200)
        cache = os.path.join(d, "qmod_cache")
        rows = [
            # (the file the symbol file names, its copy's name)
            ("/dev/fd/1", "_qmod_fd0"),
            ("/dev/stdout", "_qmod_fd1"),
            ("/proc/self/fd/1", "_qmod_fd2"),
            ("/proc/self/fd/2", "_qmod_fd3"),
            ("/dev/fd/0", "_qmod_fd4"),
        ]
        for i, (fn, dst) in enumerate(rows):
            evil = os.path.join(tmp, "evil%d.sh" % i)
            with open(evil, "w") as f:
                f.write('#!/bin/sh\nsed -i -e \'s|"file": "[^"]*"|"file": '
                        '"%s"|\' -e \'s|"dst": "[^"]*"|"dst": '
                        '"./qmod_cache/%s"|\' qgc.sym\n' % (fn, dst))
            os.chmod(evil, 0o755)
            cmd = "param.set cc_command \"(%%D) && %s\"" % evil
            u.check_eq(cmd, u.ask(s, cmd)[0], 200)
            st, body = u.ask(s, "qcl.load f%d %s" % (i, prog))
            print("a module file rewritten to %s: %d %r" % (fn, st, body))
            u.check(st == 106 and
                    "Cannot copy QMOD std from %s" % fn in body and
                    "Opening qmod std from %s: " % fn in body,
                    "%s refused, saying why: %d %r" % (fn, st, body))
            u.check(not os.path.exists(os.path.join(cache, dst)),
                    "%s copied into the module cache" % fn)
        for n in os.listdir(cache):
            with open(os.path.join(cache, n), "rb") as f:
                u.check(MARK.encode() not in f.read(),
                        "the manager's output copied as %s" % n)
        # The symbol file itself, which the manager reads: neither a link
        # to its own descriptors is followed nor a sparse file of a
        # terabyte read (or room made for it).
        rows = [
            ("ln -sf /proc/self/fd/1 qgc.sym", "Too many levels of symbolic"
             " links"),
            ("truncate -s 1T qgc.sym", "File too large"),
        ]
        for i, (sh, why) in enumerate(rows):
            cmd = "param.set cc_command \"(%%D) && %s\"" % sh
            u.check_eq(cmd, u.ask(s, cmd)[0], 200)
            st, body = u.ask(s, "qcl.load s%d %s" % (i, prog))
            print("the symbol file made by %r: %d %r" % (sh, st, body))
            u.check(st == 106 and "Cannot read " in body and why in body
                    and MARK not in body, "%s: %d %r" % (sh, st, body))
        # Unchanged, the same program loads.
        u.check_eq("cc_command", u.ask(s, "param.reset cc_command")[0], 200)
        u.check_eq("the module program", u.ask(s, "qcl.load ok " + prog),
                   (200, ""))
        s.close()
    finally:
        mgr.send_signal(signal.SIGTERM)
        try:
            mgr.wait(PROMPT)
        except subprocess.TimeoutExpired:
            mgr.kill()
            mgr.wait()


def jail_user():
    """subprocess.Popen's arguments that run a command with the jail
    user's whole identity."""
    pw = pwd.getpwnam("quorlan")
    return dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])


def fifo(tmp):
    prog = os.path.join(tmp, "std.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM + "import std;\nsub qcl_recv { std.log(\"x\"); }\n")
    os.chmod(prog, 0o644)
    quiet, held = os.path.join(tmp, "quiet.fifo"), os.path.join(tmp,
                                                                "held.fifo")
    for n in (quiet, held):
        os.mkfifo(n, 0o666)
        os.chmod(n, 0o666)
    # Held open for writing (and reading, so the open does not wait) all
    # along, never written to: a blocking read of it never ends.
    holder = os.open(held, os.O_RDWR)
    # A short compile_timeout: a step that waited on a FIFO would be killed
    # soon, the loads still failing, and the pings still answered.
    _, _, d = qd.launch(f_arg=prog, extra=["-p", "qmod_path=" + qd.QMOD_LIBS,
                                           "-p", "compile_timeout=5"])
    sym = ("rm -f qgc.sym && mkfifo qgc.sym && chmod 666 qgc.sym")
    # The module file the symbol file names, copied under a name not yet
    # in the module cache.
    module = ("sed -i -e 's|\"file\": \"[^\"]*\"|\"file\": \"%s\"|' "
              "-e 's|\"dst\": \"[^\"]*\"|\"dst\": "
              "\"./qmod_cache/_qmod_fifo\"|' qgc.sym")
    rows = [
        # (what the compile step does after the compiler, the load's
        #  answer says)
        (module % quiet,
         ["Cannot copy QMOD std from %s" % quiet,
          "Opening qmod std from %s: Invalid argument" % quiet]),
        (module % held,
         ["Cannot copy QMOD std from %s" % held,
          "Opening qmod std from %s: Invalid argument" % held]),
        (sym, ["qgc.sym: Invalid argument"]),
        # A writer of the jail's, left running after the step.
        (sym + " && (exec sleep 30 <>qgc.sym >/dev/null 2>&1 &)",
         ["qgc.sym: Invalid argument"]),
    ]
    cache = os.path.join(d, "qmod_cache")
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 2)
        before = sorted(os.listdir(cache))
        for i, (sh, says) in enumerate(rows):
            step = os.path.join(tmp, "step%d.sh" % i)
            with open(step, "w") as f:
                f.write("#!/bin/sh\n%s\n" % sh)
            os.chmod(step, 0o755)
            cmd = "param.set cc_command \"(%%D) && %s\"" % step
            u.check_eq(cmd, u.ask(s, cmd)[0], 200)
            # The load on one session, a ping on another sent while the
            # load is on its way: both are answered.
            s.sendall(("qcl.load p%d %s\n" % (i, prog)).encode())
            p = qd.connect(d)
            p.settimeout(PROMPT * 2)
            pong = u.ask(p, "ping")
            p.close()
            st, body = u.read_reply(s)
            print("%s: %d %r; ping %r" % (sh, st, body, pong))
            u.check(pong[0] == 200 and pong[1].startswith("PONG "),
                    "%s: ping answered: %r" % (sh, pong))
            u.check(st == 106 and all(w in body for w in says),
                    "%s: refused saying %r: %d %r" % (sh, says, st, body))
            left = [n for n in os.listdir(d) if n.startswith("qcl_p%d." % i)]
            u.check_eq("%s: program directories left" % sh, left, [])
            u.check_eq("%s: the module cache" % sh,
                       sorted(os.listdir(cache)), before)
        u.check_eq("cc_command", u.ask(s, "param.reset cc_command")[0], 200)
        u.check_eq("the module program", u.ask(s, "qcl.load ok " + prog),
                   (200, ""))
        s.close()
    finally:
        os.close(holder)
        qd.stop(d)


def tree_state(top):
    """Everything under top, links not followed: each name's owner, mode,
    link count, modification time and, for files, content."""
    st = {}
    for root, dirs, files in os.walk(top):
        for n in [root] + [os.path.join(root, f) for f in files]:
            s = os.lstat(n)
            data = None
            if not os.path.isdir(n):
                with open(n, "rb") as f:
                    data = f.read()
            st[n] = (s.st_uid, s.st_gid, s.st_mode, s.st_nlink,
                     s.st_mtime_ns, data)
    return st


# Runs as the jail's user: plants in the directory argv[1] what the jail's
# user could leave for the manager to remove. argv[2:] are the targets:
# root's file and directory (links only), a file of root's the jail's user
# may not read (hard link), and one it may write (hard link). Says which
# names it could not make, and why.
PLANTER = r"""
import os, sys
d, rfile, rdir, closed, shared = sys.argv[1:]
def make(name, fn):
    try:
        fn(os.path.join(d, name))
    except OSError as e:
        print("%s: %s" % (name, e.strerror))
make("link_file", lambda p: os.symlink(rfile, p))
make("link_dir", lambda p: os.symlink(rdir, p))
make("link_dangling", lambda p: os.symlink(rdir + "/none", p))
make("hard_closed", lambda p: os.link(closed, p))
make("hard_shared", lambda p: os.link(shared, p))
make("fifo", lambda p: os.mkfifo(p))
def nest(p):
    os.makedirs(os.path.join(p, "a", "b", "c"))
    os.symlink(rdir, os.path.join(p, "a", "b", "link_dir"))
    os.mkfifo(os.path.join(p, "a", "fifo"))
    open(os.path.join(p, "a", "b", "c", "f"), "w").close()
make("nest", nest)
def closed_dir(p, mode):
    os.makedirs(os.path.join(p, "inner"))
    open(os.path.join(p, "inner", "f"), "w").close()
    os.chmod(os.path.join(p, "inner"), mode)
    os.chmod(p, mode)
make("dir_0500", lambda p: closed_dir(p, 0o500))
make("dir_0000", lambda p: closed_dir(p, 0))
def deep(p):
    os.mkdir(p)
    fd = os.open(p, os.O_RDONLY)
    for i in range(DEEP):
        os.mkdir("d", dir_fd=fd)
        n = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = n
    os.symlink(rdir, "link_dir", dir_fd=fd)
    os.close(fd)
make("deep", deep)
"""
# The names PLANTER tries.
PLANTED = ("link_file", "link_dir", "link_dangling", "hard_closed",
           "hard_shared", "fifo", "nest", "dir_0500", "dir_0000", "deep")
# Deeper than the manager, and its removal, may have descriptors open (the
# row lowers their limit to DEEP - 1000).
DEEP = 5000


def holds(top):
    """The first names in a directory, for a message."""
    try:
        return sorted(os.listdir(top))[:12]
    except OSError as e:
        return e.strerror


def leftovers(tmp):
    vault, target = make_vault(tmp)
    os.mkdir(os.path.join(vault, "sub"), 0o700)
    with open(os.path.join(vault, "sub", "f"), "w") as f:
        f.write(MARK + "\n")
    # Root's files the jail's user can reach: one it may not read, one it
    # may write (which protected_hardlinks lets it link).
    pub = os.path.join(tmp, "pub")
    os.mkdir(pub)
    os.chmod(pub, 0o755)
    closed, shared = os.path.join(pub, "closed"), os.path.join(pub, "shared")
    for n, mode in ((closed, 0o600), (shared, 0o666)):
        with open(n, "w") as f:
            f.write(MARK + "\n")
        os.chmod(n, mode)
    prog = os.path.join(tmp, "prog.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM)
    os.chmod(prog, 0o644)
    before = tree_state(tmp)
    # The managers' limit of descriptors, below the depth of the nest.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, DEEP - 1000),
                                                hard))
    d = tempfile.mkdtemp(prefix="qd-")
    os.chmod(d, 0o755)
    try:
        qd.launch(f_arg=prog, d=d)
        progdirs = [n for n in os.listdir(d) if n.startswith("qcl_")]
        u.check_eq("program directories", len(progdirs), 1)
        # The worker's segment directory is the jail's (the worker's) too;
        # the manager's is root's, where the jail's user plants nothing.
        for where in ["qmod_cache", "_.qsm_mgt", "_.qsm_child"] + progdirs:
            r = subprocess.run(
                ["/usr/bin/python3", "-c", "DEEP = %d\n" % DEEP + PLANTER,
                 os.path.join(d, where), target, os.path.join(vault, "sub"),
                 closed, shared],
                stdout=subprocess.PIPE, text=True, check=True, **jail_user())
            refused = r.stdout.split("\n")[:-1]
            print("in %s the jail's user could not plant: %s"
                  % (where, refused))
            if where == "_.qsm_mgt":
                u.check_eq("%s: what the jail's user planted" % where,
                           sorted(set(PLANTED) - {ln.split(":")[0]
                                                  for ln in refused}), [])
                continue
            # Only the kernel's protected_hardlinks may refuse one.
            u.check(all(ln.startswith("hard_closed: ") for ln in refused),
                    "%s: all but hard_closed planted: %s" % (where, refused))
        u.check("hard_shared" in os.listdir(os.path.join(d, "qmod_cache")),
                "a hard link to a root file planted")
        qd.stop(d, remove=False)
        # What its exit could not remove is left for the next start.
        left = [n for n in progdirs if os.path.exists(os.path.join(d, n))]
        print("left by the first manager: %s" % left)
        # It starts (a start that fails ends the row).
        qd.launch(f_arg=prog, d=d)
        u.check_eq("ping", qd.cli(d, "ping")[0], 200)
        # The old trees are set aside at once and emptied beside the
        # manager's loop: what is judged below is what their removal did.
        # A tree whose removal gave up stays aside under that name (and
        # the manager logs it): the row names it and what it still holds.
        def aside():
            return [n for n in os.listdir(d) if n.startswith("_.removing.")]
        u.wait_for(lambda: not aside(), 240)
        u.check_eq("trees set aside and not removed (what each holds)",
                   [(n, holds(os.path.join(d, n))) for n in aside()], [])
        u.check_eq("the old program directories",
                   [n for n in progdirs if os.path.lexists(
                       os.path.join(d, n))], [])
        u.check_eq("the module cache", os.listdir(os.path.join(
            d, "qmod_cache")), [])
        for where in ("_.qsm_mgt", "_.qsm_child"):
            u.check_eq("%s: what was planted" % where,
                       [n for n in os.listdir(os.path.join(d, where))
                        if n in ("link_file", "fifo", "nest", "deep")], [])
        after = tree_state(tmp)
        u.check_eq("root's files and directories",
                   {k: v for k, v in after.items() if k not in before},
                   {})
        for k in before:
            u.check_eq(k, after.get(k), before[k])
    finally:
        try:
            qd.stop(d)
        except (OSError, ValueError):
            subprocess.run(["rm", "-rf", d], check=False)


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    step = {"fd": fd, "fifo": fifo, "leftovers": leftovers}.get(
        sys.argv[1] if sys.argv[1:] else "", race)
    sys.exit(u.in_tmp("mgt_compile_dir_", step))
