#!/usr/bin/env python3
# The daemon with its built-in program (quorland -b) in front of an origin
# that answers byte for byte what each row scripts, tried as a hostile
# client and a broken origin would. A row sends one request and reads one
# answer: its exact status line; then a clean GET of the same path on the
# same connection tells whether the daemon closed it (no answer) and, from
# X-Quorlan's two transaction ids, whether the first answer was stored.
# Every refusal has a valid neighbour that must still be served.
import collections
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

Row = collections.namedtuple("Row", "what request answer status closed "
                             "origin hit host path body fault")
# host: the Host the origin must see first; path: the one the origin is
# asked for, when the request names another than the row's own; body: the
# body bytes the origin must get first; fault: what the fetch's record of
# a client body that broke off must name.
Row.__new__.__defaults__ = (None, None, None, None)

GET = b"GET {p} HTTP/1.1\r\nHost: x\r\n\r\n"
OK = "HTTP/1.1 200 OK"
E503 = "HTTP/1.1 503 Backend fetch failed"
BAD = "HTTP/1.1 400 Bad Request"


def get(*fields, target=b"{p}", proto=b"HTTP/1.1"):
    """A GET with the fields given (Host among them only if given)."""
    return (b"GET " + target + b" " + proto + b"\r\n" +
            b"".join(f + b"\r\n" for f in fields) + b"\r\n")


def cacheable(*fields, body=b"hello"):
    """A 200 the daemon may keep for 200 s, with the fields given."""
    return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=200\r\n" +
            b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body)


CL5 = cacheable(b"Content-Length: 5")
CL10 = cacheable(b"Content-Length: 10", body=b"0123456789")
# Sent, then the client's write side is shut: a body cut short.
EOF = b"{eof}"


def many(n, name=b"X-F"):
    """n fields named name0, name1, ..."""
    return [name + b"%d: v" % i for i in range(n)]


def post(framing, body):
    """A POST with the framing field given and the body bytes."""
    return (b"POST {p} HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n" +
            body)


CHUNKED = b"Transfer-Encoding: chunked"

