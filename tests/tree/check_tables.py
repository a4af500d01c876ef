#!/usr/bin/env python3
"""Method tables of the daemon name the slots they set and only those: each
file-scope definition in bin/quorland/ of one struct with function slots
(or a one-element array of it) is written with designated initialisers,
none of them setting a slot to NULL (a slot left out is null already). A
positional table breaks silently when its struct gains a slot.

usage: check_tables.py TOP

Prints one line per fault and exits 1 when there is any.
"""
import os
import re
import sys

DEF = re.compile(r'^(?:static\s+)?(?:const\s+)?struct\s+(\w+)\s+\**\w+'
                 r'(?:\[1\])?\s*=\s*\{\{?', re.M)
STRUCT = re.compile(r'^struct\s+(\w+)\s*\{(.*?)^\};', re.M | re.S)
# A slot of a function type: a typedef'd "*_f *slot" or "(*slot)(".
FUNC_SLOT = re.compile(r'\w+_f\s+\*\s*\w+\s*;|\(\s*\*\s*\w+\s*\)\s*\(')
NULL_SLOT = re.compile(r'^\s*\.\w+\s*=\s*NULL\s*,?\s*$', re.M)


def body(text, start):
    """The text of the braces opened at start, without them."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == '{':
            depth += 1
        elif text[i] == '}':
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return text[start + 1:]


def sources(top, *dirs):
    for base in dirs:
        for d, subdirs, names in os.walk(os.path.join(top, base)):
            subdirs.sort()
            for n in sorted(names):
                if n.endswith(('.c', '.cc', '.h')):
                    yield os.path.join(d, n)


def method_types(top):
    """Names of the structs declared in the tree with a function slot."""
    out = set()
    for path in sources(top, 'include', 'bin/quorland'):
        text = open(path, encoding='utf-8', errors='replace').read()
        for m in STRUCT.finditer(text):
            if FUNC_SLOT.search(m.group(2)):
                out.add(m.group(1))
    return out


def check(top):
    faults = []
    methods = method_types(top)
    root = os.path.join(top, 'bin', 'quorland')
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for n in sorted(names):
            if not n.endswith(('.c', '.cc')):
                continue
            path = os.path.join(d, n)
            rel = os.path.relpath(path, top)
            text = open(path, encoding='utf-8', errors='replace').read()
            for m in DEF.finditer(text):
                if m.group(1) not in methods:
                    continue
                b = body(text, text.index('{', m.start())).strip()
                if b.startswith('{'):
                    b = b[1:].strip()
                line = text.count('\n', 0, m.start()) + 1
                if b and not b.startswith('.'):
                    faults.append('%s:%d: a positional table (name the '
                                  'slots)' % (rel, line))
                for z in NULL_SLOT.finditer(b):
                    faults.append('%s:%d: names a slot only to set it to '
                                  'NULL: %s' % (rel, line, z.group(0).strip()))
    return faults


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else \
        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    faults = check(top)
    for f in faults:
        print(f)
    if faults:
        print('%d fault(s) in the method tables' % len(faults))
        return 1
    print('the method tables name their slots')
    return 0


if __name__ == '__main__':
    sys.exit(main())
