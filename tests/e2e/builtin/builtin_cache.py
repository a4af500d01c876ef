#!/usr/bin/env python3
# What the built-in program keeps, through the daemon (quorland -b) in front
# of a raw-socket origin: each row's response is fetched twice by a client
# that sends no header the response could vary on, and the origin counts
# the requests. A Vary with "*" anywhere in it is never reused; a response
# with no-cache is reused only after the origin was asked again, and when
# it has a validator that second request is conditional on it, and a 304
# to it serves the kept object; a response without a lifetime of its own
# (default_ttl 0) and with no-cache is revalidated too. Answers that forbid
# serving them stale (must-revalidate, proxy-revalidate, s-maxage) are
# revalidated once expired instead of served from grace. A non-error answer
# to an unsafe method makes the cache forget the target and the places on
# the same host its Location and Content-Location name, and a thousand such
# writes to URLs nothing is cached under leave no ban and no object head
# behind. A version being fetched when such a write is answered goes only
# to the requests that waited for it from before, and is not kept. A 304
# the cache cannot use (a merged head too large, another response's ETag)
# makes it ask once more without conditions and serve what that brings. A
# response whose Vary record no lookup can hold is delivered and not kept.
# The heads of a request and of its origin's response are logged once
# each.
import collections
import http.client
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import qsm_reader  # noqa: E402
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
    Row("no-cache without a lifetime, ETag", cc(b"no-cache", ETAG), 2, INM),
]

# (what, Cache-Control of an answer with ETag and a one-second lifetime,
# whether it may be served stale): each is fetched, left to expire, and
# fetched again while the origin has a new body.
STALE = [
    ("max-age alone", b"max-age=1", True),
    ("must-revalidate", b"max-age=1, must-revalidate", False),
    ("proxy-revalidate", b"max-age=1, Proxy-Revalidate", False),
    ("s-maxage", b"s-maxage=1", False),
    ("max-age with s-maxage", b"max-age=1, s-maxage=1", False),
]


def invalidation_rows(host):
    """(what, method, the origin's answer to it, paths it must make the
    cache forget, paths it must leave): each path is cached first."""
    def ans(status, *fields):
        return (b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\n" +
                b"".join(f + b"\r\n" for f in fields) + b"\r\n")
    here = ("http://" + host).encode()
    return [
        ("POST answered 200", "POST", ans(b"200 OK"), ["/u0"], []),
        ("POST answered 500", "POST", ans(b"500 Oops"), [], ["/u1"]),
        ("POST answered 404", "POST", ans(b"404 Not Found"), [], ["/u2"]),
        ("DELETE answered 204", "DELETE",
         b"HTTP/1.1 204 No Content\r\n\r\n", ["/u3"], []),
        ("PUT answered 201 with a Location path", "PUT",
         ans(b"201 Created", b"Location: /u4-new"), ["/u4", "/u4-new"], []),
        ("POST answered 303 with a Location on this host", "POST",
         ans(b"303 See Other", b"Location: " + here + b"/u5-next?a=b"),
         ["/u5", "/u5-next?a=b"], []),
        ("PATCH with a Content-Location on this host", "PATCH",
         ans(b"200 OK", b"Content-Location: " + here + b"/u6-cl"),
         ["/u6", "/u6-cl"], []),
        ("POST with Location and Content-Location on another host", "POST",
         ans(b"200 OK", b"Location: http://elsewhere.example/u7-a",
             b"Content-Location: //elsewhere.example/u7-b"),
         ["/u7"], ["/u7-a", "/u7-b"]),
        ("OPTIONS is safe", "OPTIONS", ans(b"200 OK"), [], ["/u8"]),
    ]

CONDITIONALS = ("if-none-match", "if-modified-since")


def get(addr, port, path, method="GET", headers=None):
    c = http.client.HTTPConnection(addr, port, timeout=120)
    try:
        c.request(method, path, body=b"x" if method != "GET" else None,
                  headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def kept_answer(*fields):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" +
            b"".join(f + b"\r\n" for f in fields) + b"\r\nhello")


