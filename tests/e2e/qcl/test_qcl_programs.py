#!/usr/bin/env python3
# QCL programs in the running daemon: symbol files with their module
# copies (shared, kept, refused whole when bad), files removed by hand,
# the listings with their JSON read by Python's json, -C with a large
# program, and the push of every program to a worker that replaces a
# killed one.
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import worker_e2e as w  # noqa: E402
from worker_e2e import check  # noqa: E402

# The daemon with the compile pipeline's test double as its compiler: its
# "#standin" lines make programs fail, use labels, import module files or
# write a given symbol file.
w.QUORLAND = os.path.join(w.BLD, "tests", "support", "quorland_qcc_double")

NO_WORKER = ["-f", ""]


def quote(s):
    """s as one quoted CLI argument."""
    return '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"').replace(
        "\n", "\\n")


def inline(m, name, src, state=""):
    return m.cmd("qcl.inline %s %s %s" % (name, quote(src), state))


def qcl_dirs(m):
    return sorted(n for n in os.listdir(m.T) if n.startswith("qcl_"))


def cache(m):
    return sorted(os.listdir(os.path.join(m.T, "qmod_cache")))


def symbol_files(tmp):
    mod = os.path.join(tmp, "libqmod_m.so")
    data = os.urandom(20000)
    with open(mod, "wb") as f:
        f.write(data)
    m = w.Manager(NO_WORKER, program=w.PROGRAM_ARGS[2:])
    try:
        copy = os.path.join(m.T, "qmod_cache", "_qmod_m.abc")
        imp = "#standin import m %s abc\n" % mod

        # Two programs share one copy; it goes with the last of them.
        for n in ("p1", "p2"):
            check(inline(m, n, imp) == (200, "QCL compiled.\n"), n)
        check(cache(m) == ["_qmod_m.abc"], "one copy: %r" % cache(m))
        st = os.stat(copy)
        check(stat.S_IMODE(st.st_mode) == 0o444, "copy mode %o" %
              st.st_mode)
        check(open(copy, "rb").read() == data, "copy's bytes")
        check(m.cmd("qcl.discard p1")[0] == 200, "discard p1")
        check(cache(m) == ["_qmod_m.abc"], "copy kept for p2")
        check(m.cmd("qcl.discard p2")[0] == 200, "discard p2")
        check(cache(m) == [], "copy gone with p2: %r" % cache(m))
        check(qcl_dirs(m) == [], "programs gone: %r" % qcl_dirs(m))

        # Unless qmod_so_keep.
        m.cmd("param.set debug +qmod_so_keep")
        check(inline(m, "p3", imp)[0] == 200, "p3")
        check(m.cmd("qcl.discard p3")[0] == 200, "discard p3")
        check(cache(m) == ["_qmod_m.abc"], "copy kept: %r" % cache(m))
        os.unlink(copy)
        m.cmd("param.set debug -qmod_so_keep")

        # Each bad symbol file fails its compilation alone: nothing
        # recorded, copied or left, and the manager answers on.
        outside = os.path.join(tmp, "outside")
        q = '{"dir": "import", "type": "$QMOD", "name": "m", ' \
            '"qext": false, "file": "%s"' % mod
        bad = [
            ("not JSON", "[{"),
            ("object root", "{}"),
            ("element not an object", "[1]"),
            ("unknown type", '[{"dir": "import", "type": "$FOO"}]'),
            ("no such label", '[{"dir": "import", "type": "$QCL", '
             '"name": "nolabel"}]'),
            ("no qext", '[{"dir": "import", "type": "$QMOD", "name": '
             '"m", "file": "%s", "dst": "./qmod_cache/x"}]' % mod),
            ("no dst", "[%s}]" % q),
            ("dst up", '[%s, "dst": "./qmod_cache/../x"}]' % q),
            ("dst absolute", '[%s, "dst": "%s"}]' % (q, outside)),
            ("dst deeper", '[%s, "dst": "./qmod_cache/a/b"}]' % q),
            ("dst the cache", '[%s, "dst": "./qmod_cache/.."}]' % q),
            ("dst empty name", '[%s, "dst": "./qmod_cache/"}]' % q),
            ("good then bad", '[%s, "dst": "./qmod_cache/ok"}, '
             '{"dir": "import", "type": "$BAR"}]' % q),
        ]
        srcs = [(what, "#standin symtab " + text) for what, text in bad]
        # A double quote in a module path makes the compiler's own file
        # unreadable.
        srcs.append(("quote in a path",
                     '#standin import m /tmp/a"b abc\n'))
        for what, src in srcs:
            st, body = inline(m, "bad", src)
            check(st == 106, "%s: status %r" % (what, st))
            check("Symtab parse error: " in body and
                  body.endswith("QCL compilation failed"),
                  "%s: reply %r" % (what, body))
            check(qcl_dirs(m) == [], "%s: left %r" % (what, qcl_dirs(m)))
            check(cache(m) == [], "%s: copied %r" % (what, cache(m)))
            st, body = m.cmd("ping")
            check(st == 200 and body.startswith("PONG "),
                  "%s: ping %r" % (what, (st, body)))
        check(not os.path.exists(os.path.join(m.T, "x")), "nothing at ../x")
        check(not os.path.exists(outside), "nothing outside")
        check(m.cmd("qcl.list") == (200, ""), "no program recorded")

        # Files removed by hand are reported when their program goes.
        check(inline(m, "p4", imp)[0] == 200, "p4")
        d = qcl_dirs(m)
        os.unlink(os.path.join(m.T, d[0], "qgc.so"))
        os.unlink(copy)
        check(m.cmd("qcl.discard p4")[0] == 200, "discard p4")
        check(m.wait_stderr(r"^Could not delete '%s/qgc\.so': No such "
                            r"file or directory$" % re.escape(d[0])),
              "missing qgc.so reported")
        check(m.wait_stderr(r"^Could not delete '\./qmod_cache/_qmod_m\."
                            r"abc': No such file or directory$"),
              "missing copy reported")
        check(qcl_dirs(m) == [], "directory gone: %r" % qcl_dirs(m))
        check(m.cmd("ping")[0] == 200, "ping after the removals")
        check(m.close() == 0, "exit %r" % m.rc)
    finally:
        m.cleanup()


