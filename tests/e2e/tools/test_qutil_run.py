#!/usr/bin/env python3
# qutil run: the subprocess runner's report and result as a user sees them.
import os
import subprocess
import sys

QUTIL = os.path.join(os.environ.get("QUORLAN_BINARY_DIR", "build"), "bin", "qutil")

CASES = [
    ("echo a; echo b; exit 3", 3,
     "Message from sh:\na\nb\nRunning sh failed, exited with 3\n"),
    ("true", 0, ""),
    ("echo only", 0, "Message from sh:\nonly\n"),
    ("echo x >&2; kill -TERM $$", 2,
     "Message from sh:\nx\nRunning sh failed, signal 15\n"),
    # Standard input is /dev/null: cat ends at once instead of waiting.
    ("cat; echo done", 0, "Message from sh:\ndone\n"),
]


def main():
    failed = 0
    for text, rc, out in CASES:
        p = subprocess.run([QUTIL, "run", text], capture_output=True,
                           timeout=30)
        got = p.stdout.decode()
        if p.returncode != rc or got != out:
            print(f"FAIL {text!r}: rc {p.returncode} (want {rc}), "
                  f"output {got!r} (want {out!r})")
            failed += 1
    p = subprocess.run([QUTIL, "run", "exec /nonexistent/prog"],
                       capture_output=True, timeout=30)
    lines = p.stdout.decode().splitlines()
    if (p.returncode != 127 or lines[0] != "Message from sh:"
            or lines[-1] != "Running sh failed, exited with 127"):
        print(f"FAIL exec of a missing program: {p.returncode} {lines!r}")
        failed += 1
    if failed:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
