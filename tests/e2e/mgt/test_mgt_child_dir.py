#!/usr/bin/env python3
# The worker's segment directory "_.qsm_child", which the manager removes
# at every worker start, restart and stop, against the jail's user (also
# the worker's), who may write in it: root with the user quorlan only
# (skipped elsewhere).
#  - flood (the default): a process of the jail's user makes 400,000
#    entries, files and directories, in "_.qsm_child/zz" and goes on
#    making them through its descriptor of that directory; the worker is
#    killed. A ping sent over and over on a CLI session meanwhile is
#    answered every time, the worker is back under a new pid in a fresh
#    directory; once the maker has stopped, the manager stops, and a
#    manager started next on the same working directory starts and
#    removes whatever of the old tree is left.
#  - recreate: a process of the jail's user keeps one file in
#    "_.qsm_child" re-created; the worker is stopped over the CLI. The
#    stop is answered and the manager lives; the directory, set aside, is
#    removed or logged as left for a later removal, and the manager
#    starts a worker again in a fresh one. The maker goes on through the
#    manager's exit; the next manager on the same working directory
#    removes whatever was left.
# A manager that walked the tree again for every directory it emptied
# answered nothing for minutes and then failed a check; one that required
# the tree gone before going on ended at the stop.
import os
import pwd
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

ENTRIES = 400000
# How long one CLI reply may take, and a manager to start or stop: the
# manager that held its loop for the removal answered nothing for 120 s.
PROMPT = 60.0
# Removing what the maker made, on a busy machine.
SLOW = 300.0

# Runs as the jail's user. flood: makes argv[1]/zz, then files and every
# eighth a directory in it through a descriptor of it, says "ready" after
# argv[2] of them and goes on (to a limit that keeps the disk) until
# killed. recreate: creates argv[1]/f through a descriptor of argv[1] over
# and over, saying "ready" after the first.
MAKER = r"""
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	long i, n, told = 0;
	char name[32];
	int dfd, zfd, fd;

	if (argc != 4)
		return (2);
	n = atol(argv[2]);
	dfd = open(argv[1], O_RDONLY | O_DIRECTORY);
	if (dfd < 0) {
		perror(argv[1]);
		return (1);
	}
	if (!strcmp(argv[3], "recreate")) {
		for (;;) {
			fd = openat(dfd, "f", O_WRONLY | O_CREAT, 0644);
			if (fd >= 0)
				close(fd);
			if (!told && fd >= 0) {
				printf("ready\n");
				fflush(stdout);
				told = 1;
			}
			sched_yield();
		}
	}
	if (mkdirat(dfd, "zz", 0755) != 0 ||
	    (zfd = openat(dfd, "zz", O_RDONLY | O_DIRECTORY)) < 0) {
		perror("zz");
		return (1);
	}
	for (i = 0; i < 4 * n; i++) {
		snprintf(name, sizeof name, "e%ld", i);
		if (i % 8 == 0)
			(void)mkdirat(zfd, name, 0755);
		else if ((fd = openat(zfd, name, O_WRONLY | O_CREAT | O_EXCL,
		    0644)) >= 0)
			close(fd);
		if (i + 1 == n) {
			printf("ready\n");
			fflush(stdout);
		}
	}
	pause();
	return (0);
}
"""


def jail_user():
    pw = pwd.getpwnam("quorlan")
    return dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])


def build_maker(tmp):
    src, exe = os.path.join(tmp, "maker.c"), os.path.join(tmp, "maker")
    with open(src, "w") as f:
        f.write(MAKER)
    subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    return exe


def start_maker(exe, where, how):
    p = subprocess.Popen([exe, where, str(ENTRIES), how],
                         stdout=subprocess.PIPE, text=True, **jail_user())
    u.check_eq("the maker in %s" % where, p.stdout.readline(), "ready\n")
    return p


def stop_proc(p):
    if p is not None and p.poll() is None:
        p.kill()
        p.wait()