def listings(tmp):
    m = w.Manager(NO_WORKER, program=w.PROGRAM_ARGS[2:])
    try:
        for line in ("qcl.inline p1 src", "qcl.inline p2 src warm",
                     "qcl.label l1 p1"):
            check(m.cmd(line)[0] == 200, line)
        check(inline(m, "p3", "#standin label l1\n")[0] == 200, "p3")
        check(inline(m, "p4", "#standin label l1\n", "cold")[0] == 200,
              "p4")
        check(m.cmd("qcl.use p2")[0] == 200, "use p2")

        st, body = m.cmd("qcl.list")
        want = [
            "available   auto    warm   -   p1   <-   (1 label)",
            "active      warm    warm   -   p2",
            "available   label   warm   -   l1   ->   p1 (2 return(qcl)'s)",
            "available   auto    warm   -   p3",
            "available   cold    cold   -   p4",
        ]
        check((st, [ln.rstrip() for ln in body.splitlines()]) ==
              (200, want), "qcl.list:\n%s" % body)

        st, body = m.cmd("qcl.list -j")
        j = json.loads(body)
        check(j[:2] == [2, ["qcl.list", "-j"]], "list -j head %r" % j[:2])
        rows = [dict(status=s, state=t, temperature=h, name=n)
                for s, t, h, n in (
                    ("available", "auto", "warm", "p1"),
                    ("active", "warm", "warm", "p2"),
                    ("available", "label", "warm", "l1"),
                    ("available", "auto", "warm", "p3"),
                    ("available", "cold", "cold", "p4"))]
        rows[0]["labels"] = 1
        rows[2]["label"] = {"name": "p1", "refs": 2}
        check(j[3:] == rows, "list -j rows %r" % j[3:])
        check(list(j[4].keys()) == ["status", "state", "temperature",
                                    "name"], "member order")

        st, body = m.cmd("qcl.deps")
        check((st, [ln.rstrip() for ln in body.splitlines()]) ==
              (200, ["p1", "p2", "l1   p1", "p3   l1", "p4   l1"]),
              "qcl.deps:\n%s" % body)
        st, body = m.cmd("qcl.deps -j")
        j = json.loads(body)
        check(j[:2] == [1, ["qcl.deps", "-j"]], "deps -j head")
        check(j[3:] == [{"name": "p1", "deps": []},
                        {"name": "p2", "deps": []},
                        {"name": "l1", "deps": ["p1"]},
                        {"name": "p3", "deps": ["l1"]},
                        {"name": "p4", "deps": ["l1"]}],
              "deps -j rows %r" % j[3:])

        entry = ['{object}',
                 '  ["dir"]: {string} <import>',
                 '  ["type"]: {string} <$QCL>',
                 '  ["name"]: {string} <l1>']
        ind = lambda n, ls: [" " * n + x for x in ls]  # noqa: E731
        want = (["Qcl: p1", "  exports to:", "    l1",
                 "  symtab:", "    {array}",
                 "Qcl: p2", "  symtab:", "    {array}",
                 "Label: l1", "  imports from:", "    p1",
                 "  exports to:", "    p3"] + ind(6, entry) +
                ["    p4"] + ind(6, entry))
        for n in ("p3", "p4"):
            want += (["Qcl: " + n, "  imports from:", "    l1"] +
                     ind(6, entry) + ["  symtab:", "    {array}"] +
                     ind(6, entry))
        st, body = m.cmd("qcl.symtab")
        check((st, body.splitlines()) == (200, want),
              "qcl.symtab:\n%s" % body)
        check(m.close() == 0, "exit %r" % m.rc)
    finally:
        m.cleanup()


