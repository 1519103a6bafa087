#include "os/signals.h"

#include "base/log.h"
#include "os/process.h"

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace cv {

namespace {

std::mutex actionMu;  // guards the actions and the hang-up state
std::function<void(int)> stopAction;
std::function<void()> hangUpAction;
bool hangingUp = false;    // the hang-up action runs
bool hangUpAgain = false;  // a hang-up came while it ran

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void runHangUps() {
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard lock(actionMu);
      if (!hangUpAgain || !hangUpAction) {
        hangingUp = false;
        return;
      }
      hangUpAgain = false;
      action = hangUpAction;
    }
    action();
  }
}

// True when the hang-up is taken by the hang-up action, which then runs (or
// runs again after the run under way).
bool takeHangUp(bool stopping) {
  std::lock_guard lock(actionMu);
  if (!hangUpAction) return false;
  if (stopping) return true;
  hangUpAgain = true;
  if (hangingUp) return true;
  hangingUp = true;
  try {
    std::thread(runHangUps).detach();
  } catch (const std::system_error&) {
    hangingUp = false;  // the next hang-up tries again
  }
  return true;
}

void takeSignals() {
  const sigset_t set = stopSignals();
  for (bool stopping = false;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP && takeHangUp(stopping)) continue;
    // A second request while the first is carried out ends the program at once.
    if (stopping) exitProcess(1);
    stopping = true;
    std::function<void(int)> action;
    {
      std::lock_guard lock(actionMu);
      action = stopAction;
    }
    if (!action) exitProcess(1);
    auto run = [action, sig] {
      action(sig);
      exitProcess(0);  // an action that returns has nothing left to do
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();
    }
  }
}

}  // namespace

void takeStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(takeSignals).detach();
  } catch (const std::system_error& e) {
    // The signals stay blocked: a stop request then waits for the end.
    logf("cannot watch for stop requests: {}", e.what());
  }
}

void setStopAction(std::function<void(int)> action) {
  std::lock_guard lock(actionMu);
  stopAction = std::move(action);
}

void setHangUpAction(std::function<void()> action) {
  std::lock_guard lock(actionMu);
  hangUpAction = std::move(action);
}

}  // namespace cv
