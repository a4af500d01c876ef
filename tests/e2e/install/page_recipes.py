#!/usr/bin/env python3
# The operator's recipes of the installed pages, run as they are printed
# against an installed tree, with directories of the test's own put in for
# the page's paths (the same way for every command):
# - the program check of share/doc/quorlan/operating.md: nothing but the
#   diagnostics, the verdict in the exit status; and the command qcl.md
#   opens with is one the tree has;
# - the reload: the unit's ExecReload and the page's command, three
#   reloads in one second (a stand-in "date" holds the clock), each of a
#   changed file whose probe asks for a URL of its own; then the programs
#   the page says stay (the new one and the one it replaced), that one
#   cold after qcl_cooldown, and only the program in use probing;
# - the access log kept by quorlanncsa: its directory made as the page
#   says, a request logged, the file moved and reopened on SIGHUP.
# test_install.py runs these on its install; alone:
#   page_recipes.py PREFIX
import os
import re
import shlex
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "docs"))

import docs_examples  # noqa: E402
import qd  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0
# Short, so that the test sees the replaced program go cold.
COOLDOWN = 3

SITE = """qcl 4.1;
probe health {
	.url = "/probe/%d";
	.interval = 0.2s;
	.window = 3;
	.threshold = 1;
}
backend default {
	.host = "127.0.0.1";
	.port = "%d";
	.probe = health;
}
"""

BROKEN = """qcl 4.1;
backend default {
	.host = "127.0.0.1";
	.timeout = 1s;
}
"""


def page(prefix, name):
    with open(os.path.join(prefix, "share", "doc", "quorlan", name),
              encoding="utf-8") as f:
        return f.read()


def section(text, title):
    i = text.index("\n## %s\n" % title)
    j = text.find("\n## ", i + 1)
    return text[i:j if j >= 0 else len(text)]


def code_blocks(text):
    """The indented code blocks of a Markdown text, as lists of their
    lines that are not blank (without their indent)."""
    return [[ln for ln in body if ln.strip()] for _, fence, body in
            docs_examples.code_blocks(text) if fence is None]


def unit_exec_reload(text):
    """The ExecReload of the page's unit as an argument vector (systemd's
    "%%" is a "%")."""
    unit = [b for b in re.findall(r"^```ini\n(.*?)^```$", text, re.M | re.S)
            if "[Service]" in b][0]
    line = [ln for ln in unit.splitlines()
            if ln.startswith("ExecReload=")][0]
    return shlex.split(line[len("ExecReload="):].replace("%%", "%"))


class Site:
    """The paths of a scratch instance, and the page's put in for them."""

    def __init__(self, prefix, tmp):
        self.prefix = prefix
        self.tmp = tmp
        self.work = os.path.join(tmp, "work")
        self.qcl = os.path.join(tmp, "site.qcl")
        self.log = os.path.join(tmp, "log")
        self.ncsa_pid = os.path.join(tmp, "ncsa.pid")
        self.bin = os.path.join(tmp, "shim")
        os.makedirs(self.bin, exist_ok=True)
        # Every reload of the test falls in one second.
        with open(os.path.join(self.bin, "date"), "w") as f:
            f.write("#!/bin/sh\nexec /bin/date -d @1767225600 \"$@\"\n")
        os.chmod(os.path.join(self.bin, "date"), 0o755)
        self.env = {
            "PATH": ":".join([self.bin, os.path.join(prefix, "sbin"),
                              os.path.join(prefix, "bin"), "/usr/sbin",
                              "/usr/bin", "/sbin", "/bin"]),
            "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
        }

    def subst(self, s):
        for page_path, ours in (
                ("/usr/local/sbin/", os.path.join(self.prefix, "sbin") + "/"),
                ("/usr/local/bin/", os.path.join(self.prefix, "bin") + "/"),
                ("/etc/quorlan/site.qcl", self.qcl),
                ("/var/run/quorland", self.work),
                ("/var/log/quorland", self.log),
                ("/run/quorlanncsa.pid", self.ncsa_pid)):
            s = s.replace(page_path, ours)
        return s

    def sh(self, lines):
        """The page's lines as one shell script, stopping at a failure."""
        script = "set -e\n" + self.subst("\n".join(lines)) + "\n"
        return subprocess.run(["/bin/sh", "-c", script], cwd=self.tmp,
                              env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=600)

    def argv(self, argv):
        return subprocess.run([self.subst(a) for a in argv], cwd=self.tmp,
                              env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=600)

    def write(self, text):
        with open(self.qcl, "w") as f:
            f.write(text)


