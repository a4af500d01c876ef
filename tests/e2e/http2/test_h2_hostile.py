#!/usr/bin/python3
# HTTP/2 clients that attack: each row of the table sends its frames to
# h1demo and reads what comes back until the frame it expects (GOAWAY,
# RST_STREAM or a PING answer, with its code); after every row another
# client is still served.
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_h2_live import Demo, curl  # noqa: E402
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from e2e_util import check, finish  # noqa: E402


def ping():
    return w.raw(6, 0, 0, b"p" * 8)


def rapid_reset(c, n):
    for i in range(n):
        sid = 2 * i + 1
        c.send(w.headers(sid, w.request(c.enc, "/sum", "POST")),
               w.rst(sid, 8))


def cont_flood(c):
    c.send(w.headers(1, w.request(c.enc, "/"), ()))
    fields = b"\x00\x01a\x01b" * 3276
    try:
        for _ in range(1000):
            c.send(w.continuation(1, fields, end=False))
    except (BrokenPipeError, ConnectionResetError):
        pass


def be32(v):
    return v.to_bytes(4, "big")


def hpack_bomb(c):
    # One 4000-byte field put in the table, then named 12000 times.
    v = 4000
    field = (b"\x40\x01x\x7f" + bytes([(v - 127) & 0x7f | 0x80,
                                       (v - 127) >> 7]) + b"a" * v)
    c.send(w.headers(1, w.request(c.enc, "/") + field + b"\xbe" * 12000,
                     (w.END_HEADERS, w.END_STREAM)))


def post(c, sid=1):
    return w.headers(sid, w.request(c.enc, "/sum", "POST"))


def stream_flood(c):
    for i in range(101):
        c.send(w.headers(2 * i + 1, w.request(c.enc, "/sum", "POST")))


# (what, parameters, frames to send (a function of the connection), the
#  frame type looked for, its error code or None)
ROWS = [
    ("rapid reset, 101 streams", [],
     lambda c: rapid_reset(c, 101), hf.GoAwayFrame, 11),
    ("rapid reset switched off, 300 streams", ["h2_rapid_reset_limit=0"],
     lambda c: (rapid_reset(c, 300), c.send(ping())), hf.PingFrame, None),
    ("CONTINUATION flood", [], cont_flood, hf.GoAwayFrame, 11),
    ("table size update above ours", [],
     lambda c: c.send(w.headers(1, b"\x3f\xe1\x3f" + w.request(c.enc, "/"),
                                (w.END_HEADERS, w.END_STREAM))),
     hf.GoAwayFrame, 9),
    ("PRIORITY flood", [],
     lambda c: c.send(b"".join(w.raw(2, 0, 1, b"12345")
                               for _ in range(10000)) + ping()),
     hf.PingFrame, None),
    ("initial window 2^31", [],
     lambda c: c.send(w.raw(4, 0, 0, b"\x00\x04\x80\x00\x00\x00")),
     hf.GoAwayFrame, 3),
    ("WINDOW_UPDATE 0 on a stream", [],
     lambda c: c.send(w.headers(1, w.request(c.enc, "/sum", "POST")),
                      w.raw(8, 0, 1, b"\x00\x00\x00\x00")),
     hf.RstStreamFrame, 1),
    ("HEADERS on stream 0", [],
     lambda c: c.send(w.raw(1, 5, 0, w.request(c.enc, "/"))),
     hf.GoAwayFrame, 1),
    ("id not above the highest", [],
     lambda c: c.send(w.headers(5, w.request(c.enc, "/")),
                      w.headers(3, w.request(c.enc, "/"))),
     hf.GoAwayFrame, 1),
    ("DATA on an idle stream", [],
     lambda c: c.send(w.raw(0, 0, 7, b"x")), hf.GoAwayFrame, 1),
    ("101 concurrent streams", [], stream_flood, hf.RstStreamFrame, 7),
    ("HPACK bomb", [], hpack_bomb, hf.GoAwayFrame, 11),
    ("connection window past 2^31-1", [],
     lambda c: c.send(w.raw(8, 0, 0, be32(0x7fffffff))), hf.GoAwayFrame, 3),
    ("stream window past 2^31-1", [],
     lambda c: c.send(post(c), w.raw(8, 0, 1, be32(0x7fffffff))),
     hf.RstStreamFrame, 3),
    ("even stream id", [],
     lambda c: c.send(w.headers(2, w.request(c.enc, "/"),
                                (w.END_HEADERS, w.END_STREAM))),
     hf.GoAwayFrame, 1),
    ("client PUSH_PROMISE", [],
     lambda c: c.send(w.raw(5, 4, 1, be32(2) + w.request(c.enc, "/"))),
     hf.GoAwayFrame, 1),
    ("DATA on stream 0", [],
     lambda c: c.send(w.raw(0, 0, 0, b"x")), hf.GoAwayFrame, 1),
    ("empty DATA flood", [],
     lambda c: c.send(post(c), b"".join(w.raw(0, 0, 1, b"")
                                        for _ in range(10000)), ping()),
     hf.PingFrame, None),
    ("slow headers", ["timeout_idle=1"],
     lambda c: c.send(w.headers(1, w.request(c.enc, "/"), ())),
     hf.GoAwayFrame, 0),
]


def main():
    for what, params, send, ftype, code in ROWS:
        d = Demo(params)
        try:
            c = w.Conn(d.http)
            c.send(w.settings())
            try:
                send(c)
            except (BrokenPipeError, ConnectionResetError):
                pass
            got = None
            while True:
                try:
                    f = c.frame()
                except ConnectionResetError:
                    f = None
                if f is None or isinstance(f, ftype):
                    got = f
                    break
            ok = got is not None
            if ok and code is not None:
                ok = got.error_code == code
            check(ok, "%s: %s%s (got %s)" % (
                what, ftype.__name__,
                "" if code is None else " code %d" % code,
                got if got is None else w.show(got)))
            check(curl("--http2-prior-knowledge", d.url + "/") ==
                  b"hello\n", "%s: another client is served" % what)
            c.close()
        finally:
            d.close()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
