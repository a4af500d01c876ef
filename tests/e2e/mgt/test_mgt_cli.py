# End to end: the manager's CLI sessions against a running quorland: -S none
# and -S file, the "Arg" segments of -S and -T read by the test-side segment
# reader, an unauthenticated command, -M reconnection and refusal, and the
# -I command file.
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR", os.path.join(SRC, "build"))
Q = os.path.join(BLD, "bin", "quorland", "quorland")
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

import e2e_util as u  # noqa: E402
import mgt_cli_auth as cl  # noqa: E402
import qsm_reader  # noqa: E402

TIMEOUT = 60
BANNER_HEAD = ("-----------------------------\n"
               "Quorlan Cache CLI 1.0\n"
               "-----------------------------\n")
BANNER_TAIL = ("\n\nType 'help' for command list.\n"
               "Type 'quit' to close CLI session.\n"
               "Type 'start' to launch worker process.\n")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Daemon:
    """quorland in the foreground with its standard error in a file."""

    def __init__(self, *args, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="mgtcli-e2e-")
        os.chmod(self.dir, 0o755)
        self.work = os.path.join(self.dir, "w")
        self.errpath = os.path.join(self.dir, "stderr")
        self.err = open(self.errpath, "wb")

        def limit():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen(
            [Q, "-F", "-n", self.work, "-f", ""] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.err, preexec_fn=limit)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime, the 14th and 15th fields of the line
        return (int(fields[11]) + int(fields[12])) / \
            os.sysconf("SC_CLK_TCK")

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("latin-1")

    def wait_stderr(self, pattern, tmo=TIMEOUT):
        end = time.monotonic() + tmo
        while time.monotonic() < end:
            if re.search(pattern, self.stderr()):
                return True
            if self.proc.poll() is not None:
                return bool(re.search(pattern, self.stderr()))
            time.sleep(0.05)
        return False

    def args(self, ident, n=1):
        """The payloads of the "Arg" segments named ident, once n exist."""
        end = time.monotonic() + TIMEOUT
        while True:
            try:
                with qsm_reader.Instance(self.work) as inst:
                    segs = inst.find("Arg", ident)
                    if len(segs) >= n:
                        return [bytes(inst.view(e).bytes(0, e.length))
                                for e in segs]
            except qsm_reader.QsmError:
                pass
            if time.monotonic() > end or self.proc.poll() is not None:
                return []
            time.sleep(0.05)

    def telnet_ports(self, n=1):
        ports = []
        for a in self.args("-T", n):
            for line in text_of(a).decode().splitlines():
                ports.append(int(line.split()[1]))
        return ports

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.err.close()
        return rc

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def text_of(payload):
    """A published text: up to its NUL; the segment may be padded after."""
    check(b"\0" in payload, "segment text without a NUL: %r" % payload)
    return payload.split(b"\0", 1)[0]


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.settimeout(TIMEOUT)
    return s


def test_S_none():
    d = Daemon("-S", "none", "-T", "127.0.0.1:0")
    try:
        ports = d.telnet_ports()
        check(len(ports) == 1, "-S none: -T ports %r" % ports)
        if ports:
            s = connect(ports[0])
            st, body = cl.read_reply(s)
            check(st == 200, "-S none greets with %d" % st)
            check(body.startswith(BANNER_HEAD) and body.endswith(BANNER_TAIL),
                  "-S none banner %r" % body)
            st, body = cl.ask(s, "ping")
            check(st == 200 and body.startswith("PONG "), "ping %r" % body)
            s.close()
        # Sessions are served only after start-up published everything.
        with qsm_reader.Instance(d.work) as inst:
            check(inst.find("Arg", "-S") == [], "-S none publishes -S")
        check(not os.path.exists(os.path.join(d.work, "_.secret")),
              "-S none, yet _.secret was written")
    finally:
        rc = d.stop()
        err = d.stderr()
        check(rc == 0, "-S none exit %d: %r" % (rc, err))
        check("Warning: CLI authentication disabled.\n" in err,
              "-S none warning missing: %r" % err)
        d.cleanup()


