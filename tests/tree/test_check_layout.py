#!/usr/bin/env python3
"""Each check of check_layout.py, check_types_headers.py and
check_tables.py fails on a
scratch copy of the tree that breaks it, naming the fault, where the
untouched copy shows no such fault.

usage: test_check_layout.py TOP
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LAYOUT = os.path.join(HERE, 'check_layout.py')
TYPES = os.path.join(HERE, 'check_types_headers.py')
TABLES = os.path.join(HERE, 'check_tables.py')


def edit(path, fn):
    with open(path, encoding='utf-8') as f:
        text = f.read()
    new = fn(text)
    if new == text:
        raise AssertionError('%s: the edit changed nothing' % path)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(new)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def drop_row(title):
    return lambda t: re.sub(r'^\| %s \|.*\n' % re.escape(title), '', t,
                            flags=re.M)


def second_line(new):
    def fn(t):
        lines = t.split('\n')
        lines[1] = new
        return '\n'.join(lines)
    return fn


def before_guard_end(text):
    """Adds text before the closing #endif of a header."""
    def fn(t):
        at = t.rindex('#endif')
        return t[:at] + text + t[at:]
    return fn


# (what is broken, change to the copy, text the check must print[, check])
CASES = [
    ('row removed',
     lambda top: edit(os.path.join(top, 'docs/layout.md'), drop_row('Time')),
     'lib/libquorlan/qtim.cc: in no row'),
    ('row naming nothing',
     lambda top: edit(os.path.join(top, 'docs/layout.md'),
                      lambda t: t.replace('`lib/libquorlan/qtim.cc`',
                                          '`lib/libquorlan/qtime.cc`')),
     'names nothing: lib/libquorlan/qtime.cc'),
    ('source in no row',
     lambda top: write(os.path.join(top, 'lib/libquorlan/qnew.cc'), ''),
     'lib/libquorlan/qnew.cc: in no row'),
    ('test folder mirroring nothing',
     lambda top: write(os.path.join(top, 'tests/nowhere/test_nowhere.cc'), ''),
     'tests/nowhere: mirrors no source folder'),
    ('test named after nothing in its folder',
     lambda top: write(os.path.join(top,
                                    'tests/quorland/cache/test_zebra.cc'), ''),
     'tests/quorland/cache/test_zebra.cc: named after neither'),
    ('test file in no row',
     lambda top: write(os.path.join(top, 'tests/libquorlan/test_qfl_x.cc'),
                       ''),
     'tests/libquorlan/test_qfl_x.cc: in the tests of no row'),
    ('header without its Code: line',
     lambda top: edit(os.path.join(top, 'include/qtim.h'),
                      second_line(' * The clocks.')),
     'include/qtim.h:2: not " * Code: <files or glob>"'),
    ('Code: naming a file outside its row',
     lambda top: edit(os.path.join(top, 'include/qtim.h'),
                      second_line(' * Code: lib/libquorlan/qfil.cc')),
     'include/qtim.h:2: Code: lib/libquorlan/qfil.cc is not among'),
    ('Code: naming nothing',
     lambda top: edit(os.path.join(top, 'include/qtim.h'),
                      second_line(' * Code: lib/libquorlan/qtime.cc')),
     'include/qtim.h:2: Code: names nothing'),
    ('include from a lower folder into a higher one',
     lambda top: edit(os.path.join(top, 'lib/libquorlan/qtim.cc'),
                      lambda t: t + '#include "cache/cache_pool.h"\n'),
     'includes cache/cache_pool.h from a higher folder (bin/'),
    ('module including a header of the daemon only',
     lambda top: edit(os.path.join(top, 'qmod/std/qmod_std.c'),
                      lambda t: t + '#include "qhsh.h"\n'),
     'includes qhsh.h, a header of the daemon only'),
    ('program header including one outside the set',
     lambda top: edit(os.path.join(top, 'include/qrt.h'),
                      lambda t: t.replace('#include "qtim-t.h"',
                                          '#include "qtim.h"')),
     'include/qrt.h:15: includes qtim.h, outside the headers every compiled '
     'program starts with'),
    ('daemon-only header in a row of another audience',
     lambda top: edit(os.path.join(top, 'docs/layout.md'),
                      lambda t: re.sub(r'^(\| Panic reports \|.*\| )daemon \|$',
                                       r'\1module |', t, flags=re.M)),
     'bin/quorland/include/qpan.h with the audience module'),
    ('types header including a header of prototypes',
     lambda top: edit(os.path.join(top, 'include/qreq-t.h'),
                      lambda t: t.replace('#include "qrt-t.h"',
                                          '#include "qrt.h"')),
     'include/qreq-t.h:12: includes "qrt.h", which is not a types header',
     TYPES),
    ('types header bringing prototypes in',
     lambda top: edit(os.path.join(top, 'include/qreq-t.h'),
                      lambda t: t.replace('#include "qrt-t.h"',
                                          '#include "qrt.h"')),
     'include/qreq-t.h: declares a function through include/qrt.h:', TYPES),
    ('types header declaring a function',
     lambda top: edit(os.path.join(top, 'include/qtim-t.h'),
                      before_guard_end('double qtim_half(double);\n')),
     'include/qtim-t.h: declares a function through include/qtim-t.h:',
     TYPES),
    ('declaration-free header gaining a prototype',
     lambda top: edit(os.path.join(top, 'include/qxid.h'),
                      before_guard_end('int qxid_valid(unsigned long);\n')),
     'declares a function through include/qxid.h:', TYPES),
    ('types header that does not compile alone',
     lambda top: edit(os.path.join(top, 'include/qrt-t.h'),
                      lambda t: t.replace('#include "qtim-t.h"\n', '')),
     'include/qrt-t.h: does not compile alone', TYPES),
    ('method table written by position',
     lambda top: edit(os.path.join(top, 'bin/quorland/cache/cache_range.cc'),
                      lambda t: re.sub(r'const struct qdp QDP_range = \{.*?\n\};',
                                       'const struct qdp QDP_range = {\n'
                                       '\t"range", qrg_range_init, '
                                       'qrg_range_bytes, qrg_range_fini\n};',
                                       t, flags=re.S)),
     'bin/quorland/cache/cache_range.cc:', TABLES),
    ('method table naming a slot only to null it',
     lambda top: edit(os.path.join(top, 'bin/quorland/mgt/mgt_qcl.cc'),
                      lambda t: t.replace('\t.mono =\t\tmgt_qcl_mono,\n',
                                          '\t.mono =\t\tNULL,\n')),
     'names a slot only to set it to NULL: .mono', TABLES),
]


