#!/usr/bin/env python3
# regsub() and regsuball() in a program compiled for real (quorland -f):
# each row of the table becomes one response header of a synthetic answer,
# and Python's re.sub, given the same text, pattern and replacement, says
# what it must hold.
import http.client
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

URL = "/one/two/foo/boo?a=aAa"
# (function, the text as QCL, the same text in Python, pattern,
# replacement)
ROWS = [
    ("regsub", "req.url", URL, "^/one/", "/1/"),
    ("regsub", "req.url", URL, "o", "0"),
    ("regsuball", "req.url", URL, "o", "0"),
    ("regsub", "req.url", URL, "^/([a-z]+)/([a-z]+)/", r"/\2/\1/"),
    ("regsuball", "req.url", URL, "(?i)a", "_"),
    ("regsub", "req.url", URL, "^/nowhere", "x"),
    ("regsuball", "req.url", URL, "/([a-z])[a-z]*", r"\1."),
    ("regsub", "req.http.X-None", "", "^$", "unset is empty"),
    ("regsub", "req.http.X-In", "a, b ,c", "[[:blank:]]*,[[:blank:]]*",
     ";"),
    ("regsuball", "req.http.X-In", "a, b ,c", "[[:blank:]]*,[[:blank:]]*",
     ";"),
]


def program():
    lines = ["qcl 4.1;", "backend default none;", "",
             "sub qcl_recv {", "\treturn (synth(200));", "}", "",
             "sub qcl_synth {"]
    for i, (fn, text, _, pat, rep) in enumerate(ROWS):
        lines.append('\tset resp.http.X-R%d = %s(%s, "%s", "%s");' %
                     (i, fn, text, pat, rep))
    lines.append("}")
    return "\n".join(lines) + "\n"


def python_sub(fn, text, pat, rep):
    pat = pat.replace("[[:blank:]]", "[ \t]")
    return re.sub(pat, rep, text, count=0 if fn == "regsuball" else 1)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        addr, port, d = qd.launch_qcl(tmp, program())
        try:
            c = http.client.HTTPConnection(addr, port, timeout=120)
            c.request("GET", URL, headers={"X-In": "a, b ,c"})
            r = c.getresponse()
            r.read()
            c.close()
            u.check_eq("status", r.status, 200)
            for i, (fn, text, value, pat, rep) in enumerate(ROWS):
                u.check_eq("%s(%s, %r, %r)" % (fn, text, pat, rep),
                           r.getheader("X-R%d" % i),
                           python_sub(fn, value, pat, rep))
        finally:
            qd.stop(d)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
