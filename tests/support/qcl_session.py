"""A session with qcl_cli: the worker's program commands written to its
standard input, replies read in the CLI framing from its standard output."""
import subprocess


class Session:
    def __init__(self, cli):
        self.p = subprocess.Popen([cli], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)

    def read(self, n):
        b = b''
        while len(b) < n:
            c = self.p.stdout.read(n - len(b))
            if not c:
                raise EOFError('qcl_cli ended')
            b += c
        return b

    def cmd(self, line):
        """(status, body) of one command."""
        self.p.stdin.write(line.encode() + b'\n')
        self.p.stdin.flush()
        head = self.read(13)
        status, length = int(head[:3]), int(head[4:12])
        body = self.read(length).decode()
        self.read(1)
        return status, body

    def close(self):
        """Ends the session; qcl_cli's exit status."""
        self.p.stdin.close()
        return self.p.wait(timeout=120)
