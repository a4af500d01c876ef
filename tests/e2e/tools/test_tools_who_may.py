#!/usr/bin/env python3
# Who may run which tool, as root with the user quorlan (skipped
# elsewhere). The manager runs with a monitoring group of the test's own
# (-j unix,monitorgroup=G, a group made for the row and removed after),
# as docs/operating.md says to give a monitoring account:
#  - a user in neither root's group nor G ("nobody") is told at once that
#    it may not read the instance, naming the directory and the group that
#    may: quorlanadm -n, quorlanstat -1 and on a terminal, quorlanlog -d,
#    quorlanncsa -d; none waits for an instance that runs, however long
#    -t allows (they said "is it running?" after it);
#  - the same user with G among its groups reads the counters (the
#    manager's and the worker's) and the log (a request made for the row,
#    by quorlanlog and quorlanncsa), and is refused by quorlanadm (the
#    CLI secret stays root's); it cannot read a defence key made as the
#    key maker makes it (0640 root:quorlan), which a member of quorlan
#    can: nor the installed one, when there is one;
#  - an operator: with the manager given a secret file 0640 root:G as well
#    (-S), as docs/operating.md says, the same user with G attaches with
#    quorlanadm -n and reloads with quorlan-reload, without the defence
#    key.
import grp
import os
import pwd
import re
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

BIN = os.path.join(w.BLD, "bin")
ADM = os.path.join(BIN, "quorlanadm", "quorlanadm")
STAT = os.path.join(BIN, "quorlanstat", "quorlanstat")
LOG = os.path.join(BIN, "quorlanlog", "quorlanlog")
NCSA = os.path.join(BIN, "quorlanncsa", "quorlanncsa")
KEYMAKER = os.path.join(w.SRC, "scripts", "make-defence-key.sh")
RELOAD = os.path.join(w.SRC, "scripts", "quorlan-reload.sh")
KEY = "/jvr/xddtmhltv_ezs.guh"
OUTSIDER = "nobody"
# Bounds a hang only; far longer than any run here takes. A tool that
# waited for the instance for its whole -t would be stopped by it.
PROMPT = 120
PATIENCE = "600"


def run_as(argv, groups, tty=False, env=None):
    """(status, standard output, standard error) of argv run with the
    outsider's ids and the given supplementary groups; None as the status
    when it did not end within PROMPT."""
    pw = pwd.getpwnam(OUTSIDER)
    kw = dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=groups,
              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if tty:
        master, slave = os.openpty()
        kw["stdout"] = slave
    else:
        kw["stdout"] = subprocess.PIPE
    p = subprocess.Popen(argv, **kw)
    if tty:
        os.close(slave)
    try:
        out, err = p.communicate(timeout=PROMPT)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        rc = None
    finally:
        if tty:
            os.close(master)
    return (rc, (out or b"").decode("latin-1"), err.decode("latin-1"))


def readable_as(path, groups):
    """Whether the outsider with these groups may open path for reading."""
    rc, out, err = run_as(["/bin/sh", "-c", 'exec cat -- "$1" >/dev/null',
                           "sh", path], groups)
    return rc == 0


def rows(tmp):
    group = "qmon%d" % os.getpid()
    subprocess.run(["groupadd", "--system", group], check=True)
    try:
        gid = grp.getgrnam(group).gr_gid
        with_group(tmp, group, gid)
        operator(tmp, group, gid)
    finally:
        subprocess.run(["groupdel", group], check=False)


