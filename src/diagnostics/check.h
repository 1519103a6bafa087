// The server probe and the check command.
#pragma once

#include "tunnel/io.h"

#include <memory>
#include <string>

namespace cv {

struct ProbeResult {
  bool ok = false;
  std::string message;
};

// Whether the server accepts a WebSocket handshake with this API key (15 s).
asio::awaitable<ProbeResult> probeServer(std::shared_ptr<CancelScope> ctx, std::string serverURL, std::string apiKey);

// Tests the configuration, every target and the server; prints one line per
// finding on standard output and returns the exit code (0 or 1).
int runCheck(const std::string& path);

}  // namespace cv
