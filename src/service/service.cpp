// The install and uninstall commands.
#include "service/service.h"

#include "base/log.h"
#include "base/text.h"
#include "config/validate.h"
#include "net/io.h"
#include "os/process.h"
#include "service/install.h"
#include "service/servicename.h"
#include "service/token.h"
#include "tunnel/diagnose.h"
#include "tunnel/probe.h"
#include "tunnel/targetstatus.h"

#include <fmt/format.h>
#include <thread>

namespace cv {

Config parsedInstallToken(const std::string& token) {
  Config cfg;
  if (Error err = parseInstallToken(token, cfg)) exitWithError("Not installed: " + err.text());
  return cfg;
}

void runInstall(const std::string& token) {
  Config cfg = parsedInstallToken(token);
  if (auto issues = validateConfig(cfg); !issues.empty()) {
    exitWithError("Not installed. The install token has these problems:\n" + formatIssues(issues));
  }
  const std::string server = serverHostPort(cfg.ServerURL);
  logf("Installing gateway {} for the corvellan server {}.", quote(cfg.TunnelID), server);
  logf("Checking the connection to {}...", server);
  ProbeResult probe = probeServerWithin(std::chrono::seconds(30), cfg.ServerURL, cfg.APIKey);
  if (!probe.ok) exitWithError("Not installed: " + probe.message);
  logLine(probe.message);
  for (const auto& t : runBlocking(checkTargets(cfg, {}))) {
    const std::string& addr = cfg.Targets.at(t.Name);
    if (t.Reachable) {
      logf("Target {} ({}): {}", t.Name, addr, t.Message);
    } else {
      logf("Warning: target {} ({}): {} The gateway still starts; fix the target and corvellan shows it as "
           "reachable.",
           t.Name, addr, t.Message);
    }
  }
  servicePaths paths;
  if (Error err = installService(cfg, paths)) exitWithError("Not installed: " + err.text());
  logf("Installed the {} service. Configuration: {}", quote(kServiceName), paths.config);
  reportStartup(paths);
}

void reportStartup(const servicePaths& paths) {
  // The deadline is checked only before a round, so a round begun at 39 s still makes its 2 s
  // pause and log read. The steady clock keeps the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string text;
    if (paths.logs(text)) continue;
    // Each round scans the text from its start, and the first line that holds either phrase
    // decides the result.
    for (std::string_view rest = text; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The last line may lack a line break. Without this case npos + 1 would wrap to 0, and the
      // same text would be scanned forever.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.find("Registration sent") != std::string_view::npos) {
        logf("{} corvellan can now use it for connections. Logs: {}", kStartupConnected, paths.logHint);
        return;
      }
      if (size_t at = line.find("Connection error:"); at != std::string_view::npos) {
        // Keeps only what follows the phrase: "12:00 Connection error: timed out" gives "timed
        // out".
        std::string_view why = trimSpace(line.substr(at + std::string_view("Connection error:").size()));
        logf("{} {} Logs: {}", kStartupUnreachable, why, paths.logHint);
        return;
      }
    }
  }
  logLine("The service started, but its first connection result is not available yet. Check corvellan in a minute.");
}

void runUninstall() {
  if (Error err = uninstallService()) exitWithError("Not uninstalled: " + err.text());
  logf("Removed the {} service, its program and its configuration.", quote(kServiceName));
}

}  // namespace cv
