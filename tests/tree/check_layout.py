#!/usr/bin/env python3
"""The module map (docs/layout.md) against the tree.

usage: check_layout.py [TOP]

Prints one line per fault and exits 1 when there is any:
- a .h/.c/.cc file of include/, lib/, bin/ or qmod/ that no row names;
- a path or glob of a row that names nothing;
- a tests/ folder that mirrors no source folder of a row (support/, e2e/,
  fuzz/, tree/, qtc/ and quorlantest/ excepted), or a test file there that
  the tests of no row name;
- a tests/quorland/<d>/test_* file named after neither <d>, nor a source of
  bin/quorland/<d>/, nor the prefix of a row with sources there;
- a row whose audience is none of program, module, client, tool and
  daemon, a daemon row with a public header outside bin/quorland/include/,
  or a row of another audience whose public headers are all there;
- a public header whose second line is not " * Code: <paths>" (or "none"),
  or names a file outside the sources of the header's row;
- an include from a lower folder into a higher one (include/ < lib/ < bin/);
- a file of lib/, qmod/ or a program other than quorland that includes a
  header of bin/quorland/include/ (the daemon's own);
- a header of the set every compiled program starts with (the inputs of
  lib/libqrthdr) that includes a header outside that set.
"""
import glob
import os
import re
import sys

CODE_DIRS = ('include', 'lib', 'bin', 'qmod')
CODE_EXT = ('.h', '.c', '.cc')
# tests/ folders that mirror no code: shared helpers, end-to-end tests,
# fuzz targets, whole-tree checks and the test driver's scripts.
TEST_FREE = ('support', 'e2e', 'fuzz', 'tree', 'qtc', 'quorlantest')
LEVEL = {'include': 0, 'lib': 1, 'bin': 2}
# The headers only the daemon (its code, tests, tools and benchmarks)
# compiles against.
DAEMON_INCLUDE = os.path.join('bin', 'quorland', 'include')
COLUMNS = ('module', 'prefix', 'public header', 'internal headers',
           'sources', 'tests', 'audience')
# Who compiles against a row's public headers, widest first: compiled
# programs, modules, the client library's users, the tools, the daemon.
AUDIENCES = ('program', 'module', 'client', 'tool', 'daemon')


def braces(p):
    """a/{b,c}.cc -> a/b.cc a/c.cc (nested and repeated groups too)."""
    m = re.search(r'\{([^{}]*)\}', p)
    if not m:
        return [p]
    out = []
    for alt in m.group(1).split(','):
        out += braces(p[:m.start()] + alt + p[m.end():])
    return out


def expand(top, pattern):
    """Files (and folders) under top that a path or glob names."""
    found = set()
    for p in braces(pattern):
        for f in glob.glob(os.path.join(top, p), recursive=True):
            found.add(os.path.relpath(f, top))
    return found


def files_under(top, d, exts=None):
    out = []
    for root, dirs, names in os.walk(os.path.join(top, d)):
        dirs[:] = [x for x in dirs if not x.startswith('.')]
        for n in names:
            if exts is None or n.endswith(exts):
                out.append(os.path.relpath(os.path.join(root, n), top))
    return sorted(out)


def cell_paths(cell):
    return re.findall(r'`([^`]+)`', cell)


def read_map(top):
    """The rows of every module table."""
    rows = []
    kind = None
    cols = []
    for n, line in enumerate(open(os.path.join(top, 'docs', 'layout.md'),
                                  encoding='utf-8'), 1):
        line = line.rstrip('\n')
        if not line.startswith('|'):
            kind = None
            continue
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if kind is None:
            names = tuple(c.lower() for c in cells)
            if names == COLUMNS:
                kind, cols = 'module', names
            else:
                kind = 'other'
            continue
        if set(''.join(cells)) <= set('-: '):
            continue
        if kind == 'module':
            r = dict(zip(cols, cells))
            r['line'] = n
            for c in COLUMNS[2:6]:
                r[c] = cell_paths(r.get(c, ''))
            rows.append(r)
    return rows


def resolve_include(top, src, name):
    """The tree file an #include "name" of src reaches, if any."""
    cands = [os.path.join(os.path.dirname(src), name),
             os.path.join('include', name),
             os.path.join('bin', 'quorland', 'include', name),
             os.path.join('bin', 'quorland', name), os.path.join('bin', name),
             os.path.join('lib', name)]
    cands += [os.path.join(d, name) for d in
              sorted(glob.glob(os.path.join(top, 'lib', '*')))]
    for c in cands:
        c = os.path.relpath(os.path.normpath(os.path.join(top, c)), top)
        if os.path.isfile(os.path.join(top, c)):
            return c
    return None


