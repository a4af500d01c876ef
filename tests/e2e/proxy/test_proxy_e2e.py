#!/usr/bin/env python3
# A PROXY listener of the acceptor harness, fed by raw sockets, curl's
# --haproxy-protocol and haproxy's send-proxy and send-proxy-v2 with its
# CRC-32C option: the client /whoami names behind each header, and what the
# shared log says each session learnt or why it was closed. The checksums
# come from Python here and from haproxy there, both apart from ours.
import os
import socket
import subprocess
import sys
import time

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.environ.get("QUORLAN_BINARY_DIR", "build")
HARNESS = os.path.join(BIN, "tests", "support", "acceptor_harness")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
import qsm_reader as q  # noqa: E402
from e2e_util import check, cli, finish, Haproxy, stop  # noqa: E402
from proxy_v2 import SIG, v2  # noqa: E402

REQ = b"GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"


def sessions(sp):
    """Records by session: {xid: [(tag name, text)]}."""
    tags = q.load_tags()
    byx = {}
    with q.Instance(sp.dir) as inst:
        for r in q.read_log(inst):
            if r.xid:
                byx.setdefault(r.xid, []).append(
                    (tags.get(r.tag, ("?",))[0],
                     r.text().decode(errors="replace")))
    return byx


def wait_for(sp, pred, tmo=60.0):
    end = time.monotonic() + tmo
    while True:
        byx = sessions(sp)
        if pred(byx) or time.monotonic() > end:
            return byx


def of_peer(byx, port):
    """The session whose SessOpen names this peer port."""
    for recs in byx.values():
        for name, text in recs:
            if name == "SessOpen" and text.split()[1] == str(port):
                return recs
    return []


def texts(recs, name):
    return [t for n, t in recs if n == name]


def reply_body(s):
    """The body of one response with Content-Length, or None."""
    s.settimeout(10)
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(4096)
        if not d:
            return None
        buf += d
    head, body = buf.split(b"\r\n\r\n", 1)
    n = None
    for ln in head.split(b"\r\n")[1:]:
        k, _, v = ln.partition(b":")
        if k.strip().lower() == b"content-length":
            n = int(v)
    if n is None:
        return None
    while len(body) < n:
        d = s.recv(4096)
        if not d:
            return None
        body += d
    return body


