/*
 * Holds the current gateway status behind one mutex and the removal hook behind another, and runs
 * the gateway as a background task that can be replaced. A start first ends the earlier task: its
 * scope is cancelled, its done signal is awaited, and then the new task is spawned with a fresh
 * scope and signal.
 */
#include "tunnel/status.h"

#include "base/timefmt.h"
#include "os/process.h"
#include "os/servicepaths.h"
#include "tunnel/control.h"

#include <boost/json.hpp>

namespace cv {

namespace {

std::mutex statusMu;
gatewayStatus currentStatus{"stopped", "The gateway is not running yet.", std::chrono::system_clock::now()};
std::function<void(const gatewayStatus&)> statusListener;

std::mutex removedMu;
std::function<void(const CancelScope&)> onGatewayRemoved;

}  // namespace

boost::json::value gatewayStatus::toJsonValue() const {
  boost::json::object o;
  o["state"] = State;
  o["message"] = Message;
  o["since"] = rfc3339Local(Since);
  return o;
}

void setStatus(const std::string& state, const std::string& message) {
  std::lock_guard lock(statusMu);
  if (currentStatus.State == state && currentStatus.Message == message) return;
  // Since dates from the first report of this state and message, because a repeat has already
  // returned above.
  currentStatus = {state, message, std::chrono::system_clock::now()};
  if (statusListener) statusListener(currentStatus);
}

gatewayStatus getStatus() {
  std::lock_guard lock(statusMu);
  return currentStatus;
}

void setStatusListener(std::function<void(const gatewayStatus&)> listener) {
  std::lock_guard lock(statusMu);
  statusListener = std::move(listener);
}

OneShot& gatewayRemoved() {
  // Allocated once and not deleted, so threads still running during static destruction can use the
  // signal.
  static OneShot* signal = new OneShot();
  return *signal;
}

void setOnGatewayRemoved(std::function<void(const CancelScope&)> hook) {
  std::lock_guard lock(removedMu);
  onGatewayRemoved = std::move(hook);
}

void notifyGatewayRemoved(const CancelScope& task) {
  gatewayRemoved().fire();
  std::function<void(const CancelScope&)> hook;
  {
    std::lock_guard lock(removedMu);
    // The copy lets the hook run after the lock is released, so it may itself call
    // setOnGatewayRemoved without a deadlock.
    hook = onGatewayRemoved;
  }
  if (hook) hook(task);
}

const Error& errGatewayRemoved() {
  // One shared value, because Error::is does not match a separately made error with the same text.
  static const Error err = Error::make(
      "corvellan removed this gateway. It does not reconnect until it is restarted. " + removeFromMachineHint());
  return err;
}

gatewayRunner runner;

void gatewayRunner::start(const Config& cfg) {
  std::lock_guard lock(mu_);
  stopLocked();
  auto scope = std::make_shared<CancelScope>();
  auto done = std::make_shared<OneShot>();
  {
    std::lock_guard scopeLock(scopeMu_);
    cancel_ = scope;
  }
  done_ = done;
  // The callback holds its own reference to done, so the signal outlives a reset of done_.
  spawnGuarded(nextExecutor(), runGateway(scope, cfg), [done] { done->fire(); });
}

void gatewayRunner::stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void gatewayRunner::cancel() {
  std::shared_ptr<CancelScope> scope;
  {
    std::lock_guard lock(scopeMu_);
    scope = cancel_;
  }
  if (scope) scope->cancel();
}

void gatewayRunner::stopLocked() {
  if (!done_) return;
  cancel();
  done_->wait();
  std::lock_guard scopeLock(scopeMu_);
  cancel_.reset();
  done_.reset();
}

}  // namespace cv
