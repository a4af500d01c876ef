#!/usr/bin/env python3
# The manual's commands against an installed tree: the shell commands of
# docs/operating.md (its code blocks and the commands in its text), the
# command lines of the service unit it shows, and the examples of the
# manual pages (shell commands, CLI commands, QCL programs and test
# scripts, taken from the pages' text at run time) run against
# `cmake --install` into a scratch prefix, the installed programs first
# on PATH. Each command is changed the same way: the documented prefix
# /usr/local and /etc/quorlan become the scratch prefix's, the ports and
# addresses the page names become free loopback ports of the test's own,
# /tmp/ and the log directory /var/log/quorland become directories of
# the test's, and /run (so the default working directory
# /var/run/quorland and the pid files) is the test's own in a private
# mount namespace. A command that fails fails the test; one that cannot
# run here is named in NOT_RUN with the reason. Besides, what the
# installed manual says of itself: its defaults name the prefix, its
# Markdown pages name nothing of the source tree, every page has its
# sections, and the test driver's actors their options; quorlan-reload
# run three at once and on a path with blanks and quotes, and quorland's
# long options among the others. Everything made lies below one
# temporary directory, and every process started is ended by its id.
import glob
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import docs_examples  # noqa: E402
import docs_refs  # noqa: E402
import docs_unit  # noqa: E402
import e2e_util as u  # noqa: E402
import worker_e2e as w  # noqa: E402

SRC = docs_examples.SRC
BLD = docs_examples.BLD
sys.path.insert(0, os.path.join(SRC, "scripts"))
import docgen  # noqa: E402

WAIT = 60.0
# The working directory the pages use, the default one.
WORK = "/var/run/quorland"
PROGRAMS = ("quorland", "quorlanadm", "quorlanstat", "quorlanlog",
            "quorlanncsa", "quorlantest", "quorlan-make-defence-key")
# First words of the other commands the pages show.
SHELL_WORDS = ("kill", "printf", "systemctl", "systemd-analyze",
               "journalctl", "adduser", "cmake", "qclc", "logrotate",
               "mkdir", "install", "chown", "chmod", "mv", "cp", "ln",
               "touch", "sh")

# Commands that cannot run here, by a pattern on the command as the page
# shows it, with the reason.
NOT_RUN = [
    (r"^systemctl\b", "systemd itself: the test runs the unit's command "
     "lines instead"),
    (r"^systemd-analyze\b", "systemd itself (docs_unit runs it on the "
     "unit)"),
    (r"^journalctl\b", "systemd's journal"),
    (r"^adduser\b", "makes a system user (the set-up script has made it "
     "here)"),
    (r"^cmake --install\b", "the test's own first step, into its scratch "
     "prefix"),
]

# The unit's lines systemd carries out itself.
UNIT_DIRS = {"RuntimeDirectory": "/run", "LogsDirectory": "/var/log",
             "StateDirectory": "/var/lib", "CacheDirectory": "/var/cache"}


