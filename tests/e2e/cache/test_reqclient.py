# Client requests through the daemon with the serving program (qd.py): a
# miss and then a hit on one keep-alive connection, HEAD, two requests in
# one write, a purge, and the 417 that closes the connection. Responses
# are read by Python's http.client or by hand from raw sockets.
import http.client
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

ALPHA = b"abcdefghijklmnopqrstuvwxyz\n"


def alpha(n):
    return (ALPHA * (n // len(ALPHA) + 1))[:n]


def read_response(f):
    """One response head and body from a file over a socket: (status line,
    {lower-case name: value}, body); the body by its Content-Length."""
    status = f.readline().decode("latin-1").rstrip("\r\n")
    hdrs = {}
    while True:
        line = f.readline().decode("latin-1").rstrip("\r\n")
        if not line:
            break
        k, v = line.split(":", 1)
        hdrs[k.strip().lower()] = v.strip()
    body = f.read(int(hdrs.get("content-length", "0")))
    return status, hdrs, body


def miss_then_hit(addr, port):
    c = http.client.HTTPConnection(addr, port, timeout=60)
    c.request("GET", "/len/1000")
    r = c.getresponse()
    b1 = r.read()
    u.check_eq("miss status", r.status, 200)
    u.check_eq("miss body", b1, alpha(1000))
    u.check_eq("miss X-Quorlan has one number",
               len(r.getheader("X-Quorlan", "").split()), 1)
    c.request("GET", "/len/1000")
    r = c.getresponse()
    b2 = r.read()
    u.check_eq("hit body", b2, alpha(1000))
    xq = r.getheader("X-Quorlan", "").split()
    u.check_eq("hit X-Quorlan has two numbers", len(xq), 2)
    u.check(all(x.isdigit() for x in xq), "X-Quorlan numbers %r" % xq)
    u.check(r.getheader("Age", "").isdigit(), "hit has Age")
    c.request("HEAD", "/len/1000")
    r = c.getresponse()
    u.check_eq("HEAD body", r.read(), b"")
    u.check_eq("HEAD Content-Length", r.getheader("Content-Length"), "1000")
    c.close()


def two_in_one_write(addr, port):
    s = socket.create_connection((addr, port), timeout=60)
    s.sendall(b"GET /len/10 HTTP/1.1\r\nHost: a\r\n\r\n"
              b"GET /len/20 HTTP/1.1\r\nHost: a\r\n\r\n")
    f = s.makefile("rb")
    st1, _, b1 = read_response(f)
    st2, _, b2 = read_response(f)
    u.check_eq("first of two", (st1, b1), ("HTTP/1.1 200 OK", alpha(10)))
    u.check_eq("second of two", (st2, b2), ("HTTP/1.1 200 OK", alpha(20)))
    f.close()
    s.close()


def purge(addr, port):
    c = http.client.HTTPConnection(addr, port, timeout=60)
    c.request("PURGE", "/len/1000")
    r = c.getresponse()
    u.check_eq("purge", (r.status, r.read()), (200, b"200 OK\n"))
    c.request("GET", "/len/1000")
    r = c.getresponse()
    u.check_eq("after purge", r.read(), alpha(1000))
    u.check_eq("a miss again after the purge",
               len(r.getheader("X-Quorlan", "").split()), 1)
    c.close()


def expect_junk(addr, port):
    s = socket.create_connection((addr, port), timeout=60)
    s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continuex\r\n\r\n")
    f = s.makefile("rb")
    status = f.readline()
    u.check_eq("417", status, b"HTTP/1.1 417 Expectation Failed\r\n")
    while f.readline() not in (b"\r\n", b""):
        pass
    u.check_eq("closed after the 417", f.read(), b"")
    f.close()
    s.close()


def main():
    addr, port, d = qd.launch()
    try:
        miss_then_hit(addr, port)
        two_in_one_write(addr, port)
        purge(addr, port)
        expect_junk(addr, port)
        # A worker adds its counters to the shared ones in its own time:
        # wait for the 417 to show rather than read them once.
        def with_417():
            c = qd.counters(d)
            return c if c.get("MAIN.client_req_417", 0) >= 1 else None
        c = qd._until("417 counted", with_417)
        u.check(c.get("MAIN.cache_hit", 0) >= 1, "a hit counted")
        u.check(c.get("MAIN.client_req_417", 0) == 1, "one 417 counted")
    finally:
        qd.stop(d)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
