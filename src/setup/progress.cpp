/*
 * Holds the connect attempt's state for concurrent readers and writers: state() hands out a copy,
 * while update() and begin() change the record in place, all under one mutex.
 */
#include "setup/progress.h"

#include <boost/json.hpp>

namespace cv {

boost::json::value connectProgress::toJsonValue() const {
  boost::json::object o;
  o["phase"] = Phase;
  o["message"] = Message;
  o["tunnelId"] = TunnelID;
  if (Targets) {
    boost::json::array list;
    for (const auto& t : *Targets) list.push_back(t.toJsonValue());
    o["targets"] = std::move(list);
  } else {
    o["targets"] = nullptr;
  }
  o["scriptRunner"] = ScriptRunner;
  return o;
}

bool connectBusy(const connectProgress& p) {
  return p.Phase == "checking" || p.Phase == "approval" || p.Phase == "installing";
}

connectProgress ConnectRecord::state() const {
  std::lock_guard lock(mu_);
  return p_;
}

// `change` runs with mu_ held, so it must not call this record's methods: the mutex is not
// recursive.
void ConnectRecord::update(const std::function<void(connectProgress&)>& change) {
  std::lock_guard lock(mu_);
  change(p_);
}

bool ConnectRecord::begin() {
  std::lock_guard lock(mu_);
  if (connectBusy(p_)) return false;
  p_ = connectProgress{};
  p_.Phase = "checking";
  return true;
}

}  // namespace cv
