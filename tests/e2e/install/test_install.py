# The installed tree as the README's order makes it: the targets run.sh
# builds, built alone in a build directory of their own, then cmake
# --install into a scratch prefix. From there the daemon, with a relative
# -f found along its default qcl_path and "import std; import directors;"
# found along its default qmod_path, serves a miss and then a hit the origin
# sees once. Every installed program answers --help and --version, every
# installed manual page renders without a warning, the built-in program
# lies beside the QCL directories as the daemon prints it, and the
# test-support modules lie apart from the ones a program imports. The test
# driver runs a script with a bare PATH, from the build tree with -i and
# installed (there with a test-support module). The pages' recipes run
# against the install as printed (page_recipes.py).
import glob
import http.client
import os
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import page_recipes  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0

PROGRAM = """qcl 4.1;
import std;
import directors;

backend default {
    .host = "127.0.0.1";
    .port = "%d";
}

sub qcl_init {
    new rr = directors.round_robin();
    rr.add_backend(default);
}

sub qcl_recv {
    set req.backend_hint = rr.backend();
}

sub qcl_deliver {
    set resp.http.x-std = std.toupper("installed");
}
"""

# (program, directory below the prefix)
PROGRAMS = [("quorland", "sbin"), ("quorlanadm", "bin"),
            ("quorlanstat", "bin"), ("quorlanlog", "bin"),
            ("quorlanncsa", "bin"), ("quorlantest", "bin")]


