// Stand-in for the start-up call of the HTTP/2 response encoder until that
// protocol module lands.
#pragma once

// The HTTP/2 response encoder's index; nothing to set up yet.
void Q2D_Init(void);
