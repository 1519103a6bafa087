#include "base/fileio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

int openForReading(const std::string& path, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) err = errnoError(errno, "open " + path);
  return fd;
}

int openForAppending(const std::string& path, bool truncate, Error& err) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) err = errnoError(errno, "open " + path);
  return fd;
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return {};
  int e = errno;
  return errnoError(e, "remove " + path);
}

namespace fileio {

int openRegular(const std::string& path, uint64_t& size, Error& err) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errnoError(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errnoError(errno);
  } else if (S_ISDIR(st.st_mode)) {
    err = errnoError(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::make("not a regular file");
  }
  if (err) {
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

int createNew(const std::string& path, FileAccess access, Error& err) {
  const mode_t mode = access == FileAccess::program ? 0755 : 0600;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errnoError(errno);
    return -1;
  }
  // The mode exactly, whatever the umask took away.
  if (::fchmod(fd, mode) != 0) {
    err = errnoError(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

Error sync(int fd) {
  if (::fsync(fd) != 0) return errnoError(errno);
  return {};
}

void syncFolderOf(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace fileio

}  // namespace cv
