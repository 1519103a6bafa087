// The elevated copy that installs the service, started through the Windows
// elevation prompt (ShellExecuteExW with "runas"), hidden; 1223: the user
// refused the prompt.
#include "setup/connect.h"

#include "os/process.h"
#include "os/winapi_windows.h"

#include <windows.h>
#include <shellapi.h>

namespace cv {

namespace {

using ShellExecuteExWFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// Looked up by name when first used.
ShellExecuteExWFn procShellExecuteExW() {
  static const auto fn = [] {
    HMODULE module = LoadLibraryW(L"shell32.dll");
    return module ? reinterpret_cast<ShellExecuteExWFn>(reinterpret_cast<void*>(GetProcAddress(module, "ShellExecuteExW")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

const std::string& approvalDeclinedMessage() {
  static const std::string text = "Windows did not get administrator approval, so nothing was installed.";
  return text;
}

const Error& errNoPkexec() {
  static const Error err = Error::make("this system has no elevation prompt");
  return err;
}

Error runElevatedInstall(const std::string& tokenFile, const std::function<void()>& started, int& exitCode) {
  auto self = executablePath();
  if (!self) return Error::make("cannot find the path of this program");
  return runElevatedInstall(*self, false, tokenFile, started, exitCode);
}

// An elevated caller gets no prompt from "runas": it is used either way.
Error runElevatedInstall(const std::string& program, bool, const std::string& tokenFile,
                         const std::function<void()>& started, int& exitCode) {
  auto shellExecuteEx = procShellExecuteExW();
  if (!shellExecuteEx) return windowsError(GetLastError(), "ShellExecuteExW");
  const std::wstring file = widen(program);
  const std::wstring parameters = widen("install -token-file \"" + tokenFile + "\"");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!shellExecuteEx(&info)) {
    DWORD err = GetLastError();
    if (err == ERROR_CANCELLED) return errApprovalDeclined();
    return windowsError(err, "ShellExecuteExW");
  }
  if (!info.hProcess) return Error::make("Windows did not return the installer process");
  started();
  Error err;
  DWORD code = 0;
  if (WaitForSingleObject(info.hProcess, INFINITE) == WAIT_FAILED) {
    err = windowsError(GetLastError(), "wait for the installer");
  } else if (!GetExitCodeProcess(info.hProcess, &code)) {
    err = windowsError(GetLastError(), "read the installer's exit code");
  }
  CloseHandle(info.hProcess);
  if (!err) exitCode = static_cast<int>(code);
  return err;
}

}  // namespace cv
