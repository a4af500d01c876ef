#!/usr/bin/env python3
# A daemon with the serving program, for hands and scripts:
#   qd.py start [-p name=value ...] [--backend B [--probe P]]
#               [-b ADDR | -f FILE] [-a ADDR ...]
#                                     prints "<address> <port> <dir>"
#   qd.py cli <dir> <command ...>     prints the reply's body
#   qd.py stat <dir> <counter ...>    prints "<name> <value>" per counter
#   qd.py stop <dir>                  ends the daemon, removes <dir>
# The daemon runs in the background in a fresh directory, its listen
# address and CLI on 127.0.0.1 with ports the kernel chose; both are read
# back from what the manager publishes. The program is the prebuilt
# serving fixture, copied in by the C-compiler step of -b none; with
# --backend its variant whose default director is a real backend: B is
# "ADDR:PORT", "[ADDR6]:PORT" or a socket path, then ",name=value" options
# (max_connections, proxy_header, connect_timeout, ...), P probe settings
# "interval=0.2,window=3,threshold=2" (see tests/support/env_backend.c).
# -b ADDR (the built-in program in front of the backend ADDR, or "none")
# and -f FILE (a QCL program of one's own) compile for real instead: the
# QCL compiler, then gcc through the default cc_command. -a ADDR adds a
# listen address after the first one (a socket path, ",PROXY", ...); the
# printed address and port stay those of the first.
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import worker_e2e as w  # noqa: E402  (puts tests/support on the path)
import e2e_util  # noqa: E402
import qsm_reader  # noqa: E402


def usage():
    sys.stderr.write(__doc__ if __doc__ else
                     "usage: qd.py start [-p name=value ...] "
                     "[--backend B [--probe P] | -b ADDR | -f FILE] | "
                     "cli DIR CMD... | stat DIR NAME... | stop DIR\n")
    sys.exit(2)


def _until(what, fn):
    """fn()'s first result that is not None, waiting for it."""
    end = time.monotonic() + w.TIMEOUT
    while True:
        try:
            r = fn()
        except (qsm_reader.QsmError, OSError):
            r = None
        if r is not None:
            return r
        if time.monotonic() > end:
            raise SystemExit("qd.py: no %s" % what)
        time.sleep(0.05)


def _cli_port(d):
    # The manager's own set: the worker's, which its user may replace
    # with anything, has no say in where the CLI listens.
    mgt = os.path.join(d, "_.qsm_mgt")
    with qsm_reader.Instance(mgt if os.path.isdir(mgt) else d) as inst:
        e = inst.get("Arg", "-T")
        text = bytes(inst.view(e).bytes(0, e.length))
    return int(text.split(b"\0")[0].split()[1])


def _secret_file(d):
    """The secret file the manager of d reads: its -S, else _.secret."""
    mgt = os.path.join(d, "_.qsm_mgt")
    with qsm_reader.Instance(mgt if os.path.isdir(mgt) else d) as inst:
        found = inst.find("Arg", "-S")
        if not found:
            return os.path.join(d, "_.secret")
        e = found[0]
        text = bytes(inst.view(e).bytes(0, e.length))
    return os.fsdecode(text.split(b"\0")[0])


def connect(d):
    """An authenticated CLI connection to the manager of directory d."""
    port = _until("CLI address", lambda: _cli_port(d))
    s = _until("CLI connection", lambda: socket.create_connection(
        ("127.0.0.1", port), timeout=w.TIMEOUT))
    st, body = e2e_util.read_reply(s)
    if st == 107:
        with open(_secret_file(d), "rb") as f:
            secret = f.read()
        st, body = e2e_util.ask(s, "auth " + e2e_util.response(
            body.split("\n")[0], secret))
    if st != 200:
        raise SystemExit("qd.py: CLI greeting %d %r" % (st, body))
    return s


def cli(d, line):
    s = connect(d)
    try:
        return e2e_util.ask(s, line)
    finally:
        s.close()


SERVE_BACKEND = os.path.join(os.path.dirname(w.SERVE),
                             "qcl_serve_backend.so")


def launch(extra=(), backend=None, probe=None, b_arg=None, f_arg=None,
           listen=(), d=None):
    """Starts a daemon; (listen address, port, directory). b_arg or f_arg
    compile a real program (quorland's -b or -f); listen adds listen
    addresses after the first; d is a working directory to reuse (a new
    one by default)."""
    if d is None:
        d = tempfile.mkdtemp(prefix="qd-")
        # The jailed manager and worker (root with a "quorlan" user) enter
        # it.
        os.chmod(d, 0o755)
    program = w.PROGRAM_ARGS
    if b_arg is not None:
        program = ["-b", b_arg]
    elif f_arg is not None:
        program = ["-f", os.path.abspath(f_arg)]
    env = dict(os.environ)
    env.pop("QUORLAN_FIXTURE_BACKEND", None)
    env.pop("QUORLAN_FIXTURE_PROBE", None)
    if backend is not None:
        program = ["-b", "none", "-p",
                   "cc_command=exec cp %s %%o" % SERVE_BACKEND]
        env["QUORLAN_FIXTURE_BACKEND"] = backend
        if probe is not None:
            env["QUORLAN_FIXTURE_PROBE"] = probe
    argv = [w.QUORLAND, "-n", d] + program + [
        "-a", "127.0.0.1:0"]
    for a in listen:
        argv += ["-a", a]
    argv += ["-T", "127.0.0.1:0", "-p", "feature=+no_coredump"] + list(extra)
    # The manager daemonises: this returns once the worker has started.
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.stderr.write(r.stderr.decode("latin-1"))
        raise SystemExit("qd.py: quorland exited %d" % r.returncode)
    st, body = cli(d, "debug.listen_address")
    if st != 200:
        raise SystemExit("qd.py: debug.listen_address %d %r" % (st, body))
    _, addr, port = body.split("\n")[0].split()
    return addr, int(port), d


