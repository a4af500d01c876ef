#!/usr/bin/env python3
"""Every accessor of the language-variable table is in the daemon, where a
compiled program's calls resolve, and none is a stand-in.

quorland is a position-independent executable, which the C library will not
dlopen; what dlsym searches in a running daemon is its dynamic symbol table,
read here with nm -D. A stand-in would fail the call with "<variable>: not
available yet": the daemon must not carry that text, nor define an accessor
in a stubs_* object of its library.

usage: accessors_test.py SRC_DIR QUORLAND QUORLAND_CORE_ARCHIVE
"""
import os
import subprocess
import sys

SRC, QUORLAND, CORE = sys.argv[1:4]
sys.path.insert(0, os.path.join(SRC, 'lib', 'libqcc'))
import qcc_vars_gen  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def nm(*args):
    p = subprocess.run(['nm', *args], capture_output=True, text=True,
                       timeout=300)
    check(p.returncode == 0, 'nm %s: %s' % (' '.join(args), p.stderr))
    return p.stdout.splitlines()


def main():
    tbl = os.path.join(SRC, 'lib', 'libqcc', 'qcc_vars.tbl')
    names = {a[0] for a in qcc_vars_gen.accessors(tbl)}
    names |= qcc_vars_gen.RUNTIME_OWN
    # 98 reads, 46 writes and 13 unsets, besides the runtime's five.
    check(len(names) == 162, '%d accessors in the table' % len(names))

    # "address type name", functions are T (or W for weak ones).
    exported = {}
    for line in nm('-D', '--defined-only', QUORLAND):
        f = line.split()
        if len(f) == 3:
            exported[f[2].split('@')[0]] = f[1]
    missing = sorted(n for n in names if n not in exported)
    check(not missing, 'not exported by quorland: %s' % missing)
    not_code = sorted(n for n in names
                      if n in exported and exported[n] not in 'TW')
    check(not not_code, 'exported but not functions: %s' % not_code)

    # "archive:member: address type name" with -A.
    standins = set()
    for line in nm('-A', '--defined-only', CORE):
        f = line.split()
        if len(f) != 3 or f[2] not in names:
            continue
        member = f[0].split(':')
        if len(member) >= 3 and member[-2].startswith('stubs_'):
            standins.add(f[2])
    check(not standins, 'stand-ins: %s' % sorted(standins))
    with open(QUORLAND, 'rb') as f:
        check(b'not available yet' not in f.read(),
              'quorland carries a stand-in\'s message')

    print('%d accessors, %d failures' % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
