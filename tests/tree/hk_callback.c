/* A module that calls back into the program that loads it, through a
 * function the program itself never calls. */
#include "qhttp.h"

const char *hk_reason(unsigned status);

const char *
hk_reason(unsigned status)
{
	return (http_Status2Reason(status, NULL));
}
