// The server probe: whether the server accepts this API key.
#pragma once

#include "net/io.h"

#include <chrono>
#include <memory>
#include <string>

namespace cv {

struct ProbeResult {
  bool ok = false;
  std::string message;
};

// Whether the server accepts a WebSocket handshake with this API key (15 s).
asio::awaitable<ProbeResult> probeServer(std::shared_ptr<CancelScope> ctx, std::string serverURL, std::string apiKey);

// probeServer under a time limit of its own, for a caller outside the I/O
// threads; waits for the result.
ProbeResult probeServerWithin(std::chrono::seconds limit, const std::string& serverURL, const std::string& apiKey);

}  // namespace cv
