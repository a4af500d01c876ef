// Stand-ins for the start-up calls of the HTTP/1 pipe and the HTTP/2
// response encoder until those protocol modules land.
#pragma once

// The pipe statistics lock (HTTP/1 pipe mode); nothing to set up yet.
void Q1P_Init(void);

// The HTTP/2 response encoder's index; nothing to set up yet.
void Q2D_Init(void);
