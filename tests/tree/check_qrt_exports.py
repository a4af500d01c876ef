#!/usr/bin/env python3
"""Every runtime function and data object that the interface headers declare
must be a defined dynamic symbol of each given program, so that compiled
programs and modules loaded with RTLD_NOW resolve it.

usage: check_exports.py SYMBOL_LIST PROGRAM...
"""
import subprocess
import sys


def dynamic_defined(path):
    out = subprocess.run(['nm', '-D', '--defined-only', path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 3:
            names.add(f[2].split('@')[0])
    return names


def main():
    wanted = [l.strip() for l in open(sys.argv[1]) if l.strip()]
    if len(wanted) < 50:
        print('symbol list too short (%d): extraction broken?' % len(wanted))
        return 1
    bad = 0
    for prog in sys.argv[2:]:
        have = dynamic_defined(prog)
        missing = [w for w in wanted if w not in have]
        for m in missing:
            print('%s: %s is not a defined dynamic symbol' % (prog, m))
        bad += len(missing)
        print('%s: %d of %d runtime symbols exported' %
              (prog, len(wanted) - len(missing), len(wanted)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
