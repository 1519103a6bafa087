// The setup command, and the console run that opens the setup page beside
// the gateway.
#include "setup/setup.h"

#include "base/log.h"
#include "config/validate.h"
#include "os/console.h"
#include "os/process.h"
#include "os/signals.h"
#include "script/run.h"
#include "setup/server.h"
#include "tunnel/status.h"

#include <chrono>
#include <thread>

namespace cv {

namespace {

constexpr const char* kKeepRunning =
    "Keep this program running and its window open: the setup page and a gateway started by this program work only "
    "while it runs.";
// Over SSH no browser opens here: the address is what the user needs.
constexpr const char* kEnterHint = "Press Enter to print a new address and open the page again.";

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Both run paths call this before they print the keep-running line. The gateway runner is told to
// stop first, then the script runs, which are given five seconds.
void stopOnSignal() {
  setStopAction([](int) {
    runner.stop();
    stopScriptRuns(std::chrono::seconds(5));
  });
}

}  // namespace

void runSetup(const std::string& path) {
  std::shared_ptr<setupServer> server;
  if (Error err = setupServer::start(path, server)) exitWithError(err.text());
  server->restart().Setup = true;
  setStatus("stopped",
            "Not connected. Save the configuration to connect. A running gateway with the same tunnel ID keeps its "
            "connection until then.");
  stopOnSignal();
  logLine("Opening the setup page in your browser...");
  server->open();
  const bool enterOpens = interactiveConsole();
  if (enterOpens) logLine(kEnterHint);
  logLine(kKeepRunning);
  if (enterOpens) server->openOnEnter();
  waitForever();
}

void runInteractive(const std::string& path, const std::optional<Config>& cfg, const std::string& problem) {
  std::shared_ptr<setupServer> server;
  if (Error err = setupServer::start(path, server)) {
    logf("The settings page is unavailable: {}", err.text());
    return;
  }
  stopOnSignal();
  if (!problem.empty()) {
    logLine(problem);
    logLine("Opening the setup page in your browser...");
    server->open();
    logLine(kEnterHint);
  } else {
    logf("Using config: {}", path);
    logTargetWarnings(*cfg);
    runner.start(*cfg);
    logLine("Press Enter to open the settings and status page.");
  }
  logLine(kKeepRunning);
  server->openOnEnter();
  waitForever();
}

}  // namespace cv
