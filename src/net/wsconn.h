// A client WebSocket connection (ws or wss) with the dial settings the
// gateway needs: extra request headers, one time limit for the whole opening
// handshake, no proxy, no compression, the handshake's HTTP status on failure.
// All calls are made from the connection's strand (executor()).
#pragma once

#include "base/error.h"
#include "net/io.h"

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cv {

// The bad-handshake error kind (a malformed or refused upgrade answer).
inline constexpr const char* kBadHandshake = "badHandshake";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class WsConn {
 public:
  struct DialFailure {
    Error err;
    std::optional<int> httpStatus;  // the handshake's answer, when one arrived
  };

  virtual ~WsConn() = default;

  // Dials `url` on the current strand within `limit`. Cancelling `ctx` aborts
  // the dial. On failure returns null and fills `failure`.
  static asio::awaitable<std::unique_ptr<WsConn>> dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                       HeaderList headers, std::chrono::steady_clock::duration limit,
                                                       DialFailure& failure);

  // Reads one whole message. A close frame from the peer ends in an error of
  // kind kWebSocketClosed carrying the close code (1005 when it had none).
  virtual asio::awaitable<Error> read(std::string& out, bool& binary) = 0;
  virtual asio::awaitable<Error> writeText(std::string_view text) = 0;
  virtual asio::awaitable<Error> ping() = 0;
  // Called for every pong frame received (during reads).
  virtual void onPong(std::function<void()> handler) = 0;
  // Makes the next failing read report a time-out (set before closeNow()).
  virtual void markTimedOut() = 0;
  // Closes the TCP connection at once, without a close frame.
  virtual void closeNow() = 0;
  virtual asio::any_io_executor executor() = 0;
};

}  // namespace cv
