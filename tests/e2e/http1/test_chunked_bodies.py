#!/usr/bin/env python3
# Bodies in 1-byte chunks through the daemon: a client's upload, passed as
# it comes (the built-in program) or read whole first (std.cache_req_body),
# and an origin's answer. Each must arrive whole and byte for byte, with a
# request pipelined behind the upload still answered, and be moved in
# pieces of what has arrived, not one per chunk: the body reader's calls
# (its QfpAcct record) and the chunks the far side gets stay below a
# sixteenth of the chunks sent. That bound holds however the bytes come:
# every look at the socket takes at least a whole segment of them.
import os
import random
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

N = 256 << 10
BOUND = N // 16
BODY = random.Random(87).randbytes(N)
ONE_BY_ONE = b"".join(b"1\r\n" + BODY[i:i + 1] + b"\r\n" for i in range(N))
CHUNKED = ONE_BY_ONE + b"0\r\n\r\n"

CACHED = """qcl 4.0;
import std;
backend default {
	.host = "127.0.0.1";
	.port = "%d";
}
sub qcl_recv {
	if (req.method == "POST" && !std.cache_req_body(1MB)) {
		return (synth(413));
	}
	return (pass);
}
"""


class Origin(u.RawOrigin):
    """RawOrigin that answers /down with BODY in 1-byte chunks."""

    def __init__(self):
        super().__init__()
        self.answers["/down"] = (b"HTTP/1.1 200 OK\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n" +
                                 CHUNKED)
        for p in ("/up", "/after"):
            self.answers[p] = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def reader_calls(d, name, nbytes):
    """The calls of the body reader `name` that produced nbytes, from its
    QfpAcct record, once it is logged."""
    end = time.monotonic() + 120
    while True:
        for t in qd.log_texts(d, "QfpAcct"):
            f = t.split()
            if f[0] == name and int(f[2]) == nbytes:
                return int(f[1])
        if time.monotonic() > end:
            return None
        time.sleep(0.1)


def upload(what, addr, port, d, origin, cached):
    s = socket.create_connection((addr, port), timeout=300)
    f = s.makefile("rb")
    try:
        s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" + CHUNKED +
                  b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n")
        u.check_eq(what + ": upload answered", u.read_response(f)[:2],
                   (200, b"ok"))
        u.check_eq(what + ": pipelined GET answered", u.read_response(f)[:2],
                   (200, b"ok"))
    finally:
        f.close()
        s.close()
    seen = origin.requests("/up")
    u.check_eq(what + ": uploads at the origin", len(seen), 1)
    if not seen:
        return
    got = seen[0]["body"]
    u.check(got[:N] == BODY, what + ": body byte for byte at the origin")
    if cached:
        # Read whole first: sent with its length and the record in a
        # header.
        u.check_eq(what + ": nothing behind the body", len(got), N)
    else:
        # The daemon's defence record rides in the last chunk.
        u.check_eq(what + ": the record behind the body",
                   got[N:N + 15], b"X-HRS-defense: ")
        u.check(seen[0]["chunks"] <= BOUND, what + ": %d chunks at the "
                "origin, at most %d" % (seen[0]["chunks"], BOUND))
    u.check_eq(what + ": the GET behind it at the origin",
               len(origin.requests("/after")), 1)
    calls = reader_calls(d, "Q1F_CHUNKED", N)
    u.check(calls is not None and calls <= BOUND,
            what + ": %s calls of the body reader, at most %d" %
            (calls, BOUND))


def download(addr, port, d):
    what = "1-byte chunks of an answer"
    s = socket.create_connection((addr, port), timeout=300)
    f = s.makefile("rb")
    try:
        s.sendall(b"GET /down HTTP/1.1\r\nHost: x\r\n\r\n")
        status, body, chunks = u.read_response(f)
    finally:
        f.close()
        s.close()
    u.check_eq(what + ": status", status, 200)
    u.check(body == BODY, what + ": body byte for byte at the client "
            "(%d bytes)" % len(body))
    u.check(chunks <= BOUND, what + ": %d chunks at the client, at most %d"
            % (chunks, BOUND))
    calls = reader_calls(d, "Q1F_CHUNKED", N)
    u.check(calls is not None and calls <= BOUND,
            what + ": %s calls of the body reader, at most %d" %
            (calls, BOUND))


def main():
    mask = ["-p", "qsl_mask=+QfpAcct"]
    origin = Origin()
    try:
        addr, port, d = qd.launch(mask, b_arg="127.0.0.1:%d" % origin.port)
        try:
            upload("passed", addr, port, d, origin, False)
            download(addr, port, d)
        finally:
            qd.stop(d)
        origin.seen.clear()
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            addr, port, d = qd.launch_qcl(tmp, CACHED % origin.port,
                                          extra=mask)
            try:
                upload("std.cache_req_body", addr, port, d, origin, True)
            finally:
                qd.stop(d)
    finally:
        origin.stop()
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
