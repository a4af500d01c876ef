// Fuzz target for the line splitter: arbitrary bytes in arbitrary pieces
// through splitters of small sizes; no byte may be lost or invented.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qas.h"
#include "qlu.h"

namespace {

struct state {
	std::string joined;	// every line's bytes, terminators left out
	size_t bufl;
};

int
line(void *priv, const char *b, const char *e)
{
	state *s = static_cast<state *>(priv);
	size_t n = pdiff(b, e);

	QCHECK(*e == '\0');
	QCHECK(n <= s->bufl);
	QCHECK(strcspn(b, "\r\n") == n);
	s->joined.append(b, n);
	return (0);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return (0);
	size_t bufsize = 2 + data[0] % 64, step = 1 + data[1] % 37;
	const char *p = reinterpret_cast<const char *>(data + 2);
	size_t len = size - 2;
	state s;
	s.bufl = bufsize - 1;

	struct qlu *l = QLU_New(line, &s, bufsize);
	QCHECK_NN(l);
	for (size_t off = 0; off < len; off += step)
		QCHECK(QLU_Feed(l, p + off, len - off < step ? len - off : step) == 0);
	// A final terminator flushes whatever is held.
	QCHECK(QLU_Feed(l, "\n", 1) == 0);
	QLU_Destroy(&l);

	std::string in(p, len);
	if (in.find('\0') == std::string::npos) {
		std::string want;
		for (char c : in)
			if (c != '\r' && c != '\n')
				want += c;
		QCHECK(s.joined == want);
	}
	return (0);
}
