#!/usr/bin/env python3
# What an operator is told when something is wrong: one table of command
# lines with the exit status and the standard error lines each must give
# (unknown options, relative -f names, errors after daemonising, relative
# -n, compiler errors, quorlanadm's hints, a -T address in use), then what
# needs a running daemon: a relative qcl.load name, quorlanadm without the
# secret, and program directories a killed manager left behind.
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import e2e_util  # noqa: E402
import qd  # noqa: E402
import worker_e2e as w  # noqa: E402

BLD = w.BLD
QUORLAND = w.QUORLAND
ADM = os.path.join(BLD, "bin", "quorlanadm", "quorlanadm")
HINT = "(-? gives usage)"

def check(what, cond, detail=""):
    e2e_util.check(cond, "%s %s" % (what, detail) if detail else what)
    return cond


def run(argv, cwd=None, timeout=120):
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return (p.returncode, p.stdout.decode("latin-1"),
            p.stderr.decode("latin-1"))


def debug_build():
    try:
        with open(os.path.join(BLD, "CMakeCache.txt")) as f:
            return "CMAKE_BUILD_TYPE:STRING=Debug\n" in f.read()
    except OSError:
        return False


def main():
    tmp = tempfile.mkdtemp(prefix="operator_msgs_")
    os.chmod(tmp, 0o755)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    busy_port = busy.getsockname()[1]
    try:
        with open(os.path.join(tmp, "rel.qcl"), "w") as f:
            f.write("qcl 4.1;\n")
        with open(os.path.join(tmp, "nosemi.qcl"), "w") as f:
            f.write('qcl 4.1;\nbackend default none;\n\nsub qcl_recv {\n'
                    '    set req.http.x-a = "a"\n'
                    '    return (hash);\n}\n')
        qpath = os.path.join(tmp, "qp")
        os.mkdir(qpath)
        rel_n = "operator_msgs_%d" % os.getpid()
        listen = ["-a", "127.0.0.1:0", "-T", "127.0.0.1:0"]

        # (what, argv, cwd, status, lines on standard error in order; None:
        # standard error empty)
        rows = [
            ("unknown option", [QUORLAND, "-Z"], None, 2,
             ["Error: Unknown option -Z"]),
            ("missing argument", [QUORLAND, "-f"], None, 2,
             ["Error: Option -f requires an argument"]),
            ("-? asks for usage only", [QUORLAND, "-?"], None, 2, None),
            # Relative -f: along qcl_path only, not the current directory;
            # after daemonising, so the status is the child's.
            ("relative -f", [QUORLAND, "-n", os.path.join(tmp, "w1"),
                             "-p", "qcl_path=" + qpath + ":/nonexistent",
                             "-f", "rel.qcl"] + listen, tmp, 2,
             ["Error: Cannot read -f file 'rel.qcl' (No such file or "
              "directory)",
              "(relative names are looked up along qcl_path: "
              "%s/rel.qcl, /nonexistent/rel.qcl; give an absolute path, "
              "or -p qcl_path=... before -f)" % qpath, HINT]),
            ("absolute -f, no hint", [QUORLAND, "-F", "-n",
                                      os.path.join(tmp, "w1"), "-f",
                                      os.path.join(tmp, "none.qcl")],
             None, 2,
             ["Error: Cannot read -f file '%s' (No such file or directory)"
              % os.path.join(tmp, "none.qcl"), HINT]),
            # Relative -n: said where it goes (the -i error stops the start
            # before anything is made there).
            ("relative -n", [QUORLAND, "-F", "-n", rel_n, "-f", "", "-i",
                             "a b"], None, 2,
             ["Info: working directory /var/run/%s (a relative -n is "
              "placed below /var/run)" % rel_n,
              "Error: Invalid character ' ' for -i", HINT]),
            # The compiler's message: no line of the compiler's own source,
            # and where the text before the missing token ends.
            ("compiler", [QUORLAND, "-C", "-n", os.path.join(tmp, "wc"),
                          "-f", os.path.join(tmp, "nosemi.qcl")], None, 2,
             ["Expected ';' got return",
              "(after '\"a\"' at Line 5 Pos 24)",
              "at",
              "(%s Line 6 Pos 5)" % os.path.join(tmp, "nosemi.qcl"),
              "    return (hash);",
              "----######"]),
            ("-T in use", [QUORLAND, "-n", os.path.join(tmp, "wt"),
                           "-f", "", "-a", "127.0.0.1:0",
                           "-T", "127.0.0.1:%d" % busy_port], None, 2,
             ["Error: -T 127.0.0.1:%d could not be listened on." % busy_port,
              "127.0.0.1 %d: Address already in use" % busy_port, HINT]),
            ("quorlanadm -n elsewhere", [ADM, "-n", os.path.join(tmp, "no"),
                                         "-t", "0", "ping"], None, 2,
             ["Could not get hold of quorland, is it running? (looked in "
              "%s; -n names another instance)" % os.path.join(tmp, "no")]),
        ]
        for what, argv, cwd, status, want in rows:
            rc, out, err = run(argv, cwd)
            check(what + ": status", rc == status, "%d" % rc)
            lines = err.splitlines()
            if want is None:
                check(what + ": stderr empty", err == "", repr(err))
                continue
            # The expected lines follow each other, anywhere in stderr.
            found = False
            for i in range(len(lines)):
                if all(i + j < len(lines) and
                       lines[i + j] == p
                       for j, p in enumerate(want)):
                    found = True
                    break
            check(what + ": stderr", found, "\n" + err)
            check(what + ": no compiler source line",
                  debug_build() or "(program line" not in err)

        # quorlanadm's help: the usage line, one line per option, and the
        # way to the command list, on standard output; --help is the same.
        for flag in ("-h", "--help"):
            rc, out, err = run([ADM, flag])
            lines = out.splitlines()
            check("adm %s status" % flag, rc == 0 and err == "",
                  "%d %r" % (rc, err))
            check("adm %s usage" % flag, lines and lines[0].startswith(
                "Usage: quorlanadm [-h] [-n ident]"), out)
            for opt in ("-h", "-n ident", "-p", "-S secretfile",
                        "-T [address]:port", "-t timeout"):
                check("adm %s %s" % (flag, opt), any(
                    l.split("  ")[1:2] and l.strip().startswith(opt + " ")
                    for l in lines), out)
            check("adm %s help" % flag, '"help"' in out, out)

        # A running daemon: a relative qcl.load name, quorlanadm without its
        # secret, and the program directory of a killed manager.
        addr, port, d = qd.launch()
        try:
            st, body = qd.cli(d, "qcl.load rel rel.qcl")
            check("qcl.load relative status", st == 106, "%d" % st)
            check("qcl.load relative text",
                  "Cannot read file 'rel.qcl'" in body and
                  "(relative names are looked up along qcl_path: " in body
                  and "give an absolute path, or param.set qcl_path" in body,
                  body)
            rc, out, err = run([ADM, "-T", "%s:%d" % (
                "127.0.0.1", qd._cli_port(d)), "ping"])
            check("adm no secret",
                  err == "Authentication required\n(pass -S <working "
                  "directory>/_.secret, or -n <instance> to find both)\n",
                  err)
            check("adm no secret status", rc != 0, "%d" % rc)
        finally:
            qd.stop(d)

        # A manager killed outright leaves its program's directory; the
        # next one on the same directory clears it.
        d = os.path.join(tmp, "killed")
        os.mkdir(d)
        stale = os.path.join(d, "qcl_boot.1700000000.000000")
        os.mkdir(stale)
        with open(os.path.join(stale, "qcl.so"), "w") as f:
            f.write("x")
        rc, out, err = run([QUORLAND, "-n", d] + w.PROGRAM_ARGS + listen)
        check("restart status", rc == 0, err)
        try:
            check("stale program directory removed",
                  not os.path.exists(stale), str(os.listdir(d)))
        finally:
            qd.stop(d)
    finally:
        busy.close()
        shutil.rmtree(tmp, ignore_errors=True)

    sys.exit(e2e_util.finish())


if __name__ == "__main__":
    main()
