# A program on a terminal of fixed size through tmux with a private server:
# keys in, the screen's text out, waits that poll the screen, and the
# program's exit status. Shared by the terminal tests; not a test itself.
import itertools
import os
import shlex
import shutil
import subprocess
import tempfile
import time

_seq = itertools.count()


class Tmux:
    def __init__(self, argv, cols, lines, env=None):
        self.name = "qt%d-%d" % (os.getpid(), next(_seq))
        self.dir = tempfile.mkdtemp(prefix="tmux-term-")
        os.chmod(self.dir, 0o755)
        self.status_file = os.path.join(self.dir, "status")
        self.env = dict(env if env is not None else os.environ)
        # An empty home: no personal editrc or tmux configuration.
        self.env["HOME"] = self.dir
        self.env.pop("TMUX", None)
        # The server's socket (in a tmux-UID folder) there too, not in
        # /tmp, where the folder would outlive the server.
        self.env["TMUX_TMPDIR"] = self.dir
        cmd = "%s; echo $? > %s" % (" ".join(shlex.quote(a) for a in argv),
                                    shlex.quote(self.status_file))
        self._tmux("new-session", "-d", "-x", str(cols), "-y", str(lines),
                   cmd)

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.name, "-f", "/dev/null"]
                              + list(args), env=self.env,
                              capture_output=True, text=True, timeout=60)

    def screen(self):
        """The visible rows, trailing blanks removed."""
        p = self._tmux("capture-pane", "-p")
        rows = p.stdout.split("\n")
        if rows and rows[-1] == "":
            rows.pop()	# the end of the last row
        return [ln.rstrip() for ln in rows]

    def text(self):
        return "\n".join(self.screen())

    def wait(self, pred, tmo=30):
        """Polls the screen until pred(rows) holds; the rows, or None."""
        end = time.monotonic() + tmo
        while True:
            rows = self.screen()
            if pred(rows):
                return rows
            if time.monotonic() > end:
                return None
            time.sleep(0.05)

    def wait_text(self, s, tmo=30):
        return self.wait(lambda rows: s in "\n".join(rows), tmo)

    def keys(self, *keys):
        self._tmux("send-keys", *keys)

    def literal(self, s):
        self._tmux("send-keys", "-l", s)

    def resize(self, cols, lines):
        self._tmux("resize-window", "-x", str(cols), "-y", str(lines))

    def exit_status(self, tmo=30):
        """The program's exit status once it has ended, or None."""
        end = time.monotonic() + tmo
        while time.monotonic() < end:
            try:
                with open(self.status_file) as f:
                    s = f.read().strip()
                if s:
                    return int(s)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        return None

    def close(self):
        self._tmux("kill-server")
        shutil.rmtree(self.dir, ignore_errors=True)
