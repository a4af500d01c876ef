# End to end: -s arguments as the manager queues them and lists them with
# storage.list (text and JSON, the JSON read by Python's json), the errors
# that end the manager, the storage parameter checked against the stores,
# and a store of an unknown kind ending the forked worker.
import json
import os
import re
import subprocess
import sys
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR", os.path.join(SRC, "build"))
Q = os.path.join(BLD, "bin", "quorland", "quorland")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import e2e_util as eu  # noqa: E402
import worker_e2e  # noqa: E402


def replies(out):
    """The CLI replies of a -d run: [(status, body)]."""
    res = []
    pos = 0
    while True:
        m = re.compile(rb"(\d{3}) (\d+) *\n").search(out, pos)
        if m is None:
            break
        n = int(m.group(2))
        body = out[m.end():m.end() + n]
        res.append((int(m.group(1)), body.decode()))
        pos = m.end() + n
    return res


def run(prog, args, cmds):
    t = tempfile.mkdtemp(prefix="stv-e2e-")
    os.chmod(t, 0o755)
    try:
        p = subprocess.run([prog, "-d", "-j", "none", "-n", t,
                            "-a", "127.0.0.1:0"] + args,
                           input=cmds.encode(), capture_output=True,
                           timeout=120)
    finally:
        shutil.rmtree(t, ignore_errors=True)
    return p


def listing(args, want):
    p = run(Q, ["-f", ""] + args, "storage.list\nstorage.list -j\n")
    r = replies(p.stdout)
    eu.check_eq("replies of %s" % args, len(r), 3)
    if len(r) != 3:
        return
    eu.check_eq("banner of %s" % args, r[0][0], 200)
    eu.check_eq("text of %s" % args, r[1],
                (200, "Storage devices:\n" + "".join(
                    "\tstorage.%s = %s\n" % w for w in want)))
    eu.check_eq("json status of %s" % args, r[2][0], 200)
    j = json.loads(r[2][1])
    eu.check_eq("json head of %s" % args, j[:2],
                [2, ["storage.list", "-j"]])
    eu.check_eq("json of %s" % args, j[3:],
                [{"name": n, "storage": k} for n, k in want])


def main():
    listing(["-s", "malloc,10M"], [("s0", "malloc"),
                                    ("Transient", "default")])
    listing([], [("s0", "default"), ("Transient", "default")])
    listing(["-s", "malloc", "-s", "debug,lessspace"],
            [("s0", "malloc"), ("s1", "debug"), ("Transient", "default")])
    # A store named Transient takes the place of the implicit one.
    listing(["-s", "Transient=malloc,10M", "-s", "foo=file,/tmp"],
            [("Transient", "malloc"), ("foo", "file")])

    # Errors that end the manager.
    for args, msg in [
            (["-s", "foo=malloc", "-s", "foo=malloc,1G"],
             "Error: (-s foo=malloc,1G) 'foo' is already defined\n"
             "(-? gives usage)\n"),
            (["-s", ""],
             "Error: -s argument lacks strategy {malloc, file, ...}\n"
             "(-? gives usage)\n")]:
        p = run(Q, ["-f", ""] + args, "")
        eu.check_eq("exit of %s" % args, p.returncode, 2)
        eu.check("%r in the errors of %s" % (msg, args),
                 msg in p.stderr.decode())

    # The storage of HTTP/2 receive buffers is one of the stores.
    p = run(Q, ["-f", "", "-s", "big=malloc,10M"],
            "param.set h2_rxbuf_storage big\n"
            "param.set h2_rxbuf_storage nope\n"
            "param.set h2_rxbuf_storage Transient\n")
    r = replies(p.stdout)
    eu.check_eq("h2_rxbuf_storage statuses", [s for s, _ in r[1:]],
                [200, 106, 200])
    if len(r) == 4:
        eu.check("unknown storage text",
                 "unknown storage backend 'nope'" in r[2][1])

    # An unknown kind passes the manager and ends the worker it forks.
    p = run(Q, worker_e2e.PROGRAM_ARGS + ["-s", "foo=bogus"], "start\n")
    err = p.stderr.decode()
    eu.check("worker's message in %r" % err, re.search(
        r'said Error: Unknown stevedore method "bogus"\n', err) is not None)
    r = replies(p.stdout)
    eu.check("start refused: %r" % r, len(r) == 2 and r[1][0] != 200)
    return eu.finish()


if __name__ == "__main__":
    sys.exit(main())
