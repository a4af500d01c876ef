#!/usr/bin/env python3
# The operator's recipes of the installed pages, run as they are printed
# against an installed tree, with directories of the test's own put in for
# the page's paths (the same way for every command):
# - the program check of share/doc/quorlan/operating.md: nothing but the
#   diagnostics, the verdict in the exit status; and the command qcl.md
#   opens with is one the tree has;
# test_install.py runs these on its install; alone:
#   page_recipes.py PREFIX
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import worker_e2e  # noqa: E402,F401  (puts tests/support on the path)
import e2e_util as u  # noqa: E402

SITE = """qcl 4.1;
probe health {
	.url = "/probe/%d";
	.interval = 0.2s;
	.window = 3;
	.threshold = 1;
}
backend default {
	.host = "127.0.0.1";
	.port = "%d";
	.probe = health;
}
"""

BROKEN = """qcl 4.1;
backend default {
	.host = "127.0.0.1";
	.timeout = 1s;
}
"""


def page(prefix, name):
    with open(os.path.join(prefix, "share", "doc", "quorlan", name),
              encoding="utf-8") as f:
        return f.read()


def section(text, title):
    i = text.index("\n## %s\n" % title)
    j = text.find("\n## ", i + 1)
    return text[i:j if j >= 0 else len(text)]


def code_blocks(text):
    """The indented code blocks of a Markdown text, as lists of lines
    (without their indent)."""
    blocks, cur = [], None
    for ln in text.split("\n"):
        if ln.startswith("    ") and (cur is not None or ln.strip()):
            if cur is None:
                cur = []
                blocks.append(cur)
            cur.append(ln[4:])
        elif ln.strip() == "" and cur is not None:
            cur.append("")
        else:
            cur = None
    return [[ln for ln in b if ln.strip()] for b in blocks]


class Site:
    """The paths of a scratch instance, and the page's put in for them."""

    def __init__(self, prefix, tmp):
        self.prefix = prefix
        self.tmp = tmp
        self.qcl = os.path.join(tmp, "site.qcl")
        self.env = {
            "PATH": ":".join([os.path.join(prefix, "sbin"),
                              os.path.join(prefix, "bin"), "/usr/sbin",
                              "/usr/bin", "/sbin", "/bin"]),
            "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
        }

    def subst(self, s):
        for page_path, ours in (
                ("/usr/local/sbin/", os.path.join(self.prefix, "sbin") + "/"),
                ("/usr/local/bin/", os.path.join(self.prefix, "bin") + "/"),
                ("/etc/quorlan/site.qcl", self.qcl)):
            s = s.replace(page_path, ours)
        return s

    def sh(self, lines):
        """The page's lines as one shell script, stopping at a failure."""
        script = "set -e\n" + self.subst("\n".join(lines)) + "\n"
        return subprocess.run(["/bin/sh", "-c", script], cwd=self.tmp,
                              env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=600)

    def write(self, text):
        with open(self.qcl, "w") as f:
            f.write(text)


def shown(r):
    return "status %d\nstdout %r\nstderr %r" % (
        r.returncode, r.stdout[-2000:], r.stderr[-2000:])


def check_program(s, op, qcl_md, port):
    """The check operating.md gives: "ok" and nothing else for a good
    program; for a bad one its diagnostic alone, on standard error, and a
    failing status. qcl.md's command is one the tree has."""
    blocks = code_blocks(section(op, "Checking and reloading a program"))
    u.check(blocks, "operating.md shows a program check")
    if not blocks:
        return
    check = blocks[0]
    s.write(SITE % (0, port))
    r = s.sh(check)
    u.check(r.returncode == 0 and r.stdout == b"ok\n" and r.stderr == b"",
            "the page's check of a good program prints ok alone:\n%s\n%s" %
            (check, shown(r)))
    s.write(BROKEN)
    r = s.sh(check)
    err = r.stderr.decode("latin-1")
    u.check(r.returncode != 0 and r.stdout == b"" and
            "Unknown field: timeout" in err and "Line 4 Pos 3" in err and
            "EXTERNAL SYMBOL TABLE" not in err and len(err) < 2000,
            "the page's check of a broken program: its diagnostic alone, "
            "and a failing status:\n%s" % shown(r))

    # qcl.md and qcl(7) name a checker the installed tree has.
    cmds = code_blocks(qcl_md[:qcl_md.index("\n## ")])
    prog = cmds[0][0].split()[0] if cmds else None
    u.check(prog is not None and any(
        os.path.isfile(os.path.join(s.prefix, d, prog))
        for d in ("sbin", "bin")),
        "qcl.md's check names an installed program: %r" % prog)


def run(prefix, tmp):
    s = Site(prefix, tmp)
    op = page(prefix, "operating.md")
    qcl_md = page(prefix, "qcl.md")
    origin = u.Origin(tmp)
    try:
        check_program(s, op, qcl_md, origin.port)
    finally:
        origin.stop()


def main(av):
    if len(av) != 1:
        sys.stderr.write("usage: page_recipes.py PREFIX\n")
        return 2
    prefix = os.path.abspath(av[0])
    return u.in_tmp("recipes-", lambda tmp: run(prefix, tmp))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
