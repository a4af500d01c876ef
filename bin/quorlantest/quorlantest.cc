// quorlantest: runs QTC test scripts, each in a child of its own.
#include "qtc.h"

#if defined(QUORLAN_SANITIZE_ADDRESS)
// A test's child exits 1 when its test skipped, and AddressSanitizer exits
// 1 after a report by default: a report in the driver would pass for a
// skip. Its code is one the driver never uses, so the test fails instead.
// ASAN_OPTIONS in the environment still takes precedence.
extern "C" const char *
__asan_default_options(void)
{
	return ("exitcode=3");
}
#endif

int
main(int argc, char **argv)
{
	return (qtc_main(argc, argv));
}
