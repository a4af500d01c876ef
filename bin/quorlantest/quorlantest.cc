// quorlantest: runs QTC test scripts, each in a child of its own.
#include "qtc.h"

// A test's child exits 1 when its test skipped, and AddressSanitizer and
// UndefinedBehaviorSanitizer (which does not recover in our builds) exit 1
// after a report by default: a report in the driver would pass for a skip.
// Their code is one the driver never uses, so the test fails instead.
// ASAN_OPTIONS or UBSAN_OPTIONS in the environment still take precedence.
#if defined(QUORLAN_SANITIZE_ADDRESS)
extern "C" const char *
__asan_default_options(void)
{
	return ("exitcode=3");
}
#elif defined(QUORLAN_SANITIZE_UNDEFINED)
extern "C" const char *
__ubsan_default_options(void)
{
	return ("exitcode=3");
}
#endif

int
main(int argc, char **argv)
{
	return (qtc_main(argc, argv));
}
