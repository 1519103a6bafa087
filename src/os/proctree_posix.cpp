#include "os/proctree.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cv {

namespace {

void waitEnd(int pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      return;
    }
  }
}

}  // namespace

Error childProcess::start(const Options& options, std::shared_ptr<childProcess>& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The outputs first: the capture file may itself have number 0.
  posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  // Scripts and what they leave running must not hold the gateway's sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // the gateway ignores SIGPIPE; scripts should not
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(options.program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errnoError(rc, "fork/exec " + options.program);

  auto child = std::make_shared<childProcess>();
  child->pid_ = pid;
  try {
    std::thread([child] { child->collect(); }).detach();
  } catch (const std::system_error& e) {
    child->killWithChildren();
    int status = 0;
    waitEnd(pid, status);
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
    waitEnd(pid_, status_);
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
