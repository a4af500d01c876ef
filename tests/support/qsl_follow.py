#!/usr/bin/env python3
# Live follower of the "Log" ring for the log writer's stress test: reads by
# the cursor rules only, and counts what it sees.
#
# usage: qsl_follow.py [--timeout S] [--seconds S] [--min-records N]
#                      [--min-wraps N] [--min-writer-wraps N]
#                      [--force-overruns N]
#                      (DIR | --spawn PROGRAM [ARGS...])
#
# Agreement with the writer program (--spawn):
#   1. It prints its segment directory (one holding "_.index", or a working
#      directory holding "_.qsm_child") and then "ready", one per line.
#   2. The follower maps the ring, places its cursor and writes "go\n" to the
#      writer's standard input.  A writer may wait for that line before it
#      starts, so the follower sees the ring from its first record.
#   3. Once the minimums are met and every forced overrun made, the follower
#      writes "stop\n"; a writer that writes until told so stops then, so
#      the amount of work, not the time it takes, makes the run.
#   4. When every writing thread has finished, the writer prints "done".
#   5. The follower reads on to the end marker, closes the writer's standard
#      input and waits; the writer then tears down and must exit 0.
# Without --spawn the follower reads DIR for --seconds (or until the Log
# segment is withdrawn), then reads on to the end marker.
#
# Forced overruns (--force-overruns N): N times, after crossing its 2nd, 5th,
# 8th ... wrap marker, the follower stops reading until the writer is nine
# segments past the follower's position, so the ring segment the follower
# was in has been written over; its very next step must then report an
# overrun.  This keeps the overrun path checked when the writer is paced so
# that the follower otherwise keeps up.
#
# Sequenced records: a text record whose payload is
#       "<thread> <seq>" or "<thread> <seq> <filler>"  plus its NUL
# (thread: printable ASCII without space; seq: decimal; filler: printable
# ASCII, may hold spaces) must carry, per (tag, thread), strictly increasing
# seq numbers.  Gaps are fine (the writer may overrun the follower).  Any text
# record whose payload starts with a word, a space and a digit is taken as
# sequenced and must then have exactly this form, its NUL being the last
# payload byte and the only one.  Records of other shapes are only checked
# structurally.  A thread that writes both direct and buffered records must
# use a different thread word or tag for each, since a buffered record
# reaches the ring only at its flush, after later direct ones.
#
# Output, one count per line on standard output:
#   records N        well-formed records read (records inside batches included)
#   batches N        batches opened
#   wraps N          wrap markers the follower itself crossed
#   writer_wraps N   wraps of the writer while followed (from segment_n)
#   overruns N       times the writer overtook the follower (it then resyncs)
#   forced_overruns N  forced overruns that were reported as overruns
#   sequenced N      records that took part in the sequence check
#   malformed N      bad records: structure, payload shape or sequence order
#                    (the first structurally bad record ends the run)
#   backwards N      times segment_n was seen to decrease
# The follower reads some 150000 records a second; a faster writer overruns
# it, which is counted and is no error (writer_wraps still counts its wraps).
# Exit status: 0 when malformed and backwards are 0, the minimums are met,
# every forced overrun was reported and the writer exited 0; 1 otherwise; 2
# when the ring cannot be read at all.

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qsm_reader as q  # noqa: E402

SEQ_START = re.compile(rb"[!-~]+ [0-9]")
SEQ_FULL = re.compile(rb"([!-~]+) ([0-9]+)(?: [ -~]*)?\x00\Z")
MAX_NOTES = 20
# A forced stall lasts until the writer is this many segments past the
# follower: one more than the ring holds, so the data really is gone.
FORCE_DISTANCE = 9
FORCE_FIRST_WRAP = 2
FORCE_WRAP_STEP = 3
FORCE_TIMEOUT = 30.0