def stale_rows(origin, addr, port):
    for i, (what, value, stale) in enumerate(STALE):
        fields = (b"Cache-Control: " + value, ETAG)
        origin.answers["/s%d" % i] = [
            kept_answer(*fields),
            b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" +
            b"".join(f + b"\r\n" for f in fields) + b"\r\nfresh"]
        u.check_eq(what + ": first GET", get(addr, port, "/s%d" % i),
                   (200, b"hello"))
    # Past the one-second lifetime of every row, well within the grace.
    time.sleep(2.5)
    for i, (what, value, stale) in enumerate(STALE):
        u.check_eq(what + ": GET once expired", get(addr, port, "/s%d" % i),
                   (200, b"hello" if stale else b"fresh"))
        if stale:
            continue
        seen = origin.requests("/s%d" % i)
        u.check_eq(what + ": requests at the origin", len(seen), 2)
        conds = [(k.lower(), v) for k, v in seen[-1]["headers"]
                 if k.lower() in CONDITIONALS]
        u.check_eq(what + ": the second is conditional", conds, [INM])


def h1_get(addr, port, path, header):
    c = http.client.HTTPConnection(addr, port, timeout=120)
    try:
        c.request("GET", path, headers=dict([header]))
        c.getresponse().read()
    finally:
        c.close()


def h2_get(addr, port, path, header):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "120",
                    "--http2-prior-knowledge", "-H", "%s: %s" % header,
                    "http://%s:%d%s" % (addr, port, path)], check=True)


def logged_once(origin, addr, port, d):
    """The request's head and the origin's response head are each in the
    log once, the request's after its ReqStart, over both protocols."""
    tags = {name: n for n, (name, _) in qsm_reader.load_tags().items()}
    for proto, client in (("HTTP/1.1", h1_get), ("HTTP/2", h2_get)):
        path = "/once-" + proto[-1]
        resp = "X-Once-Resp: " + proto
        origin.answers[path] = [kept_answer(resp.encode())]
        client(addr, port, path, ("x-once-req", proto))
        mine = [(tags["ReqStart"], None),
                (tags["ReqHeader"], "x-once-req: " + proto)]
        got = beresp = None
        end = time.monotonic() + 60
        while time.monotonic() < end:
            with qsm_reader.Instance(d) as inst:
                recs = [(r.tag, r.xid, r.text().decode("latin-1"))
                        for r in qsm_reader.read_log(inst)]
            # The client transaction that asked for the path, in its own
            # order.
            xid = [x for t, x, v in recs
                   if t == tags["ReqURL"] and v == path][:1]
            got = [(t, w) for t, x, v in recs for m, w in mine
                   if x in xid and t == m and
                   (w is None or w.lower() == v.lower())]
            beresp = sum(t == tags["BerespHeader"] and v == resp
                         for t, x, v in recs)
            if xid and beresp:
                break
            time.sleep(0.05)
        u.check_eq(proto + ": the request's head in the log", got, mine)
        u.check_eq(proto + ": the response's head in the log", beresp, 1)


# The longest request the client side admits, over each protocol, GET and
# POST, in front of an answer whose first read fills what the fetch has left
# of its workspace after copying the request (and signing its URL): served
# whole, never failed for want of backend workspace; one byte more is
# refused by the client side (431: the request line is whole). An HTTP/1 head may have http_req_size (32k)
# bytes; the HTTP/2 bound, on the decoded fields, is found by bisection.
REQ_SIZE = 32768
LONG_BODY = b"z" * 65536
LONG_ANSWER = (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=100\r\n"
               b"Content-Length: %d\r\n\r\n" % len(LONG_BODY) + LONG_BODY)


def whole(answer):
    """A status and body as (status, body length, whether the body is the
    origin's), short enough to print."""
    return answer[0], len(answer[1]), answer[1] == LONG_BODY