def check(top):
    faults = []
    rows = read_map(top)
    if not rows:
        return ['docs/layout.md: no module table']

    named = {}    # file -> rows naming it
    for r in rows:
        r['files'] = {}
        for c in COLUMNS[2:6]:
            fs = set()
            for p in r[c]:
                got = expand(top, p)
                if not got:
                    faults.append('docs/layout.md:%d: %s names nothing: %s'
                                  % (r['line'], c, p))
                fs |= got
            r['files'][c] = fs
            for f in fs:
                named.setdefault(f, []).append(r)

    for r in rows:
        a = r.get('audience', '')
        if a not in AUDIENCES:
            faults.append('docs/layout.md:%d: audience "%s" is none of %s'
                          % (r['line'], a, ', '.join(AUDIENCES)))
            continue
        hs = sorted(r['files']['public header'])
        own = [h for h in hs if os.path.dirname(h) == DAEMON_INCLUDE]
        if a == 'daemon':
            wrong = [h for h in hs if h not in own]
        else:
            wrong = own if own == hs else []
        for h in wrong:
            faults.append('docs/layout.md:%d: %s with the audience %s'
                          % (r['line'], h, a))

    # Every file of the code folders in a row.
    code_files = []
    for d in CODE_DIRS:
        code_files += files_under(top, d, CODE_EXT)
    for f in code_files:
        if not any(f in r['files'][c] for r in named.get(f, [])
                   for c in COLUMNS[2:5]):
            faults.append('%s: in no row of docs/layout.md' % f)

    # tests/ folders mirror source folders of rows.
    row_dirs = set()
    for r in rows:
        for c in COLUMNS[2:5]:
            for f in r['files'][c]:
                d = os.path.dirname(f)
                while d:
                    row_dirs.add(d)
                    d = os.path.dirname(d)
    for root, dirs, names in os.walk(os.path.join(top, 'tests')):
        dirs[:] = [x for x in dirs if not x.startswith('.')]
        rel = os.path.relpath(root, os.path.join(top, 'tests'))
        if rel == '.' or rel.split(os.sep)[0] in TEST_FREE:
            continue
        mirrors = (os.path.join('bin', rel), os.path.join('lib', rel), rel)
        if any(m in row_dirs for m in mirrors):
            continue
        parent = os.path.dirname(rel)
        # Data folders (golden files, corpora) inside a mirror.
        if parent and not any(n.startswith('test_') for n in names) and \
                not any(n == 'CMakeLists.txt' for n in names):
            continue
        faults.append('tests/%s: mirrors no source folder of a row' % rel)

    # Each test file of a mirror folder in the tests column of a row.
    listed = set()
    for r in rows:
        listed |= r['files']['tests']
    for f in files_under(top, 'tests'):
        parts = f.split(os.sep)
        if parts[1] in TEST_FREE or not parts[-1].startswith('test_'):
            continue
        if f not in listed:
            faults.append('%s: in the tests of no row' % f)

    # tests/quorland/<d>/test_* named after <d>, a source or a prefix.
    for d in sorted(os.listdir(os.path.join(top, 'tests', 'quorland'))
                    if os.path.isdir(os.path.join(top, 'tests', 'quorland'))
                    else []):
        tdir = os.path.join(top, 'tests', 'quorland', d)
        if not os.path.isdir(tdir):
            continue
        sdir = os.path.join('bin', 'quorland', d)
        names = {d}
        for f in files_under(top, sdir, CODE_EXT):
            stem = os.path.splitext(os.path.basename(f))[0]
            names.add(stem)
            w = stem.split('_', 1)
            if len(w) == 2 and w[0] in (d, 'cache'):
                names.add(w[1])
        for r in rows:
            if any(f.startswith(sdir + os.sep)
                   for c in COLUMNS[2:5] for f in r['files'][c]):
                for p in re.split(r'[,\s]+', r.get('prefix', '')):
                    if re.fullmatch(r'\w+', p):
                        names.add(p.lower())
        for n in sorted(os.listdir(tdir)):
            if not n.startswith('test_'):
                continue
            stem = os.path.splitext(n)[0][len('test_'):]
            if not any(stem == x or stem.startswith(x + '_') for x in names):
                faults.append('tests/quorland/%s/%s: named after neither '
                              '"%s" nor a source or prefix of %s'
                              % (d, n, d, sdir))

    # Code: lines against the rows naming the header.
    for h in files_under(top, 'include', ('.h',)) + \
            files_under(top, DAEMON_INCLUDE, ('.h',)):
        if os.path.dirname(h) not in ('include', DAEMON_INCLUDE):
            continue
        lines = open(os.path.join(top, h), encoding='utf-8').read() \
            .split('\n')
        m = re.fullmatch(r' \* Code: (.+)', lines[1] if len(lines) > 1
                         else '')
        if not m:
            faults.append('%s:2: not " * Code: <files or glob>"' % h)
            continue
        owners = [r for r in rows if h in r['files']['public header']]
        if not owners:
            faults.append('%s: public header of no row' % h)
            continue
        if m.group(1).strip() == 'none':
            continue
        srcs = set()
        for r in owners:
            srcs |= r['files']['sources']
        for p in m.group(1).split():
            got = expand(top, p)
            if not got:
                faults.append('%s:2: Code: names nothing: %s' % (h, p))
            for f in sorted(got - srcs):
                faults.append('%s:2: Code: %s is not among the sources of '
                              'the row (docs/layout.md:%d)'
                              % (h, f, owners[0]['line']))

    # Includes run downwards only.
    inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    for f in files_under(top, 'include') + files_under(top, 'lib') + \
            files_under(top, 'bin'):
        if not f.endswith(CODE_EXT + ('.hh', '.tbl')):
            continue
        lvl = LEVEL[f.split(os.sep)[0]]
        try:
            text = open(os.path.join(top, f), encoding='utf-8').read()
        except UnicodeDecodeError:
            continue
        for m in inc.finditer(text):
            t = resolve_include(top, f, m.group(1))
            if t and LEVEL.get(t.split(os.sep)[0], -1) > lvl:
                line = text.count('\n', 0, m.start()) + 1
                faults.append('%s:%d: includes %s from a higher folder (%s)'
                              % (f, line, m.group(1), t))
    faults += audience_faults(top)
    faults += program_set_faults(top)
    return faults


