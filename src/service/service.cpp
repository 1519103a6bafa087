// The service is not part of this build yet: the commands say so and fail
// rather than pretend to work, and the process never runs as the service.
#include "service/service.h"

#include "os/process.h"

namespace cv {

std::string readInstallTokenFile(const std::string&) {
  // The token file is left alone: nothing here could install it.
  exitWithError("The install command is not available in this build yet.");
}

void runInstall(const std::string&) { exitWithError("The install command is not available in this build yet."); }

void runUninstall() { exitWithError("The uninstall command is not available in this build yet."); }

bool maybeRunAsService(const std::string&) { return false; }

}  // namespace cv
