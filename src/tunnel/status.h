// The process-wide gateway status, the gateway runner, and the removal signal.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "net/io.h"

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace cv {

struct gatewayStatus {
  std::string State;  // "stopped", "connecting", "connected", "error"
  std::string Message;
  std::chrono::system_clock::time_point Since;

  boost::json::value toJsonValue() const;  // {"state","message","since"}
};

// Records a change (nothing happens when state and message are unchanged) and
// calls the listener, if any, while holding the status lock.
void setStatus(const std::string& state, const std::string& message);
gatewayStatus getStatus();
// The listener must not call setStatus or getStatus.
void setStatusListener(std::function<void(const gatewayStatus&)> listener);

// Fired once per process when the server removes this gateway.
OneShot& gatewayRemoved();
// Called after every removal (desktop mode).
void setOnGatewayRemoved(std::function<void()> hook);
// Fires gatewayRemoved (once) and calls the hook.
void notifyGatewayRemoved();

// The error of close code 4001; compare with Error::is.
const Error& errGatewayRemoved();

// Runs at most one gateway task.
class gatewayRunner {
 public:
  // Stops a running task (waiting for it), then starts a new one with `cfg`.
  void start(const Config& cfg);
  // Cancels the running task and waits until it has ended.
  void stop();

 private:
  void stopLocked();

  std::mutex mu_;
  std::shared_ptr<CancelScope> cancel_;
  std::shared_ptr<OneShot> done_;
};

extern gatewayRunner runner;

}  // namespace cv
