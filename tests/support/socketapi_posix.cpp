#include "support/socketapi.h"

#include "support/sockets.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cvtest {

int newSocket(int family, int type) {
  // A peer that has gone may still be written to (a TLS server its
  // handshake, say): that is an error for the writer, not the end of the
  // test process, as the gateway itself ignores SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return ::socket(family, type | SOCK_CLOEXEC, 0);
}

int acceptSocket(int listening) { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

int lastSocketError() { return errno; }

void sharePort(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

int processId() { return ::getpid(); }

void closeSocket(int fd) { ::close(fd); }

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

long sendSome(int fd, const void* data, size_t n) {
  for (;;) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w >= 0 || errno != EINTR) return w;
  }
}

long recvSome(int fd, void* data, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace cvtest