def audience_faults(top):
    """The daemon's own headers included from the libraries, the modules or
    another program: what they compile against is the top include/."""
    out = []
    inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    daemon = {os.path.basename(h)
              for h in files_under(top, DAEMON_INCLUDE, ('.h',))}
    users = files_under(top, 'lib') + files_under(top, 'qmod') + \
        [f for f in files_under(top, 'bin')
         if not f.startswith(os.path.join('bin', 'quorland') + os.sep)]
    for f in users:
        if not f.endswith(CODE_EXT + ('.hh', '.tbl')):
            continue
        text = open(os.path.join(top, f), encoding='utf-8',
                    errors='replace').read()
        for m in inc.finditer(text):
            name = m.group(1)
            if os.path.basename(name) not in daemon or os.path.isfile(
                    os.path.join(top, os.path.dirname(f), name)):
                continue
            line = text.count('\n', 0, m.start()) + 1
            out.append('%s:%d: includes %s, a header of the daemon only (%s)'
                       % (f, line, name, DAEMON_INCLUDE))
    return out


def program_set_faults(top):
    """The headers joined into every compiled program's text stand alone:
    their own includes stay inside the set, or a program would be given a
    declaration its text does not carry."""
    cm = os.path.join(top, 'lib', 'libqrthdr', 'CMakeLists.txt')
    text = open(cm, encoding='utf-8').read()
    names = re.findall(r'\$\{CMAKE_SOURCE_DIR\}/include/([\w.-]+\.h)', text)
    inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    out = []
    for name in names:
        path = os.path.join('include', name)
        body = open(os.path.join(top, path), encoding='utf-8').read()
        for m in inc.finditer(body):
            if m.group(1) not in names:
                line = body.count('\n', 0, m.start()) + 1
                out.append('%s:%d: includes %s, outside the headers every '
                           'compiled program starts with' %
                           (path, line, m.group(1)))
    return out


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else \
        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    faults = check(top)
    for f in faults:
        print(f)
    if faults:
        print('%d fault(s) in docs/layout.md against the tree' % len(faults))
        return 1
    print('docs/layout.md agrees with the tree')
    return 0


if __name__ == '__main__':
    sys.exit(main())
