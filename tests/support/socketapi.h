// The system's socket calls for the helpers in this folder: the BSD calls
// both systems share come from the system headers included here, the few
// that differ are the functions below (socketapi_posix.cpp,
// socketapi_windows.cpp). Sockets are ints on both: a Winsock handle fits.
#pragma once

// The headers differ by name only; this is the one place that picks them.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>

namespace cvtest {

// A new socket that child processes do not inherit; -1 on failure. Gets the
// socket layer ready on first use.
int newSocket(int family, int type);
int acceptSocket(int listening);
// True when the socket has something to read within `timeoutMs`.
bool waitReadable(int fd, int timeoutMs);
// The error of the last socket call, as errno would hold it.
int lastSocketError();
// Lets several sockets bind the same UDP port.
void sharePort(int fd);
int processId();

}  // namespace cvtest
