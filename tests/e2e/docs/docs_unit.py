#!/usr/bin/env python3
# The systemd units docs/operating.md shows (the manager's and the access
# log's) pass systemd-analyze verify, with the programs they name taken
# from this build (verify wants them to exist), and count as success the
# status of a stop asked for: a -F manager whose worker was killed once,
# and restarted, stopped with SIGTERM; quorlanncsa stopped with SIGTERM
# while it waits for its instance. The verify is skipped, saying so, where
# systemd-analyze is not installed.
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR") or os.path.join(SRC, "build")


# The programs the units run, as installed and as built.
PROGRAMS = (
    ("/usr/local/sbin/quorland",
     os.path.join(BLD, "bin", "quorland", "quorland")),
    ("/usr/local/sbin/quorlan-reload",
     os.path.join(SRC, "scripts", "quorlan-reload.sh")),
    ("/usr/local/bin/quorlanncsa",
     os.path.join(BLD, "bin", "quorlanncsa", "quorlanncsa")))


def unit_block(prog="/usr/local/sbin/quorland"):
    """The service unit docs/operating.md shows that starts prog, as it
    stands there."""
    with open(os.path.join(SRC, "docs", "operating.md"),
              encoding="utf-8") as f:
        page = f.read()
    units = [b for b in re.findall(r"^```ini\n(.*?)^```$", page, re.M | re.S)
             if "[Service]" in b and
             re.search(r"^ExecStart=%s " % re.escape(prog), b, re.M)]
    if len(units) != 1:
        raise SystemExit("FAIL docs/operating.md shows %d service units "
                         "starting %s, not one" % (len(units), prog))
    return units[0]


def unit_text(prog="/usr/local/sbin/quorland"):
    text = unit_block(prog)
    if prog not in text:
        raise SystemExit("FAIL the unit does not run %s" % prog)
    for inst, built in PROGRAMS:
        text = text.replace(inst, built)
    return text


def ncsa_stop_status():
    """quorlanncsa's status when SIGTERM stops it, as a unit's stop does,
    while it waits for an instance that is not there."""
    tmp = tempfile.mkdtemp(prefix="docs-unit-ncsa-")
    try:
        p = subprocess.Popen([dict(PROGRAMS)["/usr/local/bin/quorlanncsa"],
                              "-n", tmp, "-t", "off"],
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        try:
            # A progress dot: it waits for the instance.
            p.stderr.read(1)
            p.send_signal(signal.SIGTERM)
            return p.wait(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def success_statuses(text):
    """The exit statuses the unit counts as success."""
    out = {0}
    for m in re.finditer(r"^SuccessExitStatus=(.*)$", text, re.M):
        out |= {int(w) for w in m.group(1).split() if w.isdigit()}
    return out


def cli_body(qd, d, line):
    """The reply to a CLI command, or None while the manager does not
    answer yet."""
    try:
        st, body = qd.cli(d, line)
    except (SystemExit, OSError):
        return None
    return body if st == 200 else None


def wait_worker(qd, d, other=None):
    """The pid of the running worker that is not `other`, waiting for it
    (a generous bound, not a measure)."""
    end = time.monotonic() + 120
    while time.monotonic() < end:
        st = cli_body(qd, d, "status") or ""
        pid = re.search(r"Worker:\s+(\d+)", cli_body(qd, d, "pid") or "")
        if "running" in st and pid and int(pid.group(1)) != other:
            return int(pid.group(1))
        time.sleep(0.1)
    raise SystemExit("FAIL no worker running in %s" % d)


def stop_after_crash():
    """(status, standard error) of a -F manager stopped with SIGTERM once
    its worker was killed and restarted."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(
        __file__)), "..", "lib"))
    import qd
    import worker_e2e as w
    d = tempfile.mkdtemp(prefix="docs-unit-stop-")
    os.chmod(d, 0o755)
    err = open(os.path.join(d, "stderr"), "w+b")
    p = subprocess.Popen(
        [w.QUORLAND, "-F", "-n", d] + w.PROGRAM_ARGS +
        ["-a", "127.0.0.1:0", "-T", "127.0.0.1:0", "-p",
         "feature=+no_coredump"], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=err)
    try:
        first = wait_worker(qd, d)
        os.kill(first, signal.SIGKILL)
        wait_worker(qd, d, other=first)
        p.send_signal(signal.SIGTERM)
        status = p.wait(timeout=120)
        err.seek(0)
        return status, err.read().decode("utf-8", "replace")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        err.close()
        shutil.rmtree(d, ignore_errors=True)


def main():
    text = unit_text()
    for want in ("ExecStart=", " -F ", "ExecReload="):
        if want not in text:
            print("FAIL the unit lacks %r" % want)
            return 1
    status, err = stop_after_crash()
    ok = success_statuses(text)
    if status not in ok or "signal=9" not in err:
        print(err)
        print("FAIL a stop after a worker crash exits %d, the unit counts "
              "%s as success" % (status, sorted(ok)))
        return 1
    print("a stop after a worker crash exits %d: success for the unit"
          % status)
    ncsa = unit_text("/usr/local/bin/quorlanncsa")
    status = ncsa_stop_status()
    if status not in success_statuses(ncsa):
        print("FAIL quorlanncsa stopped with SIGTERM exits %d, its unit "
              "counts %s as success" % (status, sorted(success_statuses(
                  ncsa))))
        return 1
    print("quorlanncsa stopped with SIGTERM exits %d: success for its unit"
          % status)
    exe = shutil.which("systemd-analyze")
    if exe is None:
        print("SKIP systemd-analyze is not installed: the unit file in "
              "docs/operating.md is not checked")
        return 77
    tmp = tempfile.mkdtemp(prefix="docs-unit-")
    try:
        for name, body in (("quorland.service", text),
                           ("quorlanncsa.service", ncsa)):
            path = os.path.join(tmp, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(body)
            r = subprocess.run([exe, "verify", path],
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=120)
            out = r.stdout.decode("utf-8", "replace")
            # What verify says about other units of this machine is not
            # ours.
            ours = [ln for ln in out.splitlines() if name in ln]
            print(out)
            if r.returncode != 0 or ours:
                print("FAIL systemd-analyze verify %s: status %d" %
                      (name, r.returncode))
                return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
