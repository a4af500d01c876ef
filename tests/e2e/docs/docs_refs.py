#!/usr/bin/env python3
# The documentation against the tree: every module entry has its text and
# every committed module page is what scripts/docgen.py makes of it; the
# daemon's CLI and parameter texts point only at manual pages and files
# that exist; every manual page is made and renders, and quorland(8) has
# every option quorland -? prints; installed (cmake --install into a
# scratch prefix), the manual pages name no path that is not installed,
# and each program's page has SYNOPSIS, OPTIONS and EXIT STATUS, its
# OPTIONS the options the installed program's usage lists;
# README.md stays one screen and a half; every docs/ path the pages name
# exists.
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
MAN = os.path.join(BLD, "man")
PAGES = ("quorland.8", "quorlanadm.1", "quorlanstat.1", "quorlanlog.1",
         "quorlanncsa.1", "quorlantest.1", "qcl.7", "qcl-modules.7")
DOCS = ("architecture.md", "operating.md", "esi.md", "gzip.md", "bans.md",
        "http2.md", "qtc.md", "quorlantest.md", "qcl.md", "log-query.md",
        "tools.md",
        "qmod/README.md")

failed = []


def check(ok, what):
    if not ok:
        print("FAIL", what)
        failed.append(what)


def qmod_texts():
    r = subprocess.run([sys.executable, os.path.join(SRC, "scripts",
                                                     "docgen.py"),
                        "qmod", SRC, "--check"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = r.stdout.decode()
    check(r.returncode == 0 and not out, "docgen.py qmod --check:\n" + out)
    mods = sorted(os.path.basename(os.path.dirname(p)) for p in glob.glob(
        os.path.join(SRC, "qmod", "*", "*.qmod.json")))
    for m in mods:
        check(os.path.exists(os.path.join(SRC, "docs", "qmod", m + ".md")),
              "docs/qmod/%s.md is missing" % m)


def x_refs():
    """What `quorland -x cli` and `-x parameter` refer to exists."""
    quorland = os.path.join(BLD, "bin", "quorland", "quorland")
    for what in ("cli", "parameter"):
        r = subprocess.run([quorland, "-x", what], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        check(r.returncode == 0, "quorland -x %s exited %d" % (
            what, r.returncode))
        text = r.stdout.decode("utf-8", "replace")
        # ".. _ref_x:" lines are anchors; a reference is :ref:`...` or
        # a quoted `ref_...` name, and points into no page we make.
        bad = re.findall(r":ref:`[^`]*`|`ref_[^`]*`", text)
        check(not bad, "quorland -x %s refers to a section of no page: %s"
              % (what, bad))
        for sect, name, sec in re.findall(
                r"\b[Ss]ee ([A-Z][A-Z ]*[A-Z]) in ([a-z][a-z0-9-]*)\((\d)\)",
                text):
            page = os.path.join(MAN, "%s.%s" % (name, sec))
            body = ""
            if os.path.exists(page):
                with open(page, encoding="utf-8") as f:
                    body = f.read()
            check(re.search(r'^\.SH "?%s"?$' % re.escape(sect), body, re.M)
                  is not None, "quorland -x %s points to section %s of "
                  "%s(%s), which has none" % (what, sect, name, sec))
        for name, sec in re.findall(r"\b([a-z][a-z0-9-]*)\((\d)\)", text):
            check(os.path.exists(os.path.join(MAN, "%s.%s" % (name, sec))),
                  "quorland -x %s names %s(%s), which is not made" % (
                      what, name, sec))
        for p in re.findall(r"\bdocs/[A-Za-z0-9_/.-]+\.md\b", text):
            check(os.path.exists(os.path.join(SRC, p)),
                  "quorland -x %s names %s, which does not exist" % (
                      what, p))


def man_pages():
    for p in PAGES:
        path = os.path.join(MAN, p)
        check(os.path.exists(path), "build/man/%s is not made" % p)
        if not os.path.exists(path):
            continue
        if shutil.which("man"):
            cmd = ["man", "-l", "-P", "cat", path]
        else:
            cmd = ["groff", "-man", "-Tutf8", path]
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        r = subprocess.run(cmd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=120)
        text = r.stdout.decode("utf-8", "replace")
        err = r.stderr.decode("utf-8", "replace")
        check(r.returncode == 0, "%s: %s exited %d" % (p, cmd[0],
                                                       r.returncode))
        check("warning" not in err, "%s: %s warns: %s" % (p, cmd[0], err))
        name = p.rsplit(".", 1)[0]
        check(re.search(r"^NAME\s*\n\s+%s \S+ " % re.escape(name), text,
                        re.M) is not None,
              "%s renders without its NAME section" % p)
    # The daemon's own texts are in its page.
    q = os.path.join(MAN, "quorland.8")
    if os.path.exists(q):
        with open(q, encoding="utf-8") as f:
            t = f.read()
        for want in ("CLI COMMANDS", "PARAMETERS", "ban.list",
                     "default_ttl", "qmod_path"):
            check(want in t, "quorland.8 lacks %r" % want)


def roff_text(body):
    """The words of a roff page, comments and font changes left out."""
    lines = [ln for ln in body.splitlines() if not ln.startswith('.\\"')]
    text = "\n".join(lines)
    for a, b in (("\\-", "-"), ("\\~", " "), ("\\e", "\\"),
                 ("\\&", "")):
        text = text.replace(a, b)
    return re.sub(r"\\f[BIRP]", "", text)


def roff_section(body, name):
    m = re.search(r'^\.SH "?%s"?$(.*?)(?=^\.SH )' % re.escape(name), body,
                  re.M | re.S)
    return roff_text(m.group(1)) if m else ""


# An option as a usage or a page names it: -X or --long.
OPTION = r"(-[^\s,\-]|--[A-Za-z][\w-]*)"


def usage_text(prog):
    """A program's usage, asked for (--help)."""
    r = subprocess.run([prog, "--help"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    text = r.stdout.decode("utf-8", "replace")
    check(r.returncode == 0 and re.match(r"^[Uu]sage:", text),
          "%s --help prints its usage: %d %r" % (prog, r.returncode,
                                                  text[:200]))
    return text


def usage_list(text):
    """The options a usage lists: those that open one of its indented
    lines (the text of a line stops at a "#")."""
    return sorted(set(re.findall(r"^[ \t]+%s(?=\s|$)" % OPTION, text,
                                 re.M)))


def usage_options():
    """The options quorland's usage lists."""
    return usage_list(usage_text(os.path.join(BLD, "bin", "quorland",
                                              "quorland")))


def page_options(body):
    """The options the entries of a page's OPTIONS section name (an entry
    may name several: "-h, --help, --version")."""
    opts = roff_section(body, "OPTIONS")
    out = set()
    for tag in re.findall(r"^\.TP\n(.*)$", opts, re.M):
        out |= set(re.findall(r"(?<![\w-])%s(?=[\s,]|$)" % OPTION, tag))
    return sorted(out)


# Every program answers these; a page may list them though its usage
# does not.
ALWAYS = {"--help", "--version"}


def options_differ(page, body, usage):
    """Where the options of a page's OPTIONS are not those its program's
    usage lists (but for --help and --version), or None."""
    got = page_options(body)
    miss = sorted(set(usage) - set(got))
    more = sorted(set(got) - set(usage) - ALWAYS)
    if miss or more:
        return ("%s: OPTIONS lacks %s and has %s, which the usage does not "
                "list" % (page, miss, more))
    return None


def options_match(page, body, usage):
    d = options_differ(page, body, usage)
    check(d is None, d)


def options_in_page(path, opts):
    """Every option of quorland's usage is in the page's SYNOPSIS and has
    an entry in its OPTIONS."""
    with open(path, encoding="utf-8") as f:
        body = f.read()
    syn = roff_section(body, "SYNOPSIS")
    for x in opts:
        check(re.search(r"(?:^|[\s\[|])%s(?:[]\s|]|$)" % re.escape(x),
                        syn) is not None,
              "%s: SYNOPSIS lacks %s" % (path, x))
    options_match(path, body, opts)


# The manual page of each program, where it is installed.
PROGRAM_PAGES = (("quorland.8", "sbin"), ("quorlanadm.1", "bin"),
                 ("quorlanstat.1", "bin"), ("quorlanlog.1", "bin"),
                 ("quorlanncsa.1", "bin"), ("quorlantest.1", "bin"))


def program_pages(prefix):
    """Each installed program's page has a SYNOPSIS, OPTIONS and EXIT
    STATUS, and its OPTIONS are those the installed program's usage
    lists."""
    for page, where in PROGRAM_PAGES:
        name, sec = page.rsplit(".", 1)
        path = os.path.join(prefix, "share", "man", "man" + sec, page)
        if not os.path.exists(path):
            check(False, "%s is not installed" % page)
            continue
        with open(path, encoding="utf-8") as f:
            body = f.read()
        for s in ("SYNOPSIS", "OPTIONS", "EXIT STATUS"):
            check(re.search(r'^\.SH "?%s"?$' % s, body, re.M) is not None,
                  "installed %s has no section %s" % (page, s))
        usage = usage_list(usage_text(os.path.join(prefix, where, name)))
        check(len(usage) > 3, "%s: the usage lists options: %s" % (
            name, usage))
        options_match("installed " + page, body, usage)


def option_checks_fail():
    """The comparison catches what it is for: an option the page lacks or
    one the usage does not list; a page listing --help beside -h is
    right."""
    usage = usage_list("Usage: x [-a] [-b n]\n  -a      # all\n"
                       "\t-b n\tsome\n  --long  # long\n"
                       "Without -c nothing.\n")
    check(usage == ["--long", "-a", "-b"], "usage_list: %s" % usage)
    for tags, bad in (
            (["\\fB\\-a\\fR", "\\fB\\-b\\fR \\fIn\\fR",
              "\\fB\\-\\-long\\fR"], False),
            (["\\fB\\-a\\fR, \\fB\\-b\\fR \\fIn\\fR, \\fB\\-\\-help\\fR",
              "\\fB\\-\\-long\\fR"], False),
            (["\\fB\\-a\\fR", "\\fB\\-b\\fR \\fIn\\fR"], True),
            (["\\fB\\-a\\fR", "\\fB\\-b\\fR", "\\fB\\-\\-long\\fR",
              "\\fB\\-c\\fR"], True)):
        body = ".SH OPTIONS\n" + "".join(".TP\n%s\ntext\n" % t
                                         for t in tags) + ".SH END\n"
        got = options_differ("sample", body, usage)
        check((got is not None) == bad, "options_differ on %s: %s" % (
            tags, got))


# A path of the source or build tree: what an installed page cannot point
# at.
TREE_PATH = re.compile(r"(?<![\w./~-])((?:docs|build|scripts|bin|tests|bench|"
                       r"demo|cmake|qmod|lib|include)/[\w./<>*-]*)")


def installed_paths(prefix, text):
    """Problems with the paths a page of an installed tree names: one of
    the source tree, or one below the prefix that is not there."""
    bad = []
    for p in sorted(set(p.rstrip(".,") for p in TREE_PATH.findall(text))):
        bad.append("%s (of the source tree)" % p)
    for p in sorted(set(re.findall(re.escape(prefix) + r"/[\w./-]*",
                                   text))):
        p = p.rstrip(".,")
        if not os.path.exists(p):
            bad.append("%s (not installed)" % p)
    return bad


def installed_pages():
    """cmake --install into a scratch prefix: every manual page there
    names only installed paths, and quorland(8) every option."""
    tmp = tempfile.mkdtemp(prefix="docs-inst-",
                           dir=os.path.join(BLD, "tests"))
    try:
        prefix = os.path.join(tmp, "p")
        r = subprocess.run(["cmake", "--install", BLD, "--prefix", prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=600)
        check(r.returncode == 0, "cmake --install: %s" % r.stdout.decode(
            "utf-8", "replace")[-3000:])
        pages = sorted(glob.glob(os.path.join(prefix, "share", "man", "man*",
                                              "*")))
        check(sorted(os.path.basename(p) for p in pages) == sorted(PAGES),
              "installed manual pages: %s" % pages)
        for page in pages:
            with open(page, encoding="utf-8") as f:
                text = roff_text(f.read())
            for b in installed_paths(prefix, text):
                check(False, "installed %s names %s" % (
                    os.path.basename(page), b))
        q = os.path.join(prefix, "share", "man", "man8", "quorland.8")
        if os.path.exists(q):
            options_in_page(q, usage_options())
        program_pages(prefix)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def path_checks_fail():
    """The checks above catch what they are for: a page naming a source
    tree path or an uninstalled file below the prefix, a page without an
    option."""
    pfx = "/nonexistent/p"
    for text, want in (
            ("see docs/gzip.md", ["docs/gzip.md (of the source tree)"]),
            ("run scripts/make-defence-key.sh.",
             ["scripts/make-defence-key.sh (of the source tree)"]),
            ("man -l build/man/quorland.8", ["build/man/quorland.8 "
                                             "(of the source tree)"]),
            ("in %s/share/doc/quorlan/gzip.md." % pfx,
             ["%s/share/doc/quorlan/gzip.md (not installed)" % pfx]),
            ("/usr/share/doc and /jvr/x and share/quorlan", [])):
        got = installed_paths(pfx, text)
        check(got == want, "installed_paths(%r) = %r, not %r" % (
            text, got, want))


def readme():
    with open(os.path.join(SRC, "README.md"), encoding="utf-8") as f:
        text = f.read()
    n = text.count("\n")
    check(n <= 125, "README.md has %d lines (at most 125)" % n)
    for bad in ("will run", "STUB_"):
        check(bad not in text, "README.md says %r" % bad)


def paths():
    for d in DOCS:
        check(os.path.exists(os.path.join(SRC, "docs", d)),
              "docs/%s is missing" % d)
    pages = [os.path.join(SRC, "README.md")] + glob.glob(
        os.path.join(SRC, "docs", "**", "*.md"), recursive=True)
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        rel = os.path.relpath(page, SRC)
        for p in set(re.findall(r"\bdocs/[A-Za-z0-9_/.-]*[A-Za-z0-9_]\.md",
                                text)):
            check(os.path.exists(os.path.join(SRC, p)),
                  "%s names %s, which does not exist" % (rel, p))


def main():
    qmod_texts()
    x_refs()
    man_pages()
    q = os.path.join(MAN, "quorland.8")
    if os.path.exists(q):
        options_in_page(q, usage_options())
    path_checks_fail()
    option_checks_fail()
    installed_pages()
    readme()
    paths()
    print("%d check(s) failed" % len(failed) if failed else "ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
