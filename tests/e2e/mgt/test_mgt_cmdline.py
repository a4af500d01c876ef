#!/usr/bin/env python3
# The manager's command line: each row is a command line and the exact
# standard error and exit status it must give; usage against its golden file.
import os
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.join(os.environ.get("QUORLAN_BINARY_DIR", "build"),
                   "bin", "quorland", "quorland")
SRC = os.environ.get("QUORLAN_SOURCE_DIR", ".")
HINT = "(-? gives usage)\n"
OPTSTRING = "?a:b:CdE:f:Fh:i:I:j:l:M:n:P:p:r:S:s:T:t:VW:x:"

failures = []


def run(args, stdin=subprocess.DEVNULL, preexec=None, timeout=20):
    p = subprocess.run([BIN] + args, stdin=stdin, capture_output=True,
                       timeout=timeout, preexec_fn=preexec)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check(what, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (what, got, want))


def main():
    tmp = tempfile.mkdtemp(prefix="mgt_cmdline_")
    os.chmod(tmp, 0o755)
    try:
        work = os.path.join(tmp, "w")
        # Start-up errors that come after the fork would reach us through a
        # daemon parent; -F keeps them in the foreground.
        fg = ["-F", "-n", work, "-f", ""]
        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(tmp, "big")
        with open(big, "wb") as f:
            f.truncate((1 << 20) + 1)
        rows = [
            # -V and -x placement
            (["-V", "-a", ":80"], "Error: Too many arguments for -V\n" + HINT, 2),
            (["-a", ":80", "-V"], "Error: -V must be the first argument\n" + HINT, 2),
            (["-x", "cli", "-a", ":80"], "Error: Too many arguments for -x\n" + HINT, 2),
            (["-a", ":80", "-x", "cli"], "Error: -x must be the first argument\n" + HINT, 2),
            (["-x", "bogus"], "Error: Invalid -x argument\n" + HINT, 2),
            # the step-6 checks, first failure wins
            (["-f", "", "extra", "words"], "Error: Too many arguments (extra...)\n" + HINT, 2),
            (["-b", "none", "-f", "x.qcl"], "Error: Only one of -b or -f can be specified\n" + HINT, 2),
            (["-d", "-F"], "Error: Only one of -d or -F can be specified\n" + HINT, 2),
            (["-d", "-C"], "Error: -C needs either -b <backend> or -f <qcl_file>\n" + HINT, 2),
            (["-d", "-C", "-f", "x.qcl"], "Error: -d makes no sense with -C\n" + HINT, 2),
            (["-C"], "Error: -C needs either -b <backend> or -f <qcl_file>\n" + HINT, 2),
            (["-C", "-F", "-b", "none"], "Error: -F makes no sense with -C\n" + HINT, 2),
            (["-a", ":8080"], "Error: Neither -b nor -f given. (use -f '' to override)\n" + HINT, 2),
            (["-f", "", "-I", "a", "-I", "b"], "Error: \tOnly one -I allowed\n" + HINT, 2),
            # later checks
            (fg + ["-p", "foo"], "Error: \t-p lacks '='\n" + HINT, 2),
            (fg + ["-i", "a b"], "Error: Invalid character ' ' for -i\n" + HINT, 2),
            (fg + ["-j", "none,x"], "Error: -jnone takes no arguments.\n" + HINT, 2),
            (fg + ["-j", "bogus"], "Error: Unknown jail method \"bogus\"\n" + HINT, 2),
            (fg + ["-S", os.path.join(tmp, "nosuch")],
             "Error: Cannot open -S file (%s): No such file or directory\n"
             % os.path.join(tmp, "nosuch") + HINT, 2),
            # read at each authentication: none that blocks or never ends
            (fg + ["-S", "/dev/zero"],
             "Error: -S file (/dev/zero) is not a regular file\n" + HINT, 2),
            (fg + ["-S", fifo],
             "Error: -S file (%s) is not a regular file\n" % fifo + HINT, 2),
            (fg + ["-S", big],
             "Error: -S file (%s) is larger than 1048576 bytes: no secret "
             "file is\n" % big + HINT, 2),
            (fg + ["-I", os.path.join(tmp, "nosuch")],
             "Error: \tCan't open %s: No such file or directory\n"
             % os.path.join(tmp, "nosuch") + HINT, 2),
            (fg + ["-h", "bogus"], "Error: Unknown hash method \"bogus\"\n" + HINT, 2),
            (fg + ["-W", "bogus"], "Error: Unknown waiter method \"bogus\"\n" + HINT, 2),
            (fg + ["-s", "foo="], "Error: Empty named -s argument \"foo=\"\n" + HINT, 2),
        ]
        for args, err, status in rows:
            rc, out, got = run(args)
            check("%s status" % args, rc, status)
            check("%s stderr" % args, got, err)
            check("%s stdout" % args, out, "")

        # --optstring alone, and -x optstring
        for args in (["--optstring"], ["-x", "optstring"]):
            rc, out, err = run(args)
            check("%s" % args, (rc, out, err), (0, OPTSTRING + "\n", ""))

        # -? and any unknown letter: usage on standard output, status 2;
        # what was wrong, if anything, named on standard error first
        with open(os.path.join(SRC, "tests", "quorland", "mgt", "golden",
                               "quorland_usage.txt")) as f:
            golden = f.read()
        for args, err_want in (
                (["-?"], ""),
                (["-Z"], "Error: Unknown option -Z\n"),
                (["-a"], "Error: Option -a requires an argument\n")):
            rc, out, err = run(args)
            check("%s usage" % args, (rc, err), (2, err_want))
            check("%s usage text" % args, out, golden)

        # -V: the banner on standard output, the version asked for being
        # the program's output
        rc, out, err = run(["-V"])
        check("-V", (rc, err, out.startswith("quorland (")), (0, "", True))

        # -x dumps exit 0 with text on standard output
        for what, first in (("parameter", None),
                            ("qsl", "\n.. The following is autogenerated "
                                    "output from quorland -x qsl\n")):
            rc, out, err = run(["-x", what])
            check("-x %s status" % what, (rc, err), (0, ""))
            if first is not None:
                check("-x %s head" % what, out[:len(first)], first)
        rc, out, err = run(["-x", "qsl"])
        check("-x qsl tags", out.count("\n\n") >= 93 and
              "\nQdpAcct\n-------\n\n" in out and
              "\nBackend_health\n--------------\n\n" in out, True)
        rc, out, err = run(["-x", "cli"])
        check("-x cli entries", (rc, sum(1 for l in out.splitlines()
                                         if l.startswith(".. _ref_cli_"))),
              (0, 29))
        rc, out, err = run(["-x", "builtin"])
        check("-x builtin", (rc, out.split("\n")[0], err), (0, "qcl 4.0;", ""))

        # -E naming a file that is not there
        rc, out, err = run(fg + ["-E", "/x.so"])
        check("-E", (rc, err), (2, "EEE </x.so>\neee </x.so>\n"
              "Error: \tCannot open /x.so\n\tNo such file or directory\n"
              + HINT))

        # A bad parameter in the foreground: cli_check's "Error:" and 2; the
        # same daemonised: the child's text, and the parent, which never got
        # a status word, exits with the child's status.
        for args, status in ((fg + ["-p", "cli_limit=1"], 2),
                             (["-n", work, "-f", "", "-p", "cli_limit=1"], 2)):
            rc, out, err = run(args)
            check("%s status" % args, rc, status)
            check("%s text" % args, err.startswith("Error:\n") and
                  "Must be at least 128b" in err, True)

        # A -b or -f program that does not compile: cli_check ends it, and
        # nothing of the attempt is left in the working directory.
        d2 = os.path.join(tmp, "b")
        no_cc = ["-p", "cc_command=exit 1"]
        failed = ("Error:\nRunning C-compiler failed, exited with 1\n"
                  "QCL compilation failed\n")
        rc, out, err = run(["-d", "-n", d2, "-b", "none"] + no_cc)
        # (-p cc_command warns first that it needs a reload.)
        check("-b none", (rc, err[err.find("Error:"):]), (2, failed))
        check("-b none leaves no pid file",
              os.path.exists(os.path.join(d2, "_.pid")), False)
        check("-b none leaves no program",
              [n for n in os.listdir(d2) if n.startswith("qcl_")], [])
        qf = os.path.join(tmp, "p.qcl")
        with open(qf, "w") as f:
            f.write("qcl 4.1;\n")
        rc, out, err = run(["-F", "-n", d2, "-f", qf] + no_cc)
        check("-f file", (rc, err[err.find("Error:"):]), (2, failed))
        rc, out, err = run(["-F", "-n", d2, "-f", os.path.join(tmp, "no.qcl")])
        check("-f missing", (rc, err),
              (2, "Error: Cannot read -f file '%s' (No such file or "
                  "directory)\n" % os.path.join(tmp, "no.qcl") + HINT))
        # -C with its own private directory removes it again
        ctmp = os.path.join(tmp, "ctmp")
        os.mkdir(ctmp)
        p = subprocess.run([BIN, "-C", "-f", qf], capture_output=True,
                           timeout=120, env=dict(os.environ, TMPDIR=ctmp))
        check("-C status", p.returncode, 0)
        check("-C leaves nothing", os.listdir(ctmp), [])

        # -j unix as an ordinary user
        if os.geteuid() == 0:
            nobody = os.path.join(tmp, "nb")
            os.mkdir(nobody)
            os.chmod(tmp, 0o755)
            os.chown(nobody, 65534, 65534)

            def drop():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            rc, out, err = run(["-F", "-n", os.path.join(nobody, "w"),
                                "-f", "", "-j", "unix"], preexec=drop)
        else:
            rc, out, err = run(fg + ["-j", "unix"])
        check("-j unix not root", (rc, err),
              (2, "Error: Unix Jail: Must be root.\n" + HINT))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
