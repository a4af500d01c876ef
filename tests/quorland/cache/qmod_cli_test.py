#!/usr/bin/env python3
"""Module loading through the worker's commands: two programs importing the
fixture module share it in "debug.qmod" until both are discarded, and a
program whose second import is mangled fails to load and leaves nothing.
qcl_cli serves the commands on its standard input and output.

usage: qmod_cli_test.py QCL_CLI FIXTURE_DIR
"""
import os
import subprocess
import sys

CLI, FIX = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def replies(lines):
    """Runs the lines through one qcl_cli; its replies as (status, body)
    and its exit status."""
    p = subprocess.run([CLI], input=''.join(l + '\n' for l in lines).encode(),
                       stdout=subprocess.PIPE, timeout=300, check=False)
    out, r = p.stdout, []
    while out:
        status, length = int(out[:3]), int(out[4:12])
        r.append((status, out[13:13 + length].decode()))
        out = out[13 + length + 1:]
    return r, p.returncode


def main():
    a = os.path.join(FIX, 'qcl_import_a.so')
    b = os.path.join(FIX, 'qcl_import_b.so')
    mod = os.path.join(FIX, 'libqmod_fixture.so')
    r, rc = replies(['qcl.load a %s 1auto' % a, 'qcl.load b %s 1auto' % b,
                     'debug.qmod', 'qcl.state a 0auto', 'qcl.discard a',
                     'debug.qmod', 'qcl.state b 0auto', 'qcl.discard b',
                     'debug.qmod'])
    check(rc == 0, 'qcl_cli ended with %d' % rc)
    check(len(r) == 9, 'replies: %r' % r)
    if len(r) == 9:
        check(r[2] == (200, '    2 fixture (%s)\n' % mod), repr(r[2]))
        check(r[5] == (200, '    1 fixture (%s)\n' % mod), repr(r[5]))
        check(r[8] == (200, ''), repr(r[8]))

    for v in ('import_bad', 'import_bad_all'):
        r, rc = replies(['qcl.load c %s 1auto' % os.path.join(
            FIX, 'qcl_%s.so' % v), 'qcl.list', 'debug.qmod'])
        check(rc == 0, '%s: qcl_cli ended with %d' % (v, rc))
        check(len(r) == 3, '%s: replies %r' % (v, r))
        if len(r) != 3:
            continue
        status, body = r[0]
        check(status == 300, '%s: status %d' % (v, status))
        check(body.startswith('QCL "c" Failed initialization\nMessage:\n'),
              '%s: %r' % (v, body))
        check('Loading qmod' in body and 'QMOD data is mangled.' in body,
              '%s: %r' % (v, body))
        check(r[1] == (200, ''), '%s: list %r' % (v, r[1]))
        check(r[2] == (200, ''), '%s: debug.qmod %r' % (v, r[2]))

    if failures:
        sys.exit('%d failures' % len(failures))
    print('ok')


main()
