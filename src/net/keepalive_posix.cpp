#include "net/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace cv {

std::span<const IntSocketOption> deadPeerOptions() {
  static constexpr IntSocketOption options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, 60, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, 15, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, 4, "TCP_KEEPCNT"},
      // Keep-alive probes wait while sent data is unacknowledged; without
      // this, retransmissions alone would go on for about 15 minutes.
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 120000, "TCP_USER_TIMEOUT"},
  };
  return options;
}

}  // namespace cv