QMOD_LIBS = os.path.join(w.BLD, "qmod", ".libs")


def launch_qcl(tmp, text, listen=(), extra=()):
    """Writes the program text into tmp and starts a daemon on it with the
    built modules on qmod_path; (listen address, port, directory)."""
    fn = os.path.join(tmp, "prog%d.qcl" % len(os.listdir(tmp)))
    with open(fn, "w") as f:
        f.write(text)
    return launch(["-p", "qmod_path=" + QMOD_LIBS] + list(extra), f_arg=fn,
                  listen=listen)


def counters(d):
    return _until("counters", lambda: qsm_reader.counters_dict(
        qsm_reader.Instance(d)))


def param(d, name):
    """A parameter's value as the manager holds it (param.show -j)."""
    st, body = cli(d, "param.show -j " + name)
    if st != 200:
        raise SystemExit("qd.py: param.show %s %d %r" % (name, st, body))
    rows = [r for r in json.loads(body)[3:] if isinstance(r, dict) and
            r.get("name") == name]
    return rows[0]["value"]


def pools_bred(d, wait=w.TIMEOUT):
    """Waits for the worker's pools to hold their thread_pool_min threads
    each (MAIN.threads reaching thread_pools x thread_pool_min): the
    worker answers while they are still being bred, and until then a
    background fetch finds too few idle threads and is refused
    (bgfetch_no_thread). Whether they came within the wait; the count
    and the figure it waited for."""
    want = int(param(d, "thread_pools")) * int(param(d, "thread_pool_min"))
    end = time.monotonic() + wait
    while True:
        n = counters(d).get("MAIN.threads", 0)
        if n >= want or time.monotonic() > end:
            return n >= want, n, want
        time.sleep(0.05)


def log_texts(d, tag_name):
    """The texts of the records with that tag in the shared log."""
    tags = qsm_reader.load_tags()
    num = [n for n, (name, _) in tags.items() if name == tag_name][0]
    with qsm_reader.Instance(d) as inst:
        return [r.text().decode("latin-1")
                for r in qsm_reader.read_log(inst) if r.tag == num]


def wait_for_log(d, tag_name, text, wait=60.0):
    """Whether a record with that tag and text shows up within a
    generous wait."""
    end = time.monotonic() + wait
    while True:
        try:
            if text in log_texts(d, tag_name):
                return True
        except qsm_reader.QsmError:
            pass
        if time.monotonic() > end:
            return False
        time.sleep(0.05)


def children(pid):
    """The processes whose parent is pid."""
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(p))
    return out


def worker_pid(d):
    """The worker process of directory d, as its manager records it, or
    None while there is none.  Never "a child of the manager": the
    manager forks other processes beside it (removals of trees, compile
    steps), any of them may be the first found."""
    st, body = cli(d, "pid")
    if st != 200:
        raise SystemExit("qd.py: pid: %d %r" % (st, body))
    m = re.search(r"^Worker: +([0-9]+)$", body, re.M)
    return int(m.group(1)) if m else None


def running(d):
    """Whether the manager of d answers, with its worker running; False
    while it cannot be asked yet (a manager started in the foreground)."""
    try:
        return worker_pid(d) is not None and \
            cli(d, "status") == (200, "Child in state running")
    except (OSError, ValueError, IndexError, SystemExit):
        return False


def stat(d, names):
    c = counters(d)
    rc = 0
    for n in names:
        if n in c:
            print(n, c[n])
        else:
            sys.stderr.write("qd.py: no counter %s\n" % n)
            rc = 1
    return rc


def stop(d, remove=True):
    """Ends the daemon of d and, unless remove is false, removes d."""
    with open(os.path.join(d, "_.pid")) as f:
        pid = int(f.read().split()[0])
    os.kill(pid, signal.SIGTERM)
    end = time.monotonic() + w.TIMEOUT
    while w.alive(pid):
        if time.monotonic() > end:
            os.kill(pid, signal.SIGKILL)
            break
        time.sleep(0.05)
    if remove:
        subprocess.run(["rm", "-rf", d], check=False)


def main(av):
    if not av:
        usage()
    if av[0] == "start":
        extra = []
        listen = []
        opts = {}
        rest = av[1:]
        while rest:
            if len(rest) < 2:
                usage()
            if rest[0] == "-p":
                extra += ["-p", rest[1]]
            elif rest[0] == "-a":
                listen.append(rest[1])
            elif rest[0] in ("--backend", "--probe", "-b", "-f"):
                opts[rest[0].lstrip("-")] = rest[1]
            else:
                usage()
            rest = rest[2:]
        if "probe" in opts and "backend" not in opts:
            usage()
        if len(opts.keys() & {"backend", "b", "f"}) > 1:
            usage()
        print("%s %d %s" % launch(extra, opts.get("backend"),
                                  opts.get("probe"), opts.get("b"),
                                  opts.get("f"), listen))
        return 0
    if len(av) < 2:
        usage()
    d = av[1]
    if av[0] == "cli" and len(av) > 2:
        st, body = cli(d, " ".join(av[2:]))
        if body:
            print(body)
        return 0 if st == 200 else 1
    if av[0] == "stat" and len(av) > 2:
        return stat(d, av[2:])
    if av[0] == "stop" and len(av) == 2:
        stop(d)
        return 0
    usage()
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
