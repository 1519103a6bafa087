// The installed service: the install and uninstall commands, and the run as
// the service.
#pragma once

#include "service/install.h"

#include <string>
#include <string_view>

namespace cv {

// The token in the file named by -token-file (the file is removed once it
// was read as a token).
std::string readInstallTokenFile(const std::string& path);
// The configuration in `token`; a token that cannot be read ends the
// installation.
Config parsedInstallToken(const std::string& token);
// Installs the gateway as a service with the token's configuration and
// starts it.
void runInstall(const std::string& token);
// The beginnings of reportStartup's two result lines; the setup page reads
// them back from the elevated install's log.
inline constexpr std::string_view kStartupConnected = "The gateway is connected.";
inline constexpr std::string_view kStartupUnreachable = "The service runs but cannot connect yet:";
// Watches the started service's log for up to 40 s and logs whether it
// connected.
void reportStartup(const servicePaths& paths);
// Stops and removes the service.
void runUninstall();
// Runs the process as the installed service when the service manager started
// it (and returns true once the service ends); false otherwise.
bool maybeRunAsService(const std::string& configPath);
// The service's configuration: the file `configArg`, or config.yaml in the
// data folder when it is empty. False, after logging the problem and how to
// repair it, when the service cannot use it.
bool loadServiceConfig(const std::string& configArg, std::string& path, Config& cfg, std::string& problem);

}  // namespace cv
