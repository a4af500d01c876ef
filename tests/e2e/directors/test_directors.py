#!/usr/bin/env python3
# The directors module in a running daemon, programs compiled for real:
# three python3 origins that answer with their own name; round-robin over
# them, with one set sick by backend.set_health; the listing of backend.list
# -p; and a shard director by URL whose choices match the ring that
# tests/qmod/shard_ring.py builds, before and after a second program
# without one origin becomes active.
import http.client
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                "qmod"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402
import shard_ring  # noqa: E402

WAIT = 60.0


def get(addr, port, path):
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode("latin-1")
    finally:
        c.close()


def program(origins, names, body):
    text = "qcl 4.1;\nimport directors;\n"
    for n in names:
        text += ('backend %s { .host = "127.0.0.1"; .port = "%d"; }\n'
                 % (n, origins[n].port))
    return text + body


def answers(addr, port, paths):
    out = []
    for p in paths:
        st, body = get(addr, port, p)
        out.append(body if st == 200 else "status %d" % st)
    return out


def main():
    tmp = tempfile.mkdtemp(prefix="directors-e2e-")
    os.chmod(tmp, 0o755)
    names = ["a", "b", "c"]
    origins = {n: u.NameOrigin(n) for n in names}
    qmods = os.path.join(w.BLD, "qmod", ".libs")
    rr_prog = os.path.join(tmp, "rr.qcl")
    with open(rr_prog, "w") as f:
        f.write(program(origins, names, """
sub qcl_init {
    new rr = directors.round_robin();
    rr.add_backend(a);
    rr.add_backend(b);
    rr.add_backend(c);
    new sh = directors.shard();
    if (!sh.add_backend(a) || !sh.add_backend(b) || !sh.add_backend(c) ||
        !sh.reconfigure()) {
        return (fail);
    }
}
sub qcl_recv {
    if (req.url ~ "^/rr/") {
        set req.backend_hint = rr.backend();
    } else {
        set req.backend_hint = sh.backend(by=URL);
    }
    return (pass);
}
"""))
    ac_prog = os.path.join(tmp, "ac.qcl")
    with open(ac_prog, "w") as f:
        f.write(program(origins, ["a", "c"], """
sub qcl_init {
    new sh = directors.shard();
    if (!sh.add_backend(a) || !sh.add_backend(c) || !sh.reconfigure()) {
        return (fail);
    }
}
sub qcl_recv {
    set req.backend_hint = sh.backend(by=URL);
    return (pass);
}
"""))
    addr, port, d = qd.launch(f_arg=rr_prog,
                              extra=["-p", "qmod_path=" + qmods])
    try:
        u.check_eq("round-robin cycles",
                   answers(addr, port, ["/rr/%d" % i for i in range(4)]),
                   ["a", "b", "c", "a"])
        st, body = qd.cli(d, "backend.list -p rr")
        u.check_eq("backend.list -p rr", st, 200)
        lines = body.split("\n")
        u.check(any(l.split()[:1] and l.split()[0].endswith(".rr") and
                    "3/3" in l and "healthy" in l for l in lines),
                "a line for rr with 3/3 and healthy:\n" + body)
        for n in names:
            u.check(any(l.split() == [n, "-", "healthy"] for l in lines),
                    "the detail lists %s healthy:\n%s" % (n, body))
        st, body = qd.cli(d, "backend.list -j -p")
        try:
            listing = json.loads(body)
        except ValueError as e:
            listing = None
            u.check(False, "backend.list -j -p is no JSON: %s\n%s"
                    % (e, body))
        if listing is not None:
            dirs = listing[3]
            rr = [v for k, v in dirs.items() if k.endswith(".rr")]
            sh = [v for k, v in dirs.items() if k.endswith(".sh")]
            u.check_eq("rr in JSON", [(x["type"], x["probe_message"],
                                       sorted(x["probe_details"]
                                              ["backends"]))
                                      for x in rr],
                       [("round-robin", [3, 3, "healthy"], names)])
            u.check_eq("sh in JSON", [(x["type"], x["probe_message"],
                                       sorted(x["probe_details"]
                                              ["backends"]))
                                      for x in sh],
                       [("shard", [3, 3, "healthy"], names)])
        st, _ = qd.cli(d, "backend.set_health b sick")
        u.check_eq("backend.set_health b sick", st, 200)
        # The walk goes on from b, which is passed over.
        u.check_eq("round-robin with b sick",
                   answers(addr, port, ["/rr/s%d" % i for i in range(4)]),
                   ["c", "a", "c", "a"])
        st, _ = qd.cli(d, "backend.set_health b auto")

        paths = ["/shard/%d" % i for i in range(50)]
        ring3 = shard_ring.build_ring(names, [1, 1, 1], 67)
        want3 = [names[ring3[shard_ring.lookup(
            ring3, shard_ring.hash32(p))][1]] for p in paths]
        got3 = answers(addr, port, paths)
        u.check_eq("shard by URL as the ring predicts", got3, want3)
        u.check(len(set(want3)) == 3, "the 50 URLs reach all three")

        st, body = qd.cli(d, "qcl.load ac " + ac_prog)
        u.check_eq("qcl.load ac: " + body, st, 200)
        st, body = qd.cli(d, "qcl.use ac")
        u.check_eq("qcl.use ac: " + body, st, 200)
        ring2 = shard_ring.build_ring(["a", "c"], [1, 1], 67)
        want2 = [["a", "c"][ring2[shard_ring.lookup(
            ring2, shard_ring.hash32(p))][1]] for p in paths]
        got2 = answers(addr, port, paths)
        u.check_eq("shard without b as the ring predicts", got2, want2)
        moved = [p for p, x, y in zip(paths, got3, got2) if x != y]
        on_b = [p for p, x in zip(paths, got3) if x == "b"]
        u.check_eq("exactly the URLs that were on b moved", moved, on_b)
    finally:
        qd.stop(d)
        for o in origins.values():
            o.stop()
        os.system("rm -rf '%s'" % tmp)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
