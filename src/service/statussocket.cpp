#include "service/statussocket.h"

#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "tunnel/status.h"

#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <thread>

namespace cv {

namespace {

// The status a reader takes as an answer: larger is no snapshot.
constexpr size_t kMaxSnapshot = 4 << 20;

std::mutex servedMu;
Config servedConfig;
uint64_t servedVersion = 0;  // counts the replacements

uint64_t servedNow(Config& out) {
  std::lock_guard lock(servedMu);
  out = servedConfig;
  return servedVersion;
}

}  // namespace

json::value serviceSnapshot::toJsonValue() const {
  json::object o;
  o["installed"] = Installed;
  o["running"] = Running;
  o["state"] = State;
  o["message"] = Message;
  o["tunnelId"] = TunnelID;
  o["serverUrl"] = ServerURL;
  o["targets"] = Targets.empty() ? json::value(nullptr) : sortedObject(Targets);
  o["enableScriptRunner"] = EnableScriptRunner;
  o["logs"] = stringList(Logs, Logs.empty());
  return o;
}

std::string encodeServiceSnapshot(const serviceSnapshot& s) { return toJson(s.toJsonValue()); }

Error decodeServiceSnapshot(std::string_view text, serviceSnapshot& out) {
  json::value v;
  if (Error err = parseJson(text, v)) return err;
  if (!v.is_object()) return Error::make("the status is not a JSON object");
  serviceSnapshot s;
  JsonReader r(v.get_object());
  // All the reads have run before the loop looks at the first error. They fill a local snapshot,
  // so a failure leaves `out` as it was.
  for (Error err : {r.get("installed", s.Installed), r.get("running", s.Running), r.get("state", s.State),
                    r.get("message", s.Message), r.get("tunnelId", s.TunnelID), r.get("serverUrl", s.ServerURL),
                    r.get("targets", s.Targets), r.get("enableScriptRunner", s.EnableScriptRunner),
                    r.get("logs", s.Logs)}) {
    if (err) return err;
  }
  out = std::move(s);
  return {};
}

serviceSnapshot currentServiceSnapshot(const Config& cfg) {
  gatewayStatus status = getStatus();
  serviceSnapshot s;
  s.Installed = true;
  s.Running = true;
  s.State = status.State;
  s.Message = status.Message;
  s.TunnelID = cfg.TunnelID;
  s.ServerURL = withoutUserInfo(cfg.ServerURL);  // every local user may read this
  s.Targets = cfg.Targets;
  s.Targets.erase("runner");
  s.EnableScriptRunner = cfg.EnableScriptRunner;
  s.Logs = recentLogs.snapshot();
  return s;
}

void setServedConfig(const Config& cfg) {
  std::lock_guard lock(servedMu);
  servedConfig = cfg;
  ++servedVersion;
}

std::shared_ptr<const std::string> SharedSnapshot::next() {
  auto snapshot = last_.lock();
  const auto now = std::chrono::steady_clock::now();
  Config cfg;
  const uint64_t version = servedNow(cfg);
  if (!snapshot || now - lastBuilt_ >= std::chrono::seconds(1) || version != configVersion_) {
    snapshot = std::make_shared<const std::string>(encodeServiceSnapshot(currentServiceSnapshot(cfg)));
    last_ = snapshot;
    lastBuilt_ = now;
    configVersion_ = version;
  }
  return snapshot;
}

bool readSnapshotFrom(const std::string& path, serviceSnapshot& out) {
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string text;
    if (!readStatusOnce(path, kMaxSnapshot, text)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!decodeServiceSnapshot(text, out)) return true;
  }
  return false;
}

serviceSnapshot readServiceSnapshot() {
  const InstalledState state = installedServiceState();
  if (state == InstalledState::none) return {};
  serviceSnapshot s;
  s.Installed = true;
  if (state != InstalledState::running) {
    s.State = "stopped";
    s.Message = "The gateway service is not running.";
    return s;
  }
  if (readSnapshotFrom(statusSocketPath(), s)) return s;
  s = {};
  s.Installed = true;
  s.Running = true;
  s.State = "running";
  s.Message =
      "The gateway service runs. This version does not report its connection here; connect with a new code to "
      "update it.";
  return s;
}

}  // namespace cv
