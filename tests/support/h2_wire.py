#!/usr/bin/python3
# HTTP/2 frames by hand for tests: raw frames built with hyperframe, header
# blocks with hpack, and a reader that splits what a server sends back into
# frames. Debian installs both modules for /usr/bin/python3 only.
import socket
import struct

import hpack
from hyperframe import frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

END_STREAM = "END_STREAM"
END_HEADERS = "END_HEADERS"


def settings(ack=False, **values):
    f = hf.SettingsFrame(0)
    if ack:
        f.flags.add("ACK")
    for k, v in values.items():
        f.settings[getattr(hf.SettingsFrame, k.upper())] = v
    return f.serialize()


def headers(stream, block, flags=(END_HEADERS,)):
    f = hf.HeadersFrame(stream)
    f.data = block
    for fl in flags:
        f.flags.add(fl)
    return f.serialize()


def continuation(stream, block, end=True):
    f = hf.ContinuationFrame(stream)
    f.data = block
    if end:
        f.flags.add(END_HEADERS)
    return f.serialize()


def data(stream, payload, end=False):
    f = hf.DataFrame(stream)
    f.data = payload
    if end:
        f.flags.add(END_STREAM)
    return f.serialize()


def rst(stream, code):
    f = hf.RstStreamFrame(stream)
    f.error_code = code
    return f.serialize()


def raw(ftype, flags, stream, payload):
    """A frame of any type, flags and length."""
    return (struct.pack(">I", len(payload))[1:] +
            bytes([ftype, flags]) + struct.pack(">I", stream) + payload)


def request(enc, path, method="GET", extra=()):
    return enc.encode([(":method", method), (":scheme", "http"),
                       (":path", path), (":authority", "localhost")] +
                      list(extra))


class Conn:
    """A client connection: frames out, frames in (one at a time)."""

    def __init__(self, port, pre=b"", tmo=30.0):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=tmo)
        self.buf = b""
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        if pre is not None:
            self.s.sendall(pre + PREFACE)

    def send(self, *frames):
        self.s.sendall(b"".join(frames))

    def frame(self):
        """The next frame, or None at the end of the connection."""
        while True:
            if len(self.buf) >= 9:
                f, n = hf.Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) >= 9 + n:
                    f.parse_body(memoryview(self.buf[9:9 + n]))
                    self.buf = self.buf[9 + n:]
                    return f
            b = self.s.recv(65536)
            if not b:
                return None
            self.buf += b

    def until(self, pred):
        """Frames up to and including the first for which pred holds."""
        seen = []
        while True:
            f = self.frame()
            if f is None:
                return seen
            seen.append(f)
            if pred(f):
                return seen

    def response(self, stream):
        """Headers and body of a stream, answering SETTINGS as it goes."""
        hdrs, body = [], b""
        while True:
            f = self.frame()
            if f is None:
                raise EOFError("connection ended before stream %d" % stream)
            if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
                self.send(settings(ack=True))
            if f.stream_id != stream:
                continue
            if isinstance(f, hf.HeadersFrame):
                hdrs += self.dec.decode(f.data)
            elif isinstance(f, hf.DataFrame):
                body += f.data
            elif isinstance(f, hf.RstStreamFrame):
                raise RuntimeError("stream %d reset: %d" %
                                   (stream, f.error_code))
            if "END_STREAM" in f.flags:
                return hdrs, body

    def close(self):
        self.s.close()
