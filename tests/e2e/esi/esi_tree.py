#!/usr/bin/env python3
# How much one client request's ESI tree may cost: pages that include
# themselves (n times each, under max_esi_depth) are bounded by the depth
# alone at n + n^2 + ... + n^depth sub-requests; the whole tree stops at
# 128 includes per level the depth allows, logged once. Each page's own
# text is one "<o/>", so the delivered body counts the includes fetched.
import collections
import http.client
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

PROGRAM = """qcl 4.1;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
}
sub qcl_backend_response {
	set beresp.ttl = 1h;
	set beresp.do_esi = true;
	return (deliver);
}
"""
LIMIT = "ESI include limit reached"

Row = collections.namedtuple("Row", "n depth includes limited")

ROWS = [
    # 4 + 16 + 64 = 84 of a budget of 384: all of it.
    Row(4, 3, 84, False),
    # 4 + 16 + 64 + 256 + 1024 = 1364 under the default depth of 5: 640.
    Row(4, 5, 640, True),
    # 14 ^ 1..5 is 579,194: still 640.
    Row(14, 5, 640, True),
    # Depth 1: at most 128 of a page's 200 includes.
    Row(200, 1, 128, True),
]


def page(path, n):
    body = b'<o/>' + (b'<esi:include src="%s"/>' % path.encode()) * n
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) +
            body)


def main_step(tmp):
    origin = u.RawOrigin()
    prog = os.path.join(tmp, "tree.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM % origin.port)
    addr, port, d = qd.launch(f_arg=prog)
    try:
        for i, row in enumerate(ROWS):
            what = "%d self-includes, max_esi_depth %d" % (row.n, row.depth)
            st, _ = qd.cli(d, "param.set max_esi_depth %d" % row.depth)
            u.check_eq(what + ": param.set", st, 200)
            path = "/self%d" % i
            origin.answers[path] = page(path, row.n)
            c = http.client.HTTPConnection(addr, port, timeout=600)
            try:
                c.request("GET", path)
                r = c.getresponse()
                body = r.read()
            finally:
                c.close()
            u.check_eq(what + ": status", r.status, 200)
            u.check_eq(what + ": includes delivered",
                       body.count(b"<o/>") - 1, row.includes)
            u.check_eq(what + ": origin asked once",
                       len(origin.requests(path)), 1)
            if row.limited:
                u.check(qd.wait_for_log(d, "QCL_Error", LIMIT + " (%d " %
                                        row.includes + "includes, param "
                                        "max_esi_depth = %d)" % row.depth),
                        what + ": the limit is logged")
            limits = [t for t in qd.log_texts(d, "QCL_Error")
                      if t.startswith(LIMIT)]
            u.check_eq(what + ": logged once per tree", len(limits),
                       sum(1 for r in ROWS[:i + 1] if r.limited))
    finally:
        qd.stop(d)
        origin.stop()


def main():
    return u.in_tmp("esi-tree-", main_step)


if __name__ == "__main__":
    sys.exit(main())
