#!/usr/bin/env python3
# Listen addresses (-a) of the manager: every argument error with its exact
# standard error and status 2, the sockets a running manager holds for its
# workers as the kernel lists them (bound, not listening), including a
# Unix-domain socket's mode and the default ":80", and a worker serving on
# them before and after a restart, on the same port.
import ctypes
import os
import socket
import stat
import subprocess
import sys
import time

BLD = os.environ.get("QUORLAN_BINARY_DIR", "build")
BIN = os.path.join(BLD, "bin", "quorland", "quorland")
HINT = "(-? gives usage)\n"

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from e2e_util import check_eq as check, in_tmp  # noqa: E402
sys.path.insert(0, os.path.join(SRC, "tests", "e2e", "lib"))
import worker_e2e  # noqa: E402


def error_table(tmp):
    work = os.path.join(tmp, "w")
    fg = ["-F", "-n", work, "-f", ""]
    p = os.path.join(tmp, "sock")
    # A port of our own, bound but not listening: the manager may bind it
    # too (both reuse addresses), and nobody else is handed it meanwhile.
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("127.0.0.1", 0))
    port = held.getsockname()[1]
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    bport = busy.getsockname()[1]
    big = "7" * 30
    rows = [
        # address forms
        (["foo/bar"], "Unix domain socket addresses must be absolute paths"
         " in -a (foo/bar)\n"),
        (["@abs/x"], "Unix domain socket addresses must be absolute paths"
         " in -a (@abs/x)\n"),
        (["127.0.0.1:99999"], "Got no socket(s) for 127.0.0.1:99999\n"),
        (["/nonexistent-dir/s"], "Could not get socket /nonexistent-dir/s:"
         " No such file or directory\n"),
        (["127.0.0.1:%d" % bport], "Could not get socket 127.0.0.1:%d:"
         " Address already in use\n" % bport),
        # protocols
        (["127.0.0.1:0,HTTP,PROXY"],
         "Too many protocol sub-args in -a (PROXY)\n"),
        (["127.0.0.1:0,FOO"], "Unknown protocol 'FOO'\n"),
        # permissions only on paths, keys only prefixes of the three
        (["127.0.0.1:0,mode=0777"], "Invalid sub-arg mode=0777 in -a\n"),
        (["@abs,user=root"], "Invalid sub-arg user=root in -a\n"),
        ([p + ",x=1"], "Invalid sub-arg x=1 in -a\n"),
        ([p + ",=1"], "Invalid sub-arg =1 in -a\n"),
        ([p + ",users=root"], "Invalid sub-arg users=root in -a\n"),
        ([p + ",u=root,user=root"],
         "Too many user sub-args in -a (user=root)\n"),
        ([p + ",g=root,gr=root"],
         "Too many group sub-args in -a (gr=root)\n"),
        ([p + ",mode=7,m=7"], "Too many mode sub-args in -a (m=7)\n"),
        ([p + ",user=no-such-user-q"], "Unknown user no-such-user-q in -a\n"),
        ([p + ",group=no-such-group-q"],
         "Unknown group no-such-group-q in -a\n"),
        ([p + ",mode="], "Empty mode sub-arg in -a\n"),
        ([p + ",mode=8"], "Invalid mode sub-arg 8 in -a\n"),
        ([p + ",mode=7x"], "Invalid mode sub-arg 7x in -a\n"),
        ([p + ",mode=0"], "Mode sub-arg 0 out of range in -a\n"),
        ([p + ",mode=01000"], "Mode sub-arg 01000 out of range in -a\n"),
        ([p + ",mode=-1"], "Mode sub-arg -1 out of range in -a\n"),
        ([p + ",mode=" + big], "Cannot parse mode sub-arg %s in -a:"
         " Numerical result out of range\n" % big),
        # two arguments on one address
        (["127.0.0.1:%d" % port, "localhost:%d" % port],
         "-a arguments 127.0.0.1:%d and localhost:%d have same address\n"
         % (port, port)),
        ([p, p], "-a arguments %s and %s have same address\n" % (p, p)),
        (["@q-dup-%d" % os.getpid(), "@q-dup-%d" % os.getpid()],
         "-a arguments @q-dup-%d and @q-dup-%d have same address\n"
         % (os.getpid(), os.getpid())),
    ]
    try:
        for addrs, msg in rows:
            args = list(fg)
            for a in addrs:
                args += ["-a", a]
            r = subprocess.run([BIN] + args, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=20)
            check("-a %s" % addrs, (r.returncode, r.stdout.decode(),
                                    r.stderr.decode()),
                  (2, "", "Error: " + msg + HINT))
            # The socket file of a refused argument is not left behind
            # as anything but a socket, and the next row starts clean.
            if os.path.lexists(p):
                os.unlink(p)
    finally:
        busy.close()
        held.close()


def have_ipv6():
    try:
        s6 = socket.socket(socket.AF_INET6)
        s6.bind(("::1", 0))
        s6.close()
        return True
    except OSError:
        return False


def held_sockets_of(pid):
    """The manager's sockets, each a copy of its descriptor (pidfd_getfd),
    as {fd number: socket}; None where the system cannot copy them."""
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return None
    out = {}
    try:
        for fd in sorted(int(x) for x in os.listdir("/proc/%d/fd" % pid)):
            try:
                t = os.readlink("/proc/%d/fd/%d" % (pid, fd))
            except OSError:
                continue
            if not t.startswith("socket:["):
                continue
            n = libc.syscall(438, pidfd, fd, 0)     # pidfd_getfd
            if n < 0:
                return None
            out[fd] = socket.socket(fileno=n)
    finally:
        os.close(pidfd)
    return out


