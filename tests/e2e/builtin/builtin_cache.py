#!/usr/bin/env python3
# What the built-in program keeps, through the daemon (quorland -b) in front
# of a raw-socket origin: each row's response is fetched twice by a client
# that sends no header the response could vary on, and the origin counts
# the requests. A Vary with "*" anywhere in it is never reused; a response
# with no-cache is reused only after the origin was asked again, and when
# it has a validator that second request is conditional on it, and a 304
# to it serves the kept object.
import collections
import http.client
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

Row = collections.namedtuple("Row", "what fields origin cond second")
# second: the origin's answer to the second request, when not the first's.
Row.__new__.__defaults__ = (None,)

ETAG = b'ETag: "v1"'
INM = ("if-none-match", '"v1"')
IMS = ("if-modified-since", "Sat, 12 Dec 2026 10:00:00 GMT")
NOT_MODIFIED = b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n\r\n'


def cc(value, *more):
    return (b"Cache-Control: " + value,) + more


ROWS = [
    # (fields of the response besides its length, requests the origin
    # sees for two GETs, the conditional field on the second or None)
    Row("Vary: Foo", (b"Cache-Control: max-age=100", b"Vary: Foo"), 1,
        None),
    Row("Vary: *", (b"Cache-Control: max-age=100", b"Vary: *"), 2, None),
    Row("Vary: *, Foo", (b"Cache-Control: max-age=100", b"Vary: *, Foo"), 2,
        None),
    Row("Vary: Foo, *", (b"Cache-Control: max-age=100", b"Vary: Foo, *"), 2,
        None),
    Row("Vary: *, *", (b"Cache-Control: max-age=100", b"Vary: *, *"), 2,
        None),
    Row("Vary: , *", (b"Cache-Control: max-age=100", b"Vary: , *"), 2, None),
    Row("Vary: Foo and Vary: * on two lines",
        (b"Cache-Control: max-age=100", b"Vary: Foo", b"Vary: *"), 2, None),
    Row("max-age with a validator", cc(b"max-age=10000", ETAG), 1, None),
    Row("no-cache-ish token", cc(b"max-age=10000, no-cachex", ETAG), 1,
        None),
    Row("max-age, no-cache, ETag", cc(b"max-age=10000, no-cache", ETAG), 2,
        INM),
    Row("NO-CACHE, max-age, ETag", cc(b"NO-CACHE, max-age=10000", ETAG), 2,
        INM),
    Row("qualified no-cache, ETag",
        cc(b'no-cache="Set-Cookie", max-age=10000', ETAG), 2, INM),
    Row("no-cache on its own line, ETag",
        cc(b"max-age=10000", b"Cache-Control: no-cache", ETAG), 2, INM),
    Row("no-cache with Last-Modified",
        cc(b"max-age=10000, no-cache",
           b"Last-Modified: " + IMS[1].encode()), 2, IMS),
    Row("no-cache, ETag, the second answered 304",
        cc(b"max-age=10000, no-cache", ETAG), 2, INM, NOT_MODIFIED),
    Row("no-cache without a validator", cc(b"max-age=10000, no-cache"), 2,
        None),
    Row("no-cache and no-store, ETag",
        cc(b"max-age=10000, no-cache, no-store", ETAG), 2, None),
    Row("no-cache and private, ETag",
        cc(b"private, no-cache, max-age=10000", ETAG), 2, None),
    Row("no-cache and Set-Cookie, ETag",
        cc(b"max-age=10000, no-cache", ETAG, b"Set-Cookie: a=b"), 2, None),
]

CONDITIONALS = ("if-none-match", "if-modified-since")


def get(addr, port, path):
    c = http.client.HTTPConnection(addr, port, timeout=120)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


# A revalidation whose 304 brings as many new fields as the kept object
# has: merged, the head would not fit in what a delivery can unpack. The
# refetch fails (logged), and the kept object serves on in its grace;
# (fields of the 200, fields of the 304).
MERGES = [
    (50, 50),
]


def merge_overflow(tmp):
    del tmp
    origin = u.RawOrigin()
    addr, port, d = qd.launch(["-p", "default_keep=3600"],
                              b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, (n200, n304) in enumerate(MERGES):
            what = "304 merge of %d and %d fields" % (n200, n304)
            path = "/merge%d" % i
            origin.answers[path] = [
                b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                b'ETag: "m"\r\nCache-Control: max-age=1\r\n' +
                b"".join(b"X-A%d: a\r\n" % k for k in range(n200)) +
                b"\r\nhello",
                b'HTTP/1.1 304 Not Modified\r\nETag: "m"\r\n'
                b"Cache-Control: max-age=1\r\n" +
                b"".join(b"X-B%d: b\r\n" % k for k in range(n304)) +
                b"\r\n"]
            u.check_eq(what + ": first GET", get(addr, port, path),
                       (200, b"hello"))
            # Once the second expired, a hit starts the conditional
            # refetch (a generous cap on the wait, not a measure).
            got = []
            ok = u.wait_for(lambda: got.append(get(addr, port, path)) or
                            len(origin.requests(path)) >= 2, 120)
            u.check(ok, what + ": conditional refetch made")
            u.check(qd.wait_for_log(d, "FetchError",
                                    "304 merge: too many headers"),
                    what + ": the failed merge is logged")
            for n in range(3):
                got.append(get(addr, port, path))
            u.check_eq(what + ": every answer the kept object",
                       set(got), {(200, b"hello")})
    finally:
        qd.stop(d)
        origin.stop()


def table(tmp):
    del tmp
    origin = u.RawOrigin()
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, row in enumerate(ROWS):
            path = "/c%d" % i
            answer = (
                b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" +
                b"".join(f + b"\r\n" for f in row.fields) + b"\r\nhello")
            origin.answers[path] = [answer, row.second or answer]
            for n in (1, 2):
                u.check_eq("%s: GET %d" % (row.what, n),
                           get(addr, port, path), (200, b"hello"))
            seen = origin.requests(path)
            u.check_eq(row.what + ": requests at the origin", len(seen),
                       row.origin)
            if len(seen) < 2:
                continue
            conds = [(k.lower(), v) for k, v in seen[1]["headers"]
                     if k.lower() in CONDITIONALS]
            u.check_eq(row.what + ": conditional fields of the second",
                       conds, [row.cond] if row.cond else [])
    finally:
        qd.stop(d)
        origin.stop()


def main():
    return u.in_tmp("builtin-cache-", table, merge_overflow)


if __name__ == "__main__":
    sys.exit(main())
