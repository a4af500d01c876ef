#!/usr/bin/env python3
"""The reference order of query parameters: reads URLs, one a line (any
bytes but LF and NUL), and writes each with its query sorted.

Parameters are what lies between runs of "&" after the first "?"; empty
ones are dropped; bytes compare as signed chars, and of two parameters
where one is a prefix of the other the shorter comes first. A URL without
"?", or without "&" after it, is written as it is."""
import sys


def key(param):
    return [b - 256 if b >= 128 else b for b in param]


def querysort(url):
    q = url.find(b"?")
    if q < 0 or url.find(b"&", q + 1) < 0:
        return url
    params = [p for p in url[q + 1:].split(b"&") if p]
    return url[:q + 1] + b"&".join(sorted(params, key=key))


def main():
    out = sys.stdout.buffer
    for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
        out.write(querysort(line) + b"\n")


if __name__ == "__main__":
    main()
