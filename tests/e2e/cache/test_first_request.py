# The first served requests: quorland -b in front of python3's http.server
# with the built-in program, compiled for real (the QCL compiler, then gcc).
# A miss and then a hit that the origin sees once; POST and requests with a
# Cookie passed to the origin every time; -b none answering 503; and
# scripts/demo.sh, whose printed URL is a hit the second time and whose
# end, by Ctrl-C or a SIGINT to the script alone, leaves neither the origin
# nor quorland behind.
import http.client
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

WAIT = 60.0


def fetch(addr, port, method, path, headers=None):
    """One request on a connection of its own: (status, headers, body)."""
    c = http.client.HTTPConnection(addr, port, timeout=WAIT)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        return r.status, r, r.read()
    finally:
        c.close()


def xids(r):
    """X-Quorlan's transaction ids as numbers ([] when it is not there or
    not only numbers)."""
    v = r.getheader("X-Quorlan", "")
    return [int(x) for x in v.split()] if re.fullmatch(r"\d+( \d+)*", v) \
        else []


def wait_counts(d, names, want):
    """The counters' values once they reach want (or the last read after a
    generous wait)."""
    end = time.monotonic() + WAIT
    while True:
        c = qd.counters(d)
        got = tuple(c.get(n) for n in names)
        if all(g is not None and g >= x for g, x in zip(got, want)) or \
                time.monotonic() > end:
            return got
        time.sleep(0.05)


def miss_hit_and_pass(root):
    with open(os.path.join(root, "a.txt"), "wb") as f:
        f.write(b"hello\n")
    o = u.Origin(root)
    addr, port, d = qd.launch(b_arg="127.0.0.1:%d" % o.port)
    try:
        st, r, body = fetch(addr, port, "GET", "/a.txt")
        u.check_eq("miss", (st, body), (200, b"hello\n"))
        miss = xids(r)
        u.check_eq("a miss has one transaction id", len(miss), 1)
        st, r, body = fetch(addr, port, "GET", "/a.txt")
        u.check_eq("hit", (st, body), (200, b"hello\n"))
        hit = xids(r)
        u.check_eq("a hit has two transaction ids", len(hit), 2)
        if len(miss) == 1 and len(hit) == 2:
            u.check(hit[0] > miss[0], "the hit's id %d follows the miss's %d"
                    % (hit[0], miss[0]))
            u.check(hit[1] != hit[0] and hit[1] > miss[0],
                    "the hit names the fetch (%d) that stored the object"
                    % hit[1])
        u.check_eq("the origin was asked once",
                   [(m, p) for m, p, _ in o.seen], [("GET", "/a.txt")])
        # A worker thread adds its counts to the totals when it goes idle,
        # which may come after the client has the response.
        u.check_eq("hit and miss counted",
                   wait_counts(d, ("MAIN.cache_miss", "MAIN.cache_hit"),
                               (1, 1)), (1, 1))

        # What the built-in program does not cache reaches the origin on
        # every request, answered as the origin answers.
        cases = [
            ("POST", {"Content-Length": "0"}, 501),
            ("GET", {"Cookie": "session=1"}, 200),
        ]
        for method, hdrs, want in cases:
            before = len(o.seen)
            for n in (1, 2):
                st, r, _ = fetch(addr, port, method, "/a.txt", hdrs)
                u.check_eq("%s %r, time %d" % (method, hdrs, n), st, want)
                u.check_eq("%s %r, time %d: one transaction id"
                           % (method, hdrs, n), len(xids(r)), 1)
            got = o.seen[before:]
            u.check_eq("%s %r reached the origin each time" % (method, hdrs),
                       [(m, p) for m, p, _ in got],
                       [(method, "/a.txt")] * 2)
            for name, value in hdrs.items():
                if name == "Cookie":
                    u.check_eq("the origin got the Cookie",
                               [h.get("Cookie") for _, _, h in got],
                               [value] * 2)
    finally:
        qd.stop(d)
        o.stop()


def no_backend():
    addr, port, d = qd.launch(b_arg="none")
    try:
        st, _, _ = fetch(addr, port, "GET", "/")
        u.check_eq("-b none", st, 503)
    finally:
        qd.stop(d)


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def sigint_default():
    """What a terminal's shell gives the programs it starts: SIGINT acts.
    Under a runner that ignores it, the script could not trap it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def demo(tmp, whole_group):
    """scripts/demo.sh on ports the kernel chooses; then SIGINT to the
    terminal's process group (Ctrl-C) or to the script alone."""
    env = dict(os.environ, QUORLAN_ORIGIN_PORT="0", QUORLAN_PORT="0",
               QUORLAN_CLI_PORT="0",
               QUORLAN_WORKDIR=os.path.join(tmp, "run-%d" % whole_group))
    env["QUORLAN_BINARY_DIR"] = w.BLD
    script = os.path.join(w.SRC, "scripts", "demo.sh")
    p = subprocess.Popen(["bash", script], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, start_new_session=True,
                         preexec_fn=sigint_default)
    out = w.Stream(p.stdout)
    err = w.Stream(p.stderr)
    what = "demo.sh (%s)" % ("Ctrl-C" if whole_group else "SIGINT")
    pids = {}
    try:
        end = time.monotonic() + 4 * WAIT
        while "Ctrl-C stops" not in out.text():
            if p.poll() is not None or time.monotonic() > end:
                break
            time.sleep(0.1)
        text = out.text()
        if "Ctrl-C stops" not in text:
            u.check(False, "%s did not start:\n%s%s"
                    % (what, text, err.text()))
            return
        for name in ("origin", "quorland"):
            m = re.search(r"^%s: .*\(pid (\d+)\)" % name, text, re.M)
            u.check(m is not None, "%s prints the %s's pid" % (what, name))
            if m:
                pids[name] = int(m.group(1))
        m = re.search(r"^  curl -si (http://127\.0\.0\.1:(\d+)(/\S*))$",
                      text, re.M)
        u.check(m is not None, "%s prints a curl line:\n%s" % (what, text))
        if m:
            port, path = int(m.group(2)), m.group(3)
            with open(os.path.join(w.SRC, "demo", "site",
                                   path.lstrip("/")), "rb") as f:
                want = f.read()
            got = []
            for _ in range(2):
                st, r, body = fetch("127.0.0.1", port, "GET", path)
                got.append((st, body == want, len(xids(r))))
            u.check_eq("%s: a miss, then a hit" % what, got,
                       [(200, True, 1), (200, True, 2)])
        if whole_group:
            os.killpg(p.pid, signal.SIGINT)
        else:
            p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=4 * WAIT)
        except subprocess.TimeoutExpired:
            u.check(False, "%s still runs after SIGINT" % what)
        for name, pid in pids.items():
            u.check(gone(pid), "%s: the %s (pid %d) is still there"
                    % (what, name, pid))
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        for pid in pids.values():
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


def main():
    tmp = tempfile.mkdtemp(prefix="first-request-")
    os.chmod(tmp, 0o755)
    try:
        miss_hit_and_pass(tmp)
        no_backend()
        demo(tmp, True)
        demo(tmp, False)
    finally:
        subprocess.run(["rm", "-rf", tmp], check=False)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
