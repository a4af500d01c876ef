// Owners for what the request-chain defence takes from cJSON, libsodium and
// the key file, so that every way out of a check gives it back.
#pragma once

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace qrcd {

struct json_delete {
	void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
// A record tree; deleting the root deletes every member.
using json_ptr = std::unique_ptr<cJSON, json_delete>;

struct json_text_free {
	void operator()(char *p) const noexcept { cJSON_free(p); }
};
// A printed record, allocated by cJSON.
using json_text = std::unique_ptr<char, json_text_free>;

inline json_text
print(const cJSON *j) noexcept
{
	return (json_text(cJSON_PrintUnformatted(j)));
}

// Key bytes, wiped when they go out of scope.
class secret_key {
public:
	static constexpr size_t size = crypto_auth_hmacsha256_KEYBYTES;
	secret_key() noexcept = default;
	secret_key(const secret_key &) = delete;
	secret_key &operator=(const secret_key &) = delete;
	~secret_key() { sodium_memzero(k_, sizeof k_); }
	unsigned char *data() noexcept { return (k_); }
	const unsigned char *data() const noexcept { return (k_); }
private:
	unsigned char k_[size] = {};
};

// The key file, open for reading while the object lives.
class key_file {
public:
	explicit key_file(const char *path) noexcept
	    : fd_(open(path, O_RDONLY | O_CLOEXEC)),
	      err_(fd_ < 0 ? errno : 0) {}
	key_file(const key_file &) = delete;
	key_file &operator=(const key_file &) = delete;
	~key_file() {
		if (fd_ >= 0)
			(void)close(fd_);
	}
	bool is_open() const noexcept { return (fd_ >= 0); }
	// Why the open failed (its errno), 0 when it did not.
	int open_error() const noexcept { return (err_); }
	// Fills the key from the file's first bytes; false when it is shorter.
	bool read_key(secret_key &key) noexcept {
		size_t got = 0;
		while (got < secret_key::size) {
			ssize_t n = read(fd_, key.data() + got,
			    secret_key::size - got);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return (false);
			got += static_cast<size_t>(n);
		}
		return (true);
	}
private:
	int fd_;
	int err_;
};

}  // namespace qrcd