def test_T_out_of_descriptors():
    """A listener whose accept finds no free descriptor rests instead of
    spinning, and serves the waiting client once a session has gone."""
    d = Daemon("-S", "none", "-T", "127.0.0.1:0", nofile=48)
    served, waiting = [], None
    try:
        ports = d.telnet_ports()
        check(len(ports) == 1, "-T ports %r" % ports)
        if not ports:
            return
        for _ in range(64):
            s = connect(ports[0])
            s.settimeout(1.0)
            try:
                cl.read_reply(s)
            except socket.timeout:
                waiting = s
                break
            served.append(s)
        check(waiting is not None,
              "%d sessions and no shortage of descriptors" % len(served))
        if waiting is None:
            return
        c0 = d.cpu_seconds()
        time.sleep(1.0)
        used = d.cpu_seconds() - c0
        check(used < 0.3, "manager used %.2f s of CPU in 1 s while "
              "out of descriptors" % used)
        served.pop().close()
        waiting.settimeout(TIMEOUT)
        st, body = cl.read_reply(waiting)
        check(st == 200 and body.startswith(BANNER_HEAD),
              "waiting client got %d %r" % (st, body[:40]))
        st, body = cl.ask(waiting, "ping")
        check(st == 200 and body.startswith("PONG "), "ping %r" % body)
    finally:
        for s in served + ([waiting] if waiting else []):
            s.close()
        rc = d.stop()
        check(rc == 0, "out of descriptors: exit %d: %r" % (rc, d.stderr()))
        d.cleanup()


def test_S_file_and_unauthenticated():
    tmp = tempfile.mkdtemp(prefix="mgtcli-secret-")
    os.chmod(tmp, 0o755)
    secret = os.path.join(tmp, "my secret")
    data = bytes(range(256)) + b"tail\n"
    with open(secret, "wb") as f:
        f.write(data)
    d = Daemon("-S", secret, "-T", "127.0.0.1:0")
    try:
        args = [text_of(a) for a in d.args("-S")]
        check(args == [secret.encode()], "Arg -S is %r" % args)
        check(not os.path.exists(os.path.join(d.work, "_.secret")),
              "-S file given, yet _.secret was written")
        ports = d.telnet_ports()
        if ports:
            # The wrong command first: 101 and the session closes.
            s = connect(ports[0])
            cl.challenge_of(*cl.read_reply(s))
            st, body = cl.ask(s, "param.show")
            check(st == 101, "unauthenticated param.show: %d %r" % (st, body))
            check(cl.peer_closed(s), "session stays open after a 101")
            s.close()
            # The given file is the secret.
            s = connect(ports[0])
            cl.authenticate(s, data)
            st, body = cl.ask(s, "param.show default_ttl")
            check(st == 200 and "default_ttl" in body, "param.show %r" % body)
            s.close()
    except cl.Failed as e:
        check(False, "-S file: %s" % e)
    finally:
        rc = d.stop()
        check(rc == 0, "-S file exit %d: %r" % (rc, d.stderr()))
        d.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


def test_two_T():
    d = Daemon("-T", "127.0.0.1:0", "-T", "127.0.0.1:0")
    try:
        args = d.args("-T", 2)
        check(len(args) == 2, "two -T give %d Arg segments" % len(args))
        ports = []
        for a in args:
            m = re.fullmatch(rb"127\.0\.0\.1 ([0-9]+)\n", text_of(a))
            check(m is not None, "Arg -T payload %r" % a)
            if m:
                ports.append(int(m.group(1)))
        check(len(set(ports)) == len(ports) and 0 not in ports,
              "-T ports %r" % ports)
        for p in ports:
            s = connect(p)
            st, body = cl.read_reply(s)
            check(st == 107, "port %d greets with %d" % (p, st))
            s.close()
    finally:
        d.stop()
        d.cleanup()


def test_M_reconnect_and_refused():
    master = socket.socket()
    master.bind(("127.0.0.1", 0))
    master.listen(2)
    master.settimeout(TIMEOUT)
    port = master.getsockname()[1]
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    cport = closed.getsockname()[1]  # bound, never listening
    d = Daemon("-M", "127.0.0.1:%d" % port, "-T", "127.0.0.1:0")
    d2 = Daemon("-M", "127.0.0.1:%d" % cport, "-T", "127.0.0.1:0")
    try:
        secret = None
        for rnd in range(2):
            m, _ = master.accept()
            m.settimeout(TIMEOUT)
            if secret is None:
                with open(os.path.join(d.work, "_.secret"), "rb") as f:
                    secret = f.read()
            cl.authenticate(m, secret)
            st, body = cl.ask(m, "quit")
            check(st == 500, "quit answered %d" % st)
            check(cl.peer_closed(m), "quit does not close")
            m.close()
        check(d2.wait_stderr(r"Info: Could not connect to CLI-master: "
                             r"Connection refused\n"),
              "no refusal logged: %r" % d2.stderr())
    except (cl.Failed, OSError, EOFError) as e:
        check(False, "-M: %s" % e)
    finally:
        d.stop()
        d2.stop()
        d.cleanup()
        d2.cleanup()
        master.close()
        closed.close()


def run_I(text, *extra):
    tmp = tempfile.mkdtemp(prefix="mgtcli-I-")
    os.chmod(tmp, 0o755)
    path = os.path.join(tmp, "cmds")
    with open(path, "w") as f:
        f.write(text)
    return tmp, Daemon("-S", "none", "-T", "127.0.0.1:0", "-I", path, *extra)


