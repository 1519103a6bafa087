// Installing the gateway as the systemd service and removing it: the
// program and its data in fixed folders (root's alone), the unit, and the
// service started or stopped.
#pragma once

#include "base/error.h"
#include "config/config.h"

#include <functional>
#include <string>

namespace cv {

// What a successful installation tells the install command.
struct servicePaths {
  std::string config;   // the service's configuration file
  std::string logHint;  // the service's log file, for the user
  // The text the service has logged since just before it was started.
  std::function<Error(std::string& text)> logs;
};

// Whether the process runs as root.
bool requireAdmin();

Error installService(const Config& cfg, servicePaths& out);
Error uninstallService();
// Stops the installed service and waits for it (30 s at most).
Error stopService();

// A folder that exists must belong to root; one that does not is fine.
Error checkDirOwner(const std::string& dir);
// Makes `dir` root's alone (mode 0700).
Error protectDir(const std::string& dir);
// Puts a copy of the running program at `dst` (through "dst.new" and a
// rename), unless the program already runs from there.
Error copySelf(const std::string& dst);
Error sameFile(const std::string& a, const std::string& b, bool& same);

// The text of `path` after its first `offset` bytes; the whole text when the
// file is now shorter (it was rotated or replaced).
Error logTextSince(const std::string& path, uint64_t offset, std::string& text);

}  // namespace cv
