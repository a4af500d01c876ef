#!/usr/bin/env python3
"""What the qtc module's answers must be, from Python's own libraries.

  qtc_ref.py typesize   each input line a member string; prints the size
                        ctypes gives a Structure of those members (-1 when
                        a letter names no type)
  qtc_ref.py proxy      each line "v1|v2 src dst sport dport [authority]";
                        prints the header in hex
  qtc_ref.py barrier close|byte|silent
                        listens on loopback, prints its port, serves one
                        participant: closes the connection, sends one byte
                        and closes, or stays silent until its input ends
"""
import ctypes
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support"))
import proxy_v2  # noqa: E402

CTYPES = {
    "c": ctypes.c_char, "s": ctypes.c_short, "f": ctypes.c_float,
    "i": ctypes.c_int, "u": ctypes.c_uint, "d": ctypes.c_double,
    "j": ctypes.c_int64, "l": ctypes.c_long, "o": ctypes.c_int64,
    "p": ctypes.c_void_p, "z": ctypes.c_size_t,
}


def typesize(s):
    if not s or any(c not in CTYPES for c in s):
        return -1

    class S(ctypes.Structure):
        _fields_ = [("m%d" % i, CTYPES[c]) for i, c in enumerate(s)]
    return ctypes.sizeof(S)


def barrier(mode):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    print(ls.getsockname()[1], flush=True)
    c, _ = ls.accept()
    if mode == "byte":
        c.sendall(b"x")
    elif mode == "silent":
        sys.stdin.read()
    c.close()
    ls.close()


def main():
    if sys.argv[1] == "typesize":
        for line in sys.stdin:
            print(typesize(line.rstrip("\n")))
    elif sys.argv[1] == "proxy":
        for line in sys.stdin:
            f = line.split()
            if f[0] == "v1":
                h = proxy_v2.v1(f[1], f[2], int(f[3]), int(f[4]))
            else:
                t = b""
                if len(f) > 5:
                    t = proxy_v2.tlv(proxy_v2.AUTHORITY, f[5].encode())
                h = proxy_v2.v2(f[1], f[2], int(f[3]), int(f[4]),
                                crc=False, tlvs=t)
            print(h.hex())
    elif sys.argv[1] == "barrier":
        barrier(sys.argv[2])


if __name__ == "__main__":
    main()