def test_I_files():
    # A good file: its commands take effect, start-up goes on.
    tmp, d = run_I("param.set default_ttl 77\n"
                   "-param.set no_such_param 1\n"
                   "param.set default_grace 3\n")
    try:
        check(d.wait_stderr(r"END of -I file processing\n"),
              "good -I: %r" % d.stderr())
        check(d.proc.poll() is None, "good -I: the manager ended")
        err = d.stderr()
        check("BEGIN of -I file processing\n" in err, "no BEGIN: %r" % err)
        check("> -param.set no_such_param 1\n" in err, "no echo: %r" % err)
        check("Error:" not in err, "good -I reports an error: %r" % err)
        ports = d.telnet_ports()
        if ports:
            s = connect(ports[0])
            cl.read_reply(s)
            st, body = cl.ask(s, "param.show default_ttl")
            check(re.search(r"Value is: 77\.000 \[seconds\]", body)
                  is not None, "default_ttl after -I: %r" % body)
            s.close()
    finally:
        rc = d.stop()
        check(rc == 0, "good -I exit %d" % rc)
        d.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)

    cases = [
        ("ping\nparam.set no_such_param 1\nping\n",
         "> param.set no_such_param 1\n"
         "Error: -I file CLI command failed (106)\n"
         "Unknown parameter \"no_such_param\".\n"
         "(-? gives usage)\n"),
        ("ping\nparam.set cc_command << EOF\nfoo\n",
         "Error: -I file had incomplete CLI command at the end\n"
         "(-? gives usage)\n"),
    ]
    for text, tail in cases:
        tmp, d = run_I(text)
        try:
            rc = d.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            rc = None
        d.stop()
        err = d.stderr()
        check(rc == 2, "-I %r: exit %r" % (text, rc))
        check(err.endswith(tail), "-I %r: stderr %r" % (text, err))
        d.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


PROGRAM = "qcl 4.1;\nbackend default none;\n"


