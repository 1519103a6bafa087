// The service manager: the unit file of the installed gateway, systemctl,
// and the notifications a Type=notify service sends.
#pragma once

#include "base/error.h"
#include "service/servicename.h"

#include <string>
#include <string_view>
#include <vector>

namespace cv {

// "corvellan-gateway.service", and its file in /etc/systemd/system.
std::string serviceUnitName();
std::string serviceUnitPath();

// One word of an Exec line, always in double quotes: backslash, double quote
// and control characters escaped as in C, and "%" and "$" doubled so that
// systemd neither expands specifiers nor variables in it.
std::string systemdQuote(std::string_view word);

// The unit file that runs `exePath` with `configPath`.
std::string serviceUnitText(const std::string& exePath, const std::string& configPath);

// Whether this machine runs systemd; the error says why not.
Error systemdRunning();

// Runs systemctl with `args` (60 s at most). A failure reads "systemctl
// ARGS: " and what systemctl said (or its exit code). `out` gets its
// standard output.
Error systemctl(const std::vector<std::string>& args, std::string* out = nullptr);

// The unit's load state ("loaded", "not-found", ...) and active state
// ("active", "activating", "inactive", "failed", ...).
struct UnitState {
  std::string load;
  std::string active;
};
Error serviceUnitState(UnitState& out);

// Notifications to the service manager; nothing happens outside a
// Type=notify service.
void notifyReady();
void notifyStatus(std::string_view text);
void notifyStopping();
// A reload begins; notifyReady() tells its end.
void notifyReloading();

}  // namespace cv
