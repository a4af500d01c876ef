// Inside the library only: the connect steps that TCP and Unix-domain
// sockets share.
#pragma once

#include <sys/socket.h>

// From the socket call onwards, as QTCP_connect; nodelay sets TCP_NODELAY.
int qtcp_connect_sa(const struct sockaddr *sa, socklen_t sl, int msec,
    int nodelay);
