#!/usr/bin/env python3
# The symbol file "qgc.sym", which the manager reads after the compile
# steps and which the jail's user, who runs cc_command, may change while
# it does: root with the user quorlan only (skipped elsewhere). A
# cc_command wrapper leaves behind, outside the step's process group, a
# process of the jail's user that flips the file between 100 bytes and a
# sparse terabyte until the file is removed. Each of 20 loads is answered
# (loaded, or refused saying why), a ping on another session after each is
# answered, and the manager is the same process throughout; unchanged, the
# program loads. A manager that sized its buffer from a second look at
# the file's size failed an allocation within the first few loads.
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import worker_e2e as w  # noqa: E402
import e2e_util as u  # noqa: E402

PROGRAM = "qcl 4.1;\nbackend default none;\n"
LOADS = 20
PROMPT = 60.0

# Run by cc_command as the jail's user, in the program directory: leaves a
# process in a session of its own, its standard streams on /dev/null, that
# flips argv[1] between 100 bytes and a terabyte until the file has no
# name left (or two minutes have passed), and returns at once.
FLIPPER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	struct stat st;
	int fd, nul, p[2];
	char c;

	if (argc != 2)
		return (2);
	fd = open(argv[1], O_WRONLY);
	if (fd < 0) {
		perror(argv[1]);
		return (1);
	}
	// The step's process group is killed once the step ends: the
	// parent returns only once the child has a session of its own.
	if (pipe(p) != 0)
		return (1);
	if (fork() != 0) {
		close(p[1]);
		return (read(p[0], &c, 1) == 1 ? 0 : 1);
	}
	(void)setsid();
	if (write(p[1], "s", 1) != 1)
		return (1);
	nul = open("/dev/null", O_RDWR);
	dup2(nul, 0);
	dup2(nul, 1);
	dup2(nul, 2);
	alarm(120);
	for (;;) {
		if (ftruncate(fd, (off_t)1 << 40) != 0 ||
		    ftruncate(fd, 100) != 0)
			return (1);
		if (fstat(fd, &st) != 0 || st.st_nlink == 0)
			return (0);
	}
}
"""


def main(tmp):
    src, exe = os.path.join(tmp, "flipper.c"), os.path.join(tmp, "flipper")
    with open(src, "w") as f:
        f.write(FLIPPER)
    subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    prog = os.path.join(tmp, "prog.qcl")
    with open(prog, "w") as f:
        f.write(PROGRAM)
    os.chmod(prog, 0o644)
    _, _, d = qd.launch(f_arg=prog)
    with open(os.path.join(d, "_.pid")) as f:
        mgr = int(f.read().split()[0])
    try:
        s = qd.connect(d)
        s.settimeout(PROMPT * 4)
        cmd = "param.set cc_command \"(%%D) && %s qgc.sym\"" % exe
        u.check_eq(cmd, u.ask(s, cmd)[0], 200)
        seen = {}
        for i in range(LOADS):
            st, body = u.ask(s, "qcl.load f%d %s" % (i, prog))
            why = "loaded" if st == 200 else body.strip().split("\n")[0]
            seen[why] = seen.get(why, 0) + 1
            u.check(st in (200, 106), "load %d: %d %r" % (i, st, body))
            if st == 200:
                u.ask(s, "qcl.discard f%d" % i)
            p = qd.connect(d)
            p.settimeout(PROMPT)
            pong = u.ask(p, "ping")
            p.close()
            u.check(pong[0] == 200 and pong[1].startswith("PONG "),
                    "ping after load %d: %r" % (i, pong))
        print("the loads: %r" % seen)
        u.check(w.alive(mgr), "the manager is the same process")
        u.check_eq("cc_command", u.ask(s, "param.reset cc_command")[0], 200)
        u.check_eq("the program unchanged", u.ask(s, "qcl.load ok " + prog),
                   (200, ""))
        s.close()
    finally:
        qd.stop(d)


if __name__ == "__main__":
    why = u.jail_unusable()
    if why is not None:
        print("skipped:", why)
        sys.exit(77)
    sys.exit(u.in_tmp("mgt_symfile_flip_", main))
