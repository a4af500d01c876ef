# The unix and proxy modules in a running daemon, programs compiled for
# real: peer credentials through curl on a Unix-domain listener against
# Python's os, pwd and grp, and nothing but the record on a TCP one; the
# TLVs of PROXY version 2 headers written by tests/support/proxy_v2.py, and
# by haproxy in front of a TLS client made with Python's ssl module.
import grp
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402
import proxy_v2 as pv  # noqa: E402

WAIT = 60.0

UNIX_QCL = """qcl 4.1;
import unix;
backend default none;
sub qcl_recv { return (synth(200)); }
sub qcl_synth {
    set resp.http.uid = "" + unix.uid();
    set resp.http.gid = "" + unix.gid();
    set resp.http.user = unix.user();
    set resp.http.group = unix.group();
    return (deliver);
}
"""

PROXY_FUNCS = ["alpn", "authority", "ssl_version", "client_cert_cn",
               "ssl_cipher", "cert_sign", "cert_key", "is_ssl",
               "client_has_cert_conn", "client_has_cert_sess",
               "ssl_verify_result"]

PROXY_QCL = """qcl 4.1;
import proxy;
backend default none;
sub qcl_recv { return (synth(200)); }
sub qcl_synth {
%s    return (deliver);
}
""" % "".join('    set resp.http.p-%s = "" + proxy.%s();\n' % (f, f)
              for f in PROXY_FUNCS)


def headers(raw):
    """The header fields of one HTTP/1 response, names in lower case."""
    head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    out = {}
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        out[k.strip().lower()] = v.strip()
    return out


def ask(host, port, preamble):
    """A request behind the bytes given, on a connection of its own."""
    s = socket.create_connection((host, port), timeout=WAIT)
    try:
        s.sendall(preamble + b"GET / HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n")
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                return data
            data += b
    finally:
        s.close()


def listeners(d):
    """(name, address, port) of each listen address, in order."""
    st, body = qd.cli(d, "debug.listen_address")
    u.check_eq("debug.listen_address", st, 200)
    return [tuple(l.split()) for l in body.split("\n") if l.strip()]


def unix_rows(tmp):
    path = os.path.join(tmp, "q.sock")
    addr, port, d = qd.launch_qcl(tmp, UNIX_QCL, listen=[path])
    try:
        out = subprocess.run(
            ["curl", "-si", "--max-time", str(int(WAIT)), "--unix-socket",
             path, "http://x/"], capture_output=True, check=False).stdout
        h = headers(out)
        uid, gid = os.getuid(), os.getgid()
        u.check_eq("unix.uid", h.get("uid"), str(uid))
        u.check_eq("unix.gid", h.get("gid"), str(gid))
        u.check_eq("unix.user", h.get("user"), pwd.getpwuid(uid).pw_name)
        u.check_eq("unix.group", h.get("group"), grp.getgrgid(gid).gr_name)

        h = headers(ask(addr, port, b""))
        u.check_eq("unix.uid on TCP", h.get("uid"), "-1")
        u.check_eq("unix.gid on TCP", h.get("gid"), "-1")
        u.check("user" not in h or h["user"] == "",
                "no user on TCP: %r" % h.get("user"))
        u.check(qd.wait_for_log(d, "QCL_Error", "qmod unix error: not "
                                "listening on a Unix domain socket"),
                "the record of a TCP listener")
    finally:
        qd.stop(d)


