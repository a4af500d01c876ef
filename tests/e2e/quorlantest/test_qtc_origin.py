"""A driver client against python3's http.server: the request it sends is
one the standard library parses, and the response it reads (status,
length, body) is the file the server sent."""

import os
import subprocess
import tempfile

import e2e_util as u

SCRIPT = """qtest "a driver client fetches a file from python's http.server"
client c1 -connect ${origin} {
	txreq -url /file.txt -hdr "Accept: text/plain"
	rxresp
	expect resp.status == 200
	expect resp.reason == OK
	expect resp.http.content-length == %(len)d
	expect resp.bodylen == %(len)d
	expect resp.body ~ "^line 0 of the file\\n"
	write_body %(got)s
} -run
# http.server ends each connection after its response.
client c1 {
	txreq -url /missing
	rxresp
	expect resp.status == 404
} -run
"""


def main():
    build = os.environ["QUORLAN_BINARY_DIR"]
    driver = os.path.join(build, "bin", "quorlantest", "quorlantest")
    with tempfile.TemporaryDirectory() as root:
        body = "".join("line %d of the file\n" % i for i in range(500))
        with open(os.path.join(root, "file.txt"), "w") as f:
            f.write(body)
        got = os.path.join(root, "got.txt")
        script = os.path.join(root, "origin.qtc")
        with open(script, "w") as f:
            f.write(SCRIPT % {"len": len(body), "got": got})
        origin = u.Origin(root)
        try:
            env = dict(os.environ, TMPDIR=root)
            p = subprocess.run(
                [driver, "-v", "-t", "60", "-D",
                 "origin=127.0.0.1:%d" % origin.port, script],
                env=env, capture_output=True, text=True, timeout=120)
        finally:
            origin.stop()
        assert p.returncode == 0, p.stdout + p.stderr
        assert "TEST %s passed" % script in p.stdout, p.stdout
        with open(got) as f:
            assert f.read() == body
        method, path, headers = origin.seen[0]
        assert (method, path) == ("GET", "/file.txt"), origin.seen
        assert headers["Host"] == "127.0.0.1", headers
        assert headers["User-Agent"] == "c1", headers
        assert headers["Accept"] == "text/plain", headers
        assert [s[1] for s in origin.seen] == ["/file.txt", "/missing"]
    print("ok")


if __name__ == "__main__":
    main()
