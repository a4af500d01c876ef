#!/usr/bin/env python3
# The systemd unit docs/operating.md shows passes systemd-analyze verify,
# with the programs it names taken from this build (verify wants them to
# exist). Skipped, saying so, where systemd-analyze is not installed.
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR") or os.path.join(SRC, "build")


def unit_block():
    """The service unit docs/operating.md shows, as it stands there."""
    with open(os.path.join(SRC, "docs", "operating.md"),
              encoding="utf-8") as f:
        page = f.read()
    units = [b for b in re.findall(r"^```ini\n(.*?)^```$", page, re.M | re.S)
             if "[Service]" in b]
    if len(units) != 1:
        raise SystemExit("FAIL docs/operating.md shows %d service units, "
                         "not one" % len(units))
    return units[0]


def unit_text():
    text = unit_block()
    for prog, built in (
            ("/usr/local/sbin/quorland",
             os.path.join(BLD, "bin", "quorland", "quorland")),
            ("/usr/local/sbin/quorlan-reload",
             os.path.join(SRC, "scripts", "quorlan-reload.sh"))):
        if prog not in text:
            raise SystemExit("FAIL the unit does not run %s" % prog)
        text = text.replace(prog, built)
    return text


def main():
    text = unit_text()
    for want in ("ExecStart=", " -F ", "ExecReload="):
        if want not in text:
            print("FAIL the unit lacks %r" % want)
            return 1
    exe = shutil.which("systemd-analyze")
    if exe is None:
        print("SKIP systemd-analyze is not installed: the unit file in "
              "docs/operating.md is not checked")
        return 77
    tmp = tempfile.mkdtemp(prefix="docs-unit-")
    try:
        path = os.path.join(tmp, "quorland.service")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        r = subprocess.run([exe, "verify", path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        # What verify says about other units of this machine is not ours.
        ours = [ln for ln in out.splitlines() if "quorland.service" in ln]
        print(out)
        if r.returncode != 0 or ours:
            print("FAIL systemd-analyze verify: status %d" % r.returncode)
            return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
