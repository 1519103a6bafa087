#include "support/sockets.h"

#include "support/socketapi.h"

#include <cerrno>

namespace cvtest {

int listenTcp(const std::string& ipv4, int backlog) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = newSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    int e = lastSocketError();
    closeSocket(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The address starts zeroed, so a failed getsockname() gives port 0.
  return ntohs(a.sin_port);
}

int closedLoopbackPort() {
  // Bound without listening, and left so until the process ends (the
  // descriptor is kept on purpose): a port that was only released could be
  // taken by a test running beside this one.
  int fd = newSocket(AF_INET, SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return localPort(fd);
}

int connectLoopback(int port) {
  int fd = newSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeSocket(fd);
    return -1;
  }
  setNoDelay(fd);
  return fd;
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool sendAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    long w = sendSome(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendAll(int fd, std::string_view data) { return sendAll(fd, data.data(), data.size()); }

HttpAnswer httpRequest(int port, const std::string& method, const std::string& path,
                       std::vector<std::string> headers, const std::string& body) {
  HttpAnswer a;
  int fd = connectLoopback(port);
  if (fd < 0) return a;
  std::string text = method + " " + path + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& h : headers) {
    text += h + "\r\n";
    host = host || h.rfind("Host:", 0) == 0;
  }
  if (!host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  sendAll(fd, text);
  std::string all;
  char buf[65536];
  for (long n; (n = recvSome(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  closeSocket(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return a;
  a.head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
  a.status = std::stoi(all.substr(9, 3));
  return a;
}

}  // namespace cvtest
