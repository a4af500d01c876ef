#!/usr/bin/env python3
"""An encoder of ban records written from the byte layout alone
(struct), held against the daemon's builder through qban on random
regex-free bans, and the rendering of durations through qban -r.

usage: ban_record_ref.py QBAN [SEED]
"""
import random
import string
import struct
import subprocess
import sys

FIELDS = {
    "req.url": (0x18, 0x01),
    "req.http.": (0x19, 0x01 | 0x08),
    "obj.http.": (0x1a, 0x02 | 0x08),
    "obj.status": (0x1b, 0x02),
    "obj.ttl": (0x1c, 0x02 | 0x10 | 0x20),
    "obj.age": (0x1d, 0x02 | 0x10 | 0x20),
    "obj.grace": (0x1e, 0x02 | 0x10),
    "obj.keep": (0x1f, 0x02 | 0x10),
}
OPERS = {"==": 0x10, "!=": 0x11, ">": 0x14, ">=": 0x15, "<": 0x16,
         "<=": 0x17}
UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800,
         "y": 31536000}


def lump(buf, data):
    # Padding to the next multiple of 8 from the ban record's start:
    # the tests begin at offset 16.
    while (16 + len(buf)) % 8:
        buf.append(0xff)
    buf += struct.pack(">II", len(data), 0)
    buf += data


def encode(triples, t):
    tests = bytearray()
    flags = 0
    for field, oper, arg in triples:
        base = field if field in FIELDS else field[:9]
        code, fl = FIELDS[base]
        flags |= fl
        tests.append(code)
        if base.endswith("."):
            name = field[len(base):].encode()
            tests.append(len(name) + 1)
            tests += name + b":\0"
        if code >= 0x1c:
            lump(tests, struct.pack(">d", arg[1]))
        else:
            lump(tests, arg.encode() + b"\0")
        tests.append(OPERS[oper])
    head = struct.pack(">dIB3x", t, 16 + len(tests), flags)
    return bytes(head + tests)


def rand_text(rng, n):
    chars = string.ascii_letters + string.digits + " /.-_?&=%~^$*+()[]"
    return "".join(rng.choice(chars) for _ in range(n))


def rand_triple(rng):
    field = rng.choice(sorted(FIELDS))
    if field.endswith("."):
        field += rand_text(rng, rng.randint(1, 20)).replace(" ", "-")
    code = FIELDS[field if field in FIELDS else field[:9]][0]
    if code >= 0x1c:
        oper = rng.choice(sorted(OPERS))
        unit = rng.choice(sorted(UNITS))
        n = rng.randint(0, 1000)
        if unit == "s" and rng.random() < 0.3:
            text = "%d.5s" % n
            return field, oper, (text, (n + 0.5))
        return field, oper, ("%d%s" % (n, unit), float(n * UNITS[unit]))
    # Every length up to 24 reaches every padding count.
    return field, rng.choice(["==", "!="]), rand_text(rng, rng.randint(0, 24))


def main():
    qban = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 4711)
    bans = []
    for _ in range(2000):
        bans.append([rand_triple(rng) for _ in range(rng.randint(1, 3))])
    lines = []
    for b in bans:
        words = []
        for f, o, a in b:
            if words:
                words.append("&&")
            words += [f, o, a[0] if isinstance(a, tuple) else a]
        lines.append("\t".join(words))
    out = subprocess.run([qban, "-t", "1700000000.25", "-"],
                         input="\n".join(lines) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert len(out) == len(bans), (len(out), len(bans))
    pads = set()
    for b, line, got in zip(bans, lines, out):
        want = " ".join("%02x" % c for c in encode(b, 1700000000.25))
        assert got == want, "%r\n got %s\nwant %s" % (line, got, want)
        pads.add(len(encode(b, 0)) % 8)
    assert pads == set(range(8)), pads

    cases = [("1.5s", "1.500s"), ("90s", "90s"), ("2h", "2h"),
             ("250ms", "250ms"), ("7d", "1w"), ("0s", "0s"),
             ("120s", "2m"), ("365d", "1y"), ("1001ms", "1.001s"),
             ("-9s", "-9s"), ("-1.5s", "-1.500s")]
    for arg, want in cases:
        got = subprocess.run([qban, "-r", "obj.keep", "==", arg],
                             capture_output=True, text=True,
                             check=True).stdout.strip()
        assert got == "obj.keep == " + want, (arg, got)
    print("ok: %d bans agree, durations render" % len(bans))


if __name__ == "__main__":
    main()
