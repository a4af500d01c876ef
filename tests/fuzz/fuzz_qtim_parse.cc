// Fuzz target: the HTTP date reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qas.h"
#include "qtim.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *s = (char *)malloc(size + 1);
	char buf[QTIM_FORMAT_SIZE];
	double t;

	QCHECK_NN(s);
	memcpy(s, data, size);
	s[size] = '\0';
	// Flip the relaxed day on the first byte so both paths see input.
	__atomic_store_n(&QTIM_postel, size > 0 && (data[0] & 1), __ATOMIC_RELAXED);
	t = QTIM_parse(s);
	// Whatever parses lies in the accepted years and writes back.
	QCHECK(t == 0 || (t >= -2240524800.0 && t < 253402300800.0));
	if (t != 0) {
		QTIM_format(t, buf);
		QCHECK(strlen(buf) == 29);
		QCHECK(QTIM_parse(buf) == t);
	}
	free(s);
	return (0);
}
