// Stand-ins for the start-up calls of the HTTP/1 pipe and the HTTP/2
// response encoder: the worker's start-up order names them already.
#include "cache/stubs_proto.h"

void
Q1P_Init(void)
{
}

void
Q2D_Init(void)
{
}
