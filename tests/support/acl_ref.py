#!/usr/bin/env python3
"""Reference for compiled ACL tables: flattens entries into the rows the
runtime searches and checks a table against the rules the runtime relies
on. Importable; run alone it prints the table of entries given as
arguments ("[!]prefix" each) in hex, one row per line.

Rules a table must keep (the runtime compares each row with its own
prefix only, so anything else gives wrong answers):
  a. a family's rows are pairwise disjoint: a covering prefix is split
     around more specific entries, each piece keeping its entry's result
     and text, and the most specific entry decides;
  b. rows are sorted by family byte, then by bytes 4..19 unsigned;
  c. w = length / 8; m = the top length % 8 bits, or 0; byte 4 + w holds
     the masked value; every other byte is 0;
  d. w + (m != 0) is at most 4 for family 2 and 16 for family 10.
"""
import ipaddress
import sys

FAMILY = {4: 2, 6: 10}
ALEN = {2: 4, 10: 16}


class Entry:
    """One ACL entry: a network, the result when it decides, its text."""

    def __init__(self, net, result, text):
        self.net = ipaddress.ip_network(net, strict=False)
        self.result = result
        self.text = text


def parse_entry(entry):
    """"[!]prefix": result 0 when negated, else 1; the entry as written is
    its log text."""
    neg = entry.startswith('!')
    return Entry(entry[1:] if neg else entry, 0 if neg else 1, entry)


def row_bytes(net, result):
    """The 20 bytes of one row for a network and its result."""
    fam = FAMILY[net.version]
    plen = net.prefixlen
    w, r = plen // 8, plen % 8
    m = (0xff << (8 - r)) & 0xff if r else 0
    addr = net.network_address.packed
    row = bytearray(20)
    row[0] = result
    row[1] = w
    row[2] = m
    row[3] = fam
    row[4:4 + w] = addr[:w]
    if m:
        row[4 + w] = addr[w] & m
    return bytes(row)


def flatten(entries):
    """Disjoint pieces for the entries: [(network, result, text)], sorted
    as the table must be. Equal prefixes: the last entry wins."""
    uniq = {}
    for e in entries:
        uniq[(e.net.version, e.net)] = e
    ents = sorted(uniq.values(), key=lambda e: (e.net.version,
                                                e.net.prefixlen))
    pieces = []
    for i, e in enumerate(ents):
        # The entries inside this one, each of which decides for itself.
        inner = [c.net for c in ents[i + 1:]
                 if c.net.version == e.net.version and c.net != e.net and
                 c.net.subnet_of(e.net)]
        mine = [e.net]
        for c in inner:
            nxt = []
            for p in mine:
                if c.subnet_of(p):
                    nxt.extend(p.address_exclude(c))
                elif p.subnet_of(c):
                    continue
                else:
                    nxt.append(p)
            mine = nxt
        pieces.extend((p, e.result, e.text) for p in mine)
    pieces.sort(key=lambda p: (FAMILY[p[0].version],
                               row_bytes(p[0], 0)[4:]))
    return pieces


def table(entries):
    """The rows (bytes) and their texts for the entries."""
    pieces = flatten(entries)
    return ([row_bytes(n, r) for n, r, _ in pieces],
            [t for _, _, t in pieces])


def row_network(row):
    """The network a row stands for, or None when its bytes are not in
    the form of rule c."""
    w, m, fam = row[1], row[2], row[3]
    if fam not in ALEN or w + (1 if m else 0) > ALEN[fam]:
        return None
    plen = w * 8
    if m:
        bits = bin(m).count('1')
        if m != (0xff << (8 - bits)) & 0xff:
            return None
        plen += bits
    addr = bytearray(row[4:4 + ALEN[fam]])
    if any(row[4 + ALEN[fam]:]) or any(row[4 + w + (1 if m else 0):]):
        return None
    if m and addr[w] & ~m & 0xff:
        return None
    return ipaddress.ip_network((bytes(addr), plen))


def check(rows):
    """None when the table keeps rules a to d, else why not."""
    nets = []
    for i, row in enumerate(rows):
        if len(row) != 20:
            return 'row %d: not 20 bytes' % i
        if row[3] not in ALEN:
            return 'row %d: family %d' % (i, row[3])
        if row[1] + (1 if row[2] else 0) > ALEN[row[3]]:
            return 'row %d: wider than its family' % i
        n = row_network(row)
        if n is None:
            return 'row %d: bytes not in form' % i
        nets.append((row[3], n))
    for i in range(1, len(rows)):
        if (rows[i - 1][3], rows[i - 1][4:]) >= (rows[i][3], rows[i][4:]):
            return 'rows %d, %d: not sorted' % (i - 1, i)
    for i in range(len(nets)):
        for j in range(i + 1, len(nets)):
            if nets[i][0] == nets[j][0] and nets[i][1].overlaps(nets[j][1]):
                return 'rows %d, %d: overlap' % (i, j)
    return None


def decide(entries, addr):
    """What the ACL means for an address: the result of the most specific
    entry that holds it (the last of equal ones), else 0; and its text."""
    a = ipaddress.ip_address(addr)
    best = None
    for e in entries:
        if e.net.version == a.version and a in e.net:
            if best is None or e.net.prefixlen >= best.net.prefixlen:
                best = e
    return (0, None) if best is None else (best.result, best.text)


def random_net(rng, version, parent=None, shortest=0):
    """A random network of the family, at least shortest bits long, or
    one nested inside parent."""
    bits = 32 if version == 4 else 128
    if parent is None:
        plen = rng.randint(shortest, bits)
        addr = rng.getrandbits(bits)
    else:
        plen = rng.randint(parent.prefixlen, bits)
        host = bits - parent.prefixlen
        addr = int(parent.network_address) | (rng.getrandbits(host)
                                              if host else 0)
    return ipaddress.ip_network((addr, plen), strict=False)


def random_probe(rng, entries):
    """Mostly inside or at the edges of an entry, sometimes anywhere."""
    r = rng.random()
    if r < 0.15:
        v = rng.choice((4, 6))
        return str(ipaddress.ip_address(rng.getrandbits(32 if v == 4
                                                         else 128)))
    n = rng.choice(entries).net
    if r < 0.3:
        a = int(n.network_address) - 1 if rng.random() < 0.5 else \
            int(n.broadcast_address) + 1
        top = (1 << n.max_prefixlen) - 1
        a = min(max(a, 0), top)
        return str(ipaddress.ip_address(a) if n.version == 4 else
                   ipaddress.IPv6Address(a))
    off = rng.getrandbits(n.max_prefixlen - n.prefixlen) \
        if n.prefixlen < n.max_prefixlen else 0
    return str(n.network_address + off)


if __name__ == '__main__':
    rows, texts = table([parse_entry(s) for s in sys.argv[1:]])
    err = check(rows)
    for r, t in zip(rows, texts):
        print(r.hex(), t)
    if err:
        sys.exit(err)
