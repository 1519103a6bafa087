// Blocking socket helpers for hand-written servers and clients on loopback:
// listening, connecting, and whole writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvtest {

// A TCP socket listening on `ipv4`, port 0 (any free port); -1 with errno set
// when that fails.
int listenTcp(const std::string& ipv4, int backlog);
int localPort(int fd);
// Connects to 127.0.0.1:`port` with TCP_NODELAY; -1 on failure.
int connectLoopback(int port);
void setNonBlocking(int fd, bool on);
void setNoDelay(int fd);

// Writes every byte (retrying short writes); false when the connection failed first.
bool sendAll(int fd, const void* data, size_t n);
bool sendAll(int fd, std::string_view data);

}  // namespace cvtest
