#include "service/rotatingfile.h"

#include "base/fileio.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

rotatingFile::~rotatingFile() {
  if (file >= 0) ::close(file);
}

Error openRotatingFile(const std::string& path, std::shared_ptr<rotatingFile>& out, int64_t limit) {
  Error err;
  int fd = openForAppending(path, false, err);
  if (fd < 0) return err;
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
    bool renamed = !replaceFile(path, backup);
    // A failed rename keeps the old content; the file grows past the limit
    // and the next rotation is tried a whole limit later.
    Error err;
    int fd = openForAppending(path, renamed, err);
    if (fd < 0) return err;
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
