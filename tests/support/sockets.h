// Blocking socket helpers for hand-written servers and clients on loopback:
// listening, connecting, and whole writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cvtest {

// A TCP socket listening on `ipv4`, port 0 (any free port); -1 with errno set
// when that fails.
int listenTcp(const std::string& ipv4, int backlog);
int localPort(int fd);
// A port of 127.0.0.1 where connections are refused for as long as the
// process runs; -1 when none can be had.
int closedLoopbackPort();
// Connects to 127.0.0.1:`port` with TCP_NODELAY; -1 on failure.
int connectLoopback(int port);
void setNonBlocking(int fd, bool on);
void setNoDelay(int fd);
void closeSocket(int fd);
// Ends both directions; a thread blocked on the socket returns.
void shutdownSocket(int fd);
// One send or recv (retried when interrupted): the bytes moved, 0 at the
// end of the stream, -1 on failure.
long sendSome(int fd, const void* data, size_t n);
long recvSome(int fd, void* data, size_t n);

// Writes every byte (retrying short writes); false when the connection failed first.
bool sendAll(int fd, const void* data, size_t n);
bool sendAll(int fd, std::string_view data);

// The answer to one HTTP request.
struct HttpAnswer {
  int status = 0;    // 0 when no whole head came back
  std::string head;  // the status line and header lines
  std::string body;
  bool has(const std::string& header) const { return head.find("\r\n" + header) != std::string::npos; }
};

// One HTTP/1.1 request to 127.0.0.1:`port` on a connection of its own, with
// "Connection: close" (and "Host: 127.0.0.1:PORT" unless `headers` has one).
HttpAnswer httpRequest(int port, const std::string& method, const std::string& path,
                       std::vector<std::string> headers = {}, const std::string& body = "");

}  // namespace cvtest