def run(check, top):
    p = subprocess.run([sys.executable, check, top], capture_output=True,
                       text=True, timeout=240)
    return p.returncode, p.stdout + p.stderr


def main():
    src = sys.argv[1]
    bad = 0
    with tempfile.TemporaryDirectory(prefix='check_layout.') as tmp:
        base = os.path.join(tmp, 'base')
        os.makedirs(base)
        for d in ('docs', 'include', 'lib', 'bin', 'qmod', 'tests'):
            shutil.copytree(os.path.join(src, d), os.path.join(base, d),
                            ignore=shutil.ignore_patterns('.*', '*.pyc'))
        base_out = {c: run(c, base)[1] for c in (LAYOUT, TYPES, TABLES)}
        for i, (what, change, want, *check) in enumerate(CASES):
            check = check[0] if check else LAYOUT
            top = os.path.join(tmp, 'case%d' % i)
            shutil.copytree(base, top)
            change(top)
            rc, out = run(check, top)
            if want in base_out[check]:
                print('FAIL %s: the untouched tree already shows %r'
                      % (what, want))
                bad += 1
            elif rc != 1 or want not in out:
                print('FAIL %s: exit %d, %r not in:\n%s'
                      % (what, rc, want, out))
                bad += 1
            else:
                print('ok   %s' % what)
            shutil.rmtree(top)
    print('%d of %d cases failed' % (bad, len(CASES)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
