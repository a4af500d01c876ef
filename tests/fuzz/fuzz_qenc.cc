// Fuzz target: the Base64 decoder on arbitrary bytes. Whatever it accepts
// must be the canonical encoding of what it produced.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qas.h"
#include "qenc.h"
#include "qsb.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct qsb *sb, *re;
	const char *b = reinterpret_cast<const char *>(data);
	const char *r;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	r = QENC_Decode_Base64(sb, b, b + size);
	QCHECK(r == NULL || (r >= b && r <= b + size));
	QCHECK_Z(QSB_finish(sb));
	if (r == NULL) {
		re = QSB_new_auto();
		QCHECK_NN(re);
		QENC_Encode_Base64(re, QSB_data(sb), (size_t)QSB_len(sb));
		QCHECK_Z(QSB_finish(re));
		QCHECK((size_t)QSB_len(re) == size);
		QCHECK(size == 0 || !memcmp(QSB_data(re), b, size));
		QSB_destroy(&re);
	} else {
		// Every complete group before the stop gave three bytes.
		QCHECK((size_t)QSB_len(sb) <= ((size_t)(r - b) / 4 + 1) * 3);
	}
	QSB_destroy(&sb);
	return (0);
}
