#!/usr/bin/env python3
# The manager's segments as the jail's user (quorlan, also the worker's
# user) meets them, and what root's tools take from segments. Root with
# the user quorlan only (skipped elsewhere).
#   (no argument) a running instance: "_.qsm_mgt" and its files are
#       root's and closed to the jail's user for writing (truncating the
#       counters, removing the index or putting a FIFO in its place, and
#       rewriting "-T" all fail), the worker holds no mapping of the "-T",
#       "-S" and "-i" segments, and a worker killed afterwards is replaced
#       by a manager that lives on.
#   planted: instances whose "_.qsm_mgt" the jail's user wrote (whole, or
#       its index, or the "-T" segment, or open to its group), "-T"
#       naming a listener of the test's own and "-S" a file only root
#       may read: root's quorlanadm and quorlan-reload refuse them, saying
#       so, and the listener gets no connection at all.
#   secret: root's own segments whose "-S" names a FIFO, /dev/zero, a
#       link, a directory, a sparse 8 GB file or a secret past 1 MiB:
#       quorlanadm says what is wrong without hanging and sends no
#       answer; secrets of a few bytes and of exactly 1 MiB answer the
#       challenge as Python's hashlib computes it.
import json
import os
import pwd
import socket
import stat
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

ADM = os.path.join(w.BLD, "bin", "quorlanadm", "quorlanadm")
RELOAD = os.path.join(w.SRC, "scripts", "quorlan-reload.sh")
# quorlanadm ends on its own in every row; this only bounds a hang.
PROMPT = 120


def jail_ids():
    pw = pwd.getpwnam("quorlan")
    return pw.pw_uid, pw.pw_gid


def as_jail(code):
    """Runs python code as the jail's user, whole (its groups too); what it
    prints, parsed as JSON."""
    uid, gid = jail_ids()
    r = subprocess.run(["/usr/bin/python3", "-c", code], user=uid, group=gid,
                       extra_groups=os.getgrouplist("quorlan", gid),
                       capture_output=True, text=True, timeout=PROMPT)
    if r.returncode != 0:
        raise SystemExit("as the jail's user: %s" % r.stderr)
    return json.loads(r.stdout)


def try_as_jail(mgt, stat_file, t_file):
    """Each write the jail's user tries in the manager's directory, with
    the error it met (None when it went through)."""
    code = r'''
import json, os
mgt, stat_file, t_file = %r, %r, %r
out = {}
def attempt(name, fn):
    try:
        fn()
        out[name] = None
    except OSError as e:
        out[name] = e.errno
attempt("truncate Stat MGT", lambda: os.truncate(stat_file, 0))
attempt("rewrite -T", lambda: open(t_file, "r+b").write(b"127.0.0.1 9\n\0"))
attempt("remove _.index", lambda: os.unlink(os.path.join(mgt, "_.index")))
attempt("rename _.index", lambda: os.rename(os.path.join(mgt, "_.index"),
                                            os.path.join(mgt, "x")))
attempt("FIFO beside it", lambda: os.mkfifo(os.path.join(mgt, "_.fifo")))
attempt("chmod _.index", lambda: os.chmod(os.path.join(mgt, "_.index"), 0))
attempt("chmod the directory", lambda: os.chmod(mgt, 0o777))
print(json.dumps(out))
''' % (mgt, stat_file, t_file)
    return as_jail(code)


def index_entries(mgt):
    """(file, category, ident) of the "+" lines of an index."""
    out = []
    with open(os.path.join(mgt, "_.index")) as f:
        for ln in f:
            p = ln.split()
            if ln.startswith("+") and len(p) >= 5:
                out.append((p[1], p[4], p[5] if len(p) > 5 else ""))
    return out


def running(d):
    try:
        return qd.cli(d, "status") == (200, "Child in state running")
    except (OSError, ValueError, SystemExit):
        return False


