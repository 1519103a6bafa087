#include "os/servicepaths.h"

#include "base/text.h"

#include <cstdlib>

namespace cv {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

ServiceDirs windowsServiceDirs() {
  return {envOr("ProgramFiles", "/opt") + "/corvellan-gateway", envOr("ProgramData", "/var/lib") + "/corvellan-gateway"};
}

std::string windowsServiceExe() { return windowsServiceDirs().programDir + "/corvellan-gateway"; }

std::string serviceLogPath() { return windowsServiceDirs().dataDir + "/gateway.log"; }

std::string removeFromMachineHint() {
  return "To remove it from this machine, run as root: " + shellQuote(windowsServiceExe()) + " uninstall";
}

}  // namespace cv
