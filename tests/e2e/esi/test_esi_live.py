#!/usr/bin/env python3
# ESI in a running daemon (esi.qcl) with nginx as the origin: plain and
# gzip'd pages including plain children, gzip members ending at every bit
# residual (spliced as stored, one with its padding bits set), ESI and
# gzip'd ESI children, empty ones and a 404, three levels deep; plain
# clients get the exact text, gzip clients one valid member with the same
# text. Then the hostile rows: self-inclusion and a loop stop at
# max_esi_depth, a hundred levels meet the stack guard, onerror handling;
# last, two clients parked behind one slow child.
import http.client
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402
import deflate_walk  # noqa: E402

WAIT = 120.0


def program(tmp, port):
    with open(os.path.join(HERE, "esi.qcl")) as f:
        text = f.read()
    path = os.path.join(tmp, "e.qcl")
    with open(path, "w") as f:
        f.write(text.replace("ORIGIN_PORT", str(port)))
    return path


def get(addr, port, path, gzip_ok):
    """(status, body); body None when the stream was cut."""
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path, headers={
            "Accept-Encoding": "gzip" if gzip_ok else "identity"})
        r = c.getresponse()
        try:
            return r.status, r.read(), r.getheader("Content-Encoding")
        except (http.client.IncompleteRead, OSError):
            return r.status, None, None
    finally:
        c.close()


def member_with_residual(want, rng):
    """A gzip member whose deflate data stops at bit residual `want`,
    and its plain text."""
    while True:
        n = rng.randrange(50, 3000)
        text = b"".join(b"%d " % rng.randrange(1000) for _ in range(n))
        z = zlib.compress(text, rng.choice((1, 6, 9)), 31)
        start, last, stop = deflate_walk.walk(z)
        if stop & 7 == want:
            return z, text


def with_padding(z):
    """The member with the unused bits of its last deflate byte set:
    still valid, and stored unchanged by the worker."""
    start, last, stop = deflate_walk.walk(z)
    if stop & 7 == 0:
        return None
    b = bytearray(z)
    b[stop >> 3] |= (0xFF << (stop & 7)) & 0xFF
    return bytes(b)


def inflate_one(b):
    """The text of a single gzip member, or a description of what is
    wrong with it."""
    if b is None:
        return "cut"
    d = zlib.decompressobj(31)
    try:
        out = d.decompress(b)
    except zlib.error as e:
        return "zlib: %s" % e
    if not d.eof:
        return "no end"
    if d.unused_data:
        return "unused data"
    return out


class SlowOrigin(u.Origin):
    """Answers /slow.txt only after a while, so that includes of it from
    other clients park behind the first one's fetch."""

    def extra_headers(self, path):
        if path.startswith("/slow"):
            time.sleep(1.5)
        return []


