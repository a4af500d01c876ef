"""h1demo as the end-to-end tests run it: a plain and a PROXY listener on free
loopback ports, the answer table behind them, ended by closing its standard
input."""

import subprocess


class H1Demo:
    def __init__(self, demo, params=()):
        argv = [demo, "-i", "-a", "127.0.0.1:0", "-P", "127.0.0.1:0"]
        for p in params:
            argv += ["-p", p]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.dir = self.p.stdout.readline().strip()
        ports = []
        while True:
            ln = self.p.stdout.readline()
            if not ln or ln.strip() == "ready":
                break
            ports.append(int(ln.split()[2]))
        if len(ports) != 2:
            self.close()
            raise RuntimeError("h1demo did not come up")
        self.http, self.proxy = ports
        self.url = "http://127.0.0.1:%d" % self.http

    def close(self, tmo=10):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=tmo)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