def h1_long(addr, port, method, path, extra, fill=b"a"):
    """(status, body) of a raw HTTP/1.1 request for path padded with a
    query of fill bytes so that its head has REQ_SIZE + extra bytes."""
    body = b"x" if method == "POST" else b""
    fields = b"Host: x\r\n" + (b"Content-Length: 1\r\n" if body else b"")
    fixed = len(method) + len(path) + len(b"  HTTP/1.1\r\n\r\n?") + \
        len(fields)
    n = REQ_SIZE + extra - fixed
    target = path + b"?" + (fill * n)[:n]
    head = method + b" " + target + b" HTTP/1.1\r\n" + fields + b"\r\n"
    assert len(head) == REQ_SIZE + extra
    s = socket.create_connection((addr, port), timeout=120)
    try:
        s.sendall(head + body)
        r = http.client.HTTPResponse(s)
        r.begin()
        return r.status, r.read()
    finally:
        s.close()


def h2_long(addr, port, method, path, n, out):
    """(status, body) of curl's HTTP/2 request for path padded with a query
    of n bytes; status 0 when the stream or connection was refused."""
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run(["curl", "-s", "--max-time", "120",
                        "--http2-prior-knowledge", "-o", out,
                        "-w", "%{http_code}"] +
                       (["-d", "x"] if method == "POST" else []) +
                       ["http://%s:%d%s?%s" % (addr, port, path, "a" * n)],
                       capture_output=True)
    if not os.path.exists(out):
        return int(p.stdout or 0), b""
    with open(out, "rb") as f:
        return int(p.stdout or 0), f.read()


def long_urls(origin, addr, port, tmp):
    for i, method in enumerate((b"GET", b"POST")):
        path = b"/long1-%d" % i
        for p in (path, path + b"-q"):
            origin.answers[p.decode()] = [LONG_ANSWER]
        u.check_eq("HTTP/1.1 %s, a %d-byte head" % (method.decode(),
                                                     REQ_SIZE),
                   whole(h1_long(addr, port, method, path, 0)),
                   (200, len(LONG_BODY), True))
        u.check_eq("HTTP/1.1 %s, one byte more" % method.decode(),
                   h1_long(addr, port, method, path, 1)[0], 431)
        # Quotes and backslashes, which the signed record escapes.
        u.check_eq("HTTP/1.1 %s, a %d-byte head of quotes and backslashes" %
                   (method.decode(), REQ_SIZE),
                   whole(h1_long(addr, port, method, path + b"-q", 0,
                                 b'"\\')), (200, len(LONG_BODY), True))

        path = "/long2-%d" % i
        origin.answers[path] = [LONG_ANSWER]
        out = os.path.join(tmp, "long-h2")
        lo, hi = 1000, 4 * REQ_SIZE
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if h2_long(addr, port, method.decode(), path, mid,
                       out)[0] in (0, 431):
                hi = mid
            else:
                lo = mid
        what = "HTTP/2 %s, the longest query admitted (%d bytes)" % (
            method.decode(), lo)
        u.check(lo < REQ_SIZE, what + ": within http_req_size")
        u.check_eq(what, whole(h2_long(addr, port, method.decode(), path,
                                       lo, out)),
                   (200, len(LONG_BODY), True))
        # A POST's body may be declined before curl has sent it.
        st = h2_long(addr, port, method.decode(), path, lo + 1, out)[0]
        u.check(st == 431 or (st == 0 and method == b"POST"),
                "HTTP/2 %s, one byte more: 431 (%d)" % (method.decode(), st))


def invalidation(origin, addr, port):
    for what, method, answer, gone, left in invalidation_rows(
            "%s:%d" % (addr, port)):
        target = (gone + left)[0]
        kept = kept_answer(b"Cache-Control: max-age=1000")
        for p in gone + left:
            # The origin knows paths without their query.
            origin.answers[p.split("?")[0]] = [kept]
            u.check_eq(what + ": GET " + p, get(addr, port, p),
                       (200, b"hello"))
        origin.answers[target] = [answer, kept]
        got = get(addr, port, target, method)
        u.check_eq(what + ": " + method, got[0], int(answer.split()[1]))
        for p in gone + left:
            u.check_eq(what + ": GET " + p + " again", get(addr, port, p),
                       (200, b"hello"))
            gets = [r for r in origin.requests(p.split("?")[0])
                    if r["line"].startswith("GET ")]
            u.check_eq(what + ": GETs of " + p + " at the origin",
                       len(gets), 2 if p in gone else 1)


