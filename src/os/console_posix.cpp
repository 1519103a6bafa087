#include "os/console.h"

#include "os/spawn.h"

#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace cv {

bool inServiceSession() {
  // systemd gives every service process an INVOCATION_ID, and a notify
  // socket to a Type=notify service; the parent test keeps variables
  // inherited into an ordinary shell from counting.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
  };
  return set("INVOCATION_ID") && set("NOTIFY_SOCKET") && getppid() == 1;
}

bool ownsConsole() {
  if (inServiceSession() || !isatty(STDIN_FILENO)) return false;
  return tcgetsid(STDIN_FILENO) == getpid();
}

bool interactiveConsole() { return !inServiceSession() && isatty(STDIN_FILENO); }

bool parentIsCmd() { return false; }

RestartShell restartShell() { return RestartShell::kPosix; }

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