def run_sh_targets():
    """The targets ./run.sh builds (its "cmake --build build --target"
    line, continuation lines joined)."""
    with open(os.path.join(w.SRC, "run.sh"), encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    targets = []
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if words[:3] == ["cmake", "--build", "build"] and \
                "--target" in words:
            targets += words[words.index("--target") + 1:]
    return targets


def cache_value(name):
    with open(os.path.join(w.BLD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return ""


def build_run_sh_targets():
    """A build directory with only run.sh's targets built, configured as
    this build is; kept below it at a fixed path, so the compiler cache
    serves a rerun, but emptied first."""
    bld = os.path.join(w.BLD, "tests", "install-build")
    shutil.rmtree(bld, ignore_errors=True)
    targets = run_sh_targets()
    u.check(targets != [], "run.sh builds named targets")
    conf = ["cmake", "-S", w.SRC, "-B", bld, "-G", "Ninja"]
    for name in ("CMAKE_BUILD_TYPE", "QUORLAN_SANITIZE", "QUORLAN_WS_EMU",
                 "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"):
        v = cache_value(name)
        if v:
            conf.append("-D%s=%s" % (name, v))
    for argv in (conf, ["nice", "cmake", "--build", bld, "-j4", "--target"] +
                 targets):
        r = subprocess.run(argv, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=1500)
        if r.returncode != 0:
            sys.stdout.write(r.stdout.decode("latin-1")[-6000:])
            u.check(False, "%s: status %d" % (" ".join(argv[:3]),
                                              r.returncode))
            return None
    return bld


def install(bld, prefix):
    r = subprocess.run(["cmake", "--install", bld, "--prefix", prefix],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600)
    if r.returncode != 0:
        sys.stdout.write(r.stdout.decode("latin-1"))
    return r.returncode


def libdir(prefix):
    """lib, or the multiarch directory GNUInstallDirs chose."""
    for d in ("lib", "lib64"):
        if os.path.isdir(os.path.join(prefix, d, "quorlan")):
            return os.path.join(prefix, d)
    return os.path.join(prefix, "lib")


def fetch(addr, port, path):
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("X-Std"), r.read()
    finally:
        c.close()


def files(prefix):
    qmods = os.path.join(libdir(prefix), "quorlan", "qmods")
    tqmods = os.path.join(libdir(prefix), "quorlan", "test-qmods")
    for name in ("std", "blob", "cookie", "directors", "h2", "proxy",
                 "purge", "unix"):
        u.check(os.path.isfile(os.path.join(qmods, "libqmod_%s.so" % name)),
                "module %s installed in %s" % (name, qmods))
    # The test driver's fixtures are not there for a program to import.
    for name in ("example", "qtc", "debug"):
        u.check(os.path.isfile(os.path.join(tqmods, "libqmod_%s.so" % name))
                and not os.path.exists(os.path.join(qmods,
                                                    "libqmod_%s.so" % name)),
                "test-support module %s installed in %s alone" % (name,
                                                                  tqmods))
    for h in ("qrt.h", "qmod_abi.h", "qas.h", "qws.h", "qvcs_rev.h"):
        u.check(os.path.isfile(os.path.join(prefix, "include", "quorlan", h)),
                "header %s installed" % h)
    for name, d in PROGRAMS:
        u.check(os.access(os.path.join(prefix, d, name), os.X_OK),
                "%s/%s installed" % (d, name))
    quorland = os.path.join(prefix, "sbin", "quorland")
    want = subprocess.run([quorland, "-x", "builtin"], stdout=subprocess.PIPE,
                          timeout=WAIT).stdout
    with open(os.path.join(prefix, "share", "quorlan", "builtin.qcl"),
              "rb") as f:
        u.check_eq("installed built-in program", f.read(), want)

    # The defaults name the prefix the tree was installed under.
    r = subprocess.run([quorland, "-x", "parameter"], stdout=subprocess.PIPE,
                       timeout=WAIT)
    text = r.stdout.decode()
    for name, want in (("qcl_path", "%s/etc/quorlan:%s/share/quorlan/qcl" %
                        (prefix, prefix)),
                       ("qmod_path", qmods)):
        entry = text[text.find(".. _ref_param_%s:" % name):]
        entry = entry[:entry.find(".. _ref_param_", 1)]
        u.check("\t* Default: %s\n" % want in entry,
                "-x parameter shows %s's default %r:\n%s" %
                (name, want, entry))


def key_maker(prefix, tmp):
    """The installed defence key maker makes a key of 32 bytes that only
    its owner (and the worker's group) can read."""
    key = os.path.join(tmp, "keydir", "key")
    r = subprocess.run([os.path.join(prefix, "sbin",
                                     "quorlan-make-defence-key"), key],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=WAIT)
    u.check_eq("quorlan-make-defence-key: status and output",
               (r.returncode, r.stdout), (0, b""))
    st = os.stat(key)
    u.check_eq("the key's size and other users' access",
               (st.st_size, st.st_mode & 0o007), (32, 0))
    # An option is never taken for the key's file name.
    for opt, status, out in (("--help", 0, "usage: quorlan-make-defence-key"),
                             ("-x", 2, "")):
        r = subprocess.run([os.path.join(prefix, "sbin",
                                         "quorlan-make-defence-key"), opt],
                           cwd=tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=WAIT)
        u.check(r.returncode == status and
                r.stdout.decode().startswith(out) and
                not os.path.exists(os.path.join(tmp, opt)),
                "quorlan-make-defence-key %s: status %d, %r" % (
                    opt, r.returncode, r.stdout))


def explain(prefix):
    """--help and --version of every installed program (and quorlantest's
    -h): on standard output with nothing on standard error, status 0; the
    version banner names the program, the help names its options. A usage
    error goes to standard error with a failing status."""
    for name, d in PROGRAMS:
        exe = os.path.join(prefix, d, name)
        opts = ("--version", "--help") + (
            ("-h",) if name == "quorlantest" else ())
        for opt in opts:
            r = subprocess.run([exe, opt], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=WAIT)
            out = r.stdout.decode("latin-1")
            u.check_eq("%s %s: status, output, standard error" % (name, opt),
                       (r.returncode, out != "", r.stderr), (0, True, b""))
            if opt == "--version":
                u.check(out.startswith("%s (quorlan-" % name) and
                        " revision " in out.split("\n")[0],
                        "%s --version names it: %r" % (name, out))
            else:
                u.check(out.lower().startswith("usage: %s" % name) and
                        "\n" in out.strip(),
                        "%s %s shows its usage: %r" % (name, opt, out[:200]))
        r = subprocess.run([exe, "-Z"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=WAIT)
        u.check(r.returncode != 0 and r.stderr.strip() != b"",
                "%s -Z: a usage error on standard error, status %d: %r" % (
                    name, r.returncode, r.stderr[:200]))
    r = subprocess.run([os.path.join(prefix, "sbin", "quorlan-reload"),
                        "--help"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=WAIT)
    u.check(r.returncode == 0 and r.stdout.startswith(
        b"usage: quorlan-reload") and r.stderr == b"",
        "quorlan-reload --help: status %d, %r %r" % (
            r.returncode, r.stdout, r.stderr))


def manual(prefix):
    """Every installed manual page renders without a warning."""
    pages = sorted(glob.glob(os.path.join(prefix, "share", "man", "man*",
                                          "*")))
    u.check_eq("installed manual pages", sorted(
        os.path.basename(p) for p in pages),
        sorted(["quorland.8", "quorlanadm.1", "quorlanstat.1",
                "quorlanlog.1", "quorlanncsa.1", "quorlantest.1", "qcl.7",
                "qcl-modules.7"]))
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for p in pages:
        r = subprocess.run(["man", "-l", "-P", "cat", p],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env, timeout=WAIT)
        err = r.stderr.decode("utf-8", "replace")
        u.check(r.returncode == 0 and err == "" and
                re.search(rb"^NAME\s*\n\s+\S", r.stdout, re.M),
                "man -l %s: status %d, %r" % (p, r.returncode, err[:2000]))


def serve(prefix, tmp):
    root = os.path.join(tmp, "site")
    os.mkdir(root)
    with open(os.path.join(root, "a.txt"), "wb") as f:
        f.write(b"installed\n")
    o = u.Origin(root)
    etc = os.path.join(prefix, "etc", "quorlan")
    with open(os.path.join(etc, "prog.qcl"), "w") as f:
        f.write(PROGRAM % o.port)
    d = os.path.join(tmp, "work")
    # Nothing here points at the build tree: no qmod_path, no absolute -f,
    # and the program is looked up from a directory that does not hold it.
    env = {"PATH": "/usr/bin:/bin"}
    r = subprocess.run([os.path.join(prefix, "sbin", "quorland"), "-n", d,
                        "-f", "prog.qcl", "-a", "127.0.0.1:0",
                        "-T", "127.0.0.1:0", "-p", "feature=+no_coredump"],
                       cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=600)
    if r.returncode != 0:
        sys.stdout.write(r.stderr.decode("latin-1"))
        u.check(False, "the installed quorland starts (status %d)" %
                r.returncode)
        return
    try:
        st, body = qd.cli(d, "debug.listen_address")
        u.check_eq("listen address", st, 200)
        _, addr, port = body.split("\n")[0].split()
        got = fetch(addr, int(port), "/a.txt")
        u.check_eq("miss", got, (200, "INSTALLED", b"installed\n"))
        got = fetch(addr, int(port), "/a.txt")
        u.check_eq("hit", got, (200, "INSTALLED", b"installed\n"))
        u.check_eq("the origin saw one request", o.lines,
                   ["GET /a.txt HTTP/1.1"])
    finally:
        qd.stop(d)
        o.srv.shutdown()


# A test-support module, found by the installed driver's daemons only.
FIXTURE_SCRIPT = """qtest "the installed driver's daemon imports example"
quorlan q1 -qcl {
	import example;
	backend default none;
	sub qcl_recv { return (synth(200)); }
	sub qcl_synth { set resp.http.x-hello = example.hello("you"); }
} -start
client c1 -connect ${q1_sock} {
	txreq
	rxresp
	expect resp.status == 200
	expect resp.http.x-hello == "you"
} -run
"""


def driver(prefix, tmp):
    """quorlantest with nothing on PATH but the system's: -i in the build
    tree (a Ninja build), and the installed one finding its own tree and
    the test-support modules."""
    script = os.path.join(w.SRC, "tests", "qtc", "miss_hit.qtc")
    fixture = os.path.join(tmp, "fixture.qtc")
    with open(fixture, "w") as f:
        f.write(FIXTURE_SCRIPT)
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": os.environ.get("TMPDIR",
                                                             "/tmp")}
    for what, argv, cwd in (
            ("-i in the build tree",
             [os.path.join(w.BLD, "bin", "quorlantest", "quorlantest"),
              "-i", script], w.BLD),
            ("installed", [os.path.join(prefix, "bin", "quorlantest"),
                           script, fixture], prefix)):
        r = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=600)
        if r.returncode != 0:
            sys.stdout.write(r.stdout.decode("latin-1")[-4000:])
        u.check_eq("quorlantest %s: status" % what, r.returncode, 0)


def run(tmp):
    # A jailed manager and worker must reach the scratch tree.
    os.chmod(tmp, 0o755)
    prefix = os.path.join(tmp, "prefix")
    bld = build_run_sh_targets()
    if bld is None:
        return
    rc = install(bld, prefix)
    u.check_eq("cmake --install status", rc, 0)
    if rc != 0:
        return
    files(prefix)
    key_maker(prefix, tmp)
    explain(prefix)
    manual(prefix)
    serve(prefix, tmp)
    driver(prefix, tmp)
    recipes = os.path.join(tmp, "recipes")
    os.mkdir(recipes)
    os.chmod(recipes, 0o755)
    page_recipes.run(prefix, recipes)


if __name__ == "__main__":
    sys.exit(u.in_tmp("install-", run))
