# quorlanadm and quorlanstat -1 against a running manager: one command, a
# script on standard input, the interactive mode on a terminal with
# completion and history; and the counters listed once, also from the demo
# segment writer, against the independent reader.
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR", os.path.join(SRC, "build"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

import qsm_reader  # noqa: E402
from e2e_util import check, check_eq, finish  # noqa: E402
from tmux_term import Tmux  # noqa: E402

Q = os.path.join(BLD, "bin", "quorland", "quorland")
ADM = os.path.join(BLD, "bin", "quorlanadm", "quorlanadm")
STAT = os.path.join(BLD, "bin", "quorlanstat", "quorlanstat")
DEMO = os.path.join(BLD, "tests", "support", "qsm-demo")


def run(argv, stdin=None):
    env = dict(os.environ, HOME=tempfile.gettempdir())
    p = subprocess.run(argv, input=stdin, capture_output=True, text=True,
                       timeout=60, env=env)
    return p.returncode, p.stdout, p.stderr


def mgt_counters(D):
    with qsm_reader.Instance(os.path.join(D, "_.qsm_mgt")) as inst:
        return qsm_reader.read_counters(inst)


def against_manager(tmp):
    D = os.path.join(tmp, "q1")
    err = open(os.path.join(tmp, "stderr"), "wb")
    proc = subprocess.Popen([Q, "-F", "-j", "none", "-n", D, "-a",
                             "127.0.0.1:0", "-f", ""],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    try:
        # The manager publishes "-T" before "-S" and the secret file:
        # until both are there a client is refused, so wait for them.
        # Dots mark each second spent waiting for the segments; nothing
        # else may be said.
        end = time.monotonic() + 60
        while True:
            st, out, e = run([ADM, "-n", D, "-t", "30", "ping"])
            if st == 0 or time.monotonic() > end:
                break
            time.sleep(0.1)
        check_eq("ping status", (st, re.sub(r"\A\.*\n?", "", e)), (0, ""))
        check(re.fullmatch(r"PONG \d+ 1\.0\n", out), "ping output %r" % out)

        st, out, e = run([ADM, "-n", D], stdin="ping\n\nstatus\n")
        check_eq("script status", (st, e), (0, ""))
        check(re.fullmatch(r"PONG \d+ 1\.0\nChild in state stopped\n", out),
              "script output %r" % out)

        # Every answer of a script, failures included, in order.
        st, out, e = run([ADM, "-n", D], stdin="ping\nnosuch\nstatus\n")
        check_eq("three commands status", (st, e), (0, ""))
        check(re.fullmatch(r"PONG \d+ 1\.0\nUnknown request in manager "
                           r"process \(child not running\)\.\n"
                           r"Type 'help' for more info\.\n"
                           r"Child in state stopped\n", out),
              "three commands output %r" % out)

        st, out, e = run([ADM, "-n", D, "nosuch"])
        check_eq("unknown command", (st, e.endswith(
            "Command failed with error code 101\n")), (1, True))

        st, out, e = run([STAT, "-n", D, "-1", "-f", "MGT.*"])
        check_eq("quorlanstat -1 status", (st, e), (0, ""))
        lines = out.split("\n")[:-1]
        check_eq("MGT counters", len(lines), 7)
        check(out.startswith("MGT.uptime "), "first counter %r" % out[:40])
        ref = [(n, v) for n, v in mgt_counters(D) if n.startswith("MGT.")]
        got = [(ln.split(" ")[0], int(ln.split(" ")[1])) for ln in lines]
        check_eq("names as the reader lists them", [n for n, v in got],
                 [n for n, v in ref])
        check_eq("values apart from the uptime", got[1:], ref[1:])

        st, out, e = run([STAT, "-n", D])
        check_eq("the screen without a terminal", (st, out,
                 "not a terminal" in e), (1, "", True))

        interactive(D)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        err.close()


def interactive(D):
    t = Tmux([ADM, "-n", D], 100, 30)
    try:
        check(t.wait_text("quorlan>") is not None,
              "prompt:\n" + t.text())
        check("Quorlan Cache CLI" in t.text(), "banner:\n" + t.text())
        check(re.search(r"^200$", t.text(), re.M), "banner status")
        # "pi" is both "pid" and "ping": Tab twice lists both; one more
        # letter makes it "ping".
        t.literal("pi")
        t.keys("Tab")
        t.keys("Tab")
        check(t.wait(lambda r: any(re.search(r"\bpid\b.*\bping\b", x)
                                   for x in r)) is not None,
              "choices for pi:\n" + t.text())
        t.literal("n")
        t.keys("Tab")
        check(t.wait(lambda r: any(x.startswith("quorlan> ping")
                                   for x in r)) is not None,
              "completion of pin:\n" + t.text())
        t.keys("Enter")
        check(t.wait_text("PONG") is not None, "PONG:\n" + t.text())
        check(re.search(r"^200\nPONG \d+ 1\.0$", t.text(), re.M),
              "answer with status:\n" + t.text())
        t.keys("Up")
        check(t.wait(lambda r: [x for x in r if x][-1:] == ["quorlan> ping"])
              is not None, "history:\n" + t.text())
        t.keys("C-u")
        t.literal("quit")
        t.keys("Enter")
        check_eq("quit status", t.exit_status(), 0)
    finally:
        t.close()


def demo(tmp):
    W = os.path.join(tmp, "W")
    os.makedirs(os.path.join(W, "_.qsm_mgt"))
    sp = subprocess.Popen([DEMO, os.path.join(W, "_.qsm_mgt")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
    try:
        check_eq("demo", sp.stdout.readline().strip(),
                 os.path.join(W, "_.qsm_mgt"))
        check_eq("demo ready", sp.stdout.readline().strip(), "ready")
        st, out, e = run([STAT, "-n", W, "-1"])
        check_eq("demo quorlanstat status", (st, e), (0, ""))
        ref = subprocess.run([sys.executable,
                              os.path.join(SRC, "tests", "support",
                                           "qsm_reader.py"),
                              "counters", os.path.join(W, "_.qsm_mgt")],
                             capture_output=True, text=True, timeout=60)
        check_eq("reader status", ref.returncode, 0)
        check(len(out.split("\n")) > 100, "demo counters: %d lines"
              % len(out.split("\n")))
        check_eq("demo counters as the reader prints them", out, ref.stdout)
        st, out, e = run([STAT, "-n", W, "-1", "-f", "MAIN.client_req",
                          "-f", "QBE.*.req"])
        check_eq("filtered", (st, out), (0, "MAIN.client_req 42\n"
                                         "QBE.boot.default.req 7\n"))
    finally:
        sp.stdin.close()
        sp.wait(timeout=30)


def main():
    tmp = tempfile.mkdtemp(prefix="qtools-adm-")
    os.chmod(tmp, 0o755)
    try:
        against_manager(tmp)
        demo(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
