# The frame's documentation switches through qslprint against golden
# files, and its refusals with their messages and statuses.
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BIN = os.environ["QUORLAN_BINARY_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

from e2e_util import check_eq, finish  # noqa: E402

QSLPRINT = os.path.join(BIN, "tests", "support", "qslprint")


def run(args, stdin=subprocess.DEVNULL):
    p = subprocess.run([QSLPRINT] + args, stdin=stdin, capture_output=True,
                       text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def main():
    for sw in ("synopsis", "options", "optstring"):
        with open(os.path.join(HERE, "golden", "qslprint." + sw)) as f:
            want = f.read()
        check_eq("--" + sw, run(["--" + sw]), (0, want, ""))
    # Only as the one argument.
    st, out, err = run(["--optstring", "-k", "0"])
    check_eq("--optstring among others", (st, out), (1, ""))

    with tempfile.TemporaryDirectory() as tmp:
        for what, args, want in [
                ("empty file on standard input", ["-r", "-"],
                 "QSL file read error: EOF\n"),
                ("-k 0", ["-k", "0"], "-k: Invalid number '0'\n"),
                ("-k -3", ["-k", "-3"], "-k: Invalid number '-3'\n"),
                ("-k 5x", ["-k", "5x"], "-k: Invalid number '5x'\n"),
                ("-g ambiguous", ["-g", "r"], "Ambiguous grouping type: r\n"),
                ("-g unknown", ["-g", "x"], "Unknown grouping type: x\n"),
                ("-Q missing", ["-Q", tmp + "/none"],
                 "-Q %s/none: No such file or directory\n" % tmp),
                ("-r with -n", ["-r", "x", "-n", tmp],
                 "Only one of -n and -r options may be used\n"),
                ("-r - with -D", ["-r", "-", "-D"],
                 "Daemon cannot read from stdin\n"),
        ]:
            check_eq(what, run(args), (1, "", want))
        st, out, err = run(["-q", "ReqURL eq", "-r", "-"])
        check_eq("query error", (st, out, err.startswith(
            "Query expression error:\n")), (1, "", True))
        st, out, err = run(["-h"])
        check_eq("-h", (st, err, out.startswith(
            "Usage: qslprint <options>\n\nOptions:\n -b   ")), (0, "", True))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