def parked(tmp):
    """Two clients whose pages include one slow child: the second
    sub-request waits on the first's fetch and is handed back to its
    parent's thread; both pages come out whole, the child fetched once."""
    root = os.path.join(tmp, "slow")
    os.makedirs(root)
    with open(os.path.join(root, "slow.txt"), "wb") as f:
        f.write(b"slow child\n")
    for n in ("sa", "sb"):
        with open(os.path.join(root, n + ".html"), "wb") as f:
            f.write(b'<%s><esi:include src="/slow.txt"/></%s>' %
                    (n.encode(), n.encode()))
    o = SlowOrigin(root)
    addr = None
    try:
        addr, port, d = qd.launch(f_arg=program(tmp, o.port))
        got = {}

        def one(n):
            got[n] = get(addr, port, "/%s.html" % n, False)

        ts = [threading.Thread(target=one, args=(n,)) for n in ("sa", "sb")]
        for t in ts:
            t.start()
        for t in ts:
            t.join(WAIT)
        for n in ("sa", "sb"):
            u.check_eq("parked behind a slow child: %s" % n,
                       got.get(n, (None, None, None))[:2],
                       (200, b"<%s>slow child\n</%s>" % (n.encode(),
                                                         n.encode())))
        u.check_eq("the slow child fetched once",
                   sum(1 for m, p, h in o.seen if p == "/slow.txt"), 1)
    finally:
        if addr is not None:
            qd.stop(d)
        o.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="esi-live-")
    os.chmod(tmp, 0o755)
    root = os.path.join(tmp, "html")
    os.makedirs(root)
    files = {}
    rng = random.Random(45)

    def put(name, data):
        files[name] = data
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)

    put("f.txt", b"frag\n")
    put("page.html", b'<p>A<esi:include src="/f.txt"/>B<esi:remove>X'
        b'</esi:remove>C<!--esi D-->E</p>\n')
    seq = b"".join(b"%d\n" % i for i in range(1, 20001))
    put("z.html", b'<p><esi:include src="/z.txt"/></p>')
    put("z.txt", seq)
    put("z.txt.gz", zlib.compress(seq, 9, 31))
    # Children and what a client reads of each.
    children = {}
    put("c.txt", b"plain child\n" * 6000)
    children["c.txt"] = files["c.txt"]
    put("c1.txt", b"x")
    children["c1.txt"] = b"x"
    for r in range(8):
        z, text = member_with_residual(r, rng)
        put("g%d.txt" % r, text)
        put("g%d.txt.gz" % r, z)
        children["g%d.txt" % r] = text
        p = with_padding(z)
        if p is not None:
            put("pad%d.txt" % r, text)
            put("pad%d.txt.gz" % r, p)
            children["pad%d.txt" % r] = text
    put("e.html", b'<i><esi:include src="/f.txt"/></i>')
    children["e.html"] = b"<i>frag\n</i>"
    put("ze.html", b'<i><esi:include src="/g3.txt"/>|'
        b'<esi:include src="/c1.txt"/></i>')
    children["ze.html"] = b"<i>" + children["g3.txt"] + b"|x</i>"
    put("empty.txt", b"")
    children["empty.txt"] = b""
    put("d1.html", b'<1><esi:include src="/d2.html"/></1>')
    put("d2.html", b'<2><esi:include src="/zd3.html"/></2>')
    put("zd3.html", b'<3><esi:include src="/g5.txt"/></3>')
    children["d1.html"] = b"<1><2><3>" + children["g5.txt"] + \
        b"</3></2></1>"
    for name in list(children):
        put("p-%s.html" % name, b'<p><esi:include src="/%s"/></p>' %
            name.encode())
        put("zp-%s.html" % name, b'<p><esi:include src="/%s"/></p>' %
            name.encode())
    # Hostile rows.
    put("self.html", b'<s><esi:include src="/self.html"/></s>')
    put("la.html", b'<a><esi:include src="/lb.html"/></a>')
    put("lb.html", b'<b><esi:include src="/la.html"/></b>')
    for i in range(100):
        put("deep%d.html" % i, b'<d><esi:include src="/deep%d.html"/></d>'
            % (i + 1))
    put("deep100.html", b"bottom")
    put("oc.html", b'<p>A<esi:include src="/missing.txt" '
        b'onerror="continue"/>B</p>')
    put("oi.html", b'<p>A<esi:include src="/missing.txt"/>B</p>')
    put("om.html", b'<p>A<esi:include src="/missing.txt"/>B</p>')

    ngx = u.Nginx(root, "esi-live-nginx-")
    if not ngx.running:
        shutil.rmtree(tmp, ignore_errors=True)
        return u.finish()
    addr = None
    try:
        c = http.client.HTTPConnection("127.0.0.1", ngx.port, timeout=WAIT)
        c.request("GET", "/missing.txt")
        r = c.getresponse()
        children["missing.txt"] = r.read()
        c.close()
        for name in ("missing.txt",):
            put("p-%s.html" % name, b'<p><esi:include src="/%s"/></p>' %
                name.encode())
            put("zp-%s.html" % name, b'<p><esi:include src="/%s"/></p>' %
                name.encode())
        os.chmod(os.path.join(root, "p-missing.txt.html"), 0o644)
        os.chmod(os.path.join(root, "zp-missing.txt.html"), 0o644)

        addr, port, d = qd.launch(f_arg=program(tmp, ngx.port))
        for n in range(2):
            st, b, _ = get(addr, port, "/page.html", False)
            u.check_eq("page.html, time %d" % n, (st, b),
                       (200, b"<p>Afrag\nBC DE</p>\n"))
        want = b"<p>" + seq + b"</p>"
        st, b, ce = get(addr, port, "/z.html", True)
        u.check_eq("z.html to a gzip client", (st, ce, inflate_one(b) ==
                                               want), (200, "gzip", True))
        st, b, _ = get(addr, port, "/z.html", False)
        u.check_eq("z.html to a plain client", (st, b == want), (200, True))

        # Every parent kind with every child; gzip'd parents first, so
        # that gzip members are stored as they came.
        for parent in ("zp", "p"):
            for name, text in sorted(children.items()):
                path = "/%s-%s.html" % (parent, name)
                want = b"<p>" + text + b"</p>"
                st, b, ce = get(addr, port, path, True)
                got = inflate_one(b) if ce == "gzip" else b
                u.check_eq("%s to a gzip client" % path,
                           (st, got == want, got if got != want and
                            isinstance(got, str) else ""),
                           (200, True, ""))
                st, b, _ = get(addr, port, path, False)
                u.check_eq("%s to a plain client" % path,
                           (st, b == want), (200, True))

        # Hostile rows: the pages are delivered, the worker lives.
        st, b, _ = get(addr, port, "/self.html", False)
        u.check_eq("self-inclusion stops at max_esi_depth",
                   (st, b), (200, b"<s>" * 6 + b"</s>" * 6))
        st, b, _ = get(addr, port, "/la.html", False)
        u.check_eq("a loop stops at max_esi_depth",
                   (st, b), (200, b"<a><b><a><b><a><b></b></a></b></a>"
                                  b"</b></a>"))
        u.check_eq("param.set max_esi_depth 1000",
                   qd.cli(d, "param.set max_esi_depth 1000")[0], 200)
        st, b, _ = get(addr, port, "/deep0.html", False)
        # How deep it went depends on the thread's stack: the guard stops
        # it where another level would not fit.
        print("a hundred levels: %d reached" % (b or b"").count(b"<d>"))
        u.check("a hundred levels: delivered (%r, %d bytes)" % (
            st, len(b or b"")), st == 200 and b is not None and
            b.startswith(b"<d>") and b.endswith(b"</d>"))
        st, b, _ = get(addr, port, "/page.html", False)
        u.check_eq("the worker lives", st, 200)
        u.check_eq("param.set max_esi_depth 0",
                   qd.cli(d, "param.set max_esi_depth 0")[0], 200)
        st, b, _ = get(addr, port, "/page.html?x", False)
        u.check_eq("max_esi_depth 0", (st, b), (200, b"<p>ABC DE</p>\n"))
        qd.cli(d, "param.set max_esi_depth 5")

        st, b, _ = get(addr, port, "/om.html", False)
        u.check_eq("a 404 is included without esi_include_onerror",
                   (st, b), (200, b"<p>A" + children["missing.txt"] +
                             b"B</p>"))
        u.check_eq("feature +esi_include_onerror", qd.cli(
            d, "param.set feature +esi_include_onerror")[0], 200)
        st, b, _ = get(addr, port, "/oc.html", False)
        u.check_eq("onerror=continue: the 404 delivers nothing",
                   (st, b), (200, b"<p>AB</p>"))
        st, b, _ = get(addr, port, "/oi.html", False)
        u.check_eq("without onerror the page is cut", (st, b), (200, None))
        st, b, _ = get(addr, port, "/page.html", False)
        u.check_eq("the worker still lives", st, 200)
    finally:
        if addr is not None:
            qd.stop(d)
        ngx.close()
    try:
        parked(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
