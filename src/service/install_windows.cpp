// Installing the gateway as a Windows service and removing it: the program
// and its data in fixed folders, the data folder for administrators and the
// system alone, the service control manager's registration with its
// recovery actions, and the service started or stopped.
#include "service/install.h"

#include "base/fileio.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "os/process.h"
#include "os/servicepaths.h"
#include "os/winapi_windows.h"
#include "service/registration.h"
#include "service/servicename.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <thread>
#include <unistd.h>

namespace cv {

namespace fs = std::filesystem;

namespace {

// A handle of the service control manager, closed when it goes.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { close(); }
  void close() {
    if (h) CloseServiceHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

Error lastError(std::string_view what) { return windowsError(GetLastError(), what); }

Error openManager(ScHandle& scm) {
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  return scm ? Error{} : lastError("cannot open the Windows service manager");
}

// The service's process, which may hold the program file and the log for a
// moment after the service reported that it stopped; nothing when it runs
// none or cannot be opened.
HANDLE serviceProcess(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &size) ||
      status.dwProcessId == 0) {
    return nullptr;
  }
  return OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
}

// Stopped means the process has ended too (within the same 30 seconds), so
// that its files can be replaced and removed.
Error stopOpenService(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return lastError("cannot query the existing service");
  if (status.dwCurrentState == SERVICE_STOPPED) return {};
  std::unique_ptr<void, decltype(&CloseHandle)> process(serviceProcess(service), CloseHandle);
  SERVICE_STATUS ignored{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &ignored) && status.dwCurrentState != SERVICE_STOP_PENDING) {
    return lastError("cannot stop the existing service");
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED) {
      if (!process) return {};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) == WAIT_OBJECT_0) {
        return {};
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return Error::make("the existing service did not stop within 30 seconds");
}

Error setDescription(SC_HANDLE service, const std::string& configPath) {
  std::wstring text = widen(serviceDescription(configPath));
  SERVICE_DESCRIPTIONW description{text.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) return lastError("description");
  return {};
}

Error setRestartPolicy(SC_HANDLE service) {
  const RestartPolicy policy = serviceRestartPolicy();
  std::vector<SC_ACTION> actions;
  for (uint32_t delay : policy.delaysMillis) actions.push_back({SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = policy.resetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return lastError("cannot set the restart policy");
  }
  return {};
}

// The settings an existing registration keeps are read first: what cannot
// be read is not changed either.
Error updateService(SC_HANDLE service, const std::string& exePath, const std::string& configPath) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  if (!QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                           static_cast<DWORD>(buf.size()), &needed)) {
    return lastError("cannot read the existing service's configuration");
  }
  const std::wstring command = widen(existingServiceCommandLine(exePath, configPath));
  const std::wstring display = widen(kServiceDisplayName);
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, command.c_str(),
                            nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
    return lastError("cannot update the service");
  }
  if (Error err = setDescription(service, configPath)) return Error::wrap("cannot update the service: " + err.text(), err);
  return {};
}

Error createService(SC_HANDLE scm, const std::string& exePath, const std::string& configPath, ScHandle& out) {
  const std::wstring name = widen(kServiceName);
  const std::wstring display = widen(kServiceDisplayName);
  const std::wstring command = widen(newServiceCommandLine(exePath, configPath));
  out.h = CreateServiceW(scm, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                         nullptr, nullptr);
  if (!out) return lastError("cannot create the service");
  if (Error err = setDescription(out.h, configPath)) return Error::wrap("cannot create the service: " + err.text(), err);
  return {};
}

// The manager refuses starts while it starts another service (as it does
// for a while after the machine starts): this start waits its turn.
Error startService(SC_HANDLE service) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!StartServiceW(service, 0, nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_SERVICE_DATABASE_LOCKED || std::chrono::steady_clock::now() >= end) {
      return windowsError(err, "cannot start the service");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return {};
}

