// The gateway loop and the control connection: dial, register, answer pings,
// keep alive, hand tunnel requests to the relay, reconnect with back-off.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "net/io.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct ControlMessage {
  std::string Type;
  std::string TunnelID;
  std::string Target;
  std::string RequestID;
  bool UseTls = false;
};

// Decodes one received message (the first JSON value; keys in any letter
// case; wrong value types are an error).
Error decodeControlMessage(std::string_view text, ControlMessage& out);

// The "register" message, line break included. `desktopEngines` is given in
// desktop mode only and adds the "desktop" part.
std::string encodeRegisterMessage(const Config& cfg, const std::optional<std::vector<std::string>>& desktopEngines);

// Times of the control connection. Tests shorten them; the program never
// changes them.
struct ControlTimings {
  std::chrono::milliseconds handshakeLimit{30000};
  std::chrono::milliseconds keepaliveInterval{30000};
  std::chrono::milliseconds readLimit{60000};
  std::chrono::milliseconds reconnectDelay{5000};
  std::chrono::milliseconds keyRejectedBase{5000};  // doubled per rejection
  std::chrono::milliseconds keyRejectedMax{60000};
};
extern ControlTimings controlTimings;

// The wait after the n-th consecutive rejected key: 10 s, 20 s, 40 s, 60 s...
std::chrono::milliseconds keyRejectedRetryDelay(int n);

// One control connection from dial to end; never returns no error.
asio::awaitable<Error> connectAndServe(std::shared_ptr<CancelScope> ctx, const Config& cfg);

// The body of the gateway task.
asio::awaitable<void> runGateway(std::shared_ptr<CancelScope> ctx, Config cfg);

}  // namespace cv