def with_group(tmp, group, gid):
    addr, port, d = qd.launch(extra=["-j", "unix,monitorgroup=" + group])
    try:
        mgt = os.stat(os.path.join(d, "_.qsm_mgt"))
        child = os.stat(os.path.join(d, "_.qsm_child"))
        u.check_eq("the segment directories' group",
                   (mgt.st_gid, child.st_gid), (gid, gid))
        url = "/who-may-%d" % os.getpid()
        try:
            urllib.request.urlopen("http://%s:%d%s" % (addr, port, url),
                                   timeout=PROMPT).read()
        except urllib.error.HTTPError:
            pass
        # Once the request is in the log, what the monitoring user reads
        # is what there is.
        u.check(qd.wait_for_log(d, "ReqURL", url), "the request logged")

        outsider = [
            ("quorlanadm -n", [ADM, "-n", d, "-t", PATIENCE, "ping"], 2,
             False),
            ("quorlanstat -1", [STAT, "-n", d, "-t", PATIENCE, "-1"], 1,
             False),
            ("quorlanstat on a terminal", [STAT, "-n", d, "-t", PATIENCE],
             1, True),
            ("quorlanlog -d", [LOG, "-n", d, "-t", PATIENCE, "-d"], 1,
             False),
            ("quorlanncsa -d", [NCSA, "-n", d, "-t", PATIENCE, "-d"], 1,
             False),
        ]
        for what, argv, want, tty in outsider:
            rc, out, err = run_as(argv, [], tty)
            print("%s as %s: %s %r" % (what, OUTSIDER, rc, err))
            u.check_eq("%s as %s: the status" % (what, OUTSIDER), rc, want)
            u.check("Permission denied" in err and
                    os.path.join(d, "_.qsm_mgt") in err and
                    "members of the group %s" % group in err and
                    "is it running" not in err,
                    "%s as %s: told it may not, and who may: %r"
                    % (what, OUTSIDER, err))

        # The monitoring user: the outsider with the group.
        rc, out, err = run_as([STAT, "-n", d, "-t", PATIENCE, "-1"], [gid])
        u.check(rc == 0 and "\nMGT.uptime " in "\n" + out and
                "\nMAIN.client_req " in "\n" + out and err == "",
                "quorlanstat -1 as a monitoring user: %s %r %r"
                % (rc, out[:300], err))
        rc, out, err = run_as([LOG, "-n", d, "-t", PATIENCE, "-d", "-g",
                               "request"], [gid])
        u.check(rc == 0 and url in out, "quorlanlog -d as a monitoring "
                "user: %s %r %r" % (rc, out[-300:], err))
        rc, out, err = run_as([NCSA, "-n", d, "-t", PATIENCE, "-d"], [gid])
        u.check(rc == 0 and url in out, "quorlanncsa -d as a monitoring "
                "user: %s %r %r" % (rc, out[-300:], err))
        rc, out, err = run_as([ADM, "-n", d, "-t", PATIENCE, "ping"], [gid])
        u.check(rc == 2 and "_.secret" in err and "Permission denied" in err,
                "quorlanadm as a monitoring user: refused, the secret "
                "root's: %s %r" % (rc, err))

        # The defence key as the key maker makes it: the group quorlan
        # reads it, the monitoring group does not.
        key = os.path.join(tmp, "key")
        subprocess.run(["sh", KEYMAKER, key], check=True,
                       stdout=subprocess.DEVNULL)
        jail_gid = grp.getgrnam("quorlan").gr_gid
        u.check(readable_as(key, [jail_gid]),
                "a member of quorlan reads the key (the row's premise)")
        u.check(not readable_as(key, [gid]),
                "a monitoring user cannot read the defence key")
        if os.path.exists(KEY):
            u.check(not readable_as(KEY, [gid]),
                    "a monitoring user cannot read %s" % KEY)
    finally:
        qd.stop(d)


def operator(tmp, group, gid):
    """The operators' group as the manager's -S file's and its monitoring
    group: its members attach with -n and reload."""
    secret = os.path.join(tmp, "secret")
    with open(secret, "wb") as f:
        f.write(os.urandom(32))
    os.chown(secret, 0, gid)
    os.chmod(secret, 0o640)
    prog = os.path.join(tmp, "op.qcl")
    with open(prog, "w") as f:
        f.write("qcl 4.1;\nbackend default none;\n")
    os.chmod(prog, 0o644)
    _, _, d = qd.launch(extra=["-S", secret, "-j",
                               "unix,monitorgroup=" + group], f_arg=prog)
    env = dict(os.environ)
    env["PATH"] = os.path.join(BIN, "quorlanadm") + ":" + \
        env.get("PATH", "/usr/bin:/bin")
    try:
        lock = os.stat(os.path.join(d, "_.reload_lock"))
        u.check_eq("the reload lock's owner, group and mode",
                   (lock.st_uid, lock.st_gid, lock.st_mode & 0o777),
                   (0, gid, 0o640))
        rc, out, err = run_as([ADM, "-n", d, "ping"], [gid])
        u.check(rc == 0 and out.startswith("PONG ") and err == "",
                "quorlanadm -n as an operator: %s %r %r" % (rc, out, err))
        rc, out, err = run_as(["sh", RELOAD, "-n", d, prog], [gid],
                              env=env)
        u.check(rc == 0 and re.search(r"QCL 'reload_\S+' now active", out)
                and err == "", "quorlan-reload as an operator: %s %r %r"
                % (rc, out, err))
        st, body = qd.cli(d, "qcl.list")
        u.check(st == 200 and re.search(r"^active\s.*reload_", body, re.M),
                "the operator's reload is in use: %r" % body)
        u.check(not readable_as(KEY, [gid]) if os.path.exists(KEY) else
                True, "an operator cannot read %s" % KEY)
    finally:
        qd.stop(d)


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is None:
        try:
            pwd.getpwnam(OUTSIDER)
        except KeyError:
            why = "no user %s" % OUTSIDER
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("tools_who_may_", rows))