def answer(status, fields, body=b""):
    return (b"HTTP/1.1 " + status + b"\r\n" +
            b"".join(f + b"\r\n" for f in fields) +
            (b"Content-Length: %d\r\n" % len(body)
             if not status.startswith(b"304") else b"") +
            b"\r\n" + body)


def many(name, n):
    return tuple(b"X-%s%d: v" % (name, k) for k in range(n))


# Revalidations of an expired object (no grace, kept to be revalidated)
# whose 304 the cache cannot use: it brings so many new fields as the kept
# object has that the merged head would not fit in what a delivery can
# unpack, or it names another response than the kept one. The request
# then goes once more without its conditions, and the client gets what
# that brings; a 304 the cache can use refreshes the kept object as ever.
# (what, fields of the kept 200, fields of the 304, the origin's answer to
# a third request, the client's answer, requests the origin sees, the
# FetchError logged or None).
LIFE = b"Cache-Control: max-age=1"
LONG = b"Cache-Control: max-age=1000"
REFETCHES = [
    ("304 whose merge has too many headers",
     (LIFE, b'ETag: "m"') + many(b"A", 28),
     (LIFE, b'ETag: "m"') + many(b"B", 28),
     answer(b"200 OK", (LONG, b'ETag: "m2"'), b"fresh"), (200, b"fresh"),
     3, "304 merge: too many headers"),
    ("304 with another strong ETag", (LIFE, b'ETag: "v1"'),
     (LIFE, b'ETag: "v2"'),
     answer(b"200 OK", (LONG, b'ETag: "v2"'), b"fresh"), (200, b"fresh"),
     3, "304 merge: ETag differs"),
    ("304 with another weak ETag", (LIFE, b'ETag: W/"v1"'),
     (LIFE, b'ETag: W/"v2"'),
     answer(b"200 OK", (LONG, b'ETag: W/"v2"'), b"fresh"), (200, b"fresh"),
     3, "304 merge: ETag differs"),
    ("304 with an ETag, the kept one validated by its date",
     (LIFE, b"Last-Modified: " + IMS[1].encode()),
     (LIFE, b'ETag: "v2"'),
     answer(b"200 OK", (LONG, b'ETag: "v2"'), b"fresh"), (200, b"fresh"),
     3, "304 merge: ETag differs"),
    ("the request without conditions answered 304 again",
     (LIFE, b'ETag: "m"') + many(b"A", 28),
     (LIFE, b'ETag: "m"') + many(b"B", 28),
     answer(b"304 Not Modified", (LIFE, b'ETag: "m"')),
     (503, None), 3, "304 merge: too many headers"),
    ("the request without conditions answered 304 again, ETag",
     (LIFE, b'ETag: "v1"'), (LIFE, b'ETag: "v2"'),
     answer(b"304 Not Modified", (LIFE, b'ETag: "v2"')),
     (503, None), 3, "304 merge: ETag differs"),
    ("304 with the kept ETag", (LIFE, b'ETag: "v1"'),
     (LONG, b'ETag: "v1"'), None, (200, b"hello"), 2, None),
    ("304 with the kept ETag made weak", (LIFE, b'ETag: "v1"'),
     (LONG, b'ETag: W/"v1"'), None, (200, b"hello"), 2, None),
    ("304 without an ETag", (LIFE, b'ETag: "v1"'), (LONG,), None,
     (200, b"hello"), 2, None),
]