class Follower:
	def __init__(self, ring, force=0):
		self.ring = ring
		self.force_left = force
		self.force_wrap = FORCE_FIRST_WRAP
		self.forced = 0
		self.cur = q.LiveCursor(ring)
		self.tags = q.load_tags()
		self.records = 0
		self.overruns = 0
		self.sequenced = 0
		self.malformed = 0
		self.notes = 0
		self.last = {}
		self.n0 = self.cur.last_n

	def note(self, text):
		self.notes += 1
		if self.notes <= MAX_NOTES:
			print("qsl_follow: %s" % text, file=sys.stderr)
		elif self.notes == MAX_NOTES + 1:
			print("qsl_follow: (further notes suppressed)",
			    file=sys.stderr)

	def check(self, rec):
		flags = self.tags.get(rec.tag, ("", 0))[1]
		p = rec.payload
		if flags & q.TAGF_BINARY or not SEQ_START.match(p):
			return
		m = SEQ_FULL.match(p)
		if m is None or p.count(b"\0") != 1:
			self.malformed += 1
			self.note("word %d: sequenced payload of bad shape: %r" %
			    (rec.pos, p[:100]))
			return
		self.sequenced += 1
		key = (rec.tag, m.group(1))
		seq = int(m.group(2))
		prev = self.last.get(key)
		if prev is not None and seq <= prev:
			self.malformed += 1
			self.note("word %d: tag %d thread %s: seq %d after %d" %
			    (rec.pos, rec.tag, m.group(1).decode(), seq, prev))
		self.last[key] = seq

	def step(self):
		"""Reads what there is; returns False at the end marker, True at
		a malformed record (there is no safe way past one)."""
		cur = self.cur
		while True:
			st = cur.next()
			if st == q.MORE:
				self.records += 1
				self.check(cur.rec)
				if self.force_left > 0 and \
				    cur.wraps >= self.force_wrap and \
				    self.force_overrun():
					return True
			elif st == q.OVERRUN:
				self.overruns += 1
				cur.reset()
			elif st == q.MALFORMED:
				self.malformed += 1
				self.note(cur.error)
				return True
			else:
				return False

	def force_overrun(self):
		"""Waits until the writer has written over the follower's
		position, then steps once, which must report the overrun.
		Returns True at a malformed record."""
		cur = self.cur
		seg = cur.priv
		self.force_left -= 1
		self.force_wrap = cur.wraps + FORCE_WRAP_STEP
		t0 = time.monotonic()
		while ((cur.segn() - seg) & q.U32) < FORCE_DISTANCE:
			if time.monotonic() - t0 > FORCE_TIMEOUT:
				raise q.QsmError("forced overrun: the writer did "
				    "not move %d segments on in %g s" %
				    (FORCE_DISTANCE, FORCE_TIMEOUT))
			time.sleep(0.002)
		st = cur.next()
		if st == q.OVERRUN:
			self.forced += 1
			self.overruns += 1
			cur.reset()
			return False
		if st == q.MALFORMED:
			self.malformed += 1
			self.note(cur.error)
			return True
		self.malformed += 1
		self.note("forced overrun: segment %d read with the writer %d "
		    "segments on gave %d, not an overrun" % (seg,
		    (cur.last_n - seg) & q.U32, st))
		return True

	def writer_wraps(self):
		n1 = self.cur.segn()
		return (((n1 & ~7) - (self.n0 & ~7)) & q.U32) >> 3

	def enough(self, args):
		return self.force_left == 0 and \
		    self.records >= args.min_records and \
		    self.cur.wraps >= args.min_wraps and \
		    self.writer_wraps() >= args.min_writer_wraps

	def report(self):
		cur = self.cur
		ww = self.writer_wraps()
		if cur.backwards:
			self.note("segment_n went from %d to %d" %
			    cur.backwards_seen)
		for k, v in (("records", self.records),
		    ("batches", cur.batches), ("wraps", cur.wraps),
		    ("writer_wraps", ww), ("overruns", self.overruns),
		    ("forced_overruns", self.forced),
		    ("sequenced", self.sequenced),
		    ("malformed", self.malformed),
		    ("backwards", cur.backwards)):
			print("%s %d" % (k, v))
		return ww


def run(args, inst, sp):
	ring = q.LogRing(inst)
	f = None
	try:
		f = Follower(ring, args.force_overruns)
		if sp is not None:
			sp.send("go\n")
		t0 = time.monotonic()
		idle = 0
		broken = False
		stopped = False
		while not broken:
			broken = f.step()
			now = time.monotonic()
			if now - t0 > args.timeout:
				raise q.QsmError("still following after %g s" %
				    args.timeout)
			if sp is not None and not stopped and f.enough(args):
				sp.send("stop\n")
				stopped = True
			if sp is not None:
				ln = sp.poll_line()
				if ln == "done" or ln is None or \
				    sp.p.poll() is not None:
					break
			else:
				idle += 1
				if args.seconds is not None and \
				    now - t0 >= args.seconds:
					break
				if idle % 100 == 0 and not ring.still_listed():
					break
			time.sleep(0.001)
		if not broken:
			f.step()
		ww = f.report()
		ok = f.malformed == 0 and f.cur.backwards == 0
		if f.force_left > 0:
			print("qsl_follow: %d of %d forced overruns not made "
			    "(too few wraps followed)" % (f.force_left,
			    args.force_overruns), file=sys.stderr)
			ok = False
		for what, have, want in (
		    ("records", f.records, args.min_records),
		    ("wraps", f.cur.wraps, args.min_wraps),
		    ("writer_wraps", ww, args.min_writer_wraps)):
			if have < want:
				print("qsl_follow: %s %d, wanted at least %d" %
				    (what, have, want), file=sys.stderr)
				ok = False
		return ok
	finally:
		if f is not None:
			del f.cur
		ring.close()


def main(argv=None):
	ap = argparse.ArgumentParser(prog="qsl_follow.py",
	    description="Follow the Log ring and check every record.")
	ap.add_argument("--timeout", type=float, default=300.0,
	    help="fail when still following after this many seconds")
	ap.add_argument("--seconds", type=float,
	    help="without --spawn: follow this long, then stop")
	ap.add_argument("--min-records", type=int, default=0)
	ap.add_argument("--min-wraps", type=int, default=0)
	ap.add_argument("--min-writer-wraps", type=int, default=0)
	ap.add_argument("--force-overruns", type=int, default=0,
	    help="stall this many times until overrun; each must be reported")
	q.add_source(ap)
	args = ap.parse_args(argv)
	try:
		ok = q.with_source(args, lambda inst, sp: run(args, inst, sp))
	except q.QsmError as e:
		print("qsl_follow: %s" % e, file=sys.stderr)
		return 2
	return 0 if ok else 1


if __name__ == "__main__":
	sys.exit(main())
