#include "net/keepalive.h"

#include <winsock2.h>

namespace cv {

namespace {

// Windows 10's TCP options (ws2ipdef.h), which MinGW's headers lack.
constexpr int kTcpKeepIdle = 3;    // TCP_KEEPIDLE, seconds
constexpr int kTcpMaxRt = 5;       // TCP_MAXRT: seconds of retransmissions
constexpr int kTcpKeepCnt = 16;    // TCP_KEEPCNT
constexpr int kTcpKeepIntvl = 17;  // TCP_KEEPINTVL, seconds

}  // namespace

// Wine, for one, refuses the TCP options (WSAENOPROTOOPT, 10042); they are
// then skipped as the system's refusal of any option is.
std::span<const IntSocketOption> deadPeerOptions() {
  static constexpr IntSocketOption options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, kTcpKeepIdle, 60, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, kTcpKeepIntvl, 15, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, kTcpKeepCnt, 4, "TCP_KEEPCNT"},
      // Keep-alive probes wait while sent data is unacknowledged; this ends
      // the retransmissions as Linux's TCP_USER_TIMEOUT does.
      {IPPROTO_TCP, kTcpMaxRt, 120, "TCP_MAXRT"},
  };
  return options;
}

}  // namespace cv
