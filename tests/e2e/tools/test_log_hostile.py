#!/usr/bin/env python3
# Root's log tools on segments the worker's user writes: crafted "Log" rings
# (a zero word, records and batches longer than the ring, a wrap marker at
# its start, offsets out of it, a file shorter than its index line, a file
# truncated while a tool reads it, record and batch lengths rewritten while
# a tool reads them), an index that never ends or runs past any instance's
# lines, and counter names, segment file names and CLI answers carrying
# terminal escapes.  Each tool must end with a message that names the
# segment and a plain exit status: no assertion, no signal, no read past
# the ring, no raw escape on a terminal; SIGTERM ends the log tools with
# a status of its own, wherever it finds them.
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import e2e_util  # noqa: E402
from e2e_util import wait_for  # noqa: E402

BLD = os.environ["QUORLAN_BINARY_DIR"]
LOG = os.path.join(BLD, "bin", "quorlanlog", "quorlanlog")
NCSA = os.path.join(BLD, "bin", "quorlanncsa", "quorlanncsa")
STAT = os.path.join(BLD, "bin", "quorlanstat", "quorlanstat")
ADM = os.path.join(BLD, "bin", "quorlanadm", "quorlanadm")
TIMEOUT = 120

SEGSIZE = 256                   # words a segment; the ring holds eight
RING = 8 * SEGSIZE
HEAD = 88
END = 0xfe454545
WRAP = 0xfe575757
LOGFILE = "_.Log.0123456789abcdef"

SLT_HttpGarbage, SLT_ReqURL, SLT_Begin, SLT_End = 8, 14, 74, 75
SLT_Batch = 255
CLIENT = 1 << 62


def check(what, cond, detail=""):
    e2e_util.check(cond, "%s %s" % (what, detail) if detail else what)
    return cond


