#!/usr/bin/env python3
"""The reference encodings of byte strings: reads one hex string a line and
writes, for each, one line of its encodings separated by blanks in this
order: BASE64, BASE64URL, BASE64URLNOPAD, BASE64CF, HEX lower, HEX upper,
URL lower, URL upper (an empty encoding as "()", which no encoding makes)."""
import base64
import binascii
import re
import sys
import urllib.parse


def encodings(b):
    b64 = base64.b64encode(b)
    url = urllib.parse.quote(b, safe="-._~").encode()
    return [
        b64,
        base64.urlsafe_b64encode(b),
        base64.urlsafe_b64encode(b).rstrip(b"="),
        base64.b64encode(b, altchars=b"-~").replace(b"=", b"_"),
        binascii.hexlify(b),
        binascii.hexlify(b).upper(),
        re.sub(rb"%[0-9A-F]{2}", lambda m: m.group(0).lower(), url),
        url,
    ]


def main():
    for line in sys.stdin:
        b = binascii.unhexlify(line.strip())
        print(" ".join(e.decode() or "()" for e in encodings(b)))


if __name__ == "__main__":
    main()