def load_files(tmp):
    """qcl.load reads absolute names directly and others along qcl_path,
    never relative to the program's own directory."""
    d = os.path.join(tmp, "qclfiles")
    os.mkdir(d)
    for n, text in (("ok.qcl", "qcl 4.1;\n"),
                    ("fails.qcl", "qcl 4.1;\n#standin fail read %s\n" % d)):
        with open(os.path.join(d, n), "w") as f:
            f.write(text)
    m = w.Manager(NO_WORKER, program=w.PROGRAM_ARGS[2:])
    try:
        check(m.cmd("qcl.load a %s/ok.qcl" % d) == (200, "QCL compiled.\n"),
              "absolute name")
        st, body = m.cmd("qcl.load b fails.qcl")
        check(st == 106 and "Cannot read file 'fails.qcl'" in body,
              "not on qcl_path: %r" % ((st, body),))
        check(m.cmd("param.set qcl_path /nonexistent:%s" % d)[0] == 200,
              "qcl_path")
        check(m.cmd("qcl.load b ok.qcl") == (200, "QCL compiled.\n"),
              "relative name")
        st, body = m.cmd("qcl.load c fails.qcl")
        check((st, body) == (106, "Message from QCC-compiler:\n"
                             "read %s\nRunning QCC-compiler failed, "
                             "exited with 2\nQCL compilation failed" % d),
              "the file's text was read: %r" % ((st, body),))
        check(m.cmd("qcl.load d missing.qcl")[0] == 106, "missing file")
        check(qcl_dirs(m) == sorted(n for n in os.listdir(m.T)
                                    if n.startswith("qcl_a.") or
                                    n.startswith("qcl_b.")) and
              len(qcl_dirs(m)) == 2, "two programs: %r" % qcl_dirs(m))
        check(m.close() == 0, "exit %r" % m.rc)
    finally:
        m.cleanup()


def dump_large(tmp):
    """-C prints the C source and the symbol file whole, even beyond the
    reply limit, and removes its working directory."""
    src = os.path.join(tmp, "big.qcl")
    big = '["%s"]' % ("y" * 50000)
    with open(src, "w") as f:
        f.write("qcl 4.1;\n#standin symtab %s\n" % big)
    work = os.path.join(tmp, "c")
    p = subprocess.run([w.QUORLAND, "-C", "-j", "none", "-n", work,
                        "-f", src] + w.PROGRAM_ARGS[2:],
                       stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=w.TIMEOUT)
    err = p.stderr.decode()
    check(p.returncode == 0, "-C exit %r:\n%s" % (p.returncode, err[-500:]))
    check(err.count("/* EXTERNAL SYMBOL TABLE\n%s*/\n" % big) == 1,
          "-C symbol table whole")
    check("const struct QCL_conf QCL_conf = {" in err, "-C source")
    check(not os.path.exists(work), "-C removed %s" % work)


def push(tmp):
    """After the worker is killed, the next one gets every program after
    what it depends on, then the active one."""
    m = w.Manager()
    try:
        check(m.cmd("start") == (200, ""), "start")
        check(inline(m, "t2", "qcl 4.1; backend default none;")[0] == 200,
              "t2")
        check(m.cmd("qcl.label l1 t2")[0] == 200, "label")
        old = m.worker_pid()
        os.kill(old, 9)
        st, body = m.poll_cmd("status", lambda s, b: m.worker_pid() not in
                              (None, old) and b == "Child in state running")
        check(body == "Child in state running", "restarted: %r" % body)
        texts = [x for t, x, _ in m.worker_log() if t == "CLI"]
        order = []
        for pat in (r'Rd qcl\.load "boot" qcl_boot\.[0-9.]+/qgc\.so 1auto$',
                    r'Rd qcl\.load "t2" qcl_t2\.[0-9.]+/qgc\.so 1auto$',
                    r"Rd qcl\.label l1 t2$",
                    r'Rd qcl\.use "boot"$',
                    r"Rd start$"):
            i = [k for k, x in enumerate(texts) if re.match(pat, x)]
            check(len(i) == 1, "%s once in %r" % (pat, texts))
            order.append(i[0] if i else -1)
        check(order == sorted(order) and -1 not in order,
              "push order %r" % order)
        st, body = m.cmd("qcl.list")
        check(st == 200 and re.search(r"^active +auto +warm +0 +boot$",
                                      body, re.M) is not None,
              "the worker lists boot: %r" % body)
        m.cmd("stop")
        m.close()
    finally:
        m.cleanup()


def main():
    tmp = tempfile.mkdtemp(prefix="qcl-programs-")
    os.chmod(tmp, 0o755)
    try:
        for step in (symbol_files, listings, load_files, dump_large, push):
            step(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    w.finish()


if __name__ == "__main__":
    main()
