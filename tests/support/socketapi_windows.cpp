#include "support/socketapi.h"

#include "support/sockets.h"

#include <algorithm>
#include <climits>
#include <windows.h>

namespace cvtest {

int newSocket(int family, int type) {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ready) return -1;
  SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int acceptSocket(int listening) {
  SOCKET s = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

bool waitReadable(int fd, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

int lastSocketError() { return ::WSAGetLastError(); }

// Windows lets any number of sockets share a UDP port with this option.
void sharePort(int fd) {
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
}

int processId() { return static_cast<int>(::GetCurrentProcessId()); }

void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

void setNonBlocking(int fd, bool on) {
  u_long mode = on ? 1 : 0;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &mode);
}

void shutdownSocket(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

long sendSome(int fd, const void* data, size_t n) {
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
}

long recvSome(int fd, void* data, size_t n) {
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(data), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
}

}  // namespace cvtest