def test_root_only_reload():
    """Programs only root may read: the start reads its -f files with the
    operator's rights, but qcl.load of the same files (by any name) is the
    jailed compiler's to read, as any file named over the CLI: refused,
    with how to open the file to the jail's group, after which it reloads,
    edited or saved anew. A test of its own (mgt_cli_root_reload), skipped
    where it cannot run."""
    import grp
    import pwd
    jail_gid = pwd.getpwnam("quorlan").pw_gid
    group = grp.getgrgid(jail_gid).gr_name
    tmp = tempfile.mkdtemp(prefix="mgtcli-reload-")
    os.chmod(tmp, 0o755)
    lib = os.path.join(tmp, "lib")
    os.mkdir(lib)
    os.chmod(lib, 0o755)

    def write(path, text, gid=0, mode=0o600):
        # a new file in place of the old one, as editors save
        with open(path + ".new", "w") as f:
            f.write(text)
        os.chown(path + ".new", 0, gid)
        os.chmod(path + ".new", mode)
        os.replace(path + ".new", path)

    def hint(path):
        return "give '%s' the group %s and mode 0640 (chgrp %s '%s'; " \
            "chmod 0640 '%s')" % (path, group, group, path, path)

    def denied(path):
        return "Cannot read file '%s' (Permission denied)\n" % path

    def closed_dir(path, where):
        return "may not search the directory '%s' on the way to '%s': " \
            "open it to that user (chmod o+x '%s', or chgrp %s '%s'; " \
            "chmod g+x '%s')" % (path, where, path, group, path, path)

    def opened(path):
        os.chown(path, 0, jail_gid)
        os.chmod(path, 0o640)

    prog = os.path.join(tmp, "prog.qcl")
    rel = os.path.join(lib, "rel.qcl")
    other = os.path.join(tmp, "other.qcl")
    # A start file where the jail's user cannot pass.
    shut = os.path.join(tmp, "shut")
    os.mkdir(shut)
    os.chmod(shut, 0o700)
    inside = os.path.join(shut, "in.qcl")
    for f in (prog, rel, other):
        write(f, PROGRAM)
    write(inside, PROGRAM, 0, 0o644)
    edited = "# edited\n" + PROGRAM
    # The advice opens only program files the operator keeps: the start's
    # and those loaded before, not any file the compiler is given.
    any_hint = "the group %s and mode 0640" % group
    rows = [
        # (before the command, command, status, texts in the reply, texts
        # not in it)
        (None, "qcl.load a " + prog, 106, (denied(prog), hint(prog)), ()),
        (None, "qcl.load a rel.qcl", 106, (hint(rel),), ()),
        (lambda: opened(prog), "qcl.load a " + prog, 200,
         ("QCL compiled.\n",), ()),
        (lambda: write(prog, edited, jail_gid, 0o640),
         "qcl.load b " + prog, 200, ("QCL compiled.\n",), ()),
        (None, "qcl.load c " + os.path.join(lib, "..", "prog.qcl"), 200,
         ("QCL compiled.\n",), ()),
        (lambda: opened(rel), "qcl.load d rel.qcl", 200,
         ("QCL compiled.\n",), ()),
        (None, "qcl.load e " + other, 106, (denied(other),), (any_hint,)),
        (None, "qcl.load e /etc/shadow", 106, (denied("/etc/shadow"),),
         (any_hint,)),
        (None, "qcl.load e " + inside, 106, (closed_dir(shut, inside),),
         (any_hint,)),
        # Loaded once, then kept from the jail: a file the operator keeps.
        (lambda: write(other, PROGRAM, jail_gid, 0o640),
         "qcl.load e " + other, 200, ("QCL compiled.\n",), ()),
        (lambda: write(other, edited), "qcl.load f " + other, 106,
         (denied(other), hint(other)), ()),
    ]
    p = subprocess.Popen(
        [Q, "-d", "-n", os.path.join(tmp, "w"), "-a", "127.0.0.1:0",
         "-p", "qcl_path=" + lib, "-f", prog, "-f", "rel.qcl", "-f",
         inside],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    class Out:
        def recv(self, n):
            return os.read(p.stdout.fileno(), n)
    out = Out()
    try:
        st, body = cl.read_reply(out)
        check(st == 200, "root-only reload: banner %d %r" % (st, body))
        for before, cmd, want_st, want, unwanted in rows:
            if before is not None:
                before()
            p.stdin.write(cmd.encode() + b"\n")
            p.stdin.flush()
            st, body = cl.read_reply(out)
            check(st == want_st and all(t in body for t in want) and
                  not any(t in body for t in unwanted),
                  "%s: %d %r" % (cmd, st, body))
        p.stdin.close()
        rc = p.wait(timeout=TIMEOUT)
        err = p.stderr.read().decode("latin-1")
        check(rc == 0, "root-only reload: exit %d: %r" % (rc, err))
        # Each start file the jail cannot read is named once, at start.
        for path, advice in ((prog, hint(prog)), (rel, hint(rel)),
                             (inside, closed_dir(shut, inside))):
            said = [ln for ln in err.splitlines()
                    if "-f file %s: reloads of it will be refused." % path
                    in ln]
            check(len(said) == 1 and advice in said[0],
                  "start warning for %s: %r" % (path, err))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_argument_errors():
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    bport = busy.getsockname()[1]
    tmp = tempfile.mkdtemp(prefix="mgtcli-args-")
    os.chmod(tmp, 0o755)
    empty = os.path.join(tmp, "empty")
    open(empty, "w").close()
    cases = [
        (["-T", "[::1"], "Error: Could not resolve -T argument to address\n"
         "\tIPv6 address lacks ']'\n(-? gives usage)\n"),
        (["-T", "127.0.0.1:99999"],
         "Error: Could not resolve -T argument to address\n"
         "\tPort number out of range\n(-? gives usage)\n"),
        (["-T", "127.0.0.1:%d" % bport],
         "Error: -T 127.0.0.1:%d could not be listened on.\n"
         "127.0.0.1 %d: Address already in use\n"
         "(-? gives usage)\n" % (bport, bport)),
        (["-M", "[::1"], "Error: Could not resolve -M argument to address\n"
         "\tIPv6 address lacks ']'\n(-? gives usage)\n"),
        (["-S", empty], "Empty secret-file \"%s\"\n" % empty),
    ]
    try:
        for args, tail in cases:
            work = tempfile.mkdtemp(prefix="w", dir=tmp)
            os.chmod(work, 0o755)
            p = subprocess.run([Q, "-F", "-n", work, "-f", ""] + args,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=TIMEOUT)
            err = p.stderr.decode("latin-1")
            check(p.returncode == 2, "%r: exit %d" % (args, p.returncode))
            check(err.endswith(tail), "%r: stderr %r" % (args, err))
    finally:
        busy.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    if not os.access(Q, os.X_OK):
        print("FAIL: %s is not built" % Q, file=sys.stderr)
        return 1
    tests = (test_S_none, test_T_out_of_descriptors,
             test_S_file_and_unauthenticated, test_two_T,
             test_M_reconnect_and_refused, test_I_files,
             test_argument_errors)
    # "root_only_reload": that test alone, with CTest's skip (77) where
    # it cannot run.
    if argv[1:] == ["root_only_reload"]:
        why = u.jail_unusable()
        if why is not None:
            print("skipped: root-only reload %s" % why)
            return 77
        tests = (test_root_only_reload,)
    elif argv[1:]:
        print("usage: %s [root_only_reload]" % argv[0], file=sys.stderr)
        return 2
    for t in tests:
        try:
            t()
        except (cl.Failed, OSError, EOFError) as e:
            check(False, "%s: %s" % (t.__name__, e))
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
