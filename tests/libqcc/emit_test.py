#!/usr/bin/env python3
"""Compiled programs, end to end: every program of the corpus compiles with
qclc, its C builds with the default cc_command and cc_warnings, its symbol
file parses with Python's json and the program passes the worker's test
load; the built-in program; programs loaded, warmed, cooled and discarded
by the worker's commands through qcl_cli.

usage: emit_test.py SRC_DIR QCLC QCL_CLI QUORLAND CC_COMMAND CC_WARNINGS QMOD_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

SRC, QCLC, CLI, QUORLAND, CC_CMD, CC_WARN, QMODS = sys.argv[1:8]
sys.path.insert(0, os.path.join(SRC, 'tests', 'support'))
from qcl_session import Session  # noqa: E402
CORPUS = os.path.join(SRC, 'tests', 'libqcc', 'corpus')
failures = []
work = tempfile.mkdtemp(prefix='qcc_emit.')


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)
    return cond


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300,
                          **kw)


def compile_qcl(name, text=None, path=None, extra=()):
    """qclc compile into a fresh directory: (rc, output, directory)."""
    d = tempfile.mkdtemp(prefix=name + '.', dir=work)
    args = [QCLC, 'compile', '-p', os.path.join(CORPUS, 'inc'), '-l', 'l1',
            '-s', 's0', '-m', QMODS] + list(extra)
    args += ['-f', path] if path is not None else ['-e', text]
    p = run(args + ['-o', d])
    return p.returncode, p.stdout + p.stderr, d


def cc(d):
    """The default cc_command, as the manager expands it, in d."""
    cmd = CC_CMD.replace('%w', CC_WARN).replace('%o', 'qgc.so')
    cmd = cmd.replace('%s', 'qgc.c')
    p = run(['sh', '-c', cmd], cwd=d)
    return p.returncode, p.stdout + p.stderr


def build(name, text=None, path=None, extra=()):
    """Compiles and builds; the shared object's path or None."""
    rc, out, d = compile_qcl(name, text, path, extra)
    if not check(rc == 0, '%s: qclc compile exited %d:\n%s' % (name, rc,
                                                               out)):
        return None
    rc, out = cc(d)
    if not check(rc == 0, '%s: C compiler exited %d:\n%s' % (name, rc,
                                                             out[:3000])):
        return None
    return os.path.join(d, 'qgc.so')


def test_corpus():
    progs = sorted(glob.glob(os.path.join(CORPUS, 'ok', '*.qcl')))
    check(len(progs) >= 25, 'corpus too small: %d' % len(progs))
    for p in progs:
        name = os.path.basename(p)
        so = build(name, path=p)
        if so is None:
            continue
        d = os.path.dirname(so)
        try:
            sym = json.load(open(os.path.join(d, 'qgc.sym')))
        except ValueError as e:
            check(False, '%s: qgc.sym does not parse: %s' % (name, e))
            continue
        check(isinstance(sym, list) and sym and
              sym[0] == {'dir': 'program', 'syntax': sym[0].get('syntax')}
              and sym[0]['syntax'] in (40, 41),
              '%s: symbol file starts %r' % (name, sym[:1]))
        p2 = run([CLI, '-t', so])
        check(p2.returncode == 0, '%s: test load failed:\n%s' %
              (name, p2.stdout + p2.stderr))
        if name == 'labels.qcl':
            check({'dir': 'import', 'type': '$QCL', 'name': 'l1'} in sym,
                  'labels.qcl: no $QCL entry for l1 in %r' % sym)


def test_errors():
    # A program with an error writes nothing and says why.
    rc, out, d = compile_qcl('bad', text='qcl 4.1;\nsub qcl_recv { set x = 1; }\n')
    check(rc == 1, 'bad program: exit %d' % rc)
    check(out != '', 'bad program: no diagnostic')
    check(os.listdir(d) == [], 'bad program wrote %r' % os.listdir(d))


