"""PROXY protocol headers written by Python, apart from this system's own
encoder: version 1 lines and version 2 headers with TLVs, the CRC-32C
checksum TLV and the SSL TLV with its sub-TLVs."""
import ipaddress
import struct

SIG = b"\r\n\r\n\x00\r\nQUIT\n"

# TLV types.
ALPN = 0x01
AUTHORITY = 0x02
CRC32C = 0x03
SSL = 0x20
SSL_VERSION = 0x21
SSL_CN = 0x22
SSL_CIPHER = 0x23
SSL_SIG_ALG = 0x24
SSL_KEY_ALG = 0x25


def crc32c(b):
    c = 0xFFFFFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    return c ^ 0xFFFFFFFF


def tlv(typ, value):
    """One TLV: type byte, big-endian 16-bit length, value."""
    return struct.pack(">BH", typ, len(value)) + value


def ssl_tlv(client, verify, subs=()):
    """The SSL TLV: client byte, big-endian verify result, sub-TLVs given
    as (type, value) pairs."""
    return tlv(SSL, struct.pack(">BI", client, verify) +
               b"".join(tlv(t, v) for t, v in subs))


def v1(src, dst, sport, dport):
    """A version 1 line for TCP4 or TCP6 by the addresses' family."""
    fam = "TCP6" if ipaddress.ip_address(src).version == 6 else "TCP4"
    return ("PROXY %s %s %s %d %d\r\n"
            % (fam, src, dst, sport, dport)).encode()


def v2(src, dst, sport, dport, crc=True, flip=False, tlvs=b""):
    """A version 2 PROXY header for TCP over IPv4 or IPv6: the TLV bytes
    given, then a checksum TLV when asked (flip: one bit of the source
    address changed after the checksum is made)."""
    a, b = ipaddress.ip_address(src), ipaddress.ip_address(dst)
    fam = b"\x21" if a.version == 6 else b"\x11"
    body = a.packed + b.packed + struct.pack(">HH", sport, dport) + tlvs
    if crc:
        body += b"\x03\x00\x04\x00\x00\x00\x00"
    h = SIG + b"\x21" + fam + struct.pack(">H", len(body)) + body
    if crc:
        h = h[:-4] + struct.pack(">I", crc32c(h))
    if flip:
        h = h[:17] + bytes([h[17] ^ 0x40]) + h[18:]
    return h
