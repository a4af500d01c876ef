#!/usr/bin/env python3
# Memory per idle keep-alive connection:
#   idle_conns.py ADDR PORT PATH COUNT PID...
# Opens COUNT connections to ADDR:PORT as fast as one client can, sends one
# GET for PATH on each and reads its whole response, then leaves them all
# open and idle. Prints the summed resident memory of the PIDs (a server's
# processes) before and after, and the difference per connection; also how
# many connections were still open when it measured, since a server may
# close idle ones before the last is opened.
import os
import resource
import selectors
import socket
import sys
import time

# Connections being opened at once: the rest wait, so that the listen queue
# does not overflow into SYN retries, which would measure the kernel's
# back-off instead of the server.
WINDOW = 256
# Time given to the server to finish with the last connections (hand-overs,
# lingering threads) before the memory is read.
SETTLE = 1.0
TIMEOUT = 120


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def still_open(socks):
    """Connections the server has not closed: nothing readable, or data."""
    n = 0
    for s in socks:
        try:
            b = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            if b:
                n += 1
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


class Conn:
    def __init__(self, sock, req):
        self.sock = sock
        self.out = req
        self.buf = b""
        self.need = None


def complete(c):
    """True once c.buf holds one whole response with Content-Length."""
    if c.need is None:
        end = c.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = c.buf[:end].decode("latin-1").split("\r\n")
        if not head[0].startswith("HTTP/1.1 200"):
            sys.exit("idle_conns: %r" % head[0])
        length = None
        for h in head[1:]:
            k, _, v = h.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v)
        if length is None:
            sys.exit("idle_conns: a response without Content-Length")
        c.need = end + 4 + length
    return len(c.buf) >= c.need


def main(av):
    if len(av) < 5:
        sys.exit("usage: idle_conns.py ADDR PORT PATH COUNT PID...")
    addr, port, path, count = av[0], int(av[1]), av[2], int(av[3])
    pids = [int(p) for p in av[4:]]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 64:
        sys.exit("idle_conns: the open-file limit (%d) is below %d" %
                 (hard, count + 64))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    req = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" %
           (path, addr, port)).encode()

    before = rss_kib(pids)
    sel = selectors.DefaultSelector()
    done = []
    started = 0
    t0 = time.monotonic()
    end = t0 + TIMEOUT
    while len(done) < count:
        while started < count and started - len(done) < WINDOW:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((addr, port))
            sel.register(s, selectors.EVENT_WRITE, Conn(s, req))
            started += 1
        if time.monotonic() > end:
            sys.exit("idle_conns: %d of %d connections answered" %
                     (len(done), count))
        for key, ev in sel.select(1.0):
            c = key.data
            if ev & selectors.EVENT_WRITE:
                try:
                    n = c.sock.send(c.out)
                except OSError as e:
                    sys.exit("idle_conns: send: %s" % e)
                c.out = c.out[n:]
                if not c.out:
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            b = c.sock.recv(65536)
            if not b:
                sys.exit("idle_conns: the server closed a connection "
                         "before answering")
            c.buf += b
            if complete(c):
                sel.unregister(c.sock)
                done.append(c.sock)
    took = time.monotonic() - t0
    time.sleep(SETTLE)
    after = rss_kib(pids)
    alive = still_open(done)
    print("idle: %d connections opened in %.2f s, %d still open; "
          "RSS %d kB before, %d kB after, %.2f kB per connection" %
          (count, took, alive, before, after, (after - before) / count))
    for s in done:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
