#!/usr/bin/python3
# HTTP/2 uploads that wait for a task, at the daemon's defaults: what each
# costs the worker while it waits (no request of its own: the requests in
# use and the resident memory against the uploads that wait), that one
# which gets its task reaches the origin with its fields and its body byte
# for byte and logs one whole transaction, and that resets, time-outs and
# closes that come as a waiting upload's task starts leave nothing behind.
import hashlib
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2_clients  # noqa: E402
import h2_wire as w  # noqa: E402
from hyperframe import frame as hf  # noqa: E402
from e2e_util import RawOrigin, check, finish, wait_for  # noqa: E402
import qd  # noqa: E402
import qsm_reader as q  # noqa: E402

WAIT = 60.0
STREAMS = 100
SANITIZE = os.environ.get("QUORLAN_SANITIZE")


class Origin(RawOrigin):
    """"hello" for everything; a POST answered once read whole."""

    def _answer(self, req):
        return (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")


def launch(origin, *params):
    extra = ["-p", "feature=+http2", "-p", "timeout_idle=3600"]
    for p in params:
        extra += ["-p", p]
    _, port, d = qd.launch(extra, b_arg="127.0.0.1:%d" % origin.port)
    return port, d


def counters(d):
    return qd.counters(d) or {}


def reqs_live(d):
    """The requests the worker's pools have handed out and not had back."""
    return sum(v for k, v in counters(d).items()
               if k.startswith("MEMPOOL.req") and k.endswith(".live"))


def backend_conns(d):
    """The origin connections the worker's fetches use now."""
    return sum(v for k, v in counters(d).items()
               if k.startswith("QBE.") and k.endswith(".conn"))


def answered(port):
    """Whether a new client's GET is answered."""
    c = w.Conn(port, tmo=WAIT)
    try:
        c.send(w.settings(), w.headers(1, w.request(c.enc, "/get"),
                                       (w.END_HEADERS, w.END_STREAM)))
        hdrs, body = c.response(1)
        return dict(hdrs).get(":status") == "200" and body == b"hello"
    finally:
        c.close()


def given_back(d, rings):
    """Whether every request, ring (rings: the Transient allocations
    before) and held byte is back, and what is still out."""
    c = counters(d)
    out = (reqs_live(d), c.get("SMA.Transient.g_alloc"),
           c.get("MAIN.h2_rx_held"))
    return out == (0, rings, 0), "%d requests, %r rings, %r held" % out


def rss(d):
    with open("/proc/%d/status" % qd.worker_pid(d)) as f:
        for ln in f:
            if ln.startswith("VmRSS:"):
                return int(ln.split()[1]) << 10
    raise KeyError("VmRSS")


def stalled(port, n=STREAMS):
    """A connection of n POSTs that each send a byte of a body that never
    ends, taken in (the PING behind them answered)."""
    c = w.Conn(port, tmo=WAIT)
    c.send(w.settings())
    for i in range(n):
        sid = 2 * i + 1
        c.send(w.headers(sid, w.request(c.enc, "/up/%d" % sid, "POST")),
               w.data(sid, b"x"))
    c.send(w.raw(6, 0, 0, b"waiting!"))
    seen = []
    try:
        c.until(lambda f: seen.append(f) or isinstance(f, hf.PingFrame))
    except (TimeoutError, socket.timeout):
        pass
    check(any(isinstance(f, hf.PingFrame) for f in seen),
          "a connection of %d stalled uploads taken in" % n)
    return c


def test_waiting_cost():
    """30 connections of 100 uploads that each sent a byte: one upload a
    connection has its task (h2_max_stream_tasks), the other 99 wait. They
    hold no request: the requests in use are the connections' own and
    their tasks', and the resident memory grew by well under a request's
    pages (some 17 KB) for each upload that waits. Once the connections
    close, every request, ring and held byte is given back."""
    k = 30
    what = "%d connections of %d stalled uploads" % (k, STREAMS)
    origin = Origin()
    port, d = launch(origin)
    conns = []
    try:
        qd.pools_bred(d)
        # a connection and an upload served first, so that what the first
        # ones cost the worker is not counted against those that wait
        c = stalled(port, 2)
        c.close()
        check(wait_for(lambda: reqs_live(d) == 0, WAIT),
              "%s: no request in use before (%d)" % (what, reqs_live(d)))
        rings = counters(d).get("SMA.Transient.g_alloc", 0)
        before = rss(d)
        for _ in range(k):
            conns.append(stalled(port))
        # the session's own request and its upload's with a task
        live = reqs_live(d)
        check(live <= 2 * k + 4, "%s: %d requests in use (at most %d: "
              "none for an upload that waits)" % (what, live, 2 * k + 4))
        grown = (rss(d) - before) / (k * (STREAMS - 1))
        print("%s: %d requests in use, resident memory %.1f KB more an "
              "upload that waits" % (what, live, grown / 1024.0))
        # (a sanitizer build's allocator pads and keeps every block)
        if not SANITIZE:
            check(grown < 8 << 10, "%s: %.1f KB more an upload that waits "
                  "(under 8 KB)" % (what, grown / 1024.0))
        for c in conns:
            c.close()
        conns = []
        check(wait_for(lambda: given_back(d, rings)[0], WAIT),
              "%s: every request, ring and held byte back after the close "
              "(%s)" % (what, given_back(d, rings)[1]))
    finally:
        for c in conns:
            c.close()
        qd.stop(d)
        origin.stop()


def transactions(d):
    """Each client transaction's records in the order they were logged:
    {ident: [(tag name, text), ...]}."""
    names = {n: name for n, (name, _) in q.load_tags().items()}
    out = {}
    with q.Instance(d) as inst:
        for r in q.read_log(inst):
            if r.kind != "c":
                continue
            out.setdefault(r.ident, []).append(
                (names.get(r.tag), r.text().decode("latin-1")))
    return out


def of_url(txs, url):
    return [t for t in txs.values() if ("ReqURL", url) in t]


def of_acct(tx):
    return [int(x) for x in dict(tx).get("ReqAcct", "").split()]


def test_waited_whole():
    """An upload that waits behind one with the connection's task, with
    fields of its own and a cookie in two crumbs, and part of its body sent
    while it waits: once the first ends, it gets its task, its body is sent
    on, and the origin reads its fields and its body byte for byte. Its
    log transaction is one and whole: begun when its head came, its head
    logged once its task took it, the program's recv called once, ReqAcct
    with its bytes, End last. One reset while it waits ends its
    transaction too: begun, counted, ended, never run."""
    what = "an upload that waited"
    origin = Origin()
    port, d = launch(origin)
    try:
        c = h2_clients.Client(port, tmo=WAIT)
        hold = c.request("/hold", "POST", b"hh")
        c.st[hold].out = b"hh"
        c.send_some(hold, 1)
        check(c.run(lambda: backend_conns(d) >= 1),
              "%s: the first upload's fetch begun" % what)
        body = os.urandom(300 << 10)
        sid = c.c.get_next_available_stream_id()
        c.st[sid] = h2_clients.Stream()
        c.c.send_headers(sid, [
            (b":method", b"POST"), (b":scheme", b"http"),
            (b":authority", b"localhost"), (b":path", b"/waited"),
            (b"x-marker", b"w-1234"), (b"cookie", b"a=1"),
            (b"content-length", b"%d" % len(body)), (b"cookie", b"b=2")])
        c.st[sid].out = body
        gone = c.request("/gone", "POST", b"gg")
        c.st[gone].out = b"gg"
        c.send_some(gone, 1)
        # what its first window lets go, before it has a task
        first = c.send_some(sid)
        c.flush()
        check(c.run(lambda: c.window(sid) == 0 or c.st[sid].reset
                    is not None) and first > 0,
              "%s: %d bytes sent while it waits (%s)" % (what, first,
                                                          c.show(sid)))
        c.c.reset_stream(gone)
        c.flush()
        check(not origin.requests("/waited"),
              "%s: not at the origin while it waits" % what)
        c.send_some(hold)
        h2_clients.run_sending(
            c, lambda: c.st[sid].ended or c.st[sid].reset is not None,
            h2_clients.Sender(c, [sid]))
        check(c.ok(hold, b"hello") and c.ok(sid, b"hello"),
              "%s: both answered (%s, %s)" % (what, c.show(hold),
                                              c.show(sid)))
        c.close()
        got = origin.requests("/waited")
        check(len(got) == 1, "%s: at the origin once (%d)" %
              (what, len(got)))
        r = got[0]
        hdrs = {k.lower(): v for k, v in r["headers"]}
        check(hdrs.get("x-marker") == "w-1234" and
              hdrs.get("cookie") == "a=1; b=2",
              "%s: its fields at the origin (%r)" % (what, hdrs))
        check(h2_clients.at_origin(origin, "/waited") == body,
              "%s: its body byte for byte at the origin (%s)" % (
                  what, hashlib.sha256(
                      h2_clients.at_origin(origin, "/waited") or b"")
                  .hexdigest()[:16]))

        def logged():
            txs = transactions(d)
            return of_url(txs, "/waited"), txs
        check(wait_for(lambda: len(logged()[0]) == 1 and
                       logged()[0][0][-1][0] == "End", WAIT),
              "%s: its transaction logged" % what)
        txs = transactions(d)
        tx = of_url(txs, "/waited")[0]
        tags = [t for t, _ in tx]
        check(tags[0] == "Begin" and tags[-1] == "End" and
              tags.count("Begin") == 1 and tags.count("End") == 1,
              "%s: one transaction, begun first and ended last (%r)" %
              (what, tags))
        order = ["Begin", "Timestamp", "ReqStart", "ReqMethod", "ReqURL",
                 "QCL_call", "ReqAcct", "End"]
        at = [tags.index(t) for t in order]
        check(at == sorted(at), "%s: its records in order (%r)" %
              (what, tags))
        stamps = [x.split(":")[0] for t, x in tx if t == "Timestamp"]
        check(stamps[:2] == ["Start", "Req"], "%s: stamped when its head "
              "came (%r)" % (what, stamps))
        check(("ReqHeader", "x-marker: w-1234") in tx and
              ("ReqHeader", "cookie: a=1; b=2") in tx,
              "%s: its fields logged" % what)
        check(tx.count(("QCL_call", "RECV")) == 1,
              "%s: recv called once (%r)" % (what, [x for x in tx
                                                    if x[0] == "QCL_call"]))
        acct = of_acct(tx)
        check(len(acct) == 6 and acct[0] > 0 and acct[1] == len(body),
              "%s: its bytes counted (%r)" % (what, acct))
        # The one reset while it waited: never run, ended all the same.
        gone_tx = [t for t in txs.values()
                   if t[0][0] == "Begin" and t[0][1].startswith("req ") and
                   not any(n == "ReqURL" for n, _ in t)]
        check(len(gone_tx) == 1 and [n for n, _ in gone_tx[0]] ==
              ["Begin", "Timestamp", "Timestamp", "ReqAcct", "End"] and
              of_acct(gone_tx[0])[0] > 0,
              "%s: the reset one's transaction begun, counted and ended "
              "(%r)" % (what, gone_tx))
    finally:
        qd.stop(d)
        origin.stop()


def race_conn(port, k, how, n=8):
    """A connection whose first upload holds the task and whose n others
    wait, a byte each: the first's end sent with what races the start of
    the next one's task: a reset of that next one, the connection's close,
    or nothing (the waiting ones run out of time_idle)."""
    c = w.Conn(port, tmo=WAIT)
    c.send(w.settings())
    sids = [2 * i + 1 for i in range(n + 1)]
    for sid in sids:
        c.send(w.headers(sid, w.request(c.enc, "/race/%d/%d" % (k, sid),
                                        "POST")), w.data(sid, b"x"))
    end = [w.data(sids[0], b"y", end=True)]
    if how == "reset":
        end += [w.rst(sid, 8) for sid in sids[1:]]
    c.send(*end)
    if how == "close":
        c.close()
        return None
    return c


def test_waiting_races():
    """Waiting uploads whose tasks are starting while the client resets
    them, closes its connection, or lets them run out of timeout_idle,
    over and over: the worker goes on answering, and every request, ring
    and held byte comes back (under ThreadSanitizer: no race between the
    task that makes a waiting upload's request and the receive thread that
    frees it)."""
    what = "waiting uploads ended as their tasks start"
    origin = Origin()
    port, d = launch(origin, "timeout_idle=1")
    conns = []
    try:
        qd.pools_bred(d)
        rings = counters(d).get("SMA.Transient.g_alloc", 0)
        for k in range(20):
            for how in ("reset", "close", "time-out"):
                c = race_conn(port, k, how)
                if c is not None:
                    conns.append(c)
        check(answered(port), "%s: a client answered meanwhile" % what)
        for c in conns:
            c.close()
        conns = []
        check(wait_for(lambda: given_back(d, rings)[0], WAIT),
              "%s: every request, ring and held byte back (%s)" %
              (what, given_back(d, rings)[1]))
    finally:
        for c in conns:
            c.close()
        qd.stop(d)
        origin.stop()


def main():
    for t in (test_waiting_cost, test_waited_whole, test_waiting_races):
        if len(sys.argv) > 1 and t.__name__ not in sys.argv[1:]:
            continue
        t()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