def describe(socks):
    """(family, local address, listening) of every inet and unix socket."""
    out = []
    for fd, s in socks.items():
        acc = s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
        out.append((s.family, s.getsockname(), acc))
        s.close()
    return out


class Manager:
    """quorland -d with the CLI on its standard input and output."""

    def __init__(self, args):
        self.p = subprocess.Popen([BIN, "-d"] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        # The banner answers once start-up is done.
        self.reply()

    def reply(self):
        head = self.p.stdout.readline()
        status, length = head.split()
        body = self.p.stdout.read(int(length) + 1)
        return int(status), body[:-1].decode()

    def stop(self):
        self.p.stdin.close()
        out = self.p.stdout.read()
        err = self.p.stderr.read().decode()
        self.p.wait(timeout=20)
        return self.p.returncode, err


def held_sockets(tmp):
    """The manager binds what -a names and nobody listens before a worker."""
    work = os.path.join(tmp, "h")
    path = os.path.join(tmp, "u.sock")
    v6arg = ["-a", "v6=[::1]:0"] if have_ipv6() else []
    old = os.umask(0o22)
    m = Manager(["-n", work, "-f", "", "-a", "127.0.0.1:0",
                 "-a", path + ",mode=640"] + v6arg)
    os.umask(old)
    try:
        st = os.lstat(path)
        check("unix socket kind", stat.S_ISSOCK(st.st_mode), True)
        check("unix socket mode", oct(st.st_mode & 0o7777), oct(0o640))
        socks = held_sockets_of(m.p.pid)
        if socks is None:
            print("cannot copy the manager's descriptors; sockets not checked")
            return
        d = describe(socks)
        # The CLI listener (-T) is the only one listening.
        v4 = [x for x in d if x[0] == socket.AF_INET and
              x[1][0] == "127.0.0.1" and not x[2]]
        check("127.0.0.1 sockets", len(v4), 1)
        if v4:
            check("127.0.0.1 port chosen", v4[0][1][1] != 0, True)
        v6 = [x for x in d if x[0] == socket.AF_INET6 and
              x[1][0] == "::1" and not x[2]]
        check("::1 sockets", len(v6), 1 if v6arg else 0)
        ux = [x for x in d if x[0] == socket.AF_UNIX]
        check("unix sockets", ux, [(socket.AF_UNIX, path, 0)])
    finally:
        rc, err = m.stop()
    check("manager exit", rc, 0)


def default_port(tmp):
    """Without -a the manager holds the wildcard port 80 of each family."""
    for ln in open("/proc/net/tcp").read().splitlines()[1:]:
        w = ln.split()
        if w[1].endswith(":0050") and w[3] == "0A":
            print("port 80 is taken on this machine; default not checked")
            return
    if os.geteuid() != 0:
        print("not root; port 80 not checked")
        return
    m = Manager(["-n", os.path.join(tmp, "d"), "-f", ""])
    try:
        socks = held_sockets_of(m.p.pid)
        if socks is None:
            print("cannot copy the manager's descriptors; :80 not checked")
            return
        d = describe(socks)
        got = sorted((x[0], x[1][0], x[1][1]) for x in d if not x[2])
        want = [(socket.AF_INET, "0.0.0.0", 80)]
        if have_ipv6():
            want.append((socket.AF_INET6, "::", 80))
        check(":80 sockets", got, sorted(want))
    finally:
        rc, err = m.stop()
    check("manager exit", rc, 0)


def served(family, addr):
    """A connection the worker takes and, idle, closes within seconds."""
    s = socket.socket(family)
    s.settimeout(8)
    try:
        s.connect(addr)
        return s.recv(1) == b""
    except OSError:
        return False
    finally:
        s.close()


def worker_serving(tmp):
    """The worker listens on the inherited sockets, and after it is killed
    the next one serves the same addresses."""
    path = os.path.join(tmp, "wk.sock")
    m = worker_e2e.Manager(["-a", "u=" + path])
    try:
        check("start", m.cmd("start"), (200, ""))
        st, body = m.cmd("debug.listen_address")
        lines = body.splitlines()
        check("listen addresses status", st, 200)
        check("listen address count", len(lines), 2)
        if st != 200 or len(lines) != 2:
            return
        name, host, port = lines[0].split()
        check("tcp address", (name, host), ("a0", "127.0.0.1"))
        check("unix address", lines[1], "u %s -" % path)
        port = int(port)
        check("tcp served", served(socket.AF_INET, ("127.0.0.1", port)),
              True)
        check("unix served", served(socket.AF_UNIX, path), True)

        old = m.cmd("pid")[1]
        wpid = int(old.split("Worker:")[1])
        os.kill(wpid, 9)
        end = time.monotonic() + 10
        new = old
        while time.monotonic() < end:
            new = m.cmd("pid")[1]
            if "Worker:" in new and new != old and \
                    m.cmd("status")[1] == "Child in state running":
                break
            time.sleep(0.1)
        check("restarted", new != old and "Worker:" in new, True)
        st, body = m.cmd("debug.listen_address")
        check("same addresses after restart",
              (st, body.splitlines()),
              (200, ["a0 127.0.0.1 %d" % port, "u %s -" % path]))
        check("tcp served again", served(socket.AF_INET,
                                         ("127.0.0.1", port)), True)
        check("unix served again", served(socket.AF_UNIX, path), True)
        m.cmd("stop")
        # The killed worker's signal shows in the manager's exit status.
        m.close()
    finally:
        m.cleanup()


def main():
    sys.exit(in_tmp("mgt_listen_", error_table, held_sockets, default_port,
                    worker_serving))


if __name__ == "__main__":
    main()
