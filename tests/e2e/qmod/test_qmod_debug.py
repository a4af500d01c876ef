# The debug module in a running daemon, programs compiled for real: its
# counter set while a program imports it; a program whose object fails
# the load; a dynamic backend in front of one python3 origin, refreshed to
# a second one with requests following and the first gone from
# backend.list; a dynamic backend over a Unix-domain socket served by
# python3's http.server, and its refusals of paths that are no socket.
import http.client
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0


def get(addr, port, path):
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode("latin-1")
    finally:
        c.close()


PROGRAM = """qcl 4.1;
import debug;
backend default none;
sub qcl_init {
    new d = debug.dyn("127.0.0.1", "%d");
    new s = debug.dyn_uds("%s");
}
sub qcl_recv {
    if (req.url == "/refresh") {
        d.refresh("127.0.0.1", req.http.port);
        return (synth(200, "refreshed"));
    }
    if (req.url == "/uds") {
        set req.backend_hint = s.backend();
    } else {
        set req.backend_hint = d.backend();
    }
    return (pass);
}
"""

FAILING = """qcl 4.1;
import debug;
backend default none;
sub qcl_init { new o = debug.obj("fail"); }
"""

UDS_REFUSED = """qcl 4.1;
import debug;
backend default none;
sub qcl_init { new s = debug.dyn_uds("%s"); }
"""


def backend_names(d):
    st, body = qd.cli(d, "backend.list")
    u.check_eq("backend.list", st, 200)
    return [l.split()[0] for l in body.split("\n")[1:] if l.split()]


def run(tmp):
    one, two = u.NameOrigin("one"), u.NameOrigin("two")
    sock = os.path.join(tmp, "o.sock")
    uds = u.NameOrigin("uds", sock)
    addr, port, d = qd.launch_qcl(tmp, PROGRAM % (one.port, sock))
    try:
        u.check_eq("DEBUG.count", qd.counters(d).get("DEBUG.count"), 0)

        u.check_eq("dyn to one", get(addr, port, "/a"), (200, "one"))
        u.check_eq("dyn_uds", get(addr, port, "/uds"), (200, "uds"))
        before = [n for n in backend_names(d) if n.endswith(".d")]
        u.check_eq("one d listed", len(before), 1)

        c = http.client.HTTPConnection(addr, port, timeout=WAIT)
        c.request("GET", "/refresh", headers={"port": str(two.port)})
        r = c.getresponse()
        r.read()
        c.close()
        u.check_eq("refresh", (r.status, r.reason), (200, "refreshed"))
        u.check_eq("dyn to two", get(addr, port, "/b"), (200, "two"))
        u.check_eq("dyn stays on two", get(addr, port, "/c"), (200, "two"))
        after = [n for n in backend_names(d) if n.endswith(".d")]
        u.check_eq("the old backend is gone from backend.list", len(after),
                   1)

        fn = os.path.join(tmp, "fail.qcl")
        with open(fn, "w") as f:
            f.write(FAILING)
        st, body = qd.cli(d, "qcl.load f " + fn)
        u.check(st != 200 and "failing as requested" in body,
                "the failing object: %d %r" % (st, body))

        regular = os.path.join(tmp, "regular")
        open(regular, "w").close()
        for path, msg in ((regular, "%s is not a socket" % regular),
                          ("rel/sock", "path must be an absolute path: "
                           "rel/sock")):
            fn = os.path.join(tmp, "uds_refused.qcl")
            with open(fn, "w") as f:
                f.write(UDS_REFUSED % path)
            st, body = qd.cli(d, "qcl.load r " + fn)
            u.check(st != 200 and msg in body,
                    "dyn_uds %s: %d %r" % (path, st, body))
    finally:
        qd.stop(d)
        for o in (one, two, uds):
            o.stop()


if __name__ == "__main__":
    sys.exit(u.in_tmp("qmod-debug-", run))
