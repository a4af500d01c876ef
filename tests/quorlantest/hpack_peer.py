#!/usr/bin/python3
"""python3-hpack as the outside peer of the driver's HPACK layer.

hpack_peer.py LISTS OURS THEIRS [LIMITS]: LISTS has one header list per
line ("NAMEHEX:VALUEHEX" fields separated by spaces), OURS the driver's
block for each list (hex). Every block is decoded, in order on one
connection's table, and must give its list; then each list is encoded, in
order on one table, into THEIRS (hex, one block a line). LIMITS has lines
"N SIZE": before list N the connection's table limit becomes SIZE, as a
SETTINGS_HEADER_TABLE_SIZE both ends agreed on would make it. Exit status 1
names the first list that differs."""

import sys

from hpack import Decoder, Encoder


def lists_of(path):
    out = []
    with open(path) as f:
        for line in f:
            fields = []
            for kv in line.split():
                k, v = kv.split(":")
                fields.append((bytes.fromhex(k), bytes.fromhex(v)))
            out.append(fields)
    return out


def main():
    lists = lists_of(sys.argv[1])
    with open(sys.argv[2]) as f:
        ours = [bytes.fromhex(line.strip()) for line in f]
    if len(ours) != len(lists):
        print("%d blocks for %d lists" % (len(ours), len(lists)))
        return 1
    limits = {}
    if len(sys.argv) > 4:
        with open(sys.argv[4]) as f:
            for line in f:
                n, size = line.split()
                limits.setdefault(int(n), []).append(int(size))
    dec = Decoder()
    for n, (want, block) in enumerate(zip(lists, ours)):
        for size in limits.get(n, []):
            # Our SETTINGS acknowledged: the driver's encoder owes us
            # the size update, which decode() checks for.
            dec.max_allowed_table_size = size
        got = [(bytes(k), bytes(v)) for k, v in dec.decode(block, raw=True)]
        if got != want:
            print("list %d: decoded %r, wanted %r" % (n, got, want))
            return 1
    enc = Encoder()
    with open(sys.argv[3], "w") as f:
        for n, fields in enumerate(lists):
            for size in limits.get(n, []):
                enc.header_table_size = size
            f.write(enc.encode(fields, huffman=(n % 2 == 0)).hex() + "\n")
    print("%d lists both ways" % len(lists))
    return 0


if __name__ == "__main__":
    sys.exit(main())
