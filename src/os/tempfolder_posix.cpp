#include "os/tempfolder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>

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

Error createTempFile(std::string_view prefix, std::string_view suffix, int& fd, std::string& path) {
  std::string pattern = tempFolder() + "/" + std::string(prefix);
  std::string name = pattern + "XXXXXX" + std::string(suffix);
  // mkostemps makes the name unique and the file readable by its owner only.
  fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + pattern + "*" + std::string(suffix));
  path = std::move(name);
  return {};
}

}  // namespace cv
