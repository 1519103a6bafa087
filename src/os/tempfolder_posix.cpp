#include "os/tempfolder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace cv {

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && dir[0] ? dir : "/tmp";
}

Error makeTempFolder(std::string_view prefix, std::string& path) {
  std::error_code ec;
  // Absolute, since the folder may be handed to a program started elsewhere.
  std::string base = std::filesystem::absolute(tempFolder(), ec).string();
  if (ec) base = tempFolder();
  std::string pattern = base + "/" + std::string(prefix);
  std::string name = pattern + "XXXXXX";
  if (!::mkdtemp(name.data())) return errnoError(errno, "mkdirtemp " + pattern + "*");
  path = std::move(name);
  return {};
}

}  // namespace cv