uint64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Equal in the way the file system compares names.
bool sameText(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  fs::path pa = fs::weakly_canonical(utf8Path(a), ec);
  if (ec) pa = utf8Path(a);
  fs::path pb = fs::weakly_canonical(utf8Path(b), ec);
  if (ec) pb = utf8Path(b);
  return sameText(pa.wstring(), pb.wstring());
}

Error removeTree(const std::string& dir, std::string& why) {
  std::error_code ec;
  fs::remove_all(utf8Path(dir), ec);
  if (!ec) return {};
  why = ec.message();
  return Error::make(why);
}

// An uninstall by the installed program left it and its folder to the
// system to delete at the next restart: an install before then must take
// them off that list, or the restart deletes the new program.
Error keepAtRestart(const std::string& programDir) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> keyOwner(key, RegCloseKey);
  const wchar_t* name = L"PendingFileRenameOperations";
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  std::wstring data(size / sizeof(wchar_t), L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
    return {};
  }
  data.resize(size / sizeof(wchar_t));
  // Pairs of a path and where it goes (empty: deleted), each ended by a
  // null character.
  std::vector<std::wstring_view> entries;
  for (std::wstring_view rest = data; !rest.empty();) {
    size_t end = std::min(rest.find(L'\0'), rest.size());
    entries.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const std::wstring dir = widen(programDir);
  auto inProgramDir = [&](std::wstring_view path) {
    if (path.starts_with(L"\\??\\")) path.remove_prefix(4);
    return sameText(path, dir) || (path.size() > dir.size() && path[dir.size()] == L'\\' &&
                                   sameText(path.substr(0, dir.size()), dir));
  };
  std::wstring kept;
  bool dropped = false;
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (entries[i + 1].empty() && inProgramDir(entries[i])) {
      dropped = true;
      continue;
    }
    kept.append(entries[i]).push_back(L'\0');
    kept.append(entries[i + 1]).push_back(L'\0');
  }
  if (!dropped) return {};
  LSTATUS err = kept.empty() ? RegDeleteValueW(key, name)
                             : RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                                              static_cast<DWORD>((kept.size() + 1) * sizeof(wchar_t)));
  if (err != ERROR_SUCCESS) return windowsError(static_cast<DWORD>(err), "change the list of files to delete");
  return {};
}

}  // namespace

bool requireAdmin() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Error checkDirOwner(const std::string& dir) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = widen(dir);
  DWORD err = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &sd);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  if (err != ERROR_SUCCESS) return windowsError(err, fmt::format("cannot check who owns {}", dir));
  std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, LocalFree);
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return {};
  wchar_t name[256] = L"", domain[256] = L"";
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, owner, name, &nameLen, domain, &domainLen, &use)) name[0] = domain[0] = L'\0';
  return Error::make(fmt::format(
      "{} already exists and belongs to {}\\{}, not to an administrator. Delete the folder and run the command again",
      dir, narrow(domain), narrow(name)));
}

Error protectDir(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring rule = widen(kDataDirAccessRule);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return lastError("read the access rule");
  }
  std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, LocalFree);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return lastError("read the access rule's owner");
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return lastError("read the access rule's list");
  std::wstring wide = widen(dir);
  DWORD err = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                    owner, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return windowsError(err, "set the owner and access list");
  return {};
}

