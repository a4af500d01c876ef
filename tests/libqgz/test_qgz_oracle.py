#!/usr/bin/env python3
"""The gzip layer (through qgzbits) against things written apart from it:
its members byte for byte equal to Python's zlib fed the same way, for
every level, memory level and flush mix, and through output windows of
1-97 bytes (at least 7 with sync or full flushes, as zlib asks) equal to the system's zlib (called through ctypes) driven the
same way; its offsets equal the pure-Python
block walker's for its own members, GNU gzip's, Python's gzip's and
hand-built ones, read whole and a byte at a time; and members spliced by
those offsets inflate (in Python) to the concatenation.

usage: test_qgz_oracle.py QGZBITS"""
import ctypes
import ctypes.util
import gzip
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import deflate_walk  # noqa: E402

QGZBITS = None
failed = []
FLUSHES = [zlib.Z_NO_FLUSH, zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH,
           zlib.Z_BLOCK]


def check(ok, what):
    if not ok:
        failed.append(what)
        sys.stderr.write("FAILED: %s\n" % what)


def text(rng, n):
    words = [b"alpha ", b"beta ", b"gamma\n", b"d", b"epsilon ",
             b"zeta zeta ", b"\x01\x02\xff"]
    out = bytearray()
    while len(out) < n:
        if rng.randrange(16) == 0:
            out += bytes(rng.randrange(256) for _ in range(40))
        else:
            out += rng.choice(words)
    return bytes(out[:n])


def parse_lines(s):
    v = {}
    for line in s.splitlines():
        name, _, rest = line.partition(" = ")
        v[name] = int(rest.split()[0])
    return (v.get("startbit"), v.get("lastbit"), v.get("stopbit"))


def layer_deflate(data, level, memlevel, plan, window):
    """qgzbits -c: the member and the offsets deflate kept."""
    args = [QGZBITS, "-c", str(level), "-m", str(memlevel), "-o",
            str(window)]
    if plan:
        args += ["-s", ",".join("%d/%d" % p for p in plan)]
    r = subprocess.run(args, input=data, capture_output=True, timeout=300)
    check(r.returncode == 0, "qgzbits %s: %r" % (args[1:], r.stderr))
    return r.stdout, parse_lines(r.stderr.decode())


def layer_bits(member, piece=None):
    args = [QGZBITS] + (["-p", str(piece)] if piece else [])
    r = subprocess.run(args, input=member, capture_output=True, timeout=300)
    if r.returncode != 0:
        return None, r.stderr.decode()
    return parse_lines(r.stdout.decode()), r.stdout.decode()


def python_deflate(data, level, memlevel, plan):
    c = zlib.compressobj(level, zlib.DEFLATED, 31, memlevel, 0)
    out, off = [], 0
    for n, fl in plan:
        out.append(c.compress(data[off:off + n]))
        off += min(n, len(data) - off)
        if fl:
            out.append(c.flush(fl))
    out.append(c.compress(data[off:]))
    out.append(c.flush())
    return b"".join(out)