def proxy_rows(tmp):
    addr, port, d = qd.launch_qcl(tmp, PROXY_QCL,
                                  listen=["127.0.0.1:0,PROXY"])
    try:
        ls = listeners(d)
        u.check_eq("two listeners", len(ls), 2)
        paddr, pport = ls[1][1], int(ls[1][2])
        subs = [(pv.SSL_VERSION, b"TLSv1.3"), (pv.SSL_CN, b"client one"),
                (pv.SSL_CIPHER, b"TLS_AES_128_GCM_SHA256"),
                (pv.SSL_SIG_ALG, b"RSA-SHA256"),
                (pv.SSL_KEY_ALG, b"RSA2048\0hidden")]
        tlvs = (pv.tlv(pv.ALPN, b"h2") +
                pv.tlv(pv.AUTHORITY, b"www.example.com") +
                pv.ssl_tlv(0x05, 0x01020304, subs))
        h = headers(ask(paddr, pport, pv.v2("192.0.2.9", "198.51.100.3",
                                           4321, 8080, tlvs=tlvs)))
        want = {
            "alpn": "h2", "authority": "www.example.com",
            "ssl_version": "TLSv1.3", "client_cert_cn": "client one",
            "ssl_cipher": "TLS_AES_128_GCM_SHA256",
            "cert_sign": "RSA-SHA256", "cert_key": "RSA2048",
            "is_ssl": "true", "client_has_cert_conn": "false",
            "client_has_cert_sess": "true",
            "ssl_verify_result": str(0x01020304),
        }
        for f in PROXY_FUNCS:
            u.check_eq("proxy.%s" % f, h.get("p-" + f), want[f])

        h = headers(ask(paddr, pport, pv.v2("192.0.2.9", "198.51.100.3",
                                           4321, 8080)))
        none = {"is_ssl": "false", "client_has_cert_conn": "false",
                "client_has_cert_sess": "false", "ssl_verify_result": "0"}
        for f in PROXY_FUNCS:
            u.check_eq("proxy.%s without TLVs" % f, h.get("p-" + f),
                       none.get(f, ""))
        haproxy_rows(tmp, paddr, pport)
    finally:
        qd.stop(d)


HAPROXY_TLS_CFG = """global
    maxconn 100
defaults
    mode tcp
    timeout connect 60s
    timeout client 60s
    timeout server 60s
frontend tls
    bind fd@%d ssl crt %s alpn h2,http/1.1
    default_backend q
backend q
    server q %s:%d send-proxy-v2 proxy-v2-options ssl,cert-cn,ssl-cipher,authority
"""


def haproxy_rows(tmp, paddr, pport):
    """haproxy ends TLS and tells the daemon about it in its TLVs."""
    exe = shutil.which("haproxy") or "/usr/sbin/haproxy"
    u.check(os.path.exists(exe), "haproxy is installed")
    u.check(shutil.which("openssl") is not None, "openssl is installed")
    if not os.path.exists(exe) or shutil.which("openssl") is None:
        return
    key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "1",
                    "-subj", "/CN=tls.example"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pem = os.path.join(tmp, "haproxy.pem")
    with open(pem, "w") as f:
        f.write(open(crt).read() + open(key).read())
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    hport = ls.getsockname()[1]
    cfg = os.path.join(tmp, "h.cfg")
    with open(cfg, "w") as f:
        f.write(HAPROXY_TLS_CFG % (ls.fileno(), pem, paddr, pport))
    proc = subprocess.Popen([exe, "-db", "-f", cfg],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, pass_fds=[ls.fileno()])
    ls.close()
    try:
        ctx = ssl.create_default_context(cafile=crt)
        ctx.check_hostname = False
        ctx.set_alpn_protocols(["http/1.1"])
        s = socket.create_connection(("127.0.0.1", hport), timeout=WAIT)
        t = ctx.wrap_socket(s, server_hostname="sni.example")
        t.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            b = t.recv(65536)
            if not b:
                break
            data += b
        version, cipher, alpn = (t.version(), t.cipher()[0],
                                 t.selected_alpn_protocol())
        t.close()
        h = headers(data)
        u.check_eq("haproxy: proxy.is_ssl", h.get("p-is_ssl"), "true")
        u.check_eq("haproxy: proxy.ssl_version", h.get("p-ssl_version"),
                   version)
        u.check_eq("haproxy: proxy.ssl_cipher", h.get("p-ssl_cipher"),
                   cipher)
        u.check_eq("haproxy: proxy.alpn", h.get("p-alpn"), alpn)
        u.check_eq("haproxy: proxy.authority", h.get("p-authority"),
                   "sni.example")
    finally:
        proc.terminate()
        proc.wait()


def run(tmp):
    unix_rows(tmp)
    proxy_rows(tmp)


if __name__ == "__main__":
    sys.exit(u.in_tmp("qmod-conn-", run))