class Manager:
    """A manager in the foreground on directory d, its messages in log."""

    def __init__(self, d, log, extra=()):
        self.d, self.log = d, log
        out = open(log, "a")
        self.p = subprocess.Popen(
            [w.QUORLAND, "-F", "-n", d] + w.PROGRAM_ARGS +
            ["-a", "127.0.0.1:0", "-T", "127.0.0.1:0",
             "-p", "feature=+no_coredump"] + list(extra),
            stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()
        self.s = qd.connect(d)
        self.s.settimeout(PROMPT)

    def ask(self, line):
        return u.ask(self.s, line)

    def worker(self):
        """The worker's pid as the manager tells it, or None."""
        m = re.search(r"Worker: +(\d+)", self.ask("pid")[1])
        return int(m.group(1)) if m else None

    def running(self):
        return self.ask("status") == (200, "Child in state running")

    def stop(self):
        self.s.close()
        self.p.terminate()
        try:
            self.p.wait(SLOW)
        except subprocess.TimeoutExpired:
            u.check(False, "the manager did not stop")
            self.p.kill()
            self.p.wait()

    def said(self, *parts):
        with open(self.log, errors="replace") as f:
            return [ln for ln in f if all(p in ln for p in parts)]


def aside(d):
    return sorted(n for n in os.listdir(d) if n.startswith("_.removing."))


def pinger(d, stop, result):
    """Pings on a session of its own until told to stop; each reply must
    come within PROMPT."""
    s = qd.connect(d)
    s.settimeout(PROMPT)
    try:
        while not stop.is_set():
            st, body = u.ask(s, "ping")
            if st != 200 or not body.startswith("PONG "):
                result.append("ping: %d %r" % (st, body))
                return
            result[0] += 1
    except (OSError, ValueError) as e:
        result.append("ping: %s" % e)
    finally:
        s.close()


def next_start(d, log):
    """A manager started next on d starts, and what its predecessors left
    aside goes."""
    m = Manager(d, log)
    try:
        u.check_eq("the next manager's ping", m.ask("ping")[0], 200)
        u.check(u.wait_for(m.running), "the next manager's worker runs")
        u.wait_for(lambda: aside(d) == [], SLOW)
        u.check_eq("left aside after the next start", aside(d), [])
    finally:
        m.stop()
    return m


def flood(tmp):
    exe = build_maker(tmp)
    d = os.path.join(tmp, "w")
    log = os.path.join(tmp, "mgr.log")
    maker = None
    m = Manager(d, log)
    try:
        child = os.path.join(d, "_.qsm_child")
        old = m.worker()
        if old is None:
            raise SystemExit("no worker")
        maker = start_maker(exe, child, "flood")
        stop, result = threading.Event(), [0]
        t = threading.Thread(target=pinger, args=(d, stop, result))
        t.start()
        # The pinger is answered before the worker goes.
        u.wait_for(lambda: result[0] > 0 or len(result) > 1)
        os.kill(old, 9)
        back = u.wait_for(lambda: m.worker() not in (None, old) and
                          m.running(), SLOW)
        n = result[0]
        # And after it is back.
        u.wait_for(lambda: result[0] > n + 10 or len(result) > 1)
        stop.set()
        t.join()
        print("pings answered during the restart: %d; %r" % (
            result[0], result[1:]))
        u.check_eq("pings not answered", result[1:], [])
        u.check(back, "the worker is back under a new pid")
        u.check_eq("the new segment directory holds the maker's",
                   "zz" in os.listdir(child), False)
        stop_proc(maker)
        maker = None
        print("set aside: %s" % aside(d))
    finally:
        stop_proc(maker)
        m.stop()
    next_start(d, log)


def recreate(tmp):
    exe = build_maker(tmp)
    d = os.path.join(tmp, "w")
    log = os.path.join(tmp, "mgr.log")
    maker = None
    # A short time for each removal: the one the maker spoils is given up
    # soon (at the default, two minutes later).
    m = Manager(d, log, ["-p", "compile_timeout=5"])
    try:
        child = os.path.join(d, "_.qsm_child")
        maker = start_maker(exe, child, "recreate")
        u.check_eq("stop", m.ask("stop"), (200, ""))
        u.check_eq("ping after the stop", m.ask("ping")[0], 200)
        u.check_eq("status", m.ask("status"),
                   (200, "Child in state stopped"))
        # Given up and logged, or removed in a moment the maker was not
        # scheduled: either way an event, and no abort.
        left = u.wait_for(lambda: m.said(
            "Cannot remove _.qsm_child (set aside as _.removing.",
            "left for a later removal") or aside(d) == [], SLOW)
        print("logged: %r" % left)
        u.check(left, "the tree set aside is removed or given up")
        u.check_eq("start", m.ask("start"), (200, ""))
        u.check(m.running(), "the worker runs again")
        u.check_eq("the new segment directory holds the maker's",
                   "f" in os.listdir(child), False)
    finally:
        # The maker goes on through the manager's exit.
        m.stop()
    left = aside(d)
    print("left aside by the first manager: %s" % left)
    stop_proc(maker)
    m2 = next_start(d, log)
    if left:
        u.check(m2.said("Removed _.removing.",
                        "set aside by an earlier manager"),
                "the removal of what was left is logged")


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    step = {"recreate": recreate}.get(
        sys.argv[1] if sys.argv[1:] else "", flood)
    sys.exit(u.in_tmp("mgt_child_dir_", step))
