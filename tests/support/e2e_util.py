# What the end-to-end scripts share: one tally of failed checks and the exit
# status it gives, waiting for a condition, a free loopback port, the worker
# CLI's framing over a spawned program and its end, haproxy in front of a PROXY listener, nginx
# and python3's http.server as origins. A script finds this module through
# QUORLAN_SOURCE_DIR (or its own place in the tree).
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time

import qsm_reader

failed = []


def check(ok, what):
    if not ok:
        print("FAIL", what)
        failed.append(what)


def check_eq(what, got, want):
    check(got == want, "%s:\n  got  %r\n  want %r" % (what, got, want))


def finish():
    """The script's exit status: 1 once any check has failed."""
    if failed:
        print("%d check(s) failed" % len(failed))
        return 1
    print("ok")
    return 0


def jail_unusable():
    """Why a manager here cannot drop its children to the user quorlan (it
    is not root, or there is no such user), or None."""
    import pwd
    if os.geteuid() != 0:
        return "not root"
    try:
        pwd.getpwnam("quorlan")
    except KeyError:
        return "no user quorlan to jail to"
    return None


def wait_for(pred, tmo=60):
    """pred()'s first true result, asked every 50 ms; its last result once
    tmo seconds have passed."""
    end = time.monotonic() + tmo
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(0.05)


