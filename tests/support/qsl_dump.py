#!/usr/bin/env python3
# Prints the Log ring of a segment directory for the log writer's tests, one
# fact per line, read through the test-side segment reader.
#   head SEGSIZE SEGMENT_N OFF0..OFF7 RING_WORDS FIRST_WORD BOUNDARIES_OK (-1 unless "full")
#   wrap POS...                      wrap marker positions (with "full")
#   batch POS LEN                    a batch head and its byte length
#   rec POS TAG LEN ID HEX|-         each record a fresh cursor reads

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qsm_reader as q  # noqa: E402

END, WRAP = 0xfe454545, 0xfe575757


def walk(r, p):
	"""Record and batch starts from p to the next end or wrap marker."""
	out = []
	w = r.words
	while w[p] not in (END, WRAP):
		if w[p] == 0:
			raise q.QsmError("zero word at %d" % p)
		out.append(p)
		p += 3 if w[p] >= 0xff000000 else 3 + ((w[p] & 0xffff) + 3) // 4
		if p >= r.nwords:
			raise q.QsmError("walk left the ring")
	return out, w[p], p


def boundaries(r):
	"""Every offset[] a record start (or the write position) in its own
	segment or, after a record that spanned segments, a later one: this
	cycle's from log[0], older ones up to the wrap marker."""
	starts, _, wpos = walk(r, 0)
	b = set(starts) | {wpos}
	for k in range(8):
		o = r.offset(k)
		if o > wpos and o not in b:
			more, m, stop = walk(r, o)
			if m != WRAP:
				return 0
			b.update(more)
			# The old write position: its entry may point there.
			b.add(stop)
	for k in range(8):
		o = r.offset(k)
		if o >= 0 and (o not in b or o // r.segsize < k):
			return 0
	return 1


def main(d, full):
	inst = q.Instance(d)
	r = q.LogRing(inst)
	# The ring-wide scans are slow in Python: only on request.
	print("head %d %d %s %d %d %d" % (r.segsize, r.segment_n(),
	    " ".join(str(r.offset(k)) for k in range(8)), r.nwords,
	    r.words[0], boundaries(r) if full else -1))
	if full:
		print("wrap " + " ".join(str(i) for i in range(r.nwords)
		    if r.words[i] == WRAP))
	cur = q.LiveCursor(r, tailstop=True)
	while True:
		st = cur.next()
		if st != q.MORE:
			break
		rec = cur.rec
		if rec.in_batch and r.words[rec.pos - 3] == 0xff000000:
			print("batch %d %d" % (rec.pos - 3, r.words[rec.pos - 2]))
		print("rec %d %d %d %d %s" % (rec.pos, rec.tag, len(rec.payload),
		    rec.xid, rec.payload.hex() or "-"))
	if st != q.EOF:
		print("status %d %s" % (st, cur.error))
	return 0


if __name__ == "__main__":
	sys.exit(main(sys.argv[1], len(sys.argv) > 2 and sys.argv[2] == "full"))
