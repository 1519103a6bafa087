#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Setting -1 makes a second call harmless and marks the descriptor as closed for other code.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes over the test's own environment except for names that are unset or replaced, then adds the
// new values. Leaving the old entry out matters: with PATH listed twice, the child could see the
// old one.
std::vector<std::string> childEnvironment(const ProcessOptions& o) {
  auto replaced = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (auto& n : o.unsetEnv) {
      if (n == name) return true;
    }
    for (auto& [n, v] : o.env) {
      if (n == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  for (auto& [n, v] : o.env) env.push_back(n + "=" + v);
  return env;
}

// The pointers lead into the strings themselves, so items must stay alive and unchanged while they
// are in use. The null at the end is what execve needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Sends errno to the parent through the status pipe. _exit skips exit handlers and does not flush
// stdio buffers copied from the parent, whose text would otherwise appear twice.
[[noreturn]] void childFail(int statusFd) {
  int e = errno;
  ssize_t ignored = ::write(statusFd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::vector<std::string> commandFor(const std::string& program) {
  if (!program.ends_with(".exe")) return {program};
  const char* prefix = std::getenv("CV_TEST_WINEPREFIX");
  if (!prefix || !*prefix) throw std::runtime_error("cannot start " + program + ": CV_TEST_WINEPREFIX is not set");
  return {WINE_RUN, prefix, program};
}

Process::Process(const std::string& program, const ProcessOptions& o) { start(program, nullptr, o); }

Process::Process(const std::function<void()>& body, const ProcessOptions& o) { start("(forked test child)", &body, o); }

void Process::start(const std::string& program, const std::function<void()>* body, const ProcessOptions& o) {
  // A child that exits early must not end the test through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // The descriptor shuffling below needs 0, 1 and 2 taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }

  std::vector<std::string> argStrings = commandFor(program);
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<std::string> envStrings = childEnvironment(o);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  int outPipe[2], errPipe[2], statusPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(statusPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  int childIn = -1;
  std::string terminalName;
  switch (o.stdinMode) {
    case StdinMode::Null:
      childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case StdinMode::File:
      childIn = ::open(o.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    case StdinMode::Text:
    case StdinMode::Pipe: {
      int inPipe[2];
      if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      childIn = inPipe[0];
      inFd_ = inPipe[1];
      break;
    }
    case StdinMode::Terminal: {
      inFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[256];
      if (inFd_ < 0 || grantpt(inFd_) != 0 || unlockpt(inFd_) != 0 || ptsname_r(inFd_, name, sizeof name) != 0) {
        throw std::runtime_error("pseudo-terminal: " + std::string(std::strerror(errno)));
      }
      terminalName = name;
      break;
    }
  }
  if (childIn < 0 && o.stdinMode != StdinMode::Terminal) {
    throw std::runtime_error("standard input: " + std::string(std::strerror(errno)));
  }

  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    // Child: async-signal-safe calls only.
    ::close(statusPipe[0]);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent may have ended before the request took hold.
    if (o.dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) childFail(statusPipe[1]);
    if (o.newSession && setsid() < 0) childFail(statusPipe[1]);
    if (o.stdinMode == StdinMode::Terminal) {
      childIn = ::open(terminalName.c_str(), O_RDWR | (o.newSession ? 0 : O_NOCTTY));
      if (childIn < 0) childFail(statusPipe[1]);
      if (o.newSession && ioctl(childIn, TIOCSCTTY, 0) != 0) childFail(statusPipe[1]);
    }
    if (dup2(childIn, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) childFail(statusPipe[1]);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) childFail(statusPipe[1]);
    if (body) {
      close_range(3, ~0U, 0);  // as after an exec: only 0, 1 and 2 stay open
      (*body)();
      std::fflush(nullptr);
      _exit(0);
    }
    // Close everything else; the status pipe closes itself on exec.
    int statusFd = statusPipe[1];
    if (statusFd > 3) close_range(3, statusFd - 1, 0);
    close_range(statusFd + 1, ~0U, 0);
    execve(argStrings[0].c_str(), argv.data(), envp.data());
    childFail(statusFd);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(statusPipe[1]);
  if (childIn >= 0) ::close(childIn);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(statusPipe[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  ::close(statusPipe[0]);
  if (n > 0) {
    reap(true);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(childErrno));
  }
  outputsOpen_ = true;
  reader_ = std::thread([this] { collect(); });
  if (o.stdinMode == StdinMode::Text) {
    writeStdin(o.stdinText);
    closeStdin();
  }
}

// Ends a child that is still running, then stops the reader before closing the descriptors it
// polls.
Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(inFd_);
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::collect() {
  // Polls in short slices so that the destructor can stop it even when a
  // grandchild keeps the pipes open.
  while (!stopReading_) {
    pollfd fds[2];
    int* owners[2];
    nfds_t count = 0;
    bool open = false;
    for (int* fd : {&outFd_, &errFd_}) {
      if (*fd < 0) continue;
      open = true;
      // A held standard output is not read, so its pipe fills up and the child blocks. It still
      // counts as open, which keeps the loop going.
      if (fd == &outFd_ && holdStdout_) continue;
      fds[count] = {*fd, POLLIN, 0};
      owners[count++] = fd;
    }
    if (!open) break;
    if (::poll(fds, count, 50) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up counts too: reading on returns what is left in the pipe and then 0.
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard l(mu_);
      if (n > 0) {
        (owners[i] == &outFd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        // End of file or a read error sets the descriptor to -1, and later rounds skip it.
        closeFd(*owners[i]);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard l(mu_);
  outputsOpen_ = false;
  changed_.notify_all();
}

int Process::stdoutCapacity() const {
  std::lock_guard l(mu_);
  return outFd_ < 0 ? -1 : ::fcntl(outFd_, F_GETPIPE_SZ);
}

std::string Process::out() const {
  std::lock_guard l(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard l(mu_);
  return err_;
}

// Returns whether more output can come. Once both pipes are closed nothing signals changed_ any
// more, so it sleeps for the slice to keep callers from spinning.
bool Process::awaitOutput(std::chrono::milliseconds slice) {
  std::unique_lock l(mu_);
  if (!outputsOpen_) {
    l.unlock();
    std::this_thread::sleep_for(slice);
    return false;
  }
  changed_.wait_for(l, slice);
  return outputsOpen_;
}

// Goes on after partial writes until everything is written. It returns false when the child no
// longer reads, which shows as an error because SIGPIPE is ignored.
bool Process::writeStdin(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(inFd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::closeStdin() { closeFd(inFd_); }

// Without blocking, waitpid returns 0 for a running child, which gives false here. A child can be
// waited for only once, so the status is kept for later calls.
bool Process::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  status_ = s;
  return true;
}

bool Process::waitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Works on copies, so done runs without holding up the reader.
    std::string out, err;
    {
      std::lock_guard l(mu_);
      out = out_;
      err = err_;
    }
    if (done(out, err)) return true;
    if (Clock::now() >= deadline) return false;
    // With the pipes closed and the child ended nothing more can arrive, so one last look decides
    // before the time is up. That look runs under the lock, so done must use only its arguments.
    if (!awaitOutput(20ms) && reap(false)) {
      std::lock_guard l(mu_);
      return done(out_, err_);
    }
  }
}

bool Process::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForOutput([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                       timeout);
}

// On timeout it returns nothing and leaves the process running; ending it is up to the caller.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    awaitOutput(20ms);
  }
  // Output written just before the end is still in the pipes. A grandchild
  // that inherited them could keep them open: give it a moment, not more.
  auto drainUntil = Clock::now() + 2s;
  while (awaitOutput(20ms) && Clock::now() < drainUntil) {
  }
  return status_;
}

void Process::kill(int signal) {
  // After the status has been fetched the system may give the process id to another process.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

RunResult run(const std::string& program, const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(program, options);
  RunResult r;
  auto status = p.wait(timeout);
  if (!status) {
    r.timedOut = true;
    // The output so far is still returned, and timedOut stays set even though the killed process
    // then yields a status.
    p.kill(SIGKILL);
    status = p.wait(5s);
  }
  if (status) r.status = *status;
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace cvtest
