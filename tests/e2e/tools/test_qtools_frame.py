# The log tools' frame through qslprint against a running worker: a query
# over the log's head, the transaction limit, the pid file, SIGUSR1 and
# SIGHUP, and losing and regaining the log across a worker stop and start.
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import worker_e2e as w  # noqa: E402
from worker_e2e import check  # noqa: E402
from e2e_util import wait_for  # noqa: E402

QSLPRINT = os.path.join(w.BLD, "tests", "support", "qslprint")
TIMEOUT = 30


def curl(port, path):
    p = subprocess.run(["curl", "-s", "-m", "20",
                        "http://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, timeout=30)
    check(p.returncode == 0, "curl %s: %d" % (path, p.returncode))


def run(args):
    p = subprocess.run([QSLPRINT] + args, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class Follower:
    """qslprint following the live log, its output in files."""

    def __init__(self, tmp, args):
        self.out = os.path.join(tmp, "out")
        self.err = os.path.join(tmp, "err")
        self.proc = subprocess.Popen([QSLPRINT] + args,
                                     stdin=subprocess.DEVNULL,
                                     stdout=open(self.out, "w"),
                                     stderr=open(self.err, "w"))

    def text(self, which):
        with open(self.out if which == "out" else self.err) as f:
            return f.read()

    def wait_text(self, which, pattern, n=1, tmo=TIMEOUT):
        return wait_for(lambda: len(re.findall(pattern, self.text(which),
                                               re.M)) >= n, tmo)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def req_ended(m, url):
    """The request for url is complete in the worker's log."""
    log = m.worker_log()
    xids = [x for t, s, x in log if t == "ReqURL" and s == url]
    return xids and any(t == "End" and x == xids[0] for t, s, x in log)


def main():
    m = w.Manager()
    tmp = tempfile.mkdtemp(prefix="qtools-frame-")
    os.chmod(tmp, 0o755)
    f = None
    try:
        check(m.cmd("start") == (200, ""), "start")
        check(m.wait_stderr(r"^Child launched OK$"), "Child launched OK")
        st, body = m.cmd("debug.listen_address")
        port = int(body.split()[2])

        curl(port, "/x")
        check(wait_for(lambda: req_ended(m, "/x")), "request /x logged")
        st, out, err = run(["-n", m.T, "-d", "-g", "request",
                            "-q", 'ReqURL eq "/x"'])
        check(st == 0, "-d query: status %d, %r" % (st, err))
        # The head is logged as it is read and again as the program
        # receives it: one set, however many ReqURL records it holds.
        # (a request's fetch is a set within its set: "**").
        check(len(re.findall(r"^\* +<< ", out, re.M)) == 1 and
              re.search(r"ReqURL +/x$", out, re.M) is not None,
              "-d query prints the one set of /x:\n" + out)
        check("Begin" in out and "/y" not in out, "only /x:\n" + out)

        curl(port, "/y")
        check(wait_for(lambda: req_ended(m, "/y")), "request /y logged")
        st, all_out, err = run(["-n", m.T, "-d", "-g", "request"])
        st1, out1, err1 = run(["-n", m.T, "-d", "-g", "request", "-k", "1"])
        check(st1 == 0, "-k 1 status %d %r" % (st1, err1))
        sets = len(re.findall(r"^\*+ +<< ", all_out, re.M))
        check(sets >= 2, "two sets without -k:\n" + all_out)
        check(len(re.findall(r"^\* +<< ", out1, re.M)) == 1,
              "one set with -k 1:\n" + out1)

        # Following the live log with a pid file, grouped by session.
        pidfile = os.path.join(tmp, "qslprint.pid")
        f = Follower(tmp, ["-n", m.T, "-g", "session", "-P", pidfile])
        check(wait_for(lambda: os.path.exists(pidfile) and
                       open(pidfile).read() == "%d\n" % f.proc.pid),
              "pid file written")
        # Sessions closed while following are printed: the log is held.
        # The pid file comes before the follower takes its place at the
        # log's tail, and a request logged before then is not its to see:
        # ask again until one is followed.
        check(wait_for(lambda: (curl(port, "/warm"),
                                f.wait_text("out", r"ReqURL +/warm$",
                                            tmo=1))[1]),
              "live /warm:\n" + f.text("out") + f.text("err"))

        # A session kept open is pending until SIGUSR1 flushes it.
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.sendall(b"GET /held HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(4096)
        # The response goes out before the request's records are in the
        # log; a flush before then would print the session without them.
        check(wait_for(lambda: re.search(
            r"ReqURL +/held$", run(["-n", m.T, "-d", "-g", "request"])[1],
            re.M)), "/held in the log")
        held = wait_for(lambda: (f.proc.send_signal(signal.SIGUSR1),
                                 time.sleep(0.2),
                                 re.search(r"ReqURL +/held$", f.text("out"),
                                           re.M))[2])
        check(held, "SIGUSR1 prints the open session:\n" + f.text("out"))
        check(f.proc.poll() is None, "still following after SIGUSR1")
        s.close()

        # The worker goes and comes back: the log is lost and regained.
        check(m.cmd("stop")[0] == 200, "stop")
        check(f.wait_text("err", r"^Log abandoned \(qsl\)$"),
              "Log abandoned (qsl):\n" + f.text("err"))
        check(f.wait_text("err", r"^Failed to acquire log: ", 2),
              "two failures:\n" + f.text("err"))
        check(m.cmd("start") == (200, ""), "start again")
        check(f.wait_text("err", r"^Log reacquired$"),
              "Log reacquired:\n" + f.text("err"))
        err = f.text("err")
        check(err.index("Log abandoned (qsl)") < err.index("Log reacquired"),
              "abandoned before reacquired:\n" + err)
        check(err.count("Log abandoned (qsm)") <= 1,
              "Log abandoned (qsm) at most once:\n" + err)
        fails = re.findall(r"^Failed to acquire log: .*$", err, re.M)
        check(len(fails) < 60, "failures spaced out: %d" % len(fails))

        f.proc.send_signal(signal.SIGHUP)
        try:
            rc = f.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 1, "SIGHUP ends the loop with 1: %r" % rc)
        check(not os.path.exists(pidfile), "pid file removed at exit")
        m.close()
    finally:
        if f is not None:
            f.end()
        m.cleanup()
        subprocess.run(["rm", "-rf", tmp])
    w.finish()


if __name__ == "__main__":
    main()
