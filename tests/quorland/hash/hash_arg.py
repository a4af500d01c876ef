#!/usr/bin/env python3
# The -h argument on the daemon's command line: each row is an argument and
# the exact standard error lines about the hash and the exit status it must
# give. The daemon runs with -d and the CLI on an empty standard input, so a
# good argument ends in a clean exit once the manager has started.
import os
import shutil
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
HINT = "(-? gives usage)\n"
NOTE = ("NOTE:\n\tA power of two number of hash buckets is marginally less"
        " efficient\n\twith systematic URLs.  Reducing by one hash bucket.\n")
ROWS = [
    ("", "Error: -h argument is empty\n" + HINT, 2, None),
    ("critbit", "", 0, "critbit"),
    ("critbit,1",
     "Error: Hash method \"critbit\" takes no arguments\n" + HINT, 2, None),
    ("simple,1",
     "Error: Hash method \"simple\" takes no arguments\n" + HINT, 2, None),
    ("classic,1,2", "Error: (-hclassic) too many arguments\n" + HINT, 2, None),
    ("bogus", "Error: Unknown hash method \"bogus\"\n" + HINT, 2, None),
    ("simple_list", "", 0, "simple_list"),
    ("simple", "", 0, "simple"),
    ("classic", "", 0, "classic"),
    ("classic,1024", NOTE + "Classic hash: 1023 buckets\n", 0, "classic"),
    ("classic,2", "Classic hash: 2 buckets\n", 0, "classic"),
    ("classic,3", "Classic hash: 3 buckets\n", 0, "classic"),
    ("classic,0", "", 0, "classic"),
    ("classic,abc", "", 0, "classic"),
    # A sign makes the count unreadable (it would wrap to a huge number).
    ("classic,-1", "", 0, "classic"),
    ("classic,16777216", NOTE + "Classic hash: 16777215 buckets\n", 0,
     "classic"),
    ("classic,16777217",
     "Error: (-hclassic) too many buckets: 16777217\n" + HINT, 2, None),
    ("classic,99999999",
     "Error: (-hclassic) too many buckets: 99999999\n" + HINT, 2, None),
    ("classic,99999999999999999999999",
     "Error: (-hclassic) too many buckets: 99999999999999999999999\n" + HINT,
     2, None),
]


def main():
    failures = []
    tmp = tempfile.mkdtemp(prefix="hash_arg_")
    try:
        for i, (arg, want_err, want_rc, kind) in enumerate(ROWS):
            work = os.path.join(tmp, "w%d" % i)
            p = subprocess.run(
                [BIN, "-d", "-j", "none", "-n", work, "-f", "",
                 "-a", "127.0.0.1:0", "-h", arg],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            err = p.stderr.decode()
            # A good argument's lines come first, then the manager's own
            # start-up lines.
            if want_rc == 0:
                ok = (err.startswith(want_err) and
                      err[len(want_err):].startswith("Debug: "))
            else:
                ok = err == want_err
            if p.returncode != want_rc or not ok:
                failures.append("-h %r: rc %d (want %d)\n  got  %r\n"
                                "  want %r" % (arg, p.returncode, want_rc,
                                               err, want_err))
                continue
            if kind is not None:
                # The choice is what the platform line names.
                plat = [l for l in err.splitlines()
                        if l.startswith("Debug: Platform: ")]
                if not plat or not plat[0].endswith(",-h" + kind):
                    failures.append("-h %r: platform %r" % (arg, plat))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