def live(tmp):
    addr, port, d = qd.launch()
    try:
        mgt = os.path.join(d, "_.qsm_mgt")
        uid, gid = jail_ids()
        st = os.lstat(mgt)
        u.check_eq("_.qsm_mgt: owner, group, mode",
                   (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                   (0, gid, 0o2750))
        ents = index_entries(mgt)
        files = ["_.index"] + sorted({e[0] for e in ents})
        for fn in files:
            st = os.lstat(os.path.join(mgt, fn))
            u.check_eq("_.qsm_mgt/%s: type, owner, group, mode" % fn,
                       (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid,
                        stat.S_IMODE(st.st_mode)),
                       (stat.S_IFREG, 0, gid, 0o640))
        st = os.lstat(os.path.join(d, "_.qsm_child"))
        u.check_eq("_.qsm_child stays the worker's", st.st_uid, uid)

        by = {(c, i): f for f, c, i in ents}
        u.check(("Stat", "MGT") in by and ("Arg", "-T") in by,
                "the index lists Stat MGT and Arg -T: %r" % ents)
        stat_file = os.path.join(mgt, by[("Stat", "MGT")])
        t_file = os.path.join(mgt, by[("Arg", "-T")])
        with open(t_file, "rb") as f:
            t_before = f.read()
        got = try_as_jail(mgt, stat_file, t_file)
        for what, err in sorted(got.items()):
            u.check(err is not None,
                    "as the jail's user, %s went through" % what)
        with open(t_file, "rb") as f:
            u.check_eq("the -T segment", f.read(), t_before)
        u.check_eq("Stat MGT's size", os.path.getsize(stat_file) > 0, True)

        # The worker (dumpable, the jail's user) maps what it uses of the
        # manager's ("Params", "Panic"), never the texts root's tools
        # follow.
        wpid = qd.worker_pid(d)
        u.check(wpid is not None, "a worker runs")
        with open("/proc/%d/maps" % wpid) as f:
            maps = f.read()
        names = {f: (c, i) for f, c, i in ents}
        mapped = sorted(names[f] for f in names
                        if os.path.join(mgt, f) in maps)
        u.check(("Params", "") in mapped and ("Panic", "") in mapped,
                "the worker maps Params and Panic: %r" % mapped)
        for c, i in (("Arg", "-T"), ("Arg", "-S"), ("Arg", "-i")):
            u.check((c, i) not in mapped,
                    "the worker maps the segment %s %s" % (c, i))

        # The manager lives through a worker's death and starts another.
        mpid = int(open(os.path.join(d, "_.pid")).read().split()[0])
        os.kill(wpid, 9)
        u.check(u.wait_for(lambda: qd.worker_pid(d) not in (None, wpid)
                           and running(d), w.TIMEOUT),
                "a new worker runs after the old one was killed")
        u.check(w.alive(mpid), "the manager lives")
        r = subprocess.run([ADM, "-n", d, "ping"], capture_output=True,
                           text=True, timeout=PROMPT)
        u.check(r.returncode == 0 and r.stdout.startswith("PONG "),
                "root's quorlanadm -n takes the instance's segments: %r"
                % ((r.returncode, r.stdout, r.stderr),))
    finally:
        qd.stop(d)


class Listener:
    """A CLI of the test's own on the loopback: counts connections; with a
    secret, greets with a challenge, checks the answer with hashlib and
    answers "auth", "ping" and one more command."""

    def __init__(self, secret=None):
        self.secret = secret
        self.conns = 0
        self.authed = 0
        self.answers = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.th = threading.Thread(target=self.run, daemon=True)
        self.th.start()

    @staticmethod
    def reply(c, status, body):
        b = body.encode()
        c.sendall(b"%-3d %-8d\n" % (status, len(b)) + b + b"\n")

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns += 1
            with c:
                c.settimeout(PROMPT)
                try:
                    self.session(c)
                except (OSError, ValueError):
                    pass

    def session(self, c):
        chal = "abcdefghijklmnopqrstuvwxyzabcdef"
        self.reply(c, 107, chal + "\nAuthentication required.\n")
        f = c.makefile("rb")
        ln = f.readline().decode().strip()
        if ln:
            self.answers.append(ln)
        if self.secret is None or \
                ln != "auth " + u.response(chal, self.secret):
            self.reply(c, 107, "no")
            return
        self.authed += 1
        self.reply(c, 200, "welcome")
        for _ in range(2):
            ln = f.readline().decode().strip()
            self.reply(c, 200, "PONG 1 1.0" if ln == "ping" else "done")

    def close(self):
        self.sock.close()


def fake_instance(top, name, t_text, s_text):
    """A working directory whose "_.qsm_mgt" holds an index with an "Arg
    -T" and an "Arg -S" segment, every file root's and closed to others:
    the directory."""
    d = os.path.join(top, name)
    os.mkdir(d, 0o755)
    mgt = os.path.join(d, "_.qsm_mgt")
    os.mkdir(mgt, 0o750)
    idx = "# 1 1\n"
    for n, (ident, text) in enumerate((("-T", t_text), ("-S", s_text))):
        fn = "_.Arg.%016x" % (n + 1)
        data = text.encode() + b"\0"
        data += b"\0" * (-len(data) % 8)
        with open(os.path.join(mgt, fn), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(mgt, fn), 0o640)
        idx += "+ %s 0 %d Arg %s\n" % (fn, len(data), ident)
    with open(os.path.join(mgt, "_.index"), "w") as f:
        f.write(idx)
    os.chmod(os.path.join(mgt, "_.index"), 0o640)
    return d


def adm(d, *cmd, tmo=PROMPT):
    try:
        r = subprocess.run([ADM, "-n", d, "-t", "1"] + list(cmd),
                           capture_output=True, text=True, timeout=tmo)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired:
        return None, "", "no end within %d s" % tmo


def planted(tmp):
    uid, gid = jail_ids()
    vault = os.path.join(tmp, "vault")
    os.mkdir(vault, 0o700)
    pin = os.path.join(vault, "pin")
    with open(pin, "w") as f:
        f.write("pin=4711\n")
    os.chmod(pin, 0o600)

    def chown_all(d):
        for dp, dns, fns in os.walk(d):
            for n in dns + fns:
                os.lchown(os.path.join(dp, n), uid, gid)

    rows = [
        # (what the jail's user did, how, what the refusal names)
        ("wrote all of _.qsm_mgt", chown_all,
         "_.qsm_mgt is owned by uid %d" % uid),
        ("wrote the index",
         lambda d: os.chown(os.path.join(d, "_.qsm_mgt", "_.index"),
                            uid, gid),
         "_.qsm_mgt/_.index is owned by uid %d" % uid),
        ("wrote the -T segment",
         lambda d: os.chown(os.path.join(d, "_.qsm_mgt",
                                         "_.Arg.0000000000000001"),
                            uid, gid),
         "_.Arg.0000000000000001 is owned by uid %d" % uid),
        ("may write the directory (its group)",
         lambda d: (os.chown(os.path.join(d, "_.qsm_mgt"), 0, gid),
                    os.chmod(os.path.join(d, "_.qsm_mgt"), 0o770)),
         "_.qsm_mgt may be written by its group or others (mode 0770)"),
    ]
    for n, (what, spoil, said) in enumerate(rows):
        relay = Listener()
        try:
            d = fake_instance(tmp, "i%d" % n,
                              "127.0.0.1 %d\n" % relay.port, pin)
            spoil(d)
            got = adm(d, "ping")
            u.check(got[0] == 2, "%s: quorlanadm -n: %r" % (what, got))
            u.check("Refusing the instance's -T and -S" in got[2] and
                    said in got[2] and
                    "-T and -S can be given on the command line" in got[2],
                    "%s: the refusal: %r" % (what, got[2]))
            if n == 0:
                env = dict(os.environ)
                env["PATH"] = os.path.dirname(ADM) + ":" + \
                    env.get("PATH", "/usr/bin:/bin")
                open(os.path.join(d, "_.reload_lock"), "w").close()
                r = subprocess.run(["sh", RELOAD, "-n", d, pin], env=env,
                                   capture_output=True, text=True,
                                   timeout=PROMPT)
                u.check(r.returncode == 1 and
                        "Refusing the instance's -T and -S" in r.stderr,
                        "%s: quorlan-reload: %r" % (
                            what, (r.returncode, r.stderr)))
            u.check_eq("%s: connections the listener got" % what,
                       relay.conns, 0)
        finally:
            relay.close()


def secret(tmp):
    vault = os.path.join(tmp, "vault")
    os.mkdir(vault, 0o700)

    def regular(content):
        def make(p):
            with open(p, "wb") as f:
                f.write(content)
            os.chmod(p, 0o600)
        return make

    def sparse(p):
        with open(p, "wb") as f:
            f.truncate(8 << 30)

    target = os.path.join(vault, "target")
    regular(b"pin=4711\n")(target)
    big = b"s" * (1 << 20)
    rows = [
        # (the -S file, made by, accepted, what quorlanadm says)
        ("a FIFO", lambda p: os.mkfifo(p, 0o600), False,
         "not a regular file"),
        ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p), False,
         "a symbolic link"),
        ("a link to root's file", lambda p: os.symlink(target, p), False,
         "a symbolic link"),
        ("a directory", lambda p: os.mkdir(p, 0o700), False,
         "not a regular file"),
        ("a sparse 8 GB file", sparse, False, "longer than 1048576 bytes"),
        ("one byte past 1 MiB", regular(big + b"s"), False,
         "longer than 1048576 bytes"),
        ("a few bytes", regular(b"pin=4711\n"), True, None),
        ("exactly 1 MiB", regular(big), True, None),
    ]
    for n, (what, make, ok, said) in enumerate(rows):
        p = os.path.join(vault, "s%d" % n)
        make(p)
        want = None
        if ok:
            with open(p, "rb") as f:
                want = f.read()
        cli = Listener(secret=want)
        try:
            d = fake_instance(tmp, "i%d" % n,
                              "127.0.0.1 %d\n" % cli.port, p)
            got = adm(d, "status")
            if ok:
                u.check(got[0] == 0 and got[1] == "done\n",
                        "%s: quorlanadm: %r" % (what, got))
                u.check_eq("%s: sessions authenticated" % what,
                           cli.authed, 1)
            else:
                u.check(got[0] == 2 and said in got[2],
                        "%s: quorlanadm: %r" % (what, got))
                u.check_eq("%s: answers sent" % what, cli.answers, [])
        finally:
            cli.close()


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    steps = {"planted": planted, "secret": secret}
    step = steps.get(sys.argv[1] if len(sys.argv) > 1 else "", live)
    sys.exit(u.in_tmp("mgt_segments_", step))
