# The qtc module in a running daemon, a program compiled for real: a
# python3 barrier the program waits on, log lines replayed into the shared
# log and read back, and a panic asked for by the program, which the
# manager reports and survives with a new worker.
import http.client
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import qd  # noqa: E402
import qsm_reader  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0

PROGRAM = """qcl 4.1;
import qtc;
backend default none;
sub qcl_recv {
    if (req.url == "/barrier") {
        qtc.barrier_sync(req.http.barrier, 0s);
    } elsif (req.url == "/replay") {
        qtc.qsl_replay({"**** v1    qsl|      7001 Begin          c sess 0 HTTP/1
**** v1    log|      7002 Begin          c skipped
7003 ReqURL c /re"} + {"played
"});
    } elsif (req.url == "/qsl") {
        qtc.qsl(7004, "Notice", b, "from " + "qtc.qsl");
    } elsif (req.url == "/panic") {
        qtc.panic("x" + "y");
    }
    return (synth(200, "done"));
}
"""


def get(addr, port, path, headers=None):
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def records(d, ident):
    """(tag name, text) of the shared log's records for that id."""
    tags = qsm_reader.load_tags()
    with qsm_reader.Instance(d) as inst:
        return [(tags.get(r.tag, ("?",))[0], r.text().decode("latin-1"))
                for r in qsm_reader.read_log(inst) if r.xid == ident]


def barrier(close):
    """A one-participant barrier: closes the connection, or sends a byte."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)

    def serve():
        c, _ = ls.accept()
        if not close:
            c.sendall(b"!")
        c.close()
        ls.close()
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return "127.0.0.1:%d" % ls.getsockname()[1], t


def run(tmp):
    addr, port, d = qd.launch_qcl(tmp, PROGRAM)
    try:
        a, t = barrier(True)
        u.check_eq("barrier closed", get(addr, port, "/barrier",
                                         {"barrier": a}), 200)
        t.join(WAIT)
        a, t = barrier(False)
        u.check_eq("barrier with data", get(addr, port, "/barrier",
                                            {"barrier": a}), 503)
        t.join(WAIT)
        u.check(qd.wait_for_log(d, "QCL_Error",
                                "Barrier unexpected data (1B)"),
                "the record of the barrier's byte")

        u.check_eq("replay", get(addr, port, "/replay"), 200)
        u.check_eq("qsl", get(addr, port, "/qsl"), 200)
        want = {
            (1 << 62) | 7001: [("Begin", "sess 0 HTTP/1")],
            (1 << 62) | 7002: [],
            (1 << 62) | 7003: [("ReqURL", "/replayed")],
            (1 << 63) | 7004: [("Notice", "from qtc.qsl")],
        }
        for ident, recs in want.items():
            u.check_eq("records of %x" % ident, records(d, ident), recs)

        try:
            get(addr, port, "/panic")
        except (OSError, http.client.HTTPException):
            pass
        end = time.monotonic() + WAIT
        st, body = qd.cli(d, "panic.show")
        while st != 200 and time.monotonic() < end:
            time.sleep(0.05)
            st, body = qd.cli(d, "panic.show")
        u.check_eq("panic.show", st, 200)
        u.check("PANIC:xy" in body, "the program's text in the panic:\n" +
                body[:2000])
        ok = False
        while not ok and time.monotonic() < end:
            try:
                ok = get(addr, port, "/") == 200
            except (OSError, http.client.HTTPException):
                time.sleep(0.1)
        u.check(ok, "a new worker answers after the panic")
    finally:
        qd.stop(d)


if __name__ == "__main__":
    sys.exit(u.in_tmp("qmod-qtc-", run))
