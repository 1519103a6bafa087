// The progress of a connect-with-code attempt, as the setup page follows it.
#pragma once

#include "tunnel/targetstatus.h"

#include <boost/json/value.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cv {

struct connectProgress {
  std::string Phase;  // "", "checking", "approval", "installing", "failed", "started", "connected", "unreachable"
  std::string Message;
  std::string TunnelID;
  std::optional<std::vector<targetStatus>> Targets;  // null until tested
  bool ScriptRunner = false;

  // {"phase","message","tunnelId","targets","scriptRunner"}
  boost::json::value toJsonValue() const;
};

// True while an attempt runs: "checking", "approval" and "installing".
bool connectBusy(const connectProgress& p);

// The one connect record of a setup server. Every change goes through
// update(), which holds the lock only for the change.
class ConnectRecord {
 public:
  connectProgress state() const;
  void update(const std::function<void(connectProgress&)>& change);
  // Resets the record to a new attempt in "checking", unless one is busy;
  // false when busy. Test and reset happen under one holding of the lock.
  bool begin();

 private:
  mutable std::mutex mu_;
  connectProgress p_;
};

}  // namespace cv
