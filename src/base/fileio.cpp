/*
 * Loops around the raw system calls so that a short transfer or an interrupting signal is not
 * mistaken for an end or a failure; failed reads and file creations come back as errno-based Error
 * values.
 */
#include "base/fileio.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Error readAtMost(int fd, std::string_view name, size_t limit, std::string& out) {
  out.clear();
  char buf[8192];
  while (out.size() < limit) {
    // The request shrinks to what is left: with limit 10000, the read after a full 8192 asks for
    // at most 1808 bytes.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno, fmt::format("read {}", name));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Error createPrivateFile(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError(errno, "open " + path);
  // The mode exactly, whatever the umask took away.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data);
  // Saved now because close() may overwrite errno.
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return errnoError(e, "write " + path);
  return {};
}

}  // namespace cv
