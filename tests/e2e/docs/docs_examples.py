#!/usr/bin/env python3
# Every test script shown in the documentation (a ```qtc block of README.md
# or of a page under docs/, or an indented one) runs through quorlantest as
# it stands, so that an example cannot drift from the code: the QCL in it
# is compiled and served, and every expectation in it is checked.
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR") or os.path.join(SRC, "build")


# The words a test script's first line can begin with: a shell or QCL
# example indented like a script never does.
SCRIPT_WORDS = ("qtest", "server", "client", "quorlan", "logexpect",
                "process", "haproxy", "syslog", "tunnel", "barrier",
                "feature", "shell", "delay", "loop", "filewrite", "setenv")


def code_blocks(text):
    """(line, fence, lines) of every code block of a Markdown text: fence
    is a fenced block's word ("qtc", "ini", "" for a bare fence), None for
    an indented block (its lines without the indent, trailing blank lines
    dropped)."""
    out = []
    lines = text.split("\n")
    i = 0
    prev_blank = True
    while i < len(lines):
        if lines[i].strip().startswith("```"):
            fence = lines[i].strip()[3:]
            start = i + 1
            i += 1
            body = []
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise SystemExit("line %d: unterminated block" % start)
            out.append((start, fence, body))
            i += 1
            prev_blank = False
            continue
        if prev_blank and lines[i].startswith("    ") and lines[i].strip():
            start = i + 1
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or
                                      not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            out.append((start, None, body))
            prev_blank = False
            continue
        prev_blank = not lines[i].strip()
        i += 1
    return out


def is_script(fence, body):
    """Whether a code block is a test script: a ```qtc block, or an
    indented one whose first line is a script's (a shell or QCL example
    indented like a script never is)."""
    if fence is not None:
        return fence == "qtc"
    return body[0].split()[0] in SCRIPT_WORDS


def blocks(path):
    """(line, text) of every test script of a Markdown page: each ```qtc
    block, and each indented code block whose first line is a script's
    (shown without a fence or a qtest line: it runs as it stands, titled
    by its place)."""
    out = []
    with open(path, encoding="utf-8") as f:
        page = f.read()
    for start, fence, body in code_blocks(page):
        if not is_script(fence, body):
            continue
        text = "\n".join(body) + "\n"
        if fence is None and body[0].split()[0] != "qtest":
            text = 'qtest "%s:%d"\n' % (os.path.basename(path),
                                         start) + text
        out.append((start, text))
    return out


def pages():
    found = [os.path.join(SRC, "README.md")]
    found += sorted(glob.glob(os.path.join(SRC, "docs", "**", "*.md"),
                              recursive=True))
    return found


def main():
    qt = os.path.join(BLD, "bin", "quorlantest", "quorlantest")
    env = dict(os.environ)
    env["PATH"] = ":".join(os.path.join(BLD, "bin", p) for p in (
        "quorland", "quorlanadm", "quorlanstat", "quorlantest")) + \
        ":" + env.get("PATH", "")
    qmods = os.path.join(BLD, "qmod", ".libs")
    tmp = tempfile.mkdtemp(prefix="docs-ex-", dir=os.path.join(BLD, "tests"))
    env["TMPDIR"] = tmp
    failed = []
    n = 0
    try:
        for page in pages():
            rel = os.path.relpath(page, SRC)
            for line, text in blocks(page):
                n += 1
                if not text.lstrip().startswith("qtest "):
                    failed.append("%s:%d: a script begins with qtest"
                                  % (rel, line))
                    continue
                fn = os.path.join(tmp, "%s_%d.qtc" % (
                    re.sub(r"[^A-Za-z0-9]+", "_", rel), line))
                with open(fn, "w", encoding="utf-8") as f:
                    f.write(text)
                r = subprocess.run([qt, "-v", "-t", "120", "-p",
                                    "qmod_path=" + qmods, fn], env=env,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=600)
                if r.returncode != 0:
                    # The driver's log up to the failure, without the
                    # daemon's log records.
                    log = [ln for ln in r.stdout.decode(
                        "utf-8", "replace").splitlines() if "qsl|" not in ln]
                    print("\n".join(log[-60:]))
                    failed.append("%s:%d: quorlantest exited %d"
                                  % (rel, line, r.returncode))
                else:
                    print("ok %s:%d" % (rel, line))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failed:
        print("FAIL", f)
    if n == 0:
        print("FAIL no example found")
        return 1
    print("%d example(s), %d failed" % (n, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
