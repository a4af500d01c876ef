#!/usr/bin/env python3
"""Types headers hold types: each include/*-t.h, compiled alone as C99,
declares no function of ours (gcc -aux-info lists every declaration the
compiler saw), and includes only system headers, other -t.h headers and the
declaration-free headers below, whose inline helpers (definitions, never
prototypes) are the one exception.

usage: check_types_headers.py TOP [CC]
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

# Headers without a function that types headers may build on.
DECLARATION_FREE = {'qqueue.h', 'qxid.h', 'qtxt.h', 'qsl_tags.h',
                    'qstrands.h'}

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)
AUX_LINE = re.compile(r'^/\* (.+?):(\d+):[NO]([CF]) \*/ (.*)$')


def include_faults(include_dir, path):
    """Local includes that are neither types headers nor declaration-free."""
    out = []
    with open(path, encoding='utf-8') as f:
        text = f.read()
    for m in INCLUDE.finditer(text):
        kind, name = m.group(1), m.group(2)
        if kind == '<':
            continue
        base = os.path.basename(name)
        if base.endswith('-t.h') or base in DECLARATION_FREE:
            continue
        if name.startswith('tbl/') and name.endswith('.tbl'):
            continue
        line = text.count('\n', 0, m.start()) + 1
        out.append('%s:%d: includes "%s", which is not a types header'
                   % (os.path.relpath(path, os.path.dirname(include_dir)),
                      line, name))
    return out


def declared_functions(cc, include_dir, path):
    """Functions declared in the tree's own headers when path is compiled
    alone, as (header, line, declaration); or an error text."""
    with tempfile.TemporaryDirectory(prefix='types_hdr.') as tmp:
        aux = os.path.join(tmp, 'aux.txt')
        src = os.path.join(tmp, 'alone.c')
        with open(src, 'w', encoding='utf-8') as f:
            f.write('#include "%s"\n' % os.path.basename(path))
        p = subprocess.run([cc, '-std=c99', '-fsyntax-only', '-I',
                            include_dir, '-aux-info', aux, src],
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            return None, p.stderr.strip()
        rows = []
        root = os.path.realpath(include_dir) + os.sep
        with open(aux, encoding='utf-8') as f:
            for line in f:
                m = AUX_LINE.match(line.rstrip('\n'))
                if not m:
                    continue
                where = os.path.realpath(os.path.join(tmp, m.group(1)))
                if not where.startswith(root):
                    continue
                rel = os.path.relpath(where, root)
                if rel in DECLARATION_FREE and m.group(3) == 'F':
                    continue
                rows.append((rel, int(m.group(2)), m.group(4)))
        return rows, None


def main():
    top = sys.argv[1]
    cc = sys.argv[2] if len(sys.argv) > 2 else 'gcc'
    include_dir = os.path.abspath(os.path.join(top, 'include'))
    headers = sorted(glob.glob(os.path.join(include_dir, '*-t.h')))
    if not headers:
        print('no types headers under %s' % include_dir)
        return 1
    faults = []
    for h in headers:
        name = os.path.basename(h)
        faults += include_faults(include_dir, h)
        rows, err = declared_functions(cc, include_dir, h)
        if err is not None:
            faults.append('include/%s: does not compile alone:\n%s'
                          % (name, err))
            continue
        for where, line, decl in rows:
            faults.append('include/%s: declares a function through '
                          'include/%s:%d: %s' % (name, where, line, decl))
    for f in faults:
        print(f)
    print('%d types headers, %d faults' % (len(headers), len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
