# quorlanstat's screen on a tmux terminal over a manager with a running
# worker: layout at two sizes, the filter, verbosity, raw and interval keys,
# and the worker's uptime once it is stopped.
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import worker_e2e as w  # noqa: E402
from tmux_term import Tmux  # noqa: E402

STAT = os.path.join(w.BLD, "bin", "quorlanstat", "quorlanstat")
HEADINGS = ["CURRENT", "CHANGE", "AVERAGE", "AVG_10", "AVG_100", "AVG_1000"]
UPTIME = r"\d+\+\d\d:\d\d:\d\d"


def headings(row):
    return re.findall(r"[A-Z_0-9]+", row)[1:]


def layout_120x24(t):
    rows = t.wait(lambda r: len(r) >= 21 and
                  re.match(r"Uptime child: +" + UPTIME, r[1]) and
                  "INFO" in r[20])
    w.check(rows is not None, "120x24 screen:\n" + t.text())
    if rows is None:
        return
    w.check(re.match(r"Uptime mgt: +" + UPTIME, rows[0]), "row 0 %r" % rows[0])
    w.check(rows[2].startswith("Press <h> to toggle help screen"),
            "row 2 %r" % rows[2])
    w.check(rows[3].startswith("    NAME"), "row 3 %r" % rows[3])
    w.check(headings(rows[3]) == HEADINGS, "six headings: %r" % rows[3])
    w.check(rows[0].endswith("Hitrate n:" + rows[0].split("Hitrate n:")[1])
            and len(rows[0]) == 120, "hit rate at the right edge %r" % rows[0])

    # d keeps the selected counter on its row; g then takes the first.
    t.keys("d")
    w.check(t.wait(lambda r: "UNSEEN" in r[20]) is not None,
            "d: UNSEEN\n" + t.text())
    t.keys("g")
    rows = t.wait(lambda r: "UNSEEN" in r[20] and "1-16/" in r[20])
    w.check(rows is not None, "after d:\n" + t.text())
    if rows is not None:
        w.check(all(rows[i] != "" for i in range(4, 20)),
                "16 counter rows:\n" + t.text())
        w.check(rows[21].endswith(":"), "info row %r" % rows[21])


def layout_80x10(t):
    t.resize(80, 10)
    rows = t.wait(lambda r: len([x for x in r if x]) <= 10 and len(r) == 10
                  and headings(r[3]) == HEADINGS[:4] and "INFO" in r[9])
    w.check(rows is not None, "80x10 screen:\n" + t.text())
    if rows is not None:
        w.check(all(rows[i] != "" for i in range(4, 9)),
                "5 counter rows:\n" + t.text())


def keys(t):
    t.keys("v")
    w.check(t.wait(lambda r: "DIAG" in r[-1]) is not None,
            "v: DIAG\n" + t.text())
    t.keys("r")
    w.check(t.wait(lambda r: re.search(r"RAW +UNSEEN +DIAG", r[-1]))
            is not None, "r: RAW\n" + t.text())
    t.keys("h")
    w.check(t.wait(lambda r: r[4] == "<h>" and
                   r[5] == "    Toggle the help screen" and r[3] == "")
            is not None, "h: help\n" + t.text())
    t.keys("h")
    w.check(t.wait(lambda r: "NAME" in r[3]) is not None,
            "h again: counters\n" + t.text())
    t.keys("+")
    w.check(t.wait(lambda r: r[2].startswith(
        "Refresh interval set to 1.1 seconds.")) is not None,
        "+: notification\n" + t.text())


def main():
    m = w.Manager()
    t = None
    try:
        st, body = m.cmd("start")
        w.check(st == 200, "start: %r %r" % (st, body))
        t = Tmux([STAT, "-n", m.T], 120, 24)
        layout_120x24(t)
        layout_80x10(t)
        keys(t)
        st, body = m.cmd("stop")
        w.check(st == 200, "stop: %r %r" % (st, body))
        w.check(t.wait(lambda r: r[1].startswith("Uptime child:   Not Running "))
                is not None, "stopped worker:\n" + t.text())
        t.keys("q")
        w.check(t.exit_status() == 0, "q ends quorlanstat with status 0")
        m.close()
    finally:
        if t is not None:
            t.close()
        m.cleanup()
    w.finish()


if __name__ == "__main__":
    main()
