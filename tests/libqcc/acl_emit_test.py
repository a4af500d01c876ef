#!/usr/bin/env python3
"""ACLs as the compiler emits them, against Python's ipaddress: random IPv4
and IPv6 entries, nested, overlapping and negated, compiled by qclc; every
table the compiler writes must pass the reference checker of the runtime's
table rules, and the runtime's search over it must answer every probe as
ipaddress says the entries mean (the most specific entry decides, a later
equal entry over an earlier one, no entry: no match).

usage: acl_emit_test.py QCLC ACL_PROBE SUPPORT_DIR
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

QCLC, PROBE = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import acl_ref  # noqa: E402

rng = random.Random(20261213)
PROGRAMS = 6
ACLS = 30
PROBES = 200


def random_entries():
    nets = [acl_ref.random_net(rng, rng.choice((4, 6)), shortest=1)
            for _ in range(rng.randint(1, 4))]
    for _ in range(rng.randint(0, 20)):
        parent = rng.choice(nets)
        nets.append(acl_ref.random_net(rng, parent.version, parent))
    return [acl_ref.parse_entry(('!' if rng.random() < 0.35 else '') +
                                str(n)) for n in nets]


def qcl_entry(e):
    neg = '!' if e.result == 0 else ''
    return '\t%s"%s"/%d;\n' % (neg, e.net.network_address, e.net.prefixlen)


def tables(c_text):
    """name -> rows (bytes) of every ACL table in the generated C."""
    out = {}
    for m in re.finditer(r'static const uint8_t (\w+)_tbl\[\d+\]\[20\] = '
                         r'\{\n(.*?)\n\};', c_text, re.S):
        rows = []
        for r in re.findall(r'\{([^}]*)\}', m.group(2)):
            rows.append(bytes(int(x, 16) for x in r.split(',')))
        out[m.group(1)] = rows
    return out


def main():
    failures = 0
    work = tempfile.mkdtemp(prefix='qcc_acl.')
    lines, want = [], []
    ntables = 0
    for prog in range(PROGRAMS):
        acls = [random_entries() for _ in range(ACLS)]
        text = 'qcl 4.1;\nbackend default none;\n'
        for i, ents in enumerate(acls):
            text += 'acl a%d {\n%s}\n' % (i, ''.join(qcl_entry(e)
                                                     for e in ents))
        text += 'sub qcl_recv {\n'
        for i in range(ACLS):
            text += '\tif (client.ip ~ a%d) { return (pass); }\n' % i
        text += '}\n'
        d = os.path.join(work, str(prog))
        os.mkdir(d)
        p = subprocess.run([QCLC, 'compile', '-e', text, '-o', d],
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            print('program %d does not compile:\n%s' % (prog, p.stdout))
            failures += 1
            continue
        tbl = tables(open(os.path.join(d, 'qgc.c')).read())
        for i, ents in enumerate(acls):
            rows = tbl.get('qrt_acl_a%d' % i)
            if not rows:
                print('program %d: no table for a%d' % (prog, i))
                failures += 1
                continue
            ntables += 1
            err = acl_ref.check(rows)
            if err:
                print('program %d, a%d: %s' % (prog, i, err))
                failures += 1
            lines.append('T ' + ' '.join(r.hex() for r in rows))
            for _ in range(PROBES):
                a = acl_ref.random_probe(rng, ents)
                lines.append('P ' + a)
                want.append((prog, i, a, acl_ref.decide(ents, a)[0]))
    out = subprocess.run([PROBE], input='\n'.join(lines) + '\n',
                         capture_output=True, text=True, timeout=600,
                         check=True).stdout.split()
    if len(out) != len(want):
        sys.exit('%d answers for %d probes' % (len(out), len(want)))
    for (prog, i, a, w), got in zip(want, out):
        if int(got) != w:
            failures += 1
            if failures < 20:
                print('program %d, a%d, %s: compiled %s, ipaddress %d' %
                      (prog, i, a, got, w))
    print('compared %d compiled tables and %d probes, %d wrong' %
          (ntables, len(want), failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures or ntables < PROGRAMS * ACLS else 0


if __name__ == '__main__':
    sys.exit(main())
