#!/usr/bin/env python3
"""Compiled ACL tables against Python's ipaddress: random IPv4 and IPv6
entry sets, nested and negated, flattened by the reference and checked by
its table checker, then probed through the runtime's search; every answer
must be what ipaddress says the entries mean. The overlapping table the
search cannot serve is rejected by the checker.

usage: acl_property_test.py ACL_PROBE SUPPORT_DIR
"""
import ipaddress
import random
import subprocess
import sys

PROBE = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import acl_ref  # noqa: E402

rng = random.Random(20261212)
PROBES = 100000
TABLES = 200


def random_entries():
    """Roots, and entries nested inside earlier ones, some negated."""
    nets = []
    for _ in range(rng.randint(1, 4)):
        v = rng.choice((4, 6))
        root = acl_ref.random_net(rng, v)
        if v == 4 and root.prefixlen < 4:
            root = acl_ref.random_net(rng, v)
        nets.append(root)
    for _ in range(rng.randint(0, 25)):
        parent = rng.choice(nets)
        nets.append(acl_ref.random_net(rng, parent.version, parent))
    return [acl_ref.parse_entry(('!' if rng.random() < 0.35 else '') +
                                str(n)) for n in nets]


def main():
    failures = 0
    lines, want = [], []
    for t in range(TABLES):
        entries = random_entries()
        rows, _ = acl_ref.table(entries)
        err = acl_ref.check(rows)
        if err:
            print('table %d: %s' % (t, err))
            failures += 1
        lines.append('T ' + ' '.join(r.hex() for r in rows))
        for _ in range(PROBES // TABLES):
            a = acl_ref.random_probe(rng, entries)
            lines.append('P ' + a)
            want.append((t, a, acl_ref.decide(entries, a)[0]))

    out = subprocess.run([PROBE], input='\n'.join(lines) + '\n',
                         capture_output=True, text=True, timeout=600,
                         check=True).stdout.split()
    if len(out) != len(want):
        sys.exit('%d answers for %d probes' % (len(out), len(want)))
    for (t, a, w), got in zip(want, out):
        if int(got) != w:
            failures += 1
            if failures < 20:
                print('table %d, %s: runtime %s, ipaddress %d' %
                      (t, a, got, w))

    # Rows as an ACL lists them, overlapping: the search meets the /8,
    # moves right and answers from 10.1.0.0/16; the checker refuses it.
    bad = [acl_ref.row_bytes(ipaddress.ip_network(n), r)
           for n, r in (('10.0.0.0/8', 1), ('10.1.0.0/16', 0),
                        ('11.0.0.0/8', 1))]
    err = acl_ref.check(bad)
    if err is None or 'overlap' not in err:
        failures += 1
        print('overlapping table accepted: %r' % err)
    got = subprocess.run([PROBE], input='T %s\nP 10.2.0.0\n' %
                         ' '.join(r.hex() for r in bad),
                         capture_output=True, text=True, timeout=60,
                         check=True).stdout.split()
    flat, _ = acl_ref.table([acl_ref.Entry('10.0.0.0/8', 1, 'a'),
                             acl_ref.Entry('10.1.0.0/16', 0, 'b'),
                             acl_ref.Entry('11.0.0.0/8', 1, 'c')])
    fixed = subprocess.run([PROBE], input='T %s\nP 10.2.0.0\nP 10.1.9.9\n'
                           % ' '.join(r.hex() for r in flat),
                           capture_output=True, text=True, timeout=60,
                           check=True).stdout.split()
    print('overlapping rows answer %s for 10.2.0.0; flattened: %s' %
          (got, fixed))
    if fixed != ['1', '0']:
        failures += 1

    print('qrt_acl_property: compared %d tables and %d probes, %d wrong' %
          (TABLES, len(want), failures))
    sys.exit(1 if failures else 0)


main()
