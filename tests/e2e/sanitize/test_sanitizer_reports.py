#!/usr/bin/env python3
# A sanitizer report from a daemon fails the test that started it. In a
# sanitizer build this runs itself twice as a child test that starts and
# stops a daemon: once plainly (the child passes), once with the worker
# asked to commit on its way out a fault of the kind the build's sanitizer
# reports (a heap over-read, a signed overflow, a data race): that child
# fails and shows the report's head. Other builds skip it.
import os
import subprocess
import sys
import time

TIMEOUT = 120

# What each sanitizer calls the fault the worker commits.
KINDS = {
    "address": "heap-buffer-overflow",
    "undefined": "signed integer overflow",
    "thread": "data race",
}


def child(kind):
    import qd
    import sanitizer_reports

    if kind == "fault":
        os.environ["QUORLAN_SANITIZER_FAULT"] = "1"
    _, _, d = qd.launch()
    qd.stop(d)
    if kind == "fault":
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

    faulty = run_child("fault")
    out = faulty.stdout
    if faulty.returncode == 0:
        print("FAIL: the child whose daemon was reported passed:\n" + out)
        failed += 1
    if "sanitizer report(s) from programs this test started" not in out:
        print("FAIL: the child did not say why it failed:\n" + out)
        failed += 1
    if KINDS[san] not in out:
        print("FAIL: the report's head does not show %r:\n%s"
              % (KINDS[san], out))
        failed += 1
    if not failed:
        print("ok: the report failed the child test (%s)" % KINDS[san])
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        sys.exit(child(sys.argv[2]))
    sys.exit(main())
