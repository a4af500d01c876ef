#!/usr/bin/env python3
# Hostile request sequences against the worker's HTTP/1 side, over raw
# sockets to h1demo: every row is sent alone and again with a second request
# pipelined behind it. Each must give exactly the status lines listed and
# end with the connection closed by the server; the pipelined request is
# never answered, so a front end that frames the bytes differently cannot
# slip a request past itself. Any later change of the head parser, the body
# readers or the Connection handling runs against this table.
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))
from test_http1_e2e import Demo  # noqa: E402
from e2e_util import check, check_eq, finish  # noqa: E402

# The request a front end would not have seen as one.
SMUGGLED = b"GET /whoami HTTP/1.1\r\nHost: s\r\n\r\n"
P = b"POST /echo HTTP/1.1\r\nHost: x\r\n"
TE = b"Transfer-Encoding: chunked\r\n"

OK = "200 OK"
BAD = "400 Bad Request"

ROWS = [
    # (what, bytes, status lines answered before the close)
    # HTTP/1.0 with Transfer-Encoding: the body is read and answered, and
    # nothing after it on the connection.
    ("HTTP/1.0, chunked, keep-alive",
     b"POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n" + TE +
     b"\r\n0\r\n\r\n", [OK]),
    ("HTTP/1.0, chunked body, keep-alive",
     b"POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n" + TE +
     b"\r\n5\r\nhello\r\n0\r\n\r\n", [OK]),
    # Chunk-size lines are bare hex digits, blanks allowed only behind them.
    ("space before the chunk size", P + TE + b"\r\n 5\r\nhello\r\n0\r\n\r\n",
     []),
    ("tabs around the chunk size", P + TE + b"\r\n\t5\t\r\nhello\r\n0\r\n\r\n",
     []),
    ("blank line before the first size", P + TE +
     b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n", []),
    ("blank line between chunks", P + TE +
     b"\r\n5\r\nhello\r\n\r\n0\r\n\r\n", []),
    ("CRs before the size's LF", P + TE + b"\r\n5\r\r\r\nhello\r\n0\r\n\r\n",
     []),
    ("CR CR LF closing a chunk", P + TE + b"\r\n5\r\nhello\r\r\n0\r\n\r\n",
     []),
    ("chunk size not hex", P + TE + b"\r\nzz\r\nabc\r\n0\r\n\r\n", []),
    # Extensions and trailer fields are read past, within the bounds of a
    # header line, and never with a NUL or a lone CR.
    ("NUL in a chunk extension", P + TE +
     b"\r\n3;x=\x00\r\nabc\r\n0\r\n\r\n", []),
    ("bare CR in a chunk extension", P + TE +
     b"\r\n3;x\ry\r\nabc\r\n0\r\n\r\n", []),
    ("chunk extension beyond a header line", P + TE + b"\r\n3;x=" +
     b"e" * 9000 + b"\r\nabc\r\n0\r\n\r\n", []),
    ("trailer field beyond a header line", P + TE +
     b"\r\n3\r\nabc\r\n0\r\nX: " + b"t" * 9000 + b"\r\n\r\n", []),
    ("NUL in a trailer field", P + TE +
     b"\r\n3\r\nabc\r\n0\r\nX: \x00\r\n\r\n", []),
    ("bare CR in a trailer field", P + TE +
     b"\r\n3\r\nabc\r\n0\r\nX: a\rb\r\n\r\n", []),
    ("chunk size too long", P + TE + b"\r\n" + b"1" * 20 + b"\r\n", []),
    ("chunk size 2^63", P + TE + b"\r\n8000000000000000\r\nabc", []),
    ("negative chunk size", P + TE + b"\r\n-3\r\nabc\r\n0\r\n\r\n", []),
    ("chunk longer than its size", P + TE + b"\r\n3\r\nabcxy\r\n0\r\n\r\n",
     []),
    ("chunk data without its line end", P + TE +
     b"\r\n3\r\nabc3\r\ndef\r\n0\r\n\r\n", []),
    # A close anywhere in any Connection header decides.
    ("close, keep-alive", b"GET / HTTP/1.1\r\nHost: x\r\n"
     b"Connection: close, keep-alive\r\n\r\n", [OK]),
    ("close and keep-alive on two lines", b"GET / HTTP/1.1\r\nHost: x\r\n"
     b"Connection: close\r\nConnection: keep-alive\r\n\r\n", [OK]),
    ("HTTP/1.0 keep-alive, then close", b"GET / HTTP/1.0\r\nHost: x\r\n"
     b"Connection: keep-alive\r\nConnection: close\r\n\r\n", [OK]),
    # Framing headers that two parsers could read differently.
    ("obs-fold onto Content-Length", P + b"Content-Length:\r\n 5\r\n\r\nhello",
     [BAD]),
    ("obs-fold onto TE", P + b"Transfer-Encoding:\r\n chunked\r\n\r\n"
     b"0\r\n\r\n", [BAD]),
    ("CL and TE", P + b"Content-Length: 3\r\n" + TE + b"\r\nabc", [BAD]),
    ("TE and CL", P + TE + b"Content-Length: 5\r\n\r\n0\r\n\r\n", [BAD]),
    ("TE list", P + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     [BAD]),
    ("TE list on two lines", P + TE + b"Transfer-Encoding: gzip\r\n\r\n"
     b"0\r\n\r\n", [BAD]),
    ("TE identity", P + b"Transfer-Encoding: identity\r\n\r\n", [BAD]),
    ("CL with plus", P + b"Content-Length: +5\r\n\r\nhello", [BAD]),
    ("CL list", P + b"Content-Length: 5, 5\r\n\r\nhello", [BAD]),
    ("CL of 20 digits", P + b"Content-Length: 18446744073709551621\r\n\r\n",
     [BAD]),
    ("two CL headers", P + b"Content-Length: 5\r\nContent-Length: 6\r\n"
     b"\r\nhello", [BAD]),
    ("two Host headers", b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
     [BAD]),
    ("space before colon", P + b"Content-Length : 5\r\n\r\nhello", [BAD]),
    ("bare CR in a header", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\r"
     b"Content-Length: 5\r\n\r\nhello", [BAD]),
    ("bare CR in the request line", b"GET /\rx HTTP/1.1\r\nHost: x\r\n\r\n",
     [BAD]),
    ("NUL in a header", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x00b\r\n\r\n",
     [BAD]),
    ("NUL in the URL", b"GET /a\x00b HTTP/1.1\r\nHost: x\r\n\r\n", [BAD]),
    ("DEL in a header", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n",
     [BAD]),
    ("leading blank", b"GET / HTTP/1.1\r\n Host: x\r\n\r\n", [BAD]),
    ("HTTP/1.0 POST without length", b"POST /echo HTTP/1.0\r\nHost: x\r\n"
     b"\r\nabc", [BAD]),
    ("HEAD with a body", b"HEAD / HTTP/1.1\r\nHost: x\r\n"
     b"Content-Length: 5\r\n\r\nhello", [BAD]),
    ("Connection naming Host", b"GET / HTTP/1.1\r\nHost: x\r\n"
     b"Connection: Host\r\n\r\n", [BAD]),
]

# Well-framed sequences with the same second request: proof that the reader
# below sees a pipelined answer when there is one.
CONTROLS = [
    ("chunked body", P + TE + b"\r\n5\r\nhello\r\n0\r\n\r\n"),
    ("blanks after the chunk size", P + TE + b"\r\n5 \t\r\nhello\r\n0\r\n\r\n"),
    ("chunk extensions", P + TE +
     b"\r\n5;a=b\r\nhello\r\n3 ; x ; y=\"q\"\r\nabc\r\n0;z\r\n\r\n"),
    ("trailer fields", P + TE +
     b"\r\n3\r\nabc\r\n0\r\nX: y\r\nY-Z: 1, 2\r\n\r\n"),
    ("keep-alive, close-ish token", b"GET / HTTP/1.1\r\nHost: x\r\n"
     b"Connection: keep-alive, closed\r\n\r\n"),
    ("HTTP/1.1 chunked, keep-alive", b"POST /echo HTTP/1.1\r\nHost: x\r\n"
     b"Connection: keep-alive\r\n" + TE + b"\r\n0\r\n\r\n"),
]


def responses(data):
    """Splits what the server sent into status lines; bytes that are no
    response are reported as a status line of their own, so nothing hides
    in a body."""
    out, i = [], 0
    while i < len(data):
        e = data.find(b"\r\n\r\n", i)
        if not data.startswith(b"HTTP/1.1 ", i) or e < 0:
            out.append("junk %r" % data[i:i + 40])
            break
        head = data[i:e].decode("latin-1").split("\r\n")
        out.append(head[0][len("HTTP/1.1 "):])
        hdrs = {}
        for ln in head[1:]:
            k, _, v = ln.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        i = e + 4
        if "content-length" in hdrs:
            i += int(hdrs["content-length"])
        elif hdrs.get("transfer-encoding", "").lower() == "chunked":
            while True:
                e = data.find(b"\r\n", i)
                n = int(data[i:e], 16) if e > i else 0
                i = e + 2 + n + (2 if n else 0)
                if n == 0:
                    i += 2
                    break
    return out


def exchange(port, data):
    """Sends data in one write and reads until the server closes: (status
    lines, closed). A connection still open after a generous wait counts as
    not closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(data)
    got, closed = b"", True
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except ConnectionResetError:
        # Unread bytes behind a refused request make the close a reset.
        pass
    except socket.timeout:
        closed = False
    s.close()
    return responses(got), closed


def main():
    # Idle time-outs far beyond the wait above: a close is the server's
    # decision, never a time-out.
    d = Demo(["timeout_idle=120", "timeout_linger=120"])
    try:
        for what, data, want in ROWS:
            check_eq(what, exchange(d.http, data), (want, True))
            check_eq(what + ", then a pipelined request",
                     exchange(d.http, data + SMUGGLED), (want, True))
        for what, data in CONTROLS:
            check_eq("control: " + what, exchange(
                d.http, data + SMUGGLED + b"GET /close HTTP/1.1\r\n"
                b"Host: x\r\n\r\n"), ([OK, OK, OK], True))
        c = d.counters()
        check(c.get("MAIN.sess_fail", 0) == 0, "sess_fail")
    finally:
        d.close()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
