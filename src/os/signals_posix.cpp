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

std::mutex actionMu;
std::function<void(int)> stopAction;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void takeSignals() {
  const sigset_t set = stopSignals();
  for (bool stopping = false;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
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

}  // namespace cv
