#!/usr/bin/env python3
# Authentication of the manager's CLI, checked with nothing but sockets,
# hashlib and json: a -M reverse session and a -T session answer the
# challenge over the instance's secret file; a wrong answer is refused.
# Usage: mgt_cli_auth.py QUORLAND   (exit status 0 when every check holds)
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from e2e_util import ask, peer_closed, read_reply, response  # noqa: E402
import qsm_reader as qsm  # noqa: E402

# Generous: a loaded machine is slow, and a passing run never waits it out.
TIMEOUT = 60


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def challenge_of(status, body):
    check(status == 107, "greeting status %d, not 107" % status)
    m = re.fullmatch(r"([a-z]{32})\n\nAuthentication required\.\n", body)
    check(m is not None, "greeting %r is not a challenge" % body)
    return m.group(1)


def telnet_port(work, deadline):
    """The port the manager chose for -T 127.0.0.1:0, as it publishes its
    listen addresses ("address port" lines) in the "Arg" segment "-T"."""
    while True:
        try:
            with qsm.Instance(work) as inst:
                e = inst.get("Arg", "-T")
                text = bytes(inst.view(e).bytes(0, e.length))
            return int(text.split(b"\0")[0].split()[1])
        except qsm.QsmError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def connect_retry(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def authenticate(s, secret, upper=False):
    ch = challenge_of(*read_reply(s))
    r = response(ch, secret)
    st, body = ask(s, "auth " + (r.upper() if upper else r))
    check(st == 200, "auth answered %d %r" % (st, body))
    check("Quorlan Cache CLI 1.0" in body, "no banner after auth: %r" % body)


def session_checks(s):
    st, body = ask(s, "ping")
    check(st == 200 and body.startswith("PONG "), "ping: %d %r" % (st, body))
    st, body = ask(s, "help")
    check(st == 200 and any(ln.startswith("param.show ")
                            for ln in body.split("\n")),
          "help does not list param.show: %r" % body)
    st, body = ask(s, "param.show -j default_ttl")
    check(st == 200, "param.show -j: %d %r" % (st, body))
    doc = json.loads(body)
    rows = [r for r in doc[3:] if isinstance(r, dict)
            and r.get("name") == "default_ttl"]
    check(len(rows) == 1, "no default_ttl row in %r" % doc)
    check(rows[0]["value"] == 120.0, "default_ttl is %r" % rows[0]["value"])


def stdin_session(q):
    d = tempfile.mkdtemp(prefix="mgtcli-d-")
    os.chmod(d, 0o755)
    try:
        p = subprocess.run([q, "-d", "-n", d], input=b"ping\n",
                           capture_output=True, timeout=30)
        out = p.stdout.decode("latin-1")
        check(p.returncode == 0, "-d exit status %d, stderr %r" %
              (p.returncode, p.stderr))
        m = re.match(r"200 (\d+) *\n", out)
        check(m is not None, "-d output does not start with 200: %r" % out)
        check("Quorlan Cache CLI 1.0" in out, "-d gives no banner: %r" % out)
        check(re.search(r"\n200 \d+ *\nPONG \d+ 1\.0\n", out) is not None,
              "-d gives no PONG: %r" % out)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main(q):
    work = tempfile.mkdtemp(prefix="mgtcli-")
    os.chmod(work, 0o755)
    master = socket.socket()
    master.bind(("127.0.0.1", 0))
    master.listen(1)
    master.settimeout(TIMEOUT)
    mport = master.getsockname()[1]
    proc = subprocess.Popen(
        [q, "-F", "-n", work, "-f", "", "-M", "127.0.0.1:%d" % mport,
         "-T", "127.0.0.1:0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    try:
        m, _ = master.accept()
        m.settimeout(TIMEOUT)
        secret_path = os.path.join(work, "_.secret")
        with open(secret_path, "rb") as f:
            secret = f.read()
        check(len(secret) == 256, "secret has %d bytes" % len(secret))

        authenticate(m, secret)
        session_checks(m)

        tport = telnet_port(work, time.monotonic() + TIMEOUT)
        t = connect_retry(tport, time.monotonic() + TIMEOUT)
        t.settimeout(TIMEOUT)
        authenticate(t, secret, upper=True)
        st, body = ask(t, "ping")
        check(st == 200 and body.startswith("PONG "), "-T ping %r" % body)
        t.close()

        w = connect_retry(tport, time.monotonic() + TIMEOUT)
        w.settimeout(TIMEOUT)
        ch = challenge_of(*read_reply(w))
        bad = response(ch, secret + b"x")
        st, body = ask(w, "auth " + bad)
        check(st == 500, "wrong answer got %d %r" % (st, body))
        check(peer_closed(w), "session not closed after a wrong answer")
        w.close()
        m.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
        master.close()
        shutil.rmtree(work, ignore_errors=True)
    stdin_session(q)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: mgt_cli_auth.py QUORLAND", file=sys.stderr)
        sys.exit(2)
    try:
        main(sys.argv[1])
    except (Failed, EOFError, OSError, ValueError,
            subprocess.TimeoutExpired) as e:
        print("FAIL:", e, file=sys.stderr)
        sys.exit(1)
    print("ok")
    sys.exit(0)
