# Language variables of every family read in a running daemon: the program
# vars.qcl, compiled for real (quorland -f), copies them into
# response headers, and Python compares them with what it sent and knows:
# the addresses of both ends, the request line, transaction ids growing
# from request to request and naming the fetch on a hit, the ttl set in
# qcl_backend_response, the object's hit count, and headers written on one
# side arriving at the origin.
import http.client
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0
BODY = b"the variables' object\n" * 10


def program(tmp, origin_port):
    """vars.qcl with the origin's port in place."""
    with open(os.path.join(w.SRC, "tests", "e2e", "qcl",
                           "vars.qcl")) as f:
        text = f.read()
    path = os.path.join(tmp, "vars.qcl")
    with open(path, "w") as f:
        f.write(text.replace("ORIGIN_PORT", str(origin_port)))
    return path


def http10(addr, port, path, agent):
    """A request in HTTP/1.0 on a connection of its own, with the Host
    header http.client sends (the object's hash has it)."""
    s = socket.create_connection((addr, port), timeout=WAIT)
    try:
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s:%d\r\nUser-Agent: %s"
                   "\r\n\r\n" % (path, addr, port, agent)).encode())
        r = http.client.HTTPResponse(s)
        r.begin()
        return r, r.read(), s.getsockname()
    finally:
        s.close()


def seconds(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def run(tmp):
    with open(os.path.join(tmp, "a.txt"), "wb") as f:
        f.write(BODY)
    o = u.Origin(tmp)
    addr, port, d = qd.launch(f_arg=program(tmp, o.port))
    try:
        # A miss and a hit on one connection, a hit in HTTP/1.0 on another.
        c = http.client.HTTPConnection(addr, port, timeout=WAIT)
        c.connect()
        client = c.sock.getsockname()
        got = []
        for _ in range(2):
            c.request("GET", "/a.txt", headers={
                "User-Agent": "vars-1.1", "X-Drop": "dropped"})
            r = c.getresponse()
            got.append((r, r.read(), client, "HTTP/1.1", "vars-1.1"))
        c.close()
        r, body, client10 = http10(addr, port, "/a.txt", "vars-1.0")
        got.append((r, body, client10, "HTTP/1.0", "vars-1.0"))

        for i, (r, body, _, _, _) in enumerate(got):
            u.check_eq("request %d" % i, (r.status, body), (200, BODY))

        # What does not depend on the request: the same on every response.
        same = [
            ("X-Server-Ip", addr),
            ("X-Local-Ip", addr),
            ("X-Local-Endpoint", "%s:%d" % (addr, port)),
            # Without -i the identity is the host's name.
            ("X-Server-Names", "%s %s" % ((socket.gethostname(),) * 2)),
            ("X-Bereq", "GET /a.txt HTTP/1.1"),
            ("X-Bereq-Backend", "default"),
            ("X-Beresp", "HTTP/1.0 200 OK"),
            ("X-Beresp-Backend", "default"),
            ("X-Beresp-Type", "text/plain"),
            ("X-Req-Restarts", "0"),
            ("X-Resp", "HTTP/1.1 200 OK"),
        ]
        for i, (r, _, cl, proto, agent) in enumerate(got):
            want = same + [
                ("X-Client-Ip", cl[0]),
                ("X-Remote-Ip", cl[0]),
                ("X-Req", "GET /a.txt " + proto),
                ("X-Req-Top", "GET /a.txt " + proto),
                ("X-Req-Agent", agent),
                ("X-Obj-Hits", str(i)),
                ("X-Hit-Hits", str(i) if i > 0 else None),
            ]
            u.check_eq("request %d: the variables" % i,
                       [(n, r.getheader(n)) for n, _ in want], want)
            u.check_eq("request %d: the ttl set in qcl_backend_response" % i,
                       seconds(r.getheader("X-Beresp-Ttl")), 3600.0)
            ttl = seconds(r.getheader("X-Obj-Ttl"))
            u.check(ttl is not None and 0 < ttl <= 3600,
                    "request %d: obj.ttl %r is what is left of 3600 s"
                    % (i, r.getheader("X-Obj-Ttl")))

        # Transaction ids: each request's own grows; X-Quorlan names it
        # and, on a hit, the fetch that stored the object, whose id the
        # fetch also sent to the origin.
        def num(r, name):
            v = r.getheader(name, "")
            return int(v) if v.isdigit() else None
        reqs = [num(r, "X-Req-Xid") for r, *_ in got]
        sess = [num(r, "X-Sess-Xid") for r, *_ in got]
        fetch = [num(r, "X-Bereq-Xid") for r, *_ in got]
        marks = [r.getheader("X-Quorlan", "") for r, *_ in got]
        u.check(None not in reqs + sess + fetch,
                "ids are numbers: req %r sess %r bereq %r"
                % (reqs, sess, fetch))
        if None not in reqs + sess + fetch:
            u.check(reqs[0] < reqs[1] < reqs[2],
                    "req.xid grows: %r" % reqs)
            u.check_eq("one session for the first two requests",
                       sess[0] == sess[1] and sess[1] != sess[2], True)
            u.check(sess[0] < reqs[0] and sess[2] < reqs[2],
                    "a session's id comes before its requests': %r %r"
                    % (sess, reqs))
            u.check_eq("one fetch stored the object", len(set(fetch)), 1)
            u.check(fetch[0] > reqs[0],
                    "the fetch %d comes after the miss %d"
                    % (fetch[0], reqs[0]))
            u.check_eq("X-Quorlan", marks, [
                "%d" % reqs[0], "%d %d" % (reqs[1], fetch[0]),
                "%d %d" % (reqs[2], fetch[0])])

        # The origin saw one request, with what qcl_recv and
        # qcl_backend_fetch wrote and without what qcl_recv removed.
        u.check_eq("the origin was asked once",
                   [(m, p) for m, p, _ in o.seen], [("GET", "/a.txt")])
        if len(o.seen) == 1:
            h = o.seen[0][2]
            u.check_eq("headers at the origin",
                       (h.get("X-Recv"), h.get("X-Drop"),
                        h.get("X-Bereq-Xid"), h.get("X-Quorlan")),
                       ("GET /a.txt HTTP/1.1", None) +
                       (None if fetch[0] is None else str(fetch[0]),) * 2)
    finally:
        qd.stop(d)
        o.stop()


if __name__ == "__main__":
    sys.exit(u.in_tmp("qcl-vars-", run))
