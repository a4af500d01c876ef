#!/usr/bin/env python3
# The manager while a compile step runs: it answers no other command, but a
# worker killed meanwhile is replaced and serves HTTP again before the step
# ends, a CLI session opened meanwhile is greeted, and the program compiled
# reaches the new worker once the step is done. The step (cc_command) waits
# for a file the test makes only after all that was seen, so nothing here
# depends on how long a step takes. compile_timeout has a maximum.
import os
import signal
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

PROGRAM = "qcl 4.1;\nbackend default none;\n"
# How long a manager may take to greet, to replace a worker or to finish.
PROMPT = 60.0


def answers_http(addr, port):
    """Whether a worker answers a request on the listen address."""
    try:
        with socket.create_connection((addr, port), timeout=5) as s:
            s.settimeout(5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close"
                      b"\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def gone(pid):
    """Whether pid is no process any more (reaped, not a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "X"
    except OSError:
        return True


def main(tmp):
    prog, sync = u.step_files(tmp, PROGRAM)
    started = os.path.join(sync, "started")
    go = os.path.join(sync, "go")
    addr, port, d = qd.launch(f_arg=prog)
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 4)
        rows = [
            ("param.set compile_timeout 300.001", 106),
            ("param.set compile_timeout 300", 200),
            ("param.set cc_command \"touch %s; while [ ! -e %s ]; do "
             "sleep 0.05; done; %%D\"" % (started, go), 200),
        ]
        for cmd, want in rows:
            st, body = u.ask(s, cmd)
            u.check_eq("%s: %r" % (cmd, body), st, want)
        st, body = u.ask(s, "pid")
        u.check_eq("pid", st, 200)
        old = int(body.split("Worker:")[1].split()[0])
        u.check(answers_http(addr, port), "the first worker serves")

        reply = []

        def load():
            try:
                reply.append(u.ask(s, "qcl.load busy " + prog))
            except (OSError, ValueError, EOFError) as e:
                reply.append((0, repr(e)))

        th = threading.Thread(target=load)
        th.start()
        try:
            u.check(u.wait_for(lambda: os.path.exists(started), PROMPT),
                    "the C compiler step has begun")
            os.kill(old, signal.SIGKILL)
            u.check(u.cli_greets(qd._cli_port(d), PROMPT),
                    "a CLI session opened during the step is greeted")
            u.check(u.wait_for(lambda: answers_http(addr, port), PROMPT),
                    "a new worker serves while the step runs")
            u.check(u.wait_for(lambda: gone(old), PROMPT),
                    "the killed worker is reaped while the step runs")
            u.check(th.is_alive() and not reply,
                    "the step was still running throughout")
        finally:
            open(go, "w").close()
            th.join(PROMPT * 4)
        u.check_eq("the load during the worker's restart",
                   reply[0] if reply else None, (200, ""))
        # Compiled after the worker came back, it went to that worker.
        st, body = u.ask(s, "qcl.use busy")
        u.check_eq("qcl.use of the program: %r" % body, st, 200)
        st, body = u.ask(s, "status")
        u.check_eq("status", (st, body), (200, "Child in state running"))
        s.close()
    finally:
        qd.stop(d)


if __name__ == "__main__":
    sys.exit(u.in_tmp("mgt_compile_busy_", main))
