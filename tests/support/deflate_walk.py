#!/usr/bin/env python3
"""Walks the deflate blocks of one gzip member (a file or standard input) in
pure Python, written from the format alone, and prints where the first
block begins, where the final block begins and where the deflate data end,
as bit offsets from the member's first byte:

    startbit = BITS BYTES/REST
    lastbit = ...
    stopbit = ...

Also a module: walk(data) returns (start, last, stop)."""

import sys

FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16


class Bits:
    def __init__(self, data, pos):
        self.data = data
        self.pos = pos          # in bits

    def bit(self):
        p = self.pos
        if p >> 3 >= len(self.data):
            raise ValueError("member ends inside the deflate data")
        self.pos = p + 1
        return (self.data[p >> 3] >> (p & 7)) & 1

    def bits(self, n):
        v = 0
        for i in range(n):
            v |= self.bit() << i
        return v

    def align(self):
        self.pos = (self.pos + 7) & ~7


def huffman(lengths):
    """A decoding table: (length, code) -> symbol, codes read MSB first."""
    maxlen = max(lengths) if lengths else 0
    count = [0] * (maxlen + 1)
    for n in lengths:
        if n:
            count[n] += 1
    code, nxt = 0, [0] * (maxlen + 2)
    for n in range(1, maxlen + 1):
        code = (code + count[n - 1]) << 1
        nxt[n] = code
    table = {}
    for sym, n in enumerate(lengths):
        if n:
            table[(n, nxt[n])] = sym
            nxt[n] += 1
    return table, maxlen


def decode(br, table):
    tab, maxlen = table
    code = 0
    for n in range(1, maxlen + 1):
        code = (code << 1) | br.bit()
        sym = tab.get((n, code))
        if sym is not None:
            return sym
    raise ValueError("invalid Huffman code")


LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_EXTRA = [0, 0, 0, 0] + [n // 2 for n in range(2, 28)]
FIXED_LIT = huffman([8] * 144 + [9] * 112 + [7] * 24 + [8] * 8)
FIXED_DIST = huffman([5] * 30)
CL_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


def dynamic_tables(br):
    hlit = br.bits(5) + 257
    hdist = br.bits(5) + 1
    hclen = br.bits(4) + 4
    cl = [0] * 19
    for i in range(hclen):
        cl[CL_ORDER[i]] = br.bits(3)
    cltab = huffman(cl)
    lengths = []
    while len(lengths) < hlit + hdist:
        sym = decode(br, cltab)
        if sym < 16:
            lengths.append(sym)
        elif sym == 16:
            lengths += [lengths[-1]] * (3 + br.bits(2))
        elif sym == 17:
            lengths += [0] * (3 + br.bits(3))
        else:
            lengths += [0] * (11 + br.bits(7))
    return huffman(lengths[:hlit]), huffman(lengths[hlit:])


def codes(br, lit, dist):
    while True:
        sym = decode(br, lit)
        if sym == 256:
            return
        if sym > 256:
            br.bits(LEN_EXTRA[sym - 257])
            br.bits(DIST_EXTRA[decode(br, dist)])


def header_end(data):
    if len(data) < 10 or data[0] != 0x1F or data[1] != 0x8B or data[2] != 8:
        raise ValueError("not a gzip member")
    flg, p = data[3], 10
    if flg & FEXTRA:
        p += 2 + data[p] + (data[p + 1] << 8)
    for f in (FNAME, FCOMMENT):
        if flg & f:
            p = data.index(0, p) + 1
    if flg & FHCRC:
        p += 2
    return p


def walk(data):
    br = Bits(data, 8 * header_end(data))
    start = br.pos
    while True:
        at = br.pos
        final = br.bit()
        kind = br.bits(2)
        if kind == 0:
            br.align()
            n = br.bits(16)
            if br.bits(16) != n ^ 0xFFFF:
                raise ValueError("stored block length check")
            br.pos += 8 * n
        elif kind == 1:
            codes(br, FIXED_LIT, FIXED_DIST)
        elif kind == 2:
            codes(br, *dynamic_tables(br))
        else:
            raise ValueError("invalid block type")
        if final:
            return start, at, br.pos


def lines(data):
    return "".join("%s = %d %d/%d\n" % (n, v, v >> 3, v & 7)
                   for n, v in zip(("startbit", "lastbit", "stopbit"),
                                   walk(data)))


def main():
    if len(sys.argv) > 2:
        sys.exit("usage: deflate_walk.py [FILE]")
    if len(sys.argv) == 2:
        with open(sys.argv[1], "rb") as f:
            data = f.read()
    else:
        data = sys.stdin.buffer.read()
    try:
        sys.stdout.write(lines(data))
    except (ValueError, IndexError) as e:
        sys.exit("deflate_walk.py: %s" % e)


if __name__ == "__main__":
    main()