def invalidation_state(tmp):
    """Writes to many URLs nothing is cached under leave nothing behind:
    no ban, no object head put into the hash, so the cost of the next write
    does not grow with them; an older object nobody asks for meanwhile
    stays cached."""
    del tmp
    origin = u.RawOrigin()
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % origin.port)
    try:
        kept = kept_answer(b"Cache-Control: max-age=1000")
        for p in ("/older", "/target"):
            origin.answers[p] = [kept]
            u.check_eq("GET " + p, get(addr, port, p), (200, b"hello"))
        c0 = qd.counters(d)
        # Each answered 200, each a URL of its own (the origin answers
        # whatever the query).
        origin.answers["/w"] = [
            b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]
        statuses = collections.Counter()
        c = http.client.HTTPConnection(addr, port, timeout=120)
        try:
            for i in range(1000):
                c.request("POST", "/w?%d" % i, body=b"x")
                r = c.getresponse()
                r.read()
                statuses[r.status] += 1
        finally:
            c.close()
        u.check_eq("answers to 1000 POSTs", dict(statuses), {200: 1000})
        # Counted as they happen, not summed from the workers later.
        names = ("MAIN.bans", "MAIN.bans_added", "MAIN.hcb_insert")
        u.check_eq("bans, bans added and heads put into the hash after "
                   "1000 writes", [qd.counters(d)[k] for k in names],
                   [c0[k] for k in names])
        u.check_eq("GET /older after the writes", get(addr, port, "/older"),
                   (200, b"hello"))
        u.check_eq("GETs of /older at the origin",
                   len(origin.requests("/older")), 1)
        # The writes still reach what is cached, every variant of it.
        origin.answers["/target"] = [
            b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kept]
        u.check_eq("POST /target", get(addr, port, "/target", "POST")[0],
                   200)
        u.check_eq("GET /target after it", get(addr, port, "/target"),
                   (200, b"hello"))
        u.check_eq("GETs of /target at the origin",
                   len([r for r in origin.requests("/target")
                        if r["line"].startswith("GET ")]), 2)
        origin.answers["/variants"] = [kept_answer(
            b"Cache-Control: max-age=1000", b"Vary: X-V")]
        for rnd in (1, 2):
            for v in ("a", "b"):
                h1_get(addr, port, "/variants", ("X-V", v))
            if rnd == 1:
                origin.answers["/variants"].insert(
                    0, b"HTTP/1.1 204 No Content\r\n\r\n")
                u.check_eq("DELETE /variants",
                           get(addr, port, "/variants", "DELETE")[0], 204)
        u.check_eq("GETs of two variants, then of both again after a "
                   "DELETE", [r["line"].split()[0] for r in
                              origin.requests("/variants")],
                   ["GET", "GET", "DELETE", "GET", "GET"])
    finally:
        qd.stop(d)
        origin.stop()


def refetch_rows(tmp):
    del tmp
    origin = u.RawOrigin()
    addr, port, d = qd.launch(["-p", "default_keep=3600",
                               "-p", "default_grace=0"],
                              b_arg="127.0.0.1:%d" % origin.port)
    try:
        for i, (what, f200, f304, third, want, n, err) in enumerate(
                REFETCHES):
            path = "/refetch%d" % i
            origin.answers[path] = [
                answer(b"200 OK", f200, b"hello"),
                answer(b"304 Not Modified", f304)] + \
                ([third] if third is not None else [])
            u.check_eq(what + ": first GET", get(addr, port, path),
                       (200, b"hello"))
            # Once the second expired, a GET revalidates it (a generous
            # cap on the wait, not a measure).
            got = []
            ok = u.wait_for(lambda: got.append(get(addr, port, path)) or
                            len(origin.requests(path)) >= 2, 120)
            u.check(ok, what + ": the kept object revalidated")
            seen = origin.requests(path)
            u.check_eq(what + ": requests at the origin", len(seen), n)
            u.check_eq(what + ": the answer to it",
                       got[-1] if want[1] is not None else got[-1][0],
                       want if want[1] is not None else want[0])
            conds = [[(k.lower(), v) for k, v in r["headers"]
                      if k.lower() in CONDITIONALS] for r in seen]
            u.check(len(conds) > 1 and conds[1] != [],
                    what + ": the second is conditional")
            if n > 2:
                u.check_eq(what + ": the third's conditional fields",
                           conds[2] if len(conds) > 2 else None, [])
            if err is not None:
                u.check(qd.wait_for_log(d, "FetchError", err),
                        what + ": the reason logged")
            if want == (200, b"fresh"):
                # What came is kept, and nothing more is asked.
                u.check_eq(what + ": the GET after",
                           get(addr, port, path), want)
                u.check_eq(what + ": requests at the origin after",
                           len(origin.requests(path)), n)
    finally:
        qd.stop(d)
        origin.stop()


