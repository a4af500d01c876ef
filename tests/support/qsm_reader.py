#!/usr/bin/env python3
# Test-side reader of the daemon's shared memory (segment index, counter sets,
# the "Log" ring), kept apart from the writer's code so each checks the other.
#
# Command line:
#   qsm_reader.py index    (DIR | --spawn PROGRAM [ARGS...])
#   qsm_reader.py counters [--hidden] (DIR | --spawn PROGRAM [ARGS...])
#   qsm_reader.py log      [--follow] [--timeout S] (DIR | --spawn PROGRAM [ARGS...])
#
# DIR is a segment directory (it holds "_.index") or an instance's working
# directory (it holds "_.qsm_mgt" and/or "_.qsm_child"; both are read, the
# manager's first).  A --spawn program prints its directory and "ready" as
# its first two lines, keeps its segments until its standard input closes,
# then tears down and exits 0; its exit status is checked.
#
# As a module: Instance(path), read_counters(), counters_dict(), stat_sets(),
# LogRing / LiveCursor, read_log(), load_tags(), Spawned.  Every structural
# inconsistency raises QsmError with a message naming the place.

import argparse
import json
import mmap
import os
import queue
import re
import struct
import subprocess
import sys
import threading
import time

PAGE = mmap.PAGESIZE
SET_DIRS = ("_.qsm_mgt", "_.qsm_child")
INDEX = "_.index"

# Cluster and index-rewrite files: "_." prefix "." 16 lower-case hex digits.
FILE_RE = re.compile(r"_\.[^\s/]+\.[0-9a-f]{16}\Z")
NUM_RE = re.compile(r"[0-9]+\Z")
HEAD_RE = re.compile(r"# ([0-9]+) ([0-9]+)\Z")


class QsmError(Exception):
	pass


class QsmVanished(QsmError):
	"""A file the index names is gone: its segment was withdrawn between
	reading the index and mapping it.  Not a fault of the writer."""
	pass


# ---------------------------------------------------------------- index

class Entry:
	"""One live line of an index: a cluster file or a segment."""

	def __init__(self, sset, fields, lineno):
		self.set = sset
		self.fields = tuple(fields)	# file, off, len, category, ident
		self.file, off, length, self.category, self.ident = fields
		self.words = tuple(f for f in fields if f != "")
		self.off = int(off)
		self.length = int(length)
		self.lineno = lineno
		self.is_cluster = len(self.words) == 3
		self.cluster = None		# the cluster entry holding a member
		self.members = []		# live members of a cluster
		self.next_min = 16		# a cluster never hands space out twice

	def where(self):
		return "%s line %d (%s)" % (self.set.index_path, self.lineno,
		    " ".join(self.words))

	def __repr__(self):
		return "<Entry %s>" % " ".join(self.words)


def _read_stable(path, what):
	# The writer appends each line with one write; a reader may still
	# catch a line half-way, so give it a moment to complete.
	deadline = time.monotonic() + 2.0
	while True:
		try:
			with open(path, "rb") as f:
				data = f.read()
		except FileNotFoundError:
			raise QsmError("%s: %s is missing" % (path, what)) from None
		if data.endswith((b"\n", b"\r")):
			return data
		if time.monotonic() > deadline:
			if not data:
				raise QsmError("%s: %s stays empty" % (path, what))
			raise QsmError("%s: last line stays incomplete: %r" %
			    (path, data[-80:]))
		time.sleep(0.01)


