# End to end: "qutil cli-server" against a client that speaks the CLI
# protocol with nothing but sockets, hashlib and json.
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from e2e_util import ask, peer_closed, read_reply, response  # noqa: E402

BIN = os.path.join(os.environ.get("QUORLAN_BINARY_DIR", "build"), "bin", "qutil")
SECRET = b"s3cret and more\n"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    status, body = read_reply(s)
    check(status == 107, "greeting status %d" % status)
    check(len(body) == 59, "greeting length %d" % len(body))
    m = re.fullmatch(r"([a-z]{32})\n\nAuthentication required\.\n", body)
    check(m is not None, "greeting body %r" % body)
    return s, (m.group(1) if m else body[:32])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        secret_file = os.path.join(tmp, "secret")
        with open(secret_file, "wb") as f:
            f.write(SECRET)
        srv = subprocess.Popen([BIN, "cli-server", "-T", "127.0.0.1:0",
                                "-S", secret_file], stdout=subprocess.PIPE)
        try:
            run(srv)
        finally:
            if srv.poll() is None:
                srv.kill()
                srv.wait()


def run(srv):
    first = srv.stdout.readline().decode()
    m = re.fullmatch(r"127\.0\.0\.1 (\d+)\n", first)
    check(m is not None, "listen line %r" % first)
    port = int(m.group(1))

    s, ch = connect(port)
    challenges = {ch}

    # Before authentication only the open commands work.
    status, body = ask(s, "ping")
    check(status == 200, "ping status %d" % status)
    pm = re.fullmatch(r"PONG (\d+) 1\.0", body)
    check(pm is not None and abs(int(pm.group(1)) - time.time()) < 5,
          "ping body %r" % body)
    status, body = ask(s, "help")
    check(status == 200 and body == "auth <response>\nhelp [-a|-d] [<command>]\n"
          "ping [-j] [<timestamp>]\nquit\n", "help before auth %d %r" % (status, body))

    # The server compares the response ignoring case.
    status, body = ask(s, "auth " + response(ch, SECRET).upper())
    check(status == 200, "auth status %d %r" % (status, body))

    status, body = ask(s, "help")
    check(status == 200 and body.splitlines() == [
        "auth <response>", "echo [<word>...]", "help [-a|-d] [<command>]",
        "limit <bytes>", "ping [-j] [<timestamp>]", "quit"],
        "help after auth %r" % body)
    status, body = ask(s, "help big")
    check(status == 200 and body == "big <bytes>\nReply with that many bytes.\n",
          "help big %r" % body)

    status, body = ask(s, "help -j")
    check(status == 200, "help -j status %d" % status)
    try:
        doc = json.loads(body)
        check(doc[0] == 2 and doc[1] == ["help", "-j"], "help -j head %r" % doc[:2])
        check(abs(doc[2] - time.time()) < 5, "help -j time %r" % doc[2])
        cmds = {c["request"]: c for c in doc[3:]}
        check(sorted(cmds) == [c["request"] for c in doc[3:]], "help -j order")
        check(set(cmds) == {"auth", "big", "echo", "help", "limit", "ping", "quit"},
              "help -j commands %r" % sorted(cmds))
        check(cmds["big"]["flags"] == "d" and cmds["big"]["json"] is False,
              "help -j big %r" % cmds["big"])
        check(cmds["ping"]["json"] is True and cmds["ping"]["maxarg"] == 1,
              "help -j ping %r" % cmds["ping"])
        check(cmds["echo"]["maxarg"] == -1, "help -j echo %r" % cmds["echo"])
    except (ValueError, KeyError, IndexError, TypeError) as e:
        check(False, "help -j not parsed: %s %r" % (e, body))

    status, body = ask(s, "ping -j")
    try:
        doc = json.loads(body)
        check(status == 200 and doc[:2] == [2, ["ping", "-j"]] and doc[3] == "PONG",
              "ping -j %r" % body)
    except ValueError:
        check(False, "ping -j not JSON %r" % body)

    # A here-document: the body comes back as it was sent.
    s.sendall(b"echo << EOF\nline1\n  line \"2\"\nEOF\n")
    status, body = read_reply(s)
    check(status == 200 and body == "line1\n  line \"2\"\n", "here-document %r" % body)
    status, body = ask(s, "echo a \"b c\" d")
    check(status == 200 and body == "a b c d", "echo %r" % body)

    # The reply limit.
    status, body = ask(s, "limit 100")
    check(status == 200, "limit status %d" % status)
    status, body = ask(s, "big 1000")
    check(status == 201 and len(body) == 99, "big 1000: %d %d" % (status, len(body)))
    status, body = ask(s, "big 100")
    check(status == 200 and len(body) == 100, "big 100: %d %d" % (status, len(body)))
    check(body == ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"), "big body %r" % body)
    status, body = ask(s, "limit -1")
    check(status == 106, "bad limit %d" % status)
    ask(s, "limit 100000")

    status, body = ask(s, "quit")
    check(status == 500 and body == "Closing CLI connection", "quit %d %r" % (status, body))
    check(peer_closed(s), "closed after quit")
    s.close()

    # A wrong response: 500 and the connection is closed.
    s, ch = connect(port)
    challenges.add(ch)
    status, body = ask(s, "auth " + response(ch, b"wrong\n"))
    check(status == 500, "wrong auth status %d" % status)
    check(peer_closed(s), "closed after wrong auth")
    s.close()

    # Unauthenticated, an unknown command ends the session after the reply.
    s, ch = connect(port)
    challenges.add(ch)
    status, body = ask(s, "limit 5")
    check(status == 101 and body == "Unknown request.\nType 'help' for more info.\n",
          "unauthenticated limit %d %r" % (status, body))
    check(peer_closed(s), "closed after unknown command")
    s.close()

    # Commands written in one go by a client that then stops writing all run.
    s, ch = connect(port)
    challenges.add(ch)
    s.sendall(("auth %s\nping\necho x << E\nyE\nquit\n"
               % response(ch, SECRET)).encode())
    s.shutdown(socket.SHUT_WR)
    got = [read_reply(s)[0] for _ in range(4)]
    check(got == [200, 200, 200, 500], "piped commands %r" % got)
    check(peer_closed(s), "closed after piped quit")
    s.close()

    check(len(challenges) == 4, "challenges repeat: %r" % challenges)

    srv.send_signal(signal.SIGTERM)
    try:
        rc = srv.wait(timeout=10)
    except subprocess.TimeoutExpired:
        rc = None
    check(rc == 0, "exit status on SIGTERM %r" % rc)


if __name__ == "__main__":
    main()
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")