def test_builtin():
    p = run([QUORLAND, '-x', 'builtin'])
    check(p.returncode == 0, '-x builtin exited %d' % p.returncode)
    check(p.stdout.split('\n')[0] == 'qcl 4.0;',
          '-x builtin first line %r' % p.stdout.split('\n')[:1])
    f = os.path.join(work, 'builtin.qcl')
    open(f, 'w').write(p.stdout)
    p = run([QCLC, 'check', '-f', f])
    check(p.returncode == 0, 'the built-in program does not check:\n%s' %
          (p.stdout + p.stderr))
    # With only a backend of the user's, under both versions.
    for v in ('4.0', '4.1'):
        so = build('builtin' + v,
                   text='qcl %s;\nbackend b1 { .host = "127.0.0.1"; '
                        '.port = "8080"; }\n' % v)
        if so is not None:
            p = run([CLI, '-t', so])
            check(p.returncode == 0, 'builtin %s: test load failed' % v)


LIFE = '''qcl 4.1;
backend b1 { .host = "127.0.0.1"; .port = "8080"; }
backend b2 { .host = "127.0.0.1"; .port = "8081"; .via = b3; }
backend b3 { .host = "127.0.0.1"; .port = "8082"; }
acl local { "127.0.0.1"; "10.0.0.0"/8; ! "10.1.0.0"/16; }
sub pick {
	if (req.url ~ "^/b2/" && client.ip ~ local) {
		set req.backend_hint = b2;
	}
	return;
}
sub qcl_recv {
	call pick;
	if (req.http.host == "x") {
		return (qcl(l1));
	}
}
sub qcl_init {
	call setup;
}
sub setup {
	if (now) {
		return;
	}
}
'''


def test_life():
    good = build('life-label', text='qcl 4.1;\nbackend default none;\n')
    life = build('life', text=LIFE)
    bad = build('life-failinit', text='qcl 4.1;\nbackend b1 { .host = '
                '"127.0.0.1"; }\nsub qcl_recv { if (req.url ~ "x") '
                '{ return (pass); } }\nsub qcl_init { return (fail); }\n')
    if None in (good, life, bad):
        return
    s = Session(CLI)
    st, body = s.cmd('qcl.load t1 %s 1auto' % good)
    check(st == 200, 'load t1: %d %s' % (st, body))
    st, body = s.cmd('qcl.label l1 t1')
    check(st == 200, 'label l1: %d %s' % (st, body))
    # Labels, regexes, an ACL, backends through .via, a sub from init.
    st, body = s.cmd('qcl.load life %s 1auto' % life)
    check(st == 200, 'load life: %d %s' % (st, body))
    st, body = s.cmd('qcl.use life')
    check(st == 200, 'use life: %d %s' % (st, body))
    st, body = s.cmd('qcl.list')
    check('l1' in body and '(1 return(qcl))' in body,
          'the program holds its label: %r' % body)
    # A failing qcl_init: the load fails and discards what it made.
    st, body = s.cmd('qcl.load fi %s 1auto' % bad)
    check(st == 300 and 'Failed initialization' in body,
          'failing init: %d %r' % (st, body))
    st, body = s.cmd('qcl.list')
    check(' fi\n' not in body and not body.endswith(' fi'),
          'failed program listed: %r' % body)
    # Cool, warm, cool, then discard once cold.
    st, body = s.cmd('qcl.use t1')
    check(st == 200, 'use t1: %d %s' % (st, body))
    for state in ('0cold', '1warm', '0cold'):
        st, body = s.cmd('qcl.state life %s' % state)
        check(st == 200, 'state %s: %d %s' % (state, st, body))
    st, body = s.cmd('qcl.discard life')
    check(st == 200, 'discard life: %d %s' % (st, body))
    st, body = s.cmd('qcl.list')
    check('life' not in body and '(1 return' not in body,
          'life after discard: %r' % body)
    st, body = s.cmd('qcl.load again %s 1auto' % life)
    check(st == 200, 'load again: %d %s' % (st, body))
    check(s.close() == 0, 'qcl_cli failed')


def test_accessor_header():
    tbl = os.path.join(SRC, 'lib', 'libqcc', 'qcc_vars.tbl')
    p = run([sys.executable, os.path.join(SRC, 'lib', 'libqcc',
                                          'qcc_vars_gen.py'), '--check',
             tbl, os.path.join(SRC, 'include', 'qrt_vars.h')])
    check(p.returncode == 0, 'accessor header: %s' % (p.stdout + p.stderr))


def main():
    try:
        test_accessor_header()
        test_corpus()
        test_errors()
        test_builtin()
        test_life()
    finally:
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
    print('%d failures' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
