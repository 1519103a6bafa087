#include "service/service.h"

#include "base/fileio.h"
#include "base/log.h"
#include "config/validate.h"
#include "os/servicepaths.h"

#include <filesystem>

namespace cv {

bool loadServiceConfig(const std::string& configArg, std::string& path, Config& cfg, std::string& problem) {
  path = configArg.empty() ? utf8Text(std::filesystem::path(utf8Path(serviceLogPath())).parent_path() / "config.yaml")
                           : configArg;
  Config loaded;
  Error err = loadConfig(path, loaded);
  std::optional<Config> found;
  if (!err) found = loaded;
  problem = configProblem(path, found, err);
  if (!problem.empty()) {
    logLine(problem);
    logLine("Run the install command from corvellan again to repair the configuration.");
    return false;
  }
  cfg = std::move(loaded);
  return true;
}

}  // namespace cv
