# The std, blob and cookie modules in a running daemon: a program compiled
# for real (quorland -f) that imports all three answers every request
# itself, with what the modules made of it in response headers; Python
# checks them and reads the program's log record back from the shared log.
import http.client
import os
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0
QMOD_LIBS = os.path.join(w.BLD, "qmod", ".libs")


def get(addr, port, path, headers):
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        r.read()
        return r
    finally:
        c.close()


def run(tmp):
    with open(os.path.join(tmp, "f.txt"), "w") as f:
        f.write("file text")
    addr, port, d = qd.launch(["-p", "qmod_path=" + QMOD_LIBS],
                              f_arg=os.path.join(HERE, "stdlib.qcl"))
    try:
        r = get(addr, port, "/p?b=2&&a=1&", {
            "Cookie": "a=1; b=2;c=3",
            "X-Up": "mIxEd \xe4",
            "X-Int": "12",
            "X-File": os.path.join(tmp, "f.txt")})
        u.check_eq("status", r.status, 200)
        want = {
            "q": "/p?a=1&b=2",
            "b": "Zm9vYmFy",
            "o": "Zm9v",
            "o2": "666F6F",
            "c": "a=1; c=3",
            "u": "MIXED \xe4",
            "i": "12",
            "f": "file text",
            "ban1": "false",
            "ban1e": "Expected second operand.",
            "ban2": "true",
            "ban2e": "",
        }
        for k, v in want.items():
            u.check_eq("header " + k, r.getheader(k), v)
        u.check(qd.wait_for_log(d, "QCL_Log", "stdlib e2e /p?b=2&&a=1&"),
                "the QCL_Log record of std.log")

        # The fallback for a text that is no integer, and no pairs left.
        r = get(addr, port, "/x", {"Cookie": "b=1", "X-Int": "1.5"})
        u.check_eq("fallback", r.getheader("i"), "-1")
        u.check_eq("no cookies", r.getheader("c"), "")
        u.check_eq("unchanged url", r.getheader("q"), "/x")
    finally:
        qd.stop(d)


def churn(tmp):
    """std.fileread's one call site under threads that keep changing the
    file name it reads, while programs are loaded, used and discarded
    beside them: every answer carries the text of the file it named (a
    text freed under a request would show here, or to a sanitizer)."""
    names = []
    for i in range(6):
        fn = os.path.join(tmp, "c%d.txt" % i)
        with open(fn, "w") as f:
            f.write(("%d" % i) * 700)
        names.append(fn)
    prog = os.path.join(HERE, "stdlib.qcl")
    addr, port, d = qd.launch(["-p", "qmod_path=" + QMOD_LIBS], f_arg=prog)
    bad = []
    stop = threading.Event()

    def client(k):
        n = 0
        while not stop.is_set() or n < 40:
            i = (k + n) % len(names)
            r = get(addr, port, "/c", {"X-File": names[i]})
            if r.getheader("f") != ("%d" % i) * 700:
                bad.append((names[i], r.status))
            n += 1
            if n >= 400:
                break

    try:
        th = [threading.Thread(target=client, args=(k,)) for k in range(6)]
        for t in th:
            t.start()
        prev = None
        for j in range(12):
            name = "churn%d" % j
            for line in ("qcl.load %s %s" % (name, prog), "qcl.use " + name):
                st, body = qd.cli(d, line)
                u.check_eq(line, st, 200)
            if prev is not None:
                st, body = qd.cli(d, "qcl.discard " + prev)
                u.check_eq("qcl.discard " + prev, st, 200)
            prev = name
        stop.set()
        for t in th:
            t.join()
        u.check_eq("answers with another file's text, or none", bad, [])
    finally:
        stop.set()
        qd.stop(d)


def main(tmp):
    run(tmp)
    churn(tmp)


if __name__ == "__main__":
    sys.exit(u.in_tmp("qmod-stdlib-", main))
