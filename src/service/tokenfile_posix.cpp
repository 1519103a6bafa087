// The elevated copy's side of the token hand-over: it runs as root on files
// that a user prepared, so it reaches them through folders that are no
// links, takes only files and a folder of the users it acts for (or root),
// follows no link, creates nothing, and deletes the token file only once it
// has read a token from it.
#include "service/service.h"

#include "base/fileio.h"
#include "base/log.h"
#include "os/process.h"
#include "os/users.h"
#include "service/tokenfile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

namespace {

// The token file's folder and the file as it was read.
struct TokenFile {
  int dir = -1;
  std::string name;
  struct stat st {};
  ~TokenFile() {
    if (dir >= 0) ::close(dir);
  }
};

// Opens `folder` one name at a time without following a link: a linked
// folder could lead root to another user's files.
Error openFolder(const std::string& folder, int& out) {
  const std::filesystem::path p(folder);
  int dir = ::open(p.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errnoError(errno, "open " + folder);
  std::filesystem::path reached = p.root_path();
  for (const auto& part : p.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    reached /= part;
    Error err;
    int next = -1;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = Error::make("the folder " + reached.string() + " is a link; give the token file's path without links");
    } else if ((next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      err = errnoError(errno, "open " + reached.string());
    }
    ::close(dir);
    if (err) return err;
    dir = next;
  }
  out = dir;
  return {};
}

// Root installs for the user who asked for it: what another user made is
// not theirs to hand over.
Error checkOwner(const struct stat& st, const std::string& path) {
  const std::vector<uid_t> users = invokingUsers();
  if (std::find(users.begin(), users.end(), st.st_uid) != users.end()) return {};
  std::vector<std::string> names;
  for (uid_t uid : users) {
    std::string name = userName(uid);
    if (uid != 0 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  names.push_back("root");
  const std::string last = names.back();
  names.pop_back();
  const std::string allowed = names.empty() ? last : fmt::format("{} or {}", fmt::join(names, ", "), last);
  return Error::make(fmt::format("{} belongs to {}, not to {}; keep the token in a folder of your own", path,
                                 userName(st.st_uid), allowed));
}

Error checkFolder(int dir, const std::string& folder) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return errnoError(errno, "stat " + folder);
  // Another user who may rename files there could swap them under us; a
  // sticky folder (such as /tmp) lets only their owners do that.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error::make("other users may change the folder " + folder + "; keep the token in a folder of your own");
  }
  return checkOwner(st, "the folder " + folder);
}

// Opens `name` in the folder `dir` without following a link, and only a
// regular file with no other name (a hard link could stand for any file).
// O_NONBLOCK: opening a planted pipe must not hang.
Error openInFolder(int dir, const std::string& path, const std::string& name, int flags, int& fd,
                   struct stat& st) {
  fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + path);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    fd = -1;
    return Error::make("open " + path + ": not a regular file with a single name");
  }
  return {};
}

// From here on the log goes to the log file too.
void logToFile(int fd) {
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  logAlsoToFile(fd);
}

// Checks the folder and both files, then sets up the log file (when there
// is one) and reads the token.
Error readToken(const std::string& path, TokenFile& file, std::string& token) {
  const std::filesystem::path p(path);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  file.name = p.filename().string();
  if (Error err = openFolder(folder, file.dir)) return err;
  if (Error err = checkFolder(file.dir, folder)) return err;
  int log = -1;
  struct stat logStat {};
  // A log that is missing, a link or no plain file is left alone.
  if (!openInFolder(file.dir, path + ".log", file.name + ".log", O_WRONLY | O_APPEND, log, logStat)) {
    if (Error err = checkOwner(logStat, path + ".log")) {
      ::close(log);
      return err;
    }
  }
  int fd = -1;
  Error err = openInFolder(file.dir, path, file.name, O_RDONLY, fd, file.st);
  if (!err) err = checkOwner(file.st, path);
  if (log >= 0) logToFile(log);  // also what is wrong with the token file
  if (!err) err = readAtMost(fd, path, kMaxTokenFile, token);
  if (fd >= 0) ::close(fd);
  return err;
}

// Deletes the token file, unless its name stands for another file by now.
void removeToken(const TokenFile& file) {
  struct stat now {};
  if (::fstatat(file.dir, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == file.st.st_dev &&
      now.st_ino == file.st.st_ino) {
    ::unlinkat(file.dir, file.name.c_str(), 0);
  }
}

}  // namespace

std::string readInstallTokenFile(const std::string& path) {
  unattendedInstall.store(true);
  TokenFile file;
  std::string token;
  if (Error err = readToken(path, file, token)) {
    exitWithError("Not installed: cannot read the install token: " + err.text());
  }
  parsedInstallToken(token);  // a file that holds no token stays
  removeToken(file);
  return token;
}

}  // namespace cv