def main():
    sp = q.Spawned([HARNESS, "-p", "timeout_idle=2", "-l", "127.0.0.1:0",
                    "-x", "PROXY"])
    hap = None
    socks = []
    try:
        st, body = cli(sp, "start")
        check(st == 200, "start: %d %r" % (st, body))
        st, body = cli(sp, "debug.listen_address")
        port = int(body.split()[2])

        # Raw senders, the request in the same write as the header: each
        # keeps its socket open so the idle close comes from our side.
        local = SIG + b"\x20\x00\x00\x00"
        raw = [
            ("v1", b"PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n" + REQ,
             ["1 192.0.2.1 1234 198.51.100.2 80"], [], "RX_CLOSE_IDLE"),
            ("v2 with checksum", v2("192.0.2.9", "198.51.100.3", 4321, 8080)
             + REQ, ["2 192.0.2.9 4321 198.51.100.3 8080"], [],
             "RX_CLOSE_IDLE"),
            ("v2 LOCAL", local + REQ, ["2 local local local local"], [],
             "RX_CLOSE_IDLE"),
            ("v2 with a bad checksum", v2("192.0.2.9", "198.51.100.3", 4321,
             8080, flip=True) + REQ, ["2 192.64.2.9 4321 198.51.100.3 8080"],
             ["PROXY2: CRC error"], "RX_JUNK"),
            ("v1 of five fields", b"PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n",
             [], ["PROXY1: Too few fields"], "RX_JUNK"),
            ("plain request", REQ, [], [], "RX_JUNK"),
        ]
        ports = []
        for what, data, _, _, _ in raw:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(data)
            socks.append(s)
            ports.append(s.getsockname()[1])
        bodies = []
        for (what, _, _, _, sc), s in zip(raw, socks):
            if sc == "RX_JUNK":
                s.settimeout(5)
                bodies.append(s.recv(100))
            else:
                bodies.append(reply_body(s))

        # curl writes a version 1 line with its own addresses.
        cp = subprocess.run(["curl", "-s", "-m", "10", "--haproxy-protocol",
                             "-w", "%{local_port}",
                             "http://127.0.0.1:%d/whoami" % port],
                            capture_output=True, timeout=30)
        body, _, cport = cp.stdout.rpartition(b"\n")
        check(cp.returncode == 0 and body == b"127.0.0.1 " + cport,
              "curl exit %d, %r" % (cp.returncode, cp.stdout))

        # haproxy in front: one frontend per version, each sending to us.
        hap = Haproxy(port, "pxe2e.")
        hport = hap.ports
        if hap.running:
            hp_ports = []
            for hp in hport:
                end = time.monotonic() + 10
                while True:
                    try:
                        s = socket.create_connection(("127.0.0.1", hp),
                                                     timeout=10)
                        break
                    except OSError:
                        if time.monotonic() > end:
                            raise
                        time.sleep(0.1)
                s.sendall(REQ)
                socks.append(s)
                hp_ports.append(s.getsockname()[1])
                b = reply_body(s)
                check(b == b"127.0.0.1 %d\n" % hp_ports[-1],
                      "through haproxy on %d: %r" % (hp, b))
            want_hap = ["1 127.0.0.1 %d 127.0.0.1 %d" % (hp_ports[0],
                                                        hport[0]),
                        "2 127.0.0.1 %d 127.0.0.1 %d" % (hp_ports[1],
                                                        hport[1])]
        else:
            want_hap = []

        def done(byx):
            closed = sum(1 for r in byx.values() if texts(r, "SessClose"))
            return closed >= len(raw) + 1 + len(want_hap)

        byx = wait_for(sp, done)
        for (what, _, proxy, garbage, sc), p in zip(raw, ports):
            recs = of_peer(byx, p)
            check(recs != [], "%s: no session" % what)
            check(texts(recs, "Begin") == ["sess 0 PROXY"],
                  "%s: Begin %r" % (what, texts(recs, "Begin")))
            check(texts(recs, "ProxyGarbage") == garbage,
                  "%s: ProxyGarbage %r" % (what,
                                           texts(recs, "ProxyGarbage")))
            close = texts(recs, "SessClose")
            check(len(close) == 1 and close[0].split()[0] == sc,
                  "%s: SessClose %r" % (what, close))
            if proxy:
                check(texts(recs, "Proxy") == proxy,
                      "%s: Proxy %r" % (what, texts(recs, "Proxy")))
            else:
                check(texts(recs, "Proxy") == [],
                      "%s: Proxy %r" % (what, texts(recs, "Proxy")))

        # The request behind an accepted header is answered for the
        # client it names (LOCAL: the connection's own peer); a refused
        # session is closed at once with no answer.
        for (what, _, _, _, sc), s, p, want in zip(raw, socks, ports, bodies):
            if sc == "RX_JUNK":
                check(want == b"", "%s: answer %r" % (what, want))
                continue
            exp = {"v1": b"192.0.2.1 1234\n",
                   "v2 with checksum": b"192.0.2.9 4321\n",
                   "v2 LOCAL": b"127.0.0.1 %d\n" % p}[what]
            check(want == exp, "%s: /whoami %r" % (what, want))

        allproxy = [t for r in byx.values() for t in texts(r, "Proxy")]
        curl1 = [t.split() for t in allproxy if t.startswith("1 127.0.0.1")]
        check(any(c[3:] == ["127.0.0.1", str(port)] and c[2].isdigit()
                  for c in curl1), "curl's line: %r" % allproxy)
        for w in want_hap:
            check(w in allproxy, "haproxy's header %r not in %r" %
                  (w, allproxy))
        garb = [t for r in byx.values() for t in texts(r, "ProxyGarbage")]
        check(sorted(garb) == ["PROXY1: Too few fields", "PROXY2: CRC error"],
              "ProxyGarbage records %r" % garb)
    finally:
        for s in socks:
            s.close()
        if hap is not None:
            hap.close()
        stop(sp)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
