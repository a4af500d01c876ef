// Stand-in for the start-up call of the HTTP/2 response encoder: the
// worker's start-up order names it already.
#include "cache/stubs_proto.h"

void
Q2D_Init(void)
{
}
