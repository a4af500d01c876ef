#!/usr/bin/env python3
"""nginx as an origin from the shell, for trying things by hand:

    nginx_origin.py start DIR   serves DIR; prints "<port> <pid>"
    nginx_origin.py stop PID    stops it and removes its prefix

What it serves is e2e_util.Nginx's: /NAME from NAME.gz with
Content-Encoding gzip to clients that take gzip, /dyn/NAME compressed as
it goes out."""
import os
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_util as u  # noqa: E402

WAIT = 60.0


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def start(root):
    ngx = u.Nginx(root, "nginx-origin-")
    if not ngx.running:
        sys.exit("nginx_origin.py: nginx is not installed")
    end = time.monotonic() + WAIT
    while not answers(ngx.port):
        if ngx.proc.poll() is not None or time.monotonic() > end:
            log = ngx.error_log()
            ngx.close()
            sys.exit("nginx_origin.py: nginx did not start:\n" + log)
        time.sleep(0.05)
    # The prefix is found again from the pid at stop.
    print("%d %d" % (ngx.port, ngx.proc.pid), flush=True)


def prefix_of(pid):
    """The prefix nginx was started with, from its command line."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            # nginx rewrites its title: one string with spaces.
            av = f.read().replace(b"\0", b" ").decode().split()
    except OSError:
        sys.exit("nginx_origin.py: no process %d" % pid)
    if not av or not av[0].startswith("nginx"):
        sys.exit("nginx_origin.py: %d is not nginx" % pid)
    for i, a in enumerate(av[:-1]):
        if a == "-p":
            return av[i + 1].rstrip("/")
    sys.exit("nginx_origin.py: %d was not started here" % pid)


def stop(pid):
    d = prefix_of(pid)
    if not os.path.basename(d).startswith("nginx-origin-"):
        sys.exit("nginx_origin.py: %d was not started here" % pid)
    os.kill(pid, signal.SIGQUIT)
    end = time.monotonic() + WAIT
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < end:
        try:
            # Reaped by init: it was started in a session of its own.
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    break
        except OSError:
            break
        time.sleep(0.05)
    shutil.rmtree(d, ignore_errors=True)


def main(av):
    if len(av) == 3 and av[1] == "start":
        start(av[2])
    elif len(av) == 3 and av[1] == "stop":
        stop(int(av[2]))
    else:
        sys.exit("usage: nginx_origin.py start DIR | stop PID")


if __name__ == "__main__":
    main(sys.argv)
