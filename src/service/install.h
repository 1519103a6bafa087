// Installing the gateway as the systemd service (on Windows with the service
// control manager) and removing it: the program and its data in fixed
// folders (root's alone; on Windows the data folder for administrators and
// the system alone), the registration, and the service started or stopped.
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

// Whether the process runs as root (on Windows: its token is elevated).
bool requireAdmin();

Error installService(const Config& cfg, servicePaths& out);
Error uninstallService();
// Stops the installed service and waits for it (30 s at most).
Error stopService();

// A folder that exists must belong to root (on Windows to the system account
// or the Administrators group); one that does not is fine.
Error checkDirOwner(const std::string& dir);
// Makes `dir` root's alone (mode 0700; on Windows the data folder's access
// rule).
Error protectDir(const std::string& dir);
// Puts a copy of the running program at `dst` (through "dst.new" and a
// rename), unless the program already runs from there.
Error copySelf(const std::string& dst);
Error sameFile(const std::string& a, const std::string& b, bool& same);
// The running program (found at `path`) opened for reading, or -1 and the
// error.
int openRunningProgram(const std::string& path, Error& err);

// What installService returns: the files, and the log written since the
// log was `offset` bytes long.
servicePaths installedPaths(const std::string& configPath, const std::string& logPath, uint64_t offset);

// The text of `path` after its first `offset` bytes; the whole text when the
// file is now shorter (it was rotated or replaced).
Error logTextSince(const std::string& path, uint64_t offset, std::string& text);

}  // namespace cv
