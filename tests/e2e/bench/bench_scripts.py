#!/usr/bin/env python3
"""The scripts under bench/, each run once in its short mode (BENCH_SHORT=1)
against the build under test, so that a move in the tree cannot break one
unnoticed: it must end well and print every row of its tables. The figures
are not judged; a loaded machine gives other ones. Under a sanitizer they
run too: they are the suite's heaviest load on the daemon, where races and
memory faults show, and what the sanitizer reports fails the test.

usage: bench_scripts.py CASE

CASE is a row of CASES, or "listed": every script under bench/ is run by
some row. Exit status 77 (skipped) when a script says a program it needs
is missing.
Environment: QUORLAN_SOURCE_DIR, QUORLAN_BINARY_DIR, QUORLAN_SANITIZE.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys

SRC = os.environ.get('QUORLAN_SOURCE_DIR') or os.path.realpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                 '..'))
BLD = os.environ.get('QUORLAN_BINARY_DIR', os.path.join(SRC, 'build'))
# Below CTest's own limit, so that the scripts' servers are stopped here.
TIMEOUT = 480
SKIP = 77


def hit_rows(out, loads, h2):
    """Rows the load tables and the idle table of hit.sh must hold."""
    started = r'^  (%s) on 127\.0\.0\.1:\d+ \(pid \d+\)$'
    servers = re.findall(started % r'\S+', out, re.M)
    # haproxy may be left out; the others never are.
    want = [started % s for s in ('quorland', 'nginx-cache', 'return-200')]
    for head in loads:
        want.append('^' + re.escape(head) + '$')
    measured = servers + (['quorland-h1'] if h2 else [])
    for s in measured:
        # One row per load: "name rate lat lat ratio cpu syscalls cs".
        want += [r'^  %s +\d+ +\d+\.\d{3} +\d+\.\d{3} +\d' % re.escape(s)] \
            * len(loads)
    want.append(r"^  quorland's rate against nginx-cache \d+\.\d\d")
    if h2:
        want.append(r'^  quorland over HTTP/2 against HTTP/1\.1: \d+\.\d\d$')
        want.append(r'^memory per idle connection: measured with '
                    r'HIT_PROTO=h1 only$')
    else:
        want.append(r'^memory per idle keep-alive connection, 100 '
                    r'connections each:$')
        # bench/idle_conns.py's line, one per server.
        want += [r'^  %s +100 connections opened in [\d.]+ s, \d+ still '
                 r'open; RSS \d+ kB before, \d+ kB after, -?[\d.]+ kB per '
                 r'connection$' % re.escape(s) for s in servers]
    return want


def esi_rows(out):
    return [r'^%s +\d+/s +ratio \d+\.\d{3}$' % re.escape(r) for r in (
        'page of three cached includes',
        "gzip'd page splicing a stored member",
        'delivery gunzip of a stored member')]


def h2_bodies_rows(out):
    return [r'^%s: HTTP/2 10 conns x 100 stalled bodies: \d+\.\d\d MB/conn '
            r'\(MAIN\.h2_rx_held \d+\); HTTP/1 10 slow POSTs: -?\d+\.\d{3} '
            r'MB/conn; upload 64 KiB -m10: \d+ req/s on 1 conn \(400 '
            r'succeeded, 0 failed\), \d+ on 8 \(400 succeeded, 0 failed\)$'
            % re.escape(BLD)]


def chunked_bodies_rows(out):
    head = (r'^%s: worker CPU per MB of a 64 KiB body, median of 1 run\(s\),'
            r' and its ratio to HTTP/2 1-byte DATA frames \(16384-byte rows: '
            r'to 16384-byte frames\):$' % re.escape(BLD))
    row = r'^  %s +\d+\.\d{3} s/MB  ratio +(\d+\.\d\d|inf)%s$'
    wu = r' +\d+\.\d WINDOW_UPDATE/MB'
    rows = [head] + [row % (re.escape(r), '') for r in (
        'HTTP/1 1-byte chunks, passed',
        'HTTP/1 4-byte chunks, passed',
        'HTTP/1 64-byte chunks, passed',
        'HTTP/1 16384-byte chunks, passed',
        'HTTP/1 1-byte chunks, std.cache_req_body',
        'HTTP/1 1-byte chunks of the answer')]
    rows += [row % (re.escape(r), wu) for r in (
        'HTTP/2 1-byte DATA frames, passed',
        'HTTP/2 16384-byte DATA frames, passed')]
    ratios = (r'^%s: HTTP/2 1-byte DATA frames at (\d+\.\d\d|inf) times '
              r'its HTTP/1 1-byte chunks' % re.escape(BLD))
    # nginx's rows, and the ratio to them, where it is installed.
    if shutil.which('nginx', path='/usr/sbin:/usr/bin:/sbin:/bin'):
        rows.append(r'^nginx, worker CPU per MB of a 64 KiB body, median '
                    r'of 1 run\(s\):$')
        rows += [r'^  nginx HTTP/2 %d-byte DATA frames, passed +\d+\.\d{3} '
                 r's/MB%s$' % (n, wu) for n in (1, 16384)]
        ratios += r" and (\d+\.\d\d|inf) times nginx's HTTP/2"
    return rows + [ratios + '$']


def h2_slow_conns_rows(out):
    KINDS = ('HTTP/1 uploads', 'HTTP/2 conns', 'HTTP/1 readers',
             'HTTP/2 readers')
    name = re.escape(os.path.basename(os.path.dirname(BLD.rstrip('/'))) +
                     '/' + os.path.basename(BLD.rstrip('/')))
    probes = (r'HTTP/1 probes worst +\d+\.\d{3} s median +\d+\.\d{3} s '
              r'\d+/\d+ failed; HTTP/2 probes worst +\d+\.\d{3} s median '
              r'+\d+\.\d{3} s \d+/\d+ failed; threads \d+ -> \d+, RSS \d+ MB$')
    num = r' +\d+\.\d{3}'
    return [
        r'^20 slow connections for 1 s beside an HTTP/1 and an HTTP/2 GET of '
        r'a cached object every 0\.25 s; 1 run\(s\) of each kind per build, '
        r'on CPUs \d+,\d+; load average [\d.]+ [\d.]+ [\d.]+$'] + [
        r'^  %s +%s +run 1: opened in +\d+\.\d\d s; %s' % (name, k, probes)
        for k in KINDS] + [
        r'^%s: medians of 1 run\(s\)$' % re.escape(BLD),
        r'^ +worst probe \(s\) +median probe \(s\) +failed probes$',
        r'^  slow conns +HTTP/1 +HTTP/2 +HTTP/1 +HTTP/2 +HTTP/1 +HTTP/2 '
        r'+probes +threads +RSS MB$'] + [
        r'^  %s' % k + num * 4 + r' +\d+' * 5 + '$'
        for k in KINDS] + [
        r'^  %s beside %s / beside %s: '
        r'(\d+\.\d\d|inf) \(runs: (\d+\.\d\d|inf)\)$' % (what, k2, k1)
        for k2, k1 in (('HTTP/2 conns', 'HTTP/1 uploads'),
                       ('HTTP/2 readers', 'HTTP/1 readers'))
        for what in ('worst probe', 'threads', 'RSS')]


def h2_clients_rows(out):
    rows = ('3 slow downloads, then 20 cached GETs',
            'a slow download, then a 60 KB POST',
            'a 50 KB POST during a slow 2 MB upload',
            "two POSTs, the later one's body first",
            '2 x 256 KB uploads strictly in turn',
            '3 x 256 KB uploads strictly in turn')
    name = os.path.basename(os.path.normpath(BLD))
    servers = [name]
    nginx = shutil.which('nginx', path='/usr/sbin:/usr/bin:/sbin:/bin')
    if nginx:
        servers.append('nginx')
    # Whether each row's client was served is h2-live's to judge.
    res = [r'^run 1 %s +%s +(ok|FAILED) (\d+\.\d{3}|nan) s$'
           % (re.escape(n), re.escape(r))
           for n in servers for r in rows]
    res.append(r'^median seconds to the answer that counts \(failed runs '
               r'of runs\), 1 runs$')
    cell = r' \| (\d+\.\d{3}|nan) \([01] of 1\)'
    ratio = r' \| (\d+\.\d|nan|inf)' if nginx else ''
    res += [r'^\| %s%s%s \|$' % (re.escape(r), cell * len(servers), ratio)
            for r in rows]
    return res


def invalidate_rows(out):
    num = r' +\d+\.\d{3}'
    return [
        r'^POSTs +rate/s +median ms +p99 ms +worker CPU ms/POST$',
        r'^  first \d+ +\d+' + num * 3 + '$',
        r'^  last \d+ +\d+' + num * 3 + '$',
        r'^all \d+ POSTs in \d+\.\d s$',
        r'^hits of the probed object +count +median ms +p99 ms +max ms$',
        r'^  before the flood +\d+' + num * 3 + '$',
        r'^  during the flood +\d+' + num * 3 + '$',
        r'^bans: \d+ before, \d+ after; object heads: \d+ before, \d+ '
        r'after$',
        r"^last POSTs' rate against the first: \d+\.\d\d$"]


def tools_index_rows(out):
    t = r' +(\d+\.\d\d|>\d+)'
    return [r'^shape +tool +this s +base s +base/this$'] + [
        r'^%s +%s%s%s +(\d+|-)$' % (shape, tool, t, t)
        for shape in ('entries\\+removals', 'clusters')
        for tool in ('quorlanstat', 'quorlanlog')]


CASES = {
    'tools_index': {
        # This build as its own baseline: the table, not the ratio.
        'argv': ['bench/tools_index.py', BLD, BLD],
        'env': {},
        'rows': tools_index_rows,
    },
    'invalidate': {
        'argv': ['bench/invalidate.py', BLD],
        'env': {},
        'rows': invalidate_rows,
    },
    'chunked_bodies': {
        'argv': ['bench/chunked_bodies.py', BLD],
        'env': {},
        'rows': chunked_bodies_rows,
    },
    'h2_bodies': {
        'argv': ['bench/h2_bodies.py', BLD],
        'env': {},
        'rows': h2_bodies_rows,
    },
    'h2_clients': {
        'argv': ['bench/h2_clients.py', '--build', BLD],
        'env': {},
        'rows': h2_clients_rows,
    },
    'h2_slow_conns': {
        'argv': ['bench/h2_slow_conns.py', '--build', BLD],
        'env': {},
        'rows': h2_slow_conns_rows,
    },
    'esi': {
        'argv': ['bench/esi.sh', BLD],
        'env': {},
        'rows': esi_rows,
    },
    'hit_h1': {
        'argv': ['bench/hit.sh', BLD],
        'env': {'HIT_PROTO': 'h1'},
        'rows': lambda out: hit_rows(out, (
            'wrk --latency -t2 -c64, medians of 1 runs:',
            'wrk --latency -t4 -c256, medians of 1 runs:'), False),
    },
    'hit_h2': {
        'argv': ['bench/hit.sh', BLD],
        'env': {'HIT_PROTO': 'h2'},
        'rows': lambda out: hit_rows(out, (
            'h2load -c16 -m32 (quorland-h1: --h1 -c16 -m1), medians of 1 '
            'runs:',
            'h2load -c64 -m100 (quorland-h1: --h1 -c64 -m1), medians of 1 '
            'runs:'), True),
    },
}
# Which cases run each script under bench/: a script of no case fails
# "listed", so a new one is run here too.
RUN_BY = {
    'bench/chunked_bodies.py': ['chunked_bodies'],
    'bench/esi.sh': ['esi'],
    'bench/h2_bodies.py': ['h2_bodies'],
    'bench/h2_clients.py': ['h2_clients'],
    'bench/h2_slow_conns.py': ['h2_slow_conns'],
    'bench/hit.sh': ['hit_h1', 'hit_h2'],
    'bench/idle_conns.py': ['hit_h1'],
    'bench/invalidate.py': ['invalidate'],
    'bench/tools_index.py': ['tools_index'],
}


def listed():
    faults = []
    scripts = set()
    for ext in ('sh', 'py'):
        for f in glob.glob(os.path.join(SRC, 'bench', '**', '*.' + ext),
                           recursive=True):
            scripts.add(os.path.relpath(f, SRC))
    for f in sorted(scripts - set(RUN_BY)):
        faults.append('%s: run by no case of %s' % (f, __file__))
    for f in sorted(set(RUN_BY) - scripts):
        faults.append('%s: no such script' % f)
    for f, cases in sorted(RUN_BY.items()):
        for c in cases:
            if c not in CASES:
                faults.append('%s: no case "%s"' % (f, c))
    return faults


def run(case):
    c = CASES[case]
    env = dict(os.environ)
    # The short mode's own durations, whatever the caller's shell says.
    for k in ('ESI_DURATION', 'HIT_DURATION', 'HIT_ROUNDS',
              'HIT_IDLE_CONNS', 'HIT_PROTO', 'INV_POSTS', 'INV_WINDOW',
              'INV_CONNS', 'IDX_N', 'IDX_LIMIT'):
        env.pop(k, None)
    env.update(c['env'])
    env['BENCH_SHORT'] = '1'
    # nginx and haproxy live in sbin, which a test's PATH may lack.
    env['PATH'] = env.get('PATH', '/usr/bin:/bin') + ':/usr/sbin:/sbin'
    argv = [os.path.join(SRC, c['argv'][0])] + c['argv'][1:]
    print('$ BENCH_SHORT=1 %s %s' % (
        ' '.join('%s=%s' % kv for kv in c['env'].items()), ' '.join(argv)),
        flush=True)
    p = subprocess.Popen(argv, cwd=SRC, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    try:
        out, _ = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        # The script's traps stop its servers on SIGTERM.
        os.killpg(p.pid, signal.SIGTERM)
        try:
            out, _ = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
        print(out)
        return ['%s did not end within %d s' % (argv[0], TIMEOUT)]
    print(out, flush=True)
    if p.returncode == SKIP:
        return None
    if p.returncode != 0:
        return ['%s exited with status %d' % (argv[0], p.returncode)]
    faults = []
    # A pattern may be asked for more than once (a row per load).
    rows = c['rows'](out)
    for want in sorted(set(rows), key=rows.index):
        n = len(re.findall(want, out, re.M))
        if n < rows.count(want):
            faults.append('%d of %d lines match %s'
                          % (n, rows.count(want), want))
    return faults


def main(av):
    if len(av) != 1 or (av[0] not in CASES and av[0] != 'listed'):
        sys.exit('usage: bench_scripts.py %s|listed' % '|'.join(CASES))
    if av[0] == 'listed':
        faults = listed()
    else:
        faults = run(av[0])
        if faults is None:
            print('skipped: the script lacks a program it needs')
            return SKIP
    for f in faults:
        print('FAIL: ' + f)
    if faults:
        return 1
    print('OK')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