def free_port():
    """A port free now, for commands of the pages that name their address
    before the daemon binds it. It lies below the range the kernel hands
    out to port 0 and to outgoing connections, so that no other test
    running meanwhile takes it first."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rnd = random.Random()
    for _ in range(1000):
        port = rnd.randrange(10000, max(low, 10001))
        if port in GIVEN:
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        GIVEN.add(port)
        return port
    raise RuntimeError("no free port below %d" % low)


GIVEN = set()


class Env:
    """The scratch tree and the substitutions every command goes
    through."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.prefix = os.path.join(tmp, "prefix")
        self.port = free_port()
        self.port2 = free_port()
        self.cli = free_port()
        self.origin = None
        self.procs = []
        self.env = {"PATH": "%s/sbin:%s/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                    % (self.prefix, self.prefix),
                    "HOME": tmp, "LC_ALL": "C.UTF-8",
                    "TMPDIR": os.path.join(tmp, "tmp")}

    def subst(self, cmd):
        t = self.tmp
        for pat, rep in (
                (r"(?<![\w./-])/tmp/", t + "/tmp/"),
                (r"(?<![\w./-])/usr/local(?=/|\b)", self.prefix),
                (r"(?<![\w./-])/etc/quorlan(?=/|\b)",
                 self.prefix + "/etc/quorlan"),
                (r"(?<![\w./-])/var/log/quorland\b", t + "/log/quorland"),
                (r"<workdir>|\bDIR\b", WORK),
                (r"(?<![\w.:]):80\b", "127.0.0.1:%d" % self.port),
                (r"\b127\.0\.0\.1:8080\b", "127.0.0.1:%d" % self.port2),
                (r"\b127\.0\.0\.1:8081\b", "127.0.0.1:%d" % self.origin),
                (r"\b127\.0\.0\.1:6082\b", "127.0.0.1:%d" % self.cli)):
            cmd = re.sub(pat, lambda m, r=rep: r, cmd)
        return cmd

    def sh(self, cmd, stdin=None, timeout=120):
        r = subprocess.run(["/bin/sh", "-c", cmd], input=stdin,
                           cwd=self.tmp, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def spawn(self, argv, shell=False):
        log = open(os.path.join(self.tmp, "spawn-%d.log" % len(self.procs)),
                   "w+b")
        p = subprocess.Popen(["/bin/sh", "-c", argv] if shell else argv,
                             cwd=self.tmp, env=self.env,
                             stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, start_new_session=True)
        p.log = log
        self.procs.append(p)
        return p


def output_of(p):
    p.log.seek(0)
    return p.log.read().decode("utf-8", "replace")


def end(p):
    """Ends a spawned process group that is still there."""
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(WAIT)


# ------------------------------------------------------------ the instance

def running(e, work=WORK):
    rc, out = e.sh("quorlanadm -n %s -t 1 status" % work, timeout=WAIT)
    return rc == 0 and "Child in state running" in out


def wait_running(e, what, proc=None):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if running(e):
            return True
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.2)
    u.check(False, "%s: the instance does not run" % what)
    return False