def record(tag, qxid, text):
    data = text.encode() + b"\0"
    data += b"\0" * (-len(data) % 4)
    words = [(tag << 24) | (1 << 16) | (len(text) + 1),
             qxid & 0xffffffff, qxid >> 32]
    return words + list(struct.unpack("<%dI" % (len(data) // 4), data))


def request(qxid):
    """A whole client request: what a sound ring holds."""
    return (record(SLT_Begin, qxid | CLIENT, "req 1000 rxreq") +
            record(SLT_ReqURL, qxid | CLIENT, "/x") +
            record(SLT_End, qxid | CLIENT, ""))


def ring_of_requests(n):
    """n requests back to back, with the segment numbers and offsets the
    writer leaves once it has written them."""
    words, starts = [], []
    for i in range(n):
        starts.append(len(words))
        words += request(100 + i)
    offsets, seg = [0] + [-1] * 7, 0
    for at in starts:
        while at >= (seg + 1) * SEGSIZE:
            seg += 1
            offsets[seg] = at
    return ring_bytes(words, 0xfffffff8 + seg, offsets)


def ring_bytes(words, segn=0xfffffff8, offsets=None):
    if offsets is None:
        offsets = [0] + [-1] * 7
    ring = list(words) + [END]
    ring += [0] * (RING - len(ring))
    assert len(ring) == RING
    return (b"QSLHEAD2" + struct.pack("<qII8q", SEGSIZE, segn, 0, *offsets) +
            struct.pack("<%dI" % RING, *ring))


# The rings the worker's user can leave: what each holds, and what the
# message must say beside the segment's path.
BAD_RINGS = [
    ("zero word", ring_bytes(request(7) + [0]), "zero word"),
    ("record past the ring",
     ring_bytes([(SLT_ReqURL << 24) | (1 << 16) | 0xffff, 7, 0]),
     "past the end of the ring"),
    ("batch past the ring",
     ring_bytes([SLT_Batch << 24, 4 * RING, 0]), "past the end of the ring"),
    ("wrap marker at the start", ring_bytes([WRAP]), "wrap marker"),
    ("offsets negative", ring_bytes(request(7), offsets=[-1] * 8),
     "offset"),
    ("offsets past the ring", ring_bytes(request(7), offsets=[RING + 5] * 8),
     "outside the ring"),
]


class Workdir:
    """An instance's directory as the manager and the worker publish it,
    with a "Log" segment whose bytes the test chooses."""

    def __init__(self, log=None, mgt_extra=""):
        self.path = tempfile.mkdtemp(prefix="qlog-hostile.")
        for d in ("_.qsm_mgt", "_.qsm_child"):
            os.mkdir(os.path.join(self.path, d))
        # The segment reader lists the worker's segments after the
        # manager's, and none when the manager has none.
        self.put("_.qsm_mgt/_.arg", b"hostile\0")
        self.put("_.qsm_mgt/_.index",
                 "# 1 1\n+ _.arg 0 8 Arg -i\n" + mgt_extra)
        if log is not None:
            self.put("_.qsm_child/" + LOGFILE, log)
            self.put("_.qsm_child/_.index", "# 2 2\n+ %s 0 %d Log Log\n" %
                     (LOGFILE, len(log)))

    def at(self, rel):
        return os.path.join(self.path, rel)

    def put(self, rel, data):
        if isinstance(data, str):
            data = data.encode()
        with open(self.at(rel), "wb") as f:
            f.write(data)

    def logpath(self):
        return self.at("_.qsm_child/" + LOGFILE)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def run(argv):
    try:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "", "timed out"
    return (p.returncode, p.stdout.decode("latin-1"),
            p.stderr.decode("latin-1"))


def ended_with_message(what, rc, err, path, words):
    """Exited by itself (no signal), not 0, with one message naming the
    segment file and the fault."""
    check("%s: exits, no signal (rc %s)" % (what, rc),
          rc is not None and rc > 0, err)
    check("%s: no assertion" % what, "Assert" not in err and
          "Wrong turn" not in err, err)
    check("%s: names the segment" % what, path in err, err)
    check("%s: says %r" % (what, words), words in err, err)


def tools(d):
    return [
        ("quorlanlog -d", [LOG, "-n", d, "-d", "-t", "5"]),
        ("quorlanlog -g request", [LOG, "-n", d, "-g", "request", "-t",
                                   "5"]),
        ("quorlanncsa -d", [NCSA, "-n", d, "-d", "-t", "5"]),
    ]


def sparse_ring(wd, batch_words, length, extra=()):
    """A Log file of a ring that one batch fills from its start: the batch's
    header words say length bytes, batch_words are written at its start and
    extra (word offset, words) after it; the rest are holes (zero words)
    that take no disk. The writer's segment is the last, every segment's
    offset the ring's start, as the writer leaves them after the batch."""
    segsize = (3 + length // 4 + 8) // 8 + 1
    ring = 8 * segsize
    head = b"QSLHEAD2" + struct.pack("<qII8q", segsize, 0xffffffff, 0,
                                     *([0] * 8))
    path = wd.logpath()
    with open(path, "wb") as f:
        f.write(head)
        f.write(struct.pack("<3I", SLT_Batch << 24, length, 0))
        f.write(struct.pack("<%dI" % len(batch_words), *batch_words))
        for at, words in extra:
            f.seek(HEAD + 4 * (3 + at))
            f.write(struct.pack("<%dI" % len(words), *words))
        f.seek(HEAD + 4 * (3 + length // 4))
        f.write(struct.pack("<I", END))
        f.truncate(HEAD + 4 * ring)
    wd.put("_.qsm_child/_.index", "# 2 2\n+ %s 0 %d Log Log\n" %
           (LOGFILE, HEAD + 4 * ring))


def measured(argv, stdout=subprocess.DEVNULL, term_after=None):
    """(status or None when it did not end within TIMEOUT, standard error,
    seconds from the start or from SIGTERM when term_after sends it that
    many seconds after the start, peak resident KiB)."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                         stderr=subprocess.PIPE)
    err = []
    t = threading.Thread(target=lambda: err.append(p.stderr.read()),
                         daemon=True)
    t.start()
    t0 = time.monotonic()
    if term_after is not None:
        time.sleep(term_after)
        check("%s: still running when SIGTERM comes" % argv[0],
              p.poll() is None)
        p.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
    timer = threading.Timer(TIMEOUT, p.kill)
    timer.start()
    _, status, ru = os.wait4(p.pid, 0)
    secs = time.monotonic() - t0
    killed = not timer.is_alive()
    timer.cancel()
    p.returncode = os.waitstatus_to_exitcode(status)
    t.join()
    return (None if killed else p.returncode,
            err[0].decode("latin-1") if err else "", secs, ru.ru_maxrss)


# A sanitizer's checks and shadow memory cost the tools some times more.
_SAN = 3 if os.environ.get("QUORLAN_SANITIZE") else 1


def test_huge_batch():
    """One batch of 256 MiB in a ring the worker's user lays out: a Begin,
    then zeros. The tools copied it whole, twice, and wrote a diagnostic
    for each 12 bytes of zeros into a sorted list (still running after
    662 s at 850 MB); a batch holds one transaction's records only, so it
    is refused before it is copied: at once, named, in little memory.
    Then a sound batch of 64 MiB (records of one transaction) printed into
    a pipe nobody reads: SIGTERM 5 s in ends the tool within a second,
    status 143, where it stayed blocked in its write."""
    qxid = 1000 | CLIENT
    begin = record(SLT_Begin, qxid, "req 1 rxreq")
    wd = Workdir(None)
    try:
        sparse_ring(wd, begin, 256 << 20)
        for tool, argv in (("quorlanlog -d", [LOG, "-n", wd.path, "-d"]),
                           ("quorlanncsa -d", [NCSA, "-n", wd.path, "-d"])):
            rc, err, secs, kib = measured(argv)
            print("a 256 MiB batch of zeros: %s: status %s, %.1f s, %d KiB"
                  % (tool, rc, secs, kib))
            ended_with_message("a 256 MiB batch, " + tool, rc, err,
                               wd.logpath(), "batch of 268435456 bytes at "
                               "word 0 holds a zero word at its byte %d" %
                               (4 * len(begin)))
            check("a 256 MiB batch, %s: within 30 s, under 200 MB" % tool,
                  secs < 30 * _SAN and kib < (200 << 10) * _SAN,
                  "%.1f s, %d KiB" % (secs, kib))

        # Records of 65,535 bytes (holes but for their headers), whose
        # payload is printed whole: far more than a pipe holds.
        n = (64 << 20) // 65548
        rec = (SLT_HttpGarbage << 24) | (1 << 16) | 0xffff
        extra = [(len(begin) + 16387 * i, [rec, qxid & 0xffffffff,
                                           qxid >> 32]) for i in range(n)]
        end = record(SLT_End, qxid, "")
        extra.append((len(begin) + 16387 * n, end))
        sparse_ring(wd, begin, 4 * (len(begin) + 16387 * n + len(end)),
                    extra)
        for tool, argv in (("quorlanlog -d", [LOG, "-n", wd.path, "-d"]),):
            r, w = os.pipe()
            try:
                rc, err, secs, kib = measured(argv, stdout=w, term_after=5)
            finally:
                os.close(r)
                os.close(w)
            print("a 64 MiB batch into a pipe nobody reads: %s: status %s, "
                  "%.2f s after SIGTERM" % (tool, rc, secs))
            check("a 64 MiB batch, %s: SIGTERM ends it, status 143" % tool,
                  rc == 128 + signal.SIGTERM, "%s %r" % (rc, err[-300:]))
            check("a 64 MiB batch, %s: within a second of SIGTERM" % tool,
                  secs < 1.0 * _SAN, "%.2f s" % secs)
    finally:
        wd.cleanup()


def test_sound_ring():
    """The crafted layout is one the tools read: the rows below fail for
    the fault they plant, not for the layout."""
    wd = Workdir(ring_bytes(request(7)))
    try:
        rc, out, err = run([LOG, "-n", wd.path, "-d", "-t", "5"])
        check("sound ring: quorlanlog -d exits 0", rc == 0, err)
        check("sound ring: prints the request", "ReqURL         /x" in out,
              out)
        rc, out, err = run([NCSA, "-n", wd.path, "-d", "-t", "5",
                            "-F", "%U"])
        check("sound ring: quorlanncsa -d exits 0", rc == 0, err)
        check("sound ring: quorlanncsa's line", out == "/x\n", repr(out))
    finally:
        wd.cleanup()


def test_bad_rings():
    for name, ring, words in BAD_RINGS:
        wd = Workdir(ring)
        try:
            for tool, argv in tools(wd.path):
                rc, out, err = run(argv)
                ended_with_message("%s, %s" % (name, tool), rc, err,
                                   wd.logpath(), words)
        finally:
            wd.cleanup()


def test_short_file():
    """A Log file shorter than its index line says: never mapped past its
    end, an error rather than a wait for a log that cannot come."""
    wd = Workdir(ring_bytes(request(7)))
    try:
        os.truncate(wd.logpath(), HEAD + 4 * SEGSIZE)
        for tool, argv in tools(wd.path):
            rc, out, err = run(argv)
            ended_with_message("short file, " + tool, rc, err,
                               wd.logpath(), "shorter than the index")
    finally:
        wd.cleanup()


def maps_file(pid, path):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return any(line.rstrip().endswith(path) for line in f)
    except OSError:
        return False


def test_truncated_under_follower():
    """The Log file truncated while quorlanlog follows it: it reports the
    segment and exits, where it died of SIGBUS."""
    # Its end marker lies past the first page: a file cut below it faults
    # at the follower's next look, as one cut to nothing does at once.
    for how in (0, 4096):
        wd = Workdir(ring_of_requests(90))
        p = subprocess.Popen([LOG, "-n", wd.path, "-t", "5"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            wait_for(lambda: maps_file(p.pid, wd.logpath()) or
                     p.poll() is not None, tmo=TIMEOUT)
            check("follower maps the ring", p.poll() is None)
            os.truncate(wd.logpath(), how)
            try:
                _, err = p.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
            ended_with_message("truncated to %d under quorlanlog" % how,
                               p.returncode, err.decode("latin-1"),
                               wd.logpath(), "Log segment")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            wd.cleanup()


# Past the ring, inside the file: a length read again after the cursor
# checked it would print these bytes (or fault further on).
BEYOND = b"BEYOND-THE-RING!"

# Rewrites, in a loop until its standard input closes, the words at the
# given offsets of the file between their two values: what the worker's
# user can do to a ring while root's tool reads it.
FLIPPER = r"""
import mmap, os, struct, sys, threading
path, spec = sys.argv[1], sys.argv[2:]
flips = [(int(spec[i]), int(spec[i + 1]), int(spec[i + 2]))
         for i in range(0, len(spec), 3)]
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()),
                 daemon=True).start()
fd = os.open(path, os.O_RDWR)
m = mmap.mmap(fd, os.fstat(fd).st_size)
print("flipping", flush=True)
while not done.is_set():
    for _ in range(200):
        for at, a, b in flips:
            struct.pack_into("<I", m, at, b)
        for at, a, b in flips:
            struct.pack_into("<I", m, at, a)
"""


def flipping_ring(batch):
    """A full ring of small records whose lengths (or, as one batch, its
    32-bit length) can be rewritten to what reaches past the ring; the file
    goes on past the ring with BEYOND.  Returns the file's bytes and the
    (file offset, sound word, hostile word) list."""
    words, starts = [], []
    # Each record: 3 header words and 1 data word.  Its tag's payload is
    # printed whole, NULs and all: a length read again shows at once.
    while len(words) + 4 + (3 if batch else 0) < RING - 1:
        starts.append(len(words))
        words += record(SLT_HttpGarbage, 100 | CLIENT, "/ab")
    flips = []
    if batch:
        inner = words
        words = [SLT_Batch << 24, 4 * len(inner), 0] + inner
        flips.append((HEAD + 4, 4 * len(inner), 0xfffffff0))
        starts = [0]
    else:
        for at in starts:
            flips.append((HEAD + 4 * at, words[at],
                          (words[at] & ~0xffff) | 0xffff))
    offsets, seg = [0] + [-1] * 7, 0
    for at in starts:
        while at >= (seg + 1) * SEGSIZE:
            seg += 1
            offsets[seg] = at
    # The writer's segment is the last one the records reach.
    seg = max(seg, (len(words) - 1) // SEGSIZE)
    for k in range(1, seg + 1):
        if offsets[k] < 0:
            offsets[k] = offsets[k - 1]
    data = ring_bytes(words, 0xfffffff8 + seg, offsets)
    return data + BEYOND * ((80 << 10) // len(BEYOND)), flips


def test_rewritten_under_reader():
    """Record lengths and a batch's 32-bit length rewritten while
    quorlanlog -d -g raw reads: the tool prints what it checked or names the
    segment, never bytes past the ring, never dies of a signal."""
    # A batch's length is read again right after the cursor's reading: the
    # window is narrow, so it gets more runs.
    for what, batch, runs in (("record lengths", False, 50),
                              ("a batch's length", True, 150)):
        data, flips = flipping_ring(batch)
        wd = Workdir(data)
        spec = [str(x) for f in flips for x in f]
        fl = subprocess.Popen([sys.executable, "-c", FLIPPER, wd.logpath()] +
                              spec, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
        try:
            check("%s: the flipper runs" % what,
                  fl.stdout.readline().strip() == "flipping")
            shown = refused = 0
            for _ in range(runs):
                rc, out, err = run([LOG, "-n", wd.path, "-d", "-g", "raw",
                                    "-t", "5"])
                if not check("%s: no signal, no hang (rc %s)" % (what, rc),
                             rc is not None and rc >= 0, err[-300:]):
                    break
                if not check("%s: nothing from past the ring" % what,
                             "BEYOND" not in out and "BEYOND" not in err,
                             out[:200]):
                    break
                if rc == 0:
                    shown += out.count("HttpGarbage")
                else:
                    refused += 1
                    if not check("%s: a refusal names the segment" % what,
                                 wd.logpath() in err, err[-300:]):
                        break
            check("%s: the ring was read (%d records, %d refusals)" %
                  (what, shown, refused), shown > 0 or refused > 0)
        finally:
            fl.stdin.close()
            fl.wait()
            wd.cleanup()


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].startswith("Z")
    except OSError:
        return True


def test_truncated_under_daemon():
    """quorlanncsa -D, the access logger, with its Log truncated: it ends
    through its exit handlers (the pid file goes with them), not by a
    signal, and tells syslog-less daemons' readers nothing else."""
    wd = Workdir(ring_bytes(request(7)))
    pidfile = wd.at("ncsa.pid")
    rc, out, err = run([NCSA, "-n", wd.path, "-t", "5", "-D", "-P", pidfile,
                        "-w", wd.at("access.log")])
    try:
        check("quorlanncsa -D starts", rc == 0, err)
        wait_for(lambda: os.path.exists(pidfile) and
                 open(pidfile).read().strip().isdigit(), tmo=TIMEOUT)
        pid = int(open(pidfile).read())
        wait_for(lambda: maps_file(pid, wd.logpath()) or gone(pid),
                 tmo=TIMEOUT)
        check("the daemon maps the ring", not gone(pid))
        os.truncate(wd.logpath(), 0)
        wait_for(lambda: gone(pid), tmo=TIMEOUT)
        check("the daemon ended by exit, its pid file removed",
              not os.path.exists(pidfile))
    finally:
        if os.path.exists(pidfile):
            try:
                os.kill(int(open(pidfile).read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        wd.cleanup()


def reads_index(pid, what):
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == what:
                return True
    except OSError:
        pass
    return False


def catches_term(pid):
    """Whether the process has its SIGTERM handler in place (before that
    the signal would kill it, which is not what is tested)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << 14))
    except OSError:
        pass
    return False


# What a log tool stopped by SIGTERM exits with: told apart from the end of
# the log (0), a failure (1) and a log that cannot be had (2).
TERM_STATUS = 128 + signal.SIGTERM


def test_stopped_by_term():
    """SIGTERM stops quorlanlog and quorlanncsa with the status of a stop
    asked for, wherever it finds them: following a sound log, and waiting
    on an index that never ends (a zero device, an 8 GB hole; the
    manager's, before they have the instance, or the worker's, before they
    have its log) that they refuse or read."""
    wd = Workdir(ring_bytes(request(7)))
    sound = {}
    for rel in ("_.qsm_mgt/_.index", "_.qsm_child/_.index"):
        with open(wd.at(rel), "rb") as f:
            sound[rel] = f.read()
    rows = [("sound log", None, None)] + [
        ("%s as the %s index" % (how, who), "_.qsm_%s/_.index" % d, how)
        for who, d in (("manager's", "mgt"), ("worker's", "child"))
        for how in ("zero device", "8 GB sparse file")]
    try:
        for name, rel, how in rows:
            for r, data in sound.items():
                os.unlink(wd.at(r))
                wd.put(r, data)
            if rel is not None:
                idx = wd.at(rel)
                os.unlink(idx)
                if how == "zero device":
                    os.mknod(idx, 0o644 | 0o020000, os.makedev(1, 5))
                else:
                    with open(idx, "wb") as f:
                        f.truncate(8 << 30)
            for tool, argv in (("quorlanlog", [LOG, "-g", "request"]),
                               ("quorlanncsa", [NCSA, "-F", "%U"])):
                what = "%s, %s" % (name, tool)
                p = subprocess.Popen(argv + ["-n", wd.path, "-t", "off"],
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
                try:
                    wait_for(lambda: catches_term(p.pid) or
                             p.poll() is not None, tmo=TIMEOUT)
                    if rel is None:
                        wait_for(lambda: maps_file(p.pid, wd.logpath()) or
                                 p.poll() is not None, tmo=TIMEOUT)
                    else:
                        # Held reading it, or refused it: either way
                        # stopped by the signal.
                        wait_for(lambda: reads_index(p.pid, idx), tmo=1)
                    check("%s: still running before SIGTERM" % what,
                          p.poll() is None)
                    p.send_signal(signal.SIGTERM)
                    try:
                        _, err = p.communicate(timeout=TIMEOUT)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        _, err = p.communicate()
                    check("%s: exits %d on SIGTERM (rc %s)" %
                          (what, TERM_STATUS, p.returncode),
                          p.returncode == TERM_STATUS,
                          err.decode("latin-1"))
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
    finally:
        wd.cleanup()


def test_long_index():
    """A worker index of more lines than any instance writes: refused once
    read that far, named in the message; quorlanlog -d ends with status 1
    rather than waiting for a log, quorlanstat -1 lists the manager's."""
    wd = Workdir()
    try:
        wd.put("_.qsm_child/_.index", "# 2 2\n" + "".join(
            "+ _.S%06d 0 4096 Stat W%06d\n" % (i, i) for i in range(150000)))
        said = "_.qsm_child/_.index: longer than any instance's index"
        rc, out, err = run([LOG, "-n", wd.path, "-d"])
        check("long index: quorlanlog -d ends, status 1 (rc %s)" % rc,
              rc == 1 and said in err, err[-300:])
        rc, out, err = run([STAT, "-n", wd.path, "-1"])
        check("long index: quorlanstat -1 names it (rc %s)" % rc,
              rc == 0 and said in err, err[-300:])
    finally:
        wd.cleanup()


# Texts a terminal would act on, and what the tools print for them.
ESC_NAME = "evil\x1b]0;owned\x07\x1b[2J"
ESC_SHOWN = "evil\\x1b]0;owned\\x07\\x1b[2J"
UTF8_NAME = "caf\u00e9\u2603"
C1_NAME = "c1\u009b31m"
C1_SHOWN = "c1\\xc2\\x9b31m"


def stat_segments():
    names = [ESC_NAME, UTF8_NAME, C1_NAME]
    doc = {"elements": str(len(names)), "elem": {}}
    for i, n in enumerate(names):
        doc["elem"]["e%d" % i] = {
            "name": n, "ctype": "uint64_t", "oneliner": "o", "docs": "d",
            "type": "counter", "format": "integer", "level": "info",
            "index": str(8 * i)}
    body = json.dumps(doc).encode() + b"\0"
    statdoc = struct.pack("<iIQQ", 1, 0, 24, 0x51) + body
    stat = struct.pack("<iIQQ", 1, 0, 24, 0x51) + struct.pack("<3Q", 5, 6, 7)
    return statdoc, stat


def test_segment_name_escaped():
    """A Log segment whose file name the worker's user chose with terminal
    escapes in it: the tools' message names it escaped, never raw."""
    name = "_.Log." + ESC_NAME
    wd = Workdir()
    try:
        data = ring_bytes(request(7) + [0])
        wd.put("_.qsm_child/" + name, data)
        wd.put("_.qsm_child/_.index", "# 2 2\n+ %s 0 %d Log Log\n" %
               (name, len(data)))
        shown = wd.at("_.qsm_child/_.Log." + ESC_SHOWN)
        for tool, argv in tools(wd.path) + [
                ("quorlanlog -d -g request",
                 [LOG, "-n", wd.path, "-d", "-g", "request", "-t", "5"])]:
            rc, out, err = run(argv)
            ended_with_message("escaped name, " + tool, rc, err, shown,
                               "zero word")
            check("escaped name, %s: no raw escape" % tool,
                  "\x1b" not in err and "\x07" not in err, repr(err))
    finally:
        wd.cleanup()


def test_stat_names_escaped():
    statdoc, stat = stat_segments()
    idx = ("+ _.doc 0 %d StatDoc 51\n+ _.stat 0 %d Stat MAIN\n" %
           (len(statdoc), len(stat)))
    wd = Workdir(mgt_extra=idx)
    try:
        wd.put("_.qsm_mgt/_.doc", statdoc)
        wd.put("_.qsm_mgt/_.stat", stat)
        p = subprocess.run([STAT, "-n", wd.path, "-t", "5", "-1"],
                           capture_output=True, timeout=TIMEOUT)
        out = p.stdout.decode("utf-8")
        check("quorlanstat -1 exits 0", p.returncode == 0,
              p.stderr.decode("latin-1"))
        check("no raw escape reaches the terminal",
              "\x1b" not in out and "\x07" not in out and "\u009b" not in out,
              repr(out))
        check("names as shown", out == "MAIN.%s 5\nMAIN.%s 6\nMAIN.%s 7\n" %
              (ESC_SHOWN, UTF8_NAME, C1_SHOWN), repr(out))
    finally:
        wd.cleanup()


class FakeCli(threading.Thread):
    """A CLI peer without authentication whose answers carry escapes: what
    a worker's answer, forwarded by the manager, may hold."""

    ANSWER = "line\tone\nx\x1b[31my\r\x9bz"

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    @staticmethod
    def send(c, status, body):
        b = body.encode("latin-1")
        c.sendall(b"%-3d %-8d\n" % (status, len(b)) + b + b"\n")

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c, c.makefile("rb") as f:
                self.send(c, 200, "banner")
                for line in f:
                    if line.startswith(b"ping"):
                        self.send(c, 200, "PONG 1 1.0")
                    else:
                        self.send(c, 200, self.ANSWER)


def on_terminal(argv, data=b""):
    """The tool's exit status and what it wrote, its standard output a
    terminal (a pseudo-terminal read to its end)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=slave,
                         stderr=subprocess.PIPE)
    os.close(slave)
    p.stdin.write(data)
    p.stdin.close()
    got = b""
    while True:
        try:
            b = os.read(master, 65536)
        except OSError:         # EIO: the last writer has gone
            break
        if not b:
            break
        got += b
    os.close(master)
    p.wait(TIMEOUT)
    return p.returncode, got.decode("latin-1")


def test_adm_answers():
    """An answer on a terminal is escaped; in a pipe or a file it is the
    bytes the peer sent (a program's source, a value), as programs take
    them; quorlanadm -p's length is that of what it prints."""
    srv = FakeCli()
    srv.start()
    try:
        shown = "line\tone\nx\\x1b[31my\\x0d\\x9bz"
        raw = FakeCli.ANSWER
        argv = [ADM, "-T", "127.0.0.1:%d" % srv.port]
        rc, out = on_terminal(argv + ["status"])
        check("terminal: quorlanadm exits 0", rc == 0)
        check("terminal: answer escaped, layout kept",
              out == shown + "\n", repr(out))
        rc, out = on_terminal(argv + ["-p"], b"status\n")
        check("terminal: quorlanadm -p's length is that of the text shown",
              out.endswith("200 %-8d\n%s" % (len(shown), shown)), repr(out))
        rc, out, err = run(argv + ["status"])
        check("pipe: quorlanadm exits 0", rc == 0, err)
        check("pipe: the answer's bytes", out == raw + "\n", repr(out))
        p = subprocess.run(argv + ["-p"], input=b"status\n",
                           capture_output=True, timeout=TIMEOUT)
        out = p.stdout.decode("latin-1")
        check("pipe: quorlanadm -p's length is that of the bytes",
              out.endswith("200 %-8d\n%s" % (len(raw.encode("latin-1")),
                                              raw)), repr(out))
    finally:
        srv.sock.close()


def main():
    if not all(os.path.exists(x) for x in (LOG, NCSA, STAT, ADM)):
        print("tools not built")
        return 2
    test_sound_ring()
    test_bad_rings()
    test_huge_batch()
    test_short_file()
    test_truncated_under_follower()
    test_truncated_under_daemon()
    test_rewritten_under_reader()
    test_long_index()
    if os.geteuid() == 0:
        test_stopped_by_term()
    test_stat_names_escaped()
    test_segment_name_escaped()
    test_adm_answers()
    return e2e_util.finish()


if __name__ == "__main__":
    sys.exit(main())
