#include "os/servicepaths.h"

#include <cstdlib>

namespace cv {

namespace {

// The variable's value and the path separator; nothing when it is unset, so
// that the path is then relative.
std::string folderOf(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) + "\\" : std::string();
}

}  // namespace

ServiceDirs windowsServiceDirs() {
  return {folderOf("ProgramFiles") + "corvellan Gateway", folderOf("ProgramData") + "corvellan-gateway"};
}

std::string windowsServiceExe() { return windowsServiceDirs().programDir + "\\corvellan-gateway.exe"; }

std::string serviceLogPath() { return windowsServiceDirs().dataDir + "\\gateway.log"; }

std::string removeFromMachineHint() {
  return "To remove it from this machine, run in PowerShell as administrator: & \"" + windowsServiceExe() +
         "\" uninstall";
}

}  // namespace cv
