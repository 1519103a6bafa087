#include "net/keepalive.h"

#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace cv {

void detectDeadPeer(tcp::socket& socket) {
  struct Option {
    int level;
    int name;
    int value;
    const char* label;
  };
  static constexpr Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, 60, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, 15, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, 4, "TCP_KEEPCNT"},
      // Keep-alive probes wait while sent data is unacknowledged; without
      // this, retransmissions alone would go on for about 15 minutes.
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 120000, "TCP_USER_TIMEOUT"},
  };
  for (const Option& o : options) {
    if (::setsockopt(socket.native_handle(), o.level, o.name, &o.value, sizeof o.value) != 0) {
      debugLog("{} not set: {}", o.label, std::strerror(errno));
    }
  }
}

}  // namespace cv