def shown(r):
    return "status %d\nstdout %r\nstderr %r" % (
        r.returncode, r.stdout[-2000:], r.stderr[-2000:])


def check_program(s, op, qcl_md, port):
    """The check operating.md gives: "ok" and nothing else for a good
    program; for a bad one its diagnostic alone, on standard error, and a
    failing status. qcl.md's command is one the tree has."""
    blocks = code_blocks(section(op, "Checking and reloading a program"))
    u.check(blocks, "operating.md shows a program check")
    if not blocks:
        return
    check = blocks[0]
    s.write(SITE % (0, port))
    r = s.sh(check)
    u.check(r.returncode == 0 and r.stdout == b"ok\n" and r.stderr == b"",
            "the page's check of a good program prints ok alone:\n%s\n%s" %
            (check, shown(r)))
    s.write(BROKEN)
    r = s.sh(check)
    err = r.stderr.decode("latin-1")
    u.check(r.returncode != 0 and r.stdout == b"" and
            "Unknown field: timeout" in err and "Line 4 Pos 3" in err and
            "EXTERNAL SYMBOL TABLE" not in err and len(err) < 2000,
            "the page's check of a broken program: its diagnostic alone, "
            "and a failing status:\n%s" % shown(r))

    # qcl.md and qcl(7) name a checker the installed tree has.
    cmds = code_blocks(qcl_md[:qcl_md.index("\n## ")])
    prog = cmds[0][0].split()[0] if cmds else None
    u.check(prog is not None and any(
        os.path.isfile(os.path.join(s.prefix, d, prog))
        for d in ("sbin", "bin")),
        "qcl.md's check names an installed program: %r" % prog)


def listing(s):
    st, body = qd.cli(s.work, "qcl.list")
    u.check_eq("qcl.list status", st, 200)
    return [ln.split() for ln in body.splitlines() if ln.strip()]


def probes_seen(origin, since):
    return {path for (method, path, _h) in origin.seen[since:]
            if path.startswith("/probe/")}


def reload(s, op, port, origin):
    """Reloads in one second, by the unit and by the page; what stays
    loaded and what probes afterwards."""
    blocks = code_blocks(section(op, "Checking and reloading a program"))
    exec_reload = unit_exec_reload(op)
    u.check(len(blocks) >= 2, "operating.md shows a reload")
    if len(blocks) < 2:
        return
    page_reload = blocks[1]
    names = []
    for n, how in ((1, "unit"), (2, "page"), (3, "unit")):
        s.write(SITE % (n, port))
        r = s.sh(page_reload) if how == "page" else s.argv(exec_reload)
        u.check(r.returncode == 0, "reload %d (the %s's) in the same second "
                "succeeds:\n%s" % (n, how, shown(r)))
        if r.returncode != 0:
            return
        active = [ln[4] for ln in listing(s) if ln[0] == "active"]
        names.append(active[0] if active else None)
    u.check(len(set(names)) == 3 and None not in names,
            "each reload made a program of its own: %r" % names)

    # The new program and the one it replaced stay; the others are gone.
    progs = listing(s)
    u.check_eq("programs loaded after three reloads",
               sorted((ln[0], ln[4]) for ln in progs),
               sorted([("active", names[2]), ("available", names[1])]))

    # The replaced program goes cold within 1.45 times qcl_cooldown.
    def cold():
        return any(ln[4] == names[1] and ln[2] == "cold"
                   for ln in listing(s))
    u.check(u.wait_for(cold, WAIT), "the replaced program goes cold: %r" %
            listing(s))
    # Only the program in use probes now.
    time.sleep(1.0)
    since = len(origin.seen)
    time.sleep(2.0)
    u.check_eq("probes after the reloads", probes_seen(origin, since),
               {"/probe/3"})
    # It stays to roll back to.
    st, body = qd.cli(s.work, "qcl.use %s" % names[1])
    u.check_eq("rolling back to the replaced program", st, 200)


