#include "os/proctree.h"

#include "os/spawn.h"
#include "os/supervisor_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace cv {

// Each run lives under a supervisor of its own (see supervisor_posix.h);
// this program holds a socket to it for as long as it runs.
struct childProcess::Watch {
  std::string program;
  pid_t supervisor = -1;
  int control = -1;  // closed only once the supervisor has ended
};

namespace {

// A socket to the supervisor, numbered above the standard descriptors so
// that it can become one of them in the child.
Error controlSocket(int (&ends)[2]) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errnoError(errno, "socketpair");
  for (int i = 0; i < 2; i++) {
    ends[i] = ::fcntl(pair[i], F_DUPFD_CLOEXEC, 3);
    ::close(pair[i]);
  }
  if (ends[0] >= 0 && ends[1] >= 0) return {};
  int e = errno;
  for (int fd : ends) {
    if (fd >= 0) ::close(fd);
  }
  return errnoError(e, "fcntl");
}

bool readReport(int fd, SupervisorReport& r) {
  auto* at = reinterpret_cast<char*>(&r);
  for (size_t got = 0; got < sizeof r;) {
    ssize_t n = ::recv(fd, at + got, sizeof r - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

childProcess::childProcess() : watch_(std::make_unique<Watch>()) {}

childProcess::~childProcess() = default;

Error childProcess::start(const Options& options, std::shared_ptr<childProcess>& out) {
  const std::string failed = "fork/exec " + options.program;
  int ends[2] = {-1, -1};
  if (Error err = controlSocket(ends)) return errnoError(err.sys().value(), failed);
  SpawnOptions spawn;
  spawn.program = "/proc/self/exe";
  spawn.args = supervisorArguments(options.workDir, options.program, options.args);
  spawn.stdinFd = ends[1];
  spawn.stdoutFd = options.outputFd;
  spawn.stderrFd = options.outputFd;
  spawn.group = SpawnOptions::Group::kNewGroup;  // out of reach of the terminal's signals
  pid_t pid = -1;
  Error err = spawnProcess(spawn, pid);
  ::close(ends[1]);
  if (err) {
    ::close(ends[0]);
    return errnoError(err.sys().value(), failed);
  }

  auto child = std::make_shared<childProcess>();
  child->watch_->program = options.program;
  child->watch_->supervisor = pid;
  child->watch_->control = ends[0];
  watch(child.get());
  try {
    std::thread([child] { child->collect(); }).detach();
  } catch (const std::system_error& e) {
    unwatch(child.get());
    ::close(ends[0]);  // the supervisor ends the run when its socket ends
    waitForExit(pid);
    return Error::make(std::string("cannot wait for the script: ") + e.what());
  }
  out = std::move(child);
  return {};
}

void childProcess::collect() {
  Watch& w = *watch_;
  SupervisorReport r;
  bool ended = false;
  while (!ended && readReport(w.control, r)) {
    std::lock_guard lock(mu_);
    if (r.kind == SupervisorReport::kNotStarted) {
      startError_ = errnoError(r.value, "fork/exec " + w.program);
      status_ = -1;
      ended = true;
    } else if (r.kind == SupervisorReport::kEnded) {
      status_ = r.value;
      ended = true;
    }
    collected_ = ended;
  }
  if (!ended) {
    std::lock_guard lock(mu_);
    startError_ = Error::make("the script's supervisor ended before the script");
    status_ = -1;
    collected_ = true;
  }
  ended_.fire();
  // The supervisor stays while processes that the script left running do.
  while (readReport(w.control, r)) {
  }
  {
    std::lock_guard lock(mu_);
    ::close(w.control);
    w.control = -1;
  }
  waitForExit(w.supervisor);
  unwatch(this);
}

int64_t childProcess::exitCode() const {
  std::lock_guard lock(mu_);
  const int status = static_cast<int>(status_);
  if (!collected_ || status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int childProcess::signal() const {
  std::lock_guard lock(mu_);
  const int status = static_cast<int>(status_);
  if (!collected_ || status == -1 || !WIFSIGNALED(status)) return 0;
  return WTERMSIG(status);
}

void childProcess::killWithChildren() {
  std::lock_guard lock(mu_);
  if (watch_->control >= 0) (void)::send(watch_->control, &kKillRequest, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace cv