class ZStream(ctypes.Structure):
    """zlib's z_stream as the system's library has it."""
    _fields_ = [("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_uint),
                ("total_in", ctypes.c_ulong),
                ("next_out", ctypes.c_void_p), ("avail_out", ctypes.c_uint),
                ("total_out", ctypes.c_ulong),
                ("msg", ctypes.c_char_p), ("state", ctypes.c_void_p),
                ("zalloc", ctypes.c_void_p), ("zfree", ctypes.c_void_p),
                ("opaque", ctypes.c_void_p), ("data_type", ctypes.c_int),
                ("adler", ctypes.c_ulong), ("reserved", ctypes.c_ulong)]


_libz = None


def libz():
    global _libz
    if _libz is None:
        _libz = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
        _libz.zlibVersion.restype = ctypes.c_char_p
    return _libz


def system_deflate(data, level, memlevel, plan, window):
    """The system's zlib called as qgzbits -c calls the layer: each piece
    with no flush, then its flush, every call repeated while it fills the
    output window (finishing: until the member is out)."""
    z = libz()
    zs = ZStream()
    version = z.zlibVersion()
    r = z.deflateInit2_(ctypes.byref(zs), level, zlib.DEFLATED, 31,
                        memlevel, 0, version, ctypes.sizeof(zs))
    if r != 0:
        raise RuntimeError("system deflateInit2_ %d" % r)
    src = ctypes.create_string_buffer(data, len(data) or 1)
    out = ctypes.create_string_buffer(window)
    chunks = []

    def call(flush):
        while True:
            zs.next_out = ctypes.addressof(out)
            zs.avail_out = window
            r = z.deflate(ctypes.byref(zs), flush)
            # Z_OK, Z_STREAM_END, Z_BUF_ERROR
            if r not in (0, 1, -5):
                raise RuntimeError("system deflate %d" % r)
            chunks.append(out.raw[:window - zs.avail_out])
            if zs.avail_out != 0 and (flush != zlib.Z_FINISH or r == 1):
                return

    off = 0
    for n, fl in plan:
        n = min(n, len(data) - off)
        zs.next_in = ctypes.addressof(src) + off
        zs.avail_in = n
        off += n
        call(zlib.Z_NO_FLUSH)
        if fl:
            call(fl)
    zs.next_in = ctypes.addressof(src) + off
    zs.avail_in = len(data) - off
    call(zlib.Z_NO_FLUSH)
    call(zlib.Z_FINISH)
    z.deflateEnd(ctypes.byref(zs))
    return b"".join(chunks)


def differential(rng, corpus):
    n = 0
    for level in range(10):
        for k in range(6):
            memlevel = rng.randint(1, 9)
            size = rng.choice([0, 1, rng.randrange(100),
                               rng.randrange(200000)])
            data = text(rng, size)
            small = k % 2 == 0
            plan = [(rng.randint(1, 97) if small else
                     rng.randrange(30000), rng.choice(FLUSHES))
                    for _ in range(rng.randrange(12))]
            if k % 3 == 0:
                plan = [(n, zlib.Z_NO_FLUSH) for n, _ in plan]
            what = "level %d memlevel %d size %d plan %r" % (
                level, memlevel, size, plan[:4])
            # Through a window as large as Python's: Python's bytes.
            got, bits = layer_deflate(data, level, memlevel, plan, 65536)
            want = python_deflate(data, level, memlevel, plan)
            check(got == want, "bytes equal zlib's: " + what)
            # Through a tiny window, flushes kept: deflate's output
            # depends on the window there (stored blocks at level 0, a
            # flush that fills the window exactly is repeated by the next
            # call), so the system's zlib driven the same way is the
            # reference.
            # A sync or full flush needs more than six bytes of room, or
            # zlib writes its marker again on every call (zlib.h).
            marks = any(fl in (zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH)
                        for _, fl in plan)
            window = rng.randint(7 if marks else 1, 97)
            got_w, bits_w = layer_deflate(data, level, memlevel, plan,
                                          window)
            want_w = system_deflate(data, level, memlevel, plan, window)
            check(got_w == want_w, "bytes equal the system zlib's: %s "
                  "window %d" % (what, window))
            for member, b, w in ((got, bits, 65536), (got_w, bits_w,
                                                      window)):
                try:
                    walked = deflate_walk.walk(member)
                except (ValueError, IndexError) as e:
                    walked = str(e)
                check(b == walked, "deflate's offsets %r, walker's %r: "
                      "%s window %d" % (b, walked, what, w))
            corpus.append(("layer " + what, got))
            n += 1
    print("differential: %d members equal zlib's, through windows of "
          "64 KiB and of 1-97 bytes" % n)


def gnu_gzip(rng, corpus, tmp):
    if shutil.which("gzip") is None:
        check(False, "gzip is not installed")
        return
    path = os.path.join(tmp, "named.txt")
    data = b"".join(b"%d\n" % i for i in range(1, 30000)) + text(rng, 5000)
    with open(path, "wb") as f:
        f.write(data)
    for level in range(1, 10):
        for name in (False, True):
            args = ["gzip", "-c", "-%d" % level] + ([] if name else ["-n"])
            r = subprocess.run(args + [path], capture_output=True,
                               timeout=120, check=True)
            corpus.append(("gzip %s" % " ".join(args[1:]), r.stdout))
            if name:
                check(r.stdout[3] & deflate_walk.FNAME,
                      "gzip -%d writes a name" % level)


def python_members(rng, corpus):
    b = io.BytesIO()
    with gzip.GzipFile(filename="a name.txt", mode="wb", fileobj=b,
                       mtime=1) as g:
        g.write(text(rng, 20000))
    corpus.append(("Python gzip with a file name", b.getvalue()))
    corpus.append(("empty", gzip.compress(b"", mtime=0)))
    c = zlib.compressobj(0, zlib.DEFLATED, 31)
    corpus.append(("stored only", c.compress(text(rng, 150000)) +
                   c.flush()))
    c = zlib.compressobj(6, zlib.DEFLATED, 31, 8, zlib.Z_FIXED)
    corpus.append(("fixed only", c.compress(text(rng, 30000)) + c.flush()))

    def member(flags, extra, payload):
        raw = zlib.compressobj(9, zlib.DEFLATED, -15)
        body = raw.compress(payload) + raw.flush()
        h = bytearray(b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\xff")
        h += extra
        if flags & deflate_walk.FHCRC:
            h += struct.pack("<H", zlib.crc32(h) & 0xFFFF)
        return bytes(h) + body + struct.pack(
            "<II", zlib.crc32(payload), len(payload) & 0xFFFFFFFF)

    p = text(rng, 4000)
    corpus.append(("FEXTRA", member(deflate_walk.FEXTRA,
                                    b"\x07\x00AB\x03\x00xyz", p)))
    corpus.append(("FHCRC", member(deflate_walk.FHCRC, b"", p)))
    corpus.append(("everything", member(
        deflate_walk.FEXTRA | deflate_walk.FNAME | deflate_walk.FCOMMENT |
        deflate_walk.FHCRC | deflate_walk.FTEXT,
        b"\x00\x00" + b"n\0" + b"a comment\0", p)))
    for what, m in corpus[-3:]:
        check(gzip.decompress(m) == p, "hand-built %s is a member" % what)


def offsets(corpus):
    one_byte = 0
    for i, (what, m) in enumerate(corpus):
        try:
            want = deflate_walk.walk(m)
        except (ValueError, IndexError) as e:
            check(False, "walker on %s: %s" % (what, e))
            continue
        got, out = layer_bits(m)
        check(got == want, "%s: layer %r, walker %r" % (what, got, want))
        if got:
            check(out == deflate_walk.lines(m),
                  "%s: lines as the walker's" % what)
        # A byte at a time for all but the large layer members.
        if len(m) < 40000 or not what.startswith("layer"):
            got1, _ = layer_bits(m, 1)
            check(got1 == want, "%s in 1-byte pieces: %r, walker %r" %
                  (what, got1, want))
            one_byte += 1
        s, last, stop = want
        check(0 < s <= last < stop < 8 * len(m),
              "%s: 0 < start <= last < stop < 8 x length" % what)
    print("offsets: %d members agree with the walker (%d also in 1-byte "
          "pieces)" % (len(corpus), one_byte))


class BitWriter:
    def __init__(self):
        self.acc, self.n = 0, 0

    def put(self, value, nbits):
        self.acc |= value << self.n
        self.n += nbits

    def align(self):
        self.n = (self.n + 7) & ~7

    def bytes(self):
        return self.acc.to_bytes(self.n // 8, "little")


def splice(members):
    """One member from several by their offsets: each one's blocks, the
    final flag cleared on all but the last, each closed by an empty
    stored block so that the next begins on a byte."""
    w = BitWriter()
    w.put(int.from_bytes(b"\x1f\x8b\x08\0\0\0\0\0\0\xff", "little"), 80)
    crc, length = 0, 0
    for k, (m, (start, last, stop), plain) in enumerate(members):
        v = int.from_bytes(m, "little")
        final = k == len(members) - 1
        if not final:
            v &= ~(1 << last)
        w.put((v >> start) & ((1 << (stop - start)) - 1), stop - start)
        if not final:
            w.put(0, 3)
            w.align()
            w.put(0xFFFF0000, 32)
        crc = zlib.crc32(plain, crc)
        length += len(plain)
    w.align()
    return w.bytes() + struct.pack("<II", crc, length & 0xFFFFFFFF)


def splicing(rng):
    pool = {}
    tries = 0
    while len(pool) < 8 and tries < 2000:
        tries += 1
        data = text(rng, rng.randrange(3000))
        plan = [(rng.randrange(500), rng.choice(FLUSHES))
                for _ in range(rng.randrange(4))]
        m, bits = layer_deflate(data, rng.randint(0, 9), 8, plan, 65536)
        pool.setdefault(bits[2] & 7, []).append((m, bits, data))
    check(len(pool) == 8, "members for every residual: %r" % sorted(pool))
    n = 0
    for residual in sorted(pool):
        for count in range(1, 5):
            first = pool[residual][0]
            rest = [rng.choice(pool[rng.choice(sorted(pool))])
                    for _ in range(count - 1)]
            # The residual's member is the one closed by a stored block
            # unless it is alone.
            ms = [first] + rest
            got = splice(ms)
            want = b"".join(d for _, _, d in ms)
            try:
                back = zlib.decompress(got, 31)
            except zlib.error as e:
                back = str(e)
            check(back == want, "splice of %d, residual %d" %
                  (count, residual))
            n += 1
    print("splicing: %d spliced members inflate to the concatenation" % n)


def main():
    global QGZBITS
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    QGZBITS = sys.argv[1]
    rng = random.Random(4111)
    corpus = []
    tmp = tempfile.mkdtemp(prefix="qgz-oracle-")
    try:
        differential(rng, corpus)
        gnu_gzip(rng, corpus, tmp)
        python_members(rng, corpus)
        offsets(corpus)
        splicing(rng)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failed:
        sys.stderr.write("%d checks failed\n" % len(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
