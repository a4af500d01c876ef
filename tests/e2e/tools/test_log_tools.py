#!/usr/bin/env python3
# The log tools against a running daemon (qd.py, canned answers): curl sends
# requests whose fields we know; quorlanncsa's lines, read with a
# combined-format expression, must give back what curl sent and received;
# quorlanlog's binary file read back must print what the live log prints;
# and the options an operator uses: queries, tag filters, the limit, daemon
# mode with its pid file, a bad query, the documentation switches; and the
# records of a program's fetches that say why (lifetimes, a held-down
# backend).
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import e2e_util  # noqa: E402
import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
from e2e_util import wait_for  # noqa: E402

LOG = os.path.join(w.BLD, "bin", "quorlanlog", "quorlanlog")
NCSA = os.path.join(w.BLD, "bin", "quorlanncsa", "quorlanncsa")
TIMEOUT = 60

# host ident user [time] "request" status bytes "referer" "agent"; a quote
# or backslash inside a quoted field comes with a backslash before it
COMBINED = re.compile(
    r'^(\S+) (\S+) (\S+) \[([^]]+)\] "(\S+) (\S+) (\S+)" (\d{3}) (\d+|-) '
    r'"((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$')


def unescape(s):
    return re.sub(r'\\(.)', r'\1', s)


def check(what, cond, detail=""):
    e2e_util.check(cond, "%s %s" % (what, detail) if detail else what)
    return cond


def run(argv, timeout=TIMEOUT):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    return (p.returncode, p.stdout.decode("latin-1"),
            p.stderr.decode("latin-1"))


