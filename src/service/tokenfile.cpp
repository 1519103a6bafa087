// The elevated copy's side of the token hand-over: it runs as root on files
// that a user prepared, so it follows no link, opens both files through the
// folder it checked, and creates nothing.
#include "service/service.h"

#include "base/fileio.h"
#include "base/log.h"
#include "os/process.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

namespace {

// A token is one line of a few kilobytes; anything this long is not one.
constexpr size_t kMaxTokenFile = 1 << 20;

// Every entry written at once to a file this sink owns: the setup page
// reads the whole log back after the copy ended.
class FileSink : public LogSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  bool writeEntry(std::string_view entry) override { return writeAll(fd_, entry); }

 private:
  int fd_;
};

// Opens `name` in the folder `dir` without following a link, and only a
// regular file with no other name (a hard link could stand for any file).
// O_NONBLOCK: opening a planted pipe must not hang.
Error openInFolder(int dir, const std::string& path, const std::string& name, int flags, int& fd) {
  fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    fd = -1;
    return Error::make("open " + path + ": not a regular file with a single name");
  }
  return {};
}

// From here on the log goes to the log file too, when it is there.
void logToFile(int dir, const std::string& path, const std::string& name) {
  int fd = -1;
  if (openInFolder(dir, path, name, O_WRONLY | O_APPEND, fd)) return;
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  setLogOutput(fanOutSink({stderrSink(), recentLogsSink(), std::make_shared<FileSink>(fd)}));
}

Error readToken(int dir, const std::string& path, const std::string& name, std::string& token) {
  int fd = -1;
  if (Error err = openInFolder(dir, path, name, O_RDONLY, fd)) return err;
  Error err = readAtMost(fd, path, kMaxTokenFile, token);
  ::close(fd);
  return err;
}

// Sets up the log file, reads the token and deletes the token file.
Error takeToken(const std::string& path, std::string& token) {
  std::filesystem::path p(path);
  std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string name = p.filename().string();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errnoError(errno, "open " + folder);
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    int e = errno;
    ::close(dir);
    return errnoError(e, "stat " + folder);
  }
  // Another user who may rename files there could swap them under us; a
  // sticky folder (such as /tmp) lets only their owners do that.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    ::close(dir);
    return Error::make("other users may change the folder " + folder + "; keep the token in a folder of your own");
  }
  logToFile(dir, path + ".log", name + ".log");
  Error err = readToken(dir, path, name, token);
  ::unlinkat(dir, name.c_str(), 0);  // read or not, the token is not left behind
  ::close(dir);
  return err;
}

}  // namespace

std::string readInstallTokenFile(const std::string& path) {
  unattendedInstall.store(true);
  std::string token;
  if (Error err = takeToken(path, token)) exitWithError("Not installed: cannot read the install token: " + err.text());
  return token;
}

}  // namespace cv
