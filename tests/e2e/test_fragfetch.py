#!/usr/bin/env python3
# "debug.fragfetch" in a running worker: one argument, read with automatic
# base, help text, and listed only among the debug commands.
import worker_e2e as w
from worker_e2e import check


def fragfetch(m):
    # The worker's commands are listed once it runs.
    check(m.cmd("start") == (200, ""), "start")
    st, body = m.cmd("help")
    check(st == 200 and "debug.fragfetch" not in body,
          "plain help lists no debug command: %r" % body)
    st, body = m.cmd("help -d")
    check(st == 200 and "debug.fragfetch" in body,
          "help -d lists debug.fragfetch: %r" % body)
    st, body = m.cmd("help debug.fragfetch")
    check(st == 200 and "Enable fetch fragmentation." in body,
          "help debug.fragfetch: %r" % ((st, body),))
    for arg in ("0x10", "010", "16", "0"):
        check(m.cmd("debug.fragfetch " + arg) == (200, ""),
              "debug.fragfetch " + arg)
    check(m.cmd("debug.fragfetch") == (104, "Too few parameters\n"),
          "debug.fragfetch without an argument")
    check(m.cmd("debug.fragfetch 1 2") == (105, "Too many parameters\n"),
          "debug.fragfetch with two")


def main():
    m = w.Manager()
    try:
        fragfetch(m)
        check(m.close() == 0, "manager exit %r" % m.rc)
    finally:
        m.cleanup()
    w.finish()


if __name__ == "__main__":
    main()
