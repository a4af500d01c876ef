# Objects received while they are still being fetched: sixteen clients in
# groups of four ask for fresh streamed objects of several sizes at once,
# so that one client's request starts the fetch and the others stream the
# busy object as it finishes, then each asks again for a finished one. Every
# body must be whole and right. Under ThreadSanitizer any report from the
# daemon fails this test (tests/support/sanitizer_reports.py).
import http.client
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "lib"))

import qd  # noqa: E402
import e2e_util as u  # noqa: E402

ALPHA = b"abcdefghijklmnopqrstuvwxyz\n"
CLIENTS = 16
GROUP = 4
ROUNDS = 6
# Around the fetch's 4 KiB pieces, and larger than a socket buffer.
SIZES = [1, 4095, 4096, 4097, 65537, 300001]


def alpha(n):
    return (ALPHA * (n // len(ALPHA) + 1))[:n]


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    return r.status, r.read()


def stress(addr, port):
    bad = []
    lock = threading.Lock()
    start = [threading.Barrier(CLIENTS) for _ in range(ROUNDS)]

    def client(i):
        conn = http.client.HTTPConnection(addr, port, timeout=120)
        try:
            for r in range(ROUNDS):
                n = SIZES[(i // GROUP + r) % len(SIZES)]
                path = "/slow/%d?r%d-g%d" % (n, r, i // GROUP)
                start[r].wait(timeout=120)
                for what in ("streamed", "finished"):
                    st, body = get(conn, path)
                    if st != 200 or body != alpha(n):
                        with lock:
                            bad.append((i, r, what, st, len(body)))
        except (OSError, threading.BrokenBarrierError) as e:
            with lock:
                bad.append((i, repr(e)))
            for b in start:
                b.abort()
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(i,))
               for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    u.check_eq("clients with a wrong body", bad, [])


def main():
    addr, port, d = qd.launch()
    try:
        stress(addr, port)
    finally:
        qd.stop(d)
    return u.finish()


if __name__ == "__main__":
    sys.exit(main())
