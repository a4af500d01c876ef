#!/usr/bin/env python3
# Hostile clients of the manager's CLI, against a manager started as run.sh
# starts it: a client that floods "help" and never reads, one that stops
# reading mid-reply after authenticating, and a 10 MB line. While each
# offender is connected and has read nothing, an authenticated "ping" on a
# second connection is answered; the manager's socket holds less than a
# megabyte of what the offender left unread; a flooder is then closed and
# logged once it has not read for cli_timeout. A line with a NUL byte is
# refused with 100, never cut short, and so is one whose escape decodes to a
# NUL.
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from test_mgt_cli import Daemon, connect, text_of  # noqa: E402
import mgt_cli_auth as cl  # noqa: E402
from e2e_util import ask, check, check_eq, finish, read_reply  # noqa: E402

# Generous: the manager shares a busy machine.
CAP = 60
# The kernel's share of a session's unread replies: the manager fixes its
# send buffer at 64 KiB, which the kernel doubles; left to grow it reached
# 2-3 MB here.
UNREAD_MAX = 1 << 20


class Offender:
    """A client that writes its bytes and never reads. Its buffers are
    small, so the manager has to hold replies back soon; `stuck` is set once
    the manager takes nothing more (the client's sends find no room)."""

    def __init__(self, port, secret, data, repeat):
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        self.s.settimeout(CAP)
        self.s.connect(("127.0.0.1", port))
        self.port = self.s.getsockname()[1]
        if secret is not None:
            cl.authenticate(self.s, secret)
        else:
            read_reply(self.s)
        self.data, self.repeat = data, repeat
        self.sent = 0
        # What ended the sending early, if anything: the evidence for a
        # session that was closed while the test took it as held back.
        self.error = None
        self.stuck = threading.Event()
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        self.s.setblocking(False)
        left, off = self.repeat, 0
        idle_since = None
        try:
            while left > 0 and not self.done.is_set():
                try:
                    n = self.s.send(self.data[off:])
                except BlockingIOError:
                    # No room for a while: the manager is not reading.
                    now = time.monotonic()
                    idle_since = idle_since or now
                    if now - idle_since > 0.5:
                        self.stuck.set()
                    time.sleep(0.01)
                    continue
                idle_since = None
                self.sent += n
                off += n
                if off == len(self.data):
                    left, off = left - 1, 0
        except OSError as e:
            self.error = "%r after %d bytes" % (e, self.sent)
        self.stuck.set()

    def evidence(self, d):
        """What the sender and the manager saw of this session: the
        sender's error, the manager's records naming the session, and the
        connection's state as the kernel has it."""
        lines = [l for l in d.stderr().splitlines()
                 if "127.0.0.1 %d " % self.port in l]
        try:
            ss = subprocess.run(
                ["ss", "-tnoi", "( sport = :%d or dport = :%d )"
                 % (self.port, self.port)], stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, timeout=CAP).stdout.decode()
        except (OSError, subprocess.SubprocessError) as e:
            ss = repr(e)
        return ("sender: %s, %d bytes sent, %s\n"
                "manager's records of the session:\n%s\n"
                "the connection:\n%s" % (
                    self.error or "no error",
                    self.sent, "running" if self.t.is_alive() else "ended",
                    "\n".join(lines) or "(none)", ss))

    def unread_in_kernel(self, mgr_port):
        """Bytes of replies the manager's socket holds for this peer (sent
        but not taken, or not sent yet), from the kernel's socket table."""
        # The address as the kernel prints it: in the host's byte order.
        lo = socket.htonl(0x7F000001)
        want = ("%08X:%04X" % (lo, mgr_port), "%08X:%04X" % (lo, self.port))
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                col = line.split()
                if (col[1], col[2]) == want:
                    return int(col[4].split(":")[0], 16)
        return None

    def close(self):
        self.done.set()
        self.t.join(CAP)
        self.s.close()

    def closed_by_peer(self):
        """Reads what the manager sent up to its close (True), or False
        when it stays open for CAP seconds."""
        self.done.set()
        self.t.join(CAP)
        self.s.setblocking(True)
        self.s.settimeout(CAP)
        try:
            while self.s.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def ping(port, secret):
    s = connect(port)
    s.settimeout(CAP)
    try:
        cl.authenticate(s, secret)
        return ask(s, "ping")
    finally:
        s.close()


