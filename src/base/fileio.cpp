#include "base/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

namespace {

// readAtMost without the name: 0 or the errno value of the failed read.
int readUpTo(int fd, size_t limit, std::string& out) {
  out.clear();
  char buf[8192];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

Error tooLarge(size_t limit) {
  return Error::fromCode(boost::system::error_code(EFBIG, boost::system::system_category()),
                         fmt::format("larger than {} bytes", limit));
}

}  // namespace

Error readAtMost(int fd, std::string_view name, size_t limit, std::string& out) {
  if (int e = readUpTo(fd, limit, out)) return errnoError(e, fmt::format("read {}", name));
  return {};
}

Error readRegularFile(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError(errno);
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = errnoError(errno);
  } else if (S_ISDIR(st.st_mode)) {
    err = errnoError(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::make("not a regular file");
  } else if (static_cast<uintmax_t>(st.st_size) > limit) {
    err = tooLarge(limit);
  } else if (int e = readUpTo(fd, limit < SIZE_MAX ? limit + 1 : limit, out)) {
    err = errnoError(e);
  } else if (out.size() > limit) {  // it grew since fstat
    err = tooLarge(limit);
  }
  ::close(fd);
  if (err) out.clear();
  return err;
}

Error createPrivateFile(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError(errno, "open " + path);
  // The mode exactly, whatever the umask took away.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return errnoError(e, "write " + path);
  return {};
}

}  // namespace cv
