# Bans through the daemon with the serving program (qd.py): a request ban
# from the CLI turns the next lookup into a miss and shows in ban.list; an
# object ban is applied by the lurker with no request at all; the CLI's
# refusals. Responses are read by Python's http.client.
import http.client
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402


def get(addr, port, path):
    """The X-Quorlan header's numbers of one GET: one on a miss, the
    request's and the object's on a hit."""
    c = http.client.HTTPConnection(addr, port, timeout=60)
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    return r.getheader("X-Quorlan", "").split()


def counter(d, name):
    return qd.counters(d).get(name, 0)


def request_ban(addr, port, d):
    get(addr, port, "/len/10")
    u.check_eq("second request hits", len(get(addr, port, "/len/10")), 2)
    st, body = qd.cli(d, "ban req.url ~ ^/len")
    u.check_eq("ban status", (st, body), (200, ""))
    u.check_eq("banned: a miss", len(get(addr, port, "/len/10")), 1)
    # Counters reach the shared block in the worker's own time.
    end = time.monotonic() + 60
    while counter(d, "MAIN.bans_obj_killed") < 1 and \
            time.monotonic() < end:
        time.sleep(0.05)
    u.check_eq("killed at lookup", counter(d, "MAIN.bans_obj_killed"), 1)
    st, body = qd.cli(d, "ban.list")
    lines = body.rstrip("\n").split("\n")
    u.check_eq("ban.list status", st, 200)
    u.check_eq("ban.list head", lines[0], "Present bans:")
    u.check(any(x.endswith("-  req.url ~ ^/len") for x in lines),
            "the ban listed: %r" % lines)
    u.check(lines[-1].split()[2:] == ["C"], "initial ban last: %r" % lines)


def lurker_ban(addr, port, d):
    get(addr, port, "/status/404")
    st, body = qd.cli(d, "ban obj.status == 404")
    u.check_eq("ban status", (st, body), (200, ""))
    end = time.monotonic() + 30
    while counter(d, "MAIN.bans_lurker_obj_killed") < 1 and \
            time.monotonic() < end:
        time.sleep(0.1)
    u.check_eq("killed by the lurker",
               counter(d, "MAIN.bans_lurker_obj_killed"), 1)
    u.check_eq("then a miss", len(get(addr, port, "/status/404")), 1)


# A backtracking ban pattern costs each object test no more than the
# program's regex limits allow: over them the test is an error (logged)
# that does not match, and raised limits let the same test run to its end.
# (what, limits set before the ban, an error logged)
REGEX_LIMITS = [
    ("raised limits", (("pcre2_match_limit", 100000000),
                       ("pcre2_depth_limit", 10000000)), False),
    ("default limits", (("pcre2_match_limit", 10000),
                        ("pcre2_depth_limit", 20)), True),
]


def ban_errors(d):
    return [t for t in qd.log_texts(d, "Error")
            if t.startswith("ban: regex match error")]


def regex_limits(addr, port, d):
    for i, (what, params, error) in enumerate(REGEX_LIMITS):
        for name, value in params:
            st, _ = qd.cli(d, "param.set %s %d" % (name, value))
            u.check_eq(what + ": param.set " + name, st, 200)
        path = "/len/5?r%d" % i + "a" * 18 + "b"
        get(addr, port, path)
        st, body = qd.cli(d, "ban req.url ~ ^/len/5[?]r%d(a+)+$" % i)
        u.check_eq(what + ": ban status", (st, body), (200, ""))
        u.check_eq(what + ": tested at lookup, not matched, a hit",
                   len(get(addr, port, path)), 2)
    # Log records show up in the worker's own time: wait for as many as
    # the rows want, then none may be missing or extra.
    want = sum(1 for r in REGEX_LIMITS if r[2])
    u.wait_for(lambda: len(ban_errors(d)) >= want)
    u.check_eq("ban match errors logged", len(ban_errors(d)), want)


def refusals(d):
    for line, want in [
            ("ban a == b || c == d", 'Found "||" expected &&'),
            ("ban obj.ttl ~ 1h",
             'expected conditional (==, !=, >, >=, < or <=) got "~"'),
            ("ban a b c d", "Wrong number of arguments")]:
        st, body = qd.cli(d, line)
        u.check_eq(line, (st, body.rstrip("\n")), (106, want))


def main():
    addr, port, d = qd.launch(["-p", "ban_lurker_age=0"])
    try:
        request_ban(addr, port, d)
        lurker_ban(addr, port, d)
        regex_limits(addr, port, d)
        refusals(d)
    finally:
        qd.stop(d)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