ROWS = [
    # Content-Length fields that disagree leave the body's end unknown:
    # nothing is stored and the next GET fetches again.
    Row("two differing Content-Length", GET,
        cacheable(b"Content-Length: 5", b"Content-Length: 9"), E503, False,
        2, False),
    Row("two equal Content-Length", GET,
        cacheable(b"Content-Length: 5", b"Content-Length: 5"), OK, False,
        1, True),
    Row("differing Content-Length, one of them zero", GET,
        cacheable(b"Content-Length: 0", b"Content-Length: 5"), E503, False,
        2, False),
    # Host: required in HTTP/1.1, one of them, uri-host [":" port]; an
    # absolute target names the host itself and wins over the field.
    Row("HTTP/1.1 without Host", get(), CL5, BAD, True, 1, False),
    Row("HTTP/1.0 without Host", get(proto=b"HTTP/1.0"), CL5, OK, True, 2,
        False),
    Row("Host with a blank", get(b"Host: a b"), CL5, BAD, True, 1, False),
    Row("Host with a path", get(b"Host: x/../y"), CL5, BAD, True, 1, False),
    Row("Host with userinfo", get(b"Host: u@x"), CL5, BAD, True, 1, False),
    Row("Host with a port that is no number", get(b"Host: x:8o"), CL5, BAD,
        True, 1, False),
    # The clean GET after these names host x: another object.
    Row("Host with a port", get(b"Host: x:80"), CL5, OK, False, 2, False,
        "x:80"),
    Row("Host as an IPv6 literal", get(b"Host: [::1]:8080"), CL5, OK, False,
        2, False, "[::1]:8080"),
    Row("empty Host", get(b"Host:"), CL5, OK, False, 2, False, ""),
    Row("absolute target with userinfo",
        get(b"Host: x", target=b"http://x@evil{p}"), CL5, BAD, True, 1,
        False),
    Row("absolute target with an empty host",
        get(b"Host: x", target=b"http://{p}"), CL5, BAD, True, 1, False),
    Row("absolute target with an empty host and a port",
        get(b"Host: x", target=b"http://:80{p}"), CL5, BAD, True, 1, False),
    Row("absolute target over Host", get(b"Host: y", target=b"http://z{p}"),
        CL5, OK, False, 2, False, "z"),
    Row("absolute target without a path",
        get(b"Host: y", target=b"http://z?q"), CL5, OK, False, 1, False, "z",
        "/"),
    # A head beyond http_req_size is answered, then closed.
    Row("33 KB URL", get(b"Host: x", target=b"{p}?" + b"a" * 33000), CL5,
        "HTTP/1.1 414 Request-URI Too Long", True, 1, False),
    Row("1 MB field", get(b"Host: x", b"X-Big: " + b"b" * (1 << 20)), CL5,
        "HTTP/1.1 431 Request Header Fields Too Large", True, 1, False),
    Row("40 fields of 1000 bytes",
        get(b"Host: x", *[b"X-F%d: " % i + b"f" * 1000 for i in range(40)]),
        CL5, "HTTP/1.1 431 Request Header Fields Too Large", True, 1, False),
    Row("32,000-byte URL", get(b"Host: x", target=b"{p}?" + b"a" * 31990),
        CL5, OK, False, 2, False),
    # Chunk extensions and trailer fields are read past; the origin gets
    # the body alone.
    Row("chunk extensions and a trailer field",
        b"POST {p} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        b"\r\n5;a=b\r\nhello\r\n1 ; c\r\n!\r\n0\r\nX-T: y\r\n\r\n", CL5, OK,
        False, 2, False, body=b"hello!"),
    Row("plain chunked body",
        b"POST {p} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        b"\r\n5\r\nhello\r\n0\r\n\r\n", CL5, OK, False, 2, False,
        body=b"hello"),
    # http_max_hdr (64 slots, the first line's five among them) bounds
    # what a peer sends, not what the daemon adds to it: a request or
    # response at the limit is served and stored, one beyond it refused.
    Row("53 request fields", get(b"Host: x", *many(52)), CL5, OK, False, 1,
        True),
    Row("59 request fields", get(b"Host: x", *many(58)), CL5, OK, False, 1,
        True),
    Row("60 request fields", get(b"Host: x", *many(59)), CL5, BAD, True, 1,
        False),
    Row("53 response fields", GET, cacheable(b"Content-Length: 5",
                                             *many(51, b"X-R")),
        OK, False, 1, True),
    Row("59 response fields", GET, cacheable(b"Content-Length: 5",
                                             *many(57, b"X-R")),
        OK, False, 1, True),
    Row("60 response fields", GET, cacheable(b"Content-Length: 5",
                                             *many(58, b"X-R")),
        E503, False, 2, False),
    # A client body malformed or cut short is the client's fault: 400, the
    # connection closed, and the origin never gets a whole request.
    Row("chunk size not hex", post(CHUNKED, b"zz\r\nhello\r\n0\r\n\r\n"),
        CL5, BAD, True, 1, False, fault="chunked header non-hex"),
    Row("chunk size line with a lone CR",
        post(CHUNKED, b"5\rx\r\nhello\r\n0\r\n\r\n"), CL5, BAD, True, 1,
        False, fault="chunked header no NL"),
    Row("chunk extension ended by a bare LF",
        post(CHUNKED, b"5;a\nhello\r\n0\r\n\r\n"), CL5, BAD, True, 1,
        False, fault="chunked extension bare LF"),
    Row("chunk data without its CRLF",
        post(CHUNKED, b"5\r\nhelloXX0\r\n\r\n"), CL5, BAD, True, 1, False,
        fault="chunked data no NL"),
    Row("chunked body cut short", post(CHUNKED, b"5\r\nhel" + EOF), CL5,
        BAD, True, 1, False, fault="chunked insufficient bytes"),
    Row("Content-Length body cut short",
        post(b"Content-Length: 10", b"hello" + EOF), CL5, BAD, True, 1,
        False, fault="straight insufficient bytes"),
    Row("whole Content-Length body", post(b"Content-Length: 5", b"hello"),
        CL5, OK, False, 2, False, body=b"hello"),
    # Interim responses (1xx but 101) come before the final one and are
    # read past; a protocol switch the request never asked for is not.
    # Content-Range means something only in a 206 or a 416. A
    # Transfer-Encoding no one knows leaves the body's end unknown.
    Row("103 before the response", GET,
        b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + CL5, OK,
        False, 1, True),
    Row("100 and 103 before the response", GET,
        b"HTTP/1.1 100 Continue\r\n\r\n"
        b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + CL5, OK,
        False, 1, True),
    Row("101 instead of a response", GET,
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n"
        b"Connection: upgrade\r\n\r\n", E503, False, 2, False),
    Row("Content-Range on a 200", GET,
        cacheable(b"Content-Length: 5", b"Content-Range: bytes 0-1/99"),
        OK, False, 1, True),
    Row("malformed Content-Range on a 200", GET,
        cacheable(b"Content-Length: 5", b"Content-Range: whatever"),
        OK, False, 1, True),
    Row("unknown Transfer-Encoding", GET,
        cacheable(b"Transfer-Encoding: foo", b"Connection: close"), E503,
        False, 2, False),
    # Several ranges are answered with the whole body; a malformed set is
    # still refused.
    Row("two ranges", get(b"Host: x", b"Range: bytes=0-1,5-6"), CL10, OK,
        False, 1, True),
    Row("one range", get(b"Host: x", b"Range: bytes=0-1"), CL10,
        "HTTP/1.1 206 Partial Content", False, 1, True),
    Row("two ranges, the second malformed",
        get(b"Host: x", b"Range: bytes=0-1,x"), CL10,
        "HTTP/1.1 416 Requested Range Not Satisfiable", False, 1, True),
]


