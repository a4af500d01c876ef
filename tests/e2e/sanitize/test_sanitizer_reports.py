#!/usr/bin/env python3
# A sanitizer report from a daemon fails the test that started it. In a
# sanitizer build this runs itself twice as a child test that starts and
# stops a daemon: once plainly (the child passes), once with the worker
# asked to commit on its way out a fault of the kind the build's sanitizer
# reports (a heap over-read, a signed overflow, a data race; in the
# AddressSanitizer build also a heap block dropped, which the worker's leak
# check before its _exit must find): that child fails and shows the
# report's head. Other builds skip it.
import os
import subprocess
import sys
import time

TIMEOUT = 120

# The faults the worker commits in each build (QUORLAN_SANITIZER_FAULT's
# value) and what the sanitizer calls each.
KINDS = {
    "address": [("1", "heap-buffer-overflow"),
                ("leak", "detected memory leaks")],
    "undefined": [("1", "signed integer overflow")],
    "thread": [("1", "data race")],
}


def child(kind):
    import qd
    import sanitizer_reports

    if kind != "clean":
        os.environ["QUORLAN_SANITIZER_FAULT"] = kind
    _, _, d = qd.launch()
    qd.stop(d)
    if kind != "clean":
        # The worker writes its report as it goes; the check at this
        # process's exit must find it there.
        end = time.monotonic() + TIMEOUT
        while not sanitizer_reports.reports() and time.monotonic() < end:
            time.sleep(0.1)
    return 0


def run_child(kind):
    env = dict(os.environ)
    # The child keeps a report directory of its own, checked at its exit.
    env.pop("QUORLAN_SANITIZER_DIR", None)
    return subprocess.run([sys.executable, os.path.abspath(__file__),
                           "--child", kind], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", timeout=4 * TIMEOUT)


def main():
    san = os.environ.get("QUORLAN_SANITIZE", "")
    if san not in KINDS:
        print("skipped: not a sanitizer build")
        return 77
    failed = 0

    clean = run_child("clean")
    if clean.returncode != 0:
        print("FAIL: the child without a fault failed (%d):\n%s"
              % (clean.returncode, clean.stdout))
        failed += 1

    for kind, head in KINDS[san]:
        faulty = run_child(kind)
        out = faulty.stdout
        if faulty.returncode == 0:
            print("FAIL: the child whose daemon was reported (%s) passed:\n"
                  % kind + out)
            failed += 1
        if "sanitizer report(s) from programs this test started" not in out:
            print("FAIL: the child (%s) did not say why it failed:\n"
                  % kind + out)
            failed += 1
        if head not in out:
            print("FAIL: the report's head does not show %r:\n%s"
                  % (head, out))
            failed += 1
        if not failed:
            print("ok: the report failed the child test (%s)" % head)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        sys.exit(child(sys.argv[2]))
    sys.exit(main())
