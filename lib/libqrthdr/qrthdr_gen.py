#!/usr/bin/env python3
"""Joins the runtime's C interface into the one text every generated program
starts with, and derives from that same text the list of struct fields and
the list of runtime symbols that tests check.

usage: qrthdr_gen.py OUTDIR QTIM_T_H QSTRANDS_H QRT_T_H QRT_H QRT_VARS_H QPI_H
       QCL_H
"""
import re
import sys

LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"')
SYMBOL_PREFIX = r'(?:QRT|QPI|QCL|qrt|qpi)_(?!_)\w+'


def typedef_lines(path):
    """Only the typedefs of a header, with the standard headers they need."""
    out = []
    for line in open(path, encoding='utf-8'):
        if re.match(r'^\s*#\s*include\s+<', line) or line.startswith('typedef '):
            out.append(line)
    return ''.join(out)


def without_local_includes(path):
    return ''.join(l for l in open(path, encoding='utf-8')
                   if not LOCAL_INCLUDE.match(l))


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', ' ', text)


def code_only(text):
    """Comments, preprocessor lines and typedefs removed."""
    text = strip_comments(text)
    text = '\n'.join(l for l in text.split('\n')
                     if not l.lstrip().startswith('#'))
    return re.sub(r'\btypedef\b[^;]*;', ' ', text)


def fields(text):
    """(struct, field) in declaration order for every struct defined."""
    rows = []
    body_re = re.compile(r'\bstruct\s+(\w+)\s*\{(.*?)\n\};', re.S)
    for m in body_re.finditer(code_only(text)):
        name, body = m.group(1), m.group(2)
        for decl in body.split(';'):
            decl = decl.strip()
            if not decl:
                continue
            decl = re.sub(r'\[[^\]]*\]', '', decl)
            f = re.findall(r'(\w+)\s*$', decl)
            if not f:
                sys.exit('cannot read field "%s" of struct %s' % (decl, name))
            rows.append((name, f[0]))
    return rows


def symbols(text):
    """Functions and data objects with a runtime prefix that are declared."""
    code = re.sub(r'extern\s*"C"\s*\{', ' ', code_only(text))
    code = re.sub(r'\b(struct|enum)\s+\w+', ' ', code)
    names = set(re.findall(r'\b(' + SYMBOL_PREFIX + r')\s*\(', code))
    for m in re.finditer(r'\bextern\b([^;(]*);', code):
        names.update(re.findall(r'\b(' + SYMBOL_PREFIX + r')\b', m.group(1)))
    return sorted(names)


def c_string(text):
    out = []
    for line in text.split('\n'):
        esc = line.replace('\\', '\\\\').replace('"', '\\"')
        out.append('\t"%s\\n"' % esc)
    return '\n'.join(out)


def main():
    outdir, qtim, qstrands, qrt_t, qrt, qrt_vars, qpi, qcl = sys.argv[1:9]
    text = ('/* Runtime interface of this worker, embedded verbatim. */\n'
            + typedef_lines(qtim) + '\n'
            + without_local_includes(qstrands) + '\n'
            + without_local_includes(qrt_t) + '\n'
            + without_local_includes(qrt) + '\n'
            + without_local_includes(qrt_vars) + '\n'
            + without_local_includes(qpi) + '\n'
            + without_local_includes(qcl))
    if text.endswith('\n'):
        text = text[:-1]

    with open(outdir + '/qrt_embedded_header.c', 'w', encoding='utf-8') as f:
        f.write('/* Generated from the runtime headers: do not edit. */\n'
                '#include "qrthdr.h"\n\n'
                'const char qrt_embedded_header[] =\n%s;\n' % c_string(text))
    with open(outdir + '/qrt_embedded.h', 'w', encoding='utf-8') as f:
        f.write(text + '\n')
    with open(outdir + '/qrt_fields.h', 'w', encoding='utf-8') as f:
        f.write('/* Generated: every field of the runtime records. */\n'
                '#define QRT_FIELDS(X) \\\n')
        for s, n in fields(text):
            f.write('\tX(%s, %s) \\\n' % (s, n))
        f.write('\t/* end */\n')
    with open(outdir + '/qrt_symbols.txt', 'w', encoding='utf-8') as f:
        for s in symbols(text):
            f.write(s + '\n')


if __name__ == '__main__':
    main()
