#include "os/console.h"

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser must not read the terminal (Enter belongs to this program),
  // write into its log, or keep its sockets open.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errnoError(rc, "cannot start xdg-open");
  // Collect the exit status in the background so no zombie is left.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace cv
