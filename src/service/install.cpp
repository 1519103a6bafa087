#include "service/install.h"

#include "base/fileio.h"
#include "os/process.h"

#include <fmt/format.h>
#include <limits>

#include <unistd.h>

namespace cv {

Error copySelf(const std::string& dst) {
  auto self = executablePath();
  if (!self) return Error::make("cannot find the path of the running program");
  bool same = false;
  if (!sameFile(*self, dst, same) && same) return {};
  Error err;
  int in = openRunningProgram(*self, err);
  if (in < 0) return err;
  std::string program;
  err = readAtMost(in, "the running program", std::numeric_limits<size_t>::max(), program);
  ::close(in);
  if (err) return err;
  if (Error written = writeFileAtomic(dst, program, FileAccess::program, dst + ".new")) {
    return Error::wrap(fmt::format("cannot replace {}: {}", dst, written.text()), written);
  }
  return {};
}

servicePaths installedPaths(const std::string& configPath, const std::string& logPath, uint64_t offset) {
  servicePaths out;
  out.config = configPath;
  out.logHint = logPath;
  out.logs = [logPath, offset](std::string& text) { return logTextSince(logPath, offset, text); };
  return out;
}

Error logTextSince(const std::string& path, uint64_t offset, std::string& text) {
  Error err;
  int fd = openForReading(path, err);
  if (fd < 0) return err;
  std::string all;
  err = readAtMost(fd, path, 64 << 20, all);
  ::close(fd);
  if (err) return err;
  text = all.size() < offset ? all : all.substr(offset);
  return {};
}

}  // namespace cv