def curl(port, path, *args):
    """curl's exit status, the status line's code and the body bytes it
    received."""
    p = subprocess.run(["curl", "-s", "-m", "30", "-o", "/dev/null",
                        "-w", "%{http_code} %{size_download}"] + list(args) +
                       ["http://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, timeout=60)
    code, size = p.stdout.decode().split()
    return p.returncode, code, int(size)


def ncsa_lines(d, *args):
    rc, out, err = run([NCSA, "-n", d, "-d"] + list(args))
    check("quorlanncsa %s status" % (args,), rc == 0, err)
    return out.splitlines()


def wait_lines(d, n, *args):
    """quorlanncsa's lines once there are n of them (the records of a
    request are complete a moment after curl has its response)."""
    lines = []

    def enough():
        lines[:] = ncsa_lines(d, *args)
        return len(lines) >= n
    wait_for(enough)
    return lines


def test_ncsa(d, port):
    t0 = time.time()
    sent = [
        # (path, curl args, method, user, referer, agent)
        ("/len/10", ["-A", "probe", "-e", "http://ref/"],
         "GET", "-", "http://ref/", "probe"),
        ("/len/7?a=1", ["-A", 'w"ho\\', "-u", "user:pw",
                        "-H", "X-Forwarded-For: 10.0.0.9"],
         "GET", "user", "", 'w"ho\\'),
        ("/len/5", ["-I", "-A", "head-agent"],
         "HEAD", "-", "", "head-agent"),
        ("/status/404", ["-A", "nf", "-e", "http://x/y?z"],
         "GET", "-", "http://x/y?z", "nf"),
    ]
    got = []
    for path, args, *_ in sent:
        rc, code, size = curl(port, path, *args)
        check("curl %s" % path, rc == 0, "%d" % rc)
        got.append((code, size))
    t1 = time.time()

    lines = wait_lines(d, 4)
    check("four lines", lines and len(lines) == 4, repr(lines))
    for (path, _, method, user, ref, agent), (code, size), line in zip(
            sent, got, lines or []):
        m = COMBINED.match(line)
        if not check("combined format: %s" % line, m is not None):
            continue
        host, ident, u, ts, meth, url, proto, status, nbytes, r, a = \
            m.groups()
        check("%s address" % path, host == "127.0.0.1", host)
        check("%s ident" % path, ident == "-", ident)
        check("%s user" % path, u == user, u)
        check("%s method" % path, meth == method, meth)
        check("%s url" % path, url == path, url)
        check("%s protocol" % path, proto == "HTTP/1.1", proto)
        check("%s status" % path, status == code, "%s %s" % (status, code))
        check("%s bytes" % path, nbytes == (str(size) if size else "-"),
              "%s %d" % (nbytes, size))
        check("%s referer" % path, r == (ref or "-"), r)
        check("%s agent" % path, unescape(a) == agent, a)
        when = time.mktime(time.strptime(ts, "%d/%b/%Y:%H:%M:%S %z"))
        check("%s time" % path, int(t0) - 1 <= when <= t1 + 1,
              "%s not in [%f, %f]" % (ts, t0, t1))

    # Done-when's exact line, and the first of one request only.
    lines = [l for l in ncsa_lines(d, "-k", "1")]
    check("-k 1 one line", len(lines) == 1, repr(lines))
    check("-k 1 line", lines and re.match(
        r'^127\.0\.0\.1 - - \[[^]]+\] "GET /len/10 HTTP/1\.1" 200 10 '
        r'"http://ref/" "probe"$', lines[0]), repr(lines))

    # miss, then hit; the handling, side and transaction id of each.
    for _ in range(2):
        curl(port, "/len/33")
    lines = wait_lines(d, 2, "-F", "%{Quorlan:hitmiss}x %s",
                       "-q", 'ReqURL eq "/len/33"')
    check("hitmiss", lines == ["miss 200", "hit 200"], repr(lines))
    lines = ncsa_lines(d, "-F", "%{Quorlan:handling}x %{Quorlan:side}x "
                       "%m %U%q %H %{QSL:ReqStart:1}x %{X-Forwarded-For}i "
                       "%{Content-Length}o %{Quorlan:qxid}x",
                       "-q", 'ReqURL ~ "^/len/(7|33)"')
    check("handling lines", len(lines) == 3, repr(lines))
    # X-Forwarded-For as the client sent it, not as the daemon passed it on
    want = [r"^pass c GET /len/7\?a=1 HTTP/1\.1 127\.0\.0\.1 10\.0\.0\.9 7 "
            r"\d+$",
            r"^miss c GET /len/33 HTTP/1\.1 127\.0\.0\.1 - 33 \d+$",
            r"^hit c GET /len/33 HTTP/1\.1 127\.0\.0\.1 - 33 \d+$"]
    for pat, line in zip(want, lines):
        check("fields %s" % pat, re.match(pat, line), line)

    # -b: one line per backend fetch, the request as the daemon sent it
    lines = ncsa_lines(d, "-b", "-F", "%{Quorlan:side}x %m %U %s",
                       "-q", 'BereqURL ~ "^/len/(10|33)$"')
    check("backend lines", lines == ["b GET /len/10 200", "b GET /len/33 200"],
          repr(lines))
    # ... whatever the client sent: a HEAD miss is fetched with GET, an
    # HTTP/2 request over HTTP/1.1, with the headers the daemon adds.
    rc, code, size = curl(port, "/len/12", "--http2-prior-knowledge")
    check("curl HTTP/2", rc == 0 and code == "200", "%d %s" % (rc, code))
    fmt = "%m %U %H %{Accept-Encoding}i %s"
    for url, client, backend in (
            ("/len/5", "HEAD /len/5 HTTP/1.1 - 200",
             "GET /len/5 HTTP/1.1 gzip 200"),
            ("/len/12", "GET /len/12 HTTP/2.0 - 200",
             "GET /len/12 HTTP/1.1 gzip 200")):
        lines = wait_lines(d, 1, "-F", fmt, "-q", 'ReqURL eq "%s"' % url)
        check("client line %s" % url, lines == [client], repr(lines))
        lines = wait_lines(d, 1, "-b", "-F", fmt,
                           "-q", 'BereqURL eq "%s"' % url)
        check("backend line %s" % url, lines == [backend], repr(lines))

    # An unknown specifier is refused at start, named.
    for fmt, named in (("%h %Z", "'%Z'"), ("%{Quorlan:nope}x", "nope"),
                       ("%{QSL:NoSuchTag}x", "NoSuchTag"), ("%{x", "%{x")):
        rc, out, err = run([NCSA, "-n", d, "-d", "-F", fmt])
        check("bad format %r" % fmt, rc == 1 and named in err and out == "",
              "%d %r" % (rc, err))

    # -w writes the lines to a file
    with tempfile.TemporaryDirectory() as tmp:
        f = os.path.join(tmp, "access.log")
        rc, out, err = run([NCSA, "-n", d, "-d", "-w", f, "-F", "%s %U"])
        with open(f) as fh:
            text = fh.read().splitlines()
        check("-w file", rc == 0 and out == "" and "404 /status/404" in text,
              repr(text))


def sets(text):
    """The transaction sets of quorlanlog's output, blank-line separated."""
    return [s for s in text.split("\n\n") if s.strip()]


def test_log(d, port):
    rc, live, err = run([LOG, "-n", d, "-d", "-g", "request"])
    check("live status", rc == 0, err)
    with tempfile.TemporaryDirectory() as tmp:
        f = os.path.join(tmp, "log.bin")
        rc, out, err = run([LOG, "-n", d, "-d", "-g", "request", "-w", f])
        check("-w status", rc == 0 and out == "", err)
        rc, back, err = run([LOG, "-r", f, "-g", "request"])
        check("-r status", rc == 0, err)
        check("-r prints what -d printed", sets(back) == sets(live),
              "\n%s\n----\n%s" % (back, live))
        check("sets at all", len(sets(live)) >= 4, live)

        # -a appends a second copy to the same file
        rc, out, err = run([LOG, "-n", d, "-d", "-g", "request", "-w", f,
                            "-a"])
        rc, back, err = run([LOG, "-r", f, "-g", "request"])
        check("-a appends", sets(back) == sets(live) * 2,
              "%d sets" % len(sets(back)))

        # -D -P: the pid file names the daemon, SIGTERM removes it
        pidf = os.path.join(tmp, "log.pid")
        out2 = os.path.join(tmp, "follow.bin")
        rc, out, err = run([LOG, "-n", d, "-D", "-P", pidf, "-w", out2,
                            "-u", "-g", "request"])
        check("-D starts", rc == 0, err)
        def pid_written():
            try:
                with open(pidf) as fh:
                    return int(fh.read().split()[0])
            except (OSError, IndexError, ValueError):
                return None
        pid = wait_for(pid_written)
        if check("-D pid file", pid is not None):
            check("-D pid alive", w.alive(pid))

            # It follows the log from where it joined: requests until one
            # shows in its file.
            def written(path, url):
                def f():
                    curl(port, url)
                    rc, back, err = run([LOG, "-r", path, "-g", "request"])
                    return "ReqURL         %s\n" % url in back
                return f
            check("daemon writes new sets", wait_for(written(out2, "/len/44")))
            # SIGHUP: a rotated file is let go, the name made anew.
            os.rename(out2, out2 + ".1")
            os.kill(pid, signal.SIGHUP)
            check("reopened on SIGHUP", wait_for(written(out2, "/len/45")))
            rc, back, err = run([LOG, "-r", out2 + ".1", "-g", "request"])
            check("rotated file keeps what it had", "/len/44" in back, back)
            os.kill(pid, signal.SIGTERM)
            check("pid file removed",
                  wait_for(lambda: not os.path.exists(pidf)))
            check("daemon gone", wait_for(lambda: not w.alive(pid)))

    # The query selects; -k stops after one set.
    rc, out, err = run([LOG, "-n", d, "-d", "-g", "request", "-k", "1",
                        "-q", 'ReqURL eq "/len/10"'])
    check("-q -k 1", rc == 0 and out.count("<< Request") == 1 and
          len(sets(out)) == 1 and "/len/10" in out, out)
    rc, out, err = run([LOG, "-n", d, "-d", "-g", "request",
                        "-q", 'RespStatus >= 400'])
    check("-q status", rc == 0 and out.count("<< Request") == 1 and
          "/status/404" in out, out)

    # -i keeps only the named tags, -x leaves them out
    rc, out, err = run([LOG, "-n", d, "-d", "-g", "request",
                        "-i", "ReqURL,RespStatus"])
    tags = {l.split()[1] for l in out.splitlines() if l.startswith("-")}
    check("-i", rc == 0 and tags == {"ReqURL", "RespStatus"}, repr(tags))
    rc, out, err = run([LOG, "-n", d, "-d", "-g", "request",
                        "-x", "Timestamp"])
    tags = {l.split()[1] for l in out.splitlines() if l.startswith("-")}
    check("-x", rc == 0 and "Timestamp" not in tags and "ReqURL" in tags,
          repr(tags))

    # A bad query: the reason, exit 1
    rc, out, err = run([LOG, "-n", d, "-d", "-q", "ReqURL = x"])
    check("bad query", rc == 1 and err.startswith("Query expression error:")
          and "Syntax error (Pos 8)" in err, "%d %r" % (rc, err))

    # Options that belong to no one and misplaced ones.
    rc, out, err = run([LOG, "-n", d, "-d", "-a"])
    check("-a without -w", rc == 1 and "-w" in err, err)

    # Following the log until told to stop: SIGINT (a terminal's ^C) ends
    # it as the end of the log does, SIGTERM with 143, as a shell shows a
    # process the signal ended, so that a script can tell the two apart.
    # Each has printed a request made after it started before the signal
    # goes.
    for tool, sig in ((LOG, signal.SIGTERM), (LOG, signal.SIGINT),
                      (NCSA, signal.SIGTERM), (NCSA, signal.SIGINT)):
        what = "%s stopped by %s" % (os.path.basename(tool), sig.name)
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen([tool, "-n", d, "-u"] if tool == LOG else
                                 [tool, "-n", d], stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.PIPE)
            url = "/len/%d" % (60 + sig)

            def printed():
                curl(port, url)
                out.seek(0)
                return url.encode() in out.read()
            seen = wait_for(printed)
            p.send_signal(sig)
            err = p.communicate(timeout=TIMEOUT)[1]
            want = 128 + sig if sig == signal.SIGTERM else 0
            check(what, seen and p.returncode == want,
                  "%s %d %r" % (seen, p.returncode, err))


PROGRAM = """qcl 4.1;
backend default { .host = "127.0.0.1"; .port = "%d"; }
backend ng_b { .host = "127.0.0.1"; .port = "%d"; }
sub qcl_backend_fetch {
    if (bereq.url ~ "^/down/") {
        set bereq.backend = ng_b;
    }
}
sub qcl_backend_response {
    set beresp.ttl = 1h;
    set beresp.grace = 30s;
}
"""

HELD_DOWN = re.compile(
    r"^backend ng_b: fail errno 0 \(held down by "
    r"backend_remote_error_holddown, (\d+\.\d{3}) s left, after errno 111 "
    r"\(Connection refused\)\)$")


def fetch_records(d, tag, url, n):
    """The texts of the tag's records of the fetches of url, once there are
    n of them."""
    lines = []

    def logged():
        rc, out, err = run([LOG, "-n", d, "-d", "-b", "-i", tag,
                            "-q", 'BereqURL eq "%s"' % url])
        lines[:] = [l.split(None, 2)[2] for l in out.splitlines()
                    if l.startswith("-")]
        return len(lines) >= n
    wait_for(logged)
    return lines


def test_program_records():
    """What a program makes of a fetch shows in the log as why: a TTL
    record per lifetime assignment and per change of beresp.uncacheable
    after what the response's headers made of them ("QCL" with ttl, grace,
    keep, the object's origin and whether it is cacheable), and a fetch not
    tried because its backend is held down names the holddown, the time
    left of it and the error that started it."""
    origin = e2e_util.RawOrigin()
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    head = b"HTTP/1.1 200 OK\r\nCache-Control: max-age=10\r\n"
    origin.answers["/ttl"] = [head + b"Content-Length: 2\r\n\r\nok"]
    # The built-in program's answer to a cookie: two minutes not to wait
    # for, and not cached.
    origin.answers["/cookie"] = [head + b"Set-Cookie: a=b\r\n"
                                 b"Content-Length: 2\r\n\r\nok"]
    with tempfile.TemporaryDirectory() as tmp:
        addr, port, d = qd.launch_qcl(
            tmp, PROGRAM % (origin.port, closed.getsockname()[1]),
            extra=["-p", "backend_remote_error_holddown=60"])
        try:
            for url, last in (
                    ("/ttl", ["QCL 3600 {g} {k} {o} cacheable",
                              "QCL 3600 30 {k} {o} cacheable"]),
                    ("/cookie", ["QCL 3600 {g} {k} {o} cacheable",
                                 "QCL 3600 30 {k} {o} cacheable",
                                 "QCL 120 30 {k} {o} cacheable",
                                 "QCL 120 30 {k} {o} uncacheable"])):
                rc, code, size = curl(port, url)
                check("curl %s" % url, rc == 0 and code == "200", code)
                lines = fetch_records(d, "TTL", url, 1 + len(last))
                rfc = lines[0].split() if lines else []
                check("%s: the headers' record first" % url,
                      len(rfc) == 10 and rfc[0] == "RFC" and
                      rfc[1] == "10" and rfc[9] == "cacheable", repr(lines))
                if len(rfc) != 10:
                    continue
                # grace and keep as the headers left them, the origin the
                # RFC record's
                g, k, o = rfc[2], rfc[3], rfc[5]
                check("%s: the program's records" % url, lines[1:] == [
                    t.format(g=g, k=k, o=o) for t in last], repr(lines))

            for url in ("/down/1", "/down/2"):
                rc, code, size = curl(port, url)
                check("curl %s" % url, rc == 0 and code == "503", code)
            refused = fetch_records(d, "FetchError", "/down/1", 1)
            check("the refused connect's errno", refused == [
                "backend ng_b: fail errno 111 (Connection refused)"],
                repr(refused))
            held = fetch_records(d, "FetchError", "/down/2", 1)
            m = HELD_DOWN.match(held[0]) if len(held) == 1 else None
            check("the holddown named, with the time left",
                  m is not None and 0 < float(m.group(1)) <= 60,
                  repr(held))
        finally:
            qd.stop(d)
            origin.stop()
            closed.close()


def test_docs():
    for tool in (LOG, NCSA):
        for sw in ("--synopsis", "--options", "--optstring"):
            rc, out, err = run([tool, sw])
            check("%s %s" % (os.path.basename(tool), sw),
                  rc == 0 and out and err == "", err)
        rc, out, err = run([tool, "--synopsis"])
        check("synopsis text", out.startswith(".. |synopsis| replace:: [-d]"),
              out)
        # Help asked for is output; a usage error goes to standard error.
        rc, out, err = run([tool, "-h"])
        check("%s -h" % tool, rc == 0 and out.startswith("Usage: ") and
              err == "", (rc, out, err))
        rc, out, err = run([tool, "-Z"])
        check("%s -Z" % tool, rc != 0 and "Usage: " in err and out == "",
              (rc, out, err))
    rc, out, err = run([LOG, "--optstring"])
    check("log optstring", out.strip() == "dDg:k:n:P:q:Q:r:t:VbcECL:R:T:"
          "i:I:vx:X:w:auh", out)
    rc, out, err = run([NCSA, "--options"])
    check("ncsa options", "-F <format>\n\n\tThe line's format" in out, out)


def main():
    addr, port, d = qd.launch(["-p", "feature=+http2"])
    try:
        test_ncsa(d, port)
        test_log(d, port)
        test_docs()
    finally:
        qd.stop(d)
    test_program_records()
    sys.exit(e2e_util.finish())


if __name__ == "__main__":
    main()
