# The tag printer against the tag table and against the reference the
# daemon prints with -x qsl: names, order, indentation and the libraries the
# program needs.
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BIN = os.environ["QUORLAN_BINARY_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

from e2e_util import check, check_eq, finish  # noqa: E402


def tag_table():
    """(name, number, flags) of every row of include/qsl_tags.h."""
    text = open(os.path.join(SRC, "include", "qsl_tags.h")).read()
    flags = {"0": 0, "QSL_TAGF_NOWRITE": 1, "QSL_TAGF_UNSAFE": 2,
             "QSL_TAGF_BINARY": 4}
    rows = re.findall(r"X\((\w+), (\d+), ([\w|]+), [01]\)", text)
    return [(n, int(v), sum(flags[f] for f in fl.split("|")))
            for n, v, fl in rows]


def parse_qsltags(out):
    """name -> (short description or None, long description lines)."""
    entries = {}
    order = []
    blocks = out.split("\n\n")
    check_eq("output ends with the empty line of the last entry",
             out.endswith("\n\n"), True)
    for b in blocks:
        if b == "":
            continue
        lines = b.split("\n")
        m = re.fullmatch(r"(\S+)(?: - (.*))?", lines[0])
        check(m is not None, "head line %r" % lines[0])
        if m is None:
            continue
        for ln in lines[1:]:
            check(ln.startswith("\t"), "%s: line not indented: %r"
                  % (m.group(1), ln))
        order.append(m.group(1))
        entries[m.group(1)] = (m.group(2), [ln[1:] for ln in lines[1:]])
    return order, entries


def parse_x_qsl(out):
    """name -> text of its section in quorland -x qsl."""
    secs = {}
    for m in re.finditer(r"\n(\w+)\n-+\n\n(.*?)\n(?=\n\w+\n-+\n|$)", out,
                         re.S):
        secs[m.group(1)] = m.group(2)
    return secs


def main():
    out = subprocess.run([os.path.join(BIN, "bin", "qsltags")],
                         stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    check_eq("exit status", out.returncode, 0)
    check_eq("nothing on standard error", out.stderr, "")
    order, entries = parse_qsltags(out.stdout)

    table = tag_table()
    check_eq("rows in the tag table", len(table), 93)
    used = sorted((n for n, v, f in table if not f & 1),
                  key=lambda s: s.encode())
    unused = [n for n, v, f in table if f & 1]
    check_eq("entries", len(order), 78)
    check_eq("first five", order[:5],
             ["BackendClose", "BackendOpen", "Backend_health", "Begin",
              "BereqAcct"])
    check_eq("every used tag once, in byte order", order, used)
    for n in unused:
        check(n not in entries, "unused tag %s printed" % n)
    check_eq("lines starting with a letter",
             len([ln for ln in out.stdout.split("\n")
                  if re.match(r"[A-Za-z]", ln)]), 78)
    check_eq("first line", out.stdout.split("\n")[0],
             "BackendClose - Backend connection closed")

    ref = subprocess.run([os.path.join(BIN, "bin", "quorland", "quorland"),
                          "-x", "qsl"], capture_output=True, text=True,
                         timeout=60)
    check_eq("quorland -x qsl status", ref.returncode, 0)
    secs = parse_x_qsl(ref.stdout)
    check_eq("sections of -x qsl", len(secs), 93)
    for n in order:
        sdesc, ldesc = entries[n]
        if n not in secs:
            check(False, "%s missing from -x qsl" % n)
            continue
        # -x qsl prints the long description, or the short one without it.
        want = "\n".join(ldesc) if ldesc else sdesc
        check_eq("%s agrees with -x qsl" % n, want, secs[n])
        check(sdesc, "%s has a short description" % n)

    if os.environ.get("QUORLAN_SANITIZE"):
        print("skip: the sanitizer's run-time is a needed library too")
    else:
        dyn = subprocess.run(["readelf", "-d",
                              os.path.join(BIN, "bin", "qsltags")],
                             capture_output=True, text=True, timeout=60)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]",
                            dyn.stdout)
        check_eq("needed libraries", needed, ["libc.so.6"])
    return finish()


if __name__ == "__main__":
    sys.exit(main())
