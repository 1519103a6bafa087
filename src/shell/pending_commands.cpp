// Commands whose modules are not part of this build yet. Each ends the program
// with a clear message instead of pretending to work; the module that brings
// the real command replaces its function here.
#include "shell/app.h"
#include "shell/log.h"
#include "shell/process.h"

namespace cv {

void runSetup(const std::string&) { exitWithError("The setup command is not available in this build yet."); }

void runInteractive(const std::string&, const std::optional<Config>&, const std::string&) {
  // As if the setup page could not start: the caller goes on with the
  // headless run.
  logf("The settings page is unavailable: {}", "the setup page is not part of this build yet");
}

std::string readInstallTokenFile(const std::string&) {
  // The token file is left alone: nothing here could install it.
  exitWithError("The install command is not available in this build yet.");
}

void runInstall(const std::string&) { exitWithError("The install command is not available in this build yet."); }

void runUninstall() { exitWithError("The uninstall command is not available in this build yet."); }

}  // namespace cv
