#include "os/proctree.h"

#include "os/spawn.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace cv {

Error childProcess::start(const Options& options, std::shared_ptr<childProcess>& out) {
  SpawnOptions spawn;
  spawn.program = options.program;
  spawn.args = options.args;
  spawn.stdoutFd = options.outputFd;
  spawn.stderrFd = options.outputFd;
  spawn.workDir = options.workDir;
  spawn.group = SpawnOptions::Group::kNewGroup;
  pid_t pid = -1;
  if (Error err = spawnProcess(spawn, pid)) return err;

  auto child = std::make_shared<childProcess>();
  child->pid_ = pid;
  try {
    std::thread([child] { child->collect(); }).detach();
  } catch (const std::system_error& e) {
    child->killWithChildren();
    waitForExit(pid);
    return Error::make(std::string("cannot wait for the script: ") + e.what());
  }
  out = std::move(child);
  return {};
}

void childProcess::collect() {
  // Wait without collecting: until the status is taken, the process number
  // stays ours and the kill actions can still use it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    status_ = waitForExit(pid_);
    collected_ = true;
  }
  ended_.fire();
}

int childProcess::exitCode() const {
  std::lock_guard lock(mu_);
  if (!collected_ || status_ == -1 || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

int childProcess::signal() const {
  std::lock_guard lock(mu_);
  if (!collected_ || status_ == -1 || !WIFSIGNALED(status_)) return 0;
  return WTERMSIG(status_);
}

void childProcess::killWithChildren() {
  std::lock_guard lock(mu_);
  if (collected_) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void childProcess::terminate() {
  std::lock_guard lock(mu_);
  if (!collected_) ::kill(pid_, SIGKILL);
}

}  // namespace cv
