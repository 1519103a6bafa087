#include "os/console.h"

#include "os/spawn.h"

#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace cv {

bool inServiceSession() {
  // systemd gives every service process an INVOCATION_ID; the PID 1 test
  // keeps a variable inherited into an ordinary shell from counting.
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && id[0] != '\0' && getppid() == 1;
}

bool ownsConsole() {
  if (inServiceSession() || !isatty(STDIN_FILENO)) return false;
  return tcgetsid(STDIN_FILENO) == getpid();
}

bool interactiveConsole() { return !inServiceSession() && isatty(STDIN_FILENO); }

bool parentIsCmd() { return false; }

void disableQuickEdit() {}

Error openBrowser(const std::string& url) {
  // The browser must not read the terminal (Enter belongs to this program),
  // write into its log, or keep its sockets open.
  SpawnOptions options;
  options.program = "xdg-open";
  options.searchPath = true;
  options.args = {url};
  options.group = SpawnOptions::Group::kNewSession;
  pid_t pid = -1;
  if (Error err = spawnProcess(options, pid)) return errnoError(err.sys().value(), "cannot start xdg-open");
  collectInBackground(pid);
  return {};
}

}  // namespace cv