class WriteOrigin(u.RawOrigin):
    """An origin whose GET of a path answers the path's version as it was
    when the request came in ("v1", "v2", ...), and whose POST of it bumps
    the version and answers 200 at once. The GET of a path numbered n
    (from 1) that hold(path, n) named is held once read: the origin sets
    the first event hold() returned and answers once the second is set.
    `fields[path]` lists the extra fields of the path's answers in turn
    (the last one for all that follow)."""

    def __init__(self):
        self.version = collections.defaultdict(lambda: 1)
        self.gets = collections.Counter()
        self.held = {}
        self.fields = {}
        super().__init__()

    def hold(self, path, n):
        """(arrived, release): made here, before the request can come."""
        with self.lock:
            self.held[(path, n)] = (threading.Event(), threading.Event())
            return self.held[(path, n)]

    def _answer(self, req):
        method, target = req["line"].split(" ")[:2]
        path = target.split("?")[0]
        with self.lock:
            if method != "GET":
                self.version[path] += 1
                return b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
            self.gets[path] += 1
            n = self.gets[path]
            body = b"v%d" % self.version[path]
            f = self.fields.get(path, [(b"Cache-Control: max-age=3600",)])
            f = f.pop(0) if len(f) > 1 else f[0]
            hold = self.held.get((path, n))
        if hold is not None:
            hold[0].set()
            hold[1].wait(120)
        return (b"HTTP/1.1 200 OK\r\n" + b"".join(x + b"\r\n" for x in f) +
                b"Content-Length: %d\r\n\r\n" % len(body) + body)


class Client(threading.Thread):
    """A GET in a thread of its own: `got` is (status, body) once done."""

    def __init__(self, addr, port, path):
        super().__init__(daemon=True)
        self.args = (addr, port, path)
        self.got = None
        self.start()

    def run(self):
        try:
            self.got = get(*self.args)
        except OSError as e:
            self.got = ("error", str(e))


def write_while_fetched(tmp):
    """A write answered 2xx while a version of its target is being fetched
    (a miss, or a background refresh in grace): requests that waited for
    that version before the write get it, a request after the write's
    answer fetches anew and gets the new version, and the old version is
    not kept once its fetch ends (the log's ExpKill record says so, and to
    how many waiting requests it went). Events, not sleeps: the origin
    holds the old fetch until the request after the write has reached it
    (for at most a generous while when it never does); the fetch after the
    write is held too until the old one has been answered, so that the
    requests waiting from before the write can only get the old one, or
    else is answered at once, so that the old one is published last."""
    del tmp
    origin = WriteOrigin()
    addr, port, d = qd.launch(["-p", "default_grace=3600",
                               "-p", "qsl_mask=+ExpKill"],
                              b_arg="127.0.0.1:%d" % origin.port)

    def written():
        return [t for t in qd.log_texts(d, "ExpKill")
                if t.startswith("HSH_Written ")]
    try:
        # A background fetch is refused while the pools have too few
        # idle threads, as they do until they are bred.
        bred, n, want = qd.pools_bred(d)
        u.check(bred, "the pools bred (%d of %d threads)" % (n, want))
        for what, path, grace in (
                ("a miss being fetched", "/slow/m", False),
                ("a background refresh in grace", "/slow/g", True)):
            old = 1
            if grace:
                # Fresh for a second, then in grace for an hour: a GET
                # after that second is a grace hit and refreshes it.
                origin.fields[path] = [(b"Cache-Control: max-age=1",),
                                       (b"Cache-Control: max-age=3600",)]
                u.check_eq(what + ": first GET", get(addr, port, path),
                           (200, b"v1"))
                # Its lifetime began before the answer came back.
                time.sleep(1.5)
                old += 1
            arrived, release = origin.hold(path, old)
            if not grace:
                release_new = origin.hold(path, old + 1)[1]
            sleep0 = qd.counters(d)["MAIN.busy_sleep"]
            written0 = len(written())
            first = Client(addr, port, path)
            u.check(arrived.wait(60),
                    what + ": the old fetch reached the origin")
            if grace:
                first.join(60)
                u.check_eq(what + ": the grace hit", first.got,
                           (200, b"v1"))
            waiter = None
            if not grace:
                # One more request before the write, parked behind the
                # fetch.
                waiter = Client(addr, port, path)
                u.check(u.wait_for(lambda: qd.counters(d)[
                    "MAIN.busy_sleep"] > sleep0, 60),
                    what + ": a request waits for the fetch")
            u.check_eq(what + ": POST", get(addr, port, path, "POST"),
                       (200, b""))
            after = Client(addr, port, path)
            # Fixed, the request after the write is a fetch of its own;
            # otherwise it waits for the old fetch.
            anew = u.wait_for(lambda: origin.gets[path] > old, 10)
            u.check(anew, what + ": the GET after the write asks the "
                    "origin anew")
            release.set()
            if not grace:
                for c in (first, waiter):
                    c.join(120)
                u.check_eq(what + ": the GET that began it", first.got,
                           (200, b"v1"))
                u.check_eq(what + ": the GET waiting before the write",
                           waiter.got, (200, b"v1"))
                release_new.set()
            after.join(120)
            u.check_eq(what + ": the GET after the write", after.got,
                       (200, b"v2"))
            u.check_eq(what + ": a GET once both fetches ended",
                       get(addr, port, path), (200, b"v2"))
            u.check_eq(what + ": GETs at the origin", origin.gets[path],
                       old + 1)
            # The old version went to the one waiting request, or to
            # none (a background refresh), and was dropped.
            u.wait_for(lambda: len(written()) > written0, 10)
            u.check_eq(what + ": the old version dropped",
                       [t.split()[-1] for t in written()[written0:]],
                       ["w=0" if grace else "w=1"])
    finally:
        for _, rel in list(origin.held.values()):
            rel.set()
        qd.stop(d)
        origin.stop()