def in_tmp(prefix, *steps):
    """Runs each step with one temporary directory, removed afterwards;
    returns the exit status."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    # A daemon started by root under the unix jail reads and runs its
    # files as the jail user, who must get through this directory.
    os.chmod(tmp, 0o755)
    try:
        for step in steps:
            step(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return finish()


def step_files(tmp, program):
    """For a compile step that a row holds up: the path of program written
    to a file every user may read, and of a directory every user may write,
    where the step (run as the jail's user where there is one) leaves its
    marks."""
    prog = os.path.join(tmp, "prog.qcl")
    with open(prog, "w") as f:
        f.write(program)
    os.chmod(prog, 0o644)
    sync = os.path.join(tmp, "sync")
    os.mkdir(sync)
    os.chmod(sync, 0o1777)
    return prog, sync


def stop(sp):
    """Ends a spawned program (a qsm_reader.Spawned); one that does not end
    cleanly is a failed check."""
    try:
        sp.close()
    except qsm_reader.QsmError as e:
        check(False, str(e))


def cli(sp, cmd):
    """One command over the CLI framing of a spawned program (a
    qsm_reader.Spawned): (status, body)."""
    sp.send(cmd + "\n")
    head = sp.line(60, "a reply to %r" % cmd)
    status, length = int(head[:3]), int(head[4:].strip())
    body = sp.line(60, "the body of %r" % cmd)
    while len(body) < length:
        body += "\n" + sp.line(60, "the body of %r" % cmd)
    return status, body[:length]


HAPROXY_CFG = """global
    maxconn 100
defaults
    mode tcp
    timeout connect 5s
    timeout client 10s
    timeout server 10s
frontend f1
    bind fd@%d
    default_backend b1
frontend f2
    bind fd@%d
    default_backend b2
backend b1
    server s1 127.0.0.1:%d send-proxy
backend b2
    server s2 127.0.0.1:%d send-proxy-v2 proxy-v2-options crc32c
"""


class Haproxy:
    """haproxy in TCP mode on two loopback ports, ports[0] sending a version
    1 header to `port`, ports[1] a version 2 one with a CRC-32C. The ports
    are sockets bound here and handed over, so no other test can take them
    meanwhile. Without haproxy installed, a failed check and `running`
    false."""

    def __init__(self, port, prefix):
        exe = shutil.which("haproxy") or (
            "/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy")
            else None)
        socks = []
        for _ in range(2):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            socks.append(s)
        self.ports = [s.getsockname()[1] for s in socks]
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.proc = None
        if exe is None:
            for s in socks:
                s.close()
            check(False, "haproxy is not installed (scripts/install-deps.sh)")
            return
        cfg = os.path.join(self.dir, "h.cfg")
        fds = [s.fileno() for s in socks]
        with open(cfg, "w") as f:
            f.write(HAPROXY_CFG % (fds[0], fds[1], port, port))
        self.proc = subprocess.Popen([exe, "-db", "-f", cfg],
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     pass_fds=fds)
        # haproxy holds its own copies.
        for s in socks:
            s.close()

    @property
    def running(self):
        return self.proc is not None

    def close(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


def nginx_conf(http):
    """An nginx configuration in the prefix {d}, one worker, its temporary
    files and log there, around `http`, what its http block holds (a
    format of Nginx's fields: {d}, {port}, {root})."""
    return ("""daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log notice;
worker_processes 1;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {d}/tmp_body;
    proxy_temp_path {d}/tmp_proxy;
    fastcgi_temp_path {d}/tmp_fastcgi;
    uwsgi_temp_path {d}/tmp_uwsgi;
    scgi_temp_path {d}/tmp_scgi;
""" + http + "}}\n")


NGINX_CONF = nginx_conf("""    default_type text/plain;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        gzip_static on;
        # The daemon's requests carry Via: proxied ones count too.
        gzip_proxied any;
        # The same files, compressed as they go out.
        location /dyn/ {{
            alias {root}/;
            gzip_static off;
            gzip on;
            gzip_types *;
            gzip_min_length 0;
        }}
    }}
""")


class Nginx:
    """nginx in the foreground over the directory `root`, with its own
    prefix, on a loopback socket bound here and handed to it (`port`), so
    that no port is guessed. `/NAME` is served from `NAME.gz` with
    Content-Encoding gzip when the client takes gzip and that file exists;
    `/dyn/NAME` serves `NAME` compressed as it goes out (or `config`, a
    configuration with the same fields). Without nginx installed, a
    failed check and `running` false."""

    def __init__(self, root, prefix="nginx-", config=NGINX_CONF):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.proc = None
        self.port = 0
        exe = shutil.which("nginx") or (
            "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
            else None)
        if exe is None:
            check(False, "nginx is not installed (scripts/install-deps.sh)")
            return
        root = os.path.abspath(root)
        # Workers started by root run as another user: they must reach
        # the files.
        for p in (self.dir, root):
            os.chmod(p, 0o755)
        for n in os.listdir(root):
            if os.path.isfile(os.path.join(root, n)):
                os.chmod(os.path.join(root, n), 0o644)
        # nginx takes listening sockets made before it from its
        # environment.
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.bind(("127.0.0.1", 0))
        ls.listen(64)
        ls.set_inheritable(True)
        self.port = ls.getsockname()[1]
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(config.format(d=self.dir, port=self.port, root=root))
        env = dict(os.environ, NGINX="%d;" % ls.fileno())
        self.proc = subprocess.Popen(
            [exe, "-p", self.dir + "/", "-c", conf,
             "-e", self.dir + "/error.log"],
            env=env, pass_fds=(ls.fileno(),), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, start_new_session=True)
        ls.close()

    @property
    def running(self):
        return self.proc is not None

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"),
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGQUIT)
                try:
                    self.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


class Origin:
    """python3's http.server over a directory on a loopback port it binds
    (`port`), in a thread of this process. `lines` has each request line
    as the server logs it, `seen` each parsed request as (method, path,
    headers); a method it has no handler for (POST) gets its 501."""

    def __init__(self, root):
        self.lines = []
        self.seen = []
        lines, seen = self.lines, self.seen
        origin = self

        class H(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=root, **kw)

            def parse_request(self):
                ok = super().parse_request()
                if ok:
                    seen.append((self.command, self.path,
                                 dict(self.headers.items())))
                return ok

            def log_message(self, fmt, *args):
                lines.append(self.requestline)

            def end_headers(self):
                for name, value in origin.extra_headers(self.path):
                    self.send_header(name, value)
                super().end_headers()

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        self.t = threading.Thread(target=self.srv.serve_forever,
                                  daemon=True)
        self.t.start()

    def extra_headers(self, path):
        """Headers added to the answer for `path`: none here; a subclass
        says otherwise."""
        return []

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


class NameOrigin:
    """Answers every GET with its name, on a loopback port of its own
    (`port`) or, given a path, on a Unix-domain socket there."""

    def __init__(self, name, path=None):
        body = name.encode()

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                pass

            def address_string(self):
                return "peer"

        if path is None:
            self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
            self.port = self.srv.server_address[1]
        else:
            class S(socketserver.ThreadingMixIn,
                    socketserver.UnixStreamServer):
                daemon_threads = True
            self.srv = S(path, H)
            # A worker under the unix jail connects as its own user.
            os.chmod(path, 0o666)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


class RawOrigin:
    """An origin over raw loopback sockets whose answers a test scripts
    byte for byte, for the framings no well-behaved server sends.
    `answers` maps a request path (the target before any "?") to the exact
    bytes to send back, or to None to stay silent with the connection
    open, or to a list of those for the requests in turn (the last one
    for all that follow), or to a function given the connection to answer
    on itself (one of a subclass's answers); a path it does not name gets
    an empty 404. `seen` has each
    request read as a dict: "line", "headers" (a list of (name, value)),
    "body" (the decoded body bytes), "chunks" (how many chunks carried a
    chunked body). A reply that says "Connection: close"
    is followed by the close."""

    def __init__(self):
        self.answers = {}
        self.seen = []
        self.lock = threading.Lock()
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(64)
        self.port = self.ls.getsockname()[1]
        self.conns = []
        self.t = threading.Thread(target=self._accept, daemon=True)
        self.t.start()

    def requests(self, path):
        """The requests seen for `path`."""
        with self.lock:
            return [r for r in self.seen
                    if r["line"].split(" ")[1].split("?")[0] == path]

    def _accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,),
                             daemon=True).start()

    @staticmethod
    def _line(f):
        ln = f.readline(1 << 20)
        if not ln.endswith(b"\n"):
            raise EOFError
        return ln.rstrip(b"\r\n").decode("latin-1")

    @staticmethod
    def _exact(f, n):
        """n body bytes; a body cut short is no request."""
        b = f.read(n)
        if len(b) != n:
            raise EOFError
        return b

    def _read(self, f):
        line = self._line(f)
        headers = []
        while True:
            h = self._line(f)
            if not h:
                break
            k, _, v = h.partition(":")
            headers.append((k, v.strip()))
        hd = {k.lower(): v for k, v in headers}
        parts = []
        if hd.get("transfer-encoding", "").lower() == "chunked":
            while True:
                n = int(self._line(f).split(";")[0].strip(), 16)
                if n == 0:
                    while self._line(f):
                        pass
                    break
                parts.append(self._exact(f, n))
                self._line(f)
        elif "content-length" in hd:
            parts.append(self._exact(f, int(hd["content-length"])))
        return {"line": line, "headers": headers, "body": b"".join(parts),
                "chunks": len(parts) if "transfer-encoding" in hd else 0}

    def _answer(self, req):
        """The bytes for one request, or None to stay silent."""
        with self.lock:
            path = req["line"].split(" ")[1].split("?")[0]
            ans = self.answers.get(
                path, b"HTTP/1.1 404 Not Found\r\n"
                b"Content-Length: 0\r\n\r\n")
            if isinstance(ans, list):
                ans = ans.pop(0) if len(ans) > 1 else ans[0]
            return ans

    def _serve(self, c):
        f = c.makefile("rb")
        try:
            while True:
                req = self._read(f)
                with self.lock:
                    self.seen.append(req)
                ans = self._answer(req)
                if callable(ans):
                    # it writes on the connection itself, then holds it
                    # or lets it go on (a true return)
                    if not ans(c):
                        return
                    continue
                if ans is None:
                    # Silent: hold the connection until the peer or
                    # stop() ends it.
                    while c.recv(65536):
                        pass
                    return
                c.sendall(ans)
                head = ans.split(b"\r\n\r\n")[0].lower()
                if b"\r\nconnection: close" in head:
                    return
        except (EOFError, OSError, ValueError):
            pass
        finally:
            f.close()
            c.close()

    def stop(self):
        # A shut listening socket wakes the thread blocked in accept().
        try:
            self.ls.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.ls.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


