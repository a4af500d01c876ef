// Fuzz target: the CLI reply reader on arbitrary bytes arriving through a
// pipe, reading replies until it reports a communication error.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "qas.h"
#include "qcli.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	unsigned status;
	char *p;
	int fd[2], r;

	// Everything must fit into the pipe before the reader starts.
	if (size > 60000)
		return (0);
	QCHECK_Z(pipe(fd));
	if (size > 0)
		QCHECK(write(fd[1], data, size) == (ssize_t)size);
	QCHECK_Z(close(fd[1]));
	do {
		p = NULL;
		r = QCLI_ReadResult(fd[0], &status, &p, 1.0);
		QCHECK_NN(p);
		if (r == 0) {
			QCHECK(status >= 0 && status <= 999);
		} else {
			QCHECK(r == 400 && status == 400);
			QCHECK(!strncmp(p, "CLI communication error (", 25));
		}
		free(p);
	} while (r == 0);
	QCHECK_Z(close(fd[0]));
	return (0);
}
