#!/usr/bin/env python3
"""Independent reference for the request-chain defence tests.

  hmac KEYFILE            digest of stdin, 64 lower-case hex digits
  trailer KEYFILE LEN     trailer for the record on stdin and body length LEN
"""
import hashlib
import hmac
import json
import sys


def key(path):
    with open(path, 'rb') as f:
        k = f.read(32)
    if len(k) != 32:
        sys.exit('short key file')
    return k


def compact(obj):
    return json.dumps(obj, separators=(',', ':'), ensure_ascii=False).encode()


def main():
    cmd = sys.argv[1]
    if cmd == 'hmac':
        data = sys.stdin.buffer.read()
        sys.stdout.write(hmac.new(key(sys.argv[2]), data, hashlib.sha256).hexdigest())
    elif cmd == 'trailer':
        rec = json.loads(sys.stdin.buffer.read())
        digits = '%064d' % int(sys.argv[3])
        rec['body_len'] = digits
        mac = hmac.new(key(sys.argv[2]), compact(rec), hashlib.sha256).hexdigest()
        out = 'X-HRS-defense: ' + digits + 'X-HRS-defense-hmac: ' + mac
        assert len(out) == 163
        sys.stdout.write(out)
    else:
        sys.exit('unknown command ' + cmd)


main()
