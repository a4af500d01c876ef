#!/usr/bin/python3
# The operator's upload limit over HTTP/2 (python3-h2 as the client), with
# and without content-length, with the program and sizes of the HTTP/1
# rows: a body over the limit gets the program's 413 on its stream, never
# a RST_STREAM REFUSED_STREAM, never reaches the origin, and the connection
# goes on (a GET on it after the 413 is answered); a body within the limit
# reaches the origin byte for byte. A body that stops coming is still reset,
# with CANCEL: its task had begun to take it.
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "http1"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import qd  # noqa: E402
import e2e_util as u  # noqa: E402
from test_body_limit import BODY, PROGRAM, Origin, at_origin, cases  # noqa

TMO = 120


class Client:
    """One HTTP/2 connection by prior knowledge, flow control kept by h2."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TMO)
        self.c = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8"))
        self.c.initiate_connection()
        self.flush()

    def flush(self):
        out = self.c.data_to_send()
        if out:
            self.s.sendall(out)

    def exchange(self, sid, path, body, with_length, method="POST"):
        """Sends a request, its body as the windows allow, and reads until
        its stream ends or is reset: (status, answer body, reset code or
        None, whether the whole body went out)."""
        hdrs = [(":method", method), (":scheme", "http"),
                (":path", path), (":authority", "localhost")]
        if with_length:
            hdrs.append(("content-length", str(len(body))))
        self.c.send_headers(sid, hdrs, end_stream=not body)
        sent, done = 0, not body
        status, answer, reset = None, b"", None
        while True:
            while not done:
                try:
                    n = min(self.c.local_flow_control_window(sid),
                            self.c.max_outbound_frame_size,
                            len(body) - sent)
                    if n <= 0:
                        break
                    end = sent + n == len(body)
                    self.c.send_data(sid, body[sent:sent + n],
                                     end_stream=end)
                except h2.exceptions.StreamClosedError:
                    break
                sent += n
                done = end
            self.flush()
            data = self.s.recv(65536)
            if not data:
                return status, answer, "connection closed", done
            for ev in self.c.receive_data(data):
                if getattr(ev, "stream_id", None) != sid:
                    continue
                if isinstance(ev, h2.events.ResponseReceived):
                    status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    answer += ev.data
                    self.c.acknowledge_received_data(
                        ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamReset):
                    reset = ev.error_code
                elif isinstance(ev, h2.events.StreamEnded):
                    self.flush()
                    return status, answer, None, done
            self.flush()
            if reset is not None:
                return status, answer, reset, done

    def close(self):
        self.s.close()


def get_after(c, what, path):
    """A GET on stream 3 of the connection, answered."""
    st2, body2, reset2, _ = c.exchange(3, "/after" + path, b"", False, "GET")
    u.check(st2 == 200 and body2 == b"ok",
            "%s: a GET after it on the connection, got %r %r %r" %
            (what, st2, body2, reset2))


def one_row(port, origin, what, path, n, limit, with_length):
    c = Client(port)
    try:
        status, _, reset, _ = c.exchange(1, path, BODY[:n], with_length)
        if n > limit:
            u.check(status == 413 and reset is None,
                    "%s: 413 on the stream, got %r, reset %r" %
                    (what, status, reset))
            # The connection goes on after the refusal.
            get_after(c, what, path)
        else:
            u.check(status == 200 and reset is None,
                    "%s: 200, got %r, reset %r" % (what, status, reset))
    finally:
        c.close()
    at_origin(origin, what, path, n, n > limit)


def goes_on_row(port, origin, with_length):
    """A 200 KB upload over the 1 KB limit, sent as the windows allow and
    on after the 413, as a client does that was not told to stop: it is
    told to (RST_STREAM NO_ERROR, which a client reads as "stop sending,
    the answer stands") or given the windows to send the rest, never left
    waiting on a shut window; and a GET on the same connection 8 s later
    (past timeout_idle and h2_window_timeout; PINGs keep it from being
    idle meanwhile) is answered."""
    what = "a 200 KB upload over 1 KB, %s, then a GET 8 s later" % (
        "content-length" if with_length else "no content-length")
    path = "/l1k/goes-on/%d" % with_length
    body = BODY[:200000]
    c = Client(port)
    hdrs = [(":method", "POST"), (":scheme", "http"), (":path", path),
            (":authority", "localhost")]
    if with_length:
        hdrs.append(("content-length", str(len(body))))
    c.c.send_headers(1, hdrs)
    sent, status, reset, closed, ended = 0, None, None, False, False
    s = c.s
    s.settimeout(0.2)
    t413 = None
    next_ping = 0.0
    end = time.monotonic() + TMO
    try:
        while not closed:
            now = time.monotonic()
            if t413 is not None and now - t413 >= 8 or now > end:
                break
            while sent < len(body) and reset is None:
                n = min(c.c.local_flow_control_window(1),
                        c.c.max_outbound_frame_size, len(body) - sent)
                if n <= 0:
                    break
                c.c.send_data(1, body[sent:sent + n],
                              end_stream=sent + n == len(body))
                sent += n
            if t413 is not None and now >= next_ping:
                c.c.ping(b"keepaliv")
                next_ping = now + 1
            c.flush()
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                closed = True
                break
            for ev in c.c.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.StreamEnded):
                    ended = True
                    if t413 is None:
                        t413 = time.monotonic()
                elif isinstance(ev, h2.events.StreamReset):
                    reset = ev.error_code
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    closed = True
                elif isinstance(ev, h2.events.DataReceived):
                    c.c.acknowledge_received_data(
                        ev.flow_controlled_length, ev.stream_id)
        u.check(status == 413 and ended, "%s: 413 on the stream, got %r" %
                (what, status))
        u.check(sent == len(body) or reset == 0,
                "%s: the client sent the body whole or was told to stop, "
                "sent %d of %d, reset %r" % (what, sent, len(body), reset))
        u.check(not closed, what + ": the connection still open")
        if not closed:
            s.settimeout(TMO)
            get_after(c, what, path)
    finally:
        c.close()
    at_origin(origin, what, path, len(body), True)


def stalled_row(d, port, origin):
    """A body that stops coming is no refusal by the program: the stream
    that failed its read is reset with CANCEL (its task had begun to take
    it, so not REFUSED_STREAM), and nothing of it reaches the origin."""
    what = "a body that stops under the limit"
    path = "/l100k/stalled"
    qd.cli(d, "param.set timeout_idle 1")
    c = Client(port)
    try:
        c.c.send_headers(1, [(":method", "POST"), (":scheme", "http"),
                             (":path", path), (":authority", "localhost")])
        c.c.send_data(1, BODY[:10])
        c.flush()
        status, reset = None, None
        while reset is None:
            data = c.s.recv(65536)
            if not data:
                break
            for ev in c.c.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.StreamReset):
                    reset = ev.error_code
            c.flush()
        u.check(status is None and reset == 8, "%s: no answer and "
                "CANCEL, got %r, reset %r" % (what, status, reset))
    finally:
        c.close()
    at_origin(origin, what, path, 10, True)


def main():
    origin = Origin()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            _, port, d = qd.launch_qcl(tmp, PROGRAM % origin.port,
                                       extra=["-p", "feature=+http2"])
            try:
                for k, (name, limit, n) in enumerate(cases()):
                    for with_length in (True, False):
                        what = "%s limit %d, %d bytes, %s" % (
                            name, limit, n, "content-length"
                            if with_length else "no content-length")
                        one_row(port, origin, what, "/%s/%d/%d" % (
                            name, k, with_length), n, limit, with_length)
                for with_length in (True, False):
                    goes_on_row(port, origin, with_length)
                stalled_row(d, port, origin)
            finally:
                qd.stop(d)
    finally:
        origin.stop()
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
