/*
 * Starts and stops helper processes, reads their CPU time and computes the statistics. spawn()
 * records each child in a shared list, stopProcess() and forgetChild() take it off, and die()
 * signals whatever is left before exiting.
 */
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {
std::vector<int> children;  // ended by die()
}

void die(const std::string& what) {
  // Printed before the kill() calls, which could overwrite errno.
  std::fprintf(stderr, "cvbench: %s: %s\n", what.c_str(), std::strerror(errno));
  for (int pid : children) kill(pid, SIGTERM);
  std::exit(2);
}

long raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back so that the result is the limit in force, even if raising it failed.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

int listenLoopback(int backlog) {
  int fd = cvtest::listenTcp("127.0.0.1", backlog);
  if (fd < 0) die("listen on 127.0.0.1");
  return fd;
}

int spawn(const std::vector<std::string>& argv, int in, int out, const std::string& errFile, long softFileLimit,
          const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Made before fork: the child of a threaded process must not allocate.
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) {
    std::string_view entry(*e);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      size_t eq = x.find('=');
      // Compares names including the '=': an entry "PATH=/x" replaces "PATH=..." but leaves
      // "PATHEXT=..." alone.
      return entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int pid = fork();
  if (pid < 0) die("fork");
  if (pid > 0) {
    children.push_back(pid);
    return pid;
  }
  int devnull = open("/dev/null", O_RDWR);
  // Copies made by dup2 lack the close-on-exec flag, so they survive the exec even if the
  // originals don't.
  dup2(in >= 0 ? in : devnull, 0);
  dup2(out >= 0 ? out : devnull, 1);
  int err = errFile.empty() ? devnull : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(err, 2);
  if (softFileLimit > 0) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(softFileLimit);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  execvpe(args[0], args.data(), envp.data());
  // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent.
  _exit(127);
}

void forgetChild(int pid) { children.erase(std::remove(children.begin(), children.end(), pid), children.end()); }

void stopProcess(int pid) {
  // kill() with 0 or a negative number would signal a whole group of processes.
  if (pid <= 0) return;
  // Taken off the list before reaping, after which the number may belong to another process.
  forgetChild(pid);
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may itself contain ')' or spaces, so the last ')' marks its end; two
  // characters on is the state field.
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15; i++) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Converts clock ticks: at 100 per second, 250 user and 50 system ticks give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  // For 10 samples, p = 50 gives rank 5 and p = 99 gives ceil(9.9) = 10, the largest. p = 0 gives
  // rank 0, which is raised to 1.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  if (rank < 1) rank = 1;
  return samples[std::min(rank, samples.size()) - 1];
}

// Takes a copy, so the caller's order is kept. An even count yields the lower middle sample, not a
// mean: the second of four.
double median(std::vector<double> samples) { return percentile(samples, 50); }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace bench
