// Where the installed service keeps its program, configuration and log.
#pragma once

#include <string>

namespace cv {

// On Windows the folders are "%ProgramFiles%\corvellan Gateway" and
// "%ProgramData%\corvellan-gateway", the program "corvellan-gateway.exe".
struct ServiceDirs {
  std::string programDir;  // $ProgramFiles (default /opt) + "/corvellan-gateway"
  std::string dataDir;     // $ProgramData (default /var/lib) + "/corvellan-gateway"
};

ServiceDirs windowsServiceDirs();
std::string windowsServiceExe();
std::string serviceLogPath();

// The tail of the removal message: how to uninstall the service program.
std::string removeFromMachineHint();

}  // namespace cv
