#!/usr/bin/env python3
"""Writes, from the language-variable table, the prototypes of the worker's
variable accessors (a header joined into the interface generated programs
embed). Each family of variables (the name before the first dot) has its
accessors in bin/quorland/cache/cache_qrt_var_<family>.cc.

usage: qcc_vars_gen.py VARS_TBL HEADER_OUT
       qcc_vars_gen.py --check VARS_TBL HEADER
"""
import re
import sys

ROW = re.compile(r'^QCC_VAR\("([^"]+)",\s*(\w+),\s*(\d+),\s*(\d+),\s*'
                 r'(\w+),\s*(\w+),\s*(\w+),\s*(\w+|"[^"]*"),\s*(\d+)\)')

# Accessors the runtime itself defines and declares.
RUNTIME_OWN = {'QRT_r_now', 'QRT_r_beresp_filters', 'QRT_l_beresp_filters',
               'QRT_r_resp_filters', 'QRT_l_resp_filters'}

def rows(path):
    out = []
    for line in open(path, encoding='utf-8'):
        m = ROW.match(line)
        if not m:
            continue
        name, typ, _lo, _hi, r, w, u, hdrset, protect = m.groups()
        out.append((name, typ, int(r, 0), int(w, 0), int(u, 0),
                    hdrset != 'NULL', protect != '0'))
    return out


def accessors(path):
    """(function name, variable, return type, parameters), once per name."""
    seen = set()
    out = []
    for name, typ, r, w, u, wild, protect in rows(path):
        if protect:
            continue
        c = name.replace('.', '_')
        fns = []
        if r and not wild:
            fns.append(('QRT_r_' + c, 'QCL_' + typ, ''))
        if w and not wild:
            if typ == 'STRING':
                par = ', const char *pfx, QCL_STRANDS s'
            elif typ == 'BODY':
                par = ', enum lbody_e type, QCL_BODY body'
            else:
                par = ', QCL_%s v' % typ
            fns.append(('QRT_l_' + c, 'void', par))
        if u:
            fns.append(('QRT_u_' + c, 'void', ''))
        for fn, rt, par in fns:
            if fn in seen or fn in RUNTIME_OWN:
                continue
            seen.add(fn)
            out.append((fn, name, rt, par))
    return out


def header(acc):
    lines = [
        '/*',
        ' * Code: bin/quorland/cache/cache_qrt_var_*.cc',
        ' *',
        ' * Generated from the language-variable table by qcc_vars_gen.py:',
        ' * do not edit. The worker\'s accessors of the language variables,',
        ' * QRT_r_ reading, QRT_l_ assigning, QRT_u_ unsetting. */',
        '#ifndef QRT_VARS_H',
        '#define QRT_VARS_H',
        '',
        '#include "qrt.h"',
        '',
        '#ifdef __cplusplus',
        'extern "C" {',
        '#endif',
        '',
        '/* How an assignment to a body treats body: strands or a blob, set',
        ' * or appended. */',
        'enum lbody_e {',
        '\tLBODY_SET_STRING = 0,',
        '\tLBODY_ADD_STRING = 1,',
        '\tLBODY_SET_BLOB = 2,',
        '\tLBODY_ADD_BLOB = 3',
        '};',
        '',
    ]
    for fn, _name, rt, par in acc:
        lines.append('%s %s(const struct qrt_ctx *ctx%s);' % (rt, fn, par))
    lines += ['', '#ifdef __cplusplus', '}', '#endif', '',
              '#endif /* QRT_VARS_H */', '']
    return '\n'.join(lines)


def main():
    check = sys.argv[1] == '--check'
    args = sys.argv[2:] if check else sys.argv[1:]
    tbl, hdr = args
    text = header(accessors(tbl))
    if check:
        if open(hdr, encoding='utf-8').read() != text:
            sys.exit('%s is out of date: run qcc_vars_gen.py' % hdr)
    else:
        with open(hdr, 'w', encoding='utf-8') as f:
            f.write(text)


if __name__ == '__main__':
    main()
