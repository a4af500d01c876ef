#!/usr/bin/env python3
# The manager's messages under -F, as a service manager runs it: where
# standard error is the journal's stream (JOURNAL_STREAM names its device
# and inode, as systemd sets it), each message goes to syslog alone, so the
# journal, which takes both, records it once; elsewhere -F writes them to
# standard error as well. Among them a program that failed to load. Syslog is a datagram socket of the test's own,
# put at /dev/log in a private mount namespace (root only; skipped
# elsewhere).
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

PREFIXES = ("Error: ", "Info: ", "Debug: ", "Security: ")
LOAD_FAILED = "QCL broken (<qcl.inline>) failed to load, status 106: "

# /dev again, with /dev/log added: a tmpfs over it whose entries point at
# the real ones, bound below the test's directory.
SETUP = r'''
set -e
mkdir "$T/olddev"
mount --rbind /dev "$T/olddev"
mount -t tmpfs -o mode=0755 tmpfs /dev
for f in "$T"/olddev/* "$T"/olddev/.[!.]*; do
	[ -e "$f" ] || [ -L "$f" ] || continue
	ln -s "$f" "/dev/${f##*/}"
done
ln -s "$T/log.sock" /dev/log
shift
exec "$@"
'''


def usable():
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("unshare") is None:
        return "no unshare"
    r = subprocess.run(["unshare", "-m", "--propagation", "private",
                        "true"], capture_output=True)
    if r.returncode != 0:
        return "unshare -m refused"
    return None


def run_once(tmp, journal):
    """Starts quorland -F, stops and starts its worker, sends SIGTERM:
    (standard error's messages, syslog's messages)."""
    t = os.path.join(tmp, "journal" if journal else "plain")
    os.mkdir(t)
    os.chmod(t, 0o755)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(os.path.join(t, "log.sock"))
    os.chmod(os.path.join(t, "log.sock"), 0o666)
    # Read as they come: a sender blocks once a few datagrams wait.
    logged = []
    done = threading.Event()

    def reader():
        while True:
            try:
                dg = sock.recv(65536).decode("latin-1")
            except socket.timeout:
                if done.is_set():
                    return
                continue
            # "<PRI>Mmm dd hh:mm:ss quorland[pid]: message"
            logged.append(dg.split("]: ", 1)[1] if "]: " in dg else dg)
    sock.settimeout(0.5)
    rt = threading.Thread(target=reader, daemon=True)
    rt.start()
    d = os.path.join(t, "n")
    errpath = os.path.join(t, "stderr")
    env = dict(os.environ, T=t)
    env.pop("JOURNAL_STREAM", None)
    with open(errpath, "wb") as err:
        if journal:
            st = os.fstat(err.fileno())
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        argv = ["unshare", "-m", "--propagation", "private",
                "sh", "-c", SETUP, "sh", "--",
                w.QUORLAND, "-F", "-n", d] + w.PROGRAM_ARGS + [
                "-a", "127.0.0.1:0", "-T", "127.0.0.1:0",
                "-p", "feature=+no_coredump"]
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    try:
        running = u.wait_for(lambda: p.poll() is None and os.path.exists(
            os.path.join(d, "_.pid")) and "running" in qd.cli(
                d, "status")[1], w.TIMEOUT)
        u.check(running, "quorland -F started its worker")
        for cmd in ("stop", "start"):
            st, body = qd.cli(d, cmd)
            u.check_eq("%s: status" % cmd, st, 200)
        # A program that fails to load is the manager's news as well.
        st, body = qd.cli(d, 'qcl.inline broken "qcl 4.1; backend default '
                          'none; sub qcl_recv { call nowhere; }"')
        u.check(st == 106 and "nowhere" in body,
                "the broken program is refused: %d %r" % (st, body))
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(w.TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    # The reader stops at its first half second without a datagram after
    # the daemon ended.
    done.set()
    rt.join(w.TIMEOUT)
    sock.close()
    with open(errpath, encoding="latin-1") as f:
        said = [ln.split(" ", 1)[1] for ln in f.read().splitlines()
                if ln.startswith(PREFIXES)]
    return said, logged


def main(tmp):
    why = usable()
    if why is not None:
        print("SKIP: %s" % why)
        return 77
    for journal in (True, False):
        what = "under the journal" if journal else "-F elsewhere"
        said, logged = run_once(tmp, journal)
        u.check("manager stopping child" in logged and
                "manager dies" in logged,
                "%s: syslog has the manager's messages: %r" % (what, logged))
        for msg in ("manager stopping child", "manager dies"):
            u.check_eq("%s: %r in syslog" % (what, msg),
                       logged.count(msg), 1)
        # The program that failed to load, with the compiler's reason; the
        # CLI's own record of the reply (syslog_cli_traffic) is not it.
        failed = [m for m in logged if m.startswith(LOAD_FAILED)]
        u.check(len(failed) == 1 and "'nowhere'" in failed[0],
                "%s: syslog has the failed load once: %r" % (what, logged))
        if journal:
            u.check_eq("%s: the messages syslog has are not on standard "
                       "error too" % what,
                       [m for m in said if m in logged], [])
        else:
            u.check("manager dies" in said and
                    [m for m in said if m.startswith(LOAD_FAILED)],
                    "%s: standard error has them too: %r" % (what, said))
    return u.finish()


if __name__ == "__main__":
    import tempfile
    tmp = tempfile.mkdtemp(prefix="mgt-journal-")
    os.chmod(tmp, 0o755)
    try:
        rc = main(tmp)
    finally:
        # The bind of /dev lived in the namespace alone; never remove
        # through one seen here.
        if not any(os.path.ismount(os.path.join(r, n))
                   for r, ds, _ in os.walk(tmp) for n in ds):
            shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(rc)