def listdir(d):
    """What a directory holds, with each file's text."""
    out = {}
    for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        with open(os.path.join(d, n), encoding="latin-1") as f:
            out[n] = f.read()[-500:]
    return out


def access_log(s, op, addr, port):
    """The page's access log: the commands as shown, a request in the file,
    then the file moved and reopened on SIGHUP."""
    blocks = [b for b in code_blocks(section(op, "Logs and counters"))
              if any("quorlanncsa" in ln and " -D" in ln for ln in b)]
    u.check(len(blocks) == 1, "operating.md shows the access log daemon")
    if len(blocks) != 1:
        return
    r = s.sh(blocks[0])
    u.check(r.returncode == 0, "the page's access log commands:\n%s\n%s" %
            (blocks[0], shown(r)))
    if r.returncode != 0:
        return
    log = os.path.join(s.log, "access.log")
    pid = None
    try:
        pid = int(u.wait_for(lambda: os.path.exists(s.ncsa_pid) and
                             open(s.ncsa_pid).read().strip(), WAIT))

        def logged(path, url):
            """Asks for url until the file has it: the daemon starts
            reading the log at its end, some time after it returned."""
            def has():
                get(url)
                time.sleep(0.2)
                try:
                    with open(path) as f:
                        return '"GET %s ' % url in f.read()
                except OSError:
                    return False
            return u.wait_for(has, WAIT)

        def get(path):
            try:
                with urllib.request.urlopen("http://%s:%d%s" % (
                        addr, port, path), timeout=WAIT) as r:
                    return r.status
            except urllib.error.HTTPError as e:
                return e.code
            except OSError as e:
                return str(e)

        u.check(logged(log, "/logged-1"), "a request in the access log: %r"
                % listdir(s.log))
        os.rename(log, log + ".1")
        os.kill(pid, signal.SIGHUP)
        u.check(logged(log, "/logged-2"),
                "after SIGHUP the moved file is opened again: %r" %
                listdir(s.log))
    finally:
        if pid:
            os.kill(pid, signal.SIGTERM)


def run(prefix, tmp):
    s = Site(prefix, tmp)
    op = page(prefix, "operating.md")
    qcl_md = page(prefix, "qcl.md")
    origin = u.Origin(tmp)
    started = False
    try:
        check_program(s, op, qcl_md, origin.port)
        s.write(SITE % (0, origin.port))
        r = subprocess.run(
            [os.path.join(prefix, "sbin", "quorland"), "-n", s.work,
             "-f", s.qcl, "-a", "127.0.0.1:0", "-T", "127.0.0.1:0",
             "-p", "feature=+no_coredump",
             "-p", "qcl_cooldown=%d" % COOLDOWN],
            env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, timeout=600)
        if r.returncode != 0:
            sys.stdout.write(r.stderr.decode("latin-1"))
            u.check(False, "the installed quorland starts (status %d)" %
                    r.returncode)
            return
        started = True
        st, body = qd.cli(s.work, "debug.listen_address")
        _, addr, lport = body.split("\n")[0].split()
        reload(s, op, origin.port, origin)
        access_log(s, op, addr, int(lport))
    finally:
        if started:
            qd.stop(s.work)
        origin.stop()


def main(av):
    if len(av) != 1:
        sys.stderr.write("usage: page_recipes.py PREFIX\n")
        return 2
    prefix = os.path.abspath(av[0])
    return u.in_tmp("recipes-", lambda tmp: run(prefix, tmp))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
