#include "service/rotatingfile.h"

#include "base/fileio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

namespace {

int openAppend(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

rotatingFile::~rotatingFile() {
  if (file >= 0) ::close(file);
}

Error openRotatingFile(const std::string& path, std::shared_ptr<rotatingFile>& out, int64_t limit) {
  int fd = openAppend(path, false);
  if (fd < 0) return errnoError(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errnoError(e, "stat " + path);
  }
  auto f = std::make_shared<rotatingFile>();
  f->path = path;
  f->file = fd;
  f->size = st.st_size;
  f->limit = limit;
  out = std::move(f);
  return {};
}

Error rotatingFile::Write(std::string_view p, size_t& written) {
  std::lock_guard lock(mu);
  written = 0;
  if (size + static_cast<int64_t>(p.size()) > limit) {
    if (file >= 0) ::close(file);
    file = -1;
    const std::string backup = path + ".1";
    bool renamed = std::rename(path.c_str(), backup.c_str()) == 0;
    // A failed rename keeps the old content; the file grows past the limit
    // and the next rotation is tried a whole limit later.
    int fd = openAppend(path, renamed);
    if (fd < 0) return errnoError(errno, "open " + path);
    file = fd;
    size = 0;
  }
  if (file < 0) return Error::make("write " + path + ": file already closed");
  if (!writeAll(file, p)) return errnoError(errno, "write " + path);
  written = p.size();
  size += static_cast<int64_t>(written);
  return {};
}

}  // namespace cv