def closing_record(port):
    return r"CLI telnet 127\.0\.0\.1 %d \S+ \d+ closed: reply not taken " \
        r"within cli_timeout" % port


def offenders(d, port, secret):
    admin = connect(port)
    admin.settimeout(CAP)
    cl.authenticate(admin, secret)
    rows = [
        # (what, authenticated, bytes, times, stalls its output)
        ("help flood, never read", False, b"help\n", 400000, True),
        ("stops reading mid-reply", True, b"help -j\n", 100000, True),
        ("10 MB line", True, b"x" * (10 << 20) + b"\n", 1, False),
    ]
    for what, auth, data, n, stalls in rows:
        o = Offender(port, secret if auth else None, data, n)
        try:
            if stalls:
                held = o.stuck.wait(CAP) and o.error is None
                check(held, "%s: never held back" % what)
                if not held:
                    print(o.evidence(d), file=sys.stderr)
                # What the peer left unread waits in the session, where
                # cli_timeout sees it, not megabytes of it in the kernel.
                queued = o.unread_in_kernel(port)
                check(queued is not None and queued < UNREAD_MAX,
                      "%s: %r bytes unread in the manager's socket"
                      % (what, queued))
            else:
                # Part of the line is in; the rest is still coming.
                end = time.monotonic() + CAP
                while o.sent < (1 << 20) and time.monotonic() < end:
                    time.sleep(0.01)
            st, body = ping(port, secret)
            check(st == 200 and body.startswith("PONG "),
                  "%s: ping answered %d %r" % (what, st, body))
            # The order of events: the answer came while the offender was
            # still there, unread.
            check(not re.search(closing_record(o.port), d.stderr()),
                  "%s: closed before the ping was answered" % what)
            if stalls:
                check_eq(what + ": cli_timeout lowered",
                         ask(admin, "param.set cli_timeout 1")[0], 200)
                logged = d.wait_stderr(closing_record(o.port), CAP)
                check(logged, "%s: stalled session not logged" % what)
                if not logged:
                    print(o.evidence(d), file=sys.stderr)
                check(o.closed_by_peer(), "%s: stalled session left open"
                      % what)
                check_eq(what + ": cli_timeout restored",
                         ask(admin, "param.set cli_timeout 60")[0], 200)
        finally:
            o.close()
    admin.close()


def nul_lines(port, secret):
    s = connect(port)
    s.settimeout(CAP)
    cl.authenticate(s, secret)
    # Escapes that decode to a NUL byte count as one: octal, its overflow
    # past 0377, and hex.
    for line in (b"ping a\x00b\n", b"\x00ping\n", b"ping\x00\n",
                 b'param.set cc_command "ab\\000cd"\n',
                 b'param.set cc_command "ab\\0"\n',
                 b"param.set cc_command ab\\x00cd\n",
                 b'param.set cc_command "ab\\400cd"\n'):
        s.sendall(line)
        check_eq("NUL in %r" % line, read_reply(s),
                 (100, "NUL byte in command\n"))
    check_eq("after the NUL lines", ask(s, "ping")[0], 200)
    st, body = ask(s, "param.show cc_command")
    check(st == 200 and '"ab' not in body,
          "cc_command changed by an escaped NUL: %r" % body)
    s.close()
    # An unauthenticated peer is refused the same way, and let go.
    s = connect(port)
    s.settimeout(CAP)
    read_reply(s)
    s.sendall(b"help\x00x\n")
    check_eq("unauthenticated NUL", read_reply(s),
             (100, "NUL byte in command\n"))
    check(cl.peer_closed(s), "unauthenticated NUL: session kept")
    s.close()


def main():
    d = Daemon("-a", "127.0.0.1:0", "-T", "127.0.0.1:0")
    try:
        ports = d.telnet_ports()
        check(len(ports) == 1, "-T ports %r" % ports)
        # The secret file is written after the listeners are published,
        # and its path after it is whole: read it once "-S" names it.
        paths = d.args("-S")
        check(len(paths) == 1, "-S paths %r" % paths)
        if ports and paths:
            with open(text_of(paths[0]), "rb") as f:
                secret = f.read()
            offenders(d, ports[0], secret)
            nul_lines(ports[0], secret)
    finally:
        rc = d.stop()
        check(rc == 0, "exit %d: %s" % (rc, d.stderr()[-2000:]))
        d.cleanup()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