def read_response(f):
    """(status line, headers, body) of one response from the file f, or
    None when the connection ends before a status line."""
    try:
        line = f.readline()
    except ConnectionResetError:
        return None
    if not line:
        return None
    hd = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        hd.setdefault(k.strip().lower(), []).append(v.strip())
    body = b""
    if "content-length" in hd:
        body = f.read(int(hd["content-length"][0]))
    elif hd.get("transfer-encoding", [""])[0].lower() == "chunked":
        while True:
            n = int(f.readline().split(b";")[0], 16)
            body += f.read(n)
            f.readline()
            if n == 0:
                break
    return line.decode("latin-1").rstrip("\r\n"), hd, body


def exchange(s, f, data):
    try:
        s.sendall(data.replace(EOF, b""))
        if data.endswith(EOF):
            s.shutdown(socket.SHUT_WR)
    except (BrokenPipeError, ConnectionResetError):
        return None
    return read_response(f)


def connect(addr, port):
    s = socket.create_connection((addr, port), timeout=120)
    return s, s.makefile("rb")


def run_row(addr, port, d, origin, i, row):
    path = "/r%d" % i
    origin.answers[path] = row.answer
    if row.path is not None:
        origin.answers[row.path] = row.answer
    s, f = connect(addr, port)
    try:
        got = exchange(s, f, row.request.replace(b"{p}", path.encode()))
        u.check_eq(row.what + ": status", got and got[0], row.status)
        clean = GET.replace(b"{p}", path.encode())
        again = exchange(s, f, clean)
        u.check_eq(row.what + ": connection closed", again is None,
                   row.closed)
        if again is None:
            s.close()
            s, f = connect(addr, port)
            again = exchange(s, f, clean)
    finally:
        s.close()
    ids = again[1].get("x-quorlan", [""])[0].split() if again else []
    u.check_eq(row.what + ": a clean GET after it is a hit", len(ids) == 2,
               row.hit)
    seen = origin.requests(row.path or path)
    u.check_eq(row.what + ": requests at the origin", len(seen), row.origin)
    if row.host is not None and seen:
        host = [v for k, v in seen[0]["headers"] if k.lower() == "host"]
        u.check_eq(row.what + ": Host at the origin", host, [row.host])
    if row.body is not None and seen:
        # The daemon's defence record rides behind the body.
        u.check_eq(row.what + ": body at the origin",
                   seen[0]["body"].split(b"X-HRS-defense")[0], row.body)
    if row.fault is not None:
        # The fetch logs in its own time, maybe after the client has its
        # answer.
        msg = "req.body read error: " + row.fault
        u.check(qd.wait_for_log(d, "FetchError", msg, wait=10),
                "%s: FetchError %r in %r" % (row.what, msg, qd.log_texts(
                    d, "FetchError")))


# Lifetimes far beyond what the object's fields hold, beside one of a
# second that must still expire on time.
HUGE = "1" + "0" * 45 + "y"
LIFETIMES = """qcl 4.0;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
}
sub qcl_backend_response {
	if (bereq.url ~ "^/huge") {
		set beresp.ttl = HUGE;
	} elsif (bereq.url ~ "^/negative") {
		set beresp.ttl = -HUGE;
		set beresp.keep = HUGE;
	} else {
		set beresp.ttl = 1s;
		set beresp.grace = 0s;
		set beresp.keep = 0s;
	}
	return (deliver);
}
""".replace("HUGE", HUGE)


def clean_get(addr, port, path):
    """(status line, whether it was a hit) of a clean GET."""
    s, f = connect(addr, port)
    try:
        got = exchange(s, f, GET.replace(b"{p}", path.encode()))
    finally:
        s.close()
    if got is None:
        return None, False
    return got[0], len(got[1].get("x-quorlan", [""])[0].split()) == 2


def lifetimes(tmp):
    origin = u.RawOrigin()
    for path in ("/huge", "/negative", "/second"):
        origin.answers[path] = CL5
    prog = os.path.join(tmp, "lifetimes.qcl")
    with open(prog, "w") as f:
        f.write(LIFETIMES % origin.port)
    addr, port, d = qd.launch(f_arg=prog)
    try:
        for path in ("/huge", "/negative", "/second"):
            u.check_eq("lifetimes: first GET of " + path,
                       clean_get(addr, port, path), (OK, False))
        u.check_eq("lifetimes: /huge again", clean_get(addr, port, "/huge"),
                   (OK, True))
        # The one-second object leaves the cache: wait for the origin to
        # be asked again (a generous cap, not a measure).
        end = time.monotonic() + 120
        while len(origin.requests("/second")) < 2 and \
                time.monotonic() < end:
            clean_get(addr, port, "/second")
            time.sleep(0.2)
        u.check_eq("lifetimes: /second fetched again once expired",
                   len(origin.requests("/second")) >= 2, True)
        u.check_eq("lifetimes: /huge still kept",
                   clean_get(addr, port, "/huge"), (OK, True))
    finally:
        qd.stop(d)
        origin.stop()


