#!/usr/bin/env python3
# The ESI parser with the gzip callback (qesi -z): the compressed body is
# one gzip member holding the input; each verbatim run, read from where
# the stream puts it, inflates on its own (raw deflate, no history) to the
# plain bytes the same body's plain stream delivers there, with the CRC-32
# and length its CRC instruction gives; and the pieces the body arrives in
# change nothing.
import os
import subprocess
import sys
import tempfile
import zlib

QESI = sys.argv[1]
BODIES = [
    b'<a>12345<esi:include src="/x"/><b>67890',
    b'<p>A<esi:include src="/f.txt"/>B<esi:remove>X</esi:remove>C'
    b'<!--esi D-->E</p>\n',
    b"<p>" + b"".join(b"%d<esi:comment/>" % i for i in range(3000)) +
    b"</p>",
    b"<p>" + bytes(range(256)) * 300 + b'<esi:include src="/y"/>' +
    b"tail" * 20000,
]
FAILS = []


def check(what, ok):
    if not ok:
        FAILS.append(what)
        print("FAIL", what)


def decode(s):
    """[(code, value...)] of a stream."""
    out, p = [], 0
    while p < len(s):
        c = chr(s[p])
        if c == "!":
            out.append(("!",))
            p += 1
        elif c in "ABHabhQRX":
            w = s[p] & 0x0F
            n = int.from_bytes(s[p + 1:p + 1 + w], "big")
            p += 1 + w
            if c in "QRX":
                out.append((c, n, int.from_bytes(s[p:p + 4], "big")))
                p += 4
            else:
                out.append((c, n))
        elif c in "Ii":
            h = s.index(b"\0", p + 1)
            u = s.index(b"\0", h + 1)
            out.append((c, s[p + 1:h], s[h + 1:u]))
            p = u + 1
        else:
            raise ValueError("code %r" % c)
    return out


def qesi(body, *args):
    with tempfile.TemporaryDirectory() as d:
        o = os.path.join(d, "z")
        r = subprocess.run([QESI, "-x"] + list(args) +
                           (["-o", o] if "-z" in args else []),
                           input=body, stdout=subprocess.PIPE, check=True)
        z = open(o, "rb").read() if "-z" in args else None
    return bytes.fromhex(r.stdout.decode()), z


def verbatim_plain(body, ins):
    """The plain bytes of each verbatim run of a plain stream."""
    out, p = [], 0
    for i in ins:
        if i[0] in "ABH":
            out.append(body[p:p + i[1]])
        if i[0] in "ABHabh":
            p += i[1]
    return out


def main():
    for n, body in enumerate(BODIES):
        plain, _ = qesi(body)
        want = verbatim_plain(body, decode(plain))
        for piece in ("0", "1", "3", "4096"):
            s, z = qesi(body, "-z", "-c", piece)
            if piece == "0":
                s0 = s
            check("body %d pieces %s: same stream" % (n, piece), s == s0)
            check("body %d: one member with the body" % n,
                  zlib.decompress(z, 31) == body)
            ins = decode(s)
            check("body %d starts gzip'd" % n, ins[0] == ("!",))
            got, p = [], 0
            for k, i in enumerate(ins):
                if i[0] in "ABH":
                    crc = ins[k + 1]
                    check("body %d: CRC after verbatim" % n,
                          crc[0] in "QRX")
                    text = zlib.decompressobj(-15).decompress(
                        z[p:p + i[1]])
                    check("body %d run %d: length" % (n, k),
                          len(text) == crc[1])
                    check("body %d run %d: CRC" % (n, k),
                          zlib.crc32(text) == crc[2])
                    got.append(text)
                if i[0] in "ABHabh":
                    p += i[1]
            check("body %d: runs as delivered plain" % n,
                  b"".join(got) == b"".join(want))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
