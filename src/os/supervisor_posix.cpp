#include "os/supervisor_posix.h"

#include "os/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cv {

namespace {

constexpr const char* kSupervisorFlag = "--corvellan-gateway-script-run";
constexpr int kGateway = STDIN_FILENO;
// How soon a run being killed looks again for processes that are left: at
// first soon, then less and less often (one it may not signal, a program run
// as another user, could otherwise keep it busy).
constexpr int kFirstKillPassMs = 20;
constexpr int kLastKillPassMs = 1000;

void report(SupervisorReport::Kind kind, int32_t value) {
  SupervisorReport r;
  r.kind = kind;
  r.value = value;
  // A gateway that is gone reads nothing; the loop sees its end.
  (void)::send(kGateway, &r, sizeof r, MSG_NOSIGNAL);
}

int parentOf(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[1024];
  ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return 0;
  stat[n] = '\0';
  // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
  const char* close = std::strrchr(stat, ')');
  int ppid = 0;
  if (close) std::sscanf(close + 1, " %*c %d", &ppid);
  return ppid;
}

// Kills this process's children. Only children: their numbers stay theirs
// until they are collected here, and what they leave behind becomes a child
// of this process for the next pass.
void killChildren() {
  const int self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (parentOf(e->d_name) == self) ::kill(std::atoi(e->d_name), SIGKILL);
  }
  ::closedir(dir);
}

[[noreturn]] void supervise(int argc, char** argv) {
  // Everything the run leaves without a parent comes here, not to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  SpawnOptions spawn;
  spawn.workDir = argv[2];
  spawn.program = argv[3];
  spawn.args.assign(argv + 4, argv + argc);
  spawn.stdoutFd = STDOUT_FILENO;
  spawn.stderrFd = STDOUT_FILENO;
  spawn.group = SpawnOptions::Group::kNewGroup;
  pid_t interpreter = -1;
  if (Error err = spawnProcess(spawn, interpreter)) {
    report(SupervisorReport::kNotStarted, err.sys().value());
    ::_exit(0);
  }
  report(SupervisorReport::kStarted, interpreter);
  // The output is the run's alone, so that it ends when the run's processes end.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);

  bool interpreterEnded = false;
  bool gatewayGone = false;
  bool killing = false;
  int killPassMs = kFirstKillPassMs;
  for (;;) {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0 && interpreterEnded) ::_exit(0);  // no process of the run is left
      if (pid <= 0) break;
      if (pid == interpreter) {
        interpreterEnded = true;
        report(SupervisorReport::kEnded, status);
      }
    }
    if (killing) {
      killChildren();
      killPassMs = std::min(2 * killPassMs, kLastKillPassMs);
    }
    pollfd fds[2] = {{gatewayGone ? -1 : kGateway, POLLIN, 0}, {signalFd, POLLIN, 0}};
    // Without a signal descriptor, children that end are looked for now and then.
    int wait = killing ? killPassMs : signalFd < 0 ? 100 : -1;
    if (::poll(fds, 2, wait) < 0) continue;
    if (fds[1].revents) {
      signalfd_siginfo infos[8];
      ssize_t n = ::read(signalFd, infos, sizeof infos);
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof infos[0]); i++) {
        if (infos[i].ssi_signo != SIGCHLD) killing = true;
      }
    }
    if (fds[0].revents) {
      char c = 0;
      ssize_t n = ::recv(kGateway, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) gatewayGone = true;
      if (gatewayGone || c == kKillRequest) killing = true;
    }
  }
}

// Runs before main and before this program's static objects are made, so
// that every program built on this library (the gateway, its tests) can be
// started again as a supervisor. glibc hands constructors the arguments.
__attribute__((constructor(101))) void superviseWhenAsked(int argc, char** argv, char**) {
  if (argc >= 4 && std::strcmp(argv[1], kSupervisorFlag) == 0) supervise(argc, argv);
}

}  // namespace

std::vector<std::string> supervisorArguments(const std::string& workDir, const std::string& program,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> out{kSupervisorFlag, workDir, program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace cv
