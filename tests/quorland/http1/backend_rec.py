#!/usr/bin/env python3
"""Recording backend for the HTTP/1 backend-request tests.

  backend_rec.py KEYFILE [MODE ...]

Runs until its standard input ends.  Listens on 127.0.0.1 (a free port,
printed first as "PORT n"), serves each connection in a thread of its own
and prints one JSON line per request it read.  MODE i says what connection
i (in the order of accepting) gets: "answer" (the default: every request gets
"HTTP/1.1 200 OK" with the body "ok") or "drop" (the first request is read
and the connection closed unanswered).  Bytes are given in hex, since
bodies may hold anything.  Digests are computed here, from the key file,
independently of the code under test.
"""
import hashlib
import hmac
import json
import os
import socket
import sys
import threading


def key(path):
    with open(path, 'rb') as f:
        k = f.read(32)
    if len(k) != 32:
        sys.exit('short key file')
    return k


def mac(k, data):
    return hmac.new(k, data, hashlib.sha256).hexdigest()


def compact(obj):
    return json.dumps(obj, separators=(',', ':'), ensure_ascii=False).encode()


class Conn:
    def __init__(self, s):
        self.s = s
        self.buf = b''

    def fill(self):
        d = self.s.recv(65536)
        if not d:
            raise EOFError
        self.buf += d

    def until(self, sep):
        while sep not in self.buf:
            self.fill()
        i = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def read_request(c, k):
    head = c.until(b'\r\n\r\n')
    lines = head[:-4].split(b'\r\n')
    method, url, proto = lines[0].decode('latin-1').split(' ')
    hdrs = []
    for l in lines[1:]:
        n, v = l.decode('latin-1').split(':', 1)
        hdrs.append([n, v.strip()])
    low = {n.lower(): v for n, v in hdrs}
    raw_body = b''
    body = b''
    chunks = []
    if low.get('transfer-encoding', '').lower() == 'chunked':
        framing = 'chunked'
        while True:
            line = c.until(b'\r\n')
            raw_body += line
            n = int(line[:-2], 16)
            chunks.append(n)
            data = c.take(n + 2)
            raw_body += data
            assert data[-2:] == b'\r\n'
            body += data[:-2]
            if n == 0:
                break
    elif 'content-length' in low:
        framing = 'length'
        body = raw_body = c.take(int(low['content-length']))
    else:
        framing = 'none'
    rec = {
        'method': method, 'url': url, 'proto': proto, 'headers': hdrs,
        'framing': framing, 'chunks': chunks,
        'head_hex': head.hex(), 'raw_body_hex': raw_body.hex(),
        'body_hex': body.hex(),
    }
    # The digest of the record as it arrived, and for a chunked body the
    # trailer its last 163 bytes must be.
    r = low.get('x-hrs-defense')
    if r is not None:
        rec['record'] = r
        rec['record_mac'] = mac(k, r.encode('latin-1'))
        if framing == 'chunked' and len(body) >= 163:
            obj = json.loads(r)
            digits = '%064d' % (len(body) - 163)
            obj['body_len'] = digits
            rec['trailer_want_hex'] = (
                'X-HRS-defense: ' + digits + 'X-HRS-defense-hmac: ' +
                mac(k, compact(obj))).encode().hex()
    return rec


def serve(s, n, mode, k, lock):
    c = Conn(s)
    try:
        while True:
            rec = read_request(c, k)
            rec['conn'] = n
            with lock:
                print(json.dumps(rec), flush=True)
            if mode == 'drop':
                break
            s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
    except (EOFError, ConnectionError):
        pass
    s.close()


def orphaned():
    # The test holds our standard input open: its end is the test's.
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    threading.Thread(target=orphaned, daemon=True).start()
    k = key(sys.argv[1])
    modes = sys.argv[2:]
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(('127.0.0.1', 0))
    ls.listen(8)
    print('PORT %d' % ls.getsockname()[1], flush=True)
    lock = threading.Lock()
    n = 0
    while True:
        s, _ = ls.accept()
        mode = modes[n] if n < len(modes) else 'answer'
        threading.Thread(target=serve, args=(s, n, mode, k, lock),
                         daemon=True).start()
        n += 1


main()
