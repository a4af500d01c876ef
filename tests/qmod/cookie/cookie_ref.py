#!/usr/bin/env python3
"""The reference reading of Cookie headers: reads one header a line and
writes its pairs as http.cookies.SimpleCookie takes them, joined with
"; "."""
import http.cookies
import sys


def main():
    for line in sys.stdin:
        c = http.cookies.SimpleCookie()
        c.load(line.rstrip("\n"))
        print("; ".join("%s=%s" % (k, m.value) for k, m in c.items()))


if __name__ == "__main__":
    main()
