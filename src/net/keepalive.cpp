#include "net/keepalive.h"

#include "base/error.h"
#include "base/log.h"

namespace cv {

namespace {

// An option for Asio's set_option given at run time.
struct RawOption {
  const IntSocketOption& o;
  template <typename Protocol>
  int level(const Protocol&) const {
    return o.level;
  }
  template <typename Protocol>
  int name(const Protocol&) const {
    return o.name;
  }
  template <typename Protocol>
  const void* data(const Protocol&) const {
    return &o.value;
  }
  template <typename Protocol>
  size_t size(const Protocol&) const {
    return sizeof o.value;
  }
};

}  // namespace

void detectDeadPeer(tcp::socket& socket) {
  for (const IntSocketOption& o : deadPeerOptions()) {
    boost::system::error_code ec;
    socket.set_option(RawOption{o}, ec);
    if (ec) debugLog("{} not set: {}", o.label, codeText(ec));
  }
}

}  // namespace cv
