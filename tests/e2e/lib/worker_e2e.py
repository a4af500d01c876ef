# Drives the daemon with -d and a boot program compiled from -b none, whose
# C-compiler step copies the prebuilt serving program (the compiler front
# end writes a program's source, which the copy ignores): commands on its standard input,
# replies read in the CLI framing from its standard output, standard error
# collected.  Shared by the worker-process end-to-end tests; not a test
# itself.
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
BLD = os.environ.get("QUORLAN_BINARY_DIR", os.path.join(SRC, "build"))
QUORLAND = os.path.join(BLD, "bin", "quorland", "quorland")
SERVE = os.path.join(BLD, "tests", "qcl", "fixtures", "qcl_serve.so")
HELLO = os.path.join(BLD, "tests", "support", "libqext_hello.so")
LAUNCH = os.path.join(BLD, "tests", "support", "libqext_launch.so")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

import qsm_reader  # noqa: E402

# The least a wait is given: the times the tests name are what an idle
# machine needs, and a passing test returns at the event, not at this.
TIMEOUT = 60
# The boot program: -b none, compiled by copying the serving program.
PROGRAM_ARGS = ["-b", "none", "-p", "cc_command=exec cp %s %%o" % SERVE]
# The command line is: QUORLAND -d -j none -n T, then the program's
# arguments, then these, then the extras.
BASE_ARGS = ["-a", "127.0.0.1:0", "-p", "timeout_idle=1",
             "-p", "feature=+no_coredump"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def finish():
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


class Stream:
    """Everything a pipe delivers, kept, with waiting for more."""

    def __init__(self, f):
        self.f = f
        self.buf = b""
        self.eof = False
        self.cv = threading.Condition()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while True:
            b = os.read(self.f.fileno(), 65536)
            with self.cv:
                if not b:
                    self.eof = True
                else:
                    self.buf += b
                self.cv.notify_all()
            if not b:
                return

    def take(self, n, tmo):
        """The next n bytes, or None when they did not come in time."""
        end = time.monotonic() + tmo
        with self.cv:
            while len(self.buf) < n:
                left = end - time.monotonic()
                if self.eof or left <= 0:
                    return None
                self.cv.wait(left)
            b, self.buf = self.buf[:n], self.buf[n:]
            return b

    def text(self):
        with self.cv:
            return self.buf.decode("latin-1")


class Manager:
    """quorland -d in a fresh working directory T (or the one extra names
    with -n), with the boot program unless program says otherwise."""

    def __init__(self, extra=(), base=BASE_ARGS, env=None,
                 program=PROGRAM_ARGS):
        self.T = tempfile.mkdtemp(prefix="worker-e2e-")
        os.chmod(self.T, 0o755)
        self.argv = [QUORLAND, "-d", "-j", "none", "-n", self.T] + \
            list(program) + list(base) + list(extra)
        penv = dict(os.environ)
        penv.update(env or {})
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=penv)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        self.rc = None
        st, self.banner = self.reply("the banner")
        check(st == 200, "banner status %r" % st)

    def reply(self, what, tmo=TIMEOUT):
        tmo = max(tmo, TIMEOUT)
        head = self.out.take(13, tmo)
        if head is None:
            check(False, "no reply to %s; stderr:\n%s" %
                  (what, self.err.text()))
            return None, ""
        status, length = int(head[:3]), int(head[4:12])
        body = self.out.take(length + 1, tmo)
        if body is None:
            check(False, "short reply to %s" % what)
            return status, ""
        return status, body[:-1].decode("latin-1")

    def cmd(self, line, tmo=TIMEOUT):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return self.reply(repr(line), tmo)

    def stderr(self):
        return self.err.text()

    def wait_stderr(self, pattern, tmo=TIMEOUT):
        end = time.monotonic() + max(tmo, TIMEOUT)
        while True:
            m = re.search(pattern, self.stderr(), re.M)
            if m or time.monotonic() > end:
                return m
            time.sleep(0.02)

    def poll_cmd(self, line, want, tmo=TIMEOUT):
        """Repeats a command until want(status, body) holds; the last reply."""
        end = time.monotonic() + max(tmo, TIMEOUT)
        while True:
            st, body = self.cmd(line)
            if want(st, body) or time.monotonic() > end:
                return st, body
            time.sleep(0.05)

    def worker_pid(self):
        st, body = self.cmd("pid")
        m = re.search(r"^Worker: +([0-9]+)$", body, re.M)
        return int(m.group(1)) if m else None

    def counters(self):
        with qsm_reader.Instance(os.path.join(self.T, "_.qsm_mgt")) as inst:
            return qsm_reader.counters_dict(inst)

    def worker_log(self):
        """[(tag name, text)] of the worker's shared log."""
        tags = qsm_reader.load_tags()
        with qsm_reader.Instance(os.path.join(self.T, "_.qsm_child")) as i:
            return [(tags.get(r.tag, ("?",))[0],
                     r.text().decode("latin-1"), r.xid)
                    for r in qsm_reader.read_log(i)]

    def close(self, tmo=TIMEOUT):
        """Ends the input; the manager's exit status."""
        if self.rc is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.rc = self.proc.wait(timeout=tmo)
            except subprocess.TimeoutExpired:
                check(False, "manager did not end; stderr:\n%s" %
                      self.stderr())
                self.proc.kill()
                self.rc = self.proc.wait()
            self.out.t.join(5)
            self.err.t.join(5)
        return self.rc

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.T, ignore_errors=True)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
