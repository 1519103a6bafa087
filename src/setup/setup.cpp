// The setup page is not part of this build yet: the setup command says so and
// fails, and the console run goes on without the page.
#include "setup/setup.h"

#include "base/log.h"
#include "os/process.h"

namespace cv {

void runSetup(const std::string&) { exitWithError("The setup command is not available in this build yet."); }

void runInteractive(const std::string&, const std::optional<Config>&, const std::string&) {
  // As if the page could not start: the caller goes on with the headless run.
  logf("The settings page is unavailable: {}", "the setup page is not part of this build yet");
}

}  // namespace cv