def manager_pid(work=WORK):
    """The pid a working directory's pid file names, or None."""
    try:
        with open(os.path.join(work, "_.pid")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def manager_alive(pid):
    """Whether the process is still there (run_command's own w is the
    command's words)."""
    return w.alive(pid)


def wait_gone(pid):
    """Waits until a manager told to stop has gone: it removes what it
    leaves before it exits, and the next start needs the directory free."""
    u.check(u.wait_for(lambda: not w.alive(pid), WAIT),
            "the manager %d did not stop" % pid)


def stop_instance(e, work=WORK):
    """Stops the manager of a working directory by its pid file, as the
    page does, and waits until it has gone."""
    pid = manager_pid(work)
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    wait_gone(pid)


def ensure_instance(e):
    """The instance the pages' commands work on: in the default working
    directory, with the site program, the CLI on the page's address."""
    if running(e):
        return
    rc, out = e.sh(e.subst("quorland -a :80 -f /etc/quorlan/site.qcl "
                           "-s malloc,1g -T 127.0.0.1:6082"))
    u.check(rc == 0, "the test's instance starts: %d %s" % (rc, out[-2000:]))
    wait_running(e, "the test's instance")


# ------------------------------------------------------------- the pages

def man_sources():
    """(page, source, text, line, raw) of every Markdown text a manual
    page is made of (scripts/docgen.py's choice): the text as the page has
    it (the notes on the source tree left out, which code blocks never
    hold), the line of the source it begins after, and the text as the
    source has it."""
    out = []

    def add(page, rel, part=None):
        text = docgen._read(SRC, rel)
        off = 0
        if part is not None:
            sect = docgen._section(text, part)
            off = text[:text.index(sect)].count("\n")
            text = sect
        out.append((page, rel, docgen._manual_text(text), off, text))
    add("quorland.8", "docs/operating.md")
    add("quorland.8", "docs/bans.md")
    for n, s, _ in docgen.PAGES:
        if s == "1" and n != "quorlantest":
            add("%s.1" % n, "docs/tools.md", n)
    add("quorlanlog.1", "docs/log-query.md")
    add("quorlantest.1", "docs/quorlantest.md")
    add("quorlantest.1", "docs/qtc.md")
    add("qcl.7", "docs/qcl.md")
    add("qcl.7", "docs/qcl-variables.md")
    for p in sorted(glob.glob(os.path.join(SRC, "docs", "qmod", "*.md"))):
        add("qcl-modules.7", os.path.relpath(p, SRC))
    return out


def first_word(line):
    for w in line.split():
        if not re.match(r"^[A-Za-z_]\w*=", w):
            return w
    return ""


def block_word(body):
    """The first program a block of commands runs: lines that only set a
    shell variable from a command (pid=$(cat FILE)) lead up to it."""
    for ln in body:
        if not re.match(r"^[A-Za-z_]\w*=\$\([^()]*\)\s*$", ln):
            return first_word(ln.lstrip("$ "))
    return ""


def not_run(cmd):
    for pat, why in NOT_RUN:
        if re.search(pat, cmd):
            return why
    return None


def inline_commands(text):
    """The commands in a page's text: code spans that begin with a
    program and give it something to do."""
    out = []
    text = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
    for para in re.split(r"\n\s*\n", text):
        if para.startswith("    "):
            continue
        for m in re.finditer(r"`([^`]+)`", para.replace("\n", " ")):
            c = m.group(1).strip()
            if first_word(c) in PROGRAMS + SHELL_WORDS and " " in c:
                out.append(c)
    return out


def placeholder(cmd):
    """A word of a command's form that the reader fills in (FILE, N,
    dir), or None."""
    for w in shlex.split(cmd):
        if re.match(r"^[A-Z]{1,8}$", w) and w != "DIR" or w == "dir":
            return w
    return None


def follows(cmd):
    """A log reader that follows the log until it is stopped."""
    w = shlex.split(cmd, comments=True)
    return w and w[0] in ("quorlanlog", "quorlanncsa") and not (
        {"-d", "-D", "-r"} & set(w) or "-k" in w)


def instance_free(cmd):
    """Whether a command runs without the instance."""
    w = shlex.split(cmd, comments=True)
    if not w:
        return True
    if w[0] == "quorland":
        return True
    return w[0] in ("quorlantest", "quorlan-make-defence-key", "printf") \
        and "quorlanadm" not in cmd


# ------------------------------------------------------------- running

def run_command(e, where, cmd, cli_words):
    """One command (or a block of them) of a page, as a reader would run
    it; the test's instance is there for those that need it."""
    what = "%s: %s" % (where, cmd.split("\n")[0] + (
        " ..." if "\n" in cmd else ""))
    why = not_run(cmd)
    if why is not None:
        print("not run %s (%s)" % (what, why))
        return
    ph = placeholder(cmd) if "\n" not in cmd else None
    if ph is not None:
        print("not run %s (a form: the reader fills in %s)" % (what, ph))
        return
    w = shlex.split(cmd, comments=True) if "\n" not in cmd else []
    s = e.subst(cmd) if "\n" not in cmd else "set -e\n" + e.subst(cmd)

    def done(ok, out, how=""):
        u.check(ok, "%s%s:\n%s" % (what, how, out[-3000:]))
        print("%s %s" % ("ok" if ok else "FAILED", what))
    if w and w[0] in cli_words and w[0] not in PROGRAMS + SHELL_WORDS:
        # A CLI command, given to the instance as a session would.
        ensure_instance(e)
        rc, out = e.sh("quorlanadm -n %s -p" % WORK,
                       stdin=(e.subst(cmd) + "\n").encode())
        return done(rc == 0 and out.startswith("200 "), out, " (CLI)")
    if w and shutil.which(w[0], path=e.env["PATH"]) is None:
        return done(False, "", ": %s is not installed" % w[0])
    if w and w[0] == "quorland" and "-?" in w:
        rc, out = e.sh(s)
        return done("Usage:" in out, out, " prints its usage")
    if w and w[0] == "quorland" and "-d" in w:
        rc, out = e.sh(s, stdin=b"start\nstatus\n")
        return done(rc == 0 and "Child in state running" in out, out,
                    " with start and status on its input: %d" % rc)
    if w and w[0] == "quorland" and "-a" in w and not (
            {"-C", "-x", "-F", "-d"} & set(w)):
        # A start (with its listen address): the working directory must be
        # free.
        stop_instance(e)
        rc, out = e.sh(s)
        done(rc == 0, out, ": status %d" % rc)
        if rc == 0:
            wait_running(e, what)
        return
    if not instance_free(cmd):
        ensure_instance(e)
    if w and follows(cmd):
        p = e.spawn(s, shell=True)
        time.sleep(2)
        rc = p.poll()
        end(p)
        return done(rc is None or rc == 0, output_of(p),
                    " (follows the log until stopped): ended with %s" % rc)
    # The page's own stop by the pid file: a restart script runs the next
    # start right after it, so it returns only once that manager has gone.
    pid = manager_pid() if re.search(r"^\s*kill\b", cmd, re.M) and \
        "_.pid" in cmd else None
    rc, out = e.sh(s)
    done(rc == 0, out, ": status %d" % rc)
    if rc == 0 and pid is not None:
        u.check(not manager_alive(pid), "%s: returned while the manager "
                "%d it stopped still ran" % (what, pid))
        wait_gone(pid)


def run_block(e, where, body, cli_words):
    """An indented block of shell commands: run as one script, or line by
    line when a line follows the log (it runs until stopped)."""
    text = "\n".join(body)
    if body[0].startswith("$ "):
        # A command and its output, as a terminal shows it.
        cmd, want = body[0][2:], "\n".join(body[1:]) + "\n"
        ensure_instance(e)
        rc, out = e.sh(e.subst(cmd))
        # (blank lines at its end show as nothing)
        u.check_eq("%s: the output of %s" % (where, cmd),
                   out.rstrip("\n"), want.rstrip("\n"))
        print("ok %s: %s" % (where, cmd))
        return
    if len(body) > 1 and any(follows(ln) for ln in body):
        for i, ln in enumerate(body):
            run_command(e, "%s+%d" % (where, i), ln, cli_words)
        return
    run_command(e, where, text, cli_words)


def synopsis(line):
    return re.search(r"\[-", line) is not None


def qcl_examples(e, where, blocks):
    """The QCL programs of a page, loaded by the installed daemon (with a
    label l1 and the store s0 the page's checks have): a ```qcl block
    loads, a ```qcl-fails one fails with the diagnostic shown after it."""
    ensure_instance(e)
    rc, out = e.sh("quorlanadm -n %s qcl.list" % WORK)
    active = [ln.split()[-1] for ln in out.splitlines() if
              ln.startswith("active")]
    if active:
        e.sh("quorlanadm -n %s qcl.label l1 %s" % (WORK, active[0]))
    for i, (line, fence, body) in enumerate(blocks):
        if fence not in ("qcl", "qcl-fails"):
            continue
        fn = os.path.join(e.tmp, "ex%d.qcl" % line)
        with open(fn, "w", encoding="utf-8") as f:
            f.write("\n".join(body) + "\n")
        rc, out = e.sh("quorlanadm -n %s qcl.load ex%d %s" % (WORK, line, fn))
        if fence == "qcl":
            u.check(rc == 0, "%s:%d: the program does not load: %s" % (
                where, line, out[-3000:]))
            e.sh("quorlanadm -n %s qcl.discard ex%d" % (WORK, line))
        else:
            diag = blocks[i + 1][2][0] if i + 1 < len(blocks) else ""
            u.check(rc != 0 and diag in out,
                    "%s:%d: the program must fail with %r: %d %s" % (
                        where, line, diag, rc, out[-3000:]))
        print("%s:%d (%s) checked" % (where, line, fence))


def pages_commands(e):
    """Every example of the manual pages and every command of
    docs/operating.md; the test scripts are gathered and run at the end."""
    rc, out = e.sh("quorland -x cli")
    cli_words = set(re.findall(r"^([a-z][a-z0-9_.]*)(?: .*)?\n~+$", out,
                               re.M))
    u.check("ban" in cli_words, "quorland -x cli names the commands")
    scripts = []
    installed = set(os.listdir(os.path.join(e.prefix, "bin"))) | set(
        os.listdir(os.path.join(e.prefix, "sbin")))
    for page, rel, text, off, raw in man_sources():
        # Line numbers of the source: the blocks of the page as it stands
        # there (code blocks hold no notes on the source tree).
        blocks = docs_examples.code_blocks(
            text if off else re.sub(r"<!-- /?source-only -->", "", raw))
        where = "%s (%s)" % (page, rel)
        for line, fence, body in blocks:
            at = "%s:%d" % (rel, line + off)
            if docs_examples.is_script(fence, body):
                scripts.append((at, body, fence))
                continue
            if fence is not None or not body:
                continue
            w = block_word(body)
            if synopsis(body[0]) and w in PROGRAMS + SHELL_WORDS:
                u.check(w in installed, "%s: the synopsis of %s, which is "
                        "not installed" % (at, w))
                continue
            if w in PROGRAMS + SHELL_WORDS or w in cli_words or \
                    body[0].startswith("$ "):
                run_block(e, at, body, cli_words)
        if any(f in ("qcl", "qcl-fails") for _, f, _ in blocks):
            qcl_examples(e, where, blocks)
        if rel == "docs/operating.md" and page == "quorland.8":
            for c in inline_commands(text):
                run_command(e, rel + " (in the text)", c, cli_words)
    # Whatever the pages left running in the working directory ends.
    for f in glob.glob(os.path.join(e.tmp, "run", "*.pid")):
        pid_kill(f)
    stop_instance(e)
    return scripts


def pid_kill(pidfile):
    try:
        with open(pidfile) as f:
            os.kill(int(f.read().split()[0]), signal.SIGTERM)
    except (OSError, ValueError, IndexError):
        pass


def run_scripts(e, scripts):
    """The test scripts of the pages through the installed driver."""
    d = os.path.join(e.tmp, "qtc")
    os.makedirs(d)
    files = []
    for at, body, fence in scripts:
        text = "\n".join(body) + "\n"
        if not text.lstrip().startswith("qtest "):
            text = 'qtest "%s"\n' % at + text
        fn = os.path.join(d, re.sub(r"[^A-Za-z0-9]+", "_", at) + ".qtc")
        with open(fn, "w", encoding="utf-8") as f:
            f.write(text)
        files.append(fn)
    rc, out = e.sh("quorlantest -q -k -j4 -t 120 " + " ".join(files),
                   timeout=900)
    for ln in out.splitlines():
        if "TEST" in ln and ("passed" in ln or "FAILED" in ln or
                             "skipped" in ln):
            print(ln)
    u.check(rc == 0, "the manual's test scripts through the installed "
            "quorlantest: status %d\n%s" % (rc, "\n".join(
                ln for ln in out.splitlines() if "qsl|" not in ln)[-20000:]))


# ---------------------------------------------------------------- the unit

def unit_lines():
    """(key, value) of the unit's lines, continuation lines joined."""
    text = docs_unit.unit_block().replace("\\\n", " ")
    return [tuple(s.strip() for s in ln.split("=", 1)) for ln in
            text.splitlines() if "=" in ln and not ln.startswith(("#", ";"))]


def unit_argv(e, value):
    """An Exec line as systemd runs it: its prefixes, %% as %, split into
    words, without a shell; (argv, failure ignored)."""
    ignore = False
    while value[:1] in "-@+!:" and value:
        ignore = ignore or value[0] == "-"
        value = value[1:]
    u.check(re.search(r"%[^%]", value.replace("%%", "")) is None,
            "the unit uses a specifier the test does not know: %s" % value)
    return shlex.split(e.subst(value.replace("%%", "%"))), ignore


def run_unit(e):
    """The unit's command lines in the order systemd runs them: start
    (in the foreground), reload twice, stop by SIGTERM to the manager."""
    stop_instance(e)
    lines = unit_lines()
    for k, v in lines:
        if k in UNIT_DIRS:
            for d in v.split():
                os.makedirs(e.subst(os.path.join(UNIT_DIRS[k], d)),
                            exist_ok=True)
    execs = lambda key: [unit_argv(e, v) for k, v in lines if k == key]

    def run(key):
        for argv, ignore in execs(key):
            r = subprocess.run(argv, cwd=e.tmp, env=e.env,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=120)
            ok = ignore or r.returncode == 0
            u.check(ok, "unit %s %s: status %d\n%s" % (
                key, " ".join(argv), r.returncode,
                r.stdout.decode("utf-8", "replace")[-3000:]))
            print("%s unit %s: %s" % ("ok" if ok else "FAILED", key,
                                      " ".join(argv)))
    run("ExecStartPre")
    starts = execs("ExecStart")
    u.check(len(starts) == 1, "the unit has one ExecStart")
    if len(starts) != 1:
        return
    p = e.spawn(starts[0][0])
    if not wait_running(e, "unit ExecStart", p):
        print(output_of(p)[-3000:])
        return
    print("ok unit ExecStart: %s" % " ".join(starts[0][0]))
    run("ExecStartPost")
    # systemctl reload, twice in a row
    run("ExecReload")
    run("ExecReload")
    if execs("ExecStop"):
        run("ExecStop")
    else:
        p.send_signal(signal.SIGTERM)
    try:
        rc = p.wait(WAIT)
    except subprocess.TimeoutExpired:
        rc = None
    # systemd counts an end by SIGTERM as a clean one.
    u.check(rc in (0, -signal.SIGTERM, 128 + signal.SIGTERM),
            "unit: the manager after SIGTERM: %s\n%s" % (
                rc, output_of(p)[-3000:]))
    run("ExecStopPost")
    u.check(not running(e), "unit: nothing runs after the stop")


# ------------------------------------------------------ the manual itself

def manual_rows(e):
    """What the installed manual says of itself."""
    man = os.path.join(e.prefix, "share", "man")
    pages = {os.path.basename(p): p for p in glob.glob(
        os.path.join(man, "man*", "*"))}
    # The defaults quorland(8) gives are those of the installed daemon.
    rc, out = e.sh("quorland -x parameter")
    with open(pages["quorland.8"], encoding="utf-8") as f:
        body = docs_refs.roff_text(f.read())
    for name in ("qcl_path", "qmod_path"):
        m = re.search(r"^\.\. _ref_param_%s:.*?\* Default: (\S+)" % name,
                      out, re.M | re.S)
        want = m.group(1) if m else "?"
        u.check(want.startswith(e.prefix + "/"), "the installed daemon's "
                "%s is below the prefix: %s" % (name, want))
        got = re.search(r'^\.SS "%s"$.*?^Default: (\S+)' % name, body,
                        re.M | re.S)
        u.check_eq("quorland(8)'s default of %s" % name,
                   got.group(1) if got else None, want)
    for p, path in sorted(pages.items()):
        with open(path, encoding="utf-8") as f:
            body = f.read()
        name, sec = p.rsplit(".", 1)
        see = docs_refs.roff_section(body + "\n.SH END\n", "SEE ALSO")
        u.check("%s(%s)" % (name, sec) not in see,
                "%s lists itself under SEE ALSO" % p)
        if p in ("quorlanadm.1", "quorlanstat.1"):
            for s in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
                u.check(re.search(r'^\.SH "?%s"?$' % s, body, re.M),
                        "%s has no section %s" % (p, s))
    # quorlanadm(1) says what a failed connection exits with, and it does.
    with open(pages["quorlanadm.1"], encoding="utf-8") as f:
        st = docs_refs.roff_section(f.read(), "EXIT STATUS")
    u.check("2 when the instance cannot be reached" in st.replace("\n", " "),
            "quorlanadm(1): exit status 2 for an instance out of reach: %r"
            % st)
    rc, out = e.sh("quorlanadm -T 127.0.0.1:%d status" % free_port())
    u.check_eq("quorlanadm against a closed port", rc, 2)
    # The installed Markdown pages: nothing of the source tree.
    for p in sorted(glob.glob(os.path.join(e.prefix, "share", "doc",
                                           "quorlan", "**", "*.md"),
                              recursive=True)):
        with open(p, encoding="utf-8") as f:
            t = f.read()
        rel = os.path.relpath(p, e.prefix)
        u.check("source-only" not in t, "%s keeps source-only text" % rel)
        for b in docs_refs.installed_paths(e.prefix, t):
            u.check(False, "%s names %s" % (rel, b))
    actors(pages["quorlantest.1"])


def actors(page):
    """quorlantest(1) has a section for each actor a script drives, and
    each one lists the options its code takes."""
    with open(page, encoding="utf-8") as f:
        body = f.read()
    code = os.path.join(SRC, "bin", "quorlantest")
    for actor, fn in (("quorlan", "qtc_quorlan.cc"),
                      ("logexpect", "qtc_logexp.cc"),
                      ("tunnel", "qtc_tunnel.cc"), ("shell", "qtc_misc.cc"),
                      ("client", None), ("server", None),
                      ("process", None), ("haproxy", None),
                      ("syslog", None), ("barrier", None)):
        sect = "".join(docs_refs.roff_section(body, t) for t in re.findall(
            r'^\.SH "?([^"\n]*\b%s\b[^"\n]*)"?$' % actor.upper(), body,
            re.M))
        u.check(sect != "", "quorlantest(1) has no section %s" % actor)
        if fn is None:
            continue
        with open(os.path.join(code, fn), encoding="utf-8") as f:
            src = f.read()
        if actor == "shell":
            src = src[src.index("cmd_shell("):src.index("cmd_filewrite")]
        else:
            src = src[src.index("\ncmd_%s(" % actor):]
        for opt in sorted(set(re.findall(r'strcmp\(\*av, "(-[^"]+)"\)',
                                         src))):
            u.check(re.search(r"(?<![\w-])%s(?![\w+-])" % re.escape(opt),
                              sect) is not None,
                    "quorlantest(1): %s's option %s is not there" % (
                        actor, opt))


# ------------------------------------------------- reloads and --check

def qcl_list(e):
    """(state, name) of every program qcl.list shows, labels left out."""
    rc, out = e.sh("quorlanadm -n %s qcl.list" % WORK)
    u.check(rc == 0, "qcl.list: %d %s" % (rc, out))
    return [(ln.split()[0], ln.split()[-1]) for ln in out.splitlines()
            if len(ln.split()) == 5]


def reload_rows(e):
    """quorlan-reload as a deploy tool runs it: three on one instance at
    once, twice over, then one whose program file has blanks and quotes
    in its path. Each exits 0 saying only which program it made active,
    and afterwards qcl.list holds of the start's and the reloads'
    programs only the one in use and the one it replaced."""
    ensure_instance(e)
    site = os.path.join(e.prefix, "etc", "quorlan", "site.qcl")

    def reloads(path, n):
        ps = [subprocess.Popen(["quorlan-reload", "-n", WORK, path],
                               cwd=e.tmp, env=e.env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT) for _ in range(n)]
        outs = [p.communicate(timeout=600)[0] for p in ps]
        return [(p.returncode, o.decode("utf-8", "replace"))
                for p, o in zip(ps, outs)]

    def run(what, path, count):
        """count reloads at once: each says only which program it made
        active; afterwards one of them is in use and the one it replaced
        is kept (another of them, or the one in use before if count is
        1)."""
        was = {n for st, n in qcl_list(e) if st == "active"}
        made = []
        for i, (rc, out) in enumerate(reloads(path, count)):
            said = [ln for ln in out.splitlines() if ln.strip()]
            m = [re.match(r"^QCL '(reload_\S+)' now active$", ln)
                 for ln in said]
            u.check(rc == 0 and len(said) == 1 and m[0] is not None,
                    "%s: #%d: status %d\n%s" % (what, i, rc, out))
            made += [x.group(1) for x in m if x is not None]
        progs = [(st, n) for st, n in qcl_list(e)
                 if re.match(r"^(boot\d*|reload_.*)$", n)]
        active = [n for st, n in progs if st == "active"]
        u.check(len(set(made)) == count and len(progs) == 2 and
                len(active) == 1 and active[0] in made and
                {n for _, n in progs} <= set(made) | (was if count == 1
                                                      else set()),
                "%s: qcl.list keeps the program in use and the one it "
                "replaced, of those loaded (%s): %s" % (what, made, progs))
        print("ok %s" % what)

    for rnd in range(2):
        run("three quorlan-reload at once (round %d)" % rnd, site, 3)
    d = os.path.join(e.tmp, "with space")
    os.makedirs(d, exist_ok=True)
    odd = os.path.join(d, "site \"q\" 'x' \\n.qcl")
    shutil.copy(site, odd)
    run("quorlan-reload of %r" % odd, odd, 1)
    stop_instance(e)


def check_rows(e):
    """The long options wherever options go: quorland's --check after
    or between other options compiles only, every program's --help and
    --version after others answer on standard output with status 0, and
    a long option quorland does not know or one given twice over is
    named."""
    site = os.path.join(e.prefix, "etc", "quorlan", "site.qcl")
    bad = os.path.join(e.tmp, "bad.qcl")
    with open(bad, "w") as f:
        f.write("qcl 4.1;\nbackend default { .host = \"127.0.0.1\"; }\n"
                "sub qcl_recv { set req.nosuch = 1; }\n")
    rows = [
        # argv, status, standard output has (None: nothing), standard
        # error has (None: nothing)
        (["-s", "s0=malloc", "--check", "-f", site], 0, None, None),
        (["-p", "default_ttl=10", "-f", site, "--check"], 0, None, None),
        (["-s", "s0=malloc", "--check", "-f", bad], 2, None, "req.nosuch"),
        (["-n", e.tmp + "/none", "--help"], 0, "--check", None),
        (["-s", "malloc", "--version"], 0, "quorland ", None),
        (["-C", "--check", "-f", site], 2, None,
         "Only one of -C or --check"),
        # (the usage after an option refused, as for any)
        (["-f", site, "--chek"], 2, "Usage:",
         "Error: Unknown option --chek"),
        (["--check=yes", "-f", site], 2, "Usage:",
         "Error: Option --check takes no argument"),
    ]
    rows = [(["quorland"] + argv,) + tuple(rest) for argv, *rest in rows]
    # Each tool after one of its options (one taking a value, or not).
    for argv in (["quorlanadm", "-n", e.tmp + "/none"],
                 ["quorlanadm", "-t", "5"],
                 ["quorlanstat", "-1"], ["quorlanlog", "-d"],
                 ["quorlanncsa", "-n", e.tmp + "/none"],
                 ["quorlantest", "-q"], ["quorlantest", "-j", "2"]):
        rows += [(argv + ["--help"], 0, "sage: " + argv[0], None),
                 (argv + ["--version"], 0, argv[0] + " (quorlan-", None)]
    tmpdir = os.path.join(e.tmp, "tmp")
    left = set(os.listdir(tmpdir))
    for argv, status, out_has, err_has in rows:
        r = subprocess.run(argv, cwd=e.tmp, env=e.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=300)
        out = r.stdout.decode("utf-8", "replace")
        err = r.stderr.decode("utf-8", "replace")
        what = " ".join(argv)
        u.check_eq("%s: status (%s)" % (what, err[-2000:]), r.returncode,
                   status)
        for where, text, has in (("output", out, out_has),
                                 ("error", err, err_has)):
            u.check(text == "" if has is None else has in text,
                    "%s: standard %s has %r: %r" % (
                        what, where, "nothing" if has is None else has,
                        text[-2000:]))
        print("checked %s" % what)
    u.check(set(os.listdir(tmpdir)) == left,
            "--check leaves nothing in TMPDIR: %s" % sorted(
                set(os.listdir(tmpdir)) - left))


# ------------------------------------------------------------------ main

SITE = """qcl 4.1;
backend default {
    .host = "127.0.0.1";
    .port = "%d";
}
"""


def inner(tmp):
    """In the private mount namespace: /run is the test's own."""
    e = Env(tmp)
    for d in ("run", "log", "tmp", "site"):
        os.makedirs(os.path.join(tmp, d), exist_ok=True)
    r = subprocess.run(["mount", "--bind", os.path.join(tmp, "run"), "/run"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    u.check(r.returncode == 0, "mount /run: %s" % r.stdout)
    if r.returncode != 0:
        return
    r = subprocess.run(["cmake", "--install", BLD, "--prefix", e.prefix],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600)
    u.check(r.returncode == 0, "cmake --install: %s" % r.stdout[-3000:])
    if r.returncode != 0:
        return
    with open(os.path.join(tmp, "site", "a.txt"), "w") as f:
        f.write("site\n")
    o = u.Origin(os.path.join(tmp, "site"))
    e.origin = o.port
    with open(os.path.join(e.prefix, "etc", "quorlan", "site.qcl"),
              "w") as f:
        f.write(SITE % o.port)
    try:
        manual_rows(e)
        check_rows(e)
        reload_rows(e)
        scripts = pages_commands(e)
        run_unit(e)
        run_scripts(e, scripts)
    finally:
        for p in e.procs:
            end(p)
        stop_instance(e)
        o.stop()


def leftovers(tmp):
    """Processes whose program or command line lies in the scratch tree:
    only this test's."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % d)
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if exe.startswith(tmp + "/") or tmp + "/" in cmd:
            out.append(int(d))
    return out


def outer(tmp):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("SKIP needs root and unshare for a /run of its own")
        sys.exit(77)
    r = subprocess.run(["unshare", "-m", "--propagation", "private",
                        sys.executable, os.path.abspath(__file__), "--inner",
                        tmp], timeout=1700)
    u.check(r.returncode == 0, "the commands' run: status %d" % r.returncode)
    # Daemons the pages start leave their process group: every one of them
    # runs a program of the scratch tree or names it.
    for pid in leftovers(tmp):
        u.check(False, "process %d was left running" % pid)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        inner(sys.argv[2])
        sys.exit(u.finish())
    sys.exit(u.in_tmp("docs-cmd-", outer))
