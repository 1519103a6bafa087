// The program as the installed Windows service: the log goes to the
// rotating file, the service dispatcher runs the handler, which starts the
// gateway and the status pipe, reports the service's state to the service
// control manager and ends on a stop or shutdown request or when corvellan
// removes the gateway.
#include "service/service.h"

#include "base/cancel.h"
#include "base/log.h"
#include "base/text.h"
#include "config/validate.h"
#include "os/console.h"
#include "os/process.h"
#include "os/servicepaths.h"
#include "os/signals.h"
#include "os/winapi_windows.h"
#include "script/run.h"
#include "service/rotatingfile.h"
#include "service/servicename.h"
#include "service/statussocket.h"
#include "tunnel/status.h"

#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cv {

namespace {

// What the handler waits for: a control request of the service control
// manager (its number), or the server's removal of the gateway.
constexpr DWORD kGatewayRemoved = 0xFFFFFFFF;

class EventQueue {
 public:
  void push(DWORD event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_one();
  }
  DWORD pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !events_.empty(); });
    DWORD event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DWORD> events_;
};

// The running service, for the functions the system calls back.
struct ServiceRun {
  std::string configArg;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex statusMu;
  SERVICE_STATUS status{};
  EventQueue events;
  OneShot ended;  // the stopped state is reported
};
ServiceRun* current = nullptr;

void report(ServiceRun& run, DWORD state, DWORD accepted = 0, DWORD specificCode = 0) {
  std::lock_guard lock(run.statusMu);
  run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  run.status.dwCurrentState = state;
  run.status.dwControlsAccepted = accepted;
  run.status.dwWin32ExitCode = specificCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  run.status.dwServiceSpecificExitCode = specificCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  run.status.dwCheckPoint = pending ? run.status.dwCheckPoint + 1 : 0;
  run.status.dwWaitHint = pending ? 30000 : 0;
  SetServiceStatus(run.handle, &run.status);
}

void reportAgain(ServiceRun& run) {
  std::lock_guard lock(run.statusMu);
  SetServiceStatus(run.handle, &run.status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  auto* run = static_cast<ServiceRun*>(context);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    reportAgain(*run);
    return NO_ERROR;
  }
  run->events.push(control);
  return NO_ERROR;
}

// Runs the service to its end; returns its service-specific exit code (0:
// an ordinary end).
DWORD execute(ServiceRun& run) {
  report(run, SERVICE_START_PENDING);
  std::string path, problem;
  Config cfg;
  if (!loadServiceConfig(run.configArg, path, cfg, problem)) return 1;
  logf("Running as the Windows service {} with config {}", quote(kServiceName), path);
  logTargetWarnings(cfg);
  runner.start(cfg);
  if (Error err = serveStatusPipe(cfg, statusSocketPath())) {
    logf("The setup page cannot read the gateway status: {}", err.text());
  }
  std::thread([&run] {
    gatewayRemoved().wait();
    run.events.push(kGatewayRemoved);
  }).detach();
  report(run, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  for (;;) {
    const DWORD event = run.events.pop();
    if (event == SERVICE_CONTROL_STOP || event == SERVICE_CONTROL_SHUTDOWN) {
      report(run, SERVICE_STOP_PENDING);
      runner.stop();
      stopScriptRuns(std::chrono::seconds(5));
      logLine("The Windows service stopped.");
      return 0;
    }
    if (event == kGatewayRemoved) {
      report(run, SERVICE_STOP_PENDING);
      stopScriptRuns(std::chrono::seconds(5));
      logLine("The Windows service stopped because corvellan removed the gateway.");
      return 0;
    }
    logf("Ignoring service request {}", event);
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceRun& run = *current;
  run.handle = RegisterServiceCtrlHandlerExW(widen(kServiceName).c_str(), onControl, &run);
  if (!run.handle) {
    logf("The Windows service stopped with an error: {}", windowsError(GetLastError(), "register the handler").text());
    return;
  }
  // The console's shutdown event reaches a service too: it ends the service
  // like the manager's request, and the program ends once the service has
  // stopped.
  setStopAction([&run](int) {
    run.events.push(SERVICE_CONTROL_SHUTDOWN);
    run.ended.wait();
  });
  const DWORD code = execute(run);
  flushLog();
  report(run, SERVICE_STOPPED, 0, code);
  run.ended.fire();
}

// The image name of the parent process, lower case; empty when unknown.
std::wstring parentImage() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> images;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    images.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(snapshot);
  for (auto& [pid, image] : images) {
    if (pid != parent || parent == 0) continue;
    for (auto& c : image) c = static_cast<wchar_t>(towlower(c));
    return image;
  }
  return {};
}

// Services run in session 0; Wine runs them in the user's session, started
// by its services.exe as Windows does.
bool startedByServiceManager() { return inServiceSession() || parentImage() == L"services.exe"; }

}  // namespace

bool maybeRunAsService(const std::string& configPath) {
  if (!startedByServiceManager()) return false;
  std::shared_ptr<rotatingFile> file;
  if (!openRotatingFile(serviceLogPath(), file)) setLogOutput(fanOutSink({file, recentLogsSink()}));
  static ServiceRun run;
  run.configArg = configPath;
  current = &run;
  std::wstring name = widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    logf("The Windows service stopped with an error: {}", windowsError(GetLastError(), "service dispatcher").text());
    flushLog();
    exitProcess(1);
  }
  return true;
}

}  // namespace cv
