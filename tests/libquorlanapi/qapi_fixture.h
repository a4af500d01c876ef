// A scratch working directory laid out as an instance publishes it: the
// manager's and the worker's segment directories with index texts and
// segment files that the tests write byte by byte.
#ifndef QAPI_FIXTURE_H
#define QAPI_FIXTURE_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

#endif
