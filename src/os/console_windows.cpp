#include "os/console.h"

#include "os/winapi_windows.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>

namespace cv {

namespace {

using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);
using ProcessIdToSessionIdFn = BOOL(WINAPI*)(DWORD, DWORD*);

// Looked up by name at first use: a system without it answers false.
template <typename Fn>
Fn kernel32(const char* name) {
  HMODULE module = GetModuleHandleW(L"kernel32.dll");
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

GetConsoleProcessListFn procGetConsoleProcessList() {
  static const auto fn = kernel32<GetConsoleProcessListFn>("GetConsoleProcessList");
  return fn;
}

ProcessIdToSessionIdFn procProcessIdToSessionId() {
  static const auto fn = kernel32<ProcessIdToSessionIdFn>("ProcessIdToSessionId");
  return fn;
}

bool stdinConsoleMode(DWORD& mode) { return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0; }

// The parent's process ID as the process snapshot reports it; 0 when unknown.
DWORD parentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

bool inServiceSession() {
  auto fn = procProcessIdToSessionId();
  DWORD session = 1;
  return fn && fn(GetCurrentProcessId(), &session) && session == 0;
}

bool ownsConsole() {
  auto fn = procGetConsoleProcessList();
  if (!fn || inServiceSession()) return false;
  DWORD ids[2];
  return fn(ids, 2) == 1;
}

bool interactiveConsole() {
  // GetConsoleMode, not _isatty, which is also true for the NUL device.
  DWORD mode = 0;
  return !inServiceSession() && stdinConsoleMode(mode);
}

bool parentIsCmd() {
  DWORD parent = parentProcessId();
  if (parent == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (!process) return false;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  bool ok = QueryFullProcessImageNameW(process, 0, image.data(), &size);
  CloseHandle(process);
  if (!ok) return false;
  std::wstring_view path(image.data(), size);
  size_t slash = path.find_last_of(L"\\/");
  std::wstring_view last = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  return CompareStringOrdinal(last.data(), static_cast<int>(last.size()), L"cmd.exe", -1, TRUE) == CSTR_EQUAL;
}

RestartShell restartShell() { return parentIsCmd() ? RestartShell::kCmd : RestartShell::kPowerShell; }

void disableQuickEdit() {
  DWORD mode = 0;
  if (!stdinConsoleMode(mode)) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), (mode & ~DWORD{ENABLE_QUICK_EDIT_MODE}) | ENABLE_EXTENDED_FLAGS);
}

Error openBrowser(const std::string& url) {
  // rundll32 from the system folder, never one found in the current folder.
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return windowsError(GetLastError(), "cannot start rundll32");
  std::wstring program = std::wstring(system, n) + L"\\rundll32.exe";
  // rundll32 hands the rest of its command line to the handler as it is, so
  // the address is not quoted.
  std::wstring command = L"rundll32 url.dll,FileProtocolHandler " + widen(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited and no console: the browser must not read this
  // program's input, write into its log or keep its sockets open, and
  // Ctrl-C here must not reach it.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return windowsError(GetLastError(), "cannot start rundll32");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace cv
