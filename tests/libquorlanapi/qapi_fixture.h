// A scratch working directory laid out as an instance publishes it: the
// manager's and the worker's segment directories with index texts and
// segment files that the tests write byte by byte.
#ifndef QAPI_FIXTURE_H
#define QAPI_FIXTURE_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qslr.h"

#include <gtest/gtest.h>

struct Workdir {
	std::string path;

	Workdir() {
		char tmpl[] = "/tmp/qapi-test.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			abort();
		path = tmpl;
		mk("_.qsm_mgt");
		mk("_.qsm_child");
	}
	~Workdir() {
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	std::string at(const std::string &rel) const {
		return path + "/" + rel;
	}
	void mk(const std::string &rel) const {
		ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel;
	}
	void rm(const std::string &rel) const {
		std::error_code ec;
		std::filesystem::remove_all(at(rel), ec);
	}
	// In place: the same inode, truncated first unless appending.
	void put(const std::string &rel, const std::string &bytes,
	    bool append = false) const {
		int fd = open(at(rel).c_str(), O_WRONLY | O_CREAT |
		    (append ? O_APPEND : O_TRUNC), 0644);
		ASSERT_GE(fd, 0) << rel;
		ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
		    (ssize_t)bytes.size());
		close(fd);
	}
	void add(const std::string &rel, const std::string &bytes) const {
		put(rel, bytes, true);
	}
	// A new file renamed over the old one: a new inode.
	void replace(const std::string &rel, const std::string &bytes) const {
		put(rel + ".new", bytes);
		ASSERT_EQ(rename(at(rel + ".new").c_str(), at(rel).c_str()), 0);
	}
	// n bytes, byte i holding (i + seed) % 251.
	void file(const std::string &rel, size_t n, unsigned seed) const {
		std::string b(n, '\0');
		for (size_t i = 0; i < n; i++)
			b[i] = (char)((i + seed) % 251);
		put(rel, b);
	}
};

// One record's words: header, id, payload padded to a word.
static inline std::vector<uint32_t>
record(unsigned tag, uint64_t id, const std::string &payload)
{
	std::vector<uint32_t> w(QSL_WORDS(payload.size()), 0);
	w[0] = QSL_HEADER(tag, payload.size());
	w[1] = (uint32_t)id;
	w[2] = (uint32_t)(id >> 32);
	memcpy(w.data() + 3, payload.data(), payload.size());
	return w;
}

// A text payload with its NUL.
static inline std::string
text(const char *s)
{
	return std::string(s, strlen(s) + 1);
}

static const uint64_t CLIENT = 1ULL << 62, BACKEND = 1ULL << 63;

// A cursor over records held in memory, as a transaction's cursor is.
struct VecCursor {
	struct QSL_cursor c = {};
	std::vector<uint32_t> words;
	size_t next = 0;

	static enum qsl_status vnext(const struct QSL_cursor *c) {
		VecCursor *v = (VecCursor *)c->priv_data;
		if (v->next >= v->words.size()) {
			v->c.rec.ptr = nullptr;
			return qsl_end;
		}
		v->c.rec.ptr = v->words.data() + v->next;
		v->next += QSL_WORDS(QSL_LEN(v->c.rec.ptr));
		return qsl_more;
	}
	static enum qsl_status vreset(const struct QSL_cursor *c) {
		VecCursor *v = (VecCursor *)c->priv_data;
		v->next = 0;
		v->c.rec.ptr = nullptr;
		return qsl_end;
	}
	static constexpr struct qslc_tbl tbl = {QSLC_TBL_MAGIC, nullptr,
	    vnext, vreset, nullptr};

	explicit VecCursor(const std::vector<std::vector<uint32_t>> &recs) {
		for (auto &r : recs)
			words.insert(words.end(), r.begin(), r.end());
		c.priv_tbl = &tbl;
		c.priv_data = this;
	}
	VecCursor(const VecCursor &) = delete;
	const struct QSL_cursor *at(size_t i) {
		vreset(&c);
		for (size_t u = 0; u <= i; u++)
			vnext(&c);
		return &c;
	}
};

// Records as a log file's bytes, with or without the file id.
static inline std::string
logfile(const std::vector<std::vector<uint32_t>> &recs, bool id = true)
{
	std::string s = id ? "QSL2" : "";
	for (auto &r : recs)
		s.append((const char *)r.data(), 4 * r.size());
	return s;
}

#endif
