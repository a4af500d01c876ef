# quorlanadm against a fake management CLI written here: authentication,
# answer framing in normal and -p mode, exit statuses and usage errors.
import os
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QUORLAN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BIN = os.environ["QUORLAN_BINARY_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

from e2e_util import check, check_eq, finish, response  # noqa: E402

ADM = os.path.join(BIN, "bin", "quorlanadm", "quorlanadm")
SECRET = b"the fake manager's secret\n"
CHALLENGE = "abcdefghijklmnopqrstuvwxyzABCDEF"

# Commands the fake answers: name -> (status, body); None breaks the
# connection in the middle of a status line.
ANSWERS = {
    "ping": (200, "PONG 1700000000 1.0"),
    "fail": (300, "it went wrong"),
    "long": (201, "first part"),
    "ok": (200, "done"),
    "broken": None,
}


def frame(status, body):
    b = body.encode()
    return b"%-3d %-8d\n" % (status, len(b)) + b + b"\n"


class FakeCli:
    """One listening socket on a free loopback port; each connection gets
    the challenge (or a plain greeting with auth=False), then answers."""

    def __init__(self, auth=True):
        self.auth = auth
        self.lines = []
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(8)
        self.port = self.ls.getsockname()[1]
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def serve(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(c,),
                             daemon=True).start()

    def session(self, c):
        f = c.makefile("rb")
        try:
            if self.auth:
                c.sendall(frame(107, CHALLENGE + "\n\nAuthentication required.\n"))
            else:
                c.sendall(frame(200, "fake banner"))
            authed = not self.auth
            for raw in f:
                line = raw.decode().rstrip("\n")
                if line.strip() == "":
                    continue    # as the manager: no answer to a blank line
                self.lines.append(line)
                if line.startswith("auth "):
                    if line[5:] == response(CHALLENGE, SECRET):
                        authed = True
                        c.sendall(frame(200, "fake banner"))
                    else:
                        c.sendall(frame(107, CHALLENGE + "\n\nAuthentication required.\n"))
                    continue
                if not authed:
                    c.sendall(frame(107, CHALLENGE))
                    continue
                a = ANSWERS.get(line, (101, "Unknown request."))
                if a is None:
                    c.sendall(b"20")
                    break
                c.sendall(frame(*a))
        except OSError:
            pass
        finally:
            f.close()
            c.close()

    def close(self):
        self.ls.close()


def run(args, stdin=None):
    env = dict(os.environ, HOME=tempfile.gettempdir())
    p = subprocess.run([ADM] + args, input=stdin, capture_output=True,
                       text=True, timeout=60, env=env)
    return p.returncode, p.stdout, p.stderr


def main():
    secret = tempfile.NamedTemporaryFile(prefix="adm_fake_", delete=False)
    secret.write(SECRET)
    secret.close()
    wrong = tempfile.NamedTemporaryFile(prefix="adm_fake_", delete=False)
    wrong.write(b"not the secret\n")
    wrong.close()
    srv = FakeCli()
    plain = FakeCli(auth=False)
    T = "127.0.0.1:%d" % srv.port
    S = secret.name
    try:
        # (what, arguments, status, standard output, standard error)
        cases = [
            ("107 without -S", ["-T", T, "ok"], 2, "",
             "Authentication required\n(pass -S <working directory>/_.secret"
             ", or -n <instance> to find both)\n"),
            ("wrong secret", ["-T", T, "-S", wrong.name, "ok"], 2, "",
             "Rejected 107\n" + CHALLENGE + "\n\nAuthentication required.\n\n"),
            ("missing secret file", ["-T", T, "-S", S + ".none", "ok"], 2, "",
             "Cannot open \"%s.none\": No such file or directory\n" % S),
            ("200", ["-T", T, "-S", S, "ok"], 0, "done\n", ""),
            ("words joined", ["-T", "127.0.0.1:%d" % plain.port, "fail"], 1,
             "it went wrong\n", "Command failed with error code 300\n"),
            ("300", ["-T", T, "-S", S, "fail"], 1, "it went wrong\n",
             "Command failed with error code 300\n"),
            ("300 with -p", ["-p", "-T", T, "-S", S, "fail"], 1,
             "300 13      \nit went wrong", ""),
            ("200 with -p", ["-p", "-T", T, "-S", S, "ok"], 0,
             "200 4       \ndone", ""),
            ("201", ["-T", T, "-S", S, "long"], 0,
             "first part\n[response was truncated]\n", ""),
            ("-t -1", ["-T", T, "-S", S, "-t", "-1", "ok"], 2, "",
             "-t: Invalid argument: -1\n"),
            ("-t 5x", ["-T", T, "-S", S, "-t", "5x", "ok"], 2, "",
             "-t: Invalid argument: 5x\n"),
            ("-t 2.5", ["-T", T, "-S", S, "-t", "2.5", "ok"], 0, "done\n", ""),
        ]
        for what, args, st, out, err in cases:
            got = run(args)
            check_eq(what, got, (st, out, err))

        # A failed read of the answer: status 400, exit 2, the reason shown.
        st, out, err = run(["-T", T, "-S", S, "broken"])
        check_eq("read failure status", st, 2)
        check_eq("read failure output", out, "")
        check(err != "" and "Command failed" not in err,
              "read failure reason: %r" % err)

        # -t is refused only once the connection stands: the fake saw the
        # ping of the session that ended with the bad -t.
        before = srv.lines.count("ping")
        run(["-T", T, "-S", S, "-t", "bad", "ok"])
        check_eq("ping before -t is checked", srv.lines.count("ping"),
                 before + 1)

        # Nothing listening: the port stays bound, so no other test can
        # take it meanwhile, but nothing accepts on it.
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dport = dead.getsockname()[1]
        st, out, err = run(["-T", "127.0.0.1:%d" % dport, "ok"])
        dead.close()
        check_eq("no listener status", st, 2)
        check(err.startswith("Connection failed (127.0.0.1:%d): " % dport),
              "no listener message %r" % err)

        # A script on standard input: every answer, then exit 0.
        got = run(["-T", T, "-S", S], stdin="ok\nfail\n\nlong\n")
        check_eq("script", got,
                 (0, "done\nit went wrong\nfirst part\n"
                  "[response was truncated]\n", ""))
        got = run(["-p", "-T", T, "-S", S], stdin="ok\nping\n")
        check_eq("script with -p", got,
                 (0, "200 4       \ndone200 19      \nPONG 1700000000 1.0", ""))

        usage = ("Usage: quorlanadm [-h] [-n ident] [-p] [-S secretfile] "
                 "[-T [address]:port] [-t timeout] [command [...]]\n")
        excl = "\t-n is mutually exclusive with -S and -T\n"
        for what, args, st, out, err in [
                ("-S without -T", ["-S", S, "ping"], 1, "", usage + excl),
                ("-n with -T", ["-n", "x", "-T", T, "ping"], 1, "",
                 usage + excl),
                ("--optstring", ["--optstring"], 0, "hn:pS:T:t:\n", ""),
        ]:
            check_eq(what, run(args), (st, out, err))
        # -h and --help: the usage line, a line per option, the way to
        # the command list
        # on standard output, as help asked for is
        for flag in ("-h", "--help"):
            st, out, err = run([flag])
            lines = out.splitlines()
            check_eq(flag, (st, err, out.startswith(usage), len(lines),
                            '"help" lists the commands' in lines[-1]),
                     (0, "", True, 8, True))
        st, out, err = run(["-x", "-T", T])
        check_eq("unknown option", (st, out, err.endswith(usage + excl)),
                 (1, "", True))
    finally:
        srv.close()
        plain.close()
        os.unlink(secret.name)
        os.unlink(wrong.name)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