Error sameFile(const std::string& a, const std::string& b, bool& same) {
  same = false;
  BY_HANDLE_FILE_INFORMATION info[2]{};
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // No access asked: this also looks up a running program or a folder.
    HANDLE h = CreateFileW(widen(*paths[i]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("stat " + *paths[i]);
    BOOL ok = GetFileInformationByHandle(h, &info[i]);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return windowsError(err, "stat " + *paths[i]);
  }
  same = info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
  return {};
}

int openRunningProgram(const std::string& path, Error& err) { return openForReading(path, err); }

Error stopService() {
  ScHandle scm;
  if (Error err = openManager(scm)) return err;
  ScHandle service(OpenServiceW(scm.h, widen(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  if (!service) return {};
  return stopOpenService(service.h);
}

Error installService(const Config& cfg, servicePaths& out) {
  if (!requireAdmin()) {
    return Error::make(
        "installing a Windows service needs administrator rights. Open PowerShell with \"Run as administrator\" and "
        "run the command again");
  }
  const ServiceDirs dirs = windowsServiceDirs();
  const std::string exePath = windowsServiceExe();
  const std::string configPath = dirs.dataDir + "\\config.yaml";
  const std::string logPath = serviceLogPath();

  ScHandle scm;
  if (Error err = openManager(scm)) return err;
  ScHandle service(OpenServiceW(scm.h, widen(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  const bool existing = static_cast<bool>(service);
  if (existing) {
    if (Error err = stopOpenService(service.h)) return err;
  }
  if (Error err = checkDirOwner(dirs.dataDir)) return err;
  for (const auto& dir : {dirs.programDir, dirs.dataDir}) {
    std::error_code ec;
    fs::create_directories(utf8Path(dir), ec);
    if (ec) return Error::make(fmt::format("cannot create {}: {}", dir, ec.message()));
  }
  if (Error err = keepAtRestart(dirs.programDir)) {
    return Error::wrap(fmt::format("cannot keep {} at the next restart: {}", dirs.programDir, err.text()), err);
  }
  if (Error err = protectDir(dirs.dataDir)) {
    return Error::wrap(fmt::format("cannot restrict access to {}: {}", dirs.dataDir, err.text()), err);
  }
  if (Error err = copySelf(exePath)) {
    return Error::wrap(fmt::format("cannot copy the program to {}: {}", exePath, err.text()), err);
  }
  if (Error err = saveConfig(configPath, cfg)) return err;
  if (existing) {
    if (Error err = updateService(service.h, exePath, configPath)) return err;
  } else if (Error err = createService(scm.h, exePath, configPath, service)) {
    return err;
  }
  if (Error err = setRestartPolicy(service.h)) return err;

  const uint64_t offset = fileSize(logPath);
  if (Error err = startService(service.h)) return err;

  out = installedPaths(configPath, logPath, offset);
  return {};
}

Error uninstallService() {
  if (!requireAdmin()) {
    return Error::make(
        "removing the Windows service needs administrator rights. Open PowerShell with \"Run as administrator\" and "
        "run the command again");
  }
  ScHandle scm;
  if (Error err = openManager(scm)) return err;
  ScHandle service(OpenServiceW(scm.h, widen(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  if (!service) return Error::make(fmt::format("the {} service is not installed", quote(kServiceName)));
  if (Error err = stopOpenService(service.h)) return err;
  if (!DeleteService(service.h)) return lastError("cannot delete the service");
  service.close();

  const ServiceDirs dirs = windowsServiceDirs();
  std::string why;
  if (Error err = removeTree(dirs.dataDir, why)) {
    return Error::wrap(fmt::format("the service is removed, but {} could not be deleted: {}", dirs.dataDir, why), err);
  }
  auto self = executablePath();
  if (self && sameFolder(utf8Text(utf8Path(*self).parent_path()), dirs.programDir)) {
    // A running program's file cannot be deleted: the system does it, and
    // then the folder, when the machine starts again.
    MoveFileExW(widen(*self).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    MoveFileExW(widen(dirs.programDir).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    logf("{} is removed at the next restart of this machine, because this program runs from there.",
         dirs.programDir);
    return {};
  }
  if (Error err = removeTree(dirs.programDir, why)) {
    return Error::wrap(fmt::format("the service is removed, but {} could not be deleted (close programs that use it "
                                   "and delete it by hand): {}",
                                   dirs.programDir, why),
                       err);
  }
  return {};
}

}  // namespace cv
