// The program as the installed systemd service: the log goes to the
// rotating file, the gateway runs, the status socket answers, and a stop
// request or the server's removal ends the service.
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


namespace cv {

namespace {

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
  runner.start(loaded);
  if (Error sockErr = serveStatusPipe(loaded, statusSocketPath())) {
    logf("The setup page cannot read the gateway status: {}", sockErr.text());
  }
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
  std::shared_ptr<rotatingFile> file;
  if (!openRotatingFile(serviceLogPath(), file)) setLogOutput(fanOutSink({file, recentLogsSink()}));
  int code = runService(configPath);
  flushLog();
  if (code != 0) exitProcess(code);
  return true;
}

}  // namespace cv
