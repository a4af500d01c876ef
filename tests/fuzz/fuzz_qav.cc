// Fuzz target for argument vectors: splits arbitrary text as plain words and
// as a comma list, checks the vector's shape and frees it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qas.h"
#include "qav.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string s(reinterpret_cast<const char *>(data), size);
	static const int flags[] = {0, ARGS_COMMA};

	for (int flag : flags) {
		int argc = -1, n;
		char **av = QAV_Parse(s.c_str(), &argc, flag);
		QCHECK_NN(av);
		// Decoding only shrinks a word.
		for (n = 1; av[n] != nullptr; n++)
			QCHECK(strlen(av[n]) <= size);
		if (av[0] == nullptr) {
			QCHECK(argc == n);
		} else {
			QCHECK(argc == -1);
		}
		QAV_Free(av);
	}
	return (0);
}
