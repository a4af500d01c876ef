#!/usr/bin/env python3
"""The worker's program commands over the CLI protocol, against golden
replies: qcl_cli serves them on its standard input and output.

usage: qcl_cli_test.py QCL_CLI FIXTURE_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'support'))
from qcl_session import Session  # noqa: E402

CLI, FIX = sys.argv[1], sys.argv[2]
failures = []


def fixture(v):
    return os.path.join(FIX, 'qcl_%s.so' % v)


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def expect(s, line, status, body):
    got = s.cmd(line)
    check(got == (status, body), '%s: got %r, want %r' % (line, got,
                                                         (status, body)))
    return got


def list_rows(s):
    st, body = s.cmd('qcl.list')
    check(st == 200, 'qcl.list status %d' % st)
    return [l for l in body.split('\n') if l]


def main():
    good = fixture('good')

    # Load, use and list, text and JSON.
    s = Session(CLI)
    expect(s, 'qcl.load p1 %s 1auto' % good, 200,
           'Loaded "%s" as "p1"' % good)
    expect(s, 'qcl.use p1', 200, '')
    st, body = s.cmd('qcl.list -j')
    check(st == 200, 'qcl.list -j status')
    doc = json.loads(body)
    check(doc[0] == 2 and doc[1] == ['qcl.list', '-j'], 'JSON head %r' % doc[:2])
    check(doc[-1] == {'status': 'active', 'state': 'auto',
                      'temperature': 'warm', 'busy': 0, 'name': 'p1'},
          'JSON row %r' % doc[-1])

    # A failing init: nothing stays.
    st, body = s.cmd('qcl.load p2 %s 1auto' % fixture('fail_init'))
    check(st == 300, 'fail_init status %d' % st)
    check(body == 'QCL "p2" Failed initialization\nMessage:\n\t'
          'fixture init fails on purpose\n', 'fail_init body %r' % body)
    check(len(list_rows(s)) == 1, 'fail_init left a row')

    # A file that is no program.
    with tempfile.NamedTemporaryFile(suffix='.so') as t:
        t.write(b'qcl 4.1;\n')
        t.flush()
        st, body = s.cmd('qcl.load p3 %s 1auto' % t.name)
        check(st == 106, 'text file status %d' % st)
        check(body.startswith('Could not load compiled QCL.\n\tdlopen() = ')
              and body.endswith('\n\thint: check for "noexec" mount\n'),
              'text file body %r' % body)

    # Labels: one program names l1, which points to p1.
    expect(s, 'qcl.label l1 p1', 200, '')
    expect(s, 'qcl.load p4 %s 0cold' % fixture('label_user'), 200,
           'Loaded "%s" as "p4"' % fixture('label_user'))
    rows = list_rows(s)
    check(len(rows) == 3, 'three rows %r' % rows)
    want = [
        r'^active +auto +warm +0 +p1 +<- +\(1 label\)$',
        r'^available +label +warm +0 +l1 +-> +p1 \(1 return\(qcl\)\)$',
        r'^available +cold +cold +0 +p4$',
    ]
    for w, r in zip(want, rows):
        check(re.match(w, r), 'row %r against %r' % (r, w))
    # The busy column is right-aligned and the table fits 80 columns.
    check(all(len(r) <= 80 for r in rows), 'rows wider than 80')
    doc = json.loads(s.cmd('qcl.list -j')[1])
    check(doc[3] == {'status': 'active', 'state': 'auto',
                     'temperature': 'warm', 'busy': 0, 'name': 'p1',
                     'labels': 1}, 'JSON p1 %r' % doc[3])
    check(doc[4] == {'status': 'available', 'state': 'label',
                     'temperature': 'warm', 'busy': 0, 'name': 'l1',
                     'label': {'name': 'p1', 'refs': 1}}, 'JSON l1 %r' % doc[4])

    # Sources.
    st, body = s.cmd('qcl.show -v p1')
    check(st == 200, 'show -v status')
    blocks = re.findall(r'// QCL\.SHOW (\d+) (\d+) (\S+)\n', body)
    check([(b[0], b[2]) for b in blocks] ==
          [('0', '<fixture>'), ('1', 'fixture_inc.qcl')], 'blocks %r' % blocks)
    pos = 0
    for idx, length, name in blocks:
        head = '// QCL.SHOW %s %s %s\n' % (idx, length, name)
        check(body.startswith(head, pos), 'block head at %d' % pos)
        pos += len(head)
        text = body.encode()[pos:pos + int(length)]
        check(body.encode()[pos + int(length):pos + int(length) + 1] == b'\n',
              'block %s length %s' % (idx, length))
        pos += len(text.decode()) + 1
    check(pos == len(body), 'nothing after the blocks')
    st, main_src = s.cmd('qcl.show p1')
    check(st == 200 and body.split('\n', 1)[1].startswith(main_src),
          'show without -v is the main source')
    check(s.cmd('qcl.show')[1] == main_src, 'show of the active program')
    check(s.cmd('qcl.show l1')[1] == main_src, 'show of a label')
    expect(s, 'qcl.show nope x', 106, "Too many parameters: 'x'")
    expect(s, 'qcl.show nope', 106, "No QCL named 'nope'")

    # A refused warm-up of a program with holds.
    expect(s, 'qcl.load h %s 1auto' % fixture('hold'), 200,
           'Loaded "%s" as "h"' % fixture('hold'))
    expect(s, 'qcl.state h 0auto', 200, '')
    expect(s, 'qcl.state h 1warm', 300, 'Failed <qcl.state h warm>\n'
           'Message:\n\tQCL h is waiting for:\n\t- a\n\t- b')
    check(re.match(r'^available +auto +cooling +0 +h$', list_rows(s)[-1]),
          'cooling row')

    # Discards: a cold program goes at once, a warm one stays marked, a
    # label goes at once and lowers its target's count.
    expect(s, 'qcl.discard p4', 200, '')
    expect(s, 'qcl.discard l1', 200, '')
    expect(s, 'qcl.load p5 %s 1auto' % fixture('fini_fail'), 200,
           'Loaded "%s" as "p5"' % fixture('fini_fail'))
    expect(s, 'qcl.discard p5', 200, '')
    rows = list_rows(s)
    check(len(rows) == 3, 'rows after discards %r' % rows)
    check(re.match(r'^active +auto +warm +0 +p1$', rows[0]), 'p1 %r' % rows[0])
    check(re.match(r'^discarded +auto +warm +0 +p5$', rows[2]),
          'p5 %r' % rows[2])
    check(s.close() == 0, 'qcl_cli failed')

    # Test loads.
    r = subprocess.run([CLI, '-t', fixture('syntax99')], capture_output=True)
    check(r.returncode == 1 and
          r.stderr == b'Compiled QCL version (9.9) not supported.\n',
          'test load of syntax99: %r' % (r,))
    r = subprocess.run([CLI, '-t', good], capture_output=True)
    check(r.returncode == 0 and r.stderr == b'', 'test load of good: %r' % (r,))

    if failures:
        print('%d failures' % len(failures))
        sys.exit(1)
    print('ok')


if __name__ == '__main__':
    main()
