#!/usr/bin/env python3
# Extensions (-E) in the manager: argument errors with their exact standard
# error and status 2, the copies in "qext_cache" (names, bytes, the ident),
# and their removal at the end, kept with qmod_so_keep and gone with -C.
# Loading into a worker is in the worker-process tests.
import hashlib
import os
import re
import subprocess
import sys

BLD = os.environ.get("QUORLAN_BINARY_DIR", "build")
BIN = os.path.join(BLD, "bin", "quorland", "quorland")
LIB = os.path.join(BLD, "tests", "support", "libqext_hello.so")
HINT = "(-? gives usage)\n"
COPY = re.compile(r"qext_cache/libqext_hello\.so,[a-z]{8}\.so\Z")

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from e2e_util import check_eq as check, in_tmp  # noqa: E402


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def error_table(tmp):
    fg = ["-F", "-n", os.path.join(tmp, "w"), "-f", ""]
    missing = os.path.join(tmp, "nosuch.so")
    rows = [
        (missing, missing, "\tCannot open %s\n\tNo such file or directory\n"
         % missing),
        (tmp, tmp, "\tCannot open %s\n\tIs a directory\n" % tmp),
        ("", "", "\tCannot open \n\tNo such file or directory\n"),
        ('"' + LIB, None, "\tParse failure in argument: \"%s\n\tMissing"
         " '\"'\n" % LIB),
    ]
    for arg, path, msg in rows:
        r = subprocess.run([BIN] + fg + ["-E", arg], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=20)
        want = "EEE <%s>\n" % arg
        if path is not None:
            want += "eee <%s>\n" % path
        want += "Error: " + msg + HINT
        check("-E %r" % arg, (r.returncode, r.stdout.decode(),
                              r.stderr.decode()), (2, "", want))


class Manager:
    """quorland -d with the CLI on its standard input and output."""

    def __init__(self, args, cwd=None):
        self.p = subprocess.Popen([BIN, "-d"] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=cwd)
        head = self.p.stdout.readline()
        self.p.stdout.read(int(head.split()[1]) + 1)

    def stop(self):
        self.p.stdin.close()
        self.p.stdout.read()
        err = self.p.stderr.read().decode()
        self.p.wait(timeout=20)
        return self.p.returncode, err


def copies(tmp):
    libdir = os.path.dirname(os.path.abspath(LIB))
    want = sha(LIB)
    for keep in (False, True):
        work = os.path.join(tmp, "keep" if keep else "plain")
        extra = ["-p", "debug=+qmod_so_keep"] if keep else []
        # The second one is named without a '/', from its own directory.
        m = Manager(["-n", work, "-f", "", "-a", "127.0.0.1:0",
                     "-E", os.path.abspath(LIB), "-E", "libqext_hello.so"]
                    + extra, cwd=libdir)
        cache = os.path.join(work, "qext_cache")
        names = sorted(os.listdir(cache))
        check("two copies", len(names), 2)
        paths = ["qext_cache/" + n for n in names]
        for p in paths:
            check("copy name %s" % p, bool(COPY.match(p)), True)
            check("copy bytes %s" % p, sha(os.path.join(work, p)), want)
            check("copy mode %s" % p,
                  os.stat(os.path.join(work, p)).st_mode & 0o111, 0o111)
        rc, err = m.stop()
        check("manager exit", rc, 0)

        lines = err.splitlines()
        check("argument lines", lines[:4], [
            "EEE <%s>" % os.path.abspath(LIB),
            "eee <%s>" % os.path.abspath(LIB),
            "EEE <libqext_hello.so>", "eee <libqext_hello.so>"])
        ee2 = sorted(ln[4:] for ln in lines if ln.startswith("ee2 "))
        check("ee2 lines", ee2, paths)
        plat = [ln for ln in lines if ln.startswith("Debug: Platform: ")]
        check("ident", len(plat) == 1 and
              ",-Elibqext_hello.so,-Elibqext_hello.so," in plat[0] + ",",
              True)
        if keep:
            check("kept copies", sorted(os.listdir(cache)), names)
        else:
            check("cache removed", os.path.exists(cache), False)


def c_flag(tmp):
    """-C removes the cache with the rest of its private directory."""
    work = os.path.join(tmp, "c")
    qcl = os.path.join(tmp, "x.qcl")
    with open(qcl, "w") as f:
        f.write("qcl 4.1;\nbackend default none;\n")
    r = subprocess.run([BIN, "-C", "-n", work, "-f", qcl, "-E", LIB],
                       capture_output=True, stdin=subprocess.DEVNULL,
                       timeout=60)
    err = r.stderr.decode()
    check("-C leaves nothing", os.path.exists(work), False)
    check("-C copied", len(re.findall(r"^ee2 qext_cache/libqext_hello\.so,"
                                      r"[a-z]{8}\.so$", err, re.M)), 1)
    check("-C no removal errors", [ln for ln in err.splitlines()
                                   if "qext_cache" in ln and
                                   not ln.startswith("ee2 ")], [])


def main():
    sys.exit(in_tmp("mgt_ext_", error_table, copies, c_flag))


if __name__ == "__main__":
    main()
