#!/usr/bin/env python3
# The acceptor through the harness: "start" and "debug.listen_address" over
# the worker CLI, curl and plain sockets on TCP and a Unix-domain socket, and
# what the shared log and the counters say afterwards; the counts of a
# session built on the accept task's own thread.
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
from e2e_util import check, cli, finish, stop, wait_for  # noqa: E402


def curl(args):
    t0 = time.monotonic()
    p = subprocess.run(["curl", "-s", "-m", "20"] + args,
                       capture_output=True, timeout=30)
    return p.returncode, time.monotonic() - t0, p.stdout


def wait_counters(inst, want, tmo=60.0):
    """Counters once they reach the wanted values (workers fold theirs when
    they go idle), or the last reading."""
    end = time.monotonic() + tmo
    while True:
        c = q.counters_dict(inst)
        if all(c.get(k) == v for k, v in want.items()) or \
                time.monotonic() > end:
            return c
        time.sleep(0.1)


def partial(port):
    """A connection that sent half a request head: its session holds a
    worker thread while it waits for the rest."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    return s


def own_session():
    """One pool of five threads. With two sessions reading half a request
    and the accept task on a third thread, a third client's session is
    built on the accept task's own thread, and the accept task waits in the
    queue until four threads are idle again. Once the first two clients
    left, that thread answers its client, takes the accept task and waits
    in accept: the counts of the session it served reach the main counters
    then, not when the next client comes."""
    sp = q.Spawned([HARNESS, "-p", "thread_pools=1", "-p",
                    "thread_pool_min=5", "-p", "thread_pool_max=5", "-p",
                    "timeout_idle=600", "-l", "127.0.0.1:0"])
    held = []
    try:
        st, body = cli(sp, "start")
        check((st, body) == (200, ""), "start: %d %r" % (st, body))
        st, body = cli(sp, "debug.listen_address")
        port = int(body.split()[2])
        with q.Instance(sp.dir) as inst:
            tags = q.load_tags()
            # All five threads first, so that the hand-overs go as above.
            c = wait_counters(inst, {"MAIN.threads": 5})
            check(c.get("MAIN.threads") == 5,
                  "MAIN.threads %s" % c.get("MAIN.threads"))

            def opened():
                return sum(1 for r in q.read_log(inst)
                           if tags.get(r.tag, ("?",))[0] == "SessOpen")
            for n in (1, 2, 3):
                held.append(partial(port))
                check(wait_for(lambda: opened() >= n) and opened() == n,
                      "session %d opened" % n)
            for s in held[:2]:
                s.close()

            def sessions():
                return q.counters_dict(inst).get("MAIN.s_sess", 0)
            # Their threads are idle once their counts show.
            check(wait_for(lambda: sessions() >= 2),
                  "MAIN.s_sess %s after two sessions ended" % sessions())
            held[2].sendall(b"\r\n")
            reply = b""
            while not reply.endswith(b"hello\n"):
                got = held[2].recv(4096)
                if not got:
                    break
                reply += got
            check(reply.startswith(b"HTTP/1.1 200 ") and
                  reply.endswith(b"hello\n"), "third reply %r" % reply)
            c = wait_counters(inst, {"MAIN.s_sess": 3})
            check(c.get("MAIN.s_sess") == 3,
                  "MAIN.s_sess %s while the accept task waits"
                  % c.get("MAIN.s_sess"))
        rc, _, out = curl(["http://127.0.0.1:%d/" % port])
        check(rc == 0 and out == b"hello\n",
              "a later client: exit %d %r" % (rc, out))
    finally:
        for s in held:
            s.close()
        stop(sp)


def main():
    own_session()
    sp = q.Spawned([HARNESS, "-p", "timeout_idle=1", "-l", "127.0.0.1:0",
                    "-l", "@s.sock"])
    try:
        st, body = cli(sp, "debug.listen_address")
        check((st, body) == (300, "Acceptor not started"),
              "listen_address before start: %d %r" % (st, body))
        st, body = cli(sp, "start")
        check((st, body) == (200, ""), "start: %d %r" % (st, body))
        st, body = cli(sp, "start")
        check((st, body) == (300, "Acceptor already started"),
              "second start: %d %r" % (st, body))
        st, body = cli(sp, "debug.listen_address")
        lines = body.splitlines()
        check(st == 200 and len(lines) == 2, "listen_address: %r" % body)
        a0 = lines[0].split()
        a1 = lines[1].split()
        check(a0[:2] == ["a0", "127.0.0.1"] and a0[2].isdigit(),
              "a0 line %r" % lines[0])
        path = os.path.join(sp.dir, "s.sock")
        check(a1 == ["a1", path, "-"], "a1 line %r" % lines[1])
        port = int(a0[2])

        # HTTP/1 answers at once; curl closes its connection after it.
        rc, dt, out = curl(["http://127.0.0.1:%d/" % port])
        check(rc == 0 and out == b"hello\n", "curl TCP exit %d %r" % (rc, out))
        check(dt < 15.0, "curl TCP took %.3f s" % dt)
        rc, dt, out = curl(["--unix-socket", path, "http://x/"])
        check(rc == 0 and out == b"hello\n", "curl Unix exit %d" % rc)
        check(dt < 15.0, "curl Unix took %.3f s" % dt)

        # A client that connects and closes at once.
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        myport = s.getsockname()[1]
        s.close()

        with q.Instance(sp.dir) as inst:
            c = wait_counters(inst, {"MAIN.sess_conn": 3, "MAIN.s_sess": 3,
                                     "MAIN.sc_rem_close": 3})
            check(c.get("MAIN.sess_conn") == 3,
                  "MAIN.sess_conn %s" % c.get("MAIN.sess_conn"))
            check(c.get("MAIN.s_sess") == 3,
                  "MAIN.s_sess %s" % c.get("MAIN.s_sess"))
            check(c.get("MAIN.sc_rx_close_idle") == 0,
                  "MAIN.sc_rx_close_idle %s" % c.get("MAIN.sc_rx_close_idle"))
            check(c.get("MAIN.sc_rem_close") == 3,
                  "MAIN.sc_rem_close %s" % c.get("MAIN.sc_rem_close"))
            check(c.get("MAIN.sess_fail") == 0, "MAIN.sess_fail")

            tags = q.load_tags()
            byx = {}
            for r in q.read_log(inst):
                name = tags.get(r.tag, ("?",))[0]
                if r.xid:
                    byx.setdefault(r.xid, []).append(
                        (name, r.text().decode()))
        # Sessions only: each request has a transaction of its own.
        sess = [r for r in byx.values() if r[0][1].startswith("sess ")]
        check(len(sess) == 3, "%d sessions logged" % len(sess))
        for recs in sess:
            check(recs[0] == ("Begin", "sess 0 HTTP/1"),
                  "first record %r" % (recs[0],))
            check(recs[-1] == ("End", ""), "last record %r" % (recs[-1],))
        opens = [dict(recs)["SessOpen"].split() for recs in sess]
        closes = [dict(recs)["SessClose"].split() for recs in sess]
        check(all(x >> 62 == 1 for x in byx), "client marker on every id")
        check(len(byx) == 5, "%d transactions logged" % len(byx))

        # curl over TCP: peer 127.0.0.1 and some port, our listen address.
        o = opens[0]
        check(o[0] == "127.0.0.1" and o[1].isdigit() and
              o[2:5] == ["a0", "127.0.0.1", str(port)],
              "TCP SessOpen %r" % o)
        check(closes[0][0] == "REM_CLOSE" and
              float(closes[0][1]) < 1.0, "TCP SessClose %r" % closes[0])
        # curl over the Unix-domain socket: placeholders.
        check(opens[1][:5] == ["0.0.0.0", "0", "a1", "0.0.0.0", "0"],
              "Unix SessOpen %r" % opens[1])
        check(closes[1][0] == "REM_CLOSE", "Unix SessClose %r" % closes[1])
        # The plain socket: its own port, closed by the client.
        check(opens[2][:5] == ["127.0.0.1", str(myport), "a0", "127.0.0.1",
                               str(port)], "socket SessOpen %r" % opens[2])
        check(closes[2][0] == "REM_CLOSE" and float(closes[2][1]) < 1.0,
              "socket SessClose %r" % closes[2])
        for o in opens:
            t_open = float(o[5])
            check(abs(t_open - time.time()) < 60 and
                  len(o[5].split(".")[1]) == 6, "t_open %r" % o[5])
            check(o[6].isdigit() and int(o[6]) > 2, "descriptor %r" % o[6])
    finally:
        stop(sp)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