class SegSet:
	"""A segment directory and the live entries of its index."""

	def __init__(self, path):
		self.path = path
		self.name = os.path.basename(os.path.normpath(path))
		self.index_path = os.path.join(path, INDEX)
		self.load()

	def load(self):
		data = _read_stable(self.index_path, "the index")
		try:
			text = data.decode("ascii")
		except UnicodeDecodeError as e:
			raise QsmError("%s: not ASCII text (%s)" %
			    (self.index_path, e)) from None
		lines = re.split(r"\r|\n", text)
		assert lines[-1] == ""
		lines.pop()
		self.pid = self.birth = None
		self.entries = []
		self.clusters = {}
		for lineno, line in enumerate(lines, 1):
			self._line(lineno, line)

	def _fail(self, lineno, line, why):
		raise QsmError("%s line %d: %s: %r" %
		    (self.index_path, lineno, why, line))

	def _line(self, lineno, line):
		if lineno == 1:
			m = HEAD_RE.match(line)
			if m is None:
				self._fail(lineno, line,
				    "the first line is not the head \"# pid birth\"")
			self.pid, self.birth = int(m.group(1)), int(m.group(2))
			return
		if line[:1] not in ("+", "-"):
			self._fail(lineno, line, "neither an addition nor a removal"
			    if line[:1] != "#" else "a second head line")
		parts = line.split(" ")
		if len(parts) != 6 or parts[0] not in ("+", "-"):
			self._fail(lineno, line, "not \"%c file offset length "
			    "category ident\" with single spaces" % line[0])
		fields = parts[1:]
		fil, off, length, cat, ident = fields
		for f in fields:
			if '"' in f or "\\" in f or "\t" in f:
				self._fail(lineno, line, "quote, backslash or tab "
				    "in a field")
		if not FILE_RE.match(fil):
			self._fail(lineno, line, "file name is not "
			    "_.<prefix>.<16 hex digits>")
		if not NUM_RE.match(off) or not NUM_RE.match(length):
			self._fail(lineno, line, "offset or length not decimal")
		if int(length) == 0:
			self._fail(lineno, line, "zero length")
		if cat == "" and ident != "":
			self._fail(lineno, line, "ident without category")
		if parts[0] == "+":
			self._plus(lineno, line, fields)
		else:
			self._minus(lineno, line, fields)

	def _plus(self, lineno, line, fields):
		fil, off, length, cat, ident = fields
		for e in self.entries:
			if e.fields == tuple(fields):
				self._fail(lineno, line, "adds an entry that is "
				    "already listed (line %d)" % e.lineno)
		e = Entry(self, fields, lineno)
		if e.is_cluster:
			if off != "0":
				self._fail(lineno, line, "cluster with offset other "
				    "than 0")
			if e.length % PAGE:
				self._fail(lineno, line, "cluster length not a "
				    "multiple of the page size")
			if fil in self.clusters or any(x.file == fil
			    for x in self.entries):
				self._fail(lineno, line, "cluster file already in "
				    "use")
			self.clusters[fil] = e
		elif off.startswith("0"):
			if off != "0":
				self._fail(lineno, line, "offset with leading zero")
			if e.length % 8:
				self._fail(lineno, line, "length not a multiple "
				    "of 8")
			if any(x.file == fil for x in self.entries):
				self._fail(lineno, line, "own-file segment in a "
				    "file already in use")
		else:
			c = self.clusters.get(fil)
			if c is None:
				self._fail(lineno, line, "segment inside a cluster "
				    "that is not listed")
			if e.off % 8 or e.length % 8:
				self._fail(lineno, line, "offset or length not a "
				    "multiple of 8")
			if e.off < c.next_min:
				self._fail(lineno, line, "offset %d below the "
				    "cluster's free space at %d" %
				    (e.off, c.next_min))
			if e.off + e.length > c.length:
				self._fail(lineno, line, "segment ends past its "
				    "cluster (length %d)" % c.length)
			c.next_min = e.off + e.length
			e.cluster = c
			c.members.append(e)
		self.entries.append(e)

	def _minus(self, lineno, line, fields):
		for i, e in enumerate(self.entries):
			if e.fields == tuple(fields):
				break
		else:
			self._fail(lineno, line, "removes an entry that is not "
			    "listed")
		if e.is_cluster:
			if e.members:
				self._fail(lineno, line, "removes a cluster that "
				    "still holds %d listed segment(s)" %
				    len(e.members))
			del self.clusters[e.file]
		elif e.cluster is not None:
			e.cluster.members.remove(e)
		del self.entries[i]

	def segments(self):
		return [e for e in self.entries if not e.is_cluster]


# ---------------------------------------------------------------- mapping

class View:
	"""Read-only window on one segment's payload, bounds-checked."""

	def __init__(self, entry, mm, base):
		self.entry = entry
		self.mm = mm
		self.base = base
		self.size = entry.length

	def _chk(self, off, n):
		if off < 0 or off + n > self.size:
			raise QsmError("%s: read of %d bytes at %d outside the "
			    "segment (%d bytes)" %
			    (self.entry.where(), n, off, self.size))

	def bytes(self, off, n):
		self._chk(off, n)
		return self.mm[self.base + off:self.base + off + n]

	def unpack(self, fmt, off):
		self._chk(off, struct.calcsize(fmt))
		return struct.unpack_from(fmt, self.mm, self.base + off)

	def u32(self, off):
		return self.unpack("=I", off)[0]

	def i32(self, off):
		return self.unpack("=i", off)[0]

	def u64(self, off):
		return self.unpack("=Q", off)[0]

	def i64(self, off):
		return self.unpack("=q", off)[0]


