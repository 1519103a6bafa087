// The installed service's status socket: every local process that connects
// gets one JSON snapshot of the service's state, and the connection ends.
// The setup page reads it to show the service's connection state and log.
#pragma once

#include "base/error.h"
#include "config/config.h"

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct serviceSnapshot {
  bool Installed = false;
  bool Running = false;
  std::string State;
  std::string Message;
  std::string TunnelID;
  std::string ServerURL;
  std::map<std::string, std::string> Targets;
  bool EnableScriptRunner = false;
  std::vector<std::string> Logs;

  boost::json::value toJsonValue() const;  // keys in field order, nulls for no targets or lines
  bool operator==(const serviceSnapshot&) const = default;
};

// JSON with the keys in field order, target names in ascending byte order,
// null for no targets or no log lines, <, > and & escaped, no line break.
std::string encodeServiceSnapshot(const serviceSnapshot& s);
Error decodeServiceSnapshot(std::string_view text, serviceSnapshot& out);

// What the service publishes now: the gateway status, `cfg` without its key,
// without the "runner" target and with the server URL's user information
// left out, and the recent log lines.
serviceSnapshot currentServiceSnapshot(const Config& cfg);

// The configuration the status socket shows: serveStatusPipe's, replaced
// when the service reloads its configuration.
void setServedConfig(const Config& cfg);

// The encoded snapshot of the served configuration for the next client.
// Clients that arrive within a second of the last snapshot, while another
// client still holds it, are given the same text (unless the configuration
// was replaced since): at most a few snapshots are held however many
// clients wait.
class SharedSnapshot {
 public:
  std::shared_ptr<const std::string> next();

 private:
  std::weak_ptr<const std::string> last_;  // held by the clients it was given to
  std::chrono::steady_clock::time_point lastBuilt_{};
  uint64_t configVersion_ = 0;
};

// /run/corvellan-gateway/status.sock, in the folder systemd makes for the
// service (owned by root, so no one else can take the name); on Windows the
// named pipe \\.\pipe\corvellan-gateway-status.
std::string statusSocketPath();

// Serves snapshots of `cfg` (see setServedConfig) on `path` (mode 0666, on Windows the pipe's
// default access: every local user may read the status) until the process
// ends, each connection on its own with a
// short write limit, so a client that does not read holds up no other.
// Clients that arrive at one moment share one encoded snapshot.
// The error tells why the socket could not be made.
Error serveStatusPipe(const Config& cfg, const std::string& path);

// The installed service's state, never failing: not installed (all empty),
// installed but not running ("stopped"), the service's own snapshot, or,
// when a running service does not answer, a fixed "running" text.
serviceSnapshot readServiceSnapshot();
// The snapshot read from the socket at `path` (up to 5 attempts, 100 ms
// apart); false when no attempt gave one.
bool readSnapshotFrom(const std::string& path, serviceSnapshot& out);

// Whether the service is installed and runs, as the service manager tells.
enum class InstalledState { none, stopped, running };
InstalledState installedServiceState();
// One connection's whole answer (at most `limit` bytes), or false.
bool readStatusOnce(const std::string& path, size_t limit, std::string& out);

}  // namespace cv
