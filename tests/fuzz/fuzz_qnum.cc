// Fuzz target for number parsing: structured-field numbers in both modes and
// byte sizes with and without a reference, over arbitrary text.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qas.h"
#include "qnum.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The parsers read NUL-terminated text.
	std::string s(reinterpret_cast<const char *>(data), size);
	const char *t = s.c_str(), *end = t + strlen(t);

	for (int strict = 0; strict < 2; strict++) {
		const char *p = t, *err = nullptr;
		double v = SF_Parse_Number(&p, strict, &err);
		QCHECK(p >= t && p <= end);
		QCHECK((errno == 0) == (err == nullptr));
		if (errno == 0) {
			QCHECK(std::isfinite(v) && std::fabs(v) < 1e15);
		}
	}

	static const uint64_t refs[] = {0, 1000, UINT64_MAX};
	for (uint64_t rel : refs) {
		uint64_t r = 4711;
		const char *err = QNUM_2bytes(t, &r, rel);
		if (err != nullptr) {
			QCHECK(r == 4711);
		} else {
			QCHECK(r <= (uint64_t)INT64_MAX);
		}
	}
	return (0);
}
