#include "os/cmdline.h"

#include "base/fileio.h"

#include <fcntl.h>
#include <unistd.h>

namespace cv {

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string text;
  readAtMost(fd, "/proc/self/cmdline", 1 << 20, text);
  ::close(fd);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

}  // namespace cv
