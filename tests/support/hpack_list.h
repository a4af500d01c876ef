// HPACK blocks decoded into lists of fields with the daemon's decoder, fed
// in any pieces and through an output span of any size: shared by the
// qhpack tool, the tests, the fuzz target and the benchmark.
#ifndef HPACK_LIST_H
#define HPACK_LIST_H

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "qas.h"
#include "qhd.h"
#include "qht.h"

struct hpack_field {
	std::string	name;
	std::string	value;
	bool		sec;

	bool operator==(const hpack_field &o) const {
		return (name == o.name && value == o.value && sec == o.sec);
	}
};

static inline std::ostream &
operator<<(std::ostream &os, const hpack_field &f)
{
	return (os << f.name << ": " << f.value << (f.sec ? " (sec)" : ""));
}

// Decodes one block on the table (or none), cut before each offset of
// `cuts` (ascending, at most len), through an output span of `span`
// (> 0) bytes. Returns QHD_OK for a complete block, QHD_MORE for one that
// ends inside a field, or the decoder's error.
static inline int
hpack_decode_list(struct qhd_decode *d, struct qht_table *tbl,
    const uint8_t *in, size_t len, std::vector<hpack_field> &fields,
    size_t span = 4096, const std::vector<size_t> &cuts = {})
{
	std::vector<char> buf(span);
	std::vector<size_t> ends(cuts);
	std::string cur;
	hpack_field f;
	size_t start = 0, used, ou;
	int r = QHD_OK;
	static const uint8_t none[1] = {0};

	QCHECK(span > 0);
	ends.push_back(len);
	QHD_Init(d);
	fields.clear();
	for (size_t end : ends) {
		QCHECK(end >= start && end <= len);
		used = 0;
		do {
			ou = 0;
			r = QHD_Decode(d, tbl, len ? in + start : none,
			    end - start, &used, buf.data(), span, &ou);
			cur.append(buf.data(), ou);
			if (r == QHD_NAME || r == QHD_NAME_SEC) {
				f.name.swap(cur);
				cur.clear();
			} else if (r == QHD_VALUE || r == QHD_VALUE_SEC) {
				f.value.swap(cur);
				cur.clear();
				f.sec = (r == QHD_VALUE_SEC);
				fields.push_back(f);
			}
		} while (r > QHD_MORE);
		if (r < 0)
			return (r);
		QCHECK(used == end - start);
		start = end;
	}
	return (r);
}

// A plain encoder for tests: integers with their prefix, raw literals.

// Appends v with an n-bit prefix in a first byte that carries `flags`.
static inline void
hpack_int(std::string &b, unsigned flags, unsigned n, uint32_t v)
{
	uint32_t mask = (1U << n) - 1;

	if (v < mask) {
		b += (char)(flags | v);
		return;
	}
	b += (char)(flags | mask);
	for (v -= mask; v >= 0x80; v >>= 7)
		b += (char)(0x80 | (v & 0x7f));
	b += (char)v;
}

static inline void
hpack_str(std::string &b, const std::string &s)
{
	hpack_int(b, 0x00, 7, (uint32_t)s.size());
	b += s;
}

// A literal field with a new name: kind 0x40 indexes it, 0x00 does not,
// 0x10 never does.
static inline std::string
hpack_lit(const std::string &name, const std::string &value,
    unsigned kind = 0x00)
{
	std::string b;

	b += (char)kind;
	hpack_str(b, name);
	hpack_str(b, value);
	return (b);
}

// An indexed field.
static inline std::string
hpack_idx(uint32_t idx)
{
	std::string b;

	hpack_int(b, 0x80, 7, idx);
	return (b);
}

#endif
