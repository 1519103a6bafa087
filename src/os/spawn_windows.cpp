#include "os/spawn.h"

#include "base/fileio.h"
#include "os/spawn_windows.h"
#include "os/winapi_windows.h"
#include "os/winargs.h"

#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>

namespace cv {

namespace {

// Started processes not yet collected, by number: the handle keeps the
// number from being given to another process meanwhile.
std::mutex childrenMu;
std::map<pid_t, HANDLE>& children() {
  static auto* c = new std::map<pid_t, HANDLE>();  // used by threads that outlive main
  return *c;
}

// An inheritable handle, closed when the start is over.
class Inherited {
 public:
  Inherited() = default;
  ~Inherited() {
    if (h_) CloseHandle(h_);
  }
  Inherited(const Inherited&) = delete;
  Inherited& operator=(const Inherited&) = delete;

  // A copy of `from`, or the null device opened for `access` when nullptr.
  DWORD open(HANDLE from, DWORD access) {
    if (!from) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return GetLastError();
      h_ = h;
      return 0;
    }
    if (!DuplicateHandle(GetCurrentProcess(), from, GetCurrentProcess(), &h_, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      h_ = nullptr;
      return GetLastError();
    }
    return 0;
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

std::wstring_view nameOf(std::wstring_view entry) {
  // A leading "=" belongs to the name (the per-drive folders, "=C:=C:\...").
  return entry.substr(0, entry.find(L'=', 1));
}

// The gateway's environment with `extra` added or put in place of the
// entries of the same name (names are compared without regard to case), as
// an environment block.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> added;
  for (const auto& e : extra) added.push_back(widen(e));
  std::wstring block;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* e = own; e && *e; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    bool replaced = std::any_of(added.begin(), added.end(),
                                [&](const std::wstring& a) { return sameName(nameOf(a), nameOf(entry)); });
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  if (own) FreeEnvironmentStringsW(own);
  for (const auto& a : added) block.append(a).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

HANDLE handleOfDescriptor(int fd) {
  if (fd < 0) return nullptr;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::optional<std::string> findOnPath(std::string_view program) {
  const wchar_t* env = _wgetenv(L"PATH");
  std::wstring_view dirs = env ? env : L"";
  const std::filesystem::path name = utf8Path(program);
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(L';', start), dirs.size());
    std::filesystem::path dir(dirs.substr(start, end - start));
    start = end + 1;
    if (dir.empty() || !dir.is_absolute()) continue;
    std::filesystem::path candidate = dir / name;
    if (isFile(candidate)) return utf8Text(candidate);
    // A program named without its extension, as the command prompt finds it.
    if (!name.has_extension() && isFile(candidate.concat(L".exe"))) return utf8Text(candidate);
  }
  return std::nullopt;
}

Error createProcess(const SpawnOptions& options, const HANDLE (&stdHandles)[3], DWORD flags,
                    PROCESS_INFORMATION& pi) {
  const std::string failed = "fork/exec " + options.program;
  std::string program = options.program;
  if (options.searchPath) {
    auto found = findOnPath(options.program);
    if (!found) return windowsError(ERROR_FILE_NOT_FOUND, failed);
    program = *found;
  }
  Inherited inherited[3];
  const DWORD access[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_WRITE};
  for (int i = 0; i < 3; i++) {
    if (DWORD err = inherited[i].open(stdHandles[i], access[i])) return windowsError(err, failed);
  }
  HANDLE list[3] = {inherited[0].get(), inherited[1].get(), inherited[2].get()};

  // Only the handles in this list are inherited, whatever else this
  // program holds that is inheritable.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* attributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(attributeList, 1, 0, &size)) return windowsError(GetLastError(), failed);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = list[0];
  si.StartupInfo.hStdOutput = list[1];
  si.StartupInfo.hStdError = list[2];
  si.lpAttributeList = attributeList;
  DWORD err = 0;
  if (!UpdateProcThreadAttribute(attributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr,
                                 nullptr)) {
    err = GetLastError();
  }

  if (options.group == SpawnOptions::Group::kNewGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  if (options.group == SpawnOptions::Group::kNewSession) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  std::wstring environment;
  if (!options.env.empty()) {
    environment = environmentBlock(options.env);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  const std::wstring application = utf8Path(program).wstring();
  std::wstring commandLine = widen(windowsCommandLine(program, options.args));
  const std::wstring workDir = utf8Path(options.workDir).wstring();
  if (!err && !CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              flags | EXTENDED_STARTUPINFO_PRESENT, environment.empty() ? nullptr : environment.data(),
                              workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi)) {
    err = GetLastError();
  }
  DeleteProcThreadAttributeList(attributeList);
  if (err) return windowsError(err, failed);
  return {};
}

Error spawnProcess(const SpawnOptions& options, pid_t& pid) {
  pid = -1;
  const HANDLE handles[3] = {handleOfDescriptor(options.stdinFd), handleOfDescriptor(options.stdoutFd),
                             handleOfDescriptor(options.stderrFd)};
  PROCESS_INFORMATION pi{};
  if (Error err = createProcess(options, handles, 0, pi)) return err;
  CloseHandle(pi.hThread);
  pid = static_cast<pid_t>(pi.dwProcessId);
  std::lock_guard lock(childrenMu);
  children()[pid] = pi.hProcess;
  return {};
}

int waitForExit(pid_t pid) {
  HANDLE process = nullptr;
  {
    std::lock_guard lock(childrenMu);
    auto it = children().find(pid);
    if (it == children().end()) return -1;
    process = it->second;
    children().erase(it);
  }
  DWORD code = 0;
  bool ok = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return ok ? static_cast<int>(code) : -1;
}


Error runProgram(SpawnOptions options, std::chrono::milliseconds limit, ProgramResult& result) {
  result = {};
  HANDLE readEnds[2] = {nullptr, nullptr};
  HANDLE writeEnds[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; i++) {
    if (!CreatePipe(&readEnds[i], &writeEnds[i], nullptr, 0)) {
      DWORD err = GetLastError();
      if (i == 1) {
        CloseHandle(readEnds[0]);
        CloseHandle(writeEnds[0]);
      }
      return windowsError(err, "pipe");
    }
  }
  const HANDLE handles[3] = {nullptr, writeEnds[0], writeEnds[1]};
  PROCESS_INFORMATION pi{};
  Error started = createProcess(options, handles, 0, pi);
  for (HANDLE h : writeEnds) CloseHandle(h);
  if (started) {
    for (HANDLE h : readEnds) CloseHandle(h);
    return started;
  }
  CloseHandle(pi.hThread);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  bool killed = false;
  // Anonymous pipes cannot be waited on: the reads look at both now and then.
  while (open[0] || open[1]) {
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(pi.hProcess, 1);
      killed = true;
      break;
    }
    bool read = false;
    for (int i = 0; i < 2; i++) {
      DWORD ready = 0;
      if (!open[i]) continue;
      if (!PeekNamedPipe(readEnds[i], nullptr, 0, nullptr, &ready, nullptr)) {
        open[i] = false;  // the writers are gone
        continue;
      }
      if (ready == 0) continue;
      char buf[16384];
      DWORD n = 0;
      if (!ReadFile(readEnds[i], buf, std::min<DWORD>(ready, sizeof buf), &n, nullptr)) {
        open[i] = false;
        continue;
      }
      size_t room = ProgramResult::kMaxCapture - std::min(sinks[i]->size(), ProgramResult::kMaxCapture);
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
      read = true;
    }
    if (!read) Sleep(10);
  }
  for (HANDLE h : readEnds) CloseHandle(h);
  DWORD code = 0;
  bool ended = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (killed) {
    return Error::make(options.program + " did not end within " + std::to_string(limit.count() / 1000) + " seconds");
  }
  result.exitCode = ended ? static_cast<int>(code) : -1;
  return {};
}

}  // namespace cv
