#!/usr/bin/env python3
# backend.list and backend.set_health through the manager to the worker, on
# the backend of a program built from -b: the table, the JSON read by
# Python's json, an override and the refusals; and the time of the last
# change following a probed backend that goes sick and healthy again.
import email.utils
import json
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import worker_e2e as w  # noqa: E402
from worker_e2e import check  # noqa: E402
import e2e_util as u  # noqa: E402
import qd  # noqa: E402

PROBED = """qcl 4.1;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
	.probe = {
		.url = "/health";
		.interval = 0.1s;
		.timeout = 10s;
		.window = 1;
		.threshold = 1;
		.initial = 1;
	}
}
"""
HEALTHY = (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
           b"Connection: close\r\n\r\n")
SICK = (b"HTTP/1.1 503 Down\r\nContent-Length: 0\r\n"
        b"Connection: close\r\n\r\n")


def last_change(d):
    st, body = qd.cli(d, "backend.list -j")
    check(st == 200, "json status %r" % st)
    be = list(json.loads(body)[3].values())
    check(len(be) == 1, "one backend %r" % be)
    return be[0]["last_change"]


def went(d, word):
    return sum(" Went %s " % word in t
               for t in qd.log_texts(d, "Backend_health"))


def wait_health(d, word, before, wait=120.0):
    """Whether the probe logs once more that the backend went sick or
    healthy."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        if went(d, word) > before:
            return True
        time.sleep(0.05)
    return False


def probed():
    origin = u.RawOrigin()
    origin.answers["/health"] = [HEALTHY]
    with tempfile.TemporaryDirectory() as tmp:
        _, _, d = qd.launch_qcl(tmp, PROBED % origin.port)
        try:
            t0 = last_change(d)
            for word, answer in (("sick", SICK), ("healthy", HEALTHY)):
                before = went(d, word)
                flip = time.time()
                origin.answers["/health"] = [answer]
                check(wait_health(d, word, before), "went %s" % word)
                t1 = last_change(d)
                # The listing has milliseconds, rounded.
                check(t1 > t0 and t1 >= flip - 0.001,
                      "went %s: last change %r, before %r, flipped at %r"
                      % (word, t1, t0, flip))
                t0 = t1
        finally:
            qd.stop(d)
            origin.stop()


def main():
    m = w.Manager(program=["-b", "127.0.0.1:9"])
    try:
        check(m.cmd("start")[0] == 200, "start")
        st, body = m.cmd("backend.list")
        check(st == 200, "list status %r" % st)
        lines = body.split("\n")
        check(re.split(r" {2,}", lines[0]) ==
              ["Backend name", "Admin", "Probe", "Health", "Last change"],
              "list head %r" % lines[0])
        # Admin: "probe" once backends judge their own health.
        row = re.split(r" {2,}", lines[1])
        check(row[:1] + row[2:4] == ["boot.default", "0/0", "healthy"] and
              row[1] in ("healthy", "probe"), "list row %r" % lines[1])
        check(len(row) == 5 and email.utils.parsedate_to_datetime(row[4])
              is not None, "change time %r" % row[-1])
        check(lines[2:] == [""], "one backend: %r" % body)

        check(m.cmd("backend.set_health * sick") == (200, ""), "sick")
        st, body = m.cmd("backend.list -j")
        check(st == 200, "json status %r" % st)
        j = json.loads(body)
        check(j[0] == 3 and j[1] == ["backend.list", "-j"], "json head %r"
              % j[:2])
        be = j[3].get("boot.default", {})
        check(list(be) == ["type", "admin_health", "probe_message",
                           "last_change"], "json members %r" % be)
        check(be.get("admin_health") == "sick", "admin %r" % be)
        check(be.get("probe_message") == [0, 0, "healthy"], "probe %r" % be)
        check(abs(be.get("last_change", 0) - j[2]) < 3600,
              "changed just now %r" % be)

        for cmd, want in [
                ("backend.set_health * maybe", (106, "Invalid state maybe")),
                ("backend.set_health nothing auto",
                 (106, "No Backends matches")),
                ("backend.list -x", (106, "Invalid flag x")),
                ("backend.list a b", (106, "Too many arguments")),
                ("backend.set_health boot.default AUTO", (200, ""))]:
            got = m.cmd(cmd)
            check(got == want, "%s: %r" % (cmd, got))
        st, body = m.cmd("backend.list")
        check(re.split(r" {2,}", body.split("\n")[1])[1] == row[1],
              "auto again: %r" % body)
    finally:
        m.close()
        m.cleanup()
    probed()
    w.finish()


if __name__ == "__main__":
    main()
