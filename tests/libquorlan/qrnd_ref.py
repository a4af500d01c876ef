#!/usr/bin/env python3
# Independent model of the repeatable random generator (additive feedback,
# x^31 + x^3 + 1, seeded through the minimal-standard generator) for tests.
# usage: python3 qrnd_ref.py <seed> <count>   prints the values one per line
import sys

DEG, SEP = 31, 3
M32 = 0xFFFFFFFF


def minstd(w):
    v = (w % 0x7FFFFFFE) + 1
    # Exact arithmetic: 16807 * v mod (2^31 - 1), in 1 .. 2^31 - 2.
    v = (16807 * v) % 0x7FFFFFFF
    return v - 1


class Gen:
    def __init__(self, seed):
        # r[0] stands for word 1 of the table.
        self.r = [seed & M32]
        for _ in range(DEG - 1):
            self.r.append(minstd(self.r[-1]))
        self.f, self.b = SEP, 0
        for _ in range(10 * DEG):
            self.next()

    def next(self):
        r = self.r
        r[self.f] = (r[self.f] + r[self.b]) & M32
        out = r[self.f] >> 1
        self.f = (self.f + 1) % DEG
        self.b = (self.b + 1) % DEG
        return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: qrnd_ref.py <seed> <count>")
    g = Gen(int(sys.argv[1], 0))
    out = [str(g.next()) for _ in range(int(sys.argv[2]))]
    if out:
        print("\n".join(out))


if __name__ == "__main__":
    main()
