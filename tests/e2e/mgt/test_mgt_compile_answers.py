#!/usr/bin/env python3
# CLI sessions around a compile step: the manager answers them once the
# step is done, whoever greeted them and however long the step took.
# - A connection greeted by the step itself, while the -T listener was
#   found readable in the same pass of the event loop, leaves the
#   listener with nothing to accept: the manager must go on serving, not
#   wait in accept() for the next connection.
# - quorlanadm -t waits that long for the challenge's answer and the
#   ping: a command given during a 20-s step is answered after it.
# The steps wait for files the test makes, or sleep; every wait of the
# test is for a reply or a file, bounded generously.
import os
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

PROGRAM = "qcl 4.1;\nbackend default none;\n"
ADM = os.path.join(w.BLD, "bin", "quorlanadm", "quorlanadm")
# How long anything here may take on a loaded machine.
PROMPT = 60.0


def loader(s, cmd):
    """Sends cmd on s in a thread; (thread, list that gets the reply)."""
    reply = []

    def run():
        try:
            reply.append(u.ask(s, cmd))
        except (OSError, ValueError, EOFError) as e:
            reply.append((0, repr(e)))

    th = threading.Thread(target=run)
    th.start()
    return th, reply


def greeted_by_the_step(sync, prog):
    """The -T listener's event comes after the loading session's in the
    loop: a worker started over the CLI is watched by events that come
    after the session, and its ping timer moves the listener behind
    them. Stopped, the manager gets the load and a new connection at
    once; continued, it serves the load first, and the step greets the
    connection."""
    started = os.path.join(sync, "started")
    go = os.path.join(sync, "go")
    addr, port, d = qd.launch(f_arg=prog)
    mgr = None
    try:
        with open(os.path.join(d, "_.pid")) as f:
            mgr = int(f.read())
        s = qd.connect(d)
        s.settimeout(PROMPT * 4)
        for cmd in ("stop", "start", "param.set cc_command \"touch %s; "
                    "while [ ! -e %s ]; do sleep 0.05; done; %%D\""
                    % (started, go)):
            st, body = u.ask(s, cmd)
            u.check_eq("%s: %r" % (cmd, body), st, 200)
        other = qd.connect(d)
        other.settimeout(PROMPT)
        os.kill(mgr, signal.SIGSTOP)
        try:
            th, reply = loader(s, "qcl.load busy " + prog)
            new = socket.create_connection(("127.0.0.1", qd._cli_port(d)),
                                           timeout=PROMPT)
        finally:
            os.kill(mgr, signal.SIGCONT)
        try:
            u.check(u.wait_for(lambda: os.path.exists(started), PROMPT),
                    "the C compiler step has begun")
            new.settimeout(PROMPT)
            st, _ = u.read_reply(new)
            u.check_eq("the connection made while stopped is greeted", st,
                       107)
        finally:
            open(go, "w").close()
            th.join(PROMPT * 4)
        u.check_eq("the load", reply[0] if reply else None, (200, ""))
        try:
            got = u.ask(other, "ping")
        except (OSError, ValueError, EOFError) as e:
            got = (0, repr(e))
        u.check(got[0] == 200 and got[1].startswith("PONG "),
                "another session is answered after the load: %r" % (got,))
        new.close()
        other.close()
        s.close()
    finally:
        if mgr is not None:
            os.kill(mgr, signal.SIGCONT)
        qd.stop(d)


def adm_waits_for_the_step(sync, prog):
    """quorlanadm -t 60 during a 20-s step: its challenge comes at once,
    the answers after the step, and it prints the ping's."""
    started = os.path.join(sync, "adm_started")
    addr, port, d = qd.launch(f_arg=prog)
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 4)
        st, body = u.ask(s, "param.set cc_command \"touch %s; sleep 20; "
                         "%%D\"" % started)
        u.check_eq("cc_command: %r" % body, st, 200)
        th, reply = loader(s, "qcl.load slow " + prog)
        try:
            u.check(u.wait_for(lambda: os.path.exists(started), PROMPT),
                    "the C compiler step has begun")
            r = subprocess.run([ADM, "-n", d, "-t", "60", "ping"],
                               capture_output=True, text=True,
                               timeout=PROMPT * 4)
        finally:
            th.join(PROMPT * 4)
        u.check(r.returncode == 0 and r.stdout.startswith("PONG ") and
                r.stderr == "", "quorlanadm -t 60 ping during the step: "
                "%d %r %r" % (r.returncode, r.stdout, r.stderr))
        u.check_eq("the load", reply[0] if reply else None, (200, ""))
        s.close()
    finally:
        qd.stop(d)


def main(tmp):
    prog, sync = u.step_files(tmp, PROGRAM)
    greeted_by_the_step(sync, prog)
    adm_waits_for_the_step(sync, prog)


if __name__ == "__main__":
    sys.exit(u.in_tmp("mgt_compile_answers_", main))