class Instance:
	"""The segment sets under DIR, with their files mapped on demand."""

	def __init__(self, path):
		self.path = path
		if os.path.isfile(os.path.join(path, INDEX)):
			self.sets = [SegSet(path)]
		else:
			# A process that is not running (yet) has no index:
			# its set is left out, as a reader would see it.
			self.sets = [SegSet(os.path.join(path, d))
			    for d in SET_DIRS
			    if os.path.isfile(os.path.join(path, d, INDEX))]
			if not self.sets:
				raise QsmError("%s: neither a segment directory "
				    "(%s) nor a working directory with one (%s)" %
				    (path, INDEX, ", ".join(SET_DIRS)))
		self._maps = {}

	def refresh(self):
		for s in self.sets:
			s.load()

	def entries(self):
		return [e for s in self.sets for e in s.entries]

	def segments(self):
		return [e for s in self.sets for e in s.segments()]

	def find(self, category, ident=None):
		return [e for e in self.segments() if e.category == category
		    and (ident is None or e.ident == ident)]

	def get(self, category, ident=None):
		found = self.find(category, ident)
		if not found:
			raise QsmError("%s: no segment of category %s%s" %
			    (self.path, category,
			    "" if ident is None else " and ident " + ident))
		return found[0]

	def _map_file(self, sset, fil, need, exact):
		key = (sset.path, fil)
		mm = self._maps.get(key)
		if mm is not None:
			return mm
		p = os.path.join(sset.path, fil)
		try:
			fd = os.open(p, os.O_RDONLY)
		except FileNotFoundError as e:
			raise QsmVanished("%s: cannot open: %s" %
			    (p, e.strerror)) from None
		except OSError as e:
			raise QsmError("%s: cannot open: %s" %
			    (p, e.strerror)) from None
		try:
			size = os.fstat(fd).st_size
			# Mapping past the end would fault on access, so the
			# size is checked before anything is read.
			if size < need or (exact and size != exact):
				raise QsmError("%s: file has %d bytes, the index "
				    "needs %s" % (p, size, exact or
				    "at least %d" % need))
			mm = mmap.mmap(fd, size, mmap.MAP_SHARED,
			    mmap.PROT_READ)
		finally:
			os.close(fd)
		self._maps[key] = mm
		return mm

	def view(self, e):
		if e.is_cluster:
			raise QsmError("%s: a cluster is not a segment" % e.where())
		if e.cluster is None:
			rounded = -(-e.length // PAGE) * PAGE
			mm = self._map_file(e.set, e.file, e.length, rounded)
			return View(e, mm, 0)
		c = e.cluster
		mm = self._map_file(e.set, c.file, c.length, c.length)
		return View(e, mm, e.off)

	def close(self):
		for mm in self._maps.values():
			try:
				mm.close()
			except BufferError:
				pass	# a caller still holds a memoryview
		self._maps = {}

	def __enter__(self):
		return self

	def __exit__(self, *a):
		self.close()


# ---------------------------------------------------------------- counters

QSC_HEAD = 24
TOP_KEYS = ["version", "name", "oneliner", "order", "docs", "elements", "elem"]
ELEM_KEYS = ["type", "ctype", "level", "oneliner", "group", "format", "index",
    "name", "docs"]
TYPES = ("counter", "gauge", "bitmap")
FORMATS = ("integer", "bytes", "duration", "bitmap")
LEVELS = ("info", "diag", "debug")
GROUPS = ("wrk", "pool", "ban_mtx")
JSON_STRING_RE = re.compile(r'"(?:[^"\\]|\\.)*"')


def _no_dups(pairs):
	d = {}
	for k, v in pairs:
		if k in d:
			raise ValueError("duplicate key %r" % k)
		d[k] = v
	return d


def _is_int(v):
	return isinstance(v, int) and not isinstance(v, bool)


def check_doc(doc, where):
	"""Checks a parsed counter description; returns its elements in order."""
	def bad(why):
		raise QsmError("%s: description: %s" % (where, why))
	if not isinstance(doc, dict):
		bad("not an object")
	if list(doc) != TOP_KEYS:
		bad("top-level keys %s, expected %s" % (list(doc), TOP_KEYS))
	if doc["version"] != "1":
		bad("version %r" % doc["version"])
	if not isinstance(doc["name"], str) or \
	    not re.match(r"[a-z][a-z0-9_]*\Z", doc["name"]):
		bad("set name %r" % doc["name"])
	for k in ("oneliner", "docs"):
		if not isinstance(doc[k], str):
			bad("%s is not a string" % k)
	if not _is_int(doc["order"]):
		bad("order is not an integer")
	n = doc["elements"]
	elem = doc["elem"]
	if not _is_int(n) or n <= 0:
		bad("elements %r" % (n,))
	if not isinstance(elem, dict):
		bad("elem is not an object")
	if len(elem) != n:
		bad("elements says %d, elem has %d members" % (n, len(elem)))
	out = []
	for pos, (key, el) in enumerate(elem.items()):
		w = "counter %d (%s)" % (pos, key)
		if not isinstance(el, dict):
			bad("%s is not an object" % w)
		want = [k for k in ELEM_KEYS if k != "group" or "group" in el]
		if list(el) != want:
			bad("%s keys %s, expected %s" % (w, list(el), want))
		if el["name"] != key:
			bad("%s has name %r" % (w, el["name"]))
		if el["type"] not in TYPES:
			bad("%s type %r" % (w, el["type"]))
		if el["ctype"] != "uint64_t":
			bad("%s ctype %r" % (w, el["ctype"]))
		if el["level"] not in LEVELS:
			bad("%s level %r" % (w, el["level"]))
		if el["format"] not in FORMATS:
			bad("%s format %r" % (w, el["format"]))
		if "group" in el and el["group"] not in GROUPS:
			bad("%s group %r" % (w, el["group"]))
		for k in ("oneliner", "docs"):
			if not isinstance(el[k], str):
				bad("%s %s is not a string" % (w, k))
		if not _is_int(el["index"]) or el["index"] != 8 * pos:
			bad("%s index %r, expected %d" % (w, el["index"], 8 * pos))
		out.append(el)
	return out


class StatDoc:
	def __init__(self, entry, doc_id, text, doc, elems):
		self.entry = entry
		self.doc_id = doc_id
		self.text = text
		self.doc = doc
		self.elems = elems
		self.users = []


class StatSet:
	"""One "Stat" segment paired with its description."""

	def __init__(self, entry, view, ready, doc):
		self.entry = entry
		self.view = view
		self.ident = entry.ident
		self.ready = ready
		self.doc = doc

	def values(self):
		return [self.view.u64(QSC_HEAD + el["index"])
		    for el in self.doc.elems]

	def counters(self):
		return [(self.ident + "." + el["name"], v)
		    for el, v in zip(self.doc.elems, self.values())]


def _qsc_head(inst, e):
	v = inst.view(e)
	if v.size < QSC_HEAD:
		raise QsmError("%s: shorter than the counter head" % e.where())
	ready = v.i32(0)
	if ready == 0:
		time.sleep(0.1)
		ready = v.i32(0)
	if ready not in (1, 2):
		raise QsmError("%s: ready is %d" % (e.where(), ready))
	body, doc_id = v.u64(8), v.u64(16)
	if body != QSC_HEAD:
		raise QsmError("%s: body_offset %d, expected %d" %
		    (e.where(), body, QSC_HEAD))
	return v, ready, doc_id


def _load_doc(inst, e):
	v, ready, doc_id = _qsc_head(inst, e)
	w = e.where()
	if ready != 1:
		raise QsmError("%s: description with ready %d" % (w, ready))
	if e.ident != "%x" % doc_id:
		raise QsmError("%s: ident is not the doc_id %x" % (w, doc_id))
	body = v.bytes(QSC_HEAD, v.size - QSC_HEAD)
	nul = body.find(b"\0")
	if nul < 0:
		raise QsmError("%s: JSON text without NUL" % w)
	if v.size != QSC_HEAD + (nul + 1 + 7) // 8 * 8:
		raise QsmError("%s: %d bytes for a %d-byte JSON text" %
		    (w, v.size, nul + 1))
	if body[nul:].strip(b"\0"):
		raise QsmError("%s: bytes after the JSON text's NUL" % w)
	try:
		text = body[:nul].decode("utf-8")
		doc = json.loads(text, object_pairs_hook=_no_dups)
	except ValueError as ex:
		raise QsmError("%s: bad JSON: %s" % (w, ex)) from None
	if re.search(r"\s", JSON_STRING_RE.sub("", text)):
		raise QsmError("%s: JSON is not compact" % w)
	elems = check_doc(doc, w)
	return StatDoc(e, doc_id, text, doc, elems)


def stat_sets(inst, hidden=False):
	"""Every "Stat" segment with its description, in index order; hidden
	ones (ready 2) only when asked.  Descriptions are looked up in the
	same set, before the segment, as the writer publishes them."""
	out = []
	for s in inst.sets:
		docs = {}
		for e in s.segments():
			if e.category == "StatDoc":
				d = _load_doc(inst, e)
				if d.doc_id in docs:
					raise QsmError("%s: second description "
					    "with doc_id %x (first %s)" %
					    (e.where(), d.doc_id,
					    docs[d.doc_id].entry.where()))
				docs[d.doc_id] = d
			elif e.category == "Stat":
				v, ready, doc_id = _qsc_head(inst, e)
				d = docs.get(doc_id)
				if d is None:
					raise QsmError("%s: no description with "
					    "doc_id %x listed before it" %
					    (e.where(), doc_id))
				nm = d.doc["name"].upper()
				if e.ident != nm and \
				    not e.ident.startswith(nm + "."):
					raise QsmError("%s: ident does not begin "
					    "with the set name %s" %
					    (e.where(), nm))
				want = QSC_HEAD + 8 * len(d.elems)
				if v.size != want:
					raise QsmError("%s: %d bytes, %d counters "
					    "need %d" % (e.where(), v.size,
					    len(d.elems), want))
				st = StatSet(e, v, ready, d)
				d.users.append(st)
				if ready == 1 or hidden:
					out.append(st)
	return out


def stat_docs(inst):
	"""The descriptions of every set: list of StatDoc, in index order."""
	return [_load_doc(inst, e) for e in inst.segments()
	    if e.category == "StatDoc"]


def read_counters(inst, hidden=False):
	"""[(full name, value)] of every visible counter, in index order.
	A segment withdrawn while the sets are read sends the reader back to
	the index, as a live reader would; only a persistent gap is an error."""
	for attempt in range(10):
		try:
			out = []
			for st in stat_sets(inst, hidden):
				out.extend(st.counters())
			return out
		except QsmVanished:
			if attempt == 9:
				raise
		inst.close()
		inst.refresh()
		time.sleep(0.01)


def counters_dict(inst, hidden=False):
	d = {}
	for name, v in read_counters(inst, hidden):
		if name in d:
			raise QsmError("counter %s listed twice" % name)
		d[name] = v
	return d


# ---------------------------------------------------------------- log

QSL_HEAD = 88
QSL_SEGMENTS = 8
QSL_MARKER = b"QSLHEAD2"
END_MARK = 0xfe454545
WRAP_MARK = 0xfe575757
BATCH_MIN = 0xff000000
IDENTMASK = (1 << 51) - 1
U32 = 0xffffffff

TAGF_NOWRITE = 0x1
TAGF_UNSAFE = 0x2
TAGF_BINARY = 0x4

TAGS_H = os.path.join(os.path.dirname(os.path.abspath(__file__)),
    "..", "..", "include", "qsl_tags.h")
_tags = None


def load_tags(path=None):
	"""{number: (name, flags)} from the tag table's X-macro header."""
	global _tags
	if path is None and _tags is not None:
		return _tags
	p = path or TAGS_H
	try:
		with open(p) as f:
			src = f.read()
	except OSError as e:
		raise QsmError("%s: %s" % (p, e.strerror)) from None
	flagdef = dict((m.group(1), int(m.group(2), 0)) for m in re.finditer(
	    r"#define\s+(QSL_TAGF_\w+)\s+(0x[0-9a-fA-F]+|[0-9]+)", src))
	tags = {}
	for m in re.finditer(r"\bX\(\s*(\w+)\s*,\s*([0-9]+)\s*,\s*([^,()]+?)"
	    r"\s*,\s*([01])\s*\)", src):
		name, num = m.group(1), int(m.group(2))
		flags = 0
		for part in m.group(3).split("|"):
			part = part.strip()
			if part in flagdef:
				flags |= flagdef[part]
			elif re.match(r"(0x[0-9a-fA-F]+|[0-9]+)\Z", part):
				flags |= int(part, 0)
			else:
				raise QsmError("%s: unknown flag %r of tag %s" %
				    (p, part, name))
		if not 0 < num < 254 or num in tags:
			raise QsmError("%s: bad or repeated tag number %d" %
			    (p, num))
		tags[num] = (name, flags)
	if not tags:
		raise QsmError("%s: no tag rows found" % p)
	if path is None:
		_tags = tags
	return tags


class LogRing:
	"""The mapped "Log" segment: head fields and the ring of words."""

	def __init__(self, inst):
		logs = inst.find("Log")
		if not logs:
			raise QsmError("%s: no Log segment" % inst.path)
		if len(logs) > 1:
			raise QsmError("%s: %d Log segments" %
			    (inst.path, len(logs)))
		self.entry = e = logs[0]
		self.inst = inst
		v = inst.view(e)
		if v.size < QSL_HEAD + 32:
			raise QsmError("%s: too short for a log" % e.where())
		if v.bytes(0, 8) != QSL_MARKER:
			raise QsmError("%s: marker %r is not %r" %
			    (e.where(), v.bytes(0, 8), QSL_MARKER))
		self.segsize = v.i64(8)
		ring = 4 * QSL_SEGMENTS * self.segsize
		if self.segsize <= 0 or QSL_HEAD + ring > v.size or \
		    v.size - (QSL_HEAD + ring) >= 32 + 8:
			raise QsmError("%s: segsize %d does not fit %d bytes" %
			    (e.where(), self.segsize, v.size))
		self.nwords = QSL_SEGMENTS * self.segsize
		b = v.base
		self.view = v
		self.head = memoryview(v.mm)[b:b + QSL_HEAD]
		self.hw = self.head[16:24].cast("I")
		self.offs = self.head[24:88].cast("q")
		self.ring = memoryview(v.mm)[b + QSL_HEAD:b + QSL_HEAD + ring]
		self.words = self.ring.cast("I")

	def segment_n(self):
		return self.hw[0]

	def offset(self, k):
		o = self.offs[k]
		if k == 0 and o != 0:
			# The ring's start is entered only by a wrap, which
			# sets this to 0 each time.
			raise QsmError("%s: offset[0] = %d, not 0" %
			    (self.entry.where(), o))
		if o != -1 and not (k * self.segsize <= o < self.nwords):
			raise QsmError("%s: offset[%d] = %d outside segment %d "
			    "or later" % (self.entry.where(), k, o, k))
		return o

	def still_listed(self):
		"""False once the writer withdrew the segment or its index went."""
		s = self.entry.set
		try:
			s.load()
		except QsmError:
			return False
		return any(x.fields == self.entry.fields for x in s.entries)

	def close(self):
		for m in (self.words, self.ring, self.offs, self.hw, self.head):
			m.release()


class Record:
	__slots__ = ("pos", "seg", "tag", "xid", "payload", "in_batch")

	def __init__(self, pos, seg, tag, xid, payload, in_batch):
		self.pos = pos
		self.seg = seg
		self.tag = tag
		self.xid = xid
		self.payload = payload
		self.in_batch = in_batch

	@property
	def ident(self):
		return self.xid & IDENTMASK

	@property
	def kind(self):
		if self.xid >> 63:
			return "b"
		if (self.xid >> 62) & 1:
			return "c"
		return "-"

	def text(self):
		"""Payload of a text tag without its terminating NUL."""
		p = self.payload
		return p[:-1] if p.endswith(b"\0") else p

	def format(self, tags=None):
		tags = tags or load_tags()
		name, flags = tags.get(self.tag, (str(self.tag), 0))
		if flags & TAGF_BINARY:
			pl = self.payload.hex()
		else:
			pl = escape(self.text(), bool(flags & TAGF_UNSAFE))
		return "%d %s %s %s" % (self.ident, name, self.kind, pl)


def escape(b, quoted):
	out = []
	for c in b:
		if quoted and c in (0x22, 0x5c):
			out.append("\\" + chr(c))
		elif 0x20 <= c < 0x7f:
			out.append(chr(c))
		elif c == 0x0a:
			out.append("\\n")
		elif c == 0x09:
			out.append("\\t")
		elif c == 0x0d:
			out.append("\\r")
		else:
			out.append("\\x%02x" % c)
	s = "".join(out)
	return '"%s"' % s if quoted else s


# Results of LiveCursor.next()
MORE, NONE, EOF, OVERRUN, MALFORMED = 1, 0, -1, -3, -10


class LiveCursor:
	"""Follows the ring by the readers' rules: start five segments back of
	the writer, trust a position while the writer is fewer than six
	segments ahead of it.  Each step re-checks that distance after reading,
	so bytes overwritten under the reader count as an overrun, never as
	data.  Batches are opened and their records returned one by one."""

	def __init__(self, ring, tailstop=False):
		self.r = ring
		self.tailstop = tailstop
		self.wraps = 0		# wrap markers crossed
		self.batches = 0
		self.error = None	# text of the last MALFORMED
		self.rec = None
		self.last_n = None
		self.backwards = 0	# segment_n seen going down
		self.backwards_seen = None
		self.reset()

	def segn(self):
		n = self.r.segment_n()
		if self.last_n is not None and \
		    ((n - self.last_n) & U32) >= 0x80000000:
			self.backwards += 1
			self.backwards_seen = (self.last_n, n)
		self.last_n = n
		return n

	def reset(self):
		r = self.r
		n = self.segn()
		p = (n - 5) & U32
		while r.offset(p % 8) < 0:
			if p % 8 == 0:
				raise QsmError("%s: offset[0] is negative" %
				    r.entry.where())
			p = (p + 1) & U32
		self.priv = p
		self.ptr = r.offset(p % 8)
		self.batch_end = None
		self.rec = None

	def valid(self, seg):
		"""2 valid, 1 soon overwritten, 0 lost."""
		d = (self.segn() - seg) & U32
		return 0 if d > 5 else 1 if d >= 4 else 2

	def _bad(self, why):
		self.error = "word %d (segment %d): %s" % (self.ptr, self.priv,
		    why)
		return MALFORMED

	def next(self):
		"""MORE with self.rec set, NONE at the end marker (EOF with
		tailstop), OVERRUN (call reset() to go on) or MALFORMED (text in
		self.error; the position is kept).  Whatever is read at a
		position is trusted only once the writer is found, afterwards,
		to be fewer than six segments ahead of it."""
		r = self.r
		words = r.words
		nw = r.nwords
		self.rec = None
		while True:
			seg = self.priv
			ptr = self.ptr
			w = words[ptr]
			if w == END_MARK:
				if self.valid(seg) == 0:
					return OVERRUN
				if self.batch_end is not None:
					return self._bad("end marker inside a batch")
				return EOF if self.tailstop else NONE
			if w == WRAP_MARK:
				if self.valid(seg) == 0:
					return OVERRUN
				if ptr == 0:
					return self._bad("wrap marker at the ring "
					    "start")
				if self.batch_end is not None:
					return self._bad("wrap marker inside a "
					    "batch")
				self.ptr = 0
				self.priv = (seg + 7) & ~7 & U32
				self.wraps += 1
				continue
			if w >= BATCH_MIN:
				ln = words[ptr + 1] if ptr + 1 < nw else None
				if self.valid(seg) == 0:
					return OVERRUN
				if self.batch_end is not None:
					return self._bad("batch inside a batch")
				if w != BATCH_MIN:
					return self._bad("batch word %08x" % w)
				if ln is None or ln % 4 or ln < 12:
					return self._bad("batch length %r" % ln)
				end = ptr + 3 + ln // 4
				if end >= nw:
					return self._bad("batch of %d bytes "
					    "crosses the ring end" % ln)
				self.batches += 1
				self.batch_end = end
				self.ptr = ptr + 3
				self._seg_of_ptr()
				continue
			ln = w & 0xffff
			end = ptr + 3 + ((ln + 3) >> 2)
			lim = self.batch_end if self.batch_end is not None \
			    else nw - 1
			if end <= lim:
				xid = words[ptr + 1] | (words[ptr + 2] << 32)
				b = 4 * ptr + 12
				payload = r.ring[b:b + ln].tobytes()
			if self.valid(seg) == 0:
				return OVERRUN
			tag = w >> 24
			if w == 0:
				return self._bad("zero word where a record must "
				    "be")
			if tag == 0 or tag >= 254:
				return self._bad("tag %d in header %08x" %
				    (tag, w))
			if (w >> 16) & 0xff != 1:
				return self._bad("version %d in header %08x" %
				    ((w >> 16) & 0xff, w))
			if end > lim:
				return self._bad("record of %d bytes crosses the "
				    "%s" % (ln, "ring end" if self.batch_end is
				    None else "batch end"))
			self.rec = Record(ptr, seg, tag, xid, payload,
			    self.batch_end is not None)
			self.ptr = end
			if end == self.batch_end:
				self.batch_end = None
			if end // r.segsize != seg % 8:
				self._seg_of_ptr()
			return MORE

	def _seg_of_ptr(self):
		s = self.ptr // self.r.segsize
		while self.priv % 8 < s:
			self.priv = (self.priv + 1) & U32


def read_log(inst):
	"""Every record from five segments back to the end marker (strict:
	an overrun or a malformed record raises)."""
	ring = LogRing(inst)
	cur = None
	try:
		cur = LiveCursor(ring, tailstop=True)
		out = []
		while True:
			st = cur.next()
			if st == MORE:
				out.append(cur.rec)
			elif st == EOF:
				return out
			elif st == OVERRUN:
				raise QsmError("%s: the writer overran the reader" %
				    ring.entry.where())
			else:
				raise QsmError("%s: %s" % (ring.entry.where(),
				    cur.error))
	finally:
		del cur
		ring.close()


# ---------------------------------------------------------------- spawning

class Spawned:
	"""A writer program that prints its directory and "ready", then keeps
	its segments until its standard input closes."""

	def __init__(self, argv, timeout=30.0):
		self.argv = argv
		try:
			self.p = subprocess.Popen(argv, stdin=subprocess.PIPE,
			    stdout=subprocess.PIPE, text=True, bufsize=1)
		except OSError as e:
			raise QsmError("cannot start %s: %s" %
			    (argv[0], e.strerror)) from None
		self.lines = queue.Queue()
		self._t = threading.Thread(target=self._pump, daemon=True)
		self._t.start()
		try:
			self.dir = self.line(timeout, "its directory")
			rd = self.line(timeout, "\"ready\"")
			if rd != "ready":
				raise QsmError("%s: second line %r is not "
				    "\"ready\"" % (argv[0], rd))
		except BaseException:
			self.kill()
			raise

	def _pump(self):
		for ln in self.p.stdout:
			self.lines.put(ln.rstrip("\n"))
		self.lines.put(None)

	def line(self, timeout, what="a line"):
		"""The next output line; QsmError at its end or after timeout."""
		try:
			ln = self.lines.get(timeout=timeout)
		except queue.Empty:
			raise QsmError("%s: no %s within %g s" %
			    (self.argv[0], what, timeout)) from None
		if ln is None:
			self.lines.put(None)
			raise QsmError("%s: output ended before %s (exit %s)" %
			    (self.argv[0], what, self.p.wait()))
		return ln

	def poll_line(self):
		"""The next output line if one is there: a text, None at the end
		of the output, or False when nothing is waiting."""
		try:
			ln = self.lines.get_nowait()
		except queue.Empty:
			return False
		if ln is None:
			self.lines.put(None)
		return ln

	def send(self, text):
		try:
			self.p.stdin.write(text)
			self.p.stdin.flush()
		except (BrokenPipeError, ValueError):
			pass	# it stopped reading; close() reports its status

	def close(self, timeout=30.0):
		"""Closes its input and waits; raises unless it exits with 0."""
		try:
			self.p.stdin.close()
		except BrokenPipeError:
			pass
		try:
			rc = self.p.wait(timeout)
		except subprocess.TimeoutExpired:
			self.kill()
			raise QsmError("%s: still running %g s after its input "
			    "closed" % (self.argv[0], timeout)) from None
		self._t.join(5)
		if rc != 0:
			raise QsmError("%s: exit status %d" % (self.argv[0], rc))

	def kill(self):
		if self.p.poll() is None:
			self.p.kill()
		self.p.wait()


def with_source(args, fn):
	"""Runs fn(Instance, spawned or None) on DIR or on a spawned writer."""
	if args.spawn:
		sp = Spawned(args.spawn)
		try:
			with Instance(sp.dir) as inst:
				rv = fn(inst, sp)
		except BaseException:
			sp.kill()
			raise
		sp.close()
		return rv
	if not args.dir:
		raise QsmError("give DIR or --spawn PROGRAM")
	with Instance(args.dir) as inst:
		return fn(inst, None)


# ---------------------------------------------------------------- commands

def cmd_index(args):
	def run(inst, sp):
		for s in inst.sets:
			print("%s # %d %d" % (s.name, s.pid, s.birth))
			for e in s.entries:
				print("%s %s" % (s.name, " ".join(e.words)))
	with_source(args, run)


def cmd_counters(args):
	def run(inst, sp):
		for name, v in read_counters(inst, args.hidden):
			print("%s %d" % (name, v))
	with_source(args, run)


def follow_log(inst, sp, on_record, timeout):
	"""Follows the live log until the spawned writer prints "done" or
	exits, or (without one) until the segment is withdrawn; then reads up
	to the end marker.  Overruns are reported to on_record(None, text) and
	the cursor resets.  A malformed record raises."""
	ring = LogRing(inst)
	cur = LiveCursor(ring)
	if sp is not None:
		sp.send("go\n")
	deadline = time.monotonic() + timeout
	finishing = False
	idle = 0
	try:
		while True:
			st = cur.next()
			if st == MORE:
				on_record(cur.rec, None)
				continue
			if st == OVERRUN:
				on_record(None, "overrun")
				cur.reset()
				continue
			if st == MALFORMED:
				raise QsmError("%s: %s" % (ring.entry.where(),
				    cur.error))
			if finishing:
				return cur
			if time.monotonic() > deadline:
				raise QsmError("still following after %g s" %
				    timeout)
			if sp is not None:
				ln = sp.poll_line()
				if ln == "done" or ln is None or \
				    sp.p.poll() is not None:
					finishing = True
					continue
			else:
				idle += 1
				if idle % 50 == 0 and not ring.still_listed():
					finishing = True
					continue
			time.sleep(0.002)
	finally:
		ring.close()


def cmd_log(args):
	tags = load_tags()

	def run(inst, sp):
		if not args.follow:
			for rec in read_log(inst):
				print(rec.format(tags))
			return

		def out(rec, note):
			if rec is None:
				print("qsm_reader: %s" % note, file=sys.stderr)
			else:
				print(rec.format(tags), flush=True)
		follow_log(inst, sp, out, args.timeout)
	with_source(args, run)


def add_source(p):
	p.add_argument("dir", nargs="?", metavar="DIR",
	    help="segment directory or working directory")
	p.add_argument("--spawn", nargs=argparse.REMAINDER, metavar="PROGRAM",
	    help="start PROGRAM [ARGS], read the directory it prints")


def main(argv=None):
	ap = argparse.ArgumentParser(prog="qsm_reader.py",
	    description="Read the daemon's shared-memory segments.")
	sub = ap.add_subparsers(dest="cmd", required=True)
	p = sub.add_parser("index", help="print the live index entries")
	add_source(p)
	p.set_defaults(fn=cmd_index)
	p = sub.add_parser("counters", help="print every counter and value")
	p.add_argument("--hidden", action="store_true",
	    help="include hidden counter sets")
	add_source(p)
	p.set_defaults(fn=cmd_counters)
	p = sub.add_parser("log", help="print the records of the Log ring")
	p.add_argument("--follow", action="store_true",
	    help="keep following the ring")
	p.add_argument("--timeout", type=float, default=3600.0,
	    help="give up following after this many seconds")
	add_source(p)
	p.set_defaults(fn=cmd_log)
	args = ap.parse_args(argv)
	try:
		args.fn(args)
	except QsmError as e:
		print("qsm_reader: %s" % e, file=sys.stderr)
		return 2
	except BrokenPipeError:
		return 0
	return 0


if __name__ == "__main__":
	sys.exit(main())
