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
// Called after every removal (desktop mode) with the cancellation scope of
// the gateway task that was removed.
void setOnGatewayRemoved(std::function<void(const CancelScope& task)> hook);
// Fires gatewayRemoved (once) and calls the hook.
void notifyGatewayRemoved(const CancelScope& task);

// The error of close code 4001; compare with Error::is.
const Error& errGatewayRemoved();

// Runs at most one gateway task.
class gatewayRunner {
 public:
  // Stops a running task (waiting for it), then starts a new one with `cfg`.
  void start(const Config& cfg);
  // Cancels the running task and waits until it has ended.
  void stop();
  // Cancels the running task without waiting: it is being replaced. Safe
  // while another thread waits in start() or stop().
  void cancel();

 private:
  void stopLocked();

  std::mutex mu_;            // one start or stop at a time
  std::mutex scopeMu_;       // guards cancel_; never held while waiting
  std::shared_ptr<CancelScope> cancel_;
  std::shared_ptr<OneShot> done_;
};

extern gatewayRunner runner;

}  // namespace cv
