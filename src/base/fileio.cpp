#include "base/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <random>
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

// Removes the temporary file on every way out unless it was renamed away.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    std::error_code ec;
    if (!released_) std::filesystem::remove(utf8Path(path_), ec);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { released_ = true; }

 private:
  std::string path_;
  bool released_ = false;
};

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

Error readAtMost(int fd, std::string_view name, size_t limit, std::string& out) {
  if (int e = readUpTo(fd, limit, out)) return errnoError(e, fmt::format("read {}", name));
  return {};
}

Error readRegularFile(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  uint64_t size = 0;
  Error err;
  int fd = fileio::openRegular(path, size, err);
  if (fd < 0) return err;
  if (size > limit) {
    err = tooLarge(limit);
  } else if (int e = readUpTo(fd, limit < SIZE_MAX ? limit + 1 : limit, out)) {
    err = errnoError(e);
  } else if (out.size() > limit) {  // it grew since it was opened
    err = tooLarge(limit);
  }
  ::close(fd);
  if (err) out.clear();
  return err;
}

Error createPrivateFile(const std::string& path, std::string_view data) {
  Error err;
  int fd = fileio::createNew(path, FileAccess::ownerOnly, err);
  if (fd < 0) return Error::fromCode(err.sys(), "open " + path + ": " + err.text());
  bool ok = writeAll(fd, data);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return errnoError(e, "write " + path);
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, FileAccess access,
                      const std::string& temporary) {
  std::string tmp = temporary;
  int fd = -1;
  Error err;
  if (!temporary.empty()) {
    std::error_code ec;
    std::filesystem::remove(utf8Path(tmp), ec);
    fd = fileio::createNew(tmp, access, err);
  } else {
    const std::filesystem::path dest = utf8Path(path);
    const std::string prefix = "." + utf8Text(dest.filename()) + "-";
    for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
      tmp = utf8Text(dest.parent_path() / utf8Path(prefix + std::to_string(randomNumber())));
      fd = fileio::createNew(tmp, access, err);
      if (fd < 0 && err.sys() != boost::system::errc::file_exists) break;
    }
  }
  if (fd < 0) return err;
  TempFileGuard guard(tmp);

  if (!writeAll(fd, data)) {
    int e = errno;
    ::close(fd);
    return errnoError(e);
  }
  // On disk before the rename: after a power loss the name must not point at
  // an empty file (a configuration would lose its key).
  if (Error synced = fileio::sync(fd)) {
    ::close(fd);
    return synced;
  }
  if (::close(fd) != 0) return errnoError(errno);
  if (Error renamed = replaceFile(tmp, path)) return renamed;
  guard.release();
  fileio::syncFolderOf(path);
  return {};
}

std::filesystem::path utf8Path(std::string_view path) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

std::string utf8Text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace cv
