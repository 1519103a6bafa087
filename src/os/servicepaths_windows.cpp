#include "os/servicepaths.h"

#include "os/winapi_windows.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

namespace cv {

namespace {

// The system's folder and the path separator. The variable of the same name
// holds the same folder, but only where the system sets it up as usual (Wine
// gives services another ProgramData); it is used when the system cannot
// tell, and when it is unset too the path is relative.
std::string folderOf(int id, const char* variable) {
  wchar_t path[MAX_PATH] = L"";
  std::string out;
  if (SUCCEEDED(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path))) out = narrow(path);
  if (out.empty()) {
    const char* v = std::getenv(variable);
    if (v) out = v;
  }
  return out.empty() ? out : out + "\\";
}

}  // namespace

ServiceDirs windowsServiceDirs() {
  return {folderOf(CSIDL_PROGRAM_FILES, "ProgramFiles") + "corvellan Gateway",
          folderOf(CSIDL_COMMON_APPDATA, "ProgramData") + "corvellan-gateway"};
}

std::string windowsServiceExe() { return windowsServiceDirs().programDir + "\\corvellan-gateway.exe"; }

std::string serviceLogPath() { return windowsServiceDirs().dataDir + "\\gateway.log"; }

std::string removeFromMachineHint() {
  return "To remove it from this machine, run in PowerShell as administrator: & \"" + windowsServiceExe() +
         "\" uninstall";
}

}  // namespace cv
