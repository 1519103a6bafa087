// The installed service: the install and uninstall commands, and the run as
// the service.
#pragma once

#include "service/install.h"

#include <string>

namespace cv {

// The token in the file named by -token-file (the file is removed once read).
std::string readInstallTokenFile(const std::string& path);
// Installs the gateway as a service with the token's configuration and
// starts it.
void runInstall(const std::string& token);
// Watches the started service's log for up to 40 s and logs whether it
// connected.
void reportStartup(const servicePaths& paths);
// Stops and removes the service.
void runUninstall();
// Runs the process as the installed service when the service manager started
// it (and returns true once the service ends); false otherwise.
bool maybeRunAsService(const std::string& configPath);

}  // namespace cv