# A silent origin on a connection the daemon reuses: one first-byte time
# from the send covers the wait for the parked connection and the head
# read, and running out of it is final. (backend_idle_timeout,
# first_byte_timeout, FetchError text): an idle time longer than the
# first-byte time, so the wait for the parked connection ends it; and one
# shorter, so the waiter hands the connection over with nothing come and
# the head read must not start a first-byte time of its own, nor a retry
# another one.
FIRST_BYTE = [
    (30, 2, "first byte timeout (reused connection)"),
    (3, 5, "first byte timeout"),
]


def first_byte(tmp):
    origin = u.RawOrigin()
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, (idle, fb, msg) in enumerate(FIRST_BYTE):
            what = "idle %d s, first byte %d s" % (idle, fb)
            for name, value in (("backend_idle_timeout", idle),
                                ("first_byte_timeout", fb)):
                st, body = qd.cli(d, "param.set %s %d" % (name, value))
                u.check_eq(what + ": param.set " + name, st, 200)
            parked, silent = "/fb%d/parked" % i, "/fb%d/silent" % i
            origin.answers[parked] = CL5
            origin.answers[silent] = None
            # The first answer leaves the connection parked in the pool.
            s, f = connect(addr, port)
            try:
                got = exchange(s, f, GET.replace(b"{p}", parked.encode()))
                u.check_eq(what + ": parking GET", got and got[0], OK)
                got = exchange(s, f, GET.replace(b"{p}", silent.encode()))
            finally:
                s.close()
            u.check_eq(what + ": status", got and got[0], E503)
            u.check_eq(what + ": requests at the origin",
                       len(origin.requests(silent)), 1)
            # The fetch logs in its own time, maybe after the client
            # has its answer.
            u.check(qd.wait_for_log(d, "FetchError", msg),
                    what + ": FetchError %r in %r" %
                    (msg, qd.log_texts(d, "FetchError")))
    finally:
        qd.stop(d)
        origin.stop()


# A client's own defence record that does not verify: the fetch is
# refused (503) with the failed check in the log, before a byte went to
# the origin, so the backend connection (fresh, then taken from the pool)
# stays open for the next fetch. (what, the client's fields, FetchError)
DEFENCE = [
    ("record with a digest that does not verify",
     (b'X-HRS-defense: {"hostnames":["x"],"urls":["/"],"body_len":"0"}',
      b"X-HRS-defense-hmac: " + b"0" * 64),
     "Defence check failed: record digest does not verify"),
    ("record without length on a request without body",
     (b'X-HRS-defense: {"hostnames":["x"],"urls":["/"]}',),
     "Defence check failed: record without length and no body for its "
     "trailer"),
]


def defence(tmp):
    del tmp
    origin = u.RawOrigin()
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, (what, fields, msg) in enumerate(DEFENCE):
            path = "/d%d" % i
            origin.answers[path] = CL5
            s, f = connect(addr, port)
            try:
                got = exchange(s, f, get(b"Host: x", *fields).replace(
                    b"{p}", path.encode()))
            finally:
                s.close()
            u.check_eq(what + ": status", got and got[0], E503)
            u.check_eq(what + ": requests at the origin",
                       len(origin.requests(path)), 0)
            u.check(qd.wait_for_log(d, "FetchError", msg),
                    what + ": FetchError %r" % msg)
        u.check_eq("after the refusals: clean GET",
                   clean_get(addr, port, "/clean"), ("HTTP/1.1 404 Not Found",
                                                     False))
        u.check_eq("one backend connection for all of it",
                   len(origin.conns), 1)
    finally:
        qd.stop(d)
        origin.stop()


def table(tmp):
    origin = u.RawOrigin()
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, row in enumerate(ROWS):
            run_row(addr, port, d, origin, i, row)
        # No record says a fault was a success.
        u.check_eq("FetchError records naming no fault",
                   [t for t in qd.log_texts(d, "FetchError")
                    if "(Success)" in t], [])
    finally:
        qd.stop(d)
        origin.stop()


def main():
    return u.in_tmp("proxy-hostile-", table, first_byte, lifetimes,
                    defence)


if __name__ == "__main__":
    sys.exit(main())
