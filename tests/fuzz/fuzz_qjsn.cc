// Fuzz target: the JSON reader on arbitrary bytes; every accepted tree is
// walked, dumped and freed, every refusal must come with an error text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qjsn.h"

static FILE *devnull;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *err = nullptr;
	struct qjsn *doc;

	if (devnull == nullptr)
		devnull = fopen("/dev/null", "w");
	doc = qjsn_parse_end((const char *)data, (const char *)data + size,
	    &err);
	if (doc == nullptr) {
		if (err == nullptr)
			abort();
		return (0);
	}
	if (err != nullptr || doc->value == nullptr)
		abort();
	if (devnull != nullptr && size < 4096)
		qjsn_dump(doc, devnull);
	qjsn_delete(&doc);
	return (0);
}
