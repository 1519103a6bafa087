// The program as the installed systemd service: the log goes to the
// rotating file and to the journal, the gateway runs, the status socket
// answers, a hang-up reloads the configuration, and a stop request or the
// server's removal ends the service.
#include "service/service.h"

#include "base/log.h"
#include "base/text.h"
#include "config/validate.h"
#include "os/console.h"
#include "os/process.h"
#include "os/servicepaths.h"
#include "os/signals.h"
#include "script/run.h"
#include "service/rotatingfile.h"
#include "service/statussocket.h"
#include "service/systemd.h"
#include "tunnel/status.h"

#include <mutex>
#include <vector>

namespace cv {

namespace {

std::mutex runningMu;  // one start or reload at a time
Config runningConfig;  // the one the gateway runs with

// Reads the configuration again and restarts the gateway with it when it
// changed; one the service cannot use leaves the gateway as it runs.
void reload(const std::string& configArg) {
  std::lock_guard lock(runningMu);
  notifyReloading();
  std::string path, problem;
  Config loaded;
  logLine("Reloading the configuration (SIGHUP).");
  if (!loadServiceConfig(configArg, path, loaded, problem)) {
    logLine("The gateway keeps running with the configuration it had.");
  } else if (loaded == runningConfig) {
    logf("The configuration is unchanged: the gateway keeps running with config {}", path);
  } else {
    logf("Restarting the gateway with config {}", path);
    logTargetWarnings(loaded);
    runner.start(loaded);
    runningConfig = loaded;
    setServedConfig(loaded);
  }
  notifyReady();
}

// Runs the service to its end; returns the exit code.
int runService(const std::string& configArg) {
  std::string path, problem;
  Config loaded;
  if (!loadServiceConfig(configArg, path, loaded, problem)) {
    notifyStatus(problem);
    return 1;
  }
  logf("Running as the systemd service {} with config {}", quote(kServiceName), path);
  logTargetWarnings(loaded);
  setStatusListener([](const gatewayStatus& status) { notifyStatus(status.Message); });
  setStopAction([](int) {
    notifyStopping();
    runner.stop();
    stopScriptRuns(std::chrono::seconds(5));
    logLine("The systemd service stopped.");
    flushLog();
  });
  std::unique_lock lock(runningMu);  // a reload waits for the first start
  setHangUpAction([configArg] { reload(configArg); });
  runner.start(loaded);
  runningConfig = loaded;
  if (Error sockErr = serveStatusPipe(loaded, statusSocketPath())) {
    logf("The setup page cannot read the gateway status: {}", sockErr.text());
  }
  lock.unlock();
  notifyReady();
  notifyStatus(getStatus().Message);
  gatewayRemoved().wait();
  notifyStopping();
  stopScriptRuns(std::chrono::seconds(5));
  logLine("The systemd service stopped because corvellan removed the gateway.");
  return 0;
}

}  // namespace

bool maybeRunAsService(const std::string& configPath) {
  if (!inServiceSession()) return false;
  // The journal gets each entry once, from standard error, without the
  // date and time: it stamps every line itself.
  std::vector<std::shared_ptr<LogSink>> sinks{recentLogsSink(), unstampedSink(stderrSink())};
  std::shared_ptr<rotatingFile> file;
  if (!openRotatingFile(serviceLogPath(), file)) sinks.insert(sinks.begin(), file);
  setLogOutput(fanOutSink(std::move(sinks)));
  int code = runService(configPath);
  flushLog();
  if (code != 0) exitProcess(code);
  return true;
}

}  // namespace cv
