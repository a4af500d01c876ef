#!/usr/bin/env python3
"""qclc against the example module: import's load code names the module
cache copy by its 64-digit file id, the header block is there, the object
and the restricted function carry their masks, and a missing module fails;
check accepts a program that calls functions, an alias, optional arguments
and an instance's methods, and refuses the restricted function outside its
methods."""
import re
import subprocess
import sys
import tempfile

qclc, libs = sys.argv[1], sys.argv[2]

r = subprocess.run([qclc, "import", "-p", libs, "import example as ex;"],
                   capture_output=True, text=True, timeout=120)
assert r.returncode == 0, r.stderr
out = r.stdout
assert re.search(r'^\t    "\./qmod_cache/_qmod_example\.[0-9a-f]{64}"$', out,
                 re.M), out
assert "/* --- BEGIN QMOD example --- */" in out, out
syms = dict((l.split("\t")[0], l.split("\t")[1:])
            for l in out.split("/* symbols */\n", 1)[1].splitlines())
assert syms["ex.obj"] == ["object", "example.obj", "0x2000"], syms
assert syms["ex.client_only"] == ["func", "BOOL", "0x3fe"], syms
assert syms["ex.hi"] == ["alias", "VOID", "0", "ex.hello"], syms

with tempfile.TemporaryDirectory() as d:
    r = subprocess.run([qclc, "import", "-p", d, "import nosuch;"],
                       capture_output=True, text=True, timeout=120)
assert r.returncode == 1, r
assert r.stderr.startswith("Could not find QMOD nosuch\n"), r.stderr

PROG = """qcl 4.1;
import example as ex;
backend default none;
sub qcl_init { new o = ex.obj(greeting = "hey"); }
sub qcl_recv {
    set req.http.a = ex.hello() + ex.hi(who = "x") + o.greeting();
    set req.http.b = ex.pick("a", n = 2) + ex.events(WARM) + o.calls();
    if (ex.client_only()) { set req.http.c = "" + ex.task_count(); }
}
"""
r = subprocess.run([qclc, "check", "-m", libs, "-e", PROG],
                   capture_output=True, text=True, timeout=120)
assert r.returncode == 0, r.stdout + r.stderr

BAD = """qcl 4.1;
import example as ex;
backend default none;
sub qcl_backend_fetch { if (ex.client_only()) { } }
"""
r = subprocess.run([qclc, "check", "-m", libs, "-e", BAD],
                   capture_output=True, text=True, timeout=120)
assert r.returncode == 1, r
assert r.stdout.startswith("'ex.client_only()' cannot be called in method "
                           "'qcl_backend_fetch'."), r.stdout
print("ok")
