# Run as the jail's user by test_mgt_fork_memory.py, not a test itself:
# what that user can take from the processes a manager forks.  Given the
# pid of the process that starts the manager, it watches the children of
# that process's children (the manager's, once it has daemonised), stops
# each new one the moment it may signal it (SIGSTOP: its ids are this
# user's), reads /proc/PID/environ and /proc/PID/mem over every readable
# mapping but the compiled programs' (which carry their source by
# design), lets it go on (SIGCONT), and prints one line of JSON per
# reading (one refused is tried a few times more).  The texts looked for come on standard input, one JSON
# object: {"secrets": [hex], "marks": [text]}; it ends when the file
# "stop" named on its command line exists.
import json
import os
import signal
import sys

# Larger mappings than this are the sanitizers' shadow and metadata
# regions, terabytes reserved: nothing of the daemon's own lies there.
HUGE = 4 << 30
PIECE = 4 << 20
OVERLAP = 512


def children(pid):
    out = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                out.extend(int(x) for x in f.read().split())
        except OSError:
            pass
    return out


def mappings(pid):
    """The readable mappings of pid, less the compiled programs'."""
    out = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            path = parts[5].strip() if len(parts) > 5 else ""
            if "r" not in parts[1] or path in ("[vvar]", "[vsyscall]"):
                continue
            if path.endswith("/qgc.so"):
                continue
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            if hi - lo <= HUGE:
                out.append((lo, hi))
    return out


def secret_run(mem, secret, n=16):
    """Whether mem holds a run of n bytes of secret: any such run holds
    one of its 8-byte blocks that start at a multiple of 8 whole."""
    for o in range(0, len(secret) - 7, 8):
        blk = secret[o:o + 8]
        p = mem.find(blk)
        while p >= 0:
            left = 0
            while (left < o and p - left > 0 and
                   mem[p - left - 1] == secret[o - left - 1]):
                left += 1
            right = 0
            while (o + 8 + right < len(secret) and
                   p + 8 + right < len(mem) and
                   mem[p + 8 + right] == secret[o + 8 + right]):
                right += 1
            if left + 8 + right >= n:
                return True
            p = mem.find(blk, p + 1)
    return False


def take(pid):
    found = {"pid": pid, "environ": None, "mem": None, "secret": False,
             "marks": []}
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            found["cmd"] = f.read().split(b"\0")[0].decode("latin-1")
    except OSError:
        found["cmd"] = "?"
    texts = []
    found["environ_marks"] = []
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            texts.append(f.read())
        found["environ"] = "read"
        found["environ_text"] = True
    except OSError as e:
        found["environ"] = e.strerror
    try:
        maps = mappings(pid)
        fd = os.open("/proc/%d/mem" % pid, os.O_RDONLY)
        found["mem"] = "read"
        try:
            for lo, hi in maps:
                tail = b""
                for a in range(lo, hi, PIECE):
                    try:
                        b = os.pread(fd, min(PIECE, hi - a), a)
                    except OSError:
                        b = b""
                    texts.append(tail + b)
                    tail = b[-OVERLAP:]
        finally:
            os.close(fd)
    except OSError as e:
        if found["mem"] is None:
            found["mem"] = e.strerror
    return found, texts


def judge(found, texts, secrets, marks):
    if found.pop("environ_text", False):
        found["environ_marks"] = [m for m in marks if m.encode() in texts[0]]
    for t in texts:
        for s in secrets:
            if not found["secret"] and secret_run(t, s):
                found["secret"] = True
        for m in marks:
            if m.encode() in t and m not in found["marks"]:
                found["marks"].append(m)
    return found


def main():
    top, stop = int(sys.argv[1]), sys.argv[2]
    want = json.loads(sys.stdin.readline())
    secrets = [bytes.fromhex(s) for s in want["secrets"]]
    marks = want["marks"]
    print(json.dumps({"ready": os.getpid()}), flush=True)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    done, pending, tries = set(), set(), {}
    # The manager outlives the process that started it (it daemonises):
    # once seen it stays watched.
    tops = {top}
    while not os.path.exists(stop):
        for p in list(tops):
            for c in children(p):
                if p == top:
                    tops.add(c)
                if c not in done:
                    pending.add(c)
        for c in sorted(pending):
            try:
                os.kill(c, signal.SIGSTOP)
            except ProcessLookupError:
                pending.discard(c)
                done.add(c)
                continue
            except PermissionError:
                # Still root's: it may drop to this user later.
                continue
            try:
                found, texts = take(c)
            finally:
                try:
                    os.kill(c, signal.SIGCONT)
                except OSError:
                    pass
            # Judged aside, so that the watch goes on at once.
            if os.fork() == 0:
                line = json.dumps(judge(found, texts, secrets, marks))
                os.write(1, (line + "\n").encode())
                os._exit(0)
            texts = None
            # Refused: perhaps caught between its change of ids and
            # becoming dumpable (the worker); looked at a few times more.
            tries[c] = tries.get(c, 0) + 1
            if found["mem"] == "read" or tries[c] >= 20:
                pending.discard(c)
                done.add(c)
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
    reap()


def reap():
    while True:
        try:
            if os.waitpid(-1, 0)[0] <= 0:
                break
        except ChildProcessError:
            break


if __name__ == "__main__":
    main()
