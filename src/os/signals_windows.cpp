#include "os/signals.h"

#include "base/log.h"
#include "os/process.h"
#include "os/winapi_windows.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace cv {

namespace {

std::mutex actionMu;
std::function<void(int)> stopAction;
std::atomic<bool> stopping{false};

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;  // a logoff: not ours (a service sees every user's)
  }
  // A second request while the first is carried out ends the program at once.
  if (stopping.exchange(true)) exitProcess(1);
  std::function<void(int)> action;
  {
    std::lock_guard lock(actionMu);
    action = stopAction;
  }
  if (!action) exitProcess(1);
  auto run = [action, event] {
    action(static_cast<int>(event));
    exitProcess(0);  // an action that returns has nothing left to do
  };
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    try {
      std::thread(run).detach();
      return TRUE;
    } catch (const std::system_error&) {
    }
  }
  // A closed window or a shutdown: the system ends the process as soon as
  // this handler returns (and after a few seconds in any case), so the action
  // runs here.
  run();
  return TRUE;
}

}  // namespace

void takeStopSignals() {
  // A process started in a new process group has Ctrl-C switched off; the
  // program takes it as a stop request wherever it runs.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    logf("cannot watch for stop requests: {}", windowsMessage(GetLastError()));
  }
}

void setStopAction(std::function<void(int)> action) {
  std::lock_guard lock(actionMu);
  stopAction = std::move(action);
}

void setHangUpAction(std::function<void()>) {}

}  // namespace cv
