# The installed tree: cmake --install into a scratch prefix, then the
# daemon from there with a relative -f found along its default qcl_path and
# an "import std;" found along its default qmod_path serves a miss and then
# a hit the origin sees once. Every installed program answers --help and
# --version; the built-in program lies beside the QCL directories as the
# daemon prints it. The test driver runs a script with a bare PATH, from
# the build tree with -i and installed.
import http.client
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0

PROGRAM = """qcl 4.1;
import std;

backend default {
    .host = "127.0.0.1";
    .port = "%d";
}

sub qcl_deliver {
    set resp.http.x-std = std.toupper("installed");
}
"""

# (program, directory below the prefix)
PROGRAMS = [("quorland", "sbin"), ("quorlanadm", "bin"),
            ("quorlanstat", "bin"), ("quorlanlog", "bin"),
            ("quorlanncsa", "bin"), ("quorlantest", "bin")]


def install(prefix):
    r = subprocess.run(["cmake", "--install", w.BLD, "--prefix", prefix],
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
    for name in ("std", "blob", "cookie", "directors"):
        u.check(os.path.isfile(os.path.join(qmods, "libqmod_%s.so" % name)),
                "module %s installed in %s" % (name, qmods))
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


def explain(prefix):
    """--help and --version of every installed program: status 0, the
    version banner names the program, the help names its options."""
    for name, d in PROGRAMS:
        exe = os.path.join(prefix, d, name)
        for opt in ("--version", "--help"):
            r = subprocess.run([exe, opt], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=WAIT)
            out = (r.stdout + r.stderr).decode("latin-1")
            u.check_eq("%s %s status" % (name, opt), r.returncode, 0)
            if opt == "--version":
                u.check(out.startswith("%s (quorlan-" % name) and
                        " revision " in out.split("\n")[0],
                        "%s --version names it: %r" % (name, out))
            else:
                u.check(out.lower().startswith("usage: %s" % name) and
                        "\n" in out.strip(),
                        "%s --help shows its usage: %r" % (name, out[:200]))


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


def driver(prefix):
    """quorlantest with nothing on PATH but the system's: -i in the build
    tree (a Ninja build), and the installed one finding its own tree."""
    script = os.path.join(w.SRC, "tests", "qtc", "miss_hit.qtc")
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": os.environ.get("TMPDIR",
                                                             "/tmp")}
    for what, argv, cwd in (
            ("-i in the build tree",
             [os.path.join(w.BLD, "bin", "quorlantest", "quorlantest"),
              "-i", script], w.BLD),
            ("installed", [os.path.join(prefix, "bin", "quorlantest"),
                           script], prefix)):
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
    rc = install(prefix)
    u.check_eq("cmake --install status", rc, 0)
    if rc != 0:
        return
    files(prefix)
    explain(prefix)
    serve(prefix, tmp)
    driver(prefix)


if __name__ == "__main__":
    sys.exit(u.in_tmp("install-", run))