# The CLI wire format over a plain socket: a 13-byte status line
# ("SSS LLLLLLLL\n"), then the body and a newline.

def read_response(f):
    """(status, body, chunks) of one HTTP/1 response read from the file
    `f`, by its length or chunked (the chunks counted)."""
    status = int(f.readline().split()[1])
    hd = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        hd[k.strip().lower()] = v.strip()
    parts, chunks = [], 0
    if hd.get("transfer-encoding", "").lower() == "chunked":
        while True:
            n = int(f.readline().split(b";")[0], 16)
            if n == 0:
                while f.readline() not in (b"\r\n", b""):
                    pass
                break
            parts.append(f.read(n))
            chunks += 1
            f.readline()
    elif "content-length" in hd:
        parts.append(f.read(int(hd["content-length"])))
    return status, b"".join(parts), chunks


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        got = s.recv(n - len(buf))
        if not got:
            raise EOFError("peer closed after %d of %d bytes" % (len(buf), n))
        buf += got
    return buf


def read_reply(s):
    """One CLI reply: (status, body text)."""
    line = recv_exact(s, 13)
    m = re.fullmatch(rb"(\d{3}) (\d+) *\n", line)
    if m is None:
        raise ValueError("bad status line %r" % line)
    status, length = int(m.group(1)), int(m.group(2))
    body = recv_exact(s, length + 1)
    if body[-1:] != b"\n":
        raise ValueError("reply not ended by a newline: %r" % body)
    return status, body[:-1].decode("latin-1")


def ask(s, line):
    s.sendall(line.encode() + b"\n")
    return read_reply(s)


def cli_greets(port, tmo):
    """Whether a new CLI session on the loopback port gets its greeting (a
    banner, or the challenge) within tmo seconds."""
    try:
        with socket.create_connection(("127.0.0.1", port),
                                      timeout=tmo) as s:
            s.settimeout(tmo)
            st, _ = read_reply(s)
            return st in (107, 200)
    except (OSError, ValueError, EOFError):
        return False


def peer_closed(s):
    s.settimeout(5)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def response(challenge, secret):
    """The answer to a challenge, computed independently of the daemon."""
    c = challenge.encode()
    return hashlib.sha256(c + b"\n" + secret + c + b"\n").hexdigest()
