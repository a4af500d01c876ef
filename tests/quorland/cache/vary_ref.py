#!/usr/bin/env python3
# The Vary record as qvary prints it, against an encoder written from the
# record's layout with struct: 2,000 random Vary values and request headers,
# good and malformed, must give the same bytes or the same error.
import random
import struct
import subprocess
import sys

SPACE = b" \t\n\x0b\x0c\r"   # the character table's space class
BLANK = b" \t"               # skipped in front of a header's value


def find(headers, name):
    """First header line that carries name (case-insensitive, ASCII)."""
    n = len(name) + 1
    for h in headers:
        if len(h) >= n and h[n - 1:n] == b":" and \
                h[:n - 1].lower() == name.lower():
            v = h[n:]
            while v[:1] and v[:1] in BLANK:
                v = v[1:]
            return v
    return None


def encode(vary, headers):
    """The record's bytes, or the error text."""
    out = b""
    v = vary
    while v[:1] and v[:1] in BLANK:     # the header functions skip these
        v = v[1:]
    i = 0
    while True:
        while i < len(v) and v[i:i + 1] in SPACE:
            i += 1
        if i == len(v):
            break
        j = i
        while j < len(v) and v[j:j + 1] != b"," and v[j:j + 1] not in SPACE:
            j += 1
        name = v[i:j]
        if len(name) > 127:
            return "Vary header name length exceeded"
        hdr = struct.pack("B", len(name) + 1) + name + b":\x00"
        val = find(headers, name)
        if val is None:
            out += struct.pack(">H", 0xffff) + hdr
        else:
            val = val.rstrip(SPACE)
            if len(val) > 65534:
                return "Vary header maximum length exceeded"
            out += struct.pack(">H", len(val)) + hdr + val
        i = j
        while i < len(v) and v[i:i + 1] in SPACE:
            i += 1
        if i == len(v):
            break
        if v[i:i + 1] != b",":
            return "Malformed Vary header"
        i += 1
    return out + b"\xff\xff\x00"


NAMES = [b"Accept-Encoding", b"accept-encoding", b"Cookie", b"cookie",
         b"X-A", b"x-b", b"User-Agent", b"Origin", b"A"]
SEPS = [b",", b", ", b" ,", b" , ", b",,", b" , ,", b" "]
CHARS = bytes(range(0x21, 0x7f))


def rnd_name(r):
    k = r.random()
    if k < 0.05:
        return bytes(r.choice(b"abcXYZ-") for _ in range(r.choice([126, 127,
                                                                    128, 129])))
    if k < 0.1:
        return bytes(r.choice(b"ab-_:.") for _ in range(r.randint(1, 5)))
    return r.choice(NAMES)


def rnd_value(r):
    k = r.random()
    if k < 0.01:
        n = r.choice([65533, 65534, 65535, 65536])
        return b"v" * n + b" " * r.randint(0, 2)
    s = bytes(r.choice(CHARS + b" ") for _ in range(r.randint(0, 20)))
    return s + b" " * r.randint(0, 3)


def rnd_case(r, name):
    return bytes(c ^ 0x20 if 0x61 <= (c | 0x20) <= 0x7a and r.random() < 0.3
                 else c for c in name)


def case(r):
    names = [rnd_name(r) for _ in range(r.randint(0, 4))]
    vary = b" " * r.randint(0, 2)
    for k, n in enumerate(names):
        if k:
            vary += r.choice(SEPS)
        vary += n
    vary += r.choice([b"", b" ", b",", b"  "])
    headers = []
    for n in names + [r.choice(NAMES)]:
        if n and r.random() < 0.7:
            headers.append(rnd_case(r, n) + b":" + b" " * r.randint(0, 2) +
                           rnd_value(r))
    r.shuffle(headers)
    return vary, headers


def main():
    qvary = sys.argv[1]
    r = random.Random(20261212)
    cases = [case(r) for _ in range(2000)]
    # The examples the record's description gives, first.
    cases[0] = (b"Accept-Encoding, Cookie", [b"Accept-Encoding: gzip"])
    lines = b"".join(b"\t".join([v] + h) + b"\n" for v, h in cases)
    res = subprocess.run([qvary, "-"], input=lines, capture_output=True,
                         check=True, timeout=600)
    got = res.stdout.split(b"\n")
    assert got[-1] == b"", "output ends with a newline"
    got = got[:-1]
    assert len(got) == len(cases), (len(got), len(cases))
    bad = 0
    kinds = {}
    for (v, h), g in zip(cases, got):
        want = encode(v, h)
        if isinstance(want, str):
            exp = b"ERR " + want.encode()
            kinds[want] = kinds.get(want, 0) + 1
        else:
            exp = " ".join("%02x" % b for b in want).encode()
            kinds["ok"] = kinds.get("ok", 0) + 1
        if g != exp:
            bad += 1
            if bad < 5:
                print("MISMATCH vary=%r headers=%r\n  qvary %r\n  want  %r"
                      % (v, [x[:60] for x in h], g[:200], exp[:200]))
    print("cases by outcome:", kinds)
    # Every outcome is exercised, or the comparison proves little.
    for k in ("ok", "Vary header name length exceeded",
              "Vary header maximum length exceeded", "Malformed Vary header"):
        assert kinds.get(k, 0) > 0, "no case gave " + k
    if bad:
        print("%d of %d cases differ" % (bad, len(cases)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