def vary_too_large(tmp):
    """A response whose Vary record no lookup can hold (X-A named 30 times,
    a 4,000-byte X-A: about 120 KB against a 96 KB client workspace) is
    delivered and not kept, and the log says why: identical requests do
    not each add one more copy of it."""
    del tmp
    origin = u.RawOrigin()
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % origin.port)
    try:
        path = "/vary-large"
        origin.answers[path] = [kept_answer(
            b"Cache-Control: max-age=3600",
            b"Vary: " + b", ".join([b"X-A"] * 30))]
        c0 = qd.counters(d)
        value = "a" * 4000
        for n in (1, 2, 3):
            u.check_eq("large Vary record: GET %d" % n,
                       get(addr, port, path, headers={"X-A": value}),
                       (200, b"hello"))
        u.check_eq("large Vary record: requests at the origin",
                   len(origin.requests(path)), 3)
        def reason():
            return [t for t in qd.log_texts(d, "Error") if t.startswith(
                "Vary record of 120243 bytes does not fit the ") and
                t.endswith(" bytes a lookup has for it: delivered, not "
                           "kept")]
        u.check(u.wait_for(reason, 10),
                "large Vary record: the reason logged")
        # What is left stored of it, once expiry has had its turn: none
        # (a copy per request before).
        left = u.wait_for(lambda: qd.counters(d)["MAIN.n_object"] -
                          c0["MAIN.n_object"] <= 0, 10)
        u.check(left, "large Vary record: objects stored (%d)" %
                (qd.counters(d)["MAIN.n_object"] - c0["MAIN.n_object"]))
        u.check_eq("large Vary record: hits",
                   qd.counters(d)["MAIN.cache_hit"] - c0["MAIN.cache_hit"],
                   0)
    finally:
        qd.stop(d)
        origin.stop()


def table(tmp):
    origin = u.RawOrigin()
    # Without a default lifetime, and with a grace long enough that an
    # expired answer would surely be served from it.
    addr, port, d = qd.launch(
        ["-p", "default_ttl=0", "-p", "default_grace=3600",
         "-p", "feature=+http2"],
        b_arg="127.0.0.1:%d" % origin.port)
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
        stale_rows(origin, addr, port)
        logged_once(origin, addr, port, d)
        invalidation(origin, addr, port)
        long_urls(origin, addr, port, tmp)
    finally:
        qd.stop(d)
        origin.stop()


def main():
    return u.in_tmp("builtin-cache-", table, refetch_rows,
                    invalidation_state, write_while_fetched,
                    vary_too_large)


if __name__ == "__main__":
    sys.exit(main())
