// quorlantest: runs QTC test scripts, each in a child of its own.
#include "qtc.h"

int
main(int argc, char **argv)
{
	return (qtc_main(argc, argv));
}
