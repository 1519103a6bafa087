#include "service/install.h"

#include "base/fileio.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "os/process.h"
#include "os/servicepaths.h"
#include "os/users.h"
#include "service/systemd.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cv {

namespace fs = std::filesystem;

namespace {

Error fsError(const std::error_code& ec, const std::string& what) {
  return errnoError(ec.value(), what);
}

bool unitInstalled() { return ::access(serviceUnitPath().c_str(), F_OK) == 0; }

}  // namespace

bool requireAdmin() { return ::geteuid() == 0; }

Error checkDirOwner(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {};
    return Error::wrap(fmt::format("cannot check who owns {}: {}", dir, std::strerror(e)), errnoError(e, "stat"));
  }
  if (st.st_uid == 0 && S_ISDIR(st.st_mode)) return {};
  if (!S_ISDIR(st.st_mode)) {
    return Error::make(fmt::format("{} already exists and is not a folder. Delete it and run the command again", dir));
  }
  return Error::make(fmt::format(
      "{} already exists and belongs to {}, not to root. Delete the folder and run the command again", dir,
      userName(st.st_uid)));
}

Error protectDir(const std::string& dir) {
  if (::chown(dir.c_str(), 0, 0) != 0) return errnoError(errno, "chown " + dir);
  if (::chmod(dir.c_str(), 0700) != 0) return errnoError(errno, "chmod " + dir);
  return {};
}

Error sameFile(const std::string& a, const std::string& b, bool& same) {
  same = false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return errnoError(errno, "stat " + a);
  if (::stat(b.c_str(), &sb) != 0) return errnoError(errno, "stat " + b);
  same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return {};
}

int openRunningProgram(const std::string& path, Error& err) {
  // /proc/self/exe opens the running program even when its file was
  // replaced or removed since it started.
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) err = errnoError(errno, "open " + path);
  return fd;
}

Error stopService() {
  UnitState state;
  if (Error err = serviceUnitState(state)) return Error::wrap("cannot query the existing service: " + err.text(), err);
  auto stopped = [](const UnitState& s) { return s.active == "inactive" || s.active == "failed"; };
  if (stopped(state)) return {};
  if (Error err = systemctl({"stop", "--no-block", serviceUnitName()}); err && state.active != "deactivating") {
    return Error::wrap("cannot stop the existing service: " + err.text(), err);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (!serviceUnitState(state) && stopped(state)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return Error::make("the existing service did not stop within 30 seconds");
}

Error installService(const Config& cfg, servicePaths& out) {
  if (!requireAdmin()) {
    return Error::make(
        "installing a systemd service needs root rights. Run the command again as root, for example with sudo");
  }
  const ServiceDirs dirs = windowsServiceDirs();
  const std::string exePath = windowsServiceExe();
  const std::string configPath = dirs.dataDir + "/config.yaml";
  const std::string logPath = serviceLogPath();

  if (Error err = systemdRunning()) return Error::wrap("cannot reach systemd: " + err.text(), err);
  const bool existing = unitInstalled();
  if (existing) {
    if (Error err = stopService()) return err;
  }
  for (const auto& dir : {dirs.programDir, dirs.dataDir}) {
    if (Error err = checkDirOwner(dir)) return err;
  }
  for (const auto& dir : {dirs.programDir, dirs.dataDir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::wrap(fmt::format("cannot create {}: {}", dir, ec.message()), fsError(ec, "mkdir"));
  }
  // The program folder is root's and read-only to others: a folder that
  // another user could write would let them replace what root runs.
  if (::chown(dirs.programDir.c_str(), 0, 0) != 0 || ::chmod(dirs.programDir.c_str(), 0755) != 0) {
    int e = errno;
    return Error::wrap(fmt::format("cannot restrict access to {}: {}", dirs.programDir, std::strerror(e)),
                       errnoError(e, "chmod"));
  }
  if (Error err = protectDir(dirs.dataDir)) {
    return Error::wrap(fmt::format("cannot restrict access to {}: {}", dirs.dataDir, err.text()), err);
  }
  if (Error err = copySelf(exePath)) {
    return Error::wrap(fmt::format("cannot copy the program to {}: {}", exePath, err.text()), err);
  }
  if (Error err = saveConfig(configPath, cfg)) return err;

  const char* verb = existing ? "cannot update the service: " : "cannot create the service: ";
  if (Error err = writeFileAtomic(serviceUnitPath(), serviceUnitText(exePath, configPath))) {
    Error why = explainWriteError(serviceUnitPath(), err);
    return Error::wrap(verb + why.text(), why);
  }
  ::chmod(serviceUnitPath().c_str(), 0644);  // systemd warns about units others cannot read
  if (Error err = systemctl({"daemon-reload"})) return Error::wrap(verb + err.text(), err);
  if (Error err = systemctl({"enable", "--quiet", serviceUnitName()})) return Error::wrap(verb + err.text(), err);

  struct stat st {};
  const uint64_t offset = ::stat(logPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (Error err = systemctl({"start", serviceUnitName()})) return Error::wrap("cannot start the service: " + err.text(), err);

  out = installedPaths(configPath, logPath, offset);
  return {};
}

Error uninstallService() {
  if (!requireAdmin()) {
    return Error::make(
        "removing the systemd service needs root rights. Run the command again as root, for example with sudo");
  }
  if (Error err = systemdRunning()) return Error::wrap("cannot reach systemd: " + err.text(), err);
  if (!unitInstalled()) {
    return Error::make(fmt::format("the {} service is not installed", quote(kServiceName)));
  }
  if (Error err = stopService()) return err;
  if (Error err = systemctl({"disable", "--quiet", serviceUnitName()})) return Error::wrap("cannot delete the service: " + err.text(), err);
  if (::unlink(serviceUnitPath().c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    return Error::wrap(fmt::format("cannot delete the service: {}", std::strerror(e)), errnoError(e, "unlink"));
  }
  if (Error err = systemctl({"daemon-reload"})) return Error::wrap("cannot delete the service: " + err.text(), err);

  const ServiceDirs dirs = windowsServiceDirs();
  std::error_code ec;
  fs::remove_all(dirs.dataDir, ec);
  if (ec) {
    return Error::wrap(fmt::format("the service is removed, but {} could not be deleted: {}", dirs.dataDir, ec.message()),
                       fsError(ec, "remove"));
  }
  // A running program file can be removed on Linux: the folder goes at once,
  // also when this program runs from there.
  fs::remove_all(dirs.programDir, ec);
  if (ec) {
    return Error::wrap(fmt::format("the service is removed, but {} could not be deleted (close programs that use it "
                                   "and delete it by hand): {}",
                                   dirs.programDir, ec.message()),
                       fsError(ec, "remove"));
  }
  return {};
}

}  // namespace cv
